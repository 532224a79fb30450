// The client side of the node-service link: the process's connection and its requests.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/sys.h"
#include "mavo/unix.h"
#include "mavo/vuser.h"

static MAVO::Log_func flog("", "");

namespace {

volatile sig_atomic_t g_connect_timed_out = 0;

void on_connect_alarm(int) { g_connect_timed_out = 1; }

[[noreturn]] void fatal(const char* signature, const std::string& text, int status)
{
    flog.ss << "In " << signature << ": " << text;
    flog.log(PELOR_LOG_ERR);
    MAVO::log.stack_trace();
    exit(status);
}

}  // namespace

namespace MAVO {
namespace Svc {

Client client;

int Client::lost_connection(int exit_status)
{
    if (m_handles_disconnects)
        return -PELOR_ERR_NOT_CONNECTED;
    exit(exit_status);
}

int Client::connect(const std::string& progname, int instance)
{
    if (!MAVO::Env::is_tevo())
        (void)MAVO::mc_user.name();
    return connect_instance(progname, MAVO::Svc::get_socket(instance));
}

int Client::connect_instance(const std::string& progname, const std::string& socket_path)
{
    m_progname = progname;
    pelor_set_paths();
    if (m_fd >= 0)
        silent_disconnect();  // a reconnect must not leak the old socket

    alarm(0);
    struct sigaction sa{};
    struct sigaction previous{};
    sa.sa_handler = on_connect_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &previous);
    g_connect_timed_out = 0;
    alarm(30);
    m_fd = pelor_unix_connect(socket_path, false);
    alarm(0);
    sigaction(SIGALRM, &previous, nullptr);

    if (m_fd < 0) {
        if (g_connect_timed_out) {
            flog.ss << "failed to connect to pelorprod, timeout";
            flog.log(PELOR_LOG_ERR);
        }
        return lost_connection(PELOR_ERR_NOT_CONNECTED);
    }
    pelor_unix_setnb(m_fd, 0);
    m_key = make_key(socket_path);
    m_sockfile = socket_path;

    // The registration goes over this connection, whichever one the thread's requests use.
    Thread_client self(*this);
    Request reg;
    reg << "mavo_cmd: set_peer_status\n"
        << "id: " << progname << "/" << getpid() << "\n"
        << "dbg.log_level: dbg\n";
    int rc = reg.send_recv();
    if (rc < 0)
        return rc;
    const std::string& pid = reg["pid"];
    if (!pid.empty()) {
        m_service_proc_dir = "/proc/" + pid;
        if (MAVO::log.level_dbg()) {
            flog.ss << "service dir is " << m_service_proc_dir;
            flog.log(PELOR_LOG_DBG);
        }
    }
    return 0;
}

void Client::disconnect(bool notify_svc)
{
    if (m_fd < 0)
        return;
    if (notify_svc) {
        // A courtesy notice: when the service is already gone there is nobody to tell, and the
        // program must not end over it, so it bypasses the lost-connection handling.
        const std::string text = "mavo_cmd: set_peer_status\ndisconnecting: true\ndbg.log_level: dbg\n";
        MAVO::log.dump_multi_line("To Svc", text, 0, PELOR_LOG_IO);
        send_msg(m_fd, m_key, text, 250);
    }
    close(m_fd);
    m_fd = -1;
}

int Client::health_check()
{
    if (m_service_proc_dir.empty() || access(m_service_proc_dir.c_str(), F_OK) == 0)
        return 0;
    if (MAVO::log.level_info()) {
        flog.ss << m_service_proc_dir << " not found";
        flog.log(PELOR_LOG_INFO);
    }
    flog.ss << "detected MAVO service exit";
    flog.log(PELOR_LOG_WARN);
    return -1;
}

int Client::msleep(int msecs)
{
    pollfd pfd{m_fd, POLLIN, 0};
    int rc = poll(&pfd, 1, msecs);
    if (rc > 0 && pfd.revents) {
        flog.ss << "unexpected activity on pelorprod fd " << m_fd;
        flog.log(PELOR_LOG_WARN);
        return -1;
    }
    return 0;
}

int Client::is_cm_enabled(bool block, bool is_cm_candidate)
{
    Request req;
    req << "mavo_cmd: is_cm_enabled\n"
        << "dbg.log_level: dbg\n"
        << "block: " << (block ? "true" : "false") << "\n"
        << "cm_candidate: " << (is_cm_candidate ? "true" : "false") << "\n";
    return req.send_recv();
}

int Client::get_cm_address(std::string& cm_addr)
{
    Request req;
    req << "mavo_cmd: get_cm_addr\n"
        << "dbg.log_level: dbg\n";
    int rc = req.send_recv();
    if (rc >= 0) {
        cm_addr = req["cm_addr"];
    } else if (rc != -PELOR_ERR_NOT_CONNECTED) {
        flog.ss << "failed to obtain a cm addr: " << pelor_err_to_str(rc);
        flog.log(PELOR_LOG_ERR);
    }
    return rc;
}

namespace {
thread_local Client* t_client = nullptr;
}

Client& current_client() { return t_client ? *t_client : client; }

Thread_client::Thread_client(Client& conn) : m_previous(t_client) { t_client = &conn; }

Thread_client::~Thread_client() { t_client = m_previous; }

Request::Request() : m_client(current_client()) {}

int Request::send()
{
    const std::string body = m_os.str();
    MAVO::log.dump_multi_line("To Svc", body, 0, PELOR_LOG_IO);

    std::vector<char> buf(sizeof(Msg_header) + body.size());
    Msg_header header(m_client.key(), body.size());
    std::memcpy(buf.data(), &header, sizeof(header));
    std::memcpy(buf.data() + sizeof(header), body.data(), body.size());
    encrypt(m_client.key(), buf.data() + sizeof(header), body.size());

    ssize_t n = -1;
    errno = 0;
    if (m_client.connected())
        n = pelor_unix_send(m_client.fd(), buf.data(), buf.size());
    else
        errno = ENOTCONN;
    if (n != ssize_t(buf.size())) {
        if (errno == 0)
            errno = EIO;
        flog.ss << "failed to send service request: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
        return m_client.lost_connection(PELOR_ERR_NOT_CONNECTED);
    }
    return 0;
}

int Request::send_recv()
{
    int rc = send();
    if (rc < 0)
        return rc;

    // An answer may take hours (a held is_cm_enabled): sleep in the kernel until it starts to
    // arrive instead of waking every millisecond in the receive loop.
    pollfd pfd{m_client.fd(), POLLIN, 0};
    poll(&pfd, 1, -1);

    Msg_header header;
    size_t got = 0;
    ssize_t n = pelor_unix_recv_nb(m_client.fd(), &header, sizeof(header), 0, &got);
    if (n != ssize_t(sizeof(header))) {
        if (got == 0) {
            flog.ss << "Connection to MAVO service was closed by service";
        } else {
            char text[80];
            snprintf(text, sizeof(text), "failed to receive MAVO service response (got %ld)", long(got));
            flog.ss << text;
        }
        flog.log(PELOR_LOG_WARN);
        return m_client.lost_connection(PELOR_ERR_NOT_CONNECTED);
    }
    // A peer that speaks another frame is not a service this program can work with.
    if (decode_and_check(m_client.key(), header) < 0)
        exit(PELOR_ERR_INCOMPATIBLE);
    if (header.len == 0)
        return 0;

    std::string body(header.len, '\0');
    errno = 0;
    n = pelor_unix_recv_nb(m_client.fd(), body.data(), body.size(), 0, &got);
    if (n != ssize_t(body.size())) {
        if (errno == 0)
            errno = ECONNRESET;
        const std::string text = std::string("failed to receive data from services: ") + strerror(errno);
        if (m_client.can_handle_disconnects()) {
            flog.ss << text;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_NOT_CONNECTED;
        }
        fatal("int MAVO::Svc::Request::send_recv()", text, PELOR_ERR_SYSTEM);
    }
    encrypt(m_client.key(), body.data(), body.size());
    parse(body, '0');
    MAVO::log.dump_multi_line("From Svc", body, 0, PELOR_LOG_IO);
    return as_int("mavo_error");
}

void Request::recv_fd(int& fd)
{
    int got = pelor_unix_recv_fd(m_client.fd());
    if (got < 0)
        fatal("void MAVO::Svc::Request::recv_fd(int&)", "failed to receive fd from MAVO Service", PELOR_ERR_SYSTEM);
    fd = got;
}

}  // namespace Svc
}  // namespace MAVO
