// The stand-in's byte relays: a half-close passes through and the other direction goes on, as a
// guest's request-then-answer protocol needs; the guest-forward relay mode as QEMU runs it (the
// guest's connection on standard input and output).
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mavo/tcp.h"
#include "mavo/unix.h"
#include "sandbox.h"
#include "standin.h"
#include "standin_test_util.h"

using namespace standin_test;

namespace {

std::string read_all(int fd)
{
    return pelor_test::read_to_end(fd);
}

TEST(StandinRelay, HalfCloseIsPassedOnAndTheAnswerStillArrives)
{
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    std::thread relay([&] { Standin::copy_both_ways(a[1], a[1], b[1]); });

    ASSERT_EQ(::write(a[0], "request", 7), 7);
    ASSERT_EQ(::shutdown(a[0], SHUT_WR), 0);
    EXPECT_EQ(read_all(b[0]), "request");  // ends: the half-close came through
    const std::string answer(200000, 'x');  // more than one buffer
    std::thread writer([&] {
        EXPECT_EQ(pelor_unix_send(b[0], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        ::shutdown(b[0], SHUT_WR);
    });
    EXPECT_EQ(read_all(a[0]), answer);
    writer.join();
    relay.join();
    for (int fd : {a[0], a[1], b[0], b[1]})
        ::close(fd);
}

TEST(StandinRelay, GuestForwardModeReachesThePortListenerOrFails)
{
    pelor_test::Temp_dir tmp("standin-relay");
    const std::string path = tmp / "PORT-guestsvc";
    int guest[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, guest), 0);

    // No listener yet: the guest's connection is closed at once, with a failing status.
    pid_t pid = launch(standin_path(), {"qemu-standin", "--relay", path}, {guest[1], guest[1], 2});
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    const int listener = pelor_unix_create(path);
    ASSERT_GE(listener, 0);
    pid = launch(standin_path(), {"qemu-standin", "--relay", path}, {guest[1], guest[1], 2});
    ::close(guest[1]);
    const int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(::write(guest[0], "ping\n", 5), 5);
    ASSERT_EQ(::shutdown(guest[0], SHUT_WR), 0);
    EXPECT_EQ(read_all(conn), "ping\n");
    ASSERT_EQ(::write(conn, "pong\n", 5), 5);
    ::close(conn);
    EXPECT_EQ(read_all(guest[0]), "pong\n");
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(guest[0]);
    ::close(listener);
}

// The guest's way to its own display: the same relay to a loopback port (QEMU's VNC display).
TEST(StandinRelay, DisplayForwardModeReachesTheLoopbackPortOrFails)
{
    int port = 0;
    const int listener = pelor_tcp_create(port, true, nullptr);
    ASSERT_GE(listener, 0);
    int status = -1;
    for (const char* bad : {"0", "70000", "x"}) {
        const pid_t pid = launch(standin_path(), {"qemu-standin", "--relay-tcp", bad}, {-1, -1, 2});
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad << " " << status;
    }

    int guest[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, guest), 0);
    const pid_t pid = launch(standin_path(), {"qemu-standin", "--relay-tcp", std::to_string(port)},
                             {guest[1], guest[1], 2});
    ::close(guest[1]);
    const int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    ASSERT_EQ(::write(conn, "RFB 003.008\n", 12), 12);  // the server speaks first
    char greeting[12];
    ASSERT_EQ(::read(guest[0], greeting, sizeof greeting), 12);
    EXPECT_EQ(std::string(greeting, 12), "RFB 003.008\n");
    ASSERT_EQ(::write(guest[0], "RFB 003.008\n", 12), 12);
    ASSERT_EQ(::shutdown(guest[0], SHUT_WR), 0);
    EXPECT_EQ(read_all(conn), "RFB 003.008\n");
    ::close(conn);
    EXPECT_EQ(read_all(guest[0]), "");
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(guest[0]);

    // Nothing listens there any more: the guest's connection ends at once, with a failing status.
    ::close(listener);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, guest), 0);
    const pid_t none = launch(standin_path(), {"qemu-standin", "--relay-tcp", std::to_string(port)},
                              {guest[1], guest[1], 2});
    ASSERT_EQ(::waitpid(none, &status, 0), none);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    ::close(guest[0]);
    ::close(guest[1]);
}

// A forward's loopback port stays taken from the stand-in's pick until QEMU listens on it: a
// desktop starting beside this one cannot be handed it while QEMU still opens its disks. The
// "QEMU" here tries the port as another process would, then listens as QEMU's user network does.
TEST(StandinRelay, AForwardsPortStaysTakenUntilQemuListensOnIt)
{
    pelor_test::Temp_dir tmp("standin-forward");
    const std::string qemu = tmp / "qemu";
    pelor_test::write_file(qemu,
                           "#!/usr/bin/python3\n"
                           "import re, socket, sys\n"
                           "port = int(re.search(r'hostfwd=tcp:127\\.0\\.0\\.1:(\\d+)-', ' '.join(sys.argv)).group(1))\n"
                           "try:\n"
                           "    socket.socket().bind(('127.0.0.1', port))\n"
                           "    sys.exit(3)\n"
                           "except OSError:\n"
                           "    pass\n"
                           "s = socket.socket()\n"
                           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                           "s.bind(('127.0.0.1', port))\n"
                           "s.listen(1)\n",
                           0755);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("PELOR_STANDIN_QEMU", qemu.c_str(), 1);
    Listener runtime_listener;  // the runtime's listener on descriptor 4
    ASSERT_GE(runtime_listener.fd, 0);
    const pid_t pid = launch(standin_path(), {"qemu-standin", "-netdev", "user,id=n,hostfwd=tcp::-4-:22"},
                             {-1, -1, 2, -1, runtime_listener.fd});
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::unsetenv("TMPDIR");
    ::unsetenv("PELOR_STANDIN_QEMU");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (exit 3: the port was free before QEMU listened)";
}

}  // namespace
