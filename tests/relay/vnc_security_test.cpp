// The broker's VNC security step between a viewer and a desktop's VNC server: the desktop is
// answered with its own password, the viewer asked for the node's, on real sockets; once against
// stock QEMU's VNC server with a password set through its monitor.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>

#include "relay_test_util.h"
#include "vnc_security.h"

using namespace relay_test;
using MAVO::Relay::vnc_auth_response;
using MAVO::Relay::vnc_bridge_security;

namespace {

std::string be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A desktop's VNC server in a thread: RFB 3.8 offering `types`, VNC authentication under
// `password`; after a good result it answers the viewer's first byte with "INIT".
std::string desktop_server(int fd, const std::string& types, const std::string& password)
{
    send_all(fd, "RFB 003.008\n");
    if (recv_n(fd, 12, 5s) != "RFB 003.008\n")
        return "bad version";
    send_all(fd, std::string(1, char(types.size())) + types);
    std::string choice = recv_n(fd, 1, 5s);
    if (choice != "\x02")
        return "choice " + choice;
    const std::string challenge = "0123456789abcdef";
    send_all(fd, challenge);
    const bool ok = recv_n(fd, 16, 5s) == vnc_auth_response(challenge, password);
    send_all(fd, be32(ok ? 0 : 1));
    if (!ok)
        return "refused";
    if (recv_n(fd, 1, 5s) != "\x01")
        return "no client init";
    send_all(fd, "INIT");
    return "served";
}

// A viewer in a thread: speaks `version`, answers with `password`; what it saw.
std::string viewer(int fd, const std::string& version, const std::string& password)
{
    if (recv_n(fd, 12, 5s) != "RFB 003.008\n")
        return "no greeting";
    send_all(fd, version);
    if (version == "RFB 003.003\n") {
        if (recv_n(fd, 4, 5s) != be32(2))
            return "no VNC authentication";
    } else {
        if (recv_n(fd, 2, 5s) != std::string("\x01\x02", 2))
            return "no VNC authentication";
        send_all(fd, "\x02");
    }
    send_all(fd, vnc_auth_response(recv_n(fd, 16, 5s), password));
    std::string result = recv_n(fd, 4, 5s);
    if (result != be32(0)) {
        std::string reason;
        if (version == "RFB 003.008\n" && result.size() == 4)
            reason = recv_n(fd, be32(0).size(), 5s).size() == 4 ? recv_n(fd, 21, 5s) : "";
        return "refused " + reason;
    }
    send_all(fd, "\x01");
    std::string init = recv_n(fd, 4, 5s);
    return init == "INIT" ? "ok" : "after security: " + init;
}

TEST(VncSecurity, TheDesktopTakesItsOwnPasswordAndTheViewerGivesTheNodes)
{
    struct Case {
        const char* what;
        std::string offered;           // the desktop's security types
        std::string desktop_accepts;   // the password its server was given
        std::string viewer_version, viewer_password;
        int rc;
        std::string why, desktop_saw, viewer_saw;
    } cases[] = {
        {"a 3.8 viewer with the node's password", "\x02", "dsk-0001", "RFB 003.008\n", "node-pw!", 0, "", "served", "ok"},
        {"a 3.3 viewer", "\x02", "dsk-0001", "RFB 003.003\n", "node-pw!", 0, "", "served", "ok"},
        {"a 3.7 viewer", "\x02", "dsk-0001", "RFB 003.007\n", "node-pw!", 0, "", "served", "ok"},
        {"a viewer with another password", "\x02", "dsk-0001", "RFB 003.008\n", "guessed!", -1,
         "the viewer gave a wrong VNC password", "no client init", "refused Authentication failed"},
        {"a desktop whose password is another", "\x02", "stale-pw", "RFB 003.008\n", "node-pw!", -1,
         "the desktop's VNC server refused the desktop's password", "refused", "no greeting"},
        {"a desktop that asks for no password", "\x01", "dsk-0001", "RFB 003.008\n", "node-pw!", -1,
         "the desktop's VNC server does not ask for its password", "choice ", "no greeting"},
    };
    for (const Case& c : cases) {
        int d[2], v[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, d), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, v), 0);
        auto desktop_end = std::async(std::launch::async, desktop_server, d[1], c.offered, c.desktop_accepts);
        auto viewer_end = std::async(std::launch::async, viewer, v[1], c.viewer_version, c.viewer_password);
        std::string why;
        const int rc = vnc_bridge_security(v[0], d[0], "dsk-0001", "node-pw!", why, 5000);
        EXPECT_EQ(rc, c.rc) << c.what << ": " << why;
        EXPECT_EQ(why, c.why) << c.what;
        if (rc == 0) {
            // What follows security is relayed unchanged: the test carries one byte each way.
            EXPECT_EQ(recv_n(v[0], 1, 5s), "\x01") << c.what;
            send_all(d[0], "\x01");
            EXPECT_EQ(recv_n(d[0], 4, 5s), "INIT") << c.what;
            send_all(v[0], "INIT");
        }
        shutdown(v[0], SHUT_RDWR);
        shutdown(d[0], SHUT_RDWR);
        EXPECT_EQ(desktop_end.get(), c.desktop_saw) << c.what;
        EXPECT_EQ(viewer_end.get(), c.viewer_saw) << c.what;
        for (int fd : {d[0], d[1], v[0], v[1]})
            close(fd);
    }
}

// Stock QEMU's VNC server with a password set through its monitor takes the response the
// broker computes; the node's password alone is refused by it.
TEST(VncSecurity, StockQemuTakesTheDesktopsPassword)
{
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t qemu = fork();
    if (qemu == 0) {
        dup2(in[0], 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl("/usr/bin/qemu-system-x86_64", "qemu-system-x86_64", "-machine", "none", "-nodefaults", "-display",
              "none", "-vnc", "127.0.0.1:17,password=on", "-monitor", "stdio", nullptr);
        _exit(127);
    }
    close(in[0]);
    ASSERT_TRUE(pelor_test::wait_until([] { return port_open(5917); }, 30s));
    const std::string set = "set_password vnc dsk-0001\n";
    ASSERT_EQ(write(in[1], set.data(), set.size()), ssize_t(set.size()));

    auto attempt = [](const std::string& desktop_password, std::string& why) {
        int d = tcp_connect(5917);
        int v[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, v);
        auto seen = std::async(std::launch::async, [fd = v[1]] {
            if (recv_n(fd, 12, 10s) != "RFB 003.008\n")
                return std::string("no greeting");
            send_all(fd, "RFB 003.008\n");
            recv_n(fd, 2, 5s);
            send_all(fd, "\x02");
            send_all(fd, vnc_auth_response(recv_n(fd, 16, 5s), "node-pw!"));
            if (recv_n(fd, 4, 5s) != be32(0))
                return std::string("refused");
            send_all(fd, "\x01");
            return std::string("ServerInit of ") + std::to_string(recv_n(fd, 24, 10s).size()) + " bytes";
        });
        int rc = vnc_bridge_security(v[0], d, desktop_password, "node-pw!", why, 10000);
        if (rc == 0) {
            // The viewer's ClientInit to QEMU, QEMU's ServerInit back.
            send_all(d, recv_n(v[0], 1, 5s));
            send_all(v[0], recv_n(d, 24, 10s));
        }
        shutdown(v[0], SHUT_RDWR);
        std::string out = seen.get();
        close(v[0]);
        close(v[1]);
        close(d);
        return out;
    };
    // The password may reach QEMU a moment after its port opens.
    std::string why, seen;
    EXPECT_TRUE(pelor_test::wait_until(
        [&] {
            seen = attempt("dsk-0001", why);
            return seen == "ServerInit of 24 bytes";
        },
        30s, 200ms))
        << seen << ": " << why;
    EXPECT_EQ(attempt("Tarp#MEA", why), "no greeting");
    EXPECT_EQ(why, "the desktop's VNC server refused the desktop's password");
    close(in[1]);
    kill(qemu, SIGTERM);
    waitpid(qemu, nullptr, 0);
}

}  // namespace
