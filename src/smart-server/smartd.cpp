#include "smartd.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/http_server.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/smart_socket.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "smart_server.h"

static MAVO::Log_func flog("", "");

namespace Smartd {

namespace {

constexpr const char* progname = "mavosmartd";
constexpr const char* log_file = "/var/log/mavo/1/mavosmartd.txt";

volatile sig_atomic_t g_quiet = 0;

bool is_prefix_of(const char* arg, const char* option)
{
    return strncmp(arg, option, strlen(arg)) == 0;
}

// The first IPv4 address of host with the TLS port; empty when it does not resolve.
std::string resolve_v4(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(tls_port).c_str(), &hints, &res) != 0 || !res)
        return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof(text));
    freeaddrinfo(res);
    return text;
}

void on_terminate(int sig)
{
    if (!g_quiet) {
        char line[256];
        int n = snprintf(line, sizeof(line),
                         ".................... W \33[40;33;01m%d caught signal %s (%d), terminating\33[m\n",
                         (int)getpid(), strsignal(sig), sig);
        if (n > 0)
            (void)!write(2, line, (size_t)std::min(n, (int)sizeof(line) - 1));
    }
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
    _exit(0);
}

struct Listener {
    std::unique_ptr<MAVO::Https_server> tls;     // TLS listeners
    std::unique_ptr<MAVO::Http_server> plain;    // the plain one
    boost::asio::ip::tcp::acceptor& acceptor() { return tls ? tls->get_acceptor() : plain->get_acceptor(); }
    boost::asio::ssl::context* context() { return tls ? &tls->get_context() : nullptr; }
};

[[noreturn]] void serve_child(MAVO::Smart::Socket& socket, const std::string& peer, bool legacy,
                              const std::string& iso_server)
{
    MAVO::Svc::client.silent_disconnect();
    if (MAVO::Svc::client.connect(progname, 0) != 0)
        _exit(107);
    MAVO::Svc::client.handles_service_disconnects();
    if (socket.handshake() != 0)
        _exit(255);
    // The organisation layout as it is now, not as it was when the server started: the first
    // gold published below "mavo-orgs" while the server runs makes the directory.
    MAVO::Env::set_multi_tenant_separation(MAVO::is_directory(MAVO::mc_user.home() + "/mavo-orgs"));
    try {
        Smart_server session(socket, peer, legacy, iso_server);
        session.run();
    } catch (const std::exception& e) {
        if (std::string(e.what()) == "End of file") {
            flog.ss << "Child disconnected";
            flog.log(PELOR_LOG_NOTE);
        } else {
            flog.ss << "Child caught: " << e.what();
            flog.log(PELOR_LOG_WARN);
        }
    }
    MAVO::Svc::client.disconnect(true);
    _exit(0);
}

// Accepts the pending connection into socket and forks its child; 0 in the parent, -1 when
// the connection is dropped.
int fork_child(MAVO::Smart::Socket& socket, Listener& listener, std::vector<Listener>& all, bool legacy,
               const std::string& iso_server)
{
    MAVO::log.update_level();
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = accept4(listener.acceptor().native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
        flog.ss << "accept failed: " << strerror(errno);
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    boost::system::error_code ec;
    socket.tcp().assign(boost::asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        close(fd);
        return -1;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    std::string peer_address = text;

    bool dont_fork = MAVO::env->get_empty("PELOR_DBG_DONT_FORK") != nullptr;
    if (!dont_fork) {
        socket.notify_fork(boost::asio::io_context::fork_prepare);
        pid_t pid = fork();
        if (pid < 0) {
            MAVO::log.printf(PELOR_LOG_ERR, "failed to fork: %s", strerror(errno));
            socket.set_connected(false);
            return -1;
        }
        if (pid > 0) {
            socket.notify_fork(boost::asio::io_context::fork_parent);
            socket.set_connected(false);
            return 0;
        }
        socket.notify_fork(boost::asio::io_context::fork_child);
    }
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_IGN);
    for (auto& l : all) {
        boost::system::error_code ignored;
        l.acceptor().close(ignored);
    }
    serve_child(socket, peer_address, legacy, iso_server);
}

}  // namespace

int parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        if (is_prefix_of(argv[i], "-noredirect")) {
            options.noredirect = true;
        } else if (is_prefix_of(argv[i], "-X")) {
            options.verbose = true;
        } else {
            fprintf(stderr, "unrecognized argument '%s'\n", argv[i]);
            return 1;
        }
    }
    return 0;
}

int plan_listeners(Listen_plan& plan)
{
    plan = Listen_plan();
    if (MAVO::env->get_yn("PELOR_MAVOSMART_ACCEPT_ON_MGMT_PUBADDR", true)) {
        std::string addr;
        if (MAVO::Config::management_ipaddr(0, addr) != 0)
            return 85;
        plan.mgmt = resolve_v4(addr);
        if (plan.mgmt.rfind("127.", 0) == 0) {
            flog.ss << "mgmt public address " << plan.mgmt << " is not public";
            flog.log(PELOR_LOG_WARN);
            plan.mgmt.clear();
        }
    }
    flog.ss << "listening on mgmt: " << (plan.mgmt.empty() ? "false" : "true");
    flog.log(PELOR_LOG_INFO);
    if (MAVO::env->get_yn("PELOR_MAVOSMART_ACCEPT_ON_USER_PUBADDR", false)) {
        std::string addr;
        if (MAVO::Config::user_ipaddr(addr) != 0)
            return 85;
        plan.user = resolve_v4(addr);
        if (plan.user.rfind("127.", 0) == 0) {
            flog.ss << "user public address " << addr << " is not public";
            flog.log(PELOR_LOG_WARN);
            plan.user.clear();
        }
        if (plan.user == plan.mgmt)
            plan.user.clear();
    }
    flog.ss << "listening on user: " << (plan.user.empty() ? "false" : "true");
    flog.log(PELOR_LOG_INFO);
    plan.main_host = plan.mgmt.empty() && plan.user.empty() ? "*" : "127.0.0.1";
    std::string plain = MAVO::env->get_def("PELOR_MAVOSMART_PLAIN_ADDR", "*");
    plan.plain_host = plain == "127.0.0.1" ? plain : "*";
    if (plain != "*" && plain != "127.0.0.1") {
        flog.ss << "PELOR_MAVOSMART_PLAIN_ADDR " << plain << " is neither * nor 127.0.0.1, will use *";
        flog.log(PELOR_LOG_WARN);
    }
    return 0;
}

int smartd_main(int argc, char** argv)
{
    Options options;
    if (parse_options(argc, argv, options) != 0)
        return 1;
    if (getuid() != 0) {
        fprintf(stderr, "must run as root\n");
        return 1;
    }
    SSL_load_error_strings();
    OPENSSL_init_ssl(0, nullptr);
    pelor_set_paths();
    if (MAVO::Svc::client.connect(progname, 0) != 0)
        return 107;
    if (!options.noredirect)
        MAVO::log.append_to_file(log_file);
    MAVO::log.start(argv[0], progname, PELOR_BUILD_STAMP, false);
    MAVO::log.set_verbosity(options.verbose);
    flog.ss << "branch forking enabled";
    flog.log(PELOR_LOG_INFO);

    Listen_plan plan;
    if (plan_listeners(plan) != 0)
        return 85;

    boost::asio::io_context service;
    std::vector<Listener> listeners;
    auto add_tls = [&](const std::string& host) {
        flog.ss << "will listen on " << host << ":" << tls_port;
        flog.log(PELOR_LOG_NOTE);
        Listener l;
        try {
            l.tls = std::make_unique<MAVO::Https_server>(host, std::to_string(tls_port), service);
        } catch (const std::exception& e) {
            flog.ss << "cannot listen on " << host << ":" << tls_port << ": " << e.what();
            flog.log(PELOR_LOG_ERR);
            return false;
        }
        if (!l.tls->good())
            return false;
        listeners.push_back(std::move(l));
        return true;
    };
    if (!add_tls(plan.main_host))
        return 85;
    if (!plan.mgmt.empty() && !add_tls(plan.mgmt))
        return 85;
    if (!plan.user.empty() && !add_tls(plan.user))
        return 85;
    {
        Listener l;
        try {
            l.plain = std::make_unique<MAVO::Http_server>(plan.plain_host == "*", std::to_string(plain_port), service);
        } catch (const std::exception& e) {
            flog.ss << "cannot listen on " << plan.plain_host << ":" << plain_port << ": " << e.what();
            flog.log(PELOR_LOG_ERR);
            return 85;
        }
        listeners.push_back(std::move(l));
        flog.ss << "plain port " << plain_port << " on " << plan.plain_host
                << " carries logins with reversibly enciphered passwords";
        flog.log(PELOR_LOG_WARN);
    }
    flog.ss << "protocol version: " << protocol_version;
    flog.log(PELOR_LOG_NOTE);

    signal(SIGTERM, on_terminate);
    signal(SIGINT, on_terminate);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    flog.ss << "Switching to user " << MAVO::mc_user.name();
    flog.log(PELOR_LOG_NOTE);
    if (MAVO::mc_user.runas() != 0)
        return 255;
    MAVO::store_pid(progname, 0, false);
    setpgid(0, 0);

    std::string home = MAVO::Env::service_home();
    bool legacy = MAVO::use_legacy_document_location(home + "/.mavo", true, true);
    MAVO::log.printf(PELOR_LOG_NOTE, "Document location: %s", legacy ? "legacy" : "current");
    std::string iso_server;
    if (MAVO::Config::is_branch())
        MAVO::Config::is_branch(&iso_server);

    for (;;) {
        std::vector<std::unique_ptr<MAVO::Smart::Socket>> sockets;
        std::vector<pollfd> fds;
        fds.push_back({MAVO::Svc::client.fd(), POLLIN, 0});
        for (auto& l : listeners) {
            sockets.push_back(std::make_unique<MAVO::Smart::Socket>(l.context()));
            fds.push_back({l.acceptor().native_handle(), POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 3000) > 0) {
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents)
                    fork_child(*sockets[i - 1], listeners[i - 1], listeners, legacy, iso_server);
            }
        }
        // A hung-up service connection would make every poll return at once.
        if (MAVO::Svc::client.health_check() != 0 || (fds[0].revents & (POLLHUP | POLLERR)))
            break;
        sockets.clear();
        pelor_reap_child_processes();
        usleep(1);
    }
    g_quiet = 1;
    raise(SIGTERM);
    for (;;)
        pause();
}

}  // namespace Smartd
