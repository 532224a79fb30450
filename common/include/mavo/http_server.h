// A small asynchronous HTTP(S) server for local programmatic interfaces. It runs in the
// completion handlers of the caller's I/O service, reads one request per connection, hands it
// to the program's handler, writes the reply and closes. The TLS variant also has a raw mode in
// which a connection carries fixed-size raw messages instead of HTTP.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "mavo/http_request.h"

namespace MAVO {

class Http_request_handler {
public:
    // Fills reply for a complete request; the TLS connection logs the result.
    virtual int handle_http_request(const Request& request, Reply& reply) = 0;
    // Raw mode: a whole raw message has arrived; fill raw_reply (buffers, or a file and size).
    virtual void handle_raw(Raw_reply& raw_reply) { (void)raw_reply; }
    virtual ~Http_request_handler() = default;
};

// Raw-mode description; owned by the program. With data the connection receives each message
// of size bytes into data; else with file it appends what arrives to file; with neither (or no
// Raw_args at all, or size 0) it speaks HTTP.
struct Raw_args {
    char* data = nullptr;
    std::uint64_t size = 0;
    FILE* file = nullptr;
};

// Settings of the TLS server.
//   PELOR_HTTPS_KEY_PASSPHRASE  pass phrase of the private key in the certificate file
//   PELOR_HTTPS_MAX_BODY        largest Content-Length a TLS request may declare (bytes)
constexpr const char* https_key_passphrase_key = "PELOR_HTTPS_KEY_PASSPHRASE";
constexpr const char* https_key_passphrase_default = "314159";
constexpr const char* https_max_body_key = "PELOR_HTTPS_MAX_BODY";
constexpr int https_max_body_default = 16 * 1024 * 1024;

class Https_server {
public:
    // TLS context from ETCPATH/mavotevod-server.pem and ETCPATH/mavotevod-dh2048.pem (throws
    // "<path> not found" or the TLS library's error), then listen on host ("*" = every IPv4
    // address) and port; a failure to listen is logged and leaves good() false.
    Https_server(const std::string& host, const std::string& port,
                 boost::asio::io_context& service);
    virtual ~Https_server() = default;
    Https_server(const Https_server&) = delete;
    Https_server& operator=(const Https_server&) = delete;

    // The private key's pass phrase (the setting PELOR_HTTPS_KEY_PASSPHRASE); never logged.
    std::string get_password() const;

    bool good() const { return m_listening; }
    boost::asio::ip::tcp::acceptor& get_acceptor() { return m_acceptor; }
    boost::asio::ssl::context& get_context() { return m_context; }

    boost::asio::io_context& m_service;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::ssl::context m_context;
    bool m_listening = false;
};

class Ssl_connection : public std::enable_shared_from_this<Ssl_connection> {
public:
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> ssl_socket;

    Ssl_connection(boost::asio::io_context& service, boost::asio::ssl::context& context,
                   Http_request_handler& handler, Raw_args* raw_args);
    ~Ssl_connection();

    ssl_socket::lowest_layer_type& socket() { return m_socket.lowest_layer(); }
    void start();

    void read_request();
    void handle_handshake(const boost::system::error_code& error);
    void handle_read(const boost::system::error_code& error, std::size_t bytes);
    void handle_write(const boost::system::error_code& error);
    // Raw replies: true when a write was started (or the connection is being ended).
    bool send_response();

private:
    bool raw_buffer_mode() const { return m_raw_args && m_raw_args->size && m_raw_args->data; }
    bool raw_file_mode() const {
        return m_raw_args && m_raw_args->size && !m_raw_args->data && m_raw_args->file;
    }
    bool raw_mode() const { return raw_buffer_mode() || raw_file_mode(); }
    void handle_raw_bytes(std::size_t bytes);
    void handle_http_bytes(std::size_t bytes);
    void handle_request();
    void write_reply();
    void close();

    ssl_socket m_socket;
    std::array<char, 8192> m_buffer;
    Request_parser m_parser;
    Request m_request;
    Reply m_reply;
    Http_request_handler& m_handler;
    Raw_reply m_raw_reply;
    Raw_args* m_raw_args;
    std::uint64_t m_total = 0;
    // A declared body still being read before the handler runs.
    std::uint64_t m_body_expected = 0;
    bool m_reading_body = false;
    // Bounds the wait for the peer's answer to our TLS close.
    boost::asio::steady_timer m_shutdown_timer;
};

class Https_async_server : public Https_server {
public:
    Https_async_server(Http_request_handler& handler, const std::string& host,
                       const std::string& port, boost::asio::io_context& service,
                       Raw_args* raw_args = nullptr);

    void start_accept();
    void handle_accept(std::shared_ptr<Ssl_connection> connection,
                       const boost::system::error_code& error);

private:
    Http_request_handler& m_handler;
    Raw_args* m_raw_args;
    boost::asio::steady_timer m_retry_timer;
};

class Http_server {
public:
    // Listens on 127.0.0.1, or on every IPv4 address when any; every failure is thrown.
    Http_server(bool any, const std::string& port, boost::asio::io_context& service);
    virtual ~Http_server() = default;
    Http_server(const Http_server&) = delete;
    Http_server& operator=(const Http_server&) = delete;

    boost::asio::ip::tcp::acceptor& get_acceptor() { return m_acceptor; }

    boost::asio::io_context& m_service;
    boost::asio::ip::tcp::acceptor m_acceptor;
};

class Tcp_connection : public std::enable_shared_from_this<Tcp_connection> {
public:
    Tcp_connection(boost::asio::io_context& service, Http_request_handler& handler);

    boost::asio::ip::tcp::socket& socket() { return m_socket; }
    void start();
    void handle_read(const boost::system::error_code& error, std::size_t bytes);
    void handle_write(const boost::system::error_code& error);

private:
    void read_more();

    boost::asio::ip::tcp::socket m_socket;
    Http_request_handler& m_handler;
    std::array<char, 8192> m_buffer;
    Request m_request;
    Request_parser m_parser;
    Reply m_reply;
};

class Http_async_server : public Http_server {
public:
    Http_async_server(Http_request_handler& handler, bool any, const std::string& port,
                      boost::asio::io_context& service);

    void start_accept();
    void handle_accept(std::shared_ptr<Tcp_connection> connection,
                       const boost::system::error_code& error);

private:
    Http_request_handler& m_handler;
    boost::asio::steady_timer m_retry_timer;
};

}  // namespace MAVO
