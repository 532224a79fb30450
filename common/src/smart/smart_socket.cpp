#include "mavo/smart_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>

#include "mavo/debug.h"
#include "mavo/env.h"

// Sockets of one process may handshake on several threads at once: each thread composes its
// lines in a stream of its own, so that two lines never mix.
static thread_local MAVO::Log_func flog("", "");

namespace MAVO {
namespace Smart {

namespace asio = boost::asio;
using asio::ip::tcp;

int Socket::s_interval = 0;

namespace {

constexpr const char* timeout_key = "PELOR_MAVOSMART_TIMEOUT";
constexpr int timeout_default = 20;

// Only frame headers: the text and payload of a message may hold credentials and user data.
void dump_head(const char* title, const void* data, size_t n)
{
    static const char magic[8] = {'m', 'a', 'v', 'o', 's', 'm', 'a', 'r'};
    if (MAVO::log.level() >= PELOR_LOG_INFO && n >= sizeof(magic) && memcmp(data, magic, sizeof(magic)) == 0)
        MAVO::log.data(title, data, (ssize_t)std::min<size_t>(n, 16));
}

bool is_ip_address(const std::string& host)
{
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The TLS session's transport: the connection's descriptor, never blocking (the socket waits
// with its own deadline) and never raising SIGPIPE when the peer has gone away.
int bio_fd(BIO* b)
{
    return (int)reinterpret_cast<intptr_t>(BIO_get_data(b));
}

int bio_write(BIO* b, const char* data, int n)
{
    BIO_clear_retry_flags(b);
    ssize_t r;
    do
        r = ::send(bio_fd(b), data, (size_t)n, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(b);
    return (int)r;
}

int bio_read(BIO* b, char* data, int n)
{
    BIO_clear_retry_flags(b);
    ssize_t r;
    do
        r = ::recv(bio_fd(b), data, (size_t)n, MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(b);
    return (int)r;
}

int bio_puts(BIO* b, const char* text)
{
    return bio_write(b, text, (int)strlen(text));
}

long bio_ctrl(BIO* b, int cmd, long, void* ptr)
{
    if (cmd == BIO_C_GET_FD) {
        if (ptr)
            *static_cast<int*>(ptr) = bio_fd(b);
        return bio_fd(b);
    }
    // Nothing is buffered here; every other control is "not supported".
    return cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_DUP ? 1 : 0;
}

BIO_METHOD* socket_bio()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "mavo smart socket");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_puts(m, bio_puts);
            BIO_meth_set_ctrl(m, bio_ctrl);
        }
        return m;
    }();
    return method;
}

// The handshake's error as the TLS stream would have reported it.
boost::system::error_code tls_error(int ssl_error)
{
    unsigned long e = ERR_get_error();
    if (e != 0)
        return boost::system::error_code((int)e, asio::error::get_ssl_category());
    if (ssl_error == SSL_ERROR_SYSCALL && errno != 0)
        return boost::system::error_code(errno, boost::system::system_category());
    return asio::ssl::error::stream_truncated;
}

}  // namespace

Socket::Socket(asio::ssl::context* context)
{
    if (context) {
        m_stream = std::make_unique<ssl_stream>(m_io, *context);
        m_ssl = true;
    } else {
        m_plain = std::make_shared<tcp::socket>(m_io);
    }
    if (s_interval == 0)
        set_timeout_interval();
}

Socket::~Socket()
{
    boost::system::error_code ec;
    if (m_stream) {
        m_stream->lowest_layer().close(ec);
        m_stream.reset();
    }
    m_own_context.reset();
    if (m_plain)
        m_plain->close(ec);
}

void Socket::set_timeout_interval()
{
    int value = MAVO::env->get_int(timeout_key, timeout_default);
    if (value > 4) {
        s_interval = value;
        flog.ss << "timeout interval set to " << value << " seconds";
        flog.log(PELOR_LOG_INFO);
    } else {
        s_interval = timeout_default;
        flog.ss << timeout_key << " is too small, will use " << timeout_default;
        flog.log(PELOR_LOG_WARN);
    }
}

int Socket::get_timeout_interval()
{
    if (s_interval == 0)
        set_timeout_interval();
    return s_interval;
}

void Socket::set_connected(bool connected)
{
    m_connected = connected;
    MAVO::log.printf(PELOR_LOG_VERBOSE, "now %sconnected", connected ? "" : "dis");
}

int Socket::native()
{
    return m_stream ? (int)m_stream->lowest_layer().native_handle() : 0;
}

tcp::socket& Socket::tcp()
{
    return m_stream ? m_stream->next_layer() : *m_plain;
}

int Socket::fd()
{
    return (int)tcp().native_handle();
}

int Socket::next_timeout()
{
    int timeout = get_timeout_interval();
    if (m_next_timeout >= 0) {
        timeout = m_next_timeout;
        m_next_timeout = -1;
    }
    return timeout;
}

void Socket::start_clock(int timeout)
{
    m_rv = 0;
    m_has_deadline = timeout != 0;
    if (m_has_deadline)
        m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
}

Socket::Wait Socket::wait(short events)
{
    for (;;) {
        int ms = -1;
        if (m_has_deadline) {
            auto left = m_deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return Wait::timed_out;
            // Rounded up: a poll that ends just before the deadline would only poll again.
            ms = (int)std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX);
        }
        pollfd p{fd(), events, 0};
        int r = ::poll(&p, 1, ms);
        // Errors and hang-ups count as ready: the next attempt reports them.
        if (r > 0)
            return Wait::ready;
        if (r < 0 && errno != EINTR)
            return Wait::failed;
    }
}

int Socket::fail(Wait why)
{
    if (why == Wait::timed_out) {
        flog.ss << "socket operation timed out, fd " << native();
        flog.log(PELOR_LOG_WARN);
        m_rv = -98;
    } else {
        m_rv = -1;
    }
    m_connected = false;
    return m_rv;
}

int Socket::transfer(Op op, char* data, size_t n)
{
    size_t done = 0;
    // A read right after a write is mostly the wait for an answer: nothing can have arrived
    // that the TLS session holds already, so waiting first spares a read that would only fail.
    bool answer = op == Op::recv && m_sent_last && n > 0 && !(m_ssl && SSL_has_pending(m_stream->native_handle()));
    m_sent_last = op == Op::send;
    if (answer) {
        Wait w = wait(POLLIN);
        if (w != Wait::ready)
            return fail(w);
    }
    while (done < n) {
        short events;
        if (m_ssl) {
            SSL* ssl = m_stream->native_handle();
            int want = (int)std::min<size_t>(n - done, INT_MAX);
            ERR_clear_error();
            int r = op == Op::send ? SSL_write(ssl, data + done, want) : SSL_read(ssl, data + done, want);
            if (r > 0) {
                done += (size_t)r;
                continue;
            }
            int e = SSL_get_error(ssl, r);
            ERR_clear_error();
            // Either direction may wait on either event (a read may have to answer the peer).
            if (e == SSL_ERROR_WANT_READ)
                events = POLLIN;
            else if (e == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            else
                return fail(Wait::failed);
        } else {
            ssize_t r = op == Op::send ? ::send(fd(), data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                                       : ::recv(fd(), data + done, n - done, MSG_DONTWAIT);
            if (r > 0) {
                done += (size_t)r;
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return fail(Wait::failed);
            events = op == Op::send ? POLLOUT : POLLIN;
        }
        Wait w = wait(events);
        if (w != Wait::ready)
            return fail(w);
    }
    return 0;
}

int Socket::send(const void* data, size_t n)
{
    if (!m_connected) {
        flog.ss << "cannot send when disconnected";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    dump_head("will send", data, n);
    start_clock(next_timeout());
    return transfer(Op::send, const_cast<char*>(static_cast<const char*>(data)), n);
}

int Socket::recv(char* buffer, size_t n)
{
    if (!m_connected) {
        flog.ss << "cannot recv when disconnected";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    start_clock(next_timeout());
    m_bytes = 0;
    int rv = transfer(Op::recv, buffer, n);
    if (rv == 0) {
        m_bytes = n;
        dump_head("received", buffer, n);
    }
    return rv;
}

int Socket::tls_handshake(bool server, boost::system::error_code& ec)
{
    SSL* ssl = m_stream->native_handle();
    BIO* bio = BIO_new(socket_bio());
    if (!bio) {
        ec = asio::error::no_memory;
        return fail(Wait::failed);
    }
    BIO_set_data(bio, reinterpret_cast<void*>((intptr_t)fd()));
    BIO_set_init(bio, 1);
    // The session reads and writes the descriptor itself from here on (the stream's own
    // memory pair is released). No reading ahead: what the session has not asked for stays in
    // the kernel, where callers that wait on the descriptor (the branch's control link, the
    // connection check) see it.
    SSL_set_bio(ssl, bio, bio);
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    if (server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    start_clock(get_timeout_interval());
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(ssl);
        if (r == 1)
            return 0;
        int e = SSL_get_error(ssl, r);
        short events;
        if (e == SSL_ERROR_WANT_READ) {
            events = POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            events = POLLOUT;
        } else {
            ec = tls_error(e);
            ERR_clear_error();
            return fail(Wait::failed);
        }
        Wait w = wait(events);
        if (w != Wait::ready) {
            if (w == Wait::failed)
                ec = boost::system::error_code(errno, boost::system::system_category());
            return fail(w);
        }
    }
}

int Socket::handshake()
{
    if (!m_ssl) {
        set_connected(true);
        return 0;
    }
    boost::system::error_code result;
    if (tls_handshake(true, result) != 0) {
        if (result) {
            flog.ss << "handshake failed: " << result.message() << ": " << result.value();
        } else {
            flog.ss << "handshake failed: timed out: " << m_rv;
        }
        flog.log(PELOR_LOG_ERR);
        m_connected = false;
        return -1;
    }
    set_connected(true);
    return 0;
}

int Socket::handshake(int fd, const std::string& host)
{
    flog.ss << "MAVO::Smart::Client::handshake m_ssl: " << m_ssl;
    flog.log(PELOR_LOG_DBG);
    try {
        m_own_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        m_own_context->set_default_verify_paths();
        m_own_context->set_verify_mode(asio::ssl::verify_peer);
        m_stream = std::make_unique<ssl_stream>(m_io, *m_own_context);
        m_stream->lowest_layer().assign(tcp::v4(), fd);
    } catch (const std::exception& e) {
        flog.ss << "ssl handshake failed: " << e.what();
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    m_ssl = true;
    SSL* ssl = m_stream->native_handle();
    bool name_ok;
    if (is_ip_address(host)) {
        name_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        name_ok = !host.empty() && SSL_set1_host(ssl, host.c_str()) == 1 &&
                  SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    if (!name_ok) {
        flog.ss << "ssl handshake failed";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    boost::system::error_code ec;
    int rv = tls_handshake(false, ec);
    if (rv != 0) {
        flog.ss << "ssl handshake failed";
        flog.log(PELOR_LOG_ERR);
        m_connected = false;
        return -1;
    }
    set_connected(true);
    return 0;
}

}  // namespace Smart
}  // namespace MAVO
