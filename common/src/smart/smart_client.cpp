#include "mavo/smart_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/tcp.h"

static MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

const char* to_str(deployment_type_t type)
{
    switch (type) {
    case TYPE_NONE: return "TYPE_NONE";
    case TYPE_TEVO_WS: return "TYPE_TEVO_WS";
    case TYPE_TEVO_DRIVE: return "TYPE_TEVO_DRIVE";
    }
    return "unknown";
}

const char* Connection_state::to_str() const
{
    switch (m_v) {
    case DISCONNECTED: return "DISCONNECTED";
    case CONNECTED: return "CONNECTED";
    case AUTH_FAILED: return "AUTH_FAILED";
    }
    return "unknown";
}

namespace {

// One TCP connection attempt bounded by timeout_s; the descriptor or -errno.
int connect_one(const in_addr& addr, int timeout_s)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -errno;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(Client::port);
    sa.sin_addr = addr;
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            err = errno;
        } else {
            pollfd p{fd, POLLOUT, 0};
            int n;
            do
                n = poll(&p, 1, timeout_s * 1000);
            while (n < 0 && errno == EINTR);
            if (n == 0) {
                err = ETIMEDOUT;
            } else if (n < 0) {
                err = errno;
            } else {
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
    }
    if (err != 0) {
        close(fd);
        return -err;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A message goes out as more than one write (header, then payload), each answered before
    // the next message: with Nagle's algorithm the last small write of each waited for the
    // server's delayed acknowledgement, up to 40 ms per exchange. The server's side does the same.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

Client::~Client() = default;

Client::Client(const Client& other) : Composite_user() { copy_from(other); }

Client& Client::operator=(const Client& other)
{
    if (this != &other) {
        m_sock.reset();
        copy_from(other);
    }
    return *this;
}

void Client::copy_from(const Client& other)
{
    m_host = other.m_host;
    m_webname = other.m_webname;
    if (other.is_valid())
        reset(other.orgless_name(), other.m_is_tevo);
    m_password = other.m_password;
    m_new_password.clear();
    m_pin = other.m_pin;
    m_impersonated_user = other.m_impersonated_user;
    m_initialized = other.m_initialized;
    m_protocol_version = other.m_protocol_version;
}

void Client::split_server(const std::string& server)
{
    size_t slash = server.find('/');
    m_host = server.substr(0, slash);
    m_webname = slash == std::string::npos ? "" : server.substr(slash + 1);
}

void Client::set(const std::string& server, User& user, const std::string& password,
                 const std::string& new_password)
{
    split_server(server);
    reset(user.orgless_name(), user.owns_masterless_desktops());
    m_password = password;
    m_new_password = new_password;
    m_initialized = true;
}

void Client::set_pin(const std::string& server, const std::string& pin)
{
    split_server(server);
    m_pin = pin;
    m_initialized = true;
}

int Client::connect_to_server(const std::string& host, bool quick)
{
    m_sock.reset();
    int timeout = quick ? 3 : Socket::get_timeout_interval();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (gai != 0 || !res) {
        flog.ss << "Failed to resolve host " << host << ": " << gai_strerror(gai);
        flog.log(PELOR_LOG_WARN);
        return -PELOR_ERR_UNRESOLVED;
    }
    int fd = -1;
    int last = 0;
    for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
        in_addr addr = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr, text, sizeof text);
        if (strncmp(text, "127.", 4) == 0) {
            flog.ss << "ignoring mapping of " << host << " to " << text;
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        int rv = connect_one(addr, timeout);
        if (rv < 0) {
            last = -rv;
            continue;
        }
        fd = rv;
        flog.ss << "Connected to " << host << " as " << text << ":" << port << ", fd " << fd;
        flog.log(PELOR_LOG_INFO);
    }
    freeaddrinfo(res);
    if (fd < 0) {
        switch (last) {
        case ECONNREFUSED: return -PELOR_ERR_REFUSED;
        case ETIMEDOUT: return -PELOR_ERR_TIMEOUT;
        case ENETUNREACH:
        case EHOSTUNREACH: return -PELOR_ERR_UNREACHABLE;
        default:
            flog.ss << "Handle errno = " << last << " (" << strerror(last) << ") in connect_to_server";
            flog.log(PELOR_LOG_WARN);
            return -PELOR_ERR_UNREACHABLE;
        }
    }
    m_sock = std::make_unique<Socket>();
    if (m_sock->handshake(fd, host) != 0) {
        flog.ss << "handshake failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    return 0;
}

namespace {

void add_extra(Msg& m, const Client::Extra_t& extra)
{
    for (const auto& [key, value] : extra)
        if (!value.empty())
            m << key << ": " << value << "\n";
}

}  // namespace

void Client::compose_login(Msg& m, deployment_type_t type, Mode mode, const std::string& uuid,
                           const std::string& device, bool without_password, const Extra_t& extra)
{
    m << "mavo_cmd: login\n"
      << "protocol_version: " << 100 << "\n"
      << "type: " << to_str(type) << "\n"
      << "mode: " << mode.to_str() << "\n"
      << "user: " << orgless_name() << "\n"
      << "webname: " << m_webname << "\n"
      << "device: " << device << "\n"
      << "uuid: " << uuid << "\n"
      << "build: " << build_tag << "\n";
    if (!m_password.empty()) {
        std::string enc;
        Util::encrypt(m_password, enc);
        m << "password: " << enc << "\n";
        if (!m_new_password.empty()) {
            Util::encrypt(m_new_password, enc);
            m << "new_password: " << enc << "\n";
            m_new_password.clear();
        }
    }
    m << "loginwithoutpass: " << (without_password || m_password.empty() ? "true" : "false") << "\n";
    if (!m_impersonated_user.empty())
        m << "impersonated_user: " << m_impersonated_user << "\n";
    add_extra(m, extra);
}

void Client::compose_pin_login(Msg& m, deployment_type_t type, Mode mode, const std::string& uuid,
                               const std::string& device, const Extra_t& extra) const
{
    m << "mavo_cmd: pin_login\n"
      << "protocol_version: " << 100 << "\n"
      << "type: " << to_str(type) << "\n"
      << "mode: " << mode.to_str() << "\n"
      << "webname: " << m_webname << "\n"
      << "uuid: " << uuid << "\n"
      << "build: " << build_tag << "\n"
      << "pin: " << m_pin << "\n"
      << "device: " << device << "\n";
    add_extra(m, extra);
}

int Client::login(Msg& m)
{
    int rv = m.send_recv(*m_sock);
    if (rv < 0) {
        flog.ss << "failed to login " << orgless_name() << ": " << pelor_err_to_str(rv);
        flog.log(PELOR_LOG_ERR);
        return rv;
    }
    int on = 1;
    if (setsockopt(m_sock->native(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        flog.ss << "failed to set SO_KEEPALIVE: " << strerror(errno);
        flog.log(PELOR_LOG_ERR);
    }
    return 0;
}

int Client::connect(deployment_type_t type, Mode mode, const std::string& uuid, Msg* reply, bool quick,
                    const std::string& device, bool without_password, const Extra_t& extra)
{
    flog.ss << "MAVO::Smart::Client::connect start connect to " << m_host;
    flog.log(PELOR_LOG_DBG);
    int rv = connect_to_server(m_host, quick);
    if (rv < 0)
        return rv;
    Msg local;
    Msg& m = reply ? *reply : local;
    m.clear_text();
    compose_login(m, type, mode, uuid, device, without_password, extra);
    return login(m);
}

int Client::pin_connect(deployment_type_t type, Mode mode, const std::string& uuid, Msg* reply, bool quick,
                        const std::string& device, const Extra_t& extra)
{
    flog.ss << "MAVO::Smart::Client::connect start connect to " << m_host;
    flog.log(PELOR_LOG_DBG);
    int rv = connect_to_server(m_host, quick);
    if (rv < 0)
        return rv;
    Msg local;
    Msg& m = reply ? *reply : local;
    m.clear_text();
    compose_pin_login(m, type, mode, uuid, device, extra);
    return login(m);
}

int Client::check_connection()
{
    if (!is_connected())
        return 0;
    if (pelor_tcp_check_connection(m_sock->native()) != 0) {
        flog.ss << "smart connection broken";
        flog.log(PELOR_LOG_WARN);
        m_sock->set_connected(false);
        return 0;
    }
    return 1;
}

void Client::disconnect()
{
    if (m_sock)
        m_sock->set_connected(false);
}

}  // namespace Smart
}  // namespace MAVO
