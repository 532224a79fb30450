// Service role and health: the cluster master's health signal (the age of the address file),
// promotion through the election daemon, demotion, stopping the node's services, and the
// auxiliary services that run beside the cluster master's database.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/events.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/org.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

namespace {

const char* const heketi_pid_file = "/var/run/mavo/heketi.pid";
const char* const usersyncd_pid_file = "/var/run/mavo/mavousersyncd.pid";
const char* const novnc_pid_file = "/var/run/mavo/noVNC.pid";
const char* const usersyncd_program = "/usr/lib/mavo/etc/mavousersyncd/mavousersyncd.py";
const char* const heketi_program = "/usr/bin/heketi";
const char* const heketi_config = "--config=/etc/heketi/heketi.json";

// Runs `argv` (argv[0] is the program) with the standard descriptors inherited and waits for
// its exit status.
int run_and_wait(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int fds[3] = {0, 1, 2};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, args[0], args.data(), fds, 3, "");
    if (pid < 0)
        return -1;
    return MAVO::Sys::waitpid(pid);
}

int run_self_heal()
{
    return run_and_wait({"/bin/bash", std::string(BINPATH) + "/mavo-self-heal.sh", "--action", "release_9001"});
}

bool user_sync_enabled() { return MAVO::env->get_yn("MAVO_USER_SYNC", false); }

std::string fopen_failure(const std::string& path)
{
    return "fopen " + path + " failed: " + strerror(errno);
}

// Start time of a process in seconds since the epoch; -1 when it cannot be read.
double process_start_time(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line))
        return -1;
    // The command name may hold blanks and parentheses; the fields after it follow the last ")".
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            start_ticks = strtoull(field.c_str(), nullptr, 10);
    if (start_ticks == 0)
        return -1;
    std::ifstream sys_stat("/proc/stat");
    long long boot = -1;
    while (std::getline(sys_stat, line))
        if (line.compare(0, 6, "btime ") == 0)
            boot = atoll(line.c_str() + 6);
    if (boot < 0)
        return -1;
    return static_cast<double>(boot) + static_cast<double>(start_ticks) / sysconf(_SC_CLK_TCK);
}

}  // namespace

namespace Util_proc {

pid_t live_pid_from_file(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    long id = 0;
    const bool got = fscanf(f, "%ld", &id) == 1 && id > 0 && id <= INT32_MAX;
    struct stat st {};
    const bool stated = fstat(fileno(f), &st) == 0;
    fclose(f);
    if (!got)
        return 0;
    const pid_t pid = static_cast<pid_t>(id);
    bool live = kill(pid, 0) == 0 || errno == EPERM;
    if (live && stated) {
        // A pid is reused: a process younger than the file is not the one the file names. The
        // start time has clock-tick resolution, so allow one second.
        const double started = process_start_time(pid);
        if (started > static_cast<double>(st.st_mtime) + 1.0)
            live = false;
    }
    if (!live) {
        flog.ss << path << " names pid " << pid << ", which is not the process that wrote it; removing the file";
        flog.log(PELOR_LOG_NOTE);
        MAVO::unlink(path);
        return 0;
    }
    return pid;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    DIR* dir = opendir("/proc");
    if (!dir)
        return out;
    while (struct dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long id = strtol(e->d_name, &end, 10);
        if (id <= 0 || *end)
            continue;
        std::ifstream stat_file(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat_file, line))
            continue;
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        long ppid = 0;
        if (fields >> state >> ppid && ppid == parent)
            out.push_back(static_cast<pid_t>(id));
    }
    closedir(dir);
    return out;
}

}  // namespace Util_proc

namespace {

// The live pid a daemon's pid file records: 0 when none runs, -1 (logged) when the file cannot
// be read.
pid_t recorded_pid(const std::string& path)
{
    const pid_t pid = Util_proc::live_pid_from_file(path);
    if (pid < 0) {
        flog.ss << fopen_failure(path);
        flog.log(PELOR_LOG_ERR);
    }
    return pid;
}

// Ends the named daemon's process with sig: 0, or -1 with a WARN.
int kill_daemon(const char* name, pid_t pid, int sig)
{
    flog.ss << name << " process " << pid << " will be killed";
    flog.log(PELOR_LOG_NOTE);
    if (kill(pid, sig) != 0) {
        flog.ss << "kill " << name << " process failed";
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    return 0;
}

}  // namespace

int Util_options::util_health_check()
{
    MAVO::Mc_user& mc = MAVO::Mc_user::get();
    int r = mc.runas();
    if (r < 0)
        return r;
    const std::string home = mc.home();
    const std::string path = home + "/.mavo-local/dbaddress";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            flog.ss << path << " does not exist";
        else
            flog.ss << "stat " << path << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -7;
    }
    const time_t now = MAVO::get_fs_time(home);
    const int limit = MAVO::env->get_int("PELOR_MAX_CLUSTER_MASTER_TIMESTAMP_AGE", 60);
    if (now > st.st_mtime + limit) {
        flog.ss << path << " is older than " << limit << " second/s, last changed "
                << MAVO::Sys::time_to_str_full(st.st_mtime) << ", it is now " << MAVO::Sys::time_to_str_full(now);
        flog.log(PELOR_LOG_NOTE);
        return -98;
    }
    flog.ss << path << " is fresh";
    flog.log(PELOR_LOG_INFO);
    return 0;
}

int Util_options::hc() { return util_health_check(); }

int Util_options::am_i_branch() { return MAVO::Config::is_branch() ? 0 : -1; }

int Util_options::am_i_it()
{
    MAVO::Svc::client.connect("mavo-util", test_instance);
    if (MAVO::Svc::client.is_cm_enabled_nonblocking())
        return 0;
    std::string address;
    int r = MAVO::Svc::client.get_cm_address(address);
    if (r < 0) {
        flog.ss << "failed to get cm address from pelorprod " << r;
        flog.log(PELOR_LOG_WARN);
        return r;
    }
    std::cout << address << "\n";
    return -1;
}

namespace {

// Held by a promotion from its look at the master's health to the monitor's start: a watchdog
// and the election job promoting the same node at once would otherwise both start a monitor,
// and the node refuses the second. The second waits, and then finds the master healthy. The
// monitor does not inherit it. Without the directory there is no lock, as before.
struct Promotion_lock {
    int fd = -1;
    explicit Promotion_lock(const std::string& home)
    {
        fd = ::open((home + "/.mavo-local/promote.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        while (fd >= 0 && ::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~Promotion_lock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

int Util_options::promote()
{
    int r = MAVO::Mc_user::get().runas();
    if (r < 0)
        return r;
    const Promotion_lock lock(MAVO::Mc_user::get().home());
    if (!force && util_health_check() == 0) {
        flog.ss << "DB is healthy, not promoting";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    if (run_self_heal() != 0)
        return -PELOR_ERR_SYSTEM;
    const std::string dbmond = std::string(BINPATH) + "/mavo-dbmond";
    const int s = run_and_wait({dbmond, "-test", std::to_string(test_instance)});
    if (s == 0) {
        flog.ss << "DB promotion process started";
        flog.log(PELOR_LOG_NOTE);
        return 0;
    }
    if (s == 99) {
        flog.ss << "another node is the active CM";
        flog.log(PELOR_LOG_WARN);
        return -99;
    }
    flog.ss << "failed to start " << dbmond << ": " << pelor_err_to_str(-s);
    flog.log(PELOR_LOG_ERR);
    return -s;
}

int Util_options::demote()
{
    int r = MAVO::Mc_user::get().runas();
    if (r < 0)
        return r;
    if (run_and_wait({"/bin/sh", std::string(ETCPATH) + "/hsqldb/mavo-hsqldb.sh", "stop"}) != 0)
        return -PELOR_ERR_SYSTEM;
    MAVO::log.printf(PELOR_LOG_NOTE, "DB demotion process started");
    kill_heketi();
    r = kill_novnc();
    if (user_sync_enabled())
        r = r & kill_mavousersyncd();
    if (run_self_heal() != 0)
        return -PELOR_ERR_SYSTEM;
    return r;
}

int Util_options::mavo_stop()
{
    if (geteuid() != 0) {
        flog.ss << "must run as root";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    MAVO::Svc::client.connect("mavo-util", test_instance);
    MAVO::Events::Reporter_immediate sink;
    sink.put("MAVO Stop", "info", "host_uuid=" + MAVO::host_uuid(test_instance));
    MAVO::Svc::Request request;
    request << "mavo_cmd: daemon_restart\n"
            << "daemon: pelorprod\n";
    if (request.send() == 0)
        sleep(4);
    return 0;
}

int Util_options::restart_mavousersyncd()
{
    kill_mavousersyncd();
    if (!user_sync_enabled())
        return -1;
    return start_mavousersyncd();
}

int Util_options::start_mavousersyncd()
{
    flog.ss << "try to start mavousersyncd";
    flog.log(PELOR_LOG_NOTE);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        flog.ss << "failed to fork to start mavousersyncd:" << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return -2;
    }
    if (pid > 0)
        exit(0);
    setsid();
    if (chdir("/tmp") != 0) {
        // Staying in the old directory does no harm to the service.
    }
    umask(0);
    const long max_fd = sysconf(_SC_OPEN_MAX);
    for (long fd = 0; fd < max_fd; ++fd)
        close(static_cast<int>(fd));
    MAVO::store_pid("mavousersyncd", test_instance, true);
    execl(usersyncd_program, usersyncd_program, static_cast<char*>(nullptr));
    flog.ss << "failed to start mavousersyncd:" << strerror(errno);
    flog.log(PELOR_LOG_ERR);
    return -1;
}

int Util_options::kill_mavousersyncd()
{
    flog.ss << "try to kill mavousersyncd";
    flog.log(PELOR_LOG_NOTE);
    const std::string path = usersyncd_pid_file;
    const pid_t pid = recorded_pid(path);
    if (pid <= 0)
        return pid;
    return kill_daemon("mavousersyncd", pid, SIGKILL);
}

int Util_options::kill_novnc()
{
    const std::string path = novnc_pid_file;
    const pid_t pid = recorded_pid(path);
    if (pid <= 0)
        return pid;
    flog.ss << "will kill subprocess of noVNC";
    flog.log(PELOR_LOG_NOTE);
    MAVO::unlink(path);
    // The product script gets the pid as an argument of its own, never through a shell line.
    if (run_and_wait({"/bin/bash", std::string(BINPATH) + "/mavo-common-cli.sh", "--kill_proccess_by_pid",
                      std::to_string(pid)}) < 0) {
        flog.ss << "kill subprocess of noVNC failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
    return kill_daemon("noVNC", pid, SIGKILL);
}

int Util_options::kill_heketi()
{
    const std::string path = heketi_pid_file;
    const pid_t pid = recorded_pid(path);
    if (pid <= 0)
        return pid;
    flog.ss << "will kill subprocess of heketi";
    flog.log(PELOR_LOG_NOTE);
    for (pid_t child : Util_proc::children_of(pid))
        kill(child, SIGTERM);
    return kill_daemon("heketi", pid, SIGTERM);
}

int Util_options::start_heketi()
{
    flog.ss << "try to start heketi";
    flog.log(PELOR_LOG_NOTE);
    MAVO::store_pid("heketi", test_instance, true);
    if (access(heketi_program, X_OK) != 0) {
        flog.ss << "cmd: " << heketi_program << " " << heketi_config << "\t error: " << strerror(errno);
        flog.log(PELOR_LOG_NOTE);
        return -1;
    }
    run_and_wait({heketi_program, heketi_config});
    return 0;
}
