#include "mavocmd.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>  // Boost 1.74's asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "cm.h"
#include "memory_giveback.h"
#include "role_contexts.h"
#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/net.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "server.h"

#ifndef PELOR_BUILD_STAMP
#define PELOR_BUILD_STAMP "dev"
#endif

namespace asio = boost::asio;

namespace {

constexpr const char* progname = "mavocmd";
constexpr rlim_t max_descriptors = 20480;
constexpr const char* login_record_dir = "/var/lib/mavo/login.log";

// Process-wide state kept across role periods.
int g_instance = 0;
char g_socket_path[256] = "";  // a plain copy for the termination handler
pthread_t g_main_thread;

bool callback() { return pthread_equal(pthread_self(), g_main_thread) != 0; }

void cleanup()
{
    MAVO::delete_pid(progname, g_instance);
    if (g_socket_path[0])
        unlink(g_socket_path);
}

void exit_handler(int sig)
{
    if (g_socket_path[0])
        unlink(g_socket_path);
    char buf[128];
    const char* what = sigdescr_np(sig);
    int n = snprintf(buf, sizeof(buf), ".................... W \033[40;33;01mpid %d caught signal %s (%d), terminating\033[m\n",
                     int(getpid()), what ? what : "unknown", sig);
    if (n > 0) {
        ssize_t ignored = write(2, buf, std::min(size_t(n), sizeof(buf) - 1));
        (void)ignored;
    }
    _exit(sig == SIGTERM ? 0 : PELOR_ERR_SYSTEM);
}

void term_signal_handler(int sig, siginfo_t*, void*) { exit_handler(sig); }

void switch_to_mc_user()
{
    MAVO::log.printf(PELOR_LOG_NOTE, "Switching to user %s", MAVO::mc_user.name().c_str());
    if (MAVO::mc_user.runas() < 0)
        exit(PELOR_ERR_SYSTEM);
}

void raise_descriptor_limit()
{
    struct rlimit rl {
        max_descriptors, max_descriptors
    };
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        MAVO::log.printf(PELOR_LOG_WARN, "failed to increase fd's: %s", strerror(errno));
    rlim_t soft = max_descriptors;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        soft = std::min(rl.rlim_cur, max_descriptors);
    MAVO::log.printf(PELOR_LOG_NOTE, "maximum file descriptors for this process: %d", int(soft));
}

void install_signal_handlers()
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = term_signal_handler;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGINT, exit_handler);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGBUS, MAVO::Sys::failure_handler);
    signal(SIGSEGV, MAVO::Sys::failure_handler);
    signal(SIGABRT, MAVO::Sys::failure_handler);
}

std::string thread_id(std::thread& t)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%lx", static_cast<unsigned long>(t.native_handle()));
    return buf;
}

// The address the node-link server listens on: the management address resolved; a test
// instance's address is the part after its "mavo-stress-N." prefix, since the whole made-up
// name resolves nowhere.
std::string listening_address(const std::string& management_addr)
{
    std::string host = management_addr;
    MAVO::get_test_instance_from_pubaddr(host);
    std::string addr;
    if (MAVO::Net::resolve(host, "48622", addr) < 0 || addr.empty())
        addr = "127.0.0.1";
    return addr;
}

struct Process {
    std::string socket_path;
    std::string management_addr;
    std::string listen_addr;
    std::string session_status_file;
    std::string port;
    int threads = 4;
};

// Waits until the node service grants the role (answer 0); any other answer is asked again
// after a short back-off, so that a host without the role never runs a role period.
void wait_for_role()
{
    int backoff = 1;
    for (;;) {
        MAVO::log.printf(PELOR_LOG_INFO, "Checking if CM is enabled on this server (will block if not)");
        int rc = MAVO::Svc::client.is_cm_enabled(true, true);
        if (rc == 0)
            break;
        MAVO::log.printf(PELOR_LOG_WARN, "cluster-master role request answered %d (%s), asking again in %d s", rc,
                         pelor_err_to_str(rc), backoff);
        sleep(unsigned(backoff));
        backoff = std::min(backoff * 2, 5);
    }
    MAVO::log.printf(PELOR_LOG_INFO, "we are now the CM");
}

// One role period; 0 when the role was lost, 109 when the command socket cannot be handed to
// the service user.
int run_role_period(const Process& p)
{
    MAVO::unlink(p.socket_path);
    wait_for_role();
    // A standby node that starts must not delete the active cluster master's file: the file is
    // removed only by the host that takes the role, which first takes from it what the previous
    // master knew of the nodes that have not registered here yet.
    std::string last_known;
    {
        std::ifstream in(p.session_status_file);
        std::ostringstream text;
        text << in.rdbuf();
        last_known = text.str();
    }
    if (MAVO::unlink(p.session_status_file) < 0)
        MAVO::log.printf(PELOR_LOG_WARN, "cannot remove %s: %s", p.session_status_file.c_str(), strerror(errno));

    auto contexts = std::make_unique<Role_contexts>();
    asio::io_context& main_ios = *contexts->main_ios;
    asio::io_context& tcp_ios = *contexts->tcp_ios;
    asio::io_context& unix_ios = *contexts->unix_ios;
    asio::io_context& mc_ios = *contexts->mc_ios;
    asio::io_context& timer_ios = *contexts->timer_ios;

    auto cm = std::make_unique<Cm>(p.management_addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
    cm->adopt_last_known(last_known, MAVO::Sys::time_monotonic());
    auto unix_server = std::make_unique<Unix_socket_server>(*cm, unix_ios, p.socket_path);
    cm->set_cmd_server(unix_server.get());
    MAVO::chmod(p.socket_path, 01770);
    if (MAVO::mc_user.will_own(p.socket_path) < 0) {
        unix_server.reset();
        cm.reset();
        return PELOR_ERR_SYSTEM_CONFIG;
    }
    auto node_server = std::make_unique<Tcp_server>(*cm, tcp_ios, p.listen_addr, p.port);
    cm->set_node_server(node_server.get());

    std::vector<std::thread> tcp_threads, unix_threads;
    for (int i = 0; i < p.threads; ++i) {
        tcp_threads.emplace_back([&] { tcp_ios.run(); });
        MAVO::log.printf(PELOR_LOG_INFO, "tcp worker thread:    %s", thread_id(tcp_threads.back()).c_str());
    }
    for (int i = 0; i < p.threads; ++i) {
        unix_threads.emplace_back([&] { unix_ios.run(); });
        MAVO::log.printf(PELOR_LOG_INFO, "unix socket worker thread:    %s", thread_id(unix_threads.back()).c_str());
    }
    std::thread mc_thread([&] { mc_ios.run(); });
    MAVO::log.printf(PELOR_LOG_INFO, "mc worker thread: %s", thread_id(mc_thread).c_str());
    std::thread timer_thread([&] { timer_ios.run(); });
    MAVO::log.printf(PELOR_LOG_INFO, "timer thread: %s", thread_id(timer_thread).c_str());

    cm->reload_all_organization_info(true);
    cm->load_avgload_strategy();
    cm->pool_updates();
    cm->mavo_custom_update();
    cm->reset_timer();

    auto join_all = [&] {
        for (int i = 0; i < p.threads; ++i) {
            tcp_threads[size_t(i)].join();
            unix_threads[size_t(i)].join();
        }
        mc_thread.join();
        timer_thread.join();
    };
    try {
        main_ios.run();
    } catch (...) {
        // The program entry reports it; every thread is stopped and joined first.
        for (auto* ios : {&main_ios, &tcp_ios, &unix_ios, &mc_ios, &timer_ios})
            ios->stop();
        join_all();
        throw;
    }
    mc_ios.stop();
    timer_ios.stop();
    join_all();
    node_server.reset();
    unix_server.reset();
    cm.reset();
    contexts.reset();
    return 0;
}

}  // namespace

int parse_mavocmd_args(int argc, char** argv, Mavocmd_options& options, std::ostream& out)
{
    enum { Noredirect, Verbose, Daemonize, Nodaemonize, Test };
    static const char* const names[] = {"-noredirect", "-D", "-daemonize", "-nodaemonize", "-test"};
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        size_t len = strlen(arg);
        int option = -1;
        for (int k = 0; k < 5 && option < 0; ++k)
            if (strncmp(names[k], arg, len) == 0 && len <= strlen(names[k]))
                option = k;
        switch (option) {
        case Noredirect:
            options.redirect = false;
            break;
        case Verbose:
            options.verbose = true;
            break;
        case Daemonize:
            options.daemonize = true;
            break;
        case Nodaemonize:
            options.daemonize = false;
            break;
        case Test:
            if (i + 1 >= argc) {
                out << "missing argument to -test\n";
                return PELOR_ERR_USAGE;
            }
            options.instance = atoi(argv[++i]);
            break;
        default:
            out << "unrecognized argument '" << arg << "'\n";
            return PELOR_ERR_USAGE;
        }
    }
    return 0;
}

int mavocmd_main(int argc, char** argv)
{
    Memory_giveback::keep_one_heap();
    if (getuid() != 0) {
        fputs("must run as root\n", stderr);
        return PELOR_ERR_USAGE;
    }
    Mavocmd_options options;
    if (int rc = parse_mavocmd_args(argc, argv, options, std::cout)) {
        std::cout.flush();
        return rc;
    }
    g_instance = options.instance;
    if (g_instance > 0)
        MAVO::log.printf(PELOR_LOG_WARN, "Running in test mode, instance %d", g_instance);
    pelor_set_paths();
    MAVO::Svc::client.connect(progname, g_instance);
    if (options.redirect)
        MAVO::log.append_to_file(MAVO::get_mavocmd_log(g_instance).c_str());
    MAVO::log.start(argv[0], progname, PELOR_BUILD_STAMP, true);
    g_main_thread = pthread_self();
    MAVO::log.set_split_check_cb(callback);
    if (options.verbose)
        MAVO::log.set_verbosity(true);
    raise_descriptor_limit();
    switch_to_mc_user();
    MAVO::store_pid(progname, g_instance, true);
    atexit(cleanup);

    Process p;
    p.socket_path = MAVO::get_mavocmd_socket(g_instance);
    if (MAVO::Config::management_ipaddr(g_instance, p.management_addr) < 0)
        exit(PELOR_ERR_SYSTEM);
    p.session_status_file = MAVO::mc_user.home() + "/.mavo/sessions.status";
    p.listen_addr = listening_address(p.management_addr);
    if (p.listen_addr.compare(0, 4, "127.") == 0)
        MAVO::log.printf(PELOR_LOG_WARN, "will listen on loopback only");
    MAVO::unlink(p.socket_path);
    snprintf(g_socket_path, sizeof(g_socket_path), "%s", p.socket_path.c_str());
    install_signal_handlers();
    p.port = std::to_string(MAVO::get_mavocmd_port(g_instance));
    p.threads = MAVO::env->get_int("MAVO_CM_THREAD_POOL_SIZE", 4);
    if (p.threads < 1) {
        MAVO::log.printf(PELOR_LOG_WARN, "MAVO_CM_THREAD_POOL_SIZE %d is below 1, using 1", p.threads);
        p.threads = 1;
    }
    MAVO::log.printf(PELOR_LOG_NOTE,
                     "starting, command UNIX-CONNECT:%s, %d unix socket worker thread(s), TCP-CONNECT:localhost:%s, "
                     "%d tcp worker thread(s)",
                     p.socket_path.c_str(), p.threads, p.port.c_str(), p.threads);
    if (MAVO::mkdir(login_record_dir, 0755) < 0) {
        MAVO::log.printf(PELOR_LOG_ERR, "mkdir %s failed: %s", login_record_dir, strerror(errno));
        MAVO::log.stack_trace();
        exit(PELOR_ERR_SYSTEM);
    }
    MAVO::chmod(login_record_dir, 0755);
    if (options.daemonize)
        setpgid(0, 0);
    if (!MAVO::env->get("MAVO_DBG_NO_SSL_TO_MC")) {
        OPENSSL_init_ssl(0, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    }

    try {
        for (;;)
            if (run_role_period(p) == PELOR_ERR_SYSTEM_CONFIG)
                exit(PELOR_ERR_SYSTEM_CONFIG);
    } catch (const std::exception& e) {
        MAVO::log.printf(PELOR_LOG_ERR, "Caught: %s", e.what());
        MAVO::log.stack_trace();
        exit(PELOR_ERR_SYSTEM);
    }
}
