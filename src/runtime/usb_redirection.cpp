#include "usb_redirection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "configuration.h"
#include "gpu_allocation.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/safe_open.h"
#include "mavo/session_list.h"
#include "mavo/sys.h"

namespace Runtime {

const char* const usb_monitor_path = "/usr/lib/mavo/bin/pelor-usb-monitor";

const char* const default_usb_rules =
    "[{\"name\":\"ImageDevice\",\"lvl\":1,\"class\":\"0x06\",\"redirect_mode_usb\":true,\"usb_scsi_readonly\":false,"
    "\"usb_scsi_fat\":false,\"redirect_mode_uvc\":false,\"usb_redirect_on_connect\":true,\"usb_redirect_auto\":true,"
    "\"usb_local_cdrom\":false},"
    "{\"name\":\"VideoDevice\",\"lvl\":1,\"class\":\"0x0E\",\"redirect_mode_usb\":true,\"usb_scsi_readonly\":false,"
    "\"usb_scsi_fat\":false,\"redirect_mode_uvc\":false,\"usb_redirect_on_connect\":true,\"usb_redirect_auto\":true,"
    "\"usb_local_cdrom\":false},"
    "{\"name\":\"PrinterDevice\",\"lvl\":1,\"class\":\"0x07\",\"redirect_mode_usb\":true,\"usb_scsi_readonly\":false,"
    "\"usb_scsi_fat\":false,\"redirect_mode_uvc\":false,\"usb_redirect_on_connect\":true,\"usb_redirect_auto\":true,"
    "\"usb_local_cdrom\":false},"
    "{\"name\":\"StorageDevice\",\"lvl\":1,\"class\":\"0x08\",\"redirect_mode_usb\":true,\"usb_scsi_readonly\":false,"
    "\"usb_scsi_fat\":false,\"redirect_mode_uvc\":false,\"usb_redirect_on_connect\":true,\"usb_redirect_auto\":true,"
    "\"usb_local_cdrom\":false},"
    "{\"name\":\"WirelessDevice\",\"lvl\":1,\"class\":\"0xE0\",\"redirect_mode_usb\":true,\"usb_scsi_readonly\":false,"
    "\"usb_scsi_fat\":false,\"redirect_mode_uvc\":false,\"usb_redirect_on_connect\":true,\"usb_redirect_auto\":true,"
    "\"usb_local_cdrom\":false},"
    "{\"name\":\"SmartCardDevice\",\"lvl\":1,\"class\":\"0x0B\",\"redirect_mode_usb\":true,\"usb_scsi_readonly\":false,"
    "\"usb_scsi_fat\":false,\"redirect_mode_uvc\":false,\"usb_redirect_on_connect\":true,\"usb_redirect_auto\":true,"
    "\"usb_local_cdrom\":false},"
    "{\"name\":\"HumanInterfaceDevice\",\"lvl\":1,\"class\":\"0x03\",\"redirect_mode_usb\":false,"
    "\"usb_scsi_readonly\":false,\"usb_scsi_fat\":false,\"redirect_mode_uvc\":false,\"usb_redirect_on_connect\":true,"
    "\"usb_redirect_auto\":true,\"usb_local_cdrom\":false},"
    "{\"name\":\"OtherDevice\",\"lvl\":0,\"class\":\"-1\",\"redirect_mode_usb\":true,\"usb_scsi_readonly\":false,"
    "\"usb_scsi_fat\":false,\"redirect_mode_uvc\":false,\"usb_redirect_on_connect\":true,\"usb_redirect_auto\":true,"
    "\"usb_local_cdrom\":false}]";

namespace {

bool scheme_is(const char* word, const char* label)
{
    const bool yes = cfg.usb_scheme == word;
    MAVO::log.printf(PELOR_LOG_DBG, "usb_scheme:[%s] %s:%d", cfg.usb_scheme.str().c_str(), label, yes ? 1 : 0);
    return yes;
}

// Runs one module command from its argument vector and waits for it.
void run_module_command(const char* program)
{
    char name[32], module[] = "usbhid";
    snprintf(name, sizeof name, "%s", program);
    char* argv[] = {name, module, nullptr};
    const int fds[3] = {0, 1, 2};
    const pid_t pid = pelor_sys_execvx(PELOR_EXEC_WITH_PATH, program, argv, fds, 3, nullptr);
    if (pid > 0)
        MAVO::Sys::waitpid(pid);
}

}  // namespace

std::string forbid_rule_file() { return cfg.rundir.str() + "/usbfilter.txt"; }

bool is_usb_forbid() { return scheme_is("forbid", "is_usb_forbid"); }
bool is_usb_native() { return scheme_is("native", "is_usb_native"); }
bool is_usb_standalone() { return scheme_is("standlone", "is_usb_standalone"); }

bool gen_usb_filter_file(const std::string& path)
{
    if (is_usb_native())
        return true;
    // A link planted at the rule file's name must not redirect the write.
    const int fd = MAVO::open_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "write /tmp/usbfilter.txt failed!");
        return false;
    }
    const std::string& rules = cfg.usb_filter.str();
    const bool ok = ::write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
    ::close(fd);
    if (!ok)
        MAVO::log.printf(PELOR_LOG_WARN, "write /tmp/usbfilter.txt failed!");
    return true;
}

bool exec_usb_monitor(const std::string& rule_file, const std::string& scheme)
{
    // The child only execs: the runtime's other threads may hold the log's or the allocator's
    // locks at the fork, so everything it needs is made here.
    MAVO::log.printf(PELOR_LOG_INFO, "RUD USB scheme: %s path: %s", scheme.c_str(), rule_file.c_str());
    std::string program = "pelor-usb-monitor", rules = rule_file, hid = is_gpu_needed() ? "enable_hid" : "disable_hid",
                word = scheme;
    char* argv[] = {program.data(), rules.data(), hid.data(), word.data(), nullptr};
    char* envp[] = {nullptr};
    sigset_t none;
    sigemptyset(&none);
    mask_sigs();
    const pid_t pid = fork();
    unmask_sigs();
    if (pid < 0) {
        MAVO::log.printf(PELOR_LOG_WARN, "due to fork failure skipped running %s", usb_monitor_path);
        return true;
    }
    if (pid > 0) {
        state.usb_monitor_pid = pid;
        MAVO::log.printf(PELOR_LOG_INFO, "usb monitor pid:%d", static_cast<int>(pid));
        return true;
    }
    // Only the standard descriptors go with it: QEMU's monitor, taps and listeners stay here.
    close_range(3, ~0U, 0);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(usb_monitor_path, argv, envp);
    _exit(79);
}

void kill_usb_monitor()
{
    if (!is_tevo_mode() || state.usb_monitor_pid <= 0)
        return;
    const pid_t pid = state.usb_monitor_pid;
    kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    run_module_command("rmmod");
    run_module_command("modprobe");
    MAVO::log.printf(PELOR_LOG_INFO, "kill the usb monitor:%d", static_cast<int>(pid));
}

void msg_send_to_usbmonitor(char command)
{
    if (!is_tevo_mode())
        return;
    const key_t key = ftok("/tmp", 12852);
    if (key == -1) {
        MAVO::log.printf(PELOR_LOG_ERR, "ftok error");
        return;
    }
    // Both ends run as root on client devices: nobody else reads or feeds the queue.
    const int queue = msgget(key, IPC_CREAT | 0600);
    if (queue == -1) {
        MAVO::log.printf(PELOR_LOG_ERR, "msgget error");
        return;
    }
    struct {
        long type;
        char text[usb_monitor_msg_size];
    } message = {usb_monitor_msg_type, {}};
    message.text[0] = command;
    // The main loop must never wait for a monitor that stopped reading.
    if (msgsnd(queue, &message, sizeof message.text, IPC_NOWAIT) == -1) {
        if (errno == EAGAIN)
            MAVO::log.printf(PELOR_LOG_WARN, "usb monitor queue is full, dropped command %d", command);
        else
            MAVO::log.printf(PELOR_LOG_ERR, "msgsnd error");
        return;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "send:%c to usb monitor", '0' + command);
}

void set_usb_tablet_args(Qemu_args& a)
{
    const bool disabled = cfg.flag(Cfg_flag::disable_tablet);
    MAVO::log.printf(PELOR_LOG_INFO, "set_table m_archtype:%d disable_tablet:%d", m_arch_type, disabled ? 1 : 0);
    if (m_arch_type == 1) {
        a.push("-device", "%s", "nec-usb-xhci,id=armtablet,bus=pci.4,addr=0x0");
        a.push("-device", "%s", "usb-tablet,id=input0,bus=armtablet.0,port=2");
        a.push("-device", "%s", "usb-kbd,id=input1,bus=armtablet.0,port=3");
        return;
    }
    if (is_installing() && cfg.os_type == 4) {
        MAVO::log.printf(PELOR_LOG_NOTE,
                         "cfg.session->isgold %d   os.type:%d runmode_installing  win10iso installling noting to add",
                         is_gold() ? 1 : 0, cfg.os_type);
        return;
    }
    if (disabled)
        return;
    if (m_arch_type == 2) {
        a.push("-device", "%s", "ich9-usb-ehci1,id=mipstablet,bus=pci,addr=0x11");
        a.push("-device", "%s", "usb-host,id=hostdev0,bus=mipstablet.0");
        a.push("-device", "%s", "usb-tablet,id=input0,bus=mipstablet.0");
    } else {
        a.push("-device", "%s", "ich9-usb-ehci1,id=x86tablet,");
        a.push("-device", "%s", "usb-tablet,id=input0,bus=x86tablet.0");
    }
}

void start_usb_monitor_for_rud()
{
    MAVO::log.printf(PELOR_LOG_DBG, "tevo is:%d,USB scheme :%s", is_tevo_mode() ? 1 : 0, cfg.usb_scheme.str().c_str());
    const std::string local = cfg.session->imgdir() + "/.usbfilter.txt";
    const bool arm = m_arch_type == 1;
    if (is_usb_standalone() && !arm) {
        const bool redirects_devices = cfg.pci_pt_usb_controller_ids.str().find("1d17") != std::string::npos &&
                                       cfg.pci_pt_usb_controller_args.str().find(":0e.") == std::string::npos &&
                                       !cfg.pci_pt_usb_controller_blacklist.empty();
        if (!redirects_devices)
            return;
        MAVO::log.printf(PELOR_LOG_DBG, "usb set native for usb2.0 , set usbfilter file:%s", local.c_str());
        if (access(local.c_str(), F_OK) != 0) {
            cfg.usb_filter = default_usb_rules;
            const bool written = gen_usb_filter_file(local);
            MAVO::log.printf(PELOR_LOG_DBG, "usb set default usbfilter, gen_usb_filter_file:%d", written ? 1 : 0);
        }
        exec_usb_monitor(local, "native");
    } else if (is_usb_forbid()) {
        const std::string rules = forbid_rule_file();
        const bool written = gen_usb_filter_file(rules);
        MAVO::log.printf(PELOR_LOG_DBG, "usb set forbid , gen_usb_filter_file:%d", written ? 1 : 0);
        exec_usb_monitor(rules, "forbid");
    } else if (is_usb_native() || (arm && is_usb_standalone())) {
        MAVO::log.printf(PELOR_LOG_DBG, "usb set native");
        const std::string policy_rules = cfg.usb_filter_json_path.str();
        // The image directory is the service account's: the copy is made afresh at its name.
        if (MAVO::Sys::copy_file_no_follow(policy_rules, local) != 0)
            MAVO::log.printf(PELOR_LOG_ERR, "failed to create %s", local.c_str());
        exec_usb_monitor(policy_rules, "native");
    } else {
        MAVO::log.printf(PELOR_LOG_WARN, "Unknow usb scheme :%s", cfg.usb_scheme.str().c_str());
    }
}

}  // namespace Runtime

namespace MAVO {
namespace Config {

bool gen_usb_filter_file(const std::string& path, MAVO::Environment& env)
{
    const std::string list = env.get_str("PELOR_DEV_USB_LIST");
    if (list.empty() || list == "NONE") {
        MAVO::log.printf(PELOR_LOG_INFO, "USB is disabled");
        ::unlink(path.c_str());
        return false;
    }
    const int fd = MAVO::open_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "fopen %s failed: %s", path.c_str(), strerror(errno));
        return false;
    }
    std::string text;
    size_t at = 0;
    for (;;) {
        const size_t comma = list.find(',', at);
        text += list.substr(at, comma == std::string::npos ? std::string::npos : comma - at) + " 1\n";
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) {
        MAVO::log.printf(PELOR_LOG_ERR, "fopen %s failed: %s", path.c_str(), strerror(errno));
        return false;
    }
    MAVO::log.printf(PELOR_LOG_INFO, "USB filter written: %s", list.c_str());
    return true;
}

}  // namespace Config
}  // namespace MAVO
