// The system's HTTP(S) client: one HTTP/1.0 request per call, over plain TCP or TLS, with
// "Connection: close"; the outcome is a PELOR_ERR_ code (0 for status 200, -23 for 401 and
// 422, -32 for every other status or an unreadable reply, or the connection's own negative
// code), the reply body and the reply's header lines. No redirects, chunked decoding, proxies,
// cookies or keep-alive.
//
// TLS peers are always verified: the chain must lead to a trusted authority and the
// certificate must name the host or address connected to. The trusted authorities are the
// CA bundle named by the setting PELOR_HTTPS_CA_FILE, or the system's store when it is unset.
//
// Header names and values, the host and request targets holding CR, LF or NUL are refused
// with -22 before anything is connected.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mavo/debug.h"

namespace MAVO {
namespace Http {

typedef std::pair<std::string, std::string> Prop_t;  // header name, value
typedef std::vector<Prop_t> Properties_t;
typedef std::map<std::string, std::string> Headers_t;

// Setting naming a PEM bundle of trusted certificate authorities (default: the system store).
constexpr const char* ca_file_setting = "PELOR_HTTPS_CA_FILE";
// Setting bounding a declared Content-Length (bytes, default 1 GiB); a larger one fails the
// request before anything is allocated.
constexpr const char* max_body_setting = "PELOR_HTTP_MAX_BODY";

class Client {
public:
    Client(const std::string& host, const std::string& port, pelor_log_level_t level);

    void set_ssl() { m_do_ssl = true; }
    // Lets the handshake negotiate any version the TLS library allows (else TLS 1.2 only).
    void support_ssl_v2() { m_support_ssl_v2 = true; }
    // What log lines show in place of the request target (keeps secrets in queries out).
    void set_display_url(const std::string& url) { m_display_url = url; }
    void add_property(const std::string& name, const std::string& value) { m_props.emplace_back(name, value); }
    void set_log_level(pelor_log_level_t level) { m_log_level = level; }
    // Bounds each later request as a whole (connecting, the TLS handshake, sending and the
    // whole answer) to ms milliseconds; past it the request fails with -PELOR_ERR_TIMEOUT.
    // 0 (the default): only the connect timeout and the peer bound a request.
    void set_deadline_ms(long ms) { m_deadline_ms = ms > 0 ? ms : 0; }
    // Sends "Host: " + value in place of the host and port.
    void set_host_header(const std::string& value) { m_host_header = value; }
    // Bounds a declared Content-Length for this client (bytes, > 0): a larger, negative or
    // non-numeric one, and a body shorter than declared, fail the request with
    // -PELOR_ERR_SYSTEM before any of the body is kept.
    void set_max_body(long long bytes) { m_max_body = bytes > 0 ? bytes : 0; }

    int get(const std::string& url, std::string& body, bool quiet = false);
    int get(const std::string& url, std::vector<char>& body, bool quiet = false);
    int post(const std::string& url, const std::string& req_body, std::string& body);
    // GET with the body written to path (truncated); no file is written when the request fails.
    int get_to_file(const std::string& url, const std::string& path);
    // Any method; req_head is whole header lines, each ending in "\r\n", sent after the
    // properties in place of the default content-type line.
    int http_request(const std::string& method, const std::string& url, std::vector<char>& response,
                     const std::string& req_head, const std::string& req_body, bool quiet = false);
    int http_request(const std::string& method, const std::string& url, std::string& response,
                     const std::string& req_head, const std::string& req_body, bool quiet = false);

    // Header lines of every reply received through this client (a later value replaces an
    // earlier one of the same name).
    Headers_t& headers() { return m_headers; }

private:
    int request(bool do_post, const std::string& url, std::vector<char>& body, bool quiet);
    int request(bool do_post, const std::string& url, std::string& body, bool quiet);
    // Builds, checks and sends one request text; `req_head` is null for get/post.
    int run(const std::string& verb, const std::string& url, const std::string* req_head, const std::string& body,
            std::vector<char>& response, bool quiet);

    std::string m_host;
    std::string m_port;
    std::string m_display_url;
    std::string m_request_body;
    bool m_do_ssl = false;
    bool m_support_ssl_v2 = false;
    Properties_t m_props;
    Headers_t m_headers;
    pelor_log_level_t m_log_level;
    long m_deadline_ms = 0;
    std::string m_host_header;
    long long m_max_body = 0;
};

// Appends the form-encoded `plain` to `encoded`: letters, digits and "-._~" kept, a blank as
// "+", every other byte as "%" and two lower-case hexadecimal digits.
void url_encode(const std::string& plain, std::string& encoded);
// The low four bits of code as one lower-case hexadecimal digit.
char to_hex(unsigned char code);
// "Basic " + Base64 of user ":" password.
std::string basic_auth(const std::string& user, const std::string& password);

}  // namespace Http
}  // namespace MAVO
