// The daemon's process: supervisor, start-up, the event loop and its one-second tick.
#include "mavotevod.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/smart_socket.h"
#include "mavo/sys.h"
#include "mavo/tevo.h"
#include "mavo/unix.h"

static thread_local MAVO::Log_func flog("", "");

// The daemon's log, the supervisor's and the worker's alike.
static const char* const tevod_log_path = "/var/log/mavo/1/pelorvded.txt";

namespace {

std::thread::id g_main_thread;

// Only lines of the main thread rotate the log: the worker never renames it under the main
// thread's feet.
bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

}  // namespace

bool Restart_limiter::give_up(time_t now)
{
    if (m_restarts.size() >= 3) {
        if (m_restarts.front() + 119 >= now)
            return true;
        m_restarts.pop_front();
    }
    m_restarts.push_back(now);
    return false;
}

Tevod_options parse_tevod_options(int argc, char** argv)
{
    Tevod_options o;
    static const std::string nodaemonize = "-nodaemonize";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-X") {
            MAVO::log.set_verbosity(true);
        } else if (nodaemonize.compare(0, a.size(), a) == 0) {
            o.daemonize = false;
        } else {
            printf("unrecognized argument '%s'\n", argv[i]);
            fflush(stdout);
            o.exit_status = 20;
            return o;
        }
    }
    return o;
}

int pelorvded_main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    Tevod_options options = parse_tevod_options(argc, argv);
    if (options.exit_status >= 0)
        return options.exit_status;
    // Detached, the supervisor keeps none of its caller's descriptors: its own lines (a restart
    // given up) go to the daemon's log, as the worker's do.
    if (options.daemonize) {
        pelor_sys_daemonize(nullptr);
        MAVO::mk_basedir_p(tevod_log_path);
        MAVO::log.append_to_file(tevod_log_path);
    }
    pelor_set_paths();
    MAVO::log.start(argv[0], "pelorvded", PELOR_BUILD_STAMP, false);
    if (!options.daemonize) {
        run(argv[0]);
        return 0;
    }
    Restart_limiter limiter;
    for (bool first = true;; first = false) {
        pid_t pid = fork();
        if (pid < 0) {
            flog.ss << "In " << "int main(int, char**)" << ": " << "fork failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            MAVO::log.stack_trace();
            exit(85);
        }
        if (pid == 0) {
            run(argv[0]);
            exit(0);
        }
        if (first)
            signal(SIGTERM, SIG_DFL);
        int status = MAVO::Sys::waitpid(pid);
        if (status == PELOR_ERR_DO_NOT_RESTART)
            return 0;
        if (limiter.give_up(time(nullptr))) {
            flog.ss << "mavotevod failed three times in less than two minutes, no more restarts";
            flog.log(PELOR_LOG_ERR);
            exit(status);
        }
    }
}

void run(const char* program)
{
    (void)program;
    MAVO::log.append_to_file(tevod_log_path);
    g_main_thread = std::this_thread::get_id();
    MAVO::log.set_split_check_cb(on_main_thread);
    MAVO::Smart::Socket::set_timeout_interval();
    int rc;
    try {
        Mavotevod daemon;
        rc = daemon.run();
    } catch (const std::exception& e) {
        flog.ss << "In " << "void run(const char*)" << ": " << "Failed to launch: " << e.what();
        flog.log(PELOR_LOG_ERR);
        MAVO::log.stack_trace();
        exit(85);
    }
    exit(-rc);
}

Mavotevod::Mavotevod() : m_timer(m_io)
{
    m_webroot = MAVO::env->get_def("PELOR_DBG_TEVO_WEBROOT", "/usr/lib/mavo/etc/TevoConsole");
    m_accept_from_any = MAVO::env->get("PELOR_DBG_ACCEPT_FROM_ANY") != nullptr;
    m_no_full_screen = MAVO::env->get("PELOR_DBG_NO_FULL_SCREEN") != nullptr;
    m_https = std::make_unique<MAVO::Https_async_server>(*this, m_accept_from_any ? "*" : "127.0.0.1", "48602", m_io);
    m_http = std::make_unique<MAVO::Http_async_server>(*this, m_accept_from_any, "48603", m_io);

    m_uuid = MAVO::env->get_def("MAVO_SERVER_UUID", "");
    m_tevo_drive = MAVO::file_exists(tevo_drive_marker);
    m_prov_type = m_tevo_drive ? MAVO::Smart::TYPE_TEVO_DRIVE : MAVO::Smart::TYPE_TEVO_WS;
    flog.ss << "Mavotevod: " << m_uuid << " (" << (m_tevo_drive ? "drive" : "workstation") << ")";
    flog.log(PELOR_LOG_VERBOSE);

    const std::string home = MAVO::Mc_user::get().home();
    m_settings_tevo_file = home + "/settings.tevo";
    m_settings_dir = home + "/.mavo";
    m_staging = home + "/,STAGING-TEVO";
    m_udsync_stamp = home + "/.mavo-tevo-udsync";
    m_netcfg_file = m_settings_dir + "/netcfg.csv";
    if (MAVO::mkdir_p(m_settings_dir, nullptr) != 0) {
        flog.ss << "In " << "Mavotevod::Mavotevod()" << ": " << "failed to mkdir " << m_settings_dir << " : "
                << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        MAVO::log.stack_trace();
        exit(85);
    }
    m_lost_connection_time = MAVO::Tevo::get_last_connection(home);
    struct stat st;
    if (::stat(m_udsync_stamp.c_str(), &st) == 0)
        m_last_user_data_sync = st.st_mtime;
    std::string issue;
    MAVO::Sys::get_issue(issue);
    m_no_event_forwarding = issue.empty() || issue.compare(0, 4, "TEVO") != 0;
}

Mavotevod::~Mavotevod()
{
    if (m_worker && m_worker->joinable())
        m_worker->join();
}

void Mavotevod::wait_for_node_service()
{
    // A node service that is restarting does not listen for a few seconds (its old socket file
    // may still be there); registering at once would fail and use up the supervisor's restarts.
    const std::string sock = MAVO::Svc::get_socket(0);
    int limit = MAVO::env->get_int(svc_wait_key, svc_wait_default);
    for (int waited = 0; waited < limit && pelor_unix_connect(sock, true) != 0; ++waited) {
        if (waited == 0) {
            flog.ss << "waiting for " << sock;
            flog.log(PELOR_LOG_NOTE);
        }
        sleep(1);
    }
}

int Mavotevod::run()
{
    wait_for_node_service();
    int rc = MAVO::Svc::client.connect("pelorvded", 0);
    if (rc != 0) {
        flog.ss << "cannot register with the node service: " << rc;
        flog.log(PELOR_LOG_ERR);
        return rc < 0 ? rc : -rc;
    }
    notify_pelorprod(false, false, nullptr);
    flog.ss << "TEVO will update every " << m_update_countdown.get_period() << " seconds, uuid is " << m_uuid;
    flog.log(PELOR_LOG_NOTE);
    load_settings_tevo();
    load_tevo_version();
    MAVO::Env::set_multi_tenant_separation(m_mt_support);
    reset_timer();
    flog.ss << "Awaiting events...";
    flog.log(PELOR_LOG_VERBOSE);
    try {
        m_io.run();
    } catch (const std::exception& e) {
        flog.ss << "caught " << e.what() << " in " << "int Mavotevod::run()";
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    return 0;
}

void Mavotevod::reset_timer()
{
    m_timer.expires_after(std::chrono::seconds(1));
    // The reason of the call is ignored: a cancelled wait runs the tick at once.
    m_timer.async_wait([this](const boost::system::error_code&) { timer_action(); });
}

int Mavotevod::timer_action()
{
    std::lock_guard<std::recursive_mutex> records(m_desktops_lock);
    if (MAVO::Svc::client.disconnected()) {
        flog.ss << "Detected pelorprod exit, exiting";
        flog.log(PELOR_LOG_WARN);
        // The exit handlers would free the TLS state a running worker's session still uses.
        if (m_worker)
            _exit(0);
        exit(0);
    }
    if (!m_server_log_level)
        MAVO::log.update_level();
    if (m_monitor_shutdowns)
        watch_shutdowns();
    tick_jobs();
    if (is_connected() && m_status_countdown.decrement()) {
        int running = 0;
        if (count_running_desktops(running) == 0 && m_smart.get_sock()) {
            MAVO::Smart::Msg m;
            m << "mavo_cmd: tevo_status\nn_running: " << std::to_string(running) << "\n";
            m.send(*m_smart.get_sock());
        }
    }
    reset_timer();
    if (is_connected() && !m_no_event_forwarding)
        m_smart.forward_events(m_resend_events);
    pelor_reap_child_processes();
    return 0;
}

void Mavotevod::tick_jobs()
{
    std::lock_guard<std::recursive_mutex> records(m_desktops_lock);
    if (m_worker) {
        check_worker();
    } else if (m_download_retry_wait > 0 && --m_download_retry_wait == 0) {
        retry_download();
    } else if (m_update_countdown.decrement()) {
        update_start();
    }
}

size_t Mavotevod::compute_user_data_size()
{
    // The documents directory by name: the working directory moves with settings updates.
    size_t total = 0;
    if (m_docdir.empty())
        return 0;
    try {
        namespace fs = std::filesystem;
        for (auto it = fs::recursive_directory_iterator(m_docdir, fs::directory_options::skip_permission_denied);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file(/*follows links*/) && !it->is_symlink())
                total += it->file_size();
        }
    } catch (const std::exception& e) {
        flog.ss << "caught " << e.what() << " in " << "size_t Mavotevod::compute_user_data_size()";
        flog.log(PELOR_LOG_ERR);
    }
    return total;
}
