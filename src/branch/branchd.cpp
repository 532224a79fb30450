// The branch daemon's process: start-up, signals, the one-second tick and its housekeeping.
#include "branchd.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"

#ifndef PELOR_BUILD_STAMP
#define PELOR_BUILD_STAMP "unknown"
#endif

namespace Branch {

static MAVO::Log_func flog("", "");

volatile sig_atomic_t sigusr2_received = 0;
static std::thread::id main_thread_id;

namespace {

const char* const progname = "mavobranchd";
const char* const events_path = "/var/log/mavo/sysevents2.dat";

void on_fatal_signal(int sig)
{
    char text[256];
    int n = snprintf(text, sizeof(text), ".................... W \33[40;33;01m%d caught signal %s (%d), terminating\33[m\n",
                     int(getpid()), strsignal(sig), sig);
    if (n > 0)
        (void)!write(2, text, size_t(n) < sizeof(text) ? size_t(n) : sizeof(text) - 1);
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
    _exit(0);
}

void on_sigusr2(int)
{
    sigusr2_received = 1;
    signal(SIGUSR2, on_sigusr2);
}

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id; }

int make_dirs(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    return MAVO::mkdir_p(path, nullptr);
}

}  // namespace

Children_notifier::~Children_notifier()
{
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
}

void init_forked_child()
{
    MAVO::log.set_prefix("[%-8d]", int(getpid()));
    signal(SIGTERM, SIG_DFL);
}

Branchd::Branchd() : uuid(MAVO::env->get_def("MAVO_CLUSTER_UUID", "")) {}

Branchd::~Branchd()
{
    stop_controller();
    if (worker && worker->joinable())
        worker->join();
    if (udsync_peer_fd >= 0)
        close(udsync_peer_fd);
}

void Branchd::set_home(const std::string& h)
{
    home = h;
    mavo_dir = home + "/.mavo";
    local_dir = home + "/.mavo-local";
    custom_zip = home + "/mavo-custom.zip";
    provtab_path = mavo_dir + "/provtab";
    apps_dir = home + "/.mavo-apps";
    staging_location = home + "/,STAGING-BRANCH";
    torrent_dir = home + "/torrent";
}

int Branchd::run()
{
    flog.ss << "Cluster UUID: " << uuid << ", initial update period: " << update_countdown.get_period() << " seconds";
    flog.log(PELOR_LOG_NOTE);
    MAVO::Svc::client.connect(progname, 0);

    event_file.set_path(events_path);
    if (event_file.open_write() != 0)
        return -9;
    int rc = MAVO::mc_user.runas();
    if (rc != 0)
        return rc;
    set_home(MAVO::mc_user.home());
    flog.ss << "mavo dir is " << mavo_dir << ", provtab is " << provtab_path;
    flog.log(PELOR_LOG_NOTE);

    rc = load_smart_connection_info(false);
    if (rc < 0)
        return rc;

    flog.ss << "will wait until we become the active CM";
    flog.log(PELOR_LOG_NOTE);
    MAVO::Svc::client.is_cm_enabled_blocking(false);
    flog.ss << "pelorprod indicates we are now the active CM";
    flog.log(PELOR_LOG_NOTE);

    // The document child is forked first: the control thread must not be running at the fork.
    if ((rc = start_udsync_process()) < 0)
        return rc;
    // The control channel: requests from the data centre from now on.
    if ((rc = start_controller()) < 0)
        return rc;
    Children_notifier notifier;
    if ((rc = set_locations()) < 0)
        return rc;
    if (same_as_center) {
        flog.ss << "Gold location is consistent with the center";
        flog.log(PELOR_LOG_NOTE);
    } else {
        flog.ss << "Gold store in a fixed location " << gold_store;
        flog.log(PELOR_LOG_NOTE);
        if ((rc = make_dirs(gold_store)) < 0)
            return rc;
    }
    flog.ss << "Staging location: " << staging_location;
    flog.log(PELOR_LOG_NOTE);
    if ((rc = make_dirs(staging_location)) < 0)
        return rc;
    flog.ss << "Torrent location: " << torrent_dir;
    flog.log(PELOR_LOG_NOTE);
    if ((rc = make_dirs(torrent_dir)) < 0)
        return rc;

    try {
        reset_timer();
        update_start();
        io.run();
    } catch (const std::exception& e) {
        flog.ss << "caught: " << e.what();
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
    return 0;
}

int Branchd::set_locations()
{
    if (!same_as_center)
        gold_store = MAVO::Env::multi_tenant_separation() ? storage_location + "/mavo-orgs" : storage_location;
    apps_dir = home + "/.mavo-apps";
    staging_location = home + "/,STAGING-BRANCH";
    torrent_dir = home + "/torrent";
    if (AppLayer::prepare_app_layer_dirs(home) < 0) {
        flog.ss << "prepare_app_layer_dirs failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

void Branchd::reset_timer()
{
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([this](const boost::system::error_code&) { timer_action(); });
}

void Branchd::timer_action()
{
    if (sigusr2_received) {
        flog.ss << "reset last update timestamp";
        flog.log(PELOR_LOG_WARN);
        last_update = 0;
        sigusr2_received = 0;
        update_countdown.expire_on_next_decrement();
    }
    if (MAVO::Svc::client.health_check() < 0) {
        io.stop();
        return;
    }
    MAVO::log.update_level();
    if (periodical_actions() != 0)
        return;
    if (update_countdown.get_counter() % 30 == 0)
        load_smart_connection_info(false);
    if (worker) {
        if (MAVO::log.level_verbose()) {
            flog.ss << "Checking on worker " << worker->get_id();
            flog.log(PELOR_LOG_VERBOSE);
        }
        if (worker_done && *worker_done) {
            std::thread::id id = worker->get_id();
            worker->join();
            flog.ss << "Worker " << id << " is done";
            flog.log(PELOR_LOG_INFO);
            worker.reset();
            worker_done.reset();
            if (!aborted && more_to_sync()) {
                launch_one_download();
            } else {
                update_finish();
                updating = false;
                report_next_update();
                update_countdown.reset(update_countdown.get_period());
                // A check-in asked while this update ran (one that ended in failure takes no
                // upload along) starts on the next tick, not at the next cycle: the reset
                // dropped the request's early expiry.
                if (!to_upload.empty())
                    update_countdown.expire_on_next_decrement();
            }
        }
    }
    if (!worker && update_countdown.decrement())
        update_start();
    reset_timer();
}

void Branchd::reap_background_children()
{
    for (auto child = background_children.begin(); child != background_children.end();) {
        int status = 0;
        const pid_t pid = *child;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            ++child;
            continue;
        }
        if (r == pid)
            MAVO::log.child_terminated(pid, status);
        child = background_children.erase(child);
        auto it = operations.find(pid);
        if (it != operations.end()) {
            flog.ss << "operation " << it->second.op_id() << " completed";
            flog.log(PELOR_LOG_INFO);
            operations.erase(it);
        }
    }
}

int Branchd::periodical_actions()
{
    reap_background_children();
    if (!MAVO::Svc::client.is_cm_enabled_blocking(false))
        return -1;
    if (connection.is_connected() && !check_connection())
        update_countdown.expire_on_next_decrement();
    if (connection.is_connected())
        main_conn.forward_events(resend_events);
    return 0;
}

void Branchd::post_on_connect()
{
    boost::asio::post(io, [this] { on_connect(); });
}

bool Branchd::post_download_progress(MAVO::Dl_monitor_state_t state, unsigned long bytes)
{
    boost::asio::post(io, [this, state, bytes] { download_progress(state, bytes); });
    return !cancel_upload;
}

void Branchd::download_progress(MAVO::Dl_monitor_state_t state, unsigned long bytes)
{
    if (download_monitor.update(state, bytes) == MAVO::DL_FINISHED)
        timer.cancel();
}

int parse_arguments(int argc, char** argv, bool& noredirect)
{
    static const std::string noredirect_opt = "-noredirect";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (!a.empty() && a.size() <= noredirect_opt.size() && noredirect_opt.compare(0, a.size(), a) == 0) {
            noredirect = true;
        } else if (a == "-X") {
            // The log has no separate verbosity setting.
        } else {
            printf("unrecognized argument '%s'\n", argv[i]);
            fflush(stdout);
            return 20;
        }
    }
    return 0;
}

int branchd_main(int argc, char** argv)
{
    if (getuid() != 0) {
        flog.ss << "Must be run as root";
        flog.log(PELOR_LOG_ERR);
        return 1;
    }
    signal(SIGTERM, on_fatal_signal);
    signal(SIGINT, on_fatal_signal);
    signal(SIGQUIT, on_fatal_signal);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR2, on_sigusr2);
    bool noredirect = false;
    if (int rc = parse_arguments(argc, argv, noredirect))
        return rc;
    try {
        if (!noredirect)
            MAVO::log.append_to_file((std::string("/var/log/mavo") + "/1/mavobranchd.txt").c_str());
        SSL_load_error_strings();
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        MAVO::log.start(argv[0], progname, PELOR_BUILD_STAMP, false);
        main_thread_id = std::this_thread::get_id();
        MAVO::log.set_split_check_cb(is_main_thread);
        pelor_set_paths();
        setpgid(0, 0);
        MAVO::store_pid(progname, 0, false);
        int rc;
        {
            Branchd daemon;
            rc = daemon.run();
            pelor_reap_child_processes();
        }
        return -rc;
    } catch (const std::exception& e) {
        flog.ss << "int main(int, char**)" << " caught: " << e.what();
        flog.log(PELOR_LOG_ERR);
        return 1;
    }
}

}  // namespace Branch
