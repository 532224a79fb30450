// Passwords in their settings form, a user-data filter tried on a tree, one HTTP(S) GET, and a
// TLS server and client that exchange one framed message: header (command, body length as two
// host-order 32-bit integers) and body.
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "mavo/aes.h"
#include "mavo/debug.h"
#include "mavo/err.h"
#include "mavo/file.h"
#include "mavo/http_client.h"
#include "mavo/http_server.h"
#include "mavo/smart_socket.h"
#include "mavo/smart_udsync_filter.h"
#include "mavo/tcp.h"
#include "util_options.h"

static MAVO::Log_func flog("", "");

namespace {

constexpr size_t message_buffer = 1024;

struct Header {
    int32_t cmd;
    int32_t len;
};
static_assert(sizeof(Header) == 8);

// A body longer than the one message buffer (or negative) is refused: it would overrun it.
bool body_fits(const Header& h) { return h.len >= 0 && static_cast<size_t>(h.len) <= message_buffer; }

void refuse_length(const Header& h)
{
    flog.ss << "refusing message of " << h.len << " bytes (buffer holds " << message_buffer << ")";
    flog.log(PELOR_LOG_ERR);
}

// Input on standard input: negative; on fd: 1; neither within 2 s: 0.
int wait_for_input(int fd)
{
    struct pollfd p[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(p, 2, 2000);
    if (n <= 0)
        return 0;
    if (p[0].revents & (POLLIN | POLLHUP))
        return -1;
    return (p[1].revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> Tls_stream;

// Bytes already decrypted by the TLS layer do not show on the socket.
int wait_for_tls_input(Tls_stream& s)
{
    if (SSL_pending(s.native_handle()) > 0)
        return 1;
    return wait_for_input(s.lowest_layer().native_handle());
}

int walk_ud_filter(const std::string& directory, MAVO::Smart::User_data::Filter& filter)
{
    DIR* d = opendir(directory.c_str());
    if (d == nullptr)
        return 0;
    int rv = 0;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = directory == "." ? name : directory + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            flog.ss << "stat " << path << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
            rv = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            walk_ud_filter(path, filter);
        else if (S_ISREG(st.st_mode))
            filter.disposition(directory, name, static_cast<size_t>(st.st_size));
    }
    closedir(d);
    return rv;
}

// One connection of ssl_server: messages until the peer ends or misbehaves.
void serve_messages(Tls_stream& stream)
{
    char buffer[message_buffer];
    for (;;) {
        if (wait_for_tls_input(stream) < 0) {
            flog.ss << "input on stdin";
            flog.log(PELOR_LOG_NOTE);
            exit(1);
        }
        memset(buffer, 0, sizeof buffer);
        boost::system::error_code ec;
        size_t n = stream.read_some(boost::asio::buffer(buffer, sizeof(Header)), ec);
        if (n == 0 || ec)
            return;
        Header h;
        memcpy(&h, buffer, sizeof h);
        std::cout << "GOT: len=" << n << ", cmd=" << h.cmd << ", len=" << h.len << "\n" << std::flush;
        if (!body_fits(h)) {
            refuse_length(h);
            return;
        }
        size_t have = 0;
        while (have < static_cast<size_t>(h.len)) {
            if (wait_for_tls_input(stream) < 0) {
                flog.ss << "input on stdin";
                flog.log(PELOR_LOG_NOTE);
                exit(1);
            }
            size_t got = stream.read_some(boost::asio::buffer(buffer + have, h.len - have), ec);
            if (ec || got < 1) {
                flog.ss << "len <= 0";
                flog.log(PELOR_LOG_NOTE);
                break;
            }
            have += got;
            flog.ss << "got " << got << " bytes, now have n=" << have;
            flog.log(PELOR_LOG_NOTE);
        }
        std::cout << "And body=" << std::string(buffer, have) << "\n" << std::flush;
        static const char response[] = "this is the response";
        Header answer{987, static_cast<int32_t>(sizeof response - 1)};
        boost::asio::write(stream, boost::asio::buffer(&answer, sizeof answer), ec);
        if (!ec)
            boost::asio::write(stream, boost::asio::buffer(response, sizeof response - 1), ec);
        if (ec)
            return;
    }
}

}  // namespace

int Util_options::encrypt_password()
{
    // The whole line: a cut one would store a password that decrypts to something else.
    std::string plain, out;
    std::getline(std::cin, plain);
    int rv = MAVO::Util::encrypt(plain, out);
    if (rv != 0)
        return rv < 0 ? rv : -rv;
    std::cout << out << "\n";
    return 0;
}

int Util_options::decrypt_password()
{
    std::string text = data, out;
    // "-" keeps the secret out of the process list.
    if (text == "-")
        std::getline(std::cin, text);
    if (!text.empty()) {
        MAVO::Util::decrypt(text, out);
        std::cout << out << "\n";
    }
    return 0;
}

int Util_options::check_ud_filter()
{
    if (filter.empty())
        return print_error("operation requires --filter");
    MAVO::Smart::User_data::Filter rules(filter, stdout);
    if (!rules.valid())
        return -85;
    if (!path.empty() && access(path[0].c_str(), R_OK | X_OK) == 0) {
        if (MAVO::chdir(path[0]) != 0) {
            flog.ss << "chdir " << path[0] << " failed: " << strerror(errno);
            flog.log(PELOR_LOG_ERR);
        } else {
            walk_ud_filter(".", rules);
        }
    }
    fflush(stdout);
    return 0;
}

int Util_options::http_test()
{
    if (hostname.empty())
        return print_error("operation requires --hostname");
    if (path.empty() || path[0].empty())
        return print_error("operation requires --path");
    const std::string the_port = port.empty() ? "80" : port;
    MAVO::Http::Client client(hostname, the_port, PELOR_LOG_INFO);
    if (ssl)
        client.set_ssl();
    std::string body;
    int rv = client.get(path[0], body);
    if (rv < 0) {
        flog.ss << (ssl ? "https" : "http") << "://" << hostname << ":" << the_port << path[0]
                << " returned: " << pelor_err_to_str(rv);
        flog.log(PELOR_LOG_ERR);
        return -rv;
    }
    std::cout << "Contents returned by server:\n" << body << "\n";
    return 0;
}

int Util_options::ssl_server()
{
    if (port.empty())
        return print_error("operation requires --port");
    try {
        boost::asio::io_context io;
        MAVO::Https_server server("127.0.0.1", port, io);
        if (!server.good())
            throw std::runtime_error("cannot listen on 127.0.0.1:" + port);
        std::cout << "Will now accept on localhost:port " << port << "\n" << std::flush;
        for (;;) {
            Tls_stream stream(io, server.get_context());
            if (wait_for_input(server.get_acceptor().native_handle()) <= 0) {
                std::cout << "timeout\n" << std::flush;
                continue;
            }
            boost::system::error_code ec;
            server.get_acceptor().accept(stream.lowest_layer(), ec);
            if (!ec)
                stream.handshake(boost::asio::ssl::stream_base::server, ec);
            if (ec) {
                flog.ss << "handshake failed: " << ec.message();
                flog.log(PELOR_LOG_ERR);
                continue;
            }
            serve_messages(stream);
            stream.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            stream.lowest_layer().close(ec);
            std::cout << "Done\n" << std::flush;
        }
    } catch (const std::exception& e) {
        flog.ss << e.what();
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
}

int Util_options::ssl_client()
{
    if (port.empty())
        return print_error("operation requires --port");
    int fd = pelor_tcp_connect("127.0.0.1", static_cast<unsigned short>(strtoul(port.c_str(), nullptr, 10)));
    if (fd < 0)
        return fd;
    try {
        MAVO::Smart::Socket sock;
        if (sock.handshake(fd, "127.0.0.1") != 0)
            return -85;
        static const char body[] = "hello there";
        Header h{123, static_cast<int32_t>(sizeof body - 1)};
        if (sock.send(&h, sizeof h) != 0)
            throw std::runtime_error("Broken pipe");
        for (size_t at = 0; at < sizeof body - 1; at += 2) {
            if (sock.send(body + at, std::min<size_t>(2, sizeof body - 1 - at)) != 0)
                throw std::runtime_error("Broken pipe");
            sleep(1);
        }
        char buffer[message_buffer];
        if (sock.recv(buffer, sizeof h) != 0)
            throw std::runtime_error("End of file");
        memcpy(&h, buffer, sizeof h);
        std::cout << "GOT: n=" << sizeof h << ", cmd=" << h.cmd << ", len=" << h.len << "\n" << std::flush;
        if (!body_fits(h)) {
            refuse_length(h);
            sock.close();
            return -85;
        }
        if (sock.recv(buffer, h.len) != 0)
            throw std::runtime_error("End of file");
        std::cout << "And body=" << std::string(buffer, h.len) << "\n" << std::flush;
        sock.close();
        return 0;
    } catch (const std::exception& e) {
        const std::string what = e.what();
        if (what == "Broken pipe") {
            flog.ss << "broken pipe";
            flog.log(PELOR_LOG_WARN);
            return -85;
        }
        if (what == "End of file")
            return 0;
        flog.ss << "Caught: " << what;
        flog.log(PELOR_LOG_ERR);
        return -85;
    }
}
