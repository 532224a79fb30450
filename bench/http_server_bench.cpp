// Requests per second of the plain HTTP server against a minimal Boost.Asio server that reads
// to the end of the header block and writes a fixed reply, both on loopback with one client
// making one request per connection.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <memory>
#include <string>
#include <thread>

#include "mavo/http_server.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The closing blank line matters: Echo_session answers only after it has read that delimiter.
const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
// Matches what Ok_handler fills in: status 200, length 2, plain text, body ok. It lives at
// namespace scope because async_write keeps only a reference to the bytes until it completes.
const std::string fixed_reply =
    "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";

// Keeps no state, so one instance can answer every request of a run. Content-Length is written by
// hand and has to follow the content if that changes.
class Ok_handler : public MAVO::Http_request_handler {
public:
    int handle_http_request(const MAVO::Request&, MAVO::Reply& rep) override {
        rep.status = MAVO::Reply::ok;
        rep.content = "ok";
        rep.headers.push_back({"Content-Length", "2"});
        rep.headers.push_back({"Content-Type", "text/plain"});
        return 0;
    }
};

// The peer: as little as an Asio server can do for the same exchange.
class Echo_session : public std::enable_shared_from_this<Echo_session> {
public:
    explicit Echo_session(tcp::socket s) : m_socket(std::move(s)) {}
    // The object must already be held by a shared_ptr, or shared_from_this throws. Each pending
    // handler carries self, which keeps socket and buffer alive; when the last handler is gone the
    // session is destroyed and its socket closes. A failed read ends the session the same way,
    // without a reply.
    void start() {
        auto self = shared_from_this();
        asio::async_read_until(m_socket, m_buf, "\r\n\r\n",
                               [self](const boost::system::error_code& e, std::size_t) {
                                   if (e)
                                       return;
                                   asio::async_write(self->m_socket, asio::buffer(fixed_reply),
                                                     [self](const boost::system::error_code&, std::size_t) {
                                                         boost::system::error_code ignored;
                                                         // The error_code overload keeps a peer that has
                                                         // already gone from raising an exception in the
                                                         // server thread.
                                                         self->m_socket.shutdown(tcp::socket::shutdown_both, ignored);
                                                     });
                               });
    }

private:
    tcp::socket m_socket;
    asio::streambuf m_buf;
};

// Each completed accept starts the next one, so exactly one accept is pending at a time. The
// handler refers to the acceptor, which the caller must keep alive while the io_context runs.
void echo_accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](const boost::system::error_code& e, tcp::socket s) {
        if (!e)
            std::make_shared<Echo_session>(std::move(s))->start();
        if (acceptor.is_open())
            echo_accept(acceptor);
    });
}

void one_request(asio::io_context& io, unsigned short port) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(s, asio::buffer(request));
    char buf[1024];
    boost::system::error_code ec;
    std::size_t total = 0;
    // The server ends its reply by closing, so end of file is the normal way out of this loop; it
    // is reported through ec and not thrown.
    while (!ec)
        total += s.read_some(asio::buffer(buf), ec);
    benchmark::DoNotOptimize(total);
}

// setup opens the listener and fills in port before the server thread starts, so the first connect
// finds a bound socket. holder keeps the returned server or acceptor alive past the join, and is
// destroyed before server_io, which it uses.
template <typename Setup>
void run_against(benchmark::State& state, Setup setup) {
    asio::io_context server_io;
    // Keeps run() from returning at a moment when no operation is pending.
    auto work = asio::make_work_guard(server_io);
    unsigned short port = 0;
    auto holder = setup(server_io, port);
    std::thread loop([&] { server_io.run(); });
    asio::io_context client_io;
    for (auto _ : state)
        one_request(client_io, port);
    state.SetItemsProcessed(state.iterations());
    work.reset();
    // An accept is still outstanding here, so dropping the work guard alone would not end run();
    // stop() does, and only then can the join return.
    server_io.stop();
    loop.join();
}

void BM_http_server(benchmark::State& state) {
    Ok_handler handler;
    run_against(state, [&](asio::io_context& io, unsigned short& port) {
        auto server = std::make_shared<MAVO::Http_async_server>(handler, false, "0", io);
        port = server->get_acceptor().local_endpoint().port();
        return server;
    });
}
// The server works on another thread, whose CPU time is not charged to the measuring thread, so
// the rate is based on wall time.
BENCHMARK(BM_http_server)->UseRealTime();

void BM_asio_minimal_server(benchmark::State& state) {
    run_against(state, [&](asio::io_context& io, unsigned short& port) {
        auto acceptor = std::make_shared<tcp::acceptor>(
            io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // Port 0 above let the system choose, so the real number is read back for the client.
        port = acceptor->local_endpoint().port();
        echo_accept(*acceptor);
        return acceptor;
    });
}
BENCHMARK(BM_asio_minimal_server)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
