/*
 * Opens, connects and uses local stream sockets, carrying whole byte buffers as well as open file
 * descriptors between processes. A server gets its listening socket from the create call and one
 * descriptor per client from the accept call, while a client uses the connect call; either end can
 * then send and receive. The receive variants end in one loop, which differs only by its time
 * limit and by whether the partial count is reported. Results are plain integers, with -1 for
 * failure. Most error paths save errno before logging and put it back, so that callers can still
 * test it.
 */
#include "mavo/unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mavo/debug.h"
#include "mavo/host.h"

// Per thread: requests run on several threads at once, and a shared stream would mix (and
// corrupt) their lines.
static thread_local MAVO::Log_func flog("", "");

namespace {

sockaddr_un unix_address(const std::string& filename)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most 107 bytes of the path are kept; the structure was zeroed, so it stays terminated.
    std::strncpy(addr.sun_path, filename.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

}  // namespace

// Returns a listening descriptor that the caller must close. bind() creates the socket file itself
// and fails with EADDRINUSE when the path already exists, so an old file has to be gone before
// this is called.
int pelor_unix_create(const std::string& filename)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        flog.ss << "Failed to create socket " << filename;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    sockaddr_un addr = unix_address(filename);
    const char* failed = nullptr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0)
        failed = "Failed to bind socket ";
    else if (listen(fd, 4) < 0)
        failed = "Failed to listen on socket ";
    if (failed) {
        // Logging and close() may both change errno, so the value from bind() or listen() is kept
        // across them.
        int saved = errno;
        flog.ss << failed << filename;
        flog.log(PELOR_LOG_ERR);
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// A nonzero mode makes the descriptor non-blocking and 0 makes it blocking again. FIONBIO reads
// the value through a pointer, hence the local copy.
int pelor_unix_setnb(int fd, int mode)
{
    int on = mode;
    int rc = ioctl(fd, FIONBIO, &on);
    if (rc < 0) {
        int saved = errno;
        flog.ss << "Failed to set FIONBIO mode " << mode << " on fd " << fd;
        flog.log(PELOR_LOG_ERR);
        errno = saved;
    }
    return rc;
}

int pelor_unix_accept(int fd)
{
    for (;;) {
        int sfd = accept(fd, nullptr, nullptr);
        if (sfd >= 0)
            return sfd;
        if (errno == EINTR || errno == EAGAIN)
            continue;
        int saved = errno;
        flog.ss << "Failed to accept on fd " << fd;
        flog.log(PELOR_LOG_ERR);
        errno = saved;
        return -1;
    }
}

// With test_only the call just probes whether a server accepts connections: it logs nothing and
// returns 0 instead of a descriptor, having closed its own. Otherwise the caller owns the
// descriptor returned.
int pelor_unix_connect(const std::string& filename, bool test_only)
{
    if (access(filename.c_str(), W_OK) != 0) {
        if (!test_only) {
            int saved = errno;
            flog.ss << "access " << filename << " failed: " << strerror(saved);
            flog.log(PELOR_LOG_ERR);
            errno = saved;
        }
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        int saved = errno;
        flog.ss << "socket failed: " << strerror(saved);
        flog.log(PELOR_LOG_ERR);
        errno = saved;
        return -1;
    }
    sockaddr_un addr = unix_address(filename);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (rc < 0 && (errno == EINTR || errno == EAGAIN));
    if (rc == 0) {
        if (test_only) {
            close(fd);
            return 0;
        }
        return fd;
    }
    int saved = errno;
    close(fd);
    if (!test_only) {
        flog.ss << "Failed to connect to " << filename << ": " << strerror(saved);
        flog.log(PELOR_LOG_ERR);
    }
    errno = saved;
    return -1;
}

// Loops because send() may take only part of the buffer: if 100 bytes are asked for and 60 are
// taken, the next round starts at p + 60 with 40 left. Yielding on EAGAIN lets the reader run and
// drain a full socket buffer.
ssize_t pelor_unix_send(int fd, const void* buf, size_t size)
{
    const char* p = static_cast<const char*>(buf);
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would end a
        // process that has no handler for it.
        ssize_t n = send(fd, p + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR || errno == EAGAIN) {
            pelor_sys_yield();
            continue;
        }
        if (errno == EPIPE)
            return -1;
        int saved = errno;
        flog.ss << "Failed to send on fd " << fd;
        flog.log(PELOR_LOG_ERR);
        errno = saved;
        return -1;
    }
    return ssize_t(sent);
}

// Returns size once the buffer is full, 0 when the peer closes first, and -1 on error or timeout.
// Bytes that arrived before a close or failure are in buf, and got_out is the only way to learn
// how many. With msecs of 0 or less the deadline is 0, which means no time limit.
ssize_t pelor_unix_recv_nb(int fd, void* buf, size_t size, int msecs, size_t* got_out)
{
    char* p = static_cast<char*>(buf);
    int64_t deadline = msecs > 0 ? MAVO::Sys::time_monotonic_ms() + msecs : 0;
    size_t got = 0;
    ssize_t result = ssize_t(size);
    while (got < size) {
        if (deadline && MAVO::Sys::time_monotonic_ms() > deadline) {
            flog.ss << "timeout of " << msecs << " ms reached receiving on " << fd;
            flog.log(PELOR_LOG_WARN);
            errno = ETIMEDOUT;
            result = -1;
            break;
        }
        // Try first and wait only when nothing is there: the same 1 ms wait slices as polling
        // first, one system call less per message on a busy socket.
        ssize_t n = recv(fd, p + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n == 0) {
            result = 0;
            break;
        }
        if (errno == EAGAIN) {
            pollfd pfd{fd, POLLIN, 0};
            poll(&pfd, 1, 1);
            errno = EAGAIN;
            continue;
        }
        if (errno == EINTR)
            continue;
        int saved = errno;
        if (MAVO::log.level_info()) {
            flog.ss << "failed to recv from fd " << fd;
            flog.log(PELOR_LOG_INFO);
        }
        errno = saved;
        result = -1;
        break;
    }
    if (got_out)
        *got_out = got;
    return result;
}

ssize_t pelor_unix_recv_nb(int fd, void* buf, size_t size, int msecs)
{
    return pelor_unix_recv_nb(fd, buf, size, msecs, nullptr);
}

ssize_t pelor_unix_recv(int fd, void* buf, size_t size) { return pelor_unix_recv_nb(fd, buf, size, 0); }

int pelor_unix_send_fd(int fd, int sendfd)
{
    // On a stream socket the descriptor has to travel with at least one byte of ordinary data, so
    // a dummy byte goes along.
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN counts header and data, while CMSG_SPACE also counts the trailing padding. On
    // 64-bit Linux they are 20 and 24 for one int.
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &sendfd, sizeof(int));
    ssize_t n;
    do {
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && (errno == EAGAIN || errno == EINTR));
    if (n < 0) {
        int saved = errno;
        flog.ss << "Failed to send fd on sfd " << fd;
        flog.log(PELOR_LOG_ERR);
        errno = saved;
        return -1;
    }
    return 0;
}

int pelor_unix_recv_fd(int fd)
{
    char byte = 0;
    iovec iov{&byte, 1};
    // Room for more than the one descriptor a sender may pass, so that extra ones are seen and
    // closed here instead of leaking into the process.
    constexpr size_t max_fds = 16;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_fds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, 0);
    } while (n < 0 && (errno == EINTR || errno == EAGAIN));
    if (n <= 0) {
        if (n == 0)
            errno = ECONNRESET;
        int saved = errno;
        flog.ss << "Failed to recvmsg on fd " << fd;
        flog.log(PELOR_LOG_ERR);
        errno = saved;
        return -1;
    }
    int result = -1;
    int received = 0;
    bool well_formed = true;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
            well_formed = false;
            continue;
        }
        if (cm->cmsg_len != CMSG_LEN(sizeof(int)))
            well_formed = false;
        // The header's share is taken off before dividing: on 64-bit Linux a cmsg_len of 24 gives
        // (24 - 16) / 4 = 2 descriptors.
        size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
            // The kernel has already installed each of these in this process, so the first is kept
            // for the checks below and the others are closed at once.
            if (received++ == 0)
                result = got;
            else
                close(got);
        }
    }
    // Accepts exactly one descriptor in a single, untruncated control message. Anything else
    // closes the one kept and fails with EBADMSG, as does a message that carries no descriptor.
    if (received == 1 && well_formed && !(msg.msg_flags & MSG_CTRUNC) && result >= 0)
        return result;
    if (received > 0) {
        flog.ss << "expected one descriptor on fd " << fd << ", received " << received
                << ((msg.msg_flags & MSG_CTRUNC) ? " (truncated)" : "") << "; closed them";
        flog.log(PELOR_LOG_ERR);
        if (result >= 0)
            close(result);
    }
    errno = EBADMSG;
    return -1;
}
