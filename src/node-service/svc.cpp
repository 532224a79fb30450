// The node service object: construction, start-up of a worker and the persistent state file.
#include "svc.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/org.h"
#include "mavo/pubaddr.h"
#include "mavo/safe_open.h"
#include "mavo/sys.h"
#include "mavo/unix.h"
#include "mavo/vuser.h"

// Builds the service object of one worker and brings it to the point where its loop can run. The
// constructor takes settings from the environment; init then claims the local socket, restores the
// saved state, finds the node's addresses, sets limits and signal handlers, opens the event files
// and settles the role. The order matters, because later steps read fields that earlier ones fill,
// such as the role, the addresses and the file paths. The handlers for stop and alarm signals only
// leave process-wide flags for the loop to act on.
static thread_local MAVO::Log_func flog("", "");

volatile bool g_received_sigterm = false;
volatile int g_sig = 0;
volatile bool g_received_sigalrm = false;
volatile pid_t worker_pid = 0;
bool g_gpu_resource = false, g_vgpu_resource = false, g_mxgpu_resource = false;

namespace {

constexpr rlim_t nofile_limit = 20480;
constexpr rlim_t memlock_soft = 137438953472ULL;

void worker_exit_handler(int sig)
{
    // A second signal of the same kind then ends the process at once, even if the loop is stuck.
    signal(sig, SIG_DFL);
    // Stored before the flag, so whoever sees the flag finds the signal number set.
    g_sig = sig;
    g_received_sigterm = true;
}

void worker_alarm_handler(int) { g_received_sigalrm = true; }

[[noreturn]] void fatal(const char* where, const std::string& text)
{
    flog.ss << "In " << where << ": " << text;
    flog.log(PELOR_LOG_ERR);
    MAVO::log.stack_trace();
    exit(85);
}

void log_limit(const char* when, const char* name, int resource)
{
    struct rlimit rl{};
    getrlimit(resource, &rl);
    flog.ss << when << " " << name << " for this process: soft=" << rl.rlim_cur << ", hard=" << rl.rlim_max;
    flog.log(PELOR_LOG_NOTE);
}

// Runs a host program from an argument vector and waits for it; its exit code.
int run_and_wait(const std::vector<const char*>& argv)
{
    std::vector<char*> v;
    for (auto* a : argv)
        v.push_back(const_cast<char*>(a));
    // exec needs the closing null pointer; v[0] is both the program path and its first argument,
    // so argv must not be empty.
    v.push_back(nullptr);
    int fds[3] = {-1, -1, 2};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, v[0], v.data(), fds, 3, nullptr);
    return MAVO::Sys::waitpid(pid);
}

long lookup_service_uid()
{
    std::string name = MAVO::env->get_def("PELOR_MC_USER", "marun-mavo");
    struct passwd pw{}, *res = nullptr;
    char buf[4096];
    // An unknown account gives return value 0 with a null res, hence both tests; an entry too long
    // for buf fails and yields -1 as well.
    if (getpwnam_r(name.c_str(), &pw, buf, sizeof(buf), &res) == 0 && res)
        return long(res->pw_uid);
    return -1;
}

std::set<std::string> read_extra_allowances()
{
    std::set<std::string> out;
    std::string text = MAVO::env->get_str("PELOR_SVC_UNPRIVILEGED_REQUESTS");
    // Commas and tabs become spaces so that the extraction below splits on them: "a, b,,a" gives
    // the set of a and b.
    for (char& c : text)
        if (c == ',' || c == '\t')
            c = ' ';
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        out.insert(word);
    return out;
}

}  // namespace

int svc_cpu_count()
{
    int n = MAVO::Sys::get_cpu_count();
    // At least 1, since the session limit is a multiple of this count and would otherwise be 0 or
    // wrap around.
    return n > 0 ? n : 1;
}

void Pending::show(std::ostream& out) const
{
    out << " since: " << MAVO::Sys::time_to_str_short(m_since) << " " << m_description;
}

void Pending_map::push(int id, int peer, const std::string& body, const std::string& description,
                       Pending::waiting_for_t waiting_for, int relayed_to)
{
    (void)m_svc;
    if (count(id))
        return;
    emplace(id, Pending(time(nullptr), peer, body, description, waiting_for, relayed_to));
}

// Members are initialised in the order of their declaration, so cpus must stay declared before
// max_sessions. With 8 CPUs the session limit starts at 256, and the default timeout of 90 gives a
// required interval of 45. An iteration above 1 means this worker replaces one that ended.
// branch_events points at /dev/null until init finds that the node is a branch.
Svc::Svc(int iteration_, int test_instance_, bool restart_daemons_)
    : iteration(iteration_), test_instance(test_instance_),
      cleanup_interval(MAVO::env->get_int("PELOR_DELETED_IMG_CLEANUP_INT", 60)),
      max_events_in_message(MAVO::env->get_int("MAVO_MAX_EVENTS_IN_MSG", 8192)), cpus(svc_cpu_count()),
      max_sessions(unsigned(cpus) * 32), required_interval(unsigned(MAVO::env->get_int("MAVOCMD_SERVER_TIMEOUT", 90) / 2)),
      fake_guest(MAVO::env->get("PELOR_DBG_FAKE_GUEST") != nullptr),
      cpufreq_disabled(MAVO::env->get_yn("MAVO_DISABLE_CPUFREQ", true)), restart_daemons(restart_daemons_),
      postpone_cm_reconnect(iteration_ > 1), cm_absent_notice(MAVO::env->get_int("MAVO_CM_ABSENT_NOTICE", 120)),
      cluster_uuid(MAVO::env->get_def("MAVO_CLUSTER_UUID", "bad-cluster-uuid")), pending(*this),
      events("/var/log/mavo/sysevents1.dat"), branch_events("/dev/null"), logs("/var/log/mavo/syslogs.dat")
{
    // The broker account and its TLS settings are configuration shared with the cluster
    // master's publisher.
    message_queue_info.init(MAVO::MessageQueue::configured_tls(), "127.0.0.1", MAVO::MessageQueue::configured_port(),
                            "/mavo-mc", MAVO::MessageQueue::configured_user(),
                            MAVO::MessageQueue::configured_password(), "mc.all.event", "dcs.logalarm.event",
                            "dcs.server.status");
    service_uid = lookup_service_uid();
    extra_unprivileged_requests = read_extra_allowances();
}

Svc::~Svc()
{
    // Set only when init turned CPU affinity on; memory from CPU_ALLOC must go back through
    // CPU_FREE.
    if (cpu_affinity_set)
        CPU_FREE(cpu_affinity_set);
}

bool Svc::is_vdi_server() const
{
    return role == "cb_cm_vdi" || role == "cm_vdi" || role == "cb_vdi" || role == "vdi";
}

std::string Svc::host_uuid() const { return MAVO::host_uuid(test_instance); }

int Svc::ping(int sfd, const MAVO::Util::Map& request)
{
    Msg msg(*this);
    msg << request.str();
    return msg.send(sfd, 0);
}

void Svc::file_event(const std::string& kind, const std::string& text)
{
    events.put(kind, "info", text);
    if (MAVO::Config::is_branch())
        branch_events.put(kind, "info", text);
}

void Svc::file_start_event()
{
    // Needs arch, the CPU model name, the public address and the role, so init calls it after
    // set_role. A '|' separates the fields.
    std::ostringstream text;
    text << "host_uuid=" << host_uuid() << "|node_type=" << role
         << "|host_port=" << MAVO::env->get_def("PELOR_TOMCAT_PORT", "8443") << "|dbg.ipaddr=" << our_public_ipaddr
         << "|tags=" << MAVO::env->get_def("MAVO_INITIAL_RESOURCE_TAGS", "") << "|arch=" << arch
         << "|cpu_model_name=" << cpu_model_name;
    file_event("MAVO Start", text.str());
}

void Svc::load_persistent_state()
{
    // Without a file, online keeps its initial true, so a new node starts online.
    if (!MAVO::file_exists(state_file))
        return;
    MAVO::Env::File file(state_file);
    online = file.get_tf("online", true);
    if (MAVO::log.level_info()) {
        flog.ss << "loaded persistent state: " << (online ? "online" : "offline");
        flog.log(PELOR_LOG_INFO);
    }
}

void Svc::store_persistent_state()
{
    // Readers must never see a half-written file: a scratch file moved in place. The directory
    // belongs to the service account, which could plant a link at the scratch name.
    const std::string text = std::string("online=\"") + (online ? "true" : "false") + "\"\n";
    if (MAVO::replace_file_no_follow(state_file, text, 0644) != 0) {
        flog.ss << "writing " << state_file << " failed: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
}

// Returns 0 or a negated exit status that run_worker passes to exit. PELOR_ERR_DO_NOT_RESTART
// makes the supervisor stop for good, while another value, such as the 1 from a failed CPU_ALLOC,
// lets it fork a new worker within the restart limit.
int Svc::init()
{
    // 1.
    arch = Get_Mach_Arch();
    cpu_model_name = MAVO::Sys::getCPUModelName();
    // A line end inside the value would end the line of every message that carries it.
    while (!cpu_model_name.empty() && (cpu_model_name.back() == '\n' || cpu_model_name.back() == '\r'))
        cpu_model_name.pop_back();

    // 2.
    sockfile = MAVO::Svc::get_socket(test_instance);
    if (pelor_unix_connect(sockfile, true) == 0) {
        printf("pelorprod is already running\n");
        fflush(stdout);
        return -PELOR_ERR_DO_NOT_RESTART;
    }
    // Nobody answered, so a file at this path is a leftover, and a Unix socket cannot be bound to
    // an existing name.
    unlink(sockfile.c_str());
    mfd = pelor_unix_create(sockfile);
    if (mfd < 0)
        return -PELOR_ERR_DO_NOT_RESTART;
    // Otherwise programs started by this worker would inherit the listening socket and could keep
    // it open after the worker ended, so that the connect test of the next worker might still
    // succeed.
    fcntl(mfd, F_SETFD, FD_CLOEXEC);
    pelor_unix_setnb(mfd, 1);
    // In the service account's run directory: a link swapped in for the socket is not followed.
    MAVO::chmod_no_follow(sockfile, 01777);
    m_key = MAVO::Svc::make_key(sockfile);

    // 3.
    MAVO::log.start("pelorprod", "pelorprod", PELOR_BUILD_STAMP, false);
    // The interval is half the timeout in integer division, so a timeout of 1 also ends here.
    if (required_interval == 0)
        fatal("int Svc::init()", "MAVOCMD_SERVER_TIMEOUT must not be zero");

    // 4.
    if (test_instance > 0) {
        flog.ss << "Running in test mode, instance " << test_instance;
        flog.log(PELOR_LOG_WARN);
        // Instance 2 thus uses svc.state.txt.2 and its own event and log files; this must happen
        // before the state is loaded and the files are opened.
        std::string suffix = "." + std::to_string(test_instance);
        state_file += suffix;
        event_file += suffix;
        log_file += suffix;
        // The file objects took their default paths in the constructor, so changing the strings
        // alone would not redirect them.
        events.set_path(event_file);
        logs.set_path(log_file);
        std::string dir = MAVO::Util::cacheio_dir(test_instance);
        if (!dir.empty()) {
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
                fatal("int Svc::init()", "mkdir " + dir + " failed");
            MAVO::mc_user.will_own(dir);
        }
    }

    // 5.
    load_persistent_state();
    wake_runtimes();

    // 6.
    if (MAVO::Config::management_ipaddr(test_instance, our_public_ipaddr) < 0)
        return -PELOR_ERR_DO_NOT_RESTART;
    if (test_instance > 0)
        our_user_ipaddr = our_public_ipaddr;
    else if (MAVO::Config::user_ipaddr(our_user_ipaddr) < 0)
        return -PELOR_ERR_DO_NOT_RESTART;

    // 7.
    if (cpufreq_disabled) {
        flog.ss << "Not disabling CPU frequency scaling when VMs run";
        flog.log(PELOR_LOG_NOTE);
    }

    // 8. Resource limits.
    bool nofile = MAVO::env->get_int("PELOR_NOFILE_LIMIT", 1) == 1;
    log_limit("Old", "RLIMIT_NOFILE", RLIMIT_NOFILE);
    if (nofile) {
        // Sets the hard limit too, so a higher one is lowered to 20480; raising it needs
        // privilege, and a failure only leaves a warning.
        struct rlimit rl{nofile_limit, nofile_limit};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            flog.ss << "failed to increase fd's: " << strerror(errno);
            flog.log(PELOR_LOG_WARN);
        }
    }
    log_limit("New", "RLIMIT_NOFILE", RLIMIT_NOFILE);
    {
        // Read back rather than assumed, since the call may have failed: a soft limit still at
        // 1024 gives max_fds 1024, one at 65536 is capped at 20480.
        struct rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rlim_t soft = rl.rlim_cur;
        if (nofile && soft > nofile_limit)
            soft = nofile_limit;
        max_fds = int(soft);
        flog.ss << "maximum file descriptors for this process: " << max_fds;
        flog.log(PELOR_LOG_NOTE);
    }
    log_limit("Old", "RLIMIT_MEMLOCK", RLIMIT_MEMLOCK);
    {
        struct rlimit rl{memlock_soft, RLIM_INFINITY};
        if (setrlimit(RLIMIT_MEMLOCK, &rl) != 0) {
            flog.ss << "Failed to set RLIMIT_MEMLOCK: " << strerror(errno);
            flog.log(PELOR_LOG_WARN);
        }
        struct rlimit now{};
        getrlimit(RLIMIT_MEMLOCK, &now);
        if (now.rlim_cur != memlock_soft) {
            flog.ss << "Failed to set RLIMIT_MEMLOCK: soft=" << memlock_soft << ", hard=" << (unsigned long long)RLIM_INFINITY;
            flog.log(PELOR_LOG_WARN);
        }
    }
    log_limit("New", "RLIMIT_MEMLOCK", RLIMIT_MEMLOCK);
    log_limit("Old", "RLIMIT_CORE", RLIMIT_CORE);
    {
        struct rlimit rl{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &rl) != 0) {
            flog.ss << "Failed to set RLIMIT_CORE: " << strerror(errno);
            flog.log(PELOR_LOG_WARN);
        }
    }
    log_limit("New", "RLIMIT_CORE", RLIMIT_CORE);

    // 9.
    pelor_set_paths();
    // Replaces the default action that run_worker restored; from here on SIGTERM asks the loop to
    // stop instead of killing the process.
    signal(SIGTERM, worker_exit_handler);
    signal(SIGINT, worker_exit_handler);
    signal(SIGALRM, worker_alarm_handler);
    signal(SIGBUS, MAVO::Sys::failure_handler);
    signal(SIGSEGV, MAVO::Sys::failure_handler);
    signal(SIGABRT, MAVO::Sys::failure_handler);

    // 10.
    if (cpus > 1 && MAVO::env->get("PELOR_CPU_AFFINITY")) {
        cpu_affinity_set = CPU_ALLOC(cpus);
        if (!cpu_affinity_set) {
            MAVO::log.printf(PELOR_LOG_ERR, "CPU_ALLOC() failed: %s", strerror(errno));
            return -1;
        }
        // Rounds up to whole 64-bit words, in bytes: 8 CPUs need 8 bytes, 65 need 16.
        cpu_affinity_size = size_t((cpus + 63) / 64) * 8;
        MAVO::log.printf(PELOR_LOG_WARN, "CPU affinity (RR) is enabled for %d CPU thread(s)", cpus);
    }

    // 11.
    if (events.open_write() < 0)
        return -PELOR_ERR_DO_NOT_RESTART;
    if (MAVO::Config::is_branch()) {
        branch_events.set_path("/var/log/mavo/sysevents2.dat");
        if (branch_events.open_write() < 0)
            return -PELOR_ERR_DO_NOT_RESTART;
    }
    if (logs.open_write() < 0)
        return -PELOR_ERR_DO_NOT_RESTART;
    if (MAVO::MessageQueue::uses_builtin_password()) {
        flog.ss << "the event broker account uses the built-in password; set MAVO_MQ_PASSWORD";
        flog.log(PELOR_LOG_NOTE);
    }

    // 12.
    set_role();
    init_inotify();

    // 13.
    file_start_event();

    // 14.
    bool tevo = MAVO::Env::is_tevo();
    if (is_vdi_server())
        prepare_user_disk_templates();
    // Only a VDI server or a tevo node keeps its session limit, and then only with usable KVM; the
    // KVM check is skipped for other nodes.
    if (!is_vdi_server() && !tevo)
        max_sessions = 0;
    else if (!kvm_usable())
        max_sessions = 0;

    // 15.
    signal(SIGPIPE, SIG_IGN);

    // 16., 17.
    std::string home = MAVO::Env::service_home();
    dbaddress = home + "/.mavo-local/dbaddress";
    netcfg_path = home + "/.mavo" + "/netcfg.csv";
    // grep exits with 0 only when a line of /proc/modules begins with openvswitch; no match and an
    // error both count as absent.
    ovs_enabled = run_and_wait({"/bin/grep", "-q", "^openvswitch", "/proc/modules"}) == 0;
    if (!tevo) {
        server_settings = home + "/.mavo" + "/settings.server." + host_uuid();
        if (is_isolated_gateway) {
            std::string staging = home + "/,STAGING.GW";
            if (!MAVO::dir_exists(staging)) {
                if (::mkdir(staging.c_str(), 0755) != 0) {
                    flog.ss << "failed to create " << staging;
                    flog.log(PELOR_LOG_ERR);
                } else {
                    MAVO::mc_user.will_own(staging);
                }
            }
        }
        reload_resource_tags();
    } else {
        unlink(dbaddress.c_str());
    }

    // 18.
    if (MAVO::log.level_info()) {
        flog.ss << "Server has " << cpus << " CPUs, max_sessions=" << max_sessions;
        flog.log(PELOR_LOG_INFO);
    }

    // 19.
    node_storage_info();

    // 20.
    leases_path = std::string("/var/run/mavo") + "/dhcpd.leases";
    launcher_path = std::string(BINPATH) + "/pelor";
    shutdown_path = std::string(BINPATH) + "/pelor-shutdown";
    tap_control_path = std::string(BINPATH) + "/mavo-tap-control";

    // 21. Runtimes that survived the previous worker reconnect at once.
    if (iteration > 1) {
        flog.ss << "notifying desktop sessions to reconnect";
        flog.log(PELOR_LOG_NOTE);
        // Sent only now that the listening socket from step 2 exists, so that a runtime that
        // reconnects at once finds it. pkill without -f matches the process name, not the full
        // command line.
        pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/usr/bin/pkill", -1, -1, 2, "/usr/bin/pkill", "-USR1", "pelor-runtime",
                         (char*)nullptr);
    }

    // 22.
    if (test_instance > 0)
        return 0;
    // Test instances have returned by now: the dhcpd and the kernel module belong to the whole
    // host.
    std::string dhcpd_pidfile = std::string("/var/run/mavo") + "/dhcpd.pid";
    if (FILE* f = ::fopen(dhcpd_pidfile.c_str(), "r")) {
        long pid = 0;
        // The pid must be positive, because kill treats 0 as the caller's process group and -1 as
        // almost every process.
        if (fscanf(f, "%ld", &pid) == 1 && pid > 0) {
            flog.ss << "terminating orphaned dhcpd, pid " << pid;
            flog.log(PELOR_LOG_NOTE);
            kill(pid_t(pid), SIGKILL);
        }
        fclose(f);
    }
    if (run_and_wait({"/sbin/modprobe", "tun"}) != 0) {
        flog.ss << "/sbin/modprobe tun failed";
        flog.log(PELOR_LOG_WARN);
    }
    return 0;
}
