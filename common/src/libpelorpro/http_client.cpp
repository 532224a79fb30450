#include "mavo/http_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "mavo/aes.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/host.h"
#include "mavo/tcp.h"
#include "svc_setting.h"

// Per thread: requests run on several threads at once, and a shared stream would mix (and
// corrupt) their lines.
static thread_local MAVO::Log_func flog("", "");

namespace MAVO {
namespace Http {

namespace {

typedef unsigned socket_t;
constexpr socket_t not_connected = ~socket_t(0);
constexpr size_t line_buffer_size = 1024;
constexpr size_t eof_piece = 8192;
constexpr long long default_max_body = 1LL << 30;

// --- Transport helpers ---------------------------------------------------------------------

int tcp_connect(const std::string& host, const std::string& port, socket_t& fd, int timeout_ms)
{
    int rc = pelor_tcp_connect_timed(host, static_cast<unsigned short>(atoi(port.c_str())), timeout_ms);
    if (rc < 0)
        return rc;
    fd = static_cast<socket_t>(rc);
    return 0;
}

ssize_t tcp_send(socket_t fd, const char* buf, size_t size) { return pelor_tcp_send(int(fd), buf, size); }

int tcp_set_blocking(socket_t fd, bool blocking) { return pelor_tcp_setnb(int(fd), blocking ? 0 : 1); }

void tcp_close_socket(socket_t fd) { close(int(fd)); }

std::string tcp_last_err() { return strerror(errno); }

bool contains(const Headers_t& map, const std::string& key) { return map.find(key) != map.end(); }

bool has_ctl(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Caller-made header lines: each must end in "\r\n" and hold no other CR, LF or NUL, and
// none may be empty (that would end the header early).
bool valid_req_head(const std::string& head)
{
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos || has_ctl(head.substr(pos, end - pos)))
            return false;
        pos = end + 2;
    }
    return true;
}

// A TLS write to a peer that has gone away must not end the process with SIGPIPE: the signal
// is blocked on this thread for the call and a SIGPIPE it raised is consumed.
class Sigpipe_guard {
public:
    Sigpipe_guard()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~Sigpipe_guard()
    {
        if (!m_was_pending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                sigtimedwait(&m_pipe, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_pipe, m_old;
    bool m_was_pending = false;
};

// --- One request ----------------------------------------------------------------------------

class Client_base {
public:
    Client_base(const std::string& host, const std::string& port, Headers_t& headers, pelor_log_level_t level,
                const std::string& display_url, const std::string& verb)
        : m_host(host), m_port_text(port), m_port(atoi(port.c_str())), m_display_url(display_url),
          m_display_verb(verb), m_headers(headers), m_log_level(level)
    {
    }
    virtual ~Client_base()
    {
        if (m_socket != not_connected)
            tcp_close_socket(m_socket);
    }
    Client_base(const Client_base&) = delete;
    Client_base& operator=(const Client_base&) = delete;

    // The monotonic time (ms) by which the exchange must be over; 0: none.
    void set_deadline(int64_t at_ms) { m_deadline = at_ms; }
    void set_max_body(long long bytes) { m_max_body = bytes; }
    // True when the deadline cut a step short (a read that ends at the deadline may otherwise
    // pass for the end of an answer without a length).
    bool timed_out(int rc) const
    {
        return m_timed_out || (rc < 0 && m_deadline != 0 && MAVO::Sys::time_monotonic_ms() >= m_deadline);
    }

    virtual int request(const std::string& req, std::vector<char>& response, bool quiet) = 0;
    virtual int read(char* buf, size_t len) = 0;

    int mc_response_code() const
    {
        if (m_http_response_code == 200)
            return 0;
        if (m_http_response_code == 401 || m_http_response_code == 422)
            return -PELOR_ERR_USER_UNAUTHORIZED;
        return -PELOR_ERR_MC;
    }

protected:
    // Connects within the connect timeout, cut to what is left before the deadline.
    int connect_socket()
    {
        int timeout = pelor_svc_setting::tcp_connect_timeout_ms();
        if (m_deadline != 0) {
            int64_t left = m_deadline - MAVO::Sys::time_monotonic_ms();
            if (left <= 0)
                return -PELOR_ERR_TIMEOUT;
            if (left < timeout)
                timeout = int(left);
        }
        return tcp_connect(m_host, m_port_text, m_socket, timeout);
    }
    // Before each blocking socket call: no call may wait past the deadline. False when it
    // has passed already.
    bool arm()
    {
        if (m_deadline == 0)
            return true;
        int64_t left = m_deadline - MAVO::Sys::time_monotonic_ms();
        if (left <= 0) {
            m_timed_out = true;
            return false;
        }
        timeval tv{time_t(left / 1000), suseconds_t((left % 1000) * 1000)};
        setsockopt(int(m_socket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(int(m_socket), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        return true;
    }

    int get_next_line(char* buf, size_t len);
    ssize_t get_data(char* buf, size_t len);
    int receive_response(std::vector<char>& response, bool quiet);
    void check_http_response_code(const char* line, bool quiet);
    void log_sent(const char* scheme)
    {
        if (MAVO::log.level_dbg()) {
            flog.ss << "Sent " << scheme << " to " << m_host << ":" << m_port_text << " : " << m_display_verb << " "
                    << m_display_url;
            flog.log(PELOR_LOG_DBG);
        }
    }

    const std::string& m_host;
    std::string m_port_text;
    int m_port;
    std::string m_display_url;
    std::string m_display_verb;
    Headers_t& m_headers;
    pelor_log_level_t m_log_level;
    socket_t m_socket = not_connected;
    int64_t m_deadline = 0;
    long long m_max_body = 0;
    bool m_timed_out = false;
    int m_http_response_code = 0;
    char m_buffer[line_buffer_size];
    size_t m_bytes = 0;
};

int Client_base::get_next_line(char* buf, size_t len)
{
    for (;;) {
        char* lf = static_cast<char*>(memchr(m_buffer, '\n', m_bytes));
        if (lf) {
            size_t i = size_t(lf - m_buffer);
            if (i > len) {
                flog.ss << "header line length " << i << " is longer than buffer " << len;
                flog.log(PELOR_LOG_ERR);
                return -1;
            }
            size_t n = i;
            if (n > 0 && m_buffer[n - 1] == '\r')
                --n;
            memcpy(buf, m_buffer, n);
            buf[n] = 0;
            m_bytes -= i + 1;
            memmove(m_buffer, m_buffer + i + 1, m_bytes);
            return 0;
        }
        if (m_bytes >= sizeof(m_buffer)) {
            flog.ss << "header line is longer than " << len;
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        int rc = read(m_buffer + m_bytes, sizeof(m_buffer) - m_bytes);
        if (rc < 0)
            return rc;
        if (rc == 0)
            return -PELOR_ERR_SYSTEM;
        m_bytes += size_t(rc);
    }
}

ssize_t Client_base::get_data(char* buf, size_t len)
{
    // Bytes that came with the header are handed out on their own: a read after them that
    // meets the end of the stream must not make the caller drop them.
    if (m_bytes > 0) {
        size_t copied = m_bytes < len ? m_bytes : len;
        memcpy(buf, m_buffer, copied);
        m_bytes = 0;  // bytes beyond len belong to nobody
        return ssize_t(copied);
    }
    return read(buf, len);
}

void Client_base::check_http_response_code(const char* line, bool quiet)
{
    char version[64] = {};
    int status = 0;
    int consumed = 0;
    int fields = sscanf(line, "%63s %d%n", version, &status, &consumed);
    if (fields >= 2)
        m_http_response_code = status;
    if (fields < 2 || strncmp(version, "HTTP/", 5) != 0) {
        // A reply that is not HTTP is never taken for a success, whatever number it carries.
        m_http_response_code = 0;
        flog.ss << m_host << " " << m_display_url << ": invalid response";
        flog.log(PELOR_LOG_ERR);
        return;
    }
    if (quiet || MAVO::log.level() < m_log_level)
        return;
    const char* rest = line + consumed;
    while (*rest == ' ' || *rest == '\t')
        ++rest;
    flog.ss << m_display_verb << " " << m_host << ":" << m_port_text << " " << m_display_url
            << ", response code: " << m_http_response_code << ", status_message: " << rest;
    flog.log(m_log_level);
}

int Client_base::receive_response(std::vector<char>& response, bool quiet)
{
    char line[line_buffer_size];
    bool first = true;
    Headers_t reply;
    while (get_next_line(line, sizeof(line) - 1) == 0) {
        if (MAVO::log.level_verbose()) {
            flog.ss << "got: " << line;
            flog.log(PELOR_LOG_VERBOSE);
        }
        if (!line[0]) {
            if (MAVO::log.level_verbose()) {
                flog.ss << "end of response header";
                flog.log(PELOR_LOG_VERBOSE);
            }
            break;
        }
        if (first) {
            first = false;
            check_http_response_code(line, quiet);
            continue;
        }
        const char* colon = strchr(line, ':');
        if (!colon) {
            flog.ss << "expected colon not found in " << line;
            flog.log(PELOR_LOG_WARN);
            continue;
        }
        std::string name(line, size_t(colon - line));
        const char* value = colon + 1;
        while (*value == ' ')
            ++value;
        if (*value) {
            reply[name] = value;
            m_headers[name] = value;
        }
    }
    if (first)
        check_http_response_code("", quiet);

    response.clear();
    auto length = reply.find("Content-Length");
    if (length != reply.end()) {
        std::string text;
        if (mc_response_code() != 0)
            text = std::to_string(mc_response_code());
        auto status = reply.find("X-Mavo-Status");
        if (status != reply.end()) {
            text = "-" + status->second;
            if (contains(reply, "X-Mavo-Message"))
                text += "," + reply["X-Mavo-Message"];
        }
        const std::string& declared = length->second;
        char* end = nullptr;
        errno = 0;
        long long n = strtoll(declared.c_str(), &end, 10);
        long long cap = m_max_body > 0                                  ? m_max_body
                        : MAVO::env->get_int(max_body_setting, 0) > 0 ? MAVO::env->get_int(max_body_setting, 0)
                                                                      : default_max_body;
        if (declared.empty() || *end || errno == ERANGE || n < 0 || n > cap) {
            flog.ss << "refusing Content-Length " << declared << " from " << m_host << " " << m_display_url;
            flog.log(PELOR_LOG_ERR);
            return m_max_body > 0 ? -PELOR_ERR_SYSTEM : -PELOR_ERR_MC;
        }
        if (n == 0) {
            response.assign(text.begin(), text.end());
            if (MAVO::log.level_verbose()) {
                flog.ss << "zero-byte response body";
                flog.log(PELOR_LOG_VERBOSE);
            }
            return 0;
        }
        if (MAVO::log.level_verbose()) {
            flog.ss << "will receive " << n << " byte/s";
            flog.log(PELOR_LOG_VERBOSE);
        }
        // Grown as bytes arrive, so the declared length is never an allocation by itself.
        size_t want = size_t(n);
        size_t got = 0;
        std::vector<char> piece(eof_piece);
        while (got < want) {
            size_t ask = want - got < piece.size() ? want - got : piece.size();
            ssize_t rc = get_data(piece.data(), ask);
            if (rc < 1)
                break;
            response.insert(response.end(), piece.data(), piece.data() + rc);
            got += size_t(rc);
            if (MAVO::log.level_verbose()) {
                flog.ss << "got " << rc << " byte/s";
                flog.log(PELOR_LOG_VERBOSE);
            }
        }
        if (got < want) {
            flog.ss << "response body of " << m_host << " " << m_display_url << " ended after " << got << " of "
                    << want << " byte/s";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        return 0;
    }

    if (MAVO::log.level_info()) {
        flog.ss << "no Content-Length, will read till EOF";
        flog.log(PELOR_LOG_INFO);
    }
    std::vector<std::vector<char>> pieces;
    size_t total = 0;
    for (;;) {
        std::vector<char> piece(eof_piece);
        ssize_t rc = get_data(piece.data(), piece.size());
        if (rc < 1)
            break;
        piece.resize(size_t(rc));
        total += piece.size();
        pieces.push_back(std::move(piece));
        if (MAVO::log.level_verbose()) {
            flog.ss << "got " << rc << " byte/s";
            flog.log(PELOR_LOG_VERBOSE);
        }
    }
    response.reserve(total);
    for (auto& p : pieces)
        response.insert(response.end(), p.begin(), p.end());
    return 0;
}

class Http_client : public Client_base {
public:
    using Client_base::Client_base;

    int request(const std::string& req, std::vector<char>& response, bool quiet) override
    {
        int rc = connect_socket();
        if (rc < 0)
            return rc;
        tcp_set_blocking(m_socket, true);
        if ((rc = send_request(req)) < 0)
            return rc;
        log_sent("http");
        return receive_response(response, quiet);
    }

    int read(char* buf, size_t len) override
    {
        if (!arm())
            return -PELOR_ERR_TIMEOUT;
        ssize_t n = recv(int(m_socket), buf, len, 0);
        if (n > 0)
            return int(n);
        if (n == 0) {
            flog.ss << "recv empty, may connection shutdown: " << tcp_last_err();
            flog.log(PELOR_LOG_ERR);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            m_timed_out = m_deadline != 0;
            flog.ss << "recv timeouts";
            flog.log(PELOR_LOG_ERR);
        } else {
            flog.ss << "recv failed: " << tcp_last_err();
            flog.log(PELOR_LOG_ERR);
        }
        return -PELOR_ERR_SYSTEM;
    }

private:
    int send_request(const std::string& req)
    {
        size_t sent = 0;
        while (sent < req.size()) {
            if (!arm())
                return -PELOR_ERR_TIMEOUT;
            ssize_t n = tcp_send(m_socket, req.data() + sent, req.size() - sent);
            if (n <= 0) {
                flog.ss << "send failed: " << tcp_last_err();
                flog.log(PELOR_LOG_ERR);
                return -PELOR_ERR_SYSTEM;
            }
            sent += size_t(n);
            if (MAVO::log.level_verbose()) {
                flog.ss << "sent " << n << " byte/s";
                flog.log(PELOR_LOG_VERBOSE);
            }
        }
        if (MAVO::log.level_verbose()) {
            flog.ss << "sent all " << sent << " byte/s";
            flog.log(PELOR_LOG_VERBOSE);
        }
        return 0;
    }
};

class Https_client : public Client_base {
public:
    Https_client(const std::string& host, const std::string& port, Headers_t& headers, pelor_log_level_t level,
                 const std::string& display_url, const std::string& verb, bool support_ssl_v2)
        : Client_base(host, port, headers, level, display_url, verb), m_support_ssl_v2(support_ssl_v2)
    {
    }
    ~Https_client() override
    {
        if (m_ssl)
            SSL_free(m_ssl);  // frees m_sbio too
        if (m_ctx)
            SSL_CTX_free(m_ctx);
    }

    int request(const std::string& req, std::vector<char>& response, bool quiet) override
    {
        int rc = connect_socket();
        if (rc < 0)
            return rc;
        tcp_set_blocking(m_socket, true);
        if ((rc = setup()) < 0)
            return rc;
        {
            Sigpipe_guard guard;
            if (!arm())
                return -PELOR_ERR_TIMEOUT;
            if (SSL_connect(m_ssl) != 1) {
                flog.ss << "SSL connect error";
                flog.log(PELOR_LOG_ERR);
                ERR_print_errors_fp(stderr);
                return -PELOR_ERR_SYSTEM;
            }
            if ((rc = send_request(req)) < 0) {
                ERR_print_errors_fp(stderr);
                return rc;
            }
        }
        log_sent("https");
        rc = receive_response(response, quiet);
        Sigpipe_guard guard;
        if (arm())
            SSL_shutdown(m_ssl);
        return rc;
    }

    int read(char* buf, size_t len) override
    {
        if (!arm())
            return -PELOR_ERR_TIMEOUT;
        int want = len > 0x7fffffff ? 0x7fffffff : int(len);
        int n = SSL_read(m_ssl, buf, want);
        if (n > 0)
            return n;
        int err = SSL_get_error(m_ssl, n);
        unsigned long lib = ERR_peek_error();
        if (err == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (err == SSL_ERROR_WANT_READ) {
            m_timed_out = m_deadline != 0;
            flog.ss << "SSL_read timeouts";
            flog.log(PELOR_LOG_ERR);
        } else if ((err == SSL_ERROR_SYSCALL && errno == 0) ||
                   (err == SSL_ERROR_SSL && ERR_GET_REASON(lib) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
            flog.ss << "SSL: Premature close";
            flog.log(PELOR_LOG_ERR);
        } else {
            flog.ss << "SSL read error";
            flog.log(PELOR_LOG_ERR);
        }
        ERR_clear_error();
        return -PELOR_ERR_SYSTEM;
    }

private:
    int setup()
    {
        ERR_clear_error();
        m_ctx = SSL_CTX_new(TLS_client_method());
        if (!m_ctx) {
            flog.ss << "SSL connect error";
            flog.log(PELOR_LOG_ERR);
            ERR_print_errors_fp(stderr);
            return -PELOR_ERR_SYSTEM;
        }
        if (!m_support_ssl_v2) {
            SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
        }
        const char* ca_file = MAVO::env->get_empty(ca_file_setting);
        int loaded = ca_file ? SSL_CTX_load_verify_locations(m_ctx, ca_file, nullptr)
                             : SSL_CTX_set_default_verify_paths(m_ctx);
        if (loaded != 1) {
            flog.ss << "cannot load the trusted certificate authorities"
                    << (ca_file ? std::string(" from ") + ca_file : std::string());
            flog.log(PELOR_LOG_ERR);
            ERR_print_errors_fp(stderr);
            return -PELOR_ERR_SYSTEM;
        }
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        m_ssl = SSL_new(m_ctx);
        if (!m_ssl) {
            ERR_print_errors_fp(stderr);
            return -PELOR_ERR_SYSTEM;
        }
        in_addr addr4;
        in6_addr addr6;
        bool is_ip = inet_pton(AF_INET, m_host.c_str(), &addr4) == 1 || inet_pton(AF_INET6, m_host.c_str(), &addr6) == 1;
        X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
        int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, m_host.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, m_host.c_str(), 0);
        if (!is_ip)
            SSL_set_tlsext_host_name(m_ssl, m_host.c_str());
        m_sbio = BIO_new_socket(int(m_socket), BIO_NOCLOSE);
        if (named != 1 || !m_sbio) {
            flog.ss << "SSL connect error";
            flog.log(PELOR_LOG_ERR);
            ERR_print_errors_fp(stderr);
            return -PELOR_ERR_SYSTEM;
        }
        SSL_set_bio(m_ssl, m_sbio, m_sbio);
        return 0;
    }

    int send_request(const std::string& req)
    {
        if (!arm())
            return -PELOR_ERR_TIMEOUT;
        int n = SSL_write(m_ssl, req.data(), int(req.size()));
        if (n <= 0) {
            flog.ss << "SSL_write error";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        if (size_t(n) < req.size()) {
            flog.ss << "incomplete send";
            flog.log(PELOR_LOG_ERR);
            return -PELOR_ERR_SYSTEM;
        }
        if (MAVO::log.level_verbose()) {
            flog.ss << "sent all " << n << " byte/s";
            flog.log(PELOR_LOG_VERBOSE);
        }
        return 0;
    }

    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    BIO* m_sbio = nullptr;
    bool m_support_ssl_v2;
};

void to_text(const std::vector<char>& bytes, std::string& text)
{
    if (bytes.empty())
        text.clear();
    else
        text.assign(bytes.begin(), bytes.end());
}

}  // namespace

Client::Client(const std::string& host, const std::string& port, pelor_log_level_t level)
    : m_host(host), m_port(port), m_log_level(level)
{
}

int Client::get(const std::string& url, std::string& body, bool quiet) { return request(false, url, body, quiet); }

int Client::get(const std::string& url, std::vector<char>& body, bool quiet) { return request(false, url, body, quiet); }

int Client::post(const std::string& url, const std::string& req_body, std::string& body)
{
    m_request_body = req_body;
    return request(true, url, body, false);
}

int Client::request(bool do_post, const std::string& url, std::string& body, bool quiet)
{
    std::vector<char> bytes;
    int rc = request(do_post, url, bytes, quiet);
    to_text(bytes, body);
    return rc;
}

int Client::request(bool do_post, const std::string& url, std::vector<char>& body, bool quiet)
{
    if (do_post && m_request_body.empty()) {
        flog.ss << "can't POST with empty body, will GET instead";
        flog.log(PELOR_LOG_WARN);
        do_post = false;
    }
    return run(do_post ? "POST" : "GET", url, nullptr, do_post ? m_request_body : std::string(), body, quiet);
}

int Client::http_request(const std::string& method, const std::string& url, std::vector<char>& response,
                         const std::string& req_head, const std::string& req_body, bool quiet)
{
    m_request_body = req_body;
    return run(method, url, &req_head, req_body, response, quiet);
}

int Client::http_request(const std::string& method, const std::string& url, std::string& response,
                         const std::string& req_head, const std::string& req_body, bool quiet)
{
    std::vector<char> bytes;
    int rc = http_request(method, url, bytes, req_head, req_body, quiet);
    to_text(bytes, response);
    return rc;
}

int Client::run(const std::string& verb, const std::string& url, const std::string* req_head,
                const std::string& body, std::vector<char>& response, bool quiet)
{
    const std::string& log_target = m_display_url.empty() ? url : m_display_url;
    bool refused = verb.empty() || has_ctl(verb) || url.empty() || has_ctl(url) || has_ctl(m_host) || has_ctl(m_port) ||
                   has_ctl(m_host_header) ||
                   (req_head && !valid_req_head(*req_head));
    for (const Prop_t& p : m_props)
        refused = refused || has_ctl(p.first) || has_ctl(p.second);
    if (refused) {
        // The offending texts are not logged: they are what the refusal keeps out of the lines.
        flog.ss << "refusing HTTP request to " << (has_ctl(m_host) ? std::string("?") : m_host)
                << ": empty method or target, or CR, LF or NUL in the request line or a header line";
        flog.log(PELOR_LOG_ERR);
        response.clear();
        return -PELOR_ERR_BAD_VALUE;
    }

    bool has_content_type = false;
    std::string props, shown_props;
    for (const Prop_t& p : m_props) {
        props += p.first + ": " + p.second + "\r\n";
        shown_props += p.first + ": " + (p.first == "Authorization" ? std::string("<hidden>") : p.second) + "\r\n";
        has_content_type = has_content_type || p.first == "Content-type";
    }
    std::string head = " HTTP/1.0\r\nHost: " + (m_host_header.empty() ? m_host + ":" + m_port : m_host_header) +
                       "\r\nAccept: */*\r\n";
    std::string tail;
    if (req_head) {
        tail = *req_head;
    } else if (!has_content_type) {
        tail = "Content-type: plain/text\r\n";
    }
    bool send_body = req_head ? !body.empty() : verb == "POST";
    std::string end;
    if (send_body)
        end += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    end += "Connection: close\r\n\r\n";
    std::string req = verb + " " + url + head + props + tail + end;
    if (send_body)
        req += body;

    if (MAVO::env->get("MAVO_DBG_VERBOSE_HTTP")) {
        std::string shown_tail = req_head ? std::string() : tail;
        if (req_head) {
            // Caller-made lines may carry credentials too.
            size_t pos = 0;
            while (pos < tail.size()) {
                size_t eol = tail.find("\r\n", pos);
                std::string line = tail.substr(pos, eol - pos);
                if (line.compare(0, 14, "Authorization:") == 0)
                    line = "Authorization: <hidden>";
                shown_tail += line + "\r\n";
                pos = eol + 2;
            }
        }
        std::string shown = verb + " " + log_target + head + shown_props + shown_tail + end;
        if (send_body)
            shown += body;
        MAVO::log.dump_multi_line("Sending HTTP request", shown, 0, PELOR_LOG_INFO);
    }

    std::unique_ptr<Client_base> transport;
    if (m_do_ssl)
        transport.reset(new Https_client(m_host, m_port, m_headers, m_log_level, log_target, verb, m_support_ssl_v2));
    else
        transport.reset(new Http_client(m_host, m_port, m_headers, m_log_level, log_target, verb));
    transport->set_max_body(m_max_body);
    if (m_deadline_ms > 0)
        transport->set_deadline(MAVO::Sys::time_monotonic_ms() + m_deadline_ms);
    int rc = transport->request(req, response, quiet);
    if (m_deadline_ms > 0 && transport->timed_out(rc)) {
        // Whatever step the deadline cut short, the caller learns one thing: too slow.
        flog.ss << log_target << " on " << m_host << ":" << m_port << " took longer than " << m_deadline_ms << " ms";
        flog.log(PELOR_LOG_WARN);
        response.clear();
        return -PELOR_ERR_TIMEOUT;
    }
    if (rc == 0)
        rc = transport->mc_response_code();
    return rc;
}

int Client::get_to_file(const std::string& url, const std::string& path)
{
    std::vector<char> body;
    int rc = get(url, body, false);
    if (rc < 0)
        return rc;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out.bad()) {
        flog.ss << "failed to write to " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    out.write(body.data(), std::streamsize(body.size()));
    out.close();
    if (!out.good()) {
        flog.ss << "failed to write " << body.size() << " byte/s to " << path;
        flog.log(PELOR_LOG_ERR);
        return -1;
    }
    if (MAVO::log.level_verbose()) {
        flog.ss << "wrote " << body.size() << " byte/s to " << path;
        flog.log(PELOR_LOG_VERBOSE);
    }
    return 0;
}

char to_hex(unsigned char code) { return "0123456789abcdef"[code & 15]; }

void url_encode(const std::string& plain, std::string& encoded)
{
    for (unsigned char c : plain) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            encoded += char(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += to_hex(c >> 4);
            encoded += to_hex(c);
        }
    }
}

std::string basic_auth(const std::string& user, const std::string& password)
{
    std::string plain = user + ":" + password;
    std::string out;
    MAVO::Util::Base64::encode(plain.data(), int(plain.size()), out);
    return "Basic " + out;
}

}  // namespace Http
}  // namespace MAVO
