#include "mavo/smart_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>

#include "mavo/debug.h"
#include "mavo/env.h"

static MAVO::Log_func flog("", "");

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

}  // namespace

Socket::Socket(asio::ssl::context* context) : m_timer(m_io)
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

void Socket::arm_timer()
{
    m_timer.expires_after(std::chrono::seconds(get_timeout_interval()));
}

template <class Start>
int Socket::run(Op op, int timeout, Start start)
{
    const char* signature = op == Op::send   ? "int MAVO::Smart::Socket::send(const void*, size_t)"
                            : op == Op::recv ? "int MAVO::Smart::Socket::recv(char*, size_t)"
                                             : "int MAVO::Smart::Socket::handshake()";
    m_rv = 0;
    m_io.restart();
    // Shared with the handlers: whichever of completion and deadline comes first decides.
    auto done = std::make_shared<bool>(false);
    bool timed_out = false;
    std::function<void(const boost::system::error_code&)> on_timer;
    on_timer = [this, done, &timed_out, &on_timer](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted || *done)
            return;
        if (std::chrono::steady_clock::now() < m_deadline) {
            arm_timer();
            m_timer.async_wait(on_timer);
            return;
        }
        *done = true;
        timed_out = true;
        flog.ss << "socket operation timed out, fd " << native();
        flog.log(PELOR_LOG_WARN);
        m_rv = -98;
        m_connected = false;
        m_io.stop();
    };
    try {
        start(done);
        // Most operations complete at once (data already buffered, room to write): those need
        // no timer at all.
        m_io.poll();
        if (!*done) {
            if (timeout != 0) {
                m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
                arm_timer();
                m_timer.async_wait(on_timer);
            }
            m_io.run();
        }
    } catch (const std::exception& e) {
        flog.ss << "caught " << e.what() << " in " << signature;
        flog.log(PELOR_LOG_ERR);
        m_connected = false;
        m_rv = -1;
    }
    *done = true;
    boost::system::error_code ec;
    m_timer.cancel();
    if (timed_out || !m_connected) {
        // Let the abandoned operation's handler run (it sees `done`) so nothing stays queued.
        tcp().cancel(ec);
        m_io.restart();
        try {
            m_io.poll();
        } catch (const std::exception&) {
        }
    }
    if (m_connected)
        return 0;
    return m_rv ? m_rv : -1;
}

int Socket::send(const void* data, size_t n)
{
    if (!m_connected) {
        flog.ss << "cannot send when disconnected";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    dump_head("will send", data, n);
    int timeout = get_timeout_interval();
    if (m_next_timeout >= 0) {
        timeout = m_next_timeout;
        m_next_timeout = -1;
    }
    return run(Op::send, timeout, [this, data, n](std::shared_ptr<bool> done) {
        auto handler = [this, done](const boost::system::error_code& ec, size_t) {
            if (*done)
                return;
            *done = true;
            if (ec) {
                m_connected = false;
                m_rv = -1;
            }
            m_io.stop();
        };
        if (m_ssl)
            asio::async_write(*m_stream, asio::buffer(data, n), handler);
        else
            asio::async_write(*m_plain, asio::buffer(data, n), handler);
    });
}

int Socket::recv(char* buffer, size_t n)
{
    if (!m_connected) {
        flog.ss << "cannot recv when disconnected";
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    int timeout = get_timeout_interval();
    if (m_next_timeout >= 0) {
        timeout = m_next_timeout;
        m_next_timeout = -1;
    }
    m_bytes = 0;
    return run(Op::recv, timeout, [this, buffer, n](std::shared_ptr<bool> done) {
        auto handler = [this, done, buffer](const boost::system::error_code& ec, size_t bytes) {
            if (*done)
                return;
            *done = true;
            if (ec) {
                m_connected = false;
                m_rv = -1;
                m_bytes = 0;
            } else {
                m_bytes = bytes;
                dump_head("received", buffer, bytes);
            }
            m_io.stop();
        };
        if (m_ssl)
            asio::async_read(*m_stream, asio::buffer(buffer, n), handler);
        else
            asio::async_read(*m_plain, asio::buffer(buffer, n), handler);
    });
}

int Socket::handshake()
{
    if (!m_ssl) {
        set_connected(true);
        return 0;
    }
    boost::system::error_code result;
    // The handshake's own outcome decides; run() only bounds it.
    m_connected = true;
    int rv = run(Op::handshake, get_timeout_interval(), [this, &result](std::shared_ptr<bool> done) {
        m_stream->async_handshake(asio::ssl::stream_base::server,
                                  [this, done, &result](const boost::system::error_code& ec) {
                                      if (*done)
                                          return;
                                      *done = true;
                                      result = ec;
                                      if (ec) {
                                          m_connected = false;
                                          m_rv = -1;
                                      }
                                      m_io.stop();
                                  });
    });
    if (rv != 0) {
        if (result) {
            flog.ss << "handshake failed: " << result.message() << ": " << result.value();
        } else {
            flog.ss << "handshake failed: timed out: " << rv;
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
    m_connected = true;
    int rv = run(Op::handshake, get_timeout_interval(), [this](std::shared_ptr<bool> done) {
        m_stream->async_handshake(asio::ssl::stream_base::client, [this, done](const boost::system::error_code& ec) {
            if (*done)
                return;
            *done = true;
            if (ec) {
                m_connected = false;
                m_rv = -1;
            }
            m_io.stop();
        });
    });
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
