// The forwarding event sinks against a node-service socket served by the test itself.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mavo/events.h"
#include "mavo/pelorprod.h"
#include "sandbox.h"

using testing::HasSubstr;

namespace {

const char socket_path[] = "/var/run/mavo/pelorprod-socket";

// The path is unlinked first because bind fails on a name that already exists, such as a socket
// left by an earlier run. The result is a listening descriptor, or -1 if any step failed.
int listen_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0)
        return -1;
    return fd;
}

}  // namespace

TEST(EventReporter, SendsQueueEventRequestsWithoutAwaitingAnswers) {
    MAVO::Svc::client.handles_service_disconnects();
    MAVO::Events::Reporter reporter;
    EXPECT_EQ(reporter.put("Kind", "info", "before connecting"), -107);

    // The socket has to be listening before connect_instance is called below; a connection may
    // then wait in the backlog until the thread accepts it.
    int lfd = listen_unix(socket_path);
    ASSERT_GE(lfd, 0);
    const pelorprod_key_t key = MAVO::Svc::make_key(socket_path);
    std::vector<std::string> bodies;
    std::thread service([&] {
        int fd = accept(lfd, nullptr, nullptr);
        std::string body;
        if (fd < 0 || MAVO::Svc::recv_msg(fd, key, body, 10000) != 0)
            return;
        bodies.push_back(body);
        // Only the first request is answered, with its own text plus a pid line. The two event
        // requests that follow are read but get no reply, so both puts must return 0 without one.
        MAVO::Svc::send_msg(fd, key, body + "pid: " + std::to_string(getpid()) + "\n", 10000);
        // At most two further messages are read, one for each put below, so the thread ends and
        // can be joined.
        for (int i = 0; i < 2 && MAVO::Svc::recv_msg(fd, key, body, 10000) == 0; ++i)
            bodies.push_back(body);
        close(fd);
    });
    ASSERT_EQ(MAVO::Svc::client.connect_instance("events-test", socket_path), 0);

    EXPECT_EQ(reporter.put("Server Offline", "info", "host_uuid=%s|message=%s", "u-7", "offline_manually"), 0);
    MAVO::Events::Reporter_immediate immediate;
    EXPECT_EQ(immediate.put(std::string("Daemon Restart"), std::string("warn"), std::string("100% done")), 0);
    // The thread fills bodies without a lock, so it must be joined before the vector is read.
    service.join();
    close(lfd);
    MAVO::Svc::client.silent_disconnect();

    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_THAT(bodies[0], HasSubstr("mavo_cmd: set_peer_status\n"));
    EXPECT_THAT(bodies[1], testing::MatchesRegex("mavo_cmd: queue_event\nevent: Server Offline\\|[0-9]+\\|info\\|"
                                                 "host_uuid=u-7\\|message=offline_manually\n"));
    // The immediate reporter adds the flush_queue line. The message passed as std::string is not
    // treated as a format, so "100% done" arrives with its percent sign.
    EXPECT_THAT(bodies[2], testing::MatchesRegex("mavo_cmd: queue_event\nevent: Daemon Restart\\|[0-9]+\\|warn\\|"
                                                 "100% done\nflush_queue: true\n"));
}
