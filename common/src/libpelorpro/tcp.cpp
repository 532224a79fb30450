#include "mavo/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/unix.h"
#include "mavo/host.h"
#include "svc_setting.h"

// Per thread: requests run on several threads at once, and a shared stream would mix (and
// corrupt) their lines.
static thread_local MAVO::Log_func flog("", "");

namespace {

bool set_int_opt(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

int map_connect_error(int err)
{
    switch (err) {
    case EHOSTUNREACH: return -PELOR_ERR_UNREACHABLE;
    case ECONNREFUSED: return -PELOR_ERR_REFUSED;
    case ENETUNREACH: return -PELOR_ERR_NO_NETWORK;
    case ETIMEDOUT: return -PELOR_ERR_TIMEOUT;
    default: return -PELOR_ERR_SYSTEM;
    }
}

// A blocking connect can hang for minutes on a silent network; this one waits at most
// timeout_ms and leaves the socket in blocking mode again. Returns 0 or an errno value.
int connect_bounded(int fd, const sockaddr_in& addr, int timeout_ms)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    int err = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        err = errno;
        if (err == EINPROGRESS || err == EINTR) {
            int64_t deadline = MAVO::Sys::time_monotonic_ms() + timeout_ms;
            err = ETIMEDOUT;
            for (;;) {
                int64_t left = deadline - MAVO::Sys::time_monotonic_ms();
                if (left <= 0)
                    break;
                pollfd pfd{fd, POLLOUT, 0};
                int pr = poll(&pfd, 1, int(left));
                if (pr < 0 && errno == EINTR)
                    continue;
                if (pr < 0) {
                    err = errno;
                    break;
                }
                if (pr == 0)
                    continue;
                int so_error = 0;
                socklen_t len = sizeof(so_error);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) < 0)
                    so_error = errno;
                err = so_error;
                break;
            }
        }
    }
    fcntl(fd, F_SETFL, flags);
    return err;
}

}  // namespace

int pelor_tcp_create(int& sock_port, bool loopback_only, const char* nic)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        flog.ss << "Failed to create socket";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    const char* failed = nullptr;
    if (!set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1))
        failed = "Failed to set SO_REUSEADDR on socket";
    else if (!set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1))
        failed = "Failed to set TCP_NODELAY on socket";
    else if (!set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1))
        failed = "Failed to set SO_KEEPALIVE on socket";
    if (failed) {
        flog.ss << failed;
        flog.log(PELOR_LOG_ERR);
        close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(sock_port));
    if (nic) {
        if (inet_pton(AF_INET, nic, &addr.sin_addr) != 1)
            addr.sin_addr.s_addr = 0;
    } else {
        addr.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        flog.ss << "bind to port " << sock_port << " failed: " << errno;
        flog.log(PELOR_LOG_ERR);
        close(fd);
        return -1;
    }
    if (listen(fd, 4) < 0) {
        flog.ss << "listen failed: " << errno;
        flog.log(PELOR_LOG_ERR);
        close(fd);
        return -1;
    }
    if (sock_port != 0)
        return fd;
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        flog.ss << "getsockname failed: " << errno;
        flog.log(PELOR_LOG_ERR);
        close(fd);
        return -1;
    }
    sock_port = ntohs(addr.sin_port);
    return fd;
}

int pelor_tcp_setnb(int fd, int mode) { return pelor_unix_setnb(fd, mode); }

int pelor_tcp_accept(int fd, char** ipaddr)
{
    sockaddr_in addr{};
    int sfd;
    for (;;) {
        socklen_t len = sizeof(addr);
        sfd = accept(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        if (sfd >= 0)
            break;
        if (errno == EINTR || errno == EAGAIN)
            continue;
        flog.ss << "Failed to accept on fd " << fd;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (!set_int_opt(sfd, SOL_SOCKET, SO_KEEPALIVE, 1)) {
        flog.ss << "Failed to set SO_KEEPALIVE";
        flog.log(PELOR_LOG_ERR);
        close(sfd);
        return -1;
    }
    if (ipaddr) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
        *ipaddr = strdup(text);
    }
    return sfd;
}

namespace {

// Binds fd to a free port of the reserved range, starting at `from`: 0, or the errno value
// (EADDRINUSE when every port of the range is taken).
int bind_reserved(int fd, unsigned from)
{
    const unsigned span = pelor_tcp_reserved_last - pelor_tcp_reserved_first + 1;
    for (unsigned i = 0; i < span; ++i) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(pelor_tcp_reserved_first + (from + i) % span));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
            return 0;
        if (errno != EADDRINUSE)
            return errno;
    }
    return EADDRINUSE;
}

// reserved: from a privileged source port; *next_from, when given, says where the search
// for the next attempt starts (a connect that found the port's pair with the peer taken).
int connect_in_ms(in_addr in, const std::string& hostname, unsigned short port, int timeout_ms,
                  bool reserved = false, unsigned* next_from = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        flog.ss << "Failed to create socket: " << errno;
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_SYSTEM;
    }
    const char* failed = nullptr;
    timeval tv{60, 0};
    if (!set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1))
        failed = "Failed to set TCP_NODELAY: ";
    else if (!set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1))
        failed = "Failed to set SO_KEEPALIVE: ";
    else if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
        failed = "Failed to set SO_RCVTIMEO: ";
    if (failed) {
        flog.ss << failed << errno;
        flog.log(PELOR_LOG_ERR);
        close(fd);
        return -PELOR_ERR_SYSTEM;
    }
    if (reserved) {
        unsigned from = next_from ? *next_from : 0;
        int berr = bind_reserved(fd, from);
        if (berr == EACCES || berr == EPERM) {
            flog.ss << "cannot bind a privileged source port to reach " << hostname << ":" << port
                    << " (not root): connecting from an ordinary port, which the peer may refuse";
            flog.log(PELOR_LOG_ERR);
        } else if (berr != 0) {
            flog.ss << "no privileged source port free to reach " << hostname << ":" << port << ": " << berr;
            flog.log(PELOR_LOG_ERR);
            close(fd);
            return -PELOR_ERR_SYSTEM;
        } else if (next_from) {
            sockaddr_in bound{};
            socklen_t len = sizeof(bound);
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
                *next_from = unsigned(ntohs(bound.sin_port)) - pelor_tcp_reserved_first + 1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = in;
    int err = connect_bounded(fd, addr, timeout_ms);
    if (err != 0) {
        flog.ss << "failed to connect to " << hostname << ":" << port << ": " << err;
        flog.log(PELOR_LOG_ERR);
        close(fd);
        errno = err;
        return map_connect_error(err);
    }
    return fd;
}

// The IPv4 address of hostname; false, with an ERR line, when it does not resolve.
bool resolve_in4(const std::string& hostname, in_addr& in)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(hostname.c_str(), nullptr, &hints, &res) != 0 || !res) {
        if (res)
            freeaddrinfo(res);
        flog.ss << "Failed to resolve host " << hostname;
        flog.log(PELOR_LOG_ERR);
        return false;
    }
    in = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

}  // namespace

int pelor_tcp_connect_in(in_addr in, const std::string& hostname, unsigned short port)
{
    return connect_in_ms(in, hostname, port, pelor_svc_setting::tcp_connect_timeout_ms());
}

int pelor_tcp_connect(const std::string& hostname, unsigned short port)
{
    return pelor_tcp_connect_timed(hostname, port, pelor_svc_setting::tcp_connect_timeout_ms());
}

int pelor_tcp_connect_timed(const std::string& hostname, unsigned short port, int timeout_ms)
{
    if (hostname.empty()) {
        // Callers retry with the address they read later; ending the process here would take a
        // daemon down over an empty address file.
        flog.ss << "In int pelor_tcp_connect(const std::string&, short unsigned int): "
                << "pelor_tcp_connect requires a hostname";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_UNRESOLVED;
    }
    in_addr in{};
    if (!resolve_in4(hostname, in))
        return -PELOR_ERR_UNRESOLVED;
    return connect_in_ms(in, hostname, port, timeout_ms);
}

int pelor_tcp_connect_reserved(const std::string& hostname, unsigned short port, int timeout_ms)
{
    if (hostname.empty()) {
        flog.ss << "pelor_tcp_connect_reserved requires a hostname";
        flog.log(PELOR_LOG_ERR);
        return -PELOR_ERR_UNRESOLVED;
    }
    in_addr in{};
    if (!resolve_in4(hostname, in))
        return -PELOR_ERR_UNRESOLVED;
    // A random start: a port whose last connection to the peer still waits out its TIME_WAIT
    // is not tried first again and again.
    unsigned from = 0;
    if (getrandom(&from, sizeof(from), GRND_NONBLOCK) != sizeof(from))
        from = unsigned(getpid()) ^ unsigned(MAVO::Sys::time_monotonic_ms());
    from %= pelor_tcp_reserved_last - pelor_tcp_reserved_first + 1u;
    int rc = -PELOR_ERR_SYSTEM;
    // The bound port may be free while its pair with this peer is not (EADDRNOTAVAIL at connect):
    // a few more ports are tried.
    for (int attempt = 0; attempt < 8; ++attempt) {
        rc = connect_in_ms(in, hostname, port, timeout_ms, true, &from);
        if (rc >= 0 || errno != EADDRNOTAVAIL)
            break;
    }
    return rc;
}

ssize_t pelor_tcp_send(int fd, const void* buf, size_t size) { return pelor_unix_send(fd, buf, size); }

ssize_t pelor_tcp_recv_nb(int fd, void* buf, size_t size, int msecs)
{
    return pelor_unix_recv_nb(fd, buf, size, msecs);
}

int pelor_tcp_check_connection(int sfd)
{
    errno = 0;
    pollfd pfd{sfd, POLLIN, 0};
    int pr = poll(&pfd, 1, 0);
    if (pr < 0 || pfd.revents != 0)
        return -1;
    return 0;
}

ssize_t tcp_send_timed(int fd, const void* buf, size_t size, int msecs)
{
    iovec part{const_cast<void*>(buf), size};
    return tcp_sendv_timed(fd, &part, 1, msecs);
}

ssize_t tcp_sendv_timed(int fd, const iovec* parts, size_t count, int msecs)
{
    // The parts still to go; the first one may be partly sent. A frame is a few parts: they are
    // kept on the stack, so that a send costs no allocation.
    constexpr size_t inline_parts = 8;
    iovec inline_left[inline_parts];
    std::vector<iovec> heap_left;
    iovec* left = inline_left;
    if (count > inline_parts) {
        heap_left.resize(count);
        left = heap_left.data();
    }
    size_t kept = 0;
    size_t size = 0;
    for (size_t i = 0; i < count; ++i)
        if (parts[i].iov_len > 0) {
            left[kept++] = parts[i];
            size += parts[i].iov_len;
        }
    size_t first = 0;
    int64_t start = MAVO::Sys::time_monotonic_ms();
    int64_t soft = start + msecs;
    int64_t hard = start + int64_t(10) * msecs;
    bool warned = false;
    size_t sent = 0;
    while (sent < size) {
        int64_t now = MAVO::Sys::time_monotonic_ms();
        if (!warned && now > soft) {
            flog.ss << "timeout of " << msecs << " ms reached sending on " << fd;
            flog.log(PELOR_LOG_WARN);
            warned = true;
        }
        if (now > hard) {
            flog.ss << "had waiting too long, return" << fd;
            flog.log(PELOR_LOG_ERR);
            return -1;
        }
        // Send first and wait for room only when there is none: the same 1 ms wait slices,
        // without a poll before every write of a long stream. All parts go in one call, so a
        // header does not leave as a segment of its own.
        msghdr msg{};
        msg.msg_iov = left + first;
        msg.msg_iovlen = std::min(kept - first, size_t(IOV_MAX));
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0) {
            sent += size_t(n);
            for (size_t done = size_t(n); done > 0;) {
                iovec& head = left[first];
                const size_t step = std::min(done, head.iov_len);
                head.iov_base = static_cast<char*>(head.iov_base) + step;
                head.iov_len -= step;
                done -= step;
                if (head.iov_len == 0)
                    ++first;
            }
            continue;
        }
        if (errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 1);
            continue;
        }
        if (errno == EINTR)
            continue;
        flog.ss << "Failed to send on fd " << fd;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (warned && MAVO::log.level_info()) {
        flog.ss << "send (timed) completed";
        flog.log(PELOR_LOG_INFO);
    }
    return ssize_t(sent);
}
