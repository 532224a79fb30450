// The node's role, the child daemons it starts, their restarts and give-ups, the reaping of
// every child, and the daemon_restart request.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/pubaddr.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"
#include "svc.h"

// Turns a configured setting into the node's role, derives from that role one argument vector per
// daemon, and keeps those daemons running. The map of daemons holds each vector under the pid it
// runs as, so when the reaper collects that pid it can take the vector out and launch it again. A
// restart request only sends a signal; the new copy comes from the same reaping path. The role
// must be set before the daemons are launched, because the list depends on it. Children without an
// entry in the map are reaped here too, but not restarted.
static thread_local MAVO::Log_func flog("", "");

namespace {

const char* const dhcpd_log = "/var/log/mavo/1/dhcpd.txt";
const char* const valgrind_settings = "/var/log/mavo/1/settings.valgrind";
const char* const valgrind_path = "/usr/bin/valgrind";

// Ends the whole service with status 85. Callers rely on it not returning: set_role dereferences
// its row straight after the check.
[[noreturn]] void fatal(const char* where, const std::string& text)
{
    flog.ss << "In " << where << ": " << text;
    flog.log(PELOR_LOG_ERR);
    MAVO::log.stack_trace();
    exit(85);
}

std::string base_name(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The branch role replaces the plain one when the configuration says this is a branch. The gateway
// has the same name in both columns, so later tests for "gateway" hold either way.
struct Role_row {
    const char* setting;
    const char* role;
    const char* branch_role;
    bool cm_candidate;
};

const Role_row role_rows[] = {
    {"CM_Only", "cm", "cb_cm", true},     {"CM_VDI", "cm_vdi", "cb_cm_vdi", true}, {"VDI_Only", "vdi", "cb_vdi", false},
    {"Gateway", "gateway", "gateway", false}, {"Arbiter", "arbiter", "cb_arbiter", false},
};

// The live process a daemon's pid file names, or 0. A zombie counts as gone.
pid_t recorded_daemon(const std::string& name, int instance)
{
    std::ifstream in(MAVO::pid_file_path(name, instance));
    long pid = 0;
    // Zero and negative numbers would make kill address process groups, and 1 is init. Signal 0
    // delivers nothing and only tests for existence; a process this service may not signal also
    // counts as gone.
    if (!(in >> pid) || pid <= 1 || pid == getpid() || kill(pid_t(pid), 0) != 0)
        return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name stands in parentheses and may itself contain one, so the closing one is searched
    // from the end. The state letter follows it after a space.
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.compare(close, 3, ") Z") == 0)
        return 0;
    // The kernel keeps 15 characters of a program's name.
    const auto open = text.find('(');
    // A pid left in an old file may since belong to an unrelated program; comparing names keeps
    // the service from waiting for that one.
    if (open == std::string::npos || text.substr(open + 1, close - open - 1) != name.substr(0, 15))
        return 0;
    return pid_t(pid);
}

}  // namespace

// Daemons of a service that died without its teardown (killed) run on until they notice, within
// about a second; started beside them, a new copy finds its pid file taken and gives up for
// good (status 9), and the node would stay without that daemon. This service is the only one
// (its own pid file says so), so those copies are on their way out: wait for them a while.
void Svc::await_previous_daemons(const std::vector<std::vector<std::string>>& list)
{
    // One deadline for the whole list, so leftovers delay the start by about 10 s in total, not 10
    // s each. Once it has passed, the remaining daemons are still looked up once but no longer
    // waited for.
    const time_t deadline = time(nullptr) + 10;
    for (auto& args : list) {
        const std::string name = base_name(args[0]);
        if (name.find("dhcpd") != std::string::npos)
            continue;  // the orphaned DHCP server is ended by init
        pid_t pid = recorded_daemon(name, test_instance);
        if (pid == 0)
            continue;
        flog.ss << "waiting for the previous " << name << ", pid " << pid << ", to end";
        flog.log(PELOR_LOG_NOTE);
        while (pid != 0 && time(nullptr) <= deadline) {
            pelor_sys_usleep(100000);
            pid = recorded_daemon(name, test_instance);
        }
        // Only a warning: the launch goes ahead even though the old copy may still hold its pid
        // file.
        if (pid != 0) {
            flog.ss << "the previous " << name << ", pid " << pid << ", still runs";
            flog.log(PELOR_LOG_WARN);
        }
    }
}

void Svc::set_role()
{
    // Returns before the table is consulted, so the candidate and isolated-gateway flags keep the
    // values they had.
    if (MAVO::Env::is_tevo()) {
        role = MAVO::file_exists("/.tevo-on-usb") ? "tevo_drive" : "tevo_desktop";
        return;
    }
    // A test instance ignores the configured role and runs as VDI_Only.
    std::string setting = test_instance > 0 ? std::string("VDI_Only") : MAVO::env->get_str("PELOR_SERVER_ROLE");
    const Role_row* row = nullptr;
    for (auto& r : role_rows)
        if (setting == r.setting)
            row = &r;
    if (!row)
        fatal("void Svc::set_role()", "Unknown PELOR_SERVER_ROLE: please run mavo-config");
    role = MAVO::Config::is_branch() ? row->branch_role : row->role;
    is_cm_candidate = row->cm_candidate;
    if (role == "gateway")
        is_isolated_gateway = MAVO::env->get_yn("MAVO_ISOLATED_GATEWAY", false);
    flog.ss << "server role: " << setting;
    flog.log(PELOR_LOG_NOTE);
}

// The order of the list is the order of launching. For example, "cb_cm" yields mavocmd, mavompcd,
// mavosmartd and mavobranchd, then pelor-p2pclient with -cm unless arch is 2 or 3; "arbiter"
// yields mavompcd alone.
std::vector<std::vector<std::string>> Svc::daemons_for_role()
{
    std::vector<std::vector<std::string>> out;
    std::string bin = BINPATH ? BINPATH : "/usr/lib/mavo/bin";
    // With valgrind in use its path comes first, so args[0] is then valgrind and not the daemon.
    // The DHCP server is listed without this helper and runs directly.
    auto product = [&](const std::string& name) {
        std::vector<std::string> args;
        valgrind_prepare_args(args, name);
        args.push_back(bin + "/" + name);
        return args;
    };
    if (test_instance > 0) {
        flog.ss << "in test mode, launching  mavompcd";
        flog.log(PELOR_LOG_NOTE);
        auto args = product("mavompcd");
        args.push_back("-test");
        args.push_back(std::to_string(test_instance));
        out.push_back(args);
        return out;
    }
    bool cm_role = role == "cm" || role == "cm_vdi" || role == "cb_cm" || role == "cb_cm_vdi";
    bool branch_cm = role == "cb_cm" || role == "cb_cm_vdi";
    bool tevo = role == "tevo_drive" || role == "tevo_desktop";
    bool vdi = role == "cm_vdi" || role == "cb_cm_vdi" || role == "vdi" || role == "cb_vdi";
    bool smartd = cm_role || role == "vdi" || role == "cb_vdi" || (role == "gateway" && !is_isolated_gateway);
    bool p2p = (cm_role || tevo) && arch != 2 && arch != 3;
    if (cm_role)
        out.push_back(product("mavocmd"));
    if (!tevo)
        out.push_back(product("mavompcd"));
    if (smartd)
        out.push_back(product("mavosmartd"));
    if (branch_cm)
        out.push_back(product("mavobranchd"));
    // The -d option keeps dhcpd in the foreground, so the pid launched is the one reaped later,
    // and sends its log to standard error, which launch_one_daemon directs to a file.
    if (vdi || tevo)
        out.push_back({bin + "/dhcpd", "-d", "-cf", "/var/run/mavo/dhcpd.conf", "-lf", "/var/run/mavo/dhcpd.leases",
                       "mavoinat0"});
    if (p2p) {
        auto args = product("pelor-p2pclient");
        if (cm_role)
            args.push_back("-cm");
        out.push_back(args);
    }
    return out;
}

void Svc::launch_daemons()
{
    // Must come first: daemons_for_role reads the arguments this fills in.
    valgrind_init();
    const auto list = daemons_for_role();
    await_previous_daemons(list);
    for (auto& args : list)
        launch_one_daemon(args);
}

void Svc::launch_one_daemon(const std::vector<std::string>& args)
{
    const std::string& name = args[0];
    time_t now = time(nullptr);
    // Under valgrind the daemons share one args[0], so their launches would be counted together;
    // the limit is therefore not applied.
    if (valgrind_args.empty()) {
        auto& times = daemon_launch_times[name];
        if (times.size() >= 3) {
            // The first start counts too. After launches at 0, 20 and 40 s, a fourth at 59 s is
            // refused, while at 60 s it passes and the oldest time is dropped. On a refusal after
            // a crash the reaper has already removed the map entry, so nothing here tries again.
            if (times.front() + 59 >= now) {
                flog.ss << name << " failed 3 times in less than one minute, no more restarts";
                flog.log(PELOR_LOG_ERR);
                return;
            }
            times.pop_front();
        }
        times.push_back(now);
    }
    int err_fd = 2;
    int log_fd = -1;
    bool is_dhcpd = name.find("/dhcpd") != std::string::npos;
    if (is_dhcpd) {
        // The log directory is the service account's: no link planted there is followed.
        log_fd = MAVO::open_no_follow(dhcpd_log, O_WRONLY | O_CREAT, 0644);
        if (log_fd < 0) {
            flog.ss << "open " << dhcpd_log << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        } else {
            // If the log cannot be opened, the DHCP server still starts, with the service's own
            // standard error.
            err_fd = log_fd;
        }
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[3] = {-1, 2, err_fd};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, argv[0], argv.data(), fds, 3, nullptr);
    if (pid < 0)
        fatal("void Svc::launch_one_daemon(const std::vector<std::string>&)",
              "failed to launch " + name + ": " + strerror(errno));
    // Without this entry the reaper would take the pid for an unknown child and not restart it.
    daemons[pid] = args;
    if (is_dhcpd)
        dhcpd_pid = pid;
    // The service's own copy is no longer needed; kept open, it would cost one descriptor at each
    // restart of the DHCP server.
    if (log_fd >= 0)
        close(log_fd);
}

void Svc::reap_child_processes()
{
    // Several children may have ended since the last call, so it loops until waitpid reports none
    // ready (0) or no children left (-1). WNOHANG keeps it from blocking.
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        // 1.
        if (complete_bridge_setup(pid, WIFEXITED(status) && WEXITSTATUS(status) == 0))
            continue;
        // 2.
        auto d = daemons.find(pid);
        std::string name = d != daemons.end() ? d->second[0] : std::to_string(pid);
        bool expected = terminating_pids.count(pid) != 0;
        bool signalled = WIFSIGNALED(status);
        if (WIFEXITED(status)) {
            // 3.
            int c = WEXITSTATUS(status);
            // Status 9 is the deliberate give-up, so it is not logged as an error. A cleanup child
            // that fails still is; only its success or status 9 drops to verbose.
            pelor_log_level_t level = (c != 0 && c != 9 && !terminating) ? PELOR_LOG_ERR
                                      : pid == cleanup_pid                ? PELOR_LOG_VERBOSE
                                                                          : PELOR_LOG_INFO;
            if (MAVO::log.level() >= level) {
                flog.ss << "child " << name << " has exited with code " << pelor_err_to_str(-c) << " (status " << c << ")";
                flog.log(level);
            }
            // The entry is erased and the iterator set to end, so the restart part below skips
            // this daemon and does not touch an erased element.
            if (c == PELOR_ERR_DO_NOT_RESTART && d != daemons.end()) {
                std::string base = base_name(d->second[0]);
                file_event(base + " down", "host_uuid=" + host_uuid() + "|message=" + base + "_down");
                daemons.erase(d);
                d = daemons.end();
            }
        } else if (signalled) {
            // 4.
            int s = WTERMSIG(status);
            pelor_log_level_t level = (expected || terminating) ? PELOR_LOG_INFO : PELOR_LOG_ERR;
            if (MAVO::log.level() >= level) {
                flog.ss << "child " << name << " has exited with " << strsignal(s) << " (" << s << ")";
                flog.log(level);
            }
        }
        // Forgotten at once, since the kernel may give the same number to a later child.
        if (pid == cleanup_pid)
            cleanup_pid = 0;
        if (pid == dhcpd_pid)
            dhcpd_pid = 0;
        // 5.
        release_reaped_runtime(pid);
        release_dt_observers(pid, "", "");
        observers.erase(pid);
        // 6.
        terminating_pids.erase(pid);
        // 7.
        if (d == daemons.end())
            continue;
        if (terminating) {
            // The service is going away: its daemons follow it, they are not started again.
            if (MAVO::log.level_info()) {
                flog.ss << "not restarting " << name << ", service is terminating";
                flog.log(PELOR_LOG_INFO);
            }
            daemons.erase(d);
            continue;
        }
        // With restarts switched off, a daemon killed by a signal takes the service down through
        // the same flag as a SIGTERM. One that exited by itself is still started again below.
        if (!restart_daemons && signalled) {
            flog.ss << "exiting due to critical child failure - debug this";
            flog.log(PELOR_LOG_ERR);
            g_received_sigterm = true;
            return;
        }
        // Copied, because the erase below destroys the original. Erasing before the launch also
        // matters: the new process could receive the same pid.
        std::vector<std::string> args = d->second;
        std::string base = base_name(args[0]);
        file_event(base + " restart", "host_uuid=" + host_uuid() + "|message=" + base + "_restart");
        daemons.erase(d);
        launch_one_daemon(args);
    }
}

// An answer of 0 means that SIGTERM was sent, not that a new copy runs. That copy is started by
// reap_child_processes and counts towards the limit of three launches a minute.
int Svc::daemon_restart(int sfd, const MAVO::Util::Map& request)
{
    const std::string& daemon = request["daemon"];
    if (daemon == "pelorprod") {
        flog.ss << "terminating based on request from " << peer(sfd);
        flog.log(PELOR_LOG_WARN);
        teardown(-PELOR_ERR_DO_NOT_RESTART);
        return 0;
    }
    // Leaves without calling teardown, unlike the request above. Daemons that outlive the service
    // are what await_previous_daemons waits for at the next start.
    if (daemon == "pelorprod-only") {
        flog.ss << "terminating pelorprod only, based on request from " << peer(sfd);
        flog.log(PELOR_LOG_WARN);
        sleep(3);
        exit(0);
    }
    std::string path = std::string(BINPATH ? BINPATH : "/usr/lib/mavo/bin") + "/" + daemon;
    for (auto& d : daemons) {
        if (d.second[0] == path) {
            flog.ss << "sending SIGTERM to " << daemon << " pid " << d.first;
            flog.log(PELOR_LOG_WARN);
            kill(d.first, SIGTERM);
            Msg msg(*this);
            return msg.send(sfd, 0);
        }
    }
    // A caller that awaits an answer must not be left hanging.
    flog.ss << "daemon_restart: no running daemon " << daemon << " (asked by " << peer(sfd) << ")";
    flog.log(PELOR_LOG_WARN);
    if (request.as_bool("rsvp")) {
        Msg msg(*this);
        msg.send(sfd, -PELOR_ERR_NOT_FOUND);
    }
    return -PELOR_ERR_NOT_FOUND;
}

// An empty valgrind_args means valgrind is off, and each early return leaves it so. Words are
// appended, so a second call would double them.
void Svc::valgrind_init()
{
    if (!MAVO::file_exists(valgrind_settings))
        return;
    if (access(valgrind_path, X_OK) != 0) {
        flog.ss << "cannot run /usr/bin/valgrind, ignoring PELOR_VALGRIND";
        flog.log(PELOR_LOG_WARN);
        return;
    }
    std::ifstream in(valgrind_settings);
    if (!in) {
        flog.ss << "failed to read from " << valgrind_settings;
        flog.log(PELOR_LOG_WARN);
        return;
    }
    std::string word;
    // Splits at white space only; quotes have no effect, so an option cannot contain a space.
    while (in >> word)
        valgrind_args.push_back(word);
}

// The caller appends the program after these, as valgrind expects its own options first. In test
// instance 2, mavompcd logs to valgrind.mavompcd.2.txt, apart from the main instance's file.
void Svc::valgrind_prepare_args(std::vector<std::string>& args, const std::string& name)
{
    if (valgrind_args.empty())
        return;
    args.push_back(valgrind_path);
    std::string log = std::string("/var/log/mavo") + "/1/valgrind." + name;
    if (test_instance > 0)
        log += "." + std::to_string(test_instance);
    args.push_back("--log-file=" + log + ".txt");
    args.insert(args.end(), valgrind_args.begin(), valgrind_args.end());
}
