// The command line, the supervising parent and the start of a worker.
#include "supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "svc.h"
#include "worker_jobs.h"

// Starts the node service and keeps it alive: pelorprod_main parses the options, daemonizes and
// forks a worker, then waits for it and forks another when it ends. The worker's exit status and
// Restart_limiter decide whether the loop goes on. The parent and its SIGTERM handler share
// worker_pid and g_supervisor_sigterm, so a stop request reaches a running worker or ends the loop
// between two workers. Without daemonizing, the worker runs in the calling process and is not
// restarted.
static thread_local MAVO::Log_func flog("", "");

namespace {

const char* const node_settings = "/var/lib/mavo/settings.node";

// The enumerators index option_names, so both lists must keep the same order; that order also
// settles ambiguous prefixes.
enum Option { OPT_NODAEMONIZE, OPT_NOLAUNCH, OPT_LAUNCH, OPT_NORESTART, OPT_TEST };
const char* const option_names[] = {"-nodaemonize", "-nolaunch", "-launch", "-norestart", "-test"};

volatile bool g_supervisor_sigterm = false;

void supervisor_sigterm(int)
{
    g_supervisor_sigterm = true;
    // A pid of 0 would make kill signal the whole process group, so nothing is sent while no
    // worker runs.
    if (worker_pid > 0)
        kill(worker_pid, SIGTERM);
}

[[noreturn]] void run_worker(int iteration, const Svc_options& options)
{
    worker_pid = 0;
    // Workers after the first inherit the supervisor's handler; the default action applies until
    // Svc::init installs the worker's own.
    signal(SIGTERM, SIG_DFL);
    Svc svc(iteration, options.test_instance, options.restart_daemons);
    int rc = svc.init();
    // init returns a negated exit status, which the waiting supervisor reads to choose between a
    // restart and the end.
    if (rc < 0)
        exit(-rc);
    if (options.launch)
        svc.launch_daemons();
    svc.run();
}

}  // namespace

int parse_svc_options(int argc, char** argv, Svc_options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        int match = -1;
        for (int o = 0; o < int(sizeof(option_names) / sizeof(option_names[0])); ++o) {
            std::string name = option_names[o];
            // An argument matches when it is a prefix of a name: "-no" fits three names and takes
            // -nodaemonize, while "-nol" reaches -nolaunch.
            if (arg.size() <= name.size() && name.compare(0, arg.size(), arg) == 0) {
                match = o;
                break;
            }
        }
        switch (match) {
        case OPT_NODAEMONIZE:
            options.daemonize = false;
            break;
        case OPT_NOLAUNCH:
            options.launch = false;
            break;
        case OPT_LAUNCH:
            options.launch = true;
            break;
        case OPT_NORESTART:
            options.restart_daemons = false;
            break;
        case OPT_TEST:
            if (i + 1 >= argc) {
                printf("missing argument to -test\n");
                return PELOR_ERR_SYSTEM;
            }
            options.test_instance = atoi(argv[++i]);
            break;
        default:
            printf("unrecognized argument '%s'\n", argv[i]);
            return PELOR_ERR_USAGE;
        }
    }
    if (getenv("PELOR_DBG_USE_NM"))
        options.restart_daemons = false;
    return 0;
}

bool Restart_limiter::give_up(time_t now)
{
    if (now < m_prev_failure)
        m_restarts.clear();
    m_prev_failure = now;
    if (m_restarts.size() >= 3) {
        // With failures at 1000, 1030 and 1060 queued, one at 1100 gives up since 1000 + 119
        // reaches it; one at 1130 drops 1000, is queued itself and allows the restart.
        if (m_restarts.front() + 119 >= now)
            return true;
        m_restarts.pop_front();
    }
    m_restarts.push_back(now);
    return false;
}

int pelorprod_main(int argc, char** argv)
{
    // Comes first so that a background job's arguments never reach parse_svc_options.
    if (Worker_job::requested(argc, argv))
        return Worker_job::run(argc, argv);
    Svc_options options;
    int rc = parse_svc_options(argc, argv, options);
    if (rc != 0) {
        fflush(stdout);
        return rc;
    }
    // Checked before daemonizing, while the message still reaches the caller's standard output.
    if (!MAVO::file_exists(node_settings)) {
        printf("mavo-config must be run before starting MAVO\n");
        fflush(stdout);
        return PELOR_ERR_SYSTEM_CONFIG;
    }
    if (options.daemonize) {
        std::string log = MAVO::Svc::get_log(options.test_instance);
        MAVO::mk_basedir_p(log);
        fflush(stdout);
        pelor_sys_daemonize(log.c_str());
    }
    flog.ss << "svc parent pid: " << getpid();
    flog.log(PELOR_LOG_NOTE);
    MAVO::store_pid("pelorprod", options.test_instance, true);
    // Runs before the first fork so that each worker inherits the three flags.
    detect_gpu_resources();
    flog.ss << "parse gpu_ressource: " << int(g_gpu_resource) << ", vgpu_resource: " << int(g_vgpu_resource)
            << ", mxgpu_resource: " << int(g_mxgpu_resource);
    flog.log(PELOR_LOG_NOTE);

    if (!options.daemonize)
        run_worker(1, options);

    Restart_limiter limiter;
    for (int iteration = 1;; ) {
        pid_t pid = fork();
        if (pid < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "FATAL - fork failed: %s", strerror(errno));
            exit(PELOR_ERR_SYSTEM);
        }
        if (pid == 0)
            run_worker(iteration, options);
        worker_pid = pid;
        if (iteration == 1)
            signal(SIGTERM, supervisor_sigterm);
        ++iteration;
        int status = MAVO::Sys::waitpid(pid);
        worker_pid = 0;
        // The worker's way to end the service for good, for example when another instance already
        // answers on the socket.
        if (status == PELOR_ERR_DO_NOT_RESTART)
            return 0;
        int delay = MAVO::env->get_int("MAVO_SERVICE_RECONNECT_DELAY", 15);
        if (delay < 1) {
            flog.ss << "not restarting MAVO service";
            flog.log(PELOR_LOG_WARN);
            exit(status);
        }
        if (limiter.give_up(time(nullptr))) {
            flog.ss << "MAVO service failed three times in less than two minutes, no more restarts";
            flog.log(PELOR_LOG_ERR);
            exit(status);
        }
        // Asked to stop while the worker was already gone: nobody else would end the service.
        if (g_supervisor_sigterm) {
            flog.ss << "not restarting MAVO service, terminating on request";
            flog.log(PELOR_LOG_WARN);
            exit(status);
        }
        MAVO::log.printf(PELOR_LOG_WARN, "will restart svc child in %d seconds", delay);
        sleep(unsigned(delay));
        // A caught SIGTERM cuts the sleep short, and this second look keeps a new worker from
        // being forked after it.
        if (g_supervisor_sigterm) {
            flog.ss << "not restarting MAVO service, terminating on request";
            flog.log(PELOR_LOG_WARN);
            exit(status);
        }
    }
}
