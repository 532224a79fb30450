// The select loop's side of the channels: which channels are polled while the vCPUs are
// paused, what the node-service channel does with unsolicited bytes and with the end of its
// connection, and the registry's teardown.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "gtest/gtest.h"
#include "runtime_core.h"

using namespace Runtime;

namespace {

// A listener-like channel (paused with the vCPUs) that records its teardown.
struct Listener : Connection {
    std::vector<std::string>* calls;
    Listener(std::vector<std::string>* c, int fd) : Connection(true), calls(c) { m_fd = fd; }
    ~Listener() override { calls->push_back("deleted"); }
    int handle_io() override { return 0; }
    void activate() override {}
    void deactivate() override { calls->push_back("deactivated"); }
};

// One pass of the loop's channel part; the descriptors that were in the read set.
std::vector<int> one_pass(Connection_mgr& mgr, int timeout_ms)
{
    fd_set set;
    FD_ZERO(&set);
    int bound = 0;
    mgr.fd_set_fill(set, bound);
    std::vector<int> polled;
    for (int fd = 0; fd < bound; ++fd)
        if (FD_ISSET(fd, &set))
            polled.push_back(fd);
    timeval tv = {0, timeout_ms * 1000};
    if (select(bound, &set, nullptr, nullptr, &tv) > 0)
        mgr.select_proc(set);
    return polled;
}

bool contains(const std::vector<int>& v, int fd) { return std::find(v.begin(), v.end(), fd) != v.end(); }

}  // namespace

TEST(ChannelLoop, PausedVcpusLeaveTheGuestChannelsOutOfTheReadSet)
{
    std::vector<std::string> calls;
    auto* monitor = new Monitor;
    auto* guest = new Guest_io;
    auto* agent = new User_agent("/home/u");
    auto* vmm = new Vmm_io;
    int svc_pair[2], listener_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, svc_pair), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, listener_pair), 0);
    auto* svc = new Svc_connection;
    svc->set_fd(svc_pair[0]);
    {
        Connection_mgr mgr;
        mgr["monitor"] = monitor;
        mgr["guest_io"] = guest;
        mgr["user_agent"] = agent;
        mgr["vmm_io"] = vmm;
        mgr["pelorprod"] = svc;
        mgr["guestsvc"] = new Listener(&calls, listener_pair[0]);
        monitor->new_fd();
        guest->new_fd();
        agent->new_fd();
        vmm->new_fd();

        state.vcpus_paused = true;
        const auto paused = one_pass(mgr, 0);
        state.vcpus_paused = false;
        const auto running = one_pass(mgr, 0);
        for (Connection* c : {(Connection*)monitor, (Connection*)vmm, (Connection*)svc}) {
            EXPECT_TRUE(contains(paused, c->fd())) << c->fd();
            EXPECT_TRUE(contains(running, c->fd())) << c->fd();
        }
        for (int fd : {guest->fd(), agent->fd(), listener_pair[0]}) {
            EXPECT_FALSE(contains(paused, fd)) << fd;
            EXPECT_TRUE(contains(running, fd)) << fd;
        }
    }
    // The registry's end: every channel deactivated, then deleted.
    EXPECT_EQ(calls, (std::vector<std::string>{"deactivated", "deleted"}));
    close(svc_pair[0]);
    close(svc_pair[1]);
    close(listener_pair[0]);
    close(listener_pair[1]);
}

TEST(ChannelLoop, TheNodeServiceChannelDropsStrayBytesAndReportsItsEndOnce)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Connection_mgr mgr;
    auto* svc = new Svc_connection;
    svc->set_fd(pair[0]);
    mgr["pelorprod"] = svc;
    pelor_test::Log_capture log;

    // Bytes nobody asked for are consumed: the next pass finds nothing to read.
    ASSERT_EQ(write(pair[1], "stale reply", 11), 11);
    one_pass(mgr, 1000);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(pair[0], &set);
    timeval none = {0, 0};
    EXPECT_EQ(select(pair[0] + 1, &set, nullptr, nullptr, &none), 0);
    EXPECT_EQ(svc->fd(), pair[0]);
    EXPECT_FALSE(log.has("disconnected from service"));

    close(pair[1]);
    for (int pass = 0; pass < 3; ++pass)
        one_pass(mgr, 100);
    EXPECT_EQ(log.count("disconnected from service"), 1);
    EXPECT_EQ(svc->fd(), -1);
    EXPECT_GT(state.reconnect_at, 0);
    state.reconnect_at = 0;
    close(pair[0]);
}

TEST(ChannelLoop, AMonitorClosedByQemuLeavesTheReadSetAfterItsLastLine)
{
    Connection_mgr mgr;
    auto* monitor = new Monitor;
    mgr["monitor"] = monitor;
    pelor_test::Log_capture log;
    // The far end plays QEMU: a last line without a line feed, then its exit (activate closes
    // the only copy of that end).
    const int qemu_end = monitor->new_fd();
    ASSERT_EQ(write(qemu_end, "qemu-system-x86_64: -device nope: no such device", 48), 48);
    monitor->activate();
    one_pass(mgr, 1000);
    EXPECT_EQ(monitor->fd(), -1);
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "Q: qemu-system-x86_64: -device nope: no such device"));
    EXPECT_TRUE(one_pass(mgr, 0).empty());
}
