// The image-transfer socket: the time-out setting, operations bounded by it, a peer that goes
// away, and real TLS with a test CA trusted through OpenSSL's default paths (SSL_CERT_FILE):
// chain and name checks and a bounded server handshake.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "mavo/smart.h"
#include "mavo/tcp.h"
#include "sandbox.h"
#include "smart_test_util.h"

using namespace smart_test;
using MAVO::Smart::Socket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

void use_interval(const char* value)
{
    if (value)
        setenv("PELOR_MAVOSMART_TIMEOUT", value, 1);
    else
        unsetenv("PELOR_MAVOSMART_TIMEOUT");
    Socket::set_timeout_interval();
}

TEST(SmartSocket, TimeoutSettingTable)
{
    struct Case {
        const char* value;
        int interval;
        bool warns;
    } cases[] = {{nullptr, 20, false}, {"5", 5, false}, {"4", 20, true}, {"0", 20, true}, {"-1", 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        use_interval(c.value);
        EXPECT_EQ(Socket::get_timeout_interval(), c.interval);
        EXPECT_EQ(log.count(PELOR_LOG_WARN, "PELOR_MAVOSMART_TIMEOUT is too small, will use 20"), c.warns ? 1 : 0);
        if (!c.warns) {
            EXPECT_TRUE(log.has(PELOR_LOG_INFO, "timeout interval set to " + std::to_string(c.interval) + " seconds"));
        }
    }
    use_interval(nullptr);
}

TEST(SmartSocket, SilentPeerTimesOutThenEveryCallFails)
{
    use_interval("5");
    Raw_pair p;
    pelor_test::Log_capture log;
    char buf[16];
    auto start = Clock::now();
    EXPECT_EQ(p.socket->recv(buf, sizeof(buf)), -98);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(took, 5.0);
    EXPECT_LT(took, 10.5);
    EXPECT_TRUE(log.has(PELOR_LOG_WARN, "socket operation timed out"));
    EXPECT_EQ(p.socket->get_rv(), -98);
    EXPECT_EQ(p.socket->recv(buf, sizeof(buf)), -1);
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "cannot recv when disconnected"));
    EXPECT_EQ(p.socket->send("x", 1), -1);
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "cannot send when disconnected"));
    use_interval(nullptr);
}

TEST(SmartSocket, OneTimeTimeoutAppliesToTheNextOperationOnly)
{
    use_interval("5");
    Raw_pair p;
    char buf[4];
    // No limit for this read: the bytes come after the interval has passed twice.
    p.socket->set_next_timeout(0);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::seconds(11));
        p.write_raw("abcd");
    });
    EXPECT_EQ(p.socket->recv(buf, 4), 0);
    late.join();
    EXPECT_EQ(std::string(buf, 4), "abcd");
    auto start = Clock::now();
    EXPECT_EQ(p.socket->recv(buf, 4), -98);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.5);
    use_interval(nullptr);
}

TEST(SmartSocket, PeerThatClosesEndsAPendingRead)
{
    Raw_pair p;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shutdown(p.raw, SHUT_RDWR);
    });
    char buf[8];
    EXPECT_EQ(p.socket->recv(buf, sizeof(buf)), -1);
    closer.join();
    EXPECT_FALSE(p.socket->is_connected());
}

// Writes bigger than the socket's buffers: a peer that reads nothing bounds the write by the
// time-out, and a peer that has gone away fails it (without SIGPIPE ending the process).
TEST(SmartSocket, WriteToAStuckOrVanishedPeer)
{
    use_interval("5");
    const std::string big(32 << 20, 'w');
    {
        Raw_pair p;
        pelor_test::Log_capture log;
        auto start = Clock::now();
        EXPECT_EQ(p.socket->send(big.data(), big.size()), -98);
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(took, 5.0);
        EXPECT_LT(took, 10.5);
        EXPECT_TRUE(log.has(PELOR_LOG_WARN, "socket operation timed out"));
        EXPECT_FALSE(p.socket->is_connected());
    }
    {
        Raw_pair p;
        close(p.raw);
        p.raw = -1;
        EXPECT_EQ(p.socket->send(big.data(), big.size()), -1);
        EXPECT_EQ(p.socket->get_rv(), -1);
        EXPECT_FALSE(p.socket->is_connected());
    }
    use_interval(nullptr);
}

// TLS material of the test CA, with a second CA nobody trusts.
class SmartTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new pelor_test::Temp_dir("smart-tls");
        std::string script = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/support/make-test-ca.sh";
        ASSERT_EQ(system(("sh " + script + " " + s_dir->path() + "/ca").c_str()), 0);
        ASSERT_EQ(system(("sh " + script + " " + s_dir->path() + "/other").c_str()), 0);
    }
    static void TearDownTestSuite() { delete s_dir; }

    void SetUp() override
    {
        use_interval("5");
        m_ctx.use_certificate_chain_file(s_dir->path() + "/ca/server.pem");
        m_ctx.use_private_key_file(s_dir->path() + "/ca/server.key", boost::asio::ssl::context::pem);
        int port = 0;
        m_listen = pelor_tcp_create(port, true, nullptr);
        ASSERT_GE(m_listen, 0);
        m_port = port;
        trust("ca");
    }
    void TearDown() override
    {
        close(m_listen);
        unsetenv("SSL_CERT_FILE");
        use_interval(nullptr);
    }
    void trust(const std::string& which) { setenv("SSL_CERT_FILE", (s_dir->path() + "/" + which + "/ca.pem").c_str(), 1); }

    // Runs the server's handshake on the next connection in a thread; its result lands in
    // m_server_rv, and a message from the client, when asked, in m_server_text.
    void serve(bool read_one)
    {
        m_server = std::thread([this, read_one] {
            int fd = pelor_tcp_accept(m_listen, nullptr);
            m_server_socket = std::make_unique<Socket>(&m_ctx);
            m_server_socket->tcp().assign(boost::asio::ip::tcp::v4(), fd);
            m_server_rv = m_server_socket->handshake();
            if (m_server_rv == 0 && read_one) {
                MAVO::Smart::Msg in;
                if (in.recv(*m_server_socket) == 0) {
                    m_server_text = in["mavo_cmd"];
                    MAVO::Smart::Msg out("mavo_error: -82\n");
                    out.send(*m_server_socket);
                }
            }
        });
    }
    int connect_fd() { return pelor_tcp_connect("127.0.0.1", (unsigned short)m_port); }
    // Runs the server's handshake on the next connection in a thread, then `then` on its socket.
    void serve_with(std::function<void(Socket&)> then)
    {
        m_server = std::thread([this, then] {
            int fd = pelor_tcp_accept(m_listen, nullptr);
            m_server_socket = std::make_unique<Socket>(&m_ctx);
            m_server_socket->tcp().assign(boost::asio::ip::tcp::v4(), fd);
            m_server_rv = m_server_socket->handshake();
            if (m_server_rv == 0)
                then(*m_server_socket);
        });
    }

    static pelor_test::Temp_dir* s_dir;
    boost::asio::ssl::context m_ctx{boost::asio::ssl::context::tls_server};
    int m_listen = -1;
    int m_port = 0;
    std::thread m_server;
    std::unique_ptr<Socket> m_server_socket;
    int m_server_rv = 99;
    std::string m_server_text;
};
pelor_test::Temp_dir* SmartTls::s_dir = nullptr;

TEST_F(SmartTls, TrustedServerByAddressOrName)
{
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        serve(true);
        Socket client;
        ASSERT_EQ(client.handshake(connect_fd(), host), 0);
        EXPECT_TRUE(client.is_ssl());
        MAVO::Smart::Msg m("mavo_cmd: ping_me\n");
        EXPECT_EQ(m.send_recv(client), -82);
        m_server.join();
        EXPECT_EQ(m_server_rv, 0);
        EXPECT_EQ(m_server_text, "ping_me");
    }
}

TEST_F(SmartTls, UntrustedCaOrOtherHostFails)
{
    struct Case {
        const char* trusted;
        const char* host;
    } cases[] = {{"other", "127.0.0.1"}, {"ca", "10.99.0.7"}, {"ca", "smart.example"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.trusted) + " " + c.host);
        trust(c.trusted);
        serve(false);
        pelor_test::Locked_log_capture log;
        Socket client;
        EXPECT_EQ(client.handshake(connect_fd(), c.host), -1);
        EXPECT_TRUE(0 < log.count(PELOR_LOG_ERR, "ssl handshake failed"));
        EXPECT_FALSE(client.is_connected());
        m_server.join();
        EXPECT_EQ(m_server_rv, -1);
    }
}

TEST_F(SmartTls, ServerHandshakeRefusesGarbageAndSilence)
{
    serve(false);
    int fd = connect_fd();
    ASSERT_GE(fd, 0);
    std::string garbage = "GET / HTTP/1.0\r\n\r\n" + std::string(300, '\x17');
    ASSERT_EQ(write(fd, garbage.data(), garbage.size()), (ssize_t)garbage.size());
    m_server.join();
    EXPECT_EQ(m_server_rv, -1);
    close(fd);

    // A peer that connects and says nothing does not hold the handshake beyond the time-out.
    pelor_test::Locked_log_capture log;
    serve(false);
    int silent = connect_fd();
    auto start = Clock::now();
    m_server.join();
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(m_server_rv, -1);
    EXPECT_LT(took, 10.5);
    EXPECT_TRUE(0 < log.count(PELOR_LOG_ERR, "handshake failed"));
    close(silent);
}

// Buffers far beyond the socket's, both ways: every write that stops part-way resumes where it
// stopped and the reader gets every byte in order, whatever the chunking on either side.
TEST_F(SmartTls, LargeBuffersBothWaysArriveWhole)
{
    std::vector<char> out(24 << 20);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (char)(i * 2654435761u >> 13);
    std::vector<char> echoed(out.size());
    serve_with([&](Socket& s) {
        std::vector<char> in(out.size());
        // Odd pieces on this side: records and reads do not line up with the writer's buffers.
        size_t at = 0;
        while (at < in.size()) {
            size_t n = std::min<size_t>(777777, in.size() - at);
            if (s.recv(in.data() + at, n) != 0)
                return;
            at += n;
        }
        if (in == out)
            s.send(in.data(), in.size());
    });
    Socket client;
    ASSERT_EQ(client.handshake(connect_fd(), "127.0.0.1"), 0);
    EXPECT_EQ(client.send(out.data(), out.size()), 0);
    EXPECT_EQ(client.recv(echoed.data(), echoed.size()), 0);
    m_server.join();
    EXPECT_TRUE(echoed == out);
    EXPECT_TRUE(client.is_connected());
}

// A TLS peer that goes away fails the pending read and a later large write with -1, and the
// process lives on (no SIGPIPE).
TEST_F(SmartTls, PeerThatGoesAwayFailsReadAndWrite)
{
    serve_with([this](Socket& s) {
        char c;
        s.recv(&c, 1);
        m_server_socket.reset();
    });
    Socket client;
    ASSERT_EQ(client.handshake(connect_fd(), "127.0.0.1"), 0);
    ASSERT_EQ(client.send("x", 1), 0);
    char buf[8];
    EXPECT_EQ(client.recv(buf, sizeof(buf)), -1);
    EXPECT_FALSE(client.is_connected());
    m_server.join();

    serve_with([this](Socket&) { m_server_socket.reset(); });
    Socket writer;
    ASSERT_EQ(writer.handshake(connect_fd(), "127.0.0.1"), 0);
    m_server.join();
    const std::string big(16 << 20, 'z');
    EXPECT_EQ(writer.send(big.data(), big.size()), -1);
    EXPECT_FALSE(writer.is_connected());
}

// A read takes from the connection only what it asks for: a second message that arrived with
// the first is still there for callers that wait on the descriptor (the branch's control link,
// the connection check).
TEST_F(SmartTls, ReadLeavesTheNextMessageOnTheDescriptor)
{
    std::atomic<bool> sent{false};
    serve_with([&](Socket& s) {
        s.send("first", 5);
        s.send("second", 6);
        sent = true;
        char c;
        s.recv(&c, 1);
    });
    Socket client;
    ASSERT_EQ(client.handshake(connect_fd(), "127.0.0.1"), 0);
    // Both records (5 + 1 + 16 bytes around each text) are waiting before anything is read.
    int queued = 0;
    ASSERT_TRUE(pelor_test::wait_until(
        [&] { return sent && ioctl(client.native(), FIONREAD, &queued) == 0 && queued >= 2 * 22 + 11; }, 10s, 10ms));
    char buf[8];
    ASSERT_EQ(client.recv(buf, 5), 0);
    EXPECT_EQ(std::string(buf, 5), "first");
    pollfd p{client.native(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    ASSERT_EQ(client.recv(buf, 6), 0);
    EXPECT_EQ(std::string(buf, 6), "second");
    client.send("k", 1);
    m_server.join();
}

}  // namespace
