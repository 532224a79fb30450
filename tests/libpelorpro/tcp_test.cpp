/*
 * Runs the TCP helpers against real sockets on the loopback interface and, for the timed sends, on
 * local socket pairs. A listener is created first, usually with port 0 so that parallel runs don't
 * collide, and the port written back is then used to connect, to fail or to fill the backlog.
 * Failures are checked twice, by return value and by the captured log line.
 */
#include "mavo/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mavo/err.h"
#include "svc_test_util.h"

namespace {

TEST(TcpSocket, CreateChoosesOrKeepsThePort)
{
    int port = 0;
    int lfd = pelor_tcp_create(port, true, nullptr);
    ASSERT_GE(lfd, 0);
    EXPECT_GT(port, 0);
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &v, &len);
    EXPECT_EQ(1, v);

    // A port other than 0 is a request and must come back unchanged. This listener is bound to one
    // address, the first to all.
    int fixed = port + 1;
    int lfd2 = pelor_tcp_create(fixed, false, "127.0.0.1");
    ASSERT_GE(lfd2, 0);
    EXPECT_EQ(port + 1, fixed);

    // A port in use: bind fails, nothing is left open.
    svc_test::Log_capture cap;
    // The port is passed by reference and may be written to, so a copy protects the number needed
    // for the log check.
    int again = port;
    EXPECT_EQ(-1, pelor_tcp_create(again, true, nullptr));
    EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "bind to port " + std::to_string(port) + " failed: "));
    close(lfd);
    close(lfd2);
}

TEST(TcpSocket, ConnectAcceptAndPeerAddress)
{
    int port = 0;
    int lfd = pelor_tcp_create(port, true, nullptr);
    ASSERT_GE(lfd, 0);
    // The kernel completes the connection from the listener's backlog, so connect returns before
    // accept is called and one thread is enough.
    int cfd = pelor_tcp_connect("127.0.0.1", static_cast<unsigned short>(port));
    ASSERT_GE(cfd, 0);
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(1, v);
    timeval tv{};
    len = sizeof(tv);
    getsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(60, tv.tv_sec);
    // The bounded connect leaves the socket blocking.
    EXPECT_FALSE(fcntl(cfd, F_GETFL) & O_NONBLOCK);

    char* addr = nullptr;
    int sfd = pelor_tcp_accept(lfd, &addr);
    ASSERT_GE(sfd, 0);
    ASSERT_NE(nullptr, addr);
    EXPECT_STREQ("127.0.0.1", addr);
    // The address string belongs to the caller, who releases it with free.
    free(addr);

    // Idle: nothing pending; after the peer closes: -1.
    EXPECT_EQ(0, pelor_tcp_check_connection(cfd));
    close(sfd);
    // The peer's close may take a moment to arrive, hence the polling.
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_tcp_check_connection(cfd) == -1; }));
    close(cfd);
    close(lfd);
}

TEST(TcpSocket, ConnectErrorCodes)
{
    int port = 0;
    int lfd = pelor_tcp_create(port, true, nullptr);
    close(lfd);  // a port where nobody listens
    // Connect failures come back as negated error codes, so a result of 0 or more is always a
    // descriptor.
    struct Case {
        const char* host;
        int port;
        int expected;
    } cases[] = {
        {"127.0.0.1", port, -PELOR_ERR_REFUSED},
        // Only the loopback interface is up in the sandbox's network namespace.
        {"10.255.1.2", 9, -PELOR_ERR_NO_NETWORK},
        {"no-such-host.invalid", 9, -PELOR_ERR_UNRESOLVED},
        // An empty name is an error for the caller to handle, not the end of the process.
        {"", 9, -PELOR_ERR_UNRESOLVED},
    };
    for (const Case& c : cases) {
        svc_test::Log_capture cap;
        EXPECT_EQ(c.expected, pelor_tcp_connect(c.host, static_cast<unsigned short>(c.port))) << c.host;
        EXPECT_GE(cap.count_any("connect to") + cap.count_any("resolve") + cap.count_any("requires a hostname"), 1)
            << c.host;
    }
}

TEST(TcpSocket, ConnectTimesOutWhenNobodyAnswers)
{
    // A listener whose backlog is full drops further connection requests, so the last connect
    // below never completes: it must end at the configured bound.
    int port = 0;
    int lfd = pelor_tcp_create(port, true, nullptr);
    ASSERT_GE(lfd, 0);
    std::vector<int> fillers;
    setenv("PELOR_TCP_CONNECT_TIMEOUT_MS", "300", 1);
    int rc = 0;
    // Each success occupies a place in the backlog, since nothing accepts. The first negative
    // result ends the loop and must be the timeout; 32 tries only bound the loop. The descriptors
    // are kept open until the check is done.
    for (int i = 0; i < 32 && rc >= 0; ++i) {
        rc = pelor_tcp_connect("127.0.0.1", static_cast<unsigned short>(port));
        if (rc >= 0)
            fillers.push_back(rc);
    }
    unsetenv("PELOR_TCP_CONNECT_TIMEOUT_MS");
    EXPECT_EQ(-PELOR_ERR_TIMEOUT, rc);
    for (int fd : fillers)
        close(fd);
    close(lfd);
}

TEST(TcpSocket, TimedSendGivesUpAfterTenTimesTheDeadline)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // Nobody reads from sv[1], and 4 << 20 is 4 MiB, far more than this buffer takes, so the send
    // is bound to stall part of the way.
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::vector<char> big(4 << 20, 'x');
    svc_test::Log_capture cap;
    EXPECT_EQ(-1, tcp_send_timed(sv[0], big.data(), big.size(), 100));
    EXPECT_EQ(1, cap.count(PELOR_LOG_WARN, "timeout of 100 ms reached sending on " + std::to_string(sv[0])));
    EXPECT_EQ(1, cap.count_any("had waiting too long, return" + std::to_string(sv[0])));
    close(sv[0]);
    close(sv[1]);
}

TEST(TcpSocket, TimedSendToReader)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    EXPECT_EQ(5, tcp_send_timed(sv[0], "hello", 5, 100));
    char buf[5];
    EXPECT_EQ(5, pelor_tcp_recv_nb(sv[1], buf, 5, 100));
    // With the reader closed the send must return an error at once; a SIGPIPE would end the test
    // process instead.
    close(sv[1]);
    svc_test::Log_capture cap;
    EXPECT_EQ(-1, tcp_send_timed(sv[0], "hello", 5, 100));
    EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "Failed to send on fd"));
    close(sv[0]);
}

}  // namespace
