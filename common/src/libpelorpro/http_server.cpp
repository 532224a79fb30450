// The asynchronous HTTP(S) server: listeners, accept loops and connections.
#include "mavo/http_server.h"

#include <openssl/ssl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/sys.h"

// Runs a TLS server and a plain HTTP server on a boost::asio io_context, each with at most one
// accept pending. A connection reads a request, passes it to the handler, writes the reply and
// closes; a TLS connection can instead exchange raw blocks of a fixed size, one after another.
// Each step is started from the completion of the one before, so reads and writes on a connection
// do not overlap. Completion handlers hold a shared_ptr to their connection, which dies once no
// step is pending. Log text is collected in flog.ss and sent by flog.log with a level.
static MAVO::Log_func flog("", "");

namespace MAVO {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// OpenSSL reads this as an order of preference, and an entry with '!' removes its ciphers for
// good, wherever they were named. So !3DES also drops the DES-CBC3 suites listed earlier. The list
// governs TLS 1.2 and below; TLS 1.3 suites are set separately.
const char cipher_list[] =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA256:"
    "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:"
    "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256:AES256-SHA:AES128-SHA:"
    "DES-CBC3-SHA:HIGH:!aNULL:!eNULL:!EXPORT:!DES:!MD5:!PSK:!RC4:!3DES";

void ignore_info(const SSL*, int, int) {}

// ETCPATH may be null or empty until pelor_set_paths has run, so it is read again after that call.
// No separator is added, which is why names passed in begin with '/'.
std::string etc_file(const char* name) {
    std::string dir = ETCPATH ? ETCPATH : "";
    if (dir.empty()) {
        pelor_set_paths();
        dir = ETCPATH ? ETCPATH : "";
    }
    return dir + name;
}

// Accept errors that come from running out of descriptors clear up only when some are
// released, so the next accept waits a moment instead of spinning.
bool out_of_descriptors(const boost::system::error_code& error) {
    // no_descriptors is EMFILE, the limit of this process; ENFILE, the limit of the whole system,
    // has no asio name and is compared by number.
    return error == asio::error::no_descriptors || error.value() == ENFILE;
}

constexpr auto accept_retry_pause = std::chrono::milliseconds(100);
constexpr auto tls_shutdown_timeout = std::chrono::seconds(5);

void warn_if_open(bool open, const std::string& port) {
    if (!open)
        return;
    flog.ss << "listening on every address at port " << port
            << ": this API is open to the network (PELOR_DBG_ACCEPT_FROM_ANY)";
    flog.log(PELOR_LOG_WARN);
}

}  // namespace

// ---------------------------------------------------------------- TLS listener

Https_server::Https_server(const std::string& host, const std::string& port,
                           asio::io_context& service)
    : m_service(service), m_acceptor(service), m_context(asio::ssl::context::sslv23) {
    // Problems with the TLS settings or files throw out of this constructor. A failure to listen,
    // further down, is just logged and leaves m_listening unset, so the program can go on without
    // this server.
    m_context.set_options(asio::ssl::context::default_workarounds);
    if (SSL_CTX_set_cipher_list(m_context.native_handle(), cipher_list) != 1)
        throw std::runtime_error("cannot set the TLS cipher list");
    // Must be installed before use_private_key_file, because an encrypted key asks for its
    // passphrase while it is being loaded.
    m_context.set_password_callback(
        [this](std::size_t, asio::ssl::context::password_purpose) { return get_password(); });
    SSL_CTX_set_info_callback(m_context.native_handle(), ignore_info);

    const std::string pem = etc_file("/mavotevod-server.pem");
    const std::string dh = etc_file("/mavotevod-dh2048.pem");
    if (!file_exists(pem))
        throw std::runtime_error(pem + " not found");
    if (!file_exists(dh))
        throw std::runtime_error(dh + " not found");
    // One file supplies both the certificate chain and the private key, so it must contain both.
    // The DH parameters loaded after them serve the DHE suites in cipher_list.
    m_context.use_certificate_chain_file(pem);
    m_context.use_private_key_file(pem, asio::ssl::context::pem);
    m_context.use_tmp_dh_file(dh);

    try {
        tcp::endpoint endpoint;
        if (host == "*") {
            // No resolver is involved here, so the port must be given in digits; a service name
            // works only in the other branch.
            endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(atoi(port.c_str())));
        } else {
            tcp::resolver resolver(service);
            auto results = resolver.resolve(host, port, tcp::resolver::address_configured);
            // Only the first address found is used, even if the host name has several. A failed
            // lookup throws and ends in the catch below.
            endpoint = *results.begin();
        }
        m_acceptor.open(endpoint.protocol());
        // Has to come before bind to take effect. It lets a restarted server take the port while
        // old connections still linger in TIME_WAIT.
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen(4096);
        // Set only once listen has succeeded; the constructor of Https_async_server reads it to
        // decide whether to accept.
        m_listening = true;
        warn_if_open(host == "*", port);
    } catch (const std::exception& e) {
        flog.ss << "failed to initialize https server " << host << ":" << port << ": "
                << e.what();
        flog.log(PELOR_LOG_ERR);
        // Releases a socket that was opened before bind or listen failed. The error_code form
        // keeps close from throwing inside the catch.
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
    }
}

std::string Https_server::get_password() const {
    return MAVO::env->get_def(https_key_passphrase_key, https_key_passphrase_default);
}

// ---------------------------------------------------------------- TLS accept loop

Https_async_server::Https_async_server(Http_request_handler& handler, const std::string& host,
                                       const std::string& port, asio::io_context& service,
                                       Raw_args* raw_args)
    : Https_server(host, port, service), m_handler(handler), m_raw_args(raw_args),
      m_retry_timer(service) {
    if (m_listening)
        start_accept();
}

// The connection is created first because accept needs a socket to fill, and the handler's copy of
// the pointer keeps it alive meanwhile. The server itself is captured as a plain this, so it must
// outlive its pending handlers.
void Https_async_server::start_accept() {
    auto connection = std::make_shared<Ssl_connection>(m_service, m_context, m_handler, m_raw_args);
    m_acceptor.async_accept(connection->socket(),
                            [this, connection](const boost::system::error_code& error) {
                                handle_accept(connection, error);
                            });
}

void Https_async_server::handle_accept(std::shared_ptr<Ssl_connection> connection,
                                       const boost::system::error_code& error) {
    // The error is tested first, so an aborted accept returns without reading m_acceptor.
    if (error == asio::error::operation_aborted || !m_acceptor.is_open())
        return;  // the server is going away
    if (!error) {
        connection->start();
        start_accept();
        return;
    }
    // One failed accept must not end the service: log it and accept again.
    flog.ss << "https accept failed: " << error.message();
    flog.log(PELOR_LOG_ERR);
    connection.reset();
    if (out_of_descriptors(error)) {
        m_retry_timer.expires_after(accept_retry_pause);
        // No accept is pending during the pause; this timer alone restarts the loop. A cancelled
        // wait arrives with an error set and starts nothing.
        m_retry_timer.async_wait([this](const boost::system::error_code& e) {
            if (!e)
                start_accept();
        });
    } else {
        start_accept();
    }
}

// ---------------------------------------------------------------- TLS connection

Ssl_connection::Ssl_connection(asio::io_context& service, asio::ssl::context& context,
                               Http_request_handler& handler, Raw_args* raw_args)
    : m_socket(service, context), m_handler(handler), m_raw_args(raw_args),
      m_shutdown_timer(service) {}

// Closes a reply file whose sending was cut short, for example by a write error. send_response
// sets fp to null after closing it, so it is not closed twice.
Ssl_connection::~Ssl_connection() {
    if (m_raw_reply.fp()) {
        fclose(m_raw_reply.fp());
        m_raw_reply.fp() = nullptr;
    }
}

// shared_from_this needs an owning shared_ptr, so this cannot be done in the constructor;
// start_accept creates the connection with make_shared.
void Ssl_connection::start() {
    auto self = shared_from_this();
    m_socket.async_handshake(asio::ssl::stream_base::server,
                             [self](const boost::system::error_code& error) {
                                 self->handle_handshake(error);
                             });
}

void Ssl_connection::handle_handshake(const boost::system::error_code& error) {
    if (error) {
        if (MAVO::log.level_info()) {
            flog.ss << "https handshake failed: " << error.message();
            flog.log(PELOR_LOG_INFO);
        }
        return;  // the last reference goes with this handler
    }
    read_request();
}

void Ssl_connection::read_request() {
    auto self = shared_from_this();
    auto on_read = [self](const boost::system::error_code& error, std::size_t bytes) {
        self->handle_read(error, bytes);
    };
    // In buffer mode the bytes go straight into the caller's memory at offset m_total. The length
    // passed is what is still missing, so a read cannot run past the end of the block.
    if (raw_buffer_mode()) {
        m_socket.async_read_some(
            asio::buffer(m_raw_args->data + m_total, m_raw_args->size - m_total), on_read);
    } else if (raw_file_mode()) {
        // Never asks for more than the block still lacks. With 1000 bytes due and a larger
        // m_buffer, want is 1000, so m_total lands exactly on the size that handle_raw_bytes
        // compares with.
        std::uint64_t want = std::min<std::uint64_t>(m_raw_args->size - m_total, m_buffer.size());
        m_socket.async_read_some(asio::buffer(m_buffer.data(), want), on_read);
    } else {
        m_socket.async_read_some(asio::buffer(m_buffer), on_read);
    }
}

void Ssl_connection::handle_read(const boost::system::error_code& error, std::size_t bytes) {
    // The peer closing the stream also arrives as an error. Returning without a new operation lets
    // go of the last reference, and the connection is destroyed.
    if (error)
        return;
    if (raw_mode())
        handle_raw_bytes(bytes);
    else
        handle_http_bytes(bytes);
}

void Ssl_connection::handle_raw_bytes(std::size_t bytes) {
    if (raw_file_mode()) {
        if (fwrite(m_buffer.data(), 1, bytes, m_raw_args->file) != bytes) {
            flog.ss << "writing raw data failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            close();
            return;
        }
    }
    m_total += bytes;
    flog.ss << (raw_file_mode() ? "file got " : "got ") << bytes << ", now have " << m_total;
    flog.log(PELOR_LOG_WARN);
    if (m_total == m_raw_args->size) {
        // Reset before anything else is started, so the next block is stored from offset 0 again.
        m_total = 0;
        m_handler.handle_raw(m_raw_reply);
        // True means that send_response has taken over, and handle_write resumes reading when the
        // reply is out. Reading here as well would put two operations on m_buffer at once.
        if (send_response())
            return;
    }
    read_request();
}

void Ssl_connection::handle_http_bytes(std::size_t bytes) {
    // The headers were parsed in an earlier read, so these bytes are body and must not reach the
    // parser. With 1000 expected, 400 held and 700 arriving, 600 are appended and the rest is
    // dropped.
    if (m_reading_body) {
        std::uint64_t missing = m_body_expected - m_request.content.size();
        m_request.content.append(m_buffer.data(), std::min<std::uint64_t>(missing, bytes));
        if (m_request.content.size() < m_body_expected)
            read_request();
        else
            handle_request();
        return;
    }
    boost::tribool result;
    char* rest;
    std::tie(result, rest) =
        m_parser.parse(m_request, m_buffer.data(), m_buffer.data() + bytes);
    // A tribool needs three branches: when it is indeterminate, both result and !result test
    // false, and the last branch reads more.
    if (result) {
        // rest points into m_buffer, which the next read overwrites, so the start of the body is
        // copied now.
        m_request.content.assign(rest, m_buffer.data() + bytes);
        // A declared body that did not fit this read is read to its length (with a cap)
        // before the handler runs, so the handler never sees half a body.
        for (const Header& h : m_request.headers) {
            if (strcasecmp(h.name.c_str(), "Content-Length") != 0)
                continue;
            char* end = nullptr;
            errno = 0;
            unsigned long long length = strtoull(h.value.c_str(), &end, 10);
            // errno, cleared above, reports overflow; end shows a value without digits or with
            // trailing text such as "12abc". The '-' is checked by hand because strtoull accepts a
            // sign and would wrap -1 to a huge number.
            if (errno || end == h.value.c_str() || *end || h.value[0] == '-')
                break;  // unreadable: taken as it came, as before
            const int cap = MAVO::env->get_int(https_max_body_key, https_max_body_default);
            // A negative cap counts as 0; cast directly, -1 would become the largest value and
            // lift the limit. With a cap of 0 a length of 0 still passes and 1 is refused.
            if (length > static_cast<unsigned long long>(cap < 0 ? 0 : cap)) {
                flog.ss << "request body of " << length << " bytes is above the limit of " << cap;
                flog.log(PELOR_LOG_WARN);
                m_reply = Reply::stock_reply(Reply::bad_request);
                write_reply();
                return;
            }
            if (m_request.content.size() < length) {
                m_body_expected = length;
                m_reading_body = true;
                read_request();
                return;
            }
            break;
        }
        handle_request();
    } else if (!result) {
        m_reply = Reply::stock_reply(Reply::bad_request);
        write_reply();
    } else {
        read_request();
    }
}

void Ssl_connection::handle_request() {
    m_reading_body = false;
    // The handler must have filled m_reply by the time it returns, since the status is logged and
    // the reply written right after.
    int rc = m_handler.handle_http_request(m_request, m_reply);
    flog.ss << "HTTP " << hide_query_secrets(m_request.uri) << " --> " << m_reply.status << " (" << rc << ")";
    flog.log(PELOR_LOG_NOTE);
    write_reply();
}

void Ssl_connection::write_reply() {
    auto self = shared_from_this();
    // The buffers refer to m_reply, a member, so self keeps both the socket and the reply alive
    // until handle_write runs.
    asio::async_write(m_socket, m_reply.to_buffers(),
                      [self](const boost::system::error_code& error, std::size_t) {
                          self->handle_write(error);
                      });
}

// Sends the next part of a raw reply: first the buffers held in memory, then the file in chunks,
// one part per call. False means nothing is left, so the caller may read again; true means the
// caller must start nothing.
bool Ssl_connection::send_response() {
    auto self = shared_from_this();
    auto on_write = [self](const boost::system::error_code& error, std::size_t) {
        self->handle_write(error);
    };
    if (!m_raw_reply.empty()) {
        asio::async_write(m_socket, m_raw_reply.to_buffers(), on_write);
        // async_write keeps its own copy of the buffer list but not of the bytes, so the data must
        // stay valid past this clear until handle_write runs.
        m_raw_reply.clear();
        return true;
    }
    if (m_raw_reply.size() == 0 || !m_raw_reply.fp())
        return false;
    // If m_buffer held 8192 bytes, a file of 20000 would go out in chunks of 8192, 8192 and 3616.
    std::size_t amount =
        static_cast<std::size_t>(std::min<std::uint64_t>(m_raw_reply.size(), m_buffer.size()));
    std::size_t got = fread(m_buffer.data(), 1, amount, m_raw_reply.fp());
    if (got != amount) {
        // The file shrank under us: this connection cannot send what it announced, but the
        // program goes on.
        flog.ss << "In bool MAVO::Ssl_connection::send_response(): fread returned " << got
                << " instead of " << amount;
        flog.log(PELOR_LOG_ERR);
        fclose(m_raw_reply.fp());
        m_raw_reply.fp() = nullptr;
        m_raw_reply.size() = 0;
        close();
        return true;
    }
    asio::async_write(m_socket, asio::buffer(m_buffer.data(), amount), on_write);
    // Counted down when the write starts, not when it ends. After the last chunk the file can be
    // closed at once, because the bytes already sit in m_buffer.
    m_raw_reply.size() -= amount;
    if (m_raw_reply.size() == 0) {
        fclose(m_raw_reply.fp());
        m_raw_reply.fp() = nullptr;
    }
    return true;
}

void Ssl_connection::handle_write(const boost::system::error_code& error) {
    if (error)
        return;
    // An HTTP connection carries one reply and is then shut down. A raw connection skips this,
    // sends any remaining parts and goes back to reading.
    if (!m_raw_args || !raw_mode()) {
        // Tell the peer the reply is complete (close_notify) before the socket goes, so a
        // client reading to the end of the stream does not see a truncation.
        // A peer that never answers the close is cut off after a while.
        auto self = shared_from_this();
        m_shutdown_timer.expires_after(tls_shutdown_timeout);
        // If the peer answers in time, the shutdown handler cancels this wait, which then reports
        // an error and does nothing. Otherwise close() ends the pending shutdown, whose handler
        // calls close() again.
        m_shutdown_timer.async_wait([self](const boost::system::error_code& e) {
            if (!e)
                self->close();
        });
        m_socket.async_shutdown([self](const boost::system::error_code&) {
            self->m_shutdown_timer.cancel();
            self->close();
        });
        return;
    }
    if (!send_response())
        read_request();
}

// May run twice on one connection, after the timeout and after the shutdown. The error_code forms
// keep the second call from throwing on a socket already closed.
void Ssl_connection::close() {
    boost::system::error_code ignored;
    m_socket.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.lowest_layer().close(ignored);
}

// ---------------------------------------------------------------- plain listener

Http_server::Http_server(bool any, const std::string& port, asio::io_context& service)
    : m_service(service), m_acceptor(service) {
    // Nothing is caught here, so a failed lookup, bind or listen throws out of the constructor.
    // Http_async_server can therefore start accepting without asking whether the server listens.
    tcp::endpoint endpoint;
    if (any) {
        endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(atoi(port.c_str())));
    } else {
        tcp::resolver resolver(service);
        // Binding to the loopback address makes the server reachable from this machine only.
        endpoint = *resolver.resolve("127.0.0.1", port, tcp::resolver::address_configured).begin();
    }
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(4096);
    warn_if_open(any, port);
}

Http_async_server::Http_async_server(Http_request_handler& handler, bool any,
                                     const std::string& port, asio::io_context& service)
    : Http_server(any, port, service), m_handler(handler), m_retry_timer(service) {
    start_accept();
}

void Http_async_server::start_accept() {
    auto connection = std::make_shared<Tcp_connection>(m_service, m_handler);
    m_acceptor.async_accept(connection->socket(),
                            [this, connection](const boost::system::error_code& error) {
                                handle_accept(connection, error);
                            });
}

void Http_async_server::handle_accept(std::shared_ptr<Tcp_connection> connection,
                                      const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted || !m_acceptor.is_open())
        return;
    if (!error) {
        connection->start();
    } else {
        flog.ss << "http accept failed: " << error.message();
        flog.log(PELOR_LOG_ERR);
        if (out_of_descriptors(error)) {
            m_retry_timer.expires_after(accept_retry_pause);
            m_retry_timer.async_wait([this](const boost::system::error_code& e) {
                if (!e)
                    start_accept();
            });
            // The timer will start the next accept; falling through would leave two pending.
            return;
        }
    }
    start_accept();
}

// ---------------------------------------------------------------- plain connection

Tcp_connection::Tcp_connection(asio::io_context& service, Http_request_handler& handler)
    : m_socket(service), m_handler(handler) {}

void Tcp_connection::start() {
    boost::system::error_code ignored;
    m_socket.non_blocking(true, ignored);
    read_more();
}

// m_buffer is reused for each read. That works because handle_read has parsed its contents into
// m_request before it calls this again.
void Tcp_connection::read_more() {
    auto self = shared_from_this();
    m_socket.async_read_some(asio::buffer(m_buffer),
                             [self](const boost::system::error_code& error, std::size_t bytes) {
                                 self->handle_read(error, bytes);
                             });
}

void Tcp_connection::handle_read(const boost::system::error_code& error, std::size_t bytes) {
    if (error)
        return;
    boost::tribool result;
    // m_parser and m_request carry a half-read request over to the next read. The pointer to the
    // bytes after the headers is dropped here, unlike in the TLS connection, which uses it to
    // collect the body.
    std::tie(result, std::ignore) =
        m_parser.parse(m_request, m_buffer.data(), m_buffer.data() + bytes);
    if (result) {
        m_handler.handle_http_request(m_request, m_reply);
    } else if (!result) {
        m_reply = Reply::stock_reply(Reply::bad_request);
    } else {
        read_more();
        return;
    }
    auto self = shared_from_this();
    asio::async_write(m_socket, m_reply.to_buffers(),
                      [self](const boost::system::error_code& e, std::size_t) {
                          self->handle_write(e);
                      });
}

// The plain connection also ends after one reply. On a write error nothing is closed here; the
// socket closes when the connection is destroyed with its last handler.
void Tcp_connection::handle_write(const boost::system::error_code& error) {
    if (!error) {
        boost::system::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
}

}  // namespace MAVO
