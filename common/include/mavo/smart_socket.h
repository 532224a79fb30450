// One TCP connection of the image-transfer protocol, TLS or plain, client or server side.
// Every operation is blocking on the calling thread until it completes or its deadline passes;
// a failed or timed-out operation leaves the socket disconnected for good (a new connection
// needs a new socket).
//
// Settings:
//   PELOR_MAVOSMART_TIMEOUT  process-wide operation time-out in seconds (default 20; 4 or less
//                            means 20). An operation fails between its time-out and its
//                            time-out plus one interval after it started.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace MAVO {
namespace Smart {

class Socket {
public:
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> ssl_stream;

    // With a context (a TLS listener's) the socket is in TLS mode; without one it is plain
    // (a client switches it to TLS in handshake(fd, host)). The first socket of a process sets
    // the time-out interval.
    explicit Socket(boost::asio::ssl::context* context = nullptr);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Server side, on an accepted connection: the TLS handshake (TLS mode), bounded by the
    // time-out; then connected. 0 or -1.
    int handshake();
    // Client side, on a connected TCP descriptor (the socket takes it over): TLS with the
    // host's trusted authorities (OpenSSL's default paths, SSL_CERT_FILE included); the
    // certificate must also name `host` (an IP address or a DNS name, sent as SNI) in its
    // subject alternative names. Bounded by the time-out. 0 or -1 ("ssl handshake failed").
    int handshake(int fd, const std::string& host);

    // Move exactly n bytes: 0, -1 (I/O error or not connected) or -98 (time-out).
    int send(const void* data, size_t n);
    int recv(char* buffer, size_t n);

    // Marks the socket disconnected; the descriptor is released by the destructor.
    void close() { set_connected(false); }
    bool is_connected() const { return m_connected; }
    void set_connected(bool connected);

    // The TLS stream's descriptor; 0 in plain mode.
    int native();
    // The next send or recv only: seconds (0 = no limit for that operation).
    void set_next_timeout(int seconds) { m_next_timeout = seconds; }

    static int get_timeout_interval();
    static void set_timeout_interval();

    void notify_fork(boost::asio::io_context::fork_event event) { m_io.notify_fork(event); }

    ssl_stream* get_socket() { return m_stream.get(); }
    std::shared_ptr<boost::asio::ip::tcp::socket> get_no_ssl_socket() { return m_plain; }
    // The lowest layer in use: the TLS stream's in TLS mode, else the plain socket.
    boost::asio::ip::tcp::socket& tcp();
    bool is_ssl() const { return m_ssl; }
    int get_rv() const { return m_rv; }

private:
    enum class Op { send, recv, handshake };
    enum class Wait { ready, timed_out, failed };
    // The descriptor in use (TLS or plain).
    int fd();
    // The deadline of an operation of `timeout` seconds (0: none) starting now.
    void start_clock(int timeout);
    // Waits until the descriptor is ready for `events` or the deadline has passed.
    Wait wait(short events);
    // Marks the socket failed: -1 for an error, -98 (logged) when the deadline passed.
    int fail(Wait why);
    // Moves exactly n bytes in the direction of `op` (send or recv) under the running deadline.
    int transfer(Op op, char* data, size_t n);
    int next_timeout();
    // The TLS handshake in either role under the interval; 0, or -1 with the error in `ec`.
    int tls_handshake(bool server, boost::system::error_code& ec);

    // Only the TCP sockets and fork notifications use it: the operations do their own I/O on
    // the descriptor, so an exchange costs little more than its system calls.
    boost::asio::io_context m_io;
    std::unique_ptr<boost::asio::ssl::context> m_own_context;
    std::unique_ptr<ssl_stream> m_stream;
    bool m_connected = false;
    bool m_has_deadline = false;
    bool m_sent_last = false;
    std::chrono::steady_clock::time_point m_deadline;
    size_t m_bytes = 0;
    int m_rv = 0;
    int m_next_timeout = -1;
    bool m_ssl = false;
    std::shared_ptr<boost::asio::ip::tcp::socket> m_plain;

    static int s_interval;
};

}  // namespace Smart
}  // namespace MAVO
