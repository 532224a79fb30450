// Small host-facing duties: the storage description and its report thread, the KVM gate at
// start-up, file watches on the GPU configuration and the cluster's virtual-address file, and
// the CPU frequency governor while desktops run.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/map.h"
#include "mavo/sys.h"
#include "svc.h"

static thread_local MAVO::Log_func flog("", "");

namespace {

const char* const storage_file = "/var/lib/mavo/storage_info";
constexpr time_t storage_max_age = 240;
constexpr int storage_refresh_secs = 120;

std::mutex storage_info_mutex;
std::string storage_info;
// The file as it was when last read (not valid when it could not be): a change is a new sample
// of its job.
MAVO::Env::File_stamp storage_info_read;

MAVO::Env::File_stamp storage_file_stamp(const struct stat* st)
{
    return st ? MAVO::Env::File_stamp::of(*st) : MAVO::Env::File_stamp{};
}

void note_storage_read(const MAVO::Env::File_stamp& stamp)
{
    std::lock_guard<std::mutex> lock(storage_info_mutex);
    storage_info_read = stamp;
}

constexpr unsigned long kvm_get_api_version = 0xAE00;
constexpr unsigned long kvm_check_extension = 0xAE03;
constexpr int kvm_cap_pit = 11;
constexpr int kvm_api_version = 12;

int wd_vfio = -1, wd_vgpu = -1, wd_mxgpu = -1, wd_vip = -1;

bool cm_capable_role(const std::string& role)
{
    return role == "cb_cm_vdi" || role == "cb_cm" || role == "cm_vdi" || role == "cm";
}

std::string governor_path(int cpu)
{
    char path[128];
    snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_governor", cpu);
    return path;
}

FILE* open_governor(int cpu, const char* mode)
{
    std::string path = governor_path(cpu);
    FILE* f = fopen(path.c_str(), mode);
    if (!f && errno != ENOENT)
        MAVO::log.printf(PELOR_LOG_ERR, "failed to open %s: %s", path.c_str(), strerror(errno));
    return f;
}

}  // namespace

void set_storage_info(const std::string& text)
{
    std::lock_guard<std::mutex> lock(storage_info_mutex);
    storage_info = text;
}

void get_storage_info(std::string& out)
{
    std::lock_guard<std::mutex> lock(storage_info_mutex);
    out = storage_info;
}

void Svc::node_storage_info()
{
    struct stat st{};
    const int stat_rc = ::stat(storage_file, &st);
    const int stat_errno = errno;
    note_storage_read(storage_file_stamp(stat_rc == 0 ? &st : nullptr));
    errno = stat_errno;
    if (stat_rc != 0) {
        if (errno == ENOENT) {
            flog.ss << storage_file << " does not exist";
        } else {
            flog.ss << "stat " << storage_file << " failed: " << strerror(errno);
        }
        flog.log(PELOR_LOG_ERR);
        set_storage_info("");
        return;
    }
    time_t now = time(nullptr);
    if (now - st.st_mtime > storage_max_age) {
        flog.ss << storage_file << " is not update in 4 minute, last changed is "
                << MAVO::Sys::time_to_str_full(st.st_mtime) << ", it is now " << MAVO::Sys::time_to_str_full(now);
        flog.log(PELOR_LOG_ERR);
        set_storage_info("");
        return;
    }
    std::ifstream in(storage_file);
    if (!in) {
        flog.ss << "failed to read storage info from file " << storage_file;
        flog.log(PELOR_LOG_ERR);
        set_storage_info("");
        return;
    }
    std::string text, line;
    while (std::getline(in, line)) {
        if (line.size() > 65535)
            line.resize(65535);
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        MAVO::Util::split(fields, line, '|');
        if (fields.size() != 3) {
            flog.ss << "data " << line << " is exception";
            flog.log(PELOR_LOG_ERR);
            break;
        }
        text += (text.empty() ? "" : "#") + line;
    }
    if (MAVO::log.level_dbg()) {
        flog.ss << "storage info is " << text;
        flog.log(PELOR_LOG_DBG);
    }
    set_storage_info(text);
}

void* Svc::other_report_thread(void* arg)
{
    Svc* svc = static_cast<Svc*>(arg);
    time_t next = 0, last = 0;
    for (;;) {
        time_t now = time(nullptr);
        if (now < last)
            next = 0;
        last = now;
        if (now > next) {
            next = now + storage_refresh_secs;
            svc->node_storage_info();
        }
        sleep(10);
    }
    return nullptr;
}

int Svc::send_storage_info()
{
    if (cm_fd < 0)
        return 0;
    std::string text;
    get_storage_info(text);
    if (text.empty()) {
        flog.ss << "get storage info empty!";
        flog.log(PELOR_LOG_WARN);
        return 0;
    }
    MAVO::Cm::Msg msg;
    msg << "mavo_cmd: storage_info_update\n" << "storage_info: " << text << "\n";
    flog.ss << "send storage info to CM";
    flog.log(PELOR_LOG_NOTE);
    if (msg.send(cm_fd) < 0) {
        flog.ss << "Failed to send storage information to CM";
        flog.log(PELOR_LOG_ERR);
        cm_disconnect(true);
        return -1;
    }
    storage_info_sent = text;
    return 0;
}

void Svc::report_storage_change()
{
    struct stat st{};
    const MAVO::Env::File_stamp now = storage_file_stamp(::stat(storage_file, &st) == 0 ? &st : nullptr);
    bool changed;
    {
        std::lock_guard<std::mutex> lock(storage_info_mutex);
        changed = now != storage_info_read;
    }
    if (changed)
        node_storage_info();
    // A reading that was taken while the volume stalled (after a peer went) reads "offline"
    // until the next sample: the master, which may have registered this node with it, hears of
    // the next one within seconds, not at the 120-s report. Nothing goes while the file gives
    // none (the 120-s report warns of that).
    if (cm_fd < 0)
        return;
    std::string text;
    get_storage_info(text);
    if (!text.empty() && text != storage_info_sent)
        send_storage_info();
}

int Svc::send_storage_report(int, const MAVO::Util::Map&)
{
    node_storage_info();
    send_storage_info();
    return 0;
}

int Svc::check_kvm_version()
{
    errno = 0;
    int version = -1;
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        version = ioctl(fd, kvm_get_api_version, 0);
        int saved = errno;
        close(fd);
        errno = version < 0 ? saved : 0;
    }
    if (version != kvm_api_version) {
        if (errno)
            MAVO::log.printf(PELOR_LOG_ERR, "kvcheck: /dev/kvm: %s\n", strerror(errno));
        else
            MAVO::log.printf(PELOR_LOG_ERR, "kvcheck: KVM API version mismatch\n");
        return 1;
    }
    return 0;
}

int Svc::check_kvm_supprt()
{
    if (check_kvm_version() != 0) {
        if (access("/dev/kvm", F_OK) == 0 && access("/dev/kvm", R_OK | W_OK) != 0 && errno == EACCES) {
            flog.ss << "No write access to /dev/kvm";
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        FILE* f = fopen("/proc/cpuinfo", "r");
        if (!f) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to open /proc/cpuinfo: %s", strerror(errno));
            return -1;
        }
        std::string flags;
        char line[2047];
        while (fgets(line, sizeof(line), f)) {
            if (strncmp(line, "flags", 5) == 0 && (strstr(line, "vmx") || strstr(line, "svm"))) {
                flags = line;
                break;
            }
        }
        fclose(f);
        flog.ss << "cannot run desktops, KVM device drivers not found";
        if (!flags.empty())
            flog.ss << ", cpuinfo flags are: " << flags;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    bool pit = true;
    int fd = open("/dev/kvm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        pit = ioctl(fd, kvm_check_extension, kvm_cap_pit) > 0;
        close(fd);
    }
    MAVO::log.printf(PELOR_LOG_INFO, "Host KVM %s PIT extension", pit ? "has" : "does not have");
    return 0;
}

bool Svc::kvm_usable()
{
    if (kvm_state < 0) {
        if (MAVO::env->get("PELOR_DBG_NO_KVM_CHECK")) {
            flog.ss << "PELOR_DBG_NO_KVM_CHECK is set: the KVM check is skipped";
            flog.log(PELOR_LOG_WARN);
            kvm_state = 1;
        } else {
            kvm_state = check_kvm_supprt() == 0 ? 1 : 0;
        }
    }
    return kvm_state == 1;
}

int Svc::init_inotify()
{
    flog.ss << "m_role:" << role;
    flog.log(PELOR_LOG_NOTE);
    if (!g_vgpu_resource && !g_mxgpu_resource && !cm_capable_role(role)) {
        flog.ss << "no vgpu mxgpu";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd < 0) {
        flog.ss << "inotify init failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    struct Watch {
        bool flag;
        const char* path;
        int* wd;
        const char* name;
    } watches[] = {{g_gpu_resource, "/etc/vfio-gpu.conf", &wd_vfio, "vfio gpu"},
                   {g_vgpu_resource, "/etc/vgpu.conf", &wd_vgpu, "vgpu"},
                   {g_mxgpu_resource, "/etc/gim_config", &wd_mxgpu, "mxgpu"}};
    for (auto& w : watches) {
        if (!w.flag)
            continue;
        if (!MAVO::file_exists(w.path)) {
            flog.ss << w.name << " conf not exist, no watch " << w.path;
            flog.log(PELOR_LOG_NOTE);
            continue;
        }
        *w.wd = inotify_add_watch(inotify_fd, w.path, IN_CLOSE_WRITE);
        if (*w.wd < 0) {
            flog.ss << w.name << " conf add watch failed";
            flog.log(PELOR_LOG_ERR);
        } else {
            flog.ss << w.name << " conf add watch wd = " << *w.wd;
            flog.log(PELOR_LOG_NOTE);
        }
    }
    if (cm_capable_role(role)) {
        std::string vip = MAVO::Env::service_home() + "/.mavo-local/mmmvip";
        if (!MAVO::file_exists(vip))
            MAVO::Sys::touch(vip);
        wd_vip = inotify_add_watch(inotify_fd, vip.c_str(), IN_CLOSE_WRITE);
        if (wd_vip < 0) {
            flog.ss << "mmm vip conf add watch failed";
            flog.log(PELOR_LOG_ERR);
        } else {
            flog.ss << "mmm vip conf add watch wd = " << wd_vip;
            flog.log(PELOR_LOG_NOTE);
        }
    }
    return 0;
}

int Svc::handle_inotify()
{
    alignas(inotify_event) char buf[16384];
    ssize_t n = read(inotify_fd, buf, sizeof(buf));
    if (n < 0) {
        flog.ss << "read inotify events failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
        const inotify_event* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += ssize_t(sizeof(inotify_event) + ev->len);
        if (ev->wd == wd_vfio || ev->wd == wd_vgpu || ev->wd == wd_mxgpu) {
            if (MAVO::log.level_dbg()) {
                flog.ss << (ev->wd == wd_vfio ? "vfio gpu" : ev->wd == wd_vgpu ? "vgpu" : "mxgpu")
                        << " conf has be updated";
                flog.log(PELOR_LOG_DBG);
            }
            update_all_gpu_resources();
        } else if (ev->wd == wd_vip) {
            std::string pidfile = std::string("/var/run/mavo") + "/dcs.pid";
            if (MAVO::log.level_dbg()) {
                flog.ss << "mmm vip changed will restart dcs service.pid file:" << pidfile;
                flog.log(PELOR_LOG_DBG);
            }
            FILE* f = fopen(pidfile.c_str(), "r");
            if (!f)
                continue;
            long pid = 0;
            if (fscanf(f, "%ld", &pid) == 1 && pid > 0)
                kill(pid_t(pid), SIGKILL);
            fclose(f);
        }
    }
    return 0;
}

void Svc::cpu_frequency_set(const char* governor)
{
    if (!governor) {
        if (cpu_governors.empty())
            return;
        for (int n = 0;; ++n) {
            FILE* f = open_governor(n, "w");
            if (!f)
                break;
            if (size_t(n) < cpu_governors.size()) {
                fputs(cpu_governors[n].c_str(), f);
                MAVO::log.printf(PELOR_LOG_INFO, "%s CPU %d governor to %s", "Restored", n, cpu_governors[n].c_str());
            }
            fclose(f);
        }
        return;
    }
    // Saving: only when some CPU runs another governor, so that a worker started while the
    // governors are already switched never takes the switched value for the original.
    std::vector<std::string> current;
    bool differs = false;
    for (int n = 0;; ++n) {
        FILE* f = open_governor(n, "r");
        if (!f)
            break;
        char line[2048];
        if (fgets(line, sizeof(line), f)) {
            current.push_back(line);
            std::string word(line);
            while (!word.empty() && (word.back() == '\n' || word.back() == ' '))
                word.pop_back();
            differs = differs || word != governor;
        }
        fclose(f);
    }
    if (differs) {
        cpu_governors = current;
        for (size_t n = 0; n < current.size(); ++n) {
            std::string shown = current[n];
            MAVO::log.printf(PELOR_LOG_INFO, "Saved CPU %d governor as: %s", int(n), shown.c_str());
        }
    }
    for (int n = 0;; ++n) {
        FILE* f = open_governor(n, "w");
        if (!f)
            break;
        fputs(governor, f);
        fclose(f);
        MAVO::log.printf(PELOR_LOG_INFO, "%s CPU %d governor to %s", "Set", n, governor);
    }
}

void Svc::restore_cpufreq() { cpu_frequency_set(nullptr); }
