// What the node can lend to desktops: the kinds of GPU found on the PCI bus at start, the
// inventories that the product scripts take (GPUs, PCI devices, SR-IOV virtual functions), the
// SR-IOV table with its lending, and the two values of the server settings file.
//
// The scripts run from argument vectors, never through a shell, and a script that runs past
// its time limit is killed and its output dropped, so the main loop cannot hang on it for good.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

extern "C" {
#include <pci/pci.h>
}
#include <json/json.h>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/sys.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

const char* const mdev_bus = "/sys/class/mdev_bus";

std::string script_path(const char* name) { return std::string(BINPATH ? BINPATH : "/usr/lib/mavo/bin") + "/" + name; }

// Logs the output as the pieces a line reader with a buffer of `piece` bytes would have met.
void log_pieces(const std::string& out, size_t piece, pelor_log_level_t level)
{
    if (MAVO::log.level() < level)
        return;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        size_t len = end == std::string::npos ? out.size() - at : end - at + 1;
        if (len > piece - 1)
            len = piece - 1;
        flog.ss << out.substr(at, len);
        flog.log(level);
        at += len;
    }
}

int send_text(int fd, const std::string& text)
{
    MAVO::Cm::Msg msg;
    msg << text;
    return msg.send(fd);
}

}  // namespace

int run_device_script(const std::vector<std::string>& args, std::string* out)
{
    if (out)
        out->clear();
    int p[2] = {-1, -1};
    if (out && pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[3] = {out ? -1 : 0, out ? p[1] : 2, 2};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, argv[0], argv.data(), fds, 3, nullptr);
    if (out)
        close(p[1]);
    if (pid < 0) {
        if (out)
            close(p[0]);
        return -1;
    }
    int limit = MAVO::env->get_int("PELOR_DEVICE_SCRIPT_TIMEOUT", 60);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit > 0 ? limit : 60);
    bool timed_out = false;
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return int(std::max<long>(0, long(left.count())));
    };
    if (out) {
        char buf[4096];
        for (;;) {
            pollfd pfd{p[0], POLLIN, 0};
            int n = poll(&pfd, 1, left_ms());
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0) {
                timed_out = true;
                break;
            }
            ssize_t got = read(p[0], buf, sizeof(buf));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            out->append(buf, size_t(got));
        }
        close(p[0]);
    }
    // The script has closed its output; it is given the rest of its time to end.
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            break;
        if (r < 0 && errno != EINTR)
            break;
        if (timed_out || left_ms() == 0) {
            timed_out = true;
            kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        usleep(2000);
    }
    if (timed_out) {
        flog.ss << args[0] << " ran longer than " << limit << " s and was killed";
        flog.log(PELOR_LOG_ERR);
        if (out)
            out->clear();
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 70;
}

void detect_gpu_resources()
{
    // libpci ends the process when it finds no way to read the bus; a host without one has
    // no GPU to lend, and the service must still start.
    if (!MAVO::file_exists("/sys/bus/pci/devices") && !MAVO::file_exists("/proc/bus/pci")) {
        flog.ss << "no PCI bus to scan for GPUs";
        flog.log(PELOR_LOG_NOTE);
        return;
    }
    pci_access* pacc = pci_alloc();
    pci_init(pacc);
    pci_scan_bus(pacc);
    for (pci_dev* dev = pacc->devices; dev; dev = dev->next) {
        pci_fill_info(dev, PCI_FILL_IDENT | PCI_FILL_CLASS);
        if ((dev->device_class >> 8) != 0x03)
            continue;
        switch (dev->vendor_id) {
        case 0x10de:
            g_gpu_resource = true;
            if (!g_vgpu_resource && MAVO::file_exists(mdev_bus))
                g_vgpu_resource = true;
            break;
        case 0x1002:
            g_gpu_resource = true;
            if (dev->device_id == 0x6929)
                g_mxgpu_resource = true;
            break;
        case 0x1ec8:
        case 0x0731:
            g_gpu_resource = true;
            break;
        default:
            break;
        }
    }
    pci_cleanup(pacc);
}

void Svc::update_all_gpu_resources()
{
    if (MAVO::log.level_dbg()) {
        flog.ss << "update all gpu resources, resource tags: " << resource_tags;
        flog.log(PELOR_LOG_DBG);
    }
    if (g_gpu_resource)
        gpu_resource_update();
    if (g_vgpu_resource)
        vgpu_update();
    if (g_mxgpu_resource)
        mxgpu_update();
}

void Svc::gpu_inventory(const char* script, const char* command, size_t piece, int echo)
{
    // 1.
    if (cm_fd < 0)
        return;
    // 2.
    std::string path = script_path(script);
    if (!MAVO::file_exists(path)) {
        flog.ss << path << " not exist";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    // 3.
    std::string out;
    int rc = run_device_script({path}, &out);
    if (rc == -1) {
        flog.ss << "Failed to open " << path;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    if (rc == -2)
        return;
    // 4.-6.
    flog.ss << command << ":";
    flog.log(PELOR_LOG_INFO);
    log_pieces(out, piece, pelor_log_level_t(echo));
    // 7.
    if (send_text(cm_fd, std::string("mavo_cmd: ") + command + "\n" + out) < 0) {
        flog.ss << "Failed to send " << command << " to CM";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
    }
}

void Svc::gpu_resource_update() { gpu_inventory("mavo-gpu-ctl.py", "gpu_resource_update", 2048, PELOR_LOG_INFO); }
void Svc::vgpu_update() { gpu_inventory("mavo-vgpu-ctl.py", "vgpu_update", 1024, PELOR_LOG_DBG); }
void Svc::mxgpu_update() { gpu_inventory("mavo-mxgpu-ctl.py", "mxgpu_update", 1024, PELOR_LOG_DBG); }

void Svc::gpu_resource_free()
{
    struct {
        bool flag;
        const char* script;
    } kinds[] = {{g_gpu_resource, "mavo-gpu-ctl.py"},
                 {g_vgpu_resource, "mavo-vgpu-ctl.py"},
                 {g_mxgpu_resource, "mavo-mxgpu-ctl.py"}};
    for (auto& k : kinds) {
        std::string path = script_path(k.script);
        if (k.flag && MAVO::file_exists(path))
            run_device_script({path, "-c", "free"}, nullptr);
    }
}

void Svc::reload_resource_tags()
{
    // 1.
    if (server_settings.empty() || !MAVO::file_exists(server_settings)) {
        resource_tags.clear();
        server_settings_mtime = 0;
        return;
    }
    // 2.
    struct stat st;
    if (stat(server_settings.c_str(), &st) != 0) {
        flog.ss << "stat " << server_settings << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return;
    }
    // 3.
    if (st.st_mtime == server_settings_mtime) {
        if (MAVO::log.level_verbose()) {
            flog.ss << "server settings have not changed ";
            flog.log(PELOR_LOG_VERBOSE);
        }
        return;
    }
    // 4.
    server_settings_mtime = st.st_mtime;
    MAVO::Env::File file(server_settings);
    resource_tags = file.get_def("MAVO_RESOURCE_TAGS", "");
    flog.ss << "resource tags: " << resource_tags;
    flog.log(PELOR_LOG_INFO);
    // 5. A node whose KVM check failed takes no desktops, whatever the file says.
    if ((is_vdi_server() || MAVO::Env::is_tevo()) && kvm_usable())
        max_sessions = unsigned(file.get_int("MAVO_MAX_SESSIONS", cpus * 32));
}

void Svc::update_pci_devices()
{
    // 1.
    if (MAVO::log.level_dbg()) {
        flog.ss << "update pci devices begin......";
        flog.log(PELOR_LOG_DBG);
    }
    // 2.
    if (cm_fd < 0)
        return;
    std::string path = script_path("mavo-pci-ctl.py");
    if (!MAVO::file_exists(path)) {
        flog.ss << path << " not exist";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    std::string out;
    int rc = run_device_script({path}, &out);
    if (rc == -1) {
        flog.ss << "Failed to popen " << path;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    if (rc == -2)
        return;
    // 3.
    log_pieces(out, 4096, PELOR_LOG_DBG);
    std::string text = "mavo_cmd: update_pci_devices\npci_devices:" + out + "\nhost_uuid:" + host_uuid() + "\n";
    // 4.
    if (send_text(cm_fd, text) < 0) {
        flog.ss << "Failed to send update_pci_device to CM";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
        return;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "update pci devices end......";
        flog.log(PELOR_LOG_DBG);
    }
}

int Svc::update_session_pci_device(int, const MAVO::Util::Map& request)
{
    // 1.
    const std::string& vm_uuid = request["vm_uuid"];
    const std::string& device_info = request["device_info"];
    // 2.
    if (cm_fd < 0) {
        flog.ss << "update_session_pci_device failed,cm is not connected,vm_uuid:" << vm_uuid << ",device_info:" << device_info;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    // 3.
    std::ostringstream text;
    text << "mavo_cmd:update_session_pci_device\n"
         << "username:" << request["username"] << "\n"
         << "desktop:" << request["desktop"] << "\n"
         << "device_type:" << request["device_type"] << "\n"
         << "vm_uuid:" << vm_uuid << "\n"
         << "host_uuid:" << request["host_uuid"] << "\n"
         << "device_info:" << device_info << "\n";
    if (send_text(cm_fd, text.str()) < 0) {
        flog.ss << "Failed to send update_session_pci_device to CM";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
        return -1;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "update_session_pci_device success,vm_uuid:" << vm_uuid << ",device_info:" << device_info;
        flog.log(PELOR_LOG_DBG);
    }
    return 0;
}

void parse_sriov_ifaces(const Json::Value& list, std::map<std::string, Sriov_Iface_Info>& out)
{
    auto text_or_null = [](const Json::Value& v) { return v.isNull() || v.isString(); };
    for (const Json::Value& e : list) {
        if (!e.isObject()) {
            flog.ss << "one invalid sriov device";
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        const Json::Value& busid = e["sriov_busid"];
        const Json::Value& name = e["sriov_name"];
        const Json::Value& physfn = e["sriov_physfn"];
        // A number, list or object where a text belongs is no device we could lend.
        if (!text_or_null(busid) || !text_or_null(name) || !text_or_null(physfn)) {
            flog.ss << "one invalid sriov device";
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        if (busid.isNull()) {
            flog.ss << "sriov device invalid,not found busid";
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        if (physfn.isNull() || physfn.asString().empty()) {
            flog.ss << "sriov device invalid,not found physfn";
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        Sriov_Iface_Info info(busid.asString(), name.isNull() ? "" : name.asString(), physfn.asString());
        out[info.sriov_busid] = info;
    }
}

void Svc::update_sriov_iface()
{
    // 1.
    flog.ss << "update sriov ifaces begin......";
    flog.log(PELOR_LOG_INFO);
    std::string path = script_path("mavo-pci-ctl.py");
    // 2.
    if (!MAVO::file_exists(path)) {
        flog.ss << path << " not exist";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    std::string out;
    int rc = run_device_script({path, "-c", "report_sriov_iface"}, &out);
    if (rc == -1) {
        flog.ss << "Failed to popen " << path << " -c report_sriov_iface";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    if (rc == -2)
        return;
    // 3.
    log_pieces(out, 4096, PELOR_LOG_DBG);
    // 4.
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    Json::Value root;
    std::string errors;
    std::istringstream in(out);
    bool parsed = false;
    // Nesting past the reader's depth limit throws rather than failing.
    try {
        parsed = Json::parseFromStream(builder, in, &root, &errors);
    } catch (const Json::Exception&) {
        parsed = false;
    }
    if (!parsed) {
        flog.ss << "Failed to parse sriov ifaces";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    if (!root.isArray()) {
        flog.ss << "invalid sriov ifaces json:" << out;
        flog.log(PELOR_LOG_ERR);
        return;
    }
    // 5.
    std::map<std::string, Sriov_Iface_Info> fresh;
    parse_sriov_ifaces(root, fresh);
    std::lock_guard<std::mutex> lock(sriov_mutex);
    flog.ss << "mavo-pci-ctl get sriov iface size :" << fresh.size();
    flog.log(PELOR_LOG_INFO);
    flog.ss << "pelorprod current sriov iface size :" << sriov_ifaces.size();
    flog.log(PELOR_LOG_INFO);
    // 6. Every report, an empty one too, is merged: a held function stays held until its
    // desktop gives it back, so it is never lent twice.
    for (auto& [busid, info] : fresh) {
        auto at = sriov_ifaces.find(busid);
        if (at != sriov_ifaces.end()) {
            at->second.sriov_busid = info.sriov_busid;
            at->second.sriov_name = info.sriov_name;
            at->second.sriov_physfn = info.sriov_physfn;
            if (MAVO::log.level_dbg()) {
                flog.ss << "update one sriov:";
                flog.log(PELOR_LOG_DBG);
                at->second.dump();
            }
        } else {
            if (MAVO::log.level_dbg()) {
                flog.ss << "add one sriov:";
                flog.log(PELOR_LOG_DBG);
                info.dump();
            }
            sriov_ifaces[busid] = info;
        }
    }
    for (auto at = sriov_ifaces.begin(); at != sriov_ifaces.end();) {
        if (at->second.vm_uuid.empty() && !fresh.count(at->first)) {
            if (MAVO::log.level_dbg()) {
                flog.ss << "delete one sriov:";
                flog.log(PELOR_LOG_DBG);
                at->second.dump();
            }
            at = sriov_ifaces.erase(at);
        } else {
            ++at;
        }
    }
    // 7.
    flog.ss << "update sriov ifaces end......";
    flog.log(PELOR_LOG_INFO);
}

int Svc::allocate_one_sriov(int sfd, const MAVO::Util::Map& request)
{
    // 1.
    const std::string& physfn = request["physfn"];
    const std::string& vm_uuid = request["vm_uuid"];
    flog.ss << "allocate one sriov for vm:" << vm_uuid << " phy_iface_name:" << physfn;
    flog.log(PELOR_LOG_INFO);
    Msg reply(*this);
    bool taken = false;
    {
        // 2.
        std::lock_guard<std::mutex> lock(sriov_mutex);
        for (auto& [busid, info] : sriov_ifaces) {
            if (info.sriov_physfn != physfn || !info.vm_uuid.empty())
                continue;
            info.vm_uuid = vm_uuid;
            reply << "busid:" << info.sriov_busid << "\nname:" << info.sriov_name << "\nphysfn:" << info.sriov_physfn << "\n";
            info.dump();
            taken = true;
            break;
        }
    }
    // 3.
    if (!taken) {
        flog.ss << "allocate sriov failed!";
        flog.log(PELOR_LOG_DBG);
        reply << "busid:\nname:\nphysfn:\n";
    } else {
        flog.ss << "allocate sriov success";
        flog.log(PELOR_LOG_DBG);
    }
    // 4.
    reply.send(sfd, 0);
    return 0;
}

void Svc::free_sriov_iface(const std::string& busid, const std::string& vm_uuid, const std::string& physfn,
                           std::string& name)
{
    auto release = [&](Sriov_Iface_Info& info) {
        info.vm_uuid.clear();
        flog.ss << "free one sriov for " << vm_uuid;
        flog.log(PELOR_LOG_INFO);
        info.dump();
    };
    if (!busid.empty()) {
        auto at = sriov_ifaces.find(busid);
        if (at != sriov_ifaces.end() && at->second.vm_uuid == vm_uuid && at->second.sriov_physfn == physfn) {
            release(at->second);
            name = at->second.sriov_name;
        }
        return;
    }
    for (auto& [id, info] : sriov_ifaces)
        if (info.vm_uuid == vm_uuid)
            release(info);
}

int Svc::free_sriov(int sfd, const MAVO::Util::Map& request)
{
    // 1.
    const std::string& physfn = request["physfn"];
    const std::string& vm_uuid = request["vm_uuid"];
    const std::string& busid = request["busid"];
    flog.ss << "begin free sriov for vm:" << vm_uuid << " sriov_busid:" << busid;
    flog.log(PELOR_LOG_INFO);
    std::string name;
    {
        std::lock_guard<std::mutex> lock(sriov_mutex);
        free_sriov_iface(busid, vm_uuid, physfn, name);
    }
    // 4.
    Msg reply(*this);
    reply << name << "\n";
    reply.send(sfd, 0);
    return 0;
}
