/*
 * Runs the Unix socket helpers over a listener in a temporary directory and over connected pairs:
 * connecting and probing, sending and receiving with a deadline, and handing over open
 * descriptors. For the receiving calls the return value separates three outcomes: the full count,
 * 0 when the peer closed early, and -1 on timeout or error. The log capture is opened after the
 * setup, so its counts cover only the call under test.
 */
#include "mavo/unix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "svc_test_util.h"

namespace {

// A connected pair of sockets, closed at the end of the scope.
struct Pair {
    // socketpair fills both through the address of a, so b has to stay declared directly after it.
    int a = -1, b = -1;
    Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, &a)); }
    ~Pair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    // Setting b to -1 keeps the destructor from closing the number again, which by then may belong
    // to another file.
    void close_b()
    {
        close(b);
        b = -1;
    }
};

TEST(UnixSocket, ListenConnectAndProbe)
{
    pelor_test::Temp_dir dir;
    std::string path = dir / "sock";
    int lfd = pelor_unix_create(path);
    ASSERT_GE(lfd, 0);

    // A probe finds the listener and leaves no connection behind: the one it made reads as
    // closed at once.
    ASSERT_EQ(0, pelor_unix_connect(path, true));
    // The probe's connection is still queued in the listener although its maker has closed it, so
    // it has to be accepted before the real one.
    int probed = pelor_unix_accept(lfd);
    ASSERT_GE(probed, 0);
    char c;
    EXPECT_EQ(0, pelor_unix_recv_nb(probed, &c, 1, 1000));
    close(probed);

    int cfd = pelor_unix_connect(path, false);
    // A probe answers 0 for success, but a real connect answers with a descriptor, which is
    // expected above 0 here.
    ASSERT_GT(cfd, 0);
    int sfd = pelor_unix_accept(lfd);
    ASSERT_GE(sfd, 0);
    EXPECT_EQ(5, pelor_unix_send(cfd, "hello", 5));
    char buf[5];
    EXPECT_EQ(5, pelor_unix_recv(sfd, buf, 5));
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
    close(cfd);
    close(sfd);
    close(lfd);

    // The socket file stays behind; creating again over it fails, as the caller must remove it.
    errno = 0;
    EXPECT_EQ(-1, pelor_unix_create(path));
    EXPECT_EQ(EADDRINUSE, errno);
}

TEST(UnixSocket, ConnectFailures)
{
    pelor_test::Temp_dir dir;
    svc_test::Log_capture cap;
    EXPECT_EQ(-1, pelor_unix_connect(dir / "missing", true));
    EXPECT_EQ(0u, cap.size()) << "a probe logs nothing";

    EXPECT_EQ(-1, pelor_unix_connect(dir / "missing", false));
    EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "access " + (dir / "missing") + " failed"));

    // A file that exists but where nobody listens.
    pelor_test::write_file(dir / "plain", "");
    EXPECT_EQ(-1, pelor_unix_connect(dir / "plain", false));
    EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "Failed to connect to " + (dir / "plain")));
}

TEST(UnixSocket, LongPathIsCutNotOverrun)
{
    pelor_test::Temp_dir dir;
    // The path field of a Unix address on Linux has 108 bytes, so 107 remain beside the final
    // zero. This path is longer than 200.
    std::string path = dir.path() + "/" + std::string(200, 'x');
    // The address keeps 107 bytes of the path; the cut name is what gets bound.
    int lfd = pelor_unix_create(path);
    ASSERT_GE(lfd, 0);
    struct stat st;
    EXPECT_EQ(0, stat(path.substr(0, 107).c_str(), &st));
    close(lfd);
    unlink(path.substr(0, 107).c_str());
}

TEST(UnixSocket, ReceiveEndsOnCloseOrDeadline)
{
    {
        Pair p;
        ASSERT_EQ(40, pelor_unix_send(p.b, std::string(40, 'a').data(), 40));
        p.close_b();
        char buf[100];
        size_t got = 0;
        // A close before the full length gives 0, the same as a close without any data; only the
        // last argument tells that 40 bytes did arrive.
        EXPECT_EQ(0, pelor_unix_recv_nb(p.a, buf, 100, 1000, &got)) << "a close after 40 of 100 bytes";
        EXPECT_EQ(40u, got);
    }
    {
        Pair p;
        svc_test::Log_capture cap;
        char buf[4];
        // The peer is open but silent, so the deadline ends the call, with -1 and not the 0 of a
        // close.
        EXPECT_EQ(-1, pelor_unix_recv_nb(p.a, buf, 4, 200));
        EXPECT_EQ(1, cap.count(PELOR_LOG_WARN, "timeout of 200 ms reached receiving on " + std::to_string(p.a)));
    }
    {
        // Bytes that trickle in are collected until all have arrived.
        Pair p;
        std::thread writer([&] {
            for (char c : std::string("abcdef")) {
                // One byte every 2 ms takes about 12 ms for all six, far below the limit of 5000
                // ms, so a single call has to go on over several short reads.
                send(p.b, &c, 1, 0);
                usleep(2000);
            }
        });
        char buf[6];
        EXPECT_EQ(6, pelor_unix_recv_nb(p.a, buf, 6, 5000));
        writer.join();
        EXPECT_EQ(0, memcmp(buf, "abcdef", 6));
    }
}

TEST(UnixSocket, SendToClosedPeerFailsQuietly)
{
    Pair p;
    p.close_b();
    svc_test::Log_capture cap;
    EXPECT_EQ(-1, pelor_unix_send(p.a, "x", 1));
    EXPECT_EQ(0, cap.count(PELOR_LOG_ERR, "Failed to send")) << "EPIPE is not logged";
}

TEST(UnixSocket, PassedDescriptorIsTheSameOpenFile)
{
    pelor_test::Temp_dir dir;
    pelor_test::write_file(dir / "f", "content");
    Pair p;
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, pelor_unix_send_fd(p.a, fd));
    int got = pelor_unix_recv_fd(p.b);
    ASSERT_GE(got, 0);
    // The kernel gives the receiver a new number, here in the same process as the original.
    EXPECT_NE(fd, got);
    // Same open file description: the offset moved through one is seen through the other.
    char buf[3];
    ASSERT_EQ(3, read(fd, buf, 3));
    EXPECT_EQ(3, lseek(got, 0, SEEK_CUR));
    close(fd);
    close(got);
}

TEST(UnixSocket, ReceiveDescriptorFailures)
{
    {
        Pair p;
        p.close_b();
        errno = 0;
        // A peer that closed without sending leaves errno at ECONNRESET, so the caller can tell
        // this from other failures.
        EXPECT_EQ(-1, pelor_unix_recv_fd(p.a));
        EXPECT_EQ(ECONNRESET, errno);
    }
    {
        // A plain byte without a descriptor.
        Pair p;
        // The one byte sent is the literal's terminating zero.
        ASSERT_EQ(1, pelor_unix_send(p.b, "", 1));
        EXPECT_EQ(-1, pelor_unix_recv_fd(p.a));
    }
    {
        // Two descriptors in one message: refused, and neither stays open in the receiver.
        Pair p;
        int fds[2] = {open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY)};
        char byte = 0;
        iovec iov{&byte, 1};
        // The buffer must be aligned like the header placed in it. CMSG_SPACE includes the padding
        // and sizes the buffer; CMSG_LEN below leaves the padding out and goes into the header.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(fds))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(fds));
        memcpy(CMSG_DATA(cm), fds, sizeof(fds));
        ASSERT_EQ(1, sendmsg(p.b, &msg, 0));
        // The message in transit keeps its own references to the files, so closing here doesn't
        // disturb it. It must happen before the count is taken, so that an equal count afterwards
        // means both received descriptors were closed.
        close(fds[0]);
        close(fds[1]);
        int before = svc_test::open_fd_count();
        svc_test::Log_capture cap;
        EXPECT_EQ(-1, pelor_unix_recv_fd(p.a));
        EXPECT_EQ(before, svc_test::open_fd_count());
        EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "received 2"));
    }
}

TEST(UnixSocket, SetNonBlocking)
{
    Pair p;
    EXPECT_EQ(0, pelor_unix_setnb(p.a, 1));
    EXPECT_TRUE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
    // The mode is switched off again to show that the second argument is followed in both
    // directions.
    EXPECT_EQ(0, pelor_unix_setnb(p.a, 0));
    EXPECT_FALSE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
    svc_test::Log_capture cap;
    EXPECT_LT(pelor_unix_setnb(-1, 1), 0);
    EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "Failed to set FIONBIO mode 1 on fd -1"));
}

}  // namespace
