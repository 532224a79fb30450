// Stand-in web management console (and, in plain mode, any small local HTTP service such as
// the network-policy agent): answers every request from fixture files and records what it
// received.
//
//   fake-mc [-tls CERT KEY] [-addr A] [-port N] [-portfile FILE] -fixtures DIR [-fixtures DIR ...]
//           [-record DIR] [-log FILE] [-delay MS] [-accounts FILE]
//     -tls CERT KEY   serve HTTPS with that certificate chain and key (default: plain HTTP)
//     -addr A         IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 for all)
//     -port N         port on that address (default 0: the system picks; see -portfile)
//     -portfile FILE  the port is written there once the server listens
//     -fixtures DIR   where replies are looked up; several directories are searched in order
//     -record DIR     every request is written to DIR/NNNNNN.req exactly as it arrived
//                     (header and body), NNNNNN counting from 000001; DIR/max-active holds
//                     the most requests that were being answered at one time
//     -delay MS       every answer waits MS milliseconds after its request was read
//     -accounts FILE  the console's users and their password hashes (tests/fakes/console_accounts.h;
//                     mc-provision account adds to it); without it the console has no users
//
// Logins are checked before any fixture is looked at, as the console checks them: a password
// login (/mc/unauth/authenticate, /mc/unauth/cloudDiskInfo) of a user the accounts do not hold
// is refused "HTTP/1.0 401 Unauthorized" with the reply code 100 (invalid user), one with a
// wrong password with 101 (not authorised); a certificate login (a "certsn" without user name
// and password) is not checked here. A password change (/mc/unauth/changePassword) whose old
// password is wrong is refused the same way; one that its fixture answers 200 "0" gives the
// user the new password. Only a login that passes is answered from the fixtures, so a fixture
// can still refuse it (an expired or locked account).
//
// A request for PATH?QUERY (also in the absolute form http[s]://HOST[:PORT]PATH?QUERY) is answered from the first file found, searching each fixture
// directory in turn for, first with every query parameter K=V (in the order sent; a parameter
// without "=" counts whole) and then without: DIR/PATH@K=V.METHOD.reply, DIR/PATH@K=V.METHOD.raw, DIR/PATH@K=V.reply,
// DIR/PATH@K=V.raw, then the same without "@K=V". V is the value as sent (still encoded).
//   .raw    sent byte for byte, then the connection is closed.
//   .reply  header lines (the status line first, e.g. "HTTP/1.0 401 Unauthorized"), an empty
//           line, then the body verbatim. Line ends of the header may be LF; they are sent as
//           CRLF. A Content-Length line is added unless the header holds one or holds the
//           line "Fake-No-Length: yes" (removed before sending; the body then ends with the
//           connection). A line "Fake-Delay-Ms: N" (removed too) makes this answer wait N ms
//           in place of -delay.
//   An empty file of either kind: the connection is closed without an answer.
// Without a fixture the answer is "HTTP/1.0 404 Not Found" with an empty body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console_accounts.h"

namespace {

std::string g_cert, g_key, g_record_dir, g_portfile, g_accounts;
std::vector<std::string> g_fixture_dirs;
int g_port = 0;
in_addr g_addr{htonl(INADDR_LOOPBACK)};
int g_delay_ms = 0;
SSL_CTX* g_ctx = nullptr;
std::atomic<int> g_seq{0};
std::atomic<int> g_active{0};
std::atomic<int> g_max_active{0};

bool read_file(const std::string& path, std::string& out)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

void write_atomic(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << data;
    }
    rename(tmp.c_str(), path.c_str());
}

class Conn {
public:
    Conn(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    ~Conn()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        close(m_fd);
    }
    ssize_t recv_some(char* buf, size_t len)
    {
        if (m_ssl) {
            int n = SSL_read(m_ssl, buf, int(len));
            return n > 0 ? n : -1;
        }
        ssize_t n = recv(m_fd, buf, len, 0);
        return n > 0 ? n : -1;
    }
    bool send_all(const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = m_ssl ? SSL_write(m_ssl, data.data() + sent, int(data.size() - sent))
                              : send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }

private:
    int m_fd;
    SSL* m_ssl;
};

// The reply text for method and target; empty means: close without answering. delay_ms is
// set from a "Fake-Delay-Ms" line.
std::string find_reply(const std::string& method, const std::string& target, int& delay_ms)
{
    std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> params;
    if (target.find('?') != std::string::npos) {
        std::string query = target.substr(target.find('?') + 1);
        size_t pos = 0;
        while (pos <= query.size()) {
            size_t amp = query.find('&', pos);
            std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            if (!kv.empty())
                params.push_back(kv);
            if (amp == std::string::npos)
                break;
            pos = amp + 1;
        }
    }
    std::vector<std::string> bases;
    for (auto& kv : params) {
        std::string safe;
        for (char c : kv)
            safe += c == '/' ? std::string("%2f") : std::string(1, c);
        bases.push_back(path + "@" + safe);
    }
    bases.push_back(path);
    for (const std::string& dir : g_fixture_dirs) {
        for (const std::string& base : bases) {
            if (base.find("..") != std::string::npos)
                continue;
            for (const char* suffix : {".METHOD.reply", ".METHOD.raw", ".reply", ".raw"}) {
                std::string s = suffix;
                if (s.compare(0, 7, ".METHOD") == 0)
                    s = "." + method + s.substr(7);
                std::string text;
                if (!read_file(dir + base + s, text))
                    continue;
                if (text.empty() || (s.size() >= 4 && s.compare(s.size() - 4, 4, ".raw") == 0))
                    return text;
                // .reply: normalise the header, add Content-Length.
                size_t sep = text.find("\n\n");
                size_t crlf_sep = text.find("\r\n\r\n");
                std::string head, body;
                if (crlf_sep != std::string::npos && (sep == std::string::npos || crlf_sep < sep)) {
                    head = text.substr(0, crlf_sep);
                    body = text.substr(crlf_sep + 4);
                } else if (sep != std::string::npos) {
                    head = text.substr(0, sep);
                    body = text.substr(sep + 2);
                } else {
                    head = text;
                }
                std::string out;
                bool has_length = false, no_length = false;
                std::istringstream lines(head);
                std::string line;
                while (std::getline(lines, line)) {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (line == "Fake-No-Length: yes") {
                        no_length = true;
                        continue;
                    }
                    if (line.compare(0, 15, "Fake-Delay-Ms: ") == 0) {
                        delay_ms = atoi(line.c_str() + 15);
                        continue;
                    }
                    if (line.compare(0, 15, "Content-Length:") == 0)
                        has_length = true;
                    out += line + "\r\n";
                }
                if (!has_length && !no_length)
                    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
                return out + "\r\n" + body;
            }
        }
    }
    return "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A query value as the console reads it: "+" is a blank, %XX the byte XX.
std::string url_decode(const std::string& v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
            out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 && hex_digit(v[i + 2]) >= 0) {
            out += char(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// The query's parameters, decoded; the first of a repeated key counts.
std::map<std::string, std::string> query_params(const std::string& target)
{
    std::map<std::string, std::string> out;
    size_t q = target.find('?');
    if (q == std::string::npos)
        return out;
    std::istringstream parts(target.substr(q + 1));
    std::string kv;
    while (std::getline(parts, kv, '&')) {
        size_t eq = kv.find('=');
        std::string k = url_decode(kv.substr(0, eq));
        if (!out.count(k))
            out[k] = eq == std::string::npos ? "" : url_decode(kv.substr(eq + 1));
    }
    return out;
}

std::string refusal(int code)
{
    std::string body = std::to_string(code);
    return "HTTP/1.0 401 Unauthorized\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The refusal of a login whose password does not pass, "" when it passes or the request is no
// password login.
std::string check_login(const std::string& target)
{
    std::string path = target.substr(0, target.find('?'));
    const char* password_key = nullptr;
    if (path == "/mc/unauth/authenticate" || path == "/mc/unauth/cloudDiskInfo")
        password_key = "password";
    else if (path == "/mc/unauth/changePassword")
        password_key = "oldPassword";
    else
        return "";
    auto params = query_params(target);
    const std::string& name = params["username"];
    const std::string& password = params[password_key];
    if (name.empty() && password.empty() && !params["certsn"].empty())
        return "";
    switch (console_accounts::check(g_accounts, name, password)) {
    case console_accounts::Check::ok:
        return "";
    case console_accounts::Check::unknown_user:
        fprintf(stderr, "fake-mc: %s: no such user\n", path.c_str());
        return refusal(100);
    case console_accounts::Check::wrong_password:
        break;
    }
    fprintf(stderr, "fake-mc: %s: wrong password\n", path.c_str());
    return refusal(101);
}

// A password change that the console's answer accepted ("0") gives the user the new password.
void after_reply(const std::string& target, const std::string& reply)
{
    if (target.substr(0, target.find('?')) != "/mc/unauth/changePassword")
        return;
    size_t body = reply.find("\r\n\r\n");
    if (reply.compare(0, 9, "HTTP/1.0 ") != 0 && reply.compare(0, 9, "HTTP/1.1 ") != 0)
        return;
    if (reply.compare(9, 3, "200") != 0 || body == std::string::npos)
        return;
    std::string text = reply.substr(body + 4);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    if (text != "0")
        return;
    auto params = query_params(target);
    std::string error = console_accounts::set_password(g_accounts, params["username"], params["newPassword"]);
    if (!error.empty())
        fprintf(stderr, "fake-mc: password change: %s\n", error.c_str());
}

void serve(int fd)
{
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL* ssl = nullptr;
    if (g_ctx) {
        ssl = SSL_new(g_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            close(fd);
            return;
        }
    }
    Conn conn(fd, ssl);
    std::string data;
    char buf[16384];
    size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos && data.size() < (1 << 20)) {
        ssize_t n = conn.recv_some(buf, sizeof(buf));
        if (n <= 0)
            break;
        data.append(buf, size_t(n));
    }
    if (header_end == std::string::npos)
        return;
    size_t want = header_end + 4;
    std::string head = data.substr(0, header_end);
    size_t cl = head.find("\r\nContent-Length: ");
    if (cl != std::string::npos)
        want += strtoul(head.c_str() + cl + 18, nullptr, 10);
    while (data.size() < want) {
        ssize_t n = conn.recv_some(buf, sizeof(buf));
        if (n <= 0)
            break;
        data.append(buf, size_t(n));
    }
    if (!g_record_dir.empty()) {
        char name[32];
        snprintf(name, sizeof(name), "/%06d.req", ++g_seq);
        write_atomic(g_record_dir + name, data);
    }
    std::string request_line = head.substr(0, head.find("\r\n"));
    std::string method = request_line.substr(0, request_line.find(' '));
    size_t t0 = request_line.find(' ');
    size_t t1 = request_line.rfind(' ');
    std::string target = t0 != std::string::npos && t1 > t0 ? request_line.substr(t0 + 1, t1 - t0 - 1) : "/";
    // An absolute URL in the request line ("https://host:port/path") names the same fixture as
    // its path.
    for (const char* scheme : {"http://", "https://"}) {
        size_t n = strlen(scheme);
        if (target.compare(0, n, scheme) == 0) {
            size_t slash = target.find('/', n);
            target = slash == std::string::npos ? "/" : target.substr(slash);
        }
    }
    int active = ++g_active;
    int seen = g_max_active.load();
    while (active > seen && !g_max_active.compare_exchange_weak(seen, active)) {
    }
    if (!g_record_dir.empty() && active > seen) {
        static std::mutex write_mutex;
        std::lock_guard<std::mutex> lock(write_mutex);
        write_atomic(g_record_dir + "/max-active", std::to_string(g_max_active.load()) + "\n");
    }
    int delay_ms = g_delay_ms;
    std::string reply = check_login(target);
    if (reply.empty()) {
        reply = find_reply(method, target, delay_ms);
        after_reply(target, reply);
    }
    if (delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // Counted out before its bytes leave: a client that sends its next request as soon as it has
    // this answer must not find this one still counted.
    --g_active;
    if (!reply.empty())
        conn.send_all(reply);
}

int usage(const char* why)
{
    fprintf(stderr, "fake-mc: %s\n", why);
    return 20;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string log_file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&](int n) { return i + n < argc; };
        if (a == "-tls" && need(2)) {
            g_cert = argv[++i];
            g_key = argv[++i];
        } else if (a == "-addr" && need(1)) {
            if (inet_pton(AF_INET, argv[++i], &g_addr) != 1) {
                fprintf(stderr, "fake-mc: bad -addr %s\n", argv[i]);
                return 2;
            }
        } else if (a == "-port" && need(1)) {
            g_port = atoi(argv[++i]);
        } else if (a == "-portfile" && need(1)) {
            g_portfile = argv[++i];
        } else if (a == "-fixtures" && need(1)) {
            std::string d = argv[++i];
            if (!d.empty() && d.back() == '/')
                d.pop_back();
            g_fixture_dirs.push_back(d);
        } else if (a == "-record" && need(1)) {
            g_record_dir = argv[++i];
        } else if (a == "-delay" && need(1)) {
            g_delay_ms = atoi(argv[++i]);
        } else if (a == "-accounts" && need(1)) {
            g_accounts = argv[++i];
        } else if (a == "-log" && need(1)) {
            log_file = argv[++i];
        } else {
            return usage(("bad argument " + a).c_str());
        }
    }
    if (!log_file.empty() && !freopen(log_file.c_str(), "a", stderr))
        return usage("cannot open the log");
    // Each line in the log as it happens, whatever stays of a stand-in that is killed.
    setvbuf(stderr, nullptr, _IONBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (!g_cert.empty()) {
        g_ctx = SSL_CTX_new(TLS_server_method());
        if (!g_ctx || SSL_CTX_use_certificate_chain_file(g_ctx, g_cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(g_ctx, g_key.c_str(), SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return usage("cannot load the certificate or key");
        }
    }
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(g_port));
    addr.sin_addr = g_addr;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(lfd, 64) != 0) {
        perror("fake-mc: bind");
        return 85;
    }
    socklen_t len = sizeof(addr);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (!g_portfile.empty())
        write_atomic(g_portfile, std::to_string(ntohs(addr.sin_port)) + "\n");
    for (;;) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return 85;
        }
        std::thread(serve, fd).detach();
    }
}
