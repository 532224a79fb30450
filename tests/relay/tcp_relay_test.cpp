// The relay library on socket pairs of its own: byte order and completeness across partial sends,
// the queue bound against a paused reader, the end of a pair when either side closes, listeners
// that fail or halt the round, and descriptors beyond the select limit.
#include "tcp_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace {

// A connected stream socket pair: [0] goes to the relay, [1] stays with the test.
struct Sock_pair {
    int fd[2] = {-1, -1};
    Sock_pair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
        // Small buffers, so a few hundred KiB already fill the path and sends go partial.
        int size = 16384;
        for (int f : fd) {
            setsockopt(f, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            setsockopt(f, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        fcntl(fd[1], F_SETFL, O_NONBLOCK);
    }
    ~Sock_pair()
    {
        if (fd[1] >= 0)
            close(fd[1]);
    }
    int relay_end() const { return fd[0]; }
    int test_end() const { return fd[1]; }
    void close_test_end()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + i / 7919) & 0xff);
    return s;
}

// What can be read now without waiting.
std::string drain(int fd, bool* eof = nullptr)
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0) {
            out.append(buf, size_t(r));
            continue;
        }
        if (r == 0 && eof)
            *eof = true;
        return out;
    }
}

class Relay : public MAVO::Tcp_relay {
public:
    explicit Relay(unsigned limit) : MAVO::Tcp_relay(limit) {}
    size_t pair_count() const { return pairs.size(); }
    const MAVO::Relay_pair& pair(size_t i) const { return pairs[i]; }
    size_t listener_count() const { return listeners.size(); }
};

// Rounds until done() or the round limit; the rounds run.
int rounds_until(Relay& relay, const std::function<bool()>& done, int limit = 20000)
{
    int n = 0;
    while (!done() && n < limit) {
        EXPECT_EQ(relay.select_once(20), 0);
        ++n;
    }
    return n;
}

TEST(TcpRelay, PausedReaderHoldsTheWriterBackAndGetsEveryByteInOrder)
{
    constexpr unsigned limit = 256 * 1024;
    Relay relay(limit);
    Sock_pair writer, reader;
    ASSERT_EQ(relay.add_pair(writer.relay_end(), reader.relay_end(), nullptr, 0), 0);

    const std::string data = pattern(8 * 1024 * 1024);
    size_t offered = 0;
    std::string got;
    size_t max_queued = 0;
    // The reader is paused: offer as much as the path takes, serving rounds as we go.
    for (int round = 0; round < 400; ++round) {
        ssize_t n = send(writer.test_end(), data.data() + offered, data.size() - offered, MSG_DONTWAIT);
        if (n > 0)
            offered += size_t(n);
        ASSERT_EQ(relay.select_once(1), 0);
        max_queued = std::max(max_queued, relay.pair(0).queued_bytes(1));
    }
    // The relay stopped reading once its queue passed the bound, so the writer was held back.
    EXPECT_LT(offered, data.size());
    EXPECT_LE(max_queued, limit + 65536);
    EXPECT_GT(max_queued, limit / 2);

    // The reader resumes: every byte arrives, in order, then the writer's close ends the pair.
    rounds_until(relay, [&] {
        if (offered < data.size()) {
            ssize_t n = send(writer.test_end(), data.data() + offered, data.size() - offered, MSG_DONTWAIT);
            if (n > 0)
                offered += size_t(n);
        }
        got += drain(reader.test_end());
        return got.size() == data.size();
    });
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// Many small writes against a paused reader share the queued buffers: what the queue holds
// stays within the bound, and once the reader resumes every byte arrives in order, also
// while reads go on into the buffer that is being sent.
TEST(TcpRelay, SmallWritesArriveWholeAndInOrder)
{
    constexpr unsigned limit = 64 * 1024;
    Relay relay(limit);
    Sock_pair writer, reader;
    ASSERT_EQ(relay.add_pair(writer.relay_end(), reader.relay_end(), "hello", 5), 0);
    const std::string data = pattern(600 * 1024);
    size_t offered = 0, piece = 1;
    std::string got;
    // Twenty small writes at a time.
    auto offer = [&] {
        for (int i = 0; i < 20 && offered < data.size(); ++i) {
            const size_t n = std::min(piece, data.size() - offered);
            piece = piece % 97 + 1;
            ssize_t r = send(writer.test_end(), data.data() + offered, n, MSG_DONTWAIT);
            if (r <= 0)
                return;
            offered += size_t(r);
        }
    };
    for (int round = 0; round < 300; ++round) {
        offer();
        ASSERT_EQ(relay.select_once(1), 0);
        EXPECT_LE(relay.pair(0).queued_bytes(1), limit + 65536);
    }
    EXPECT_LT(offered, data.size()) << "the paused reader held the writer back";
    rounds_until(relay, [&] {
        offer();
        got += drain(reader.test_end());
        return got.size() == data.size() + 5;
    }, 100000);
    ASSERT_EQ(got.size(), data.size() + 5);
    EXPECT_EQ("hello", got.substr(0, 5));
    EXPECT_TRUE(got.substr(5) == data);
}

TEST(TcpRelay, AClosingSideEndsThePairAtOnceWhenNothingIsQueued)
{
    Relay relay(0);
    Sock_pair viewer, broker;
    ASSERT_EQ(relay.add_pair(viewer.relay_end(), broker.relay_end(), nullptr, 0), 0);
    viewer.close_test_end();
    ASSERT_EQ(relay.select_once(1000), 0);
    EXPECT_EQ(relay.pair_count(), 0u);
    bool eof = false;
    EXPECT_EQ(drain(broker.test_end(), &eof), "");
    EXPECT_TRUE(eof);
}

TEST(TcpRelay, AClosingSideEndsThePairOnlyOnceWhatItSentIsDelivered)
{
    Relay relay(4 * 1024 * 1024);
    Sock_pair viewer, broker;
    ASSERT_EQ(relay.add_pair(viewer.relay_end(), broker.relay_end(), nullptr, 0), 0);
    const std::string data = pattern(2 * 1024 * 1024);
    size_t offered = 0;
    rounds_until(relay, [&] {
        ssize_t n = send(viewer.test_end(), data.data() + offered, data.size() - offered, MSG_DONTWAIT);
        if (n > 0)
            offered += size_t(n);
        return offered == data.size();
    });
    viewer.close_test_end();
    // The broker end is not read yet: the pair stays while it still holds the viewer's bytes.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(relay.select_once(1), 0);
    ASSERT_EQ(relay.pair_count(), 1u);
    EXPECT_GT(relay.pair(0).queued_bytes(1), 0u);

    std::string got;
    bool eof = false;
    rounds_until(relay, [&] {
        got += drain(broker.test_end(), &eof);
        return eof;
    });
    EXPECT_TRUE(eof);
    EXPECT_EQ(relay.pair_count(), 0u);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(TcpRelay, InitialDataGoesToSideOneFirst)
{
    Relay relay(0);
    Sock_pair a, b;
    ASSERT_EQ(relay.add_pair(a.relay_end(), b.relay_end(), "hello ", 6), 0);
    ASSERT_EQ(send(a.test_end(), "world", 5, 0), 5);
    std::string got;
    rounds_until(relay, [&] {
        got += drain(b.test_end());
        return got.size() >= 11;
    });
    EXPECT_EQ(got, "hello world");
    ASSERT_EQ(send(b.test_end(), "back", 4, 0), 4);
    std::string back;
    rounds_until(relay, [&] {
        back += drain(a.test_end());
        return back.size() >= 4;
    });
    EXPECT_EQ(back, "back");
}

TEST(TcpRelay, DescriptorsAboveTheSelectLimitAreRelayed)
{
    Relay relay(0);
    Sock_pair a, b;
    int high_a = fcntl(a.relay_end(), F_DUPFD_CLOEXEC, 1500);
    int high_b = fcntl(b.relay_end(), F_DUPFD_CLOEXEC, 1600);
    ASSERT_GE(high_a, 1500);
    ASSERT_GE(high_b, 1600);
    close(a.relay_end());
    close(b.relay_end());
    ASSERT_EQ(relay.add_pair(high_a, high_b, nullptr, 0), 0);
    ASSERT_EQ(send(a.test_end(), "over 1024", 9, 0), 9);
    std::string got;
    rounds_until(relay, [&] {
        got += drain(b.test_end());
        return got.size() >= 9;
    });
    EXPECT_EQ(got, "over 1024");
}

TEST(TcpRelay, ReleasedDescriptorsAreMinusOneAndClosed)
{
    MAVO::Relay_pair pair;
    Sock_pair a, b;
    pair.assign(a.relay_end(), b.relay_end(), nullptr, 0);
    pair.release();
    EXPECT_EQ(pair.get_fd(0), -1);
    EXPECT_EQ(pair.get_fd(1), -1);
    EXPECT_EQ(fcntl(a.relay_end(), F_GETFD), -1);
    EXPECT_EQ(fcntl(b.relay_end(), F_GETFD), -1);
    // A second release touches nothing: descriptor 0 stays open.
    pair.release();
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

class Test_listener : public MAVO::Relay_listener {
public:
    Test_listener(int fd, std::function<int(int, bool&)> on_accept) : Relay_listener(fd), m_on_accept(on_accept) {}
    int accept(int fd, bool& error) override
    {
        ++accepted;
        return m_on_accept(fd, error);
    }
    int accepted = 0;

private:
    std::function<int(int, bool&)> m_on_accept;
};

TEST(TcpRelay, ListenersThatFailOrAskToGoAreDroppedAndHaltStopsTheRound)
{
    Relay relay(0);
    Sock_pair failing, leaving, halting, data_a, data_b;
    Test_listener fails(failing.relay_end(), [](int, bool& error) {
        error = true;
        return -1;
    });
    Test_listener leaves(leaving.relay_end(), [&](int fd, bool&) {
        char c;
        (void)recv(fd, &c, 1, 0);
        return 0;
    });
    leaves.set_release_reason("told to go");
    int halts_left = 1;
    Test_listener halts(halting.relay_end(), [&](int fd, bool&) {
        char c;
        (void)recv(fd, &c, 1, 0);
        return halts_left-- > 0 ? -70 : 0;
    });
    relay.add_listener(&fails);
    relay.add_listener(&leaves);
    relay.add_listener(&halts);
    ASSERT_EQ(relay.add_pair(data_a.relay_end(), data_b.relay_end(), nullptr, 0), 0);
    for (const Sock_pair* s : {&failing, &leaving, &halting})
        ASSERT_EQ(send(s->test_end(), "x", 1, 0), 1);
    ASSERT_EQ(send(data_a.test_end(), "data", 4, 0), 4);

    // The halting round serves no pair; the listeners that failed or asked to go are gone.
    ASSERT_EQ(relay.select_once(1000), 0);
    EXPECT_EQ(halts.accepted, 1);
    EXPECT_EQ(drain(data_b.test_end()), "");
    EXPECT_EQ(fails.get_fd(), -1);
    EXPECT_EQ(relay.listener_count(), 2u);

    ASSERT_EQ(relay.select_once(1000), 0);
    EXPECT_EQ(leaves.get_fd(), -1);
    EXPECT_EQ(relay.listener_count(), 1u);
    std::string got;
    rounds_until(relay, [&] {
        got += drain(data_b.test_end());
        return got.size() >= 4;
    });
    EXPECT_EQ(got, "data");
    relay.reset();
    EXPECT_EQ(halts.get_fd(), -1);
    EXPECT_EQ(relay.pair_count(), 0u);
}

TEST(TcpRelay, NothingToServeSleepsOrFails)
{
    Relay relay(0);
    EXPECT_EQ(relay.select_once(10), 0);
    EXPECT_EQ(relay.select_once(0), -1);
}

}  // namespace
