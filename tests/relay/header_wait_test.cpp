// The accept loop's wait for connection headers: what the first bytes make of a header, and the
// waiting connections on real loopback sockets (the low-water mark, the bound, the time-out).
#include <gtest/gtest.h>
#include <poll.h>

#include "header_wait.h"
#include "relay_test_util.h"

using namespace relay_test;

namespace {

// A version 1 header of size bytes, all zero but for the 7-byte magic and the flag at offset 509.
// The magic is copied whole, so size must be at least 7; at 509 or less there is no room for the
// flag and it is dropped.
std::string v1(uint8_t version_flag, size_t size)
{
    std::string h(size, '\0');
    memcpy(h.data(), "MAVOmpc", 7);
    if (size > 509)
        h[509] = char(version_flag);
    return h;
}

// The first sent bytes of a version 2 header: 7 bytes of magic, the text length in two bytes with
// the high one first, then the text. v2(100, 109) is the whole header, as 7 + 2 + 100 = 109, while
// v2(100, 59) stops after 50 bytes of text. text_size must fit in 16 bits.
std::string v2(size_t text_size, size_t sent)
{
    std::string h = "MAVOmp2";
    h += char(text_size >> 8);
    h += char(text_size & 0xff);
    h += std::string(text_size, 'x');
    return h.substr(0, sent);
}

TEST(HeaderProgress, EachFormIsCompleteOnlyWithItsWholeHeader)
{
    using P = Header_progress;
    struct Case {
        const char* what;
        std::string bytes;
        bool rdesktop;
        P progress;
        size_t want;  // for more
    } cases[] = {
        {"a magic's first byte", "M", false, P::more, 2},
        {"a magic's first six bytes", "MAVOmp", false, P::more, 7},
        {"a byte no magic begins with", "X", false, P::refused, 0},
        {"a flood's second byte", "MM", false, P::refused, 0},
        {"the same with direct RDP: its request needs 7 bytes", "MM", true, P::more, 7},
        {"seven bytes of an RDP request", std::string("\x03\x00\x00\x2c\x27\xe0\x00", 7), true, P::complete, 0},
        {"seven bytes without magic, no direct RDP", std::string("\x03\x00\x00\x2c\x27\xe0\x00", 7), false,
         P::refused, 0},
        {"a version 1 magic", v1(0, 7), false, P::more, 512},
        {"a 512-byte version 1 record", v1(0, 512), false, P::complete, 0},
        {"a version 1 record announcing 127 more bytes", v1(1, 512), false, P::more, 639},
        {"a 639-byte version 1 record", v1(1, 639), false, P::complete, 0},
        {"a version 2 magic without its length", v2(100, 8), false, P::more, 9},
        {"a version 2 length of 100 and 50 bytes", v2(100, 59), false, P::more, 109},
        {"a whole version 2 header", v2(100, 109), false, P::complete, 0},
        {"a version 2 header of length 0", v2(0, 9), false, P::complete, 0},
        {"a long version 2 header: complete at the loop's limit", v2(60000, 4096), false, P::complete, 0},
    };
    for (const Case& c : cases) {
        size_t want = 0;
        EXPECT_EQ(header_progress(c.bytes.data(), c.bytes.size(), c.rdesktop, want), c.progress) << c.what;
        // For P::more, want is the total needed before another look can get further, not the
        // number of bytes still missing: 59 bytes of a 109-byte header give 109.
        if (c.progress == P::more) {
            EXPECT_EQ(want, c.want) << c.what;
        }
    }
}

// A listener on loopback and connections to it from chosen source addresses.
class HeaderWait : public ::testing::Test {
protected:
    int listener = -1;
    int port = 0;
    std::vector<int> clients;

    void SetUp() override
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        // The port in sa is still 0, so the kernel picks a free one; getsockname below reads it
        // back for connect_from.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(::listen(listener, 128), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        port = ntohs(sa.sin_port);
    }
    void TearDown() override
    {
        for (int c : clients)
            close(c);
        close(listener);
    }
    // The client's end and the accepted end.
    std::pair<int, int> connect_from(const std::string& from)
    {
        // The kernel completes the handshake from the listen queue, so a single thread can connect
        // first and accept afterwards.
        int c = tcp_connect(port, "127.0.0.1", from);
        clients.push_back(c);
        return {c, accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
    }
    static bool readable(int fd, int ms)
    {
        // poll follows the socket's receive low-water mark, so false can mean that bytes are there
        // but too few. An end of stream counts as readable too.
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    static bool closed_by_us(int client)
    {
        bool closed = false;
        recv_to_close(client, closed, 5s);
        return closed;
    }
};

TEST_F(HeaderWait, ATrickledHeaderWakesThePollOnlyWhenItCanBeComplete)
{
    Header_wait wait(0);
    auto [client, fd] = connect_from("127.0.0.2");
    wait.add(fd, "127.0.0.2", 0);
    EXPECT_EQ(wait.look(fd, false), Header_wait::Outcome::waiting);
    const std::string header = v2(100, 109);
    // The 109-byte header goes out as 7, 50, 40 and 12 bytes, so the socket holds 7, 57, 97 and
    // finally 109.
    ASSERT_TRUE(send_all(client, header.substr(0, 7)));
    ASSERT_TRUE(readable(fd, 5000));
    EXPECT_EQ(wait.look(fd, false), Header_wait::Outcome::waiting);  // the length is missing
    ASSERT_TRUE(send_all(client, header.substr(7, 50)));
    ASSERT_TRUE(readable(fd, 5000));
    EXPECT_EQ(wait.look(fd, false), Header_wait::Outcome::waiting);  // now it knows the length
    ASSERT_TRUE(send_all(client, header.substr(57, 40)));
    // Short of the whole header the socket does not count as readable: no busy loop.
    EXPECT_FALSE(readable(fd, 300));
    ASSERT_TRUE(send_all(client, header.substr(97)));
    ASSERT_TRUE(readable(fd, 5000));
    EXPECT_EQ(wait.look(fd, false), Header_wait::Outcome::ready);
    EXPECT_EQ(wait.size(), 0u);
    // Handed over unread, and reading as any socket does again.
    EXPECT_EQ(recv_n(fd, 1, 1s), "M");
    // One byte of the 109 was read, so 108 are left and z makes 109 again. Had look consumed part
    // of the header, the read below would come up short.
    ASSERT_TRUE(send_all(client, "z"));
    const std::string rest = recv_n(fd, header.size(), 5s);
    ASSERT_EQ(rest.size(), header.size());
    EXPECT_EQ(rest.back(), 'z');
    close(fd);
}

TEST_F(HeaderWait, NoPossibleHeaderAndAPeerThatLeavesAreClosed)
{
    Header_wait wait(0);
    auto [flood, f] = connect_from("127.0.0.2");
    auto [gone, g] = connect_from("127.0.0.3");
    wait.add(f, "127.0.0.2", 0);
    wait.add(g, "127.0.0.3", 0);
    ASSERT_TRUE(send_all(flood, "MM"));
    close(gone);
    // TearDown closes what is left in clients, and by then this descriptor number could belong to
    // something else.
    clients.erase(std::find(clients.begin(), clients.end(), gone));
    ASSERT_TRUE(readable(f, 5000) && readable(g, 5000));
    EXPECT_EQ(wait.look(f, false), Header_wait::Outcome::closed);
    EXPECT_EQ(wait.look(g, false), Header_wait::Outcome::closed);
    EXPECT_TRUE(closed_by_us(flood));
    Header_wait::Counts c = wait.take_counts();
    EXPECT_EQ(c.refused, 1u);  // the one that left sent nothing to refuse
    EXPECT_EQ(wait.size(), 0u);
    EXPECT_EQ(wait.held("127.0.0.2"), 0);
}

TEST_F(HeaderWait, TheBoundClosesTheOldestOfTheBusiestAddressAndTimeRunsOutOldestFirst)
{
    // The viewer, since 0, and the flood, since 10, 11 and 12, fill the four places. Age alone
    // would pick the viewer when the fifth connection comes; the number held per address is
    // compared first, so the flood's connection since 10 goes.
    Header_wait wait(4);
    auto [viewer, v] = connect_from("127.0.0.9");
    wait.add(v, "127.0.0.9", 0);
    std::vector<std::pair<int, int>> flood;
    for (int i = 0; i < 3; ++i) {
        flood.push_back(connect_from("127.0.0.2"));
        wait.add(flood.back().second, "127.0.0.2", 10 + i);
    }
    // Full: the next one closes the flood's oldest, never the viewer's older connection.
    auto more = connect_from("127.0.0.3");
    wait.add(more.second, "127.0.0.3", 20);
    EXPECT_EQ(wait.size(), 4u);
    EXPECT_TRUE(closed_by_us(flood[0].first));
    EXPECT_EQ(wait.held("127.0.0.2"), 2);
    EXPECT_EQ(wait.held("127.0.0.9"), 1);
    EXPECT_EQ(wait.take_counts().evicted, 1u);

    // The viewer's time runs out first (accepted at 0), then the flood's second and third.
    EXPECT_EQ(wait.expire(5000 + 11, 5000), 2u);
    // At 5011 the connection added at 11 has waited exactly 5000, which already counts as expired;
    // the one added at 12 is at 4999 and stays.
    EXPECT_EQ(wait.held("127.0.0.9"), 0);
    EXPECT_EQ(wait.held("127.0.0.2"), 1);
    EXPECT_EQ(wait.first_since(), 12);
    // At 5020 the connections added at 12 and 20 have waited 5008 and 5000, so both go. The count
    // checked below adds up both expire calls, 2 + 2.
    EXPECT_EQ(wait.expire(5000 + 20, 5000), 2u);
    EXPECT_EQ(wait.size(), 0u);
    EXPECT_EQ(wait.take_counts().expired, 4u);
    EXPECT_TRUE(closed_by_us(viewer));
}

}  // namespace

namespace {

// A connection just accepted is looked at before it waits: a full bound never closes a waiting
// connection for one whose header is there already.
TEST_F(HeaderWait, AdmitServesAHeaderThatIsThereWithoutTakingAPlace)
{
    // The idle connection takes the single place, so anything else that had to wait would evict
    // it.
    Header_wait wait(1);
    auto [idle, i] = connect_from("127.0.0.2");
    EXPECT_EQ(wait.admit(i, "127.0.0.2", 0, false), Header_wait::Outcome::waiting);
    auto [viewer, v] = connect_from("127.0.0.3");
    ASSERT_TRUE(send_all(viewer, v2(10, 19)));
    ASSERT_TRUE(readable(v, 5000));
    EXPECT_EQ(wait.admit(v, "127.0.0.3", 1, false), Header_wait::Outcome::ready);
    EXPECT_EQ(wait.size(), 1u);
    EXPECT_EQ(wait.held("127.0.0.2"), 1);
    EXPECT_EQ(recv_n(v, 19, 1s).size(), 19u);
    close(v);
    auto [flood, f] = connect_from("127.0.0.4");
    ASSERT_TRUE(send_all(flood, "MX"));
    // Both bytes must be there before admit looks: M alone could still become a magic, and waiting
    // for more would cost the idle connection its place. Peeking leaves the bytes for admit to
    // judge.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        char b[2];
        return recv(f, b, 2, MSG_PEEK | MSG_DONTWAIT) == 2;
    }));
    EXPECT_EQ(wait.admit(f, "127.0.0.4", 2, false), Header_wait::Outcome::closed);
    EXPECT_TRUE(closed_by_us(flood));
    EXPECT_EQ(wait.size(), 1u);
    EXPECT_EQ(wait.take_counts().evicted, 0u);
}

}  // namespace
