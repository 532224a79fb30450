/*
 * Decides whether a server desktop gets a graphics device, reserves one through a control script
 * and records the outcome in the global `gpu`. allocate_server_gpu reads the gold's descriptor,
 * derives the kind of device from vendor id and model, and then follows the vGPU, the MxGPU or the
 * whole-card route. Each route runs its script in a child process and takes the first output line
 * that has the expected shape. When nothing can be reserved, usage mode "optional" is lowered to
 * "disable" and the start goes on; other modes end the process. is_gpu_needed is a separate
 * question, answered from cfg without touching `gpu`.
 */
#include "gpu_allocation.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "configuration.h"
#include "configuration_phases.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"

static MAVO::Log_func flog("", "");

namespace Runtime {

Gpu_choice gpu;

namespace {

// Runs a control script from an argument vector and gives its output as the lines a reader
// with a `buffer`-byte line buffer would see: each with its line end, a last one without.
bool run_control_script(const std::string& script, const std::vector<std::string>& args, size_t buffer,
                        std::vector<std::string>& lines)
{
    if (access(script.c_str(), F_OK) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "%s not exist", script.c_str());
        return false;
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to open %s", script.c_str());
        return false;
    }
    std::vector<std::string> words = {script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Only the script's standard output goes into the pipe; its error messages stay on the
    // runtime's own stderr and cannot mix with the lines parsed later.
    const int fds[3] = {-1, pipe_fds[1], 2};
    // The write end is closed straight after the start. While the parent still held it, the read
    // loop below would never see end of file.
    const pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, script.c_str(), argv.data(), fds, 3, nullptr);
    ::close(pipe_fds[1]);
    std::string output;
    if (pid > 0) {
        char chunk[4096];
        ssize_t n;
        // Everything is read before waitpid: a script that filled the pipe would block for ever if
        // the parent were already waiting for its exit. An interrupted read is simply repeated.
        while ((n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output.append(chunk, n);
    }
    ::close(pipe_fds[0]);
    const int status = pid > 0 ? MAVO::Sys::waitpid(pid) : -1;
    // Only a failed start or status 79 counts as failure. With other statuses the output is still
    // handed on, and the callers judge it by its shape.
    if (pid <= 0 || status == 79) {
        MAVO::log.printf(PELOR_LOG_ERR, "Failed to open %s", script.c_str());
        return false;
    }
    // Lines too long for the buffer are cut into pieces: with a buffer of 1024, a line of 2500
    // bytes gives pieces of 1023, 1023 and 454.
    size_t at = 0;
    while (at < output.size()) {
        const size_t end = output.find('\n', at);
        size_t len = end == std::string::npos ? output.size() - at : end - at + 1;
        if (len > buffer - 1)
            len = buffer - 1;
        lines.push_back(output.substr(at, len));
        at += len;
    }
    return true;
}


}  // namespace

// Without a descriptor the outputs are left untouched, so callers must initialise them. With one,
// a missing key gives an empty text or false.
void get_mavo_gold_gpu(bool& is_rud, bool& is_gpu, std::string& vid, std::string& pid, std::string& model)
{
    const std::string path = cfg.session ? cfg.session->gpu_path() : std::string();
    if (path.empty() || access(path.c_str(), F_OK) != 0) {
        MAVO::log.printf(PELOR_LOG_INFO, "mavo.gold.gpu does not exist");
        return;
    }
    MAVO::Env::File file(path);
    auto value = [&](const char* key) {
        const char* v = file.get(key);
        return std::string(v ? v : "");
    };
    is_rud = value("is_rud") == "yes";
    is_gpu = value("is_gpu") == "yes";
    vid = value("gpu_vid");
    pid = value("gpu_pid");
    model = value("gpu_model");
}

bool is_gpu_needed()
{
    if (!is_tevo_mode() || !cfg.session || !cfg.session->is_rud())
        return false;
    const std::string& mode = cfg.gpu_usage_mode.str();
    // "force" needs no device flag, the two softer modes need one of the flags below, and other
    // values, the empty one included, mean no.
    if (mode == "force")
        return true;
    return (mode == "optional" || mode == "qxlCompatible") &&
           (cfg.flag(Cfg_flag2::intel_gvt_d) || cfg.flag(Cfg_flag2::graphics_passthrough));
}

// vid and pid work both ways: on entry they tell the script which card is wanted, on success they
// are replaced by the ids it printed. On failure all three arguments keep their values.
bool allocate_one_gpu(std::string& address, std::string& vid, std::string& pid)
{
    std::vector<std::string> lines;
    if (!run_control_script(std::string(BINPATH) + "/mavo-gpu-ctl.py", {"-c", "allocate", "-d", vid + ":" + pid}, 2048,
                            lines))
        return false;
    for (const std::string& line : lines) {
        // Matches for example "01:00.0|10de|1eb8": 7 characters of address, then two ids of 4,
        // each after a bar, make 17. The same text with a line end has 18 and is skipped.
        if (line.size() == 17 && line[2] == ':' && line[5] == '.' && line[7] == '|' && line[12] == '|') {
            address = line.substr(0, 7);
            vid = line.substr(8, 4);
            pid = line.substr(13, 4);
            MAVO::log.printf(PELOR_LOG_INFO, "Allocated GPU: %s", line.c_str());
            return true;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "Invalid data: %s", line.c_str());
    }
    return false;
}

bool allocate_one_vgpu(std::string& mdev_path, const std::string& profile)
{
    std::vector<std::string> lines;
    if (!run_control_script(std::string(BINPATH) + "/mavo-vgpu-ctl.py", {"-c", "allocate", "-m", profile}, 1024,
                            lines))
        return false;
    static const std::string prefix = "/sys/bus/mdev/devices/";
    for (const std::string& line : lines) {
        // The prefix has 22 characters and a UUID in text form 36, which makes 58.
        if (line.size() == 58 && line.compare(0, prefix.size(), prefix) == 0) {
            mdev_path = line;
            MAVO::log.printf(PELOR_LOG_INFO, "Allocated vGPU: %s", line.c_str());
            return true;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "Invalid data: %s", line.c_str());
    }
    return false;
}

bool allocate_one_vf(std::string& address, const std::string& profile)
{
    std::vector<std::string> lines;
    if (!run_control_script(std::string(BINPATH) + "/mavo-mxgpu-ctl.py", {"-c", "allocate", "-m", profile}, 1024,
                            lines))
        return false;
    for (const std::string& line : lines) {
        // A bare bus:device.function such as "3b:02.1", without a PCI domain in front.
        if (line.size() == 7 && line[2] == ':' && line[5] == '.') {
            address = line;
            MAVO::log.printf(PELOR_LOG_INFO, "Allocated MxGPU: %s", address.c_str());
            return true;
        }
        MAVO::log.printf(PELOR_LOG_INFO, "Invalid data: %s", line.c_str());
    }
    return false;
}

namespace {

[[noreturn]] void gpu_fatal(const char* line, const char* session_error)
{
    MAVO::log.printf(PELOR_LOG_ERR, "%s", line);
    report_session_error(session_error);
    exit(100);
}

// Ids are compared as lower-case text, so "10DE" would give none. For the first two vendors a
// model other than the one tested, even an empty one, means the whole card.
Gpu_kind kind_of(const std::string& vid, const std::string& model)
{
    if (vid == "1002")
        return model == "mxgpu" ? Gpu_kind::mxgpu : Gpu_kind::amd_passthrough;
    if (vid == "10de")
        return model == "vgpu" ? Gpu_kind::vgpu : Gpu_kind::nvidia_passthrough;
    if (vid == "1ec8")
        return Gpu_kind::vendor_1ec8;
    if (vid == "0731")
        return Gpu_kind::jm_gpu;
    return Gpu_kind::none;
}

}  // namespace

void allocate_server_gpu()
{
    // Starts from defaults, so nothing of an earlier call survives.
    gpu = Gpu_choice();
    const char* mode = cfg.session ? cfg.session->get_env().get("PELOR_GPU_USAGE_MODE") : nullptr;
    gpu.usage_mode = mode ? mode : "";
    gpu.vgpu_desktop = cfg.vgpu_mode.str().compare(0, 4, "GRID") == 0;
    gpu.mxgpu_desktop = cfg.mxgpu_mode.str().compare(0, 5, "Tonga") == 0;
    const bool suitable_arch = m_arch_type == 0 || m_arch_type == 1;

    // These starting values matter: without a descriptor they remain, the image does not count as
    // a GPU image, and the function returns early.
    bool is_rud = false, is_gpu = false;
    std::string vid, pid, model;
    get_mavo_gold_gpu(is_rud, is_gpu, vid, pid, model);
    gpu.server_gpu_image = is_gpu && !is_rud;
    if (!gpu.server_gpu_image)
        return;
    gpu.kind = kind_of(vid, model);
    // The architecture is checked only after the return above, so desktops without a GPU image are
    // not held to it.
    if (!suitable_arch)
        gpu_fatal("GPU image must be run on x86_64 or aarch64", "session.error.runtime_arch_error");

    if (gpu.vgpu_desktop) {
        // The image must fit the session even when the usage mode is "disable" or "optional"; a
        // mismatch is fatal before any reservation is tried.
        if (gpu.kind != Gpu_kind::vgpu)
            gpu_fatal("vGPU session must be run with vGPU gold image",
                      "session.error.runtime_session_and_gold_image_dismatch");
        if (gpu.usage_mode != "disable") {
            if (allocate_one_vgpu(gpu.mdev_path, cfg.vgpu_mode.str()))
                gpu.allocated = true;
            else if (gpu.usage_mode == "optional")
                gpu.usage_mode = "disable";
            else
                gpu_fatal("failed to allocate vGPU instance", "session.error.runtime_allocate_vgpu_failed");
        }
    } else if (gpu.mxgpu_desktop) {
        if (gpu.kind != Gpu_kind::mxgpu)
            gpu_fatal("MxGPU session must be run with MxGPU gold image",
                      "session.error.runtime_session_and_gold_image_dismatch");
        if (gpu.usage_mode != "disable") {
            if (allocate_one_vf(gpu.address, cfg.mxgpu_mode.str()))
                gpu.allocated = true;
            else if (gpu.usage_mode == "optional")
                gpu.usage_mode = "disable";
            else
                gpu_fatal("failed to allocate VF instance", "session.error.runtime_allocate_vf_failed");
        }
    } else if (gpu.usage_mode != "disable") {
        // Copies, because allocate_one_gpu overwrites its ids with those of the reserved card. vid
        // and pid keep what the gold asked for, and the log lines show them.
        std::string want_vid = vid, want_pid = pid;
        if (allocate_one_gpu(gpu.address, want_vid, want_pid)) {
            gpu.allocated = true;
            MAVO::log.printf(PELOR_LOG_NOTE, "Success allocate gpu %s => %s:%s", gpu.address.c_str(), vid.c_str(),
                             pid.c_str());
        } else {
            MAVO::log.printf(PELOR_LOG_NOTE, "Failed allocate gpu %s => %s:%s", gpu.address.c_str(), vid.c_str(),
                             pid.c_str());
            if (gpu.usage_mode == "optional")
                gpu.usage_mode = "disable";
            else
                gpu_fatal("failed to allocate GPU for passthrough", "session.error.runtime_allocate_gpu_failed");
        }
    }
}

}  // namespace Runtime
