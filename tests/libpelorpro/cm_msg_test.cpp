#include "mavo/cm_msg.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "mavo/unix.h"
#include "svc_test_util.h"

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, &a)); }
    ~Pair()
    {
        close(a);
        close(b);
    }
};

std::string read_all(int fd, size_t n)
{
    std::string s(n, '\0');
    EXPECT_EQ(ssize_t(n), pelor_unix_recv_nb(fd, s.data(), n, 1000));
    return s;
}

TEST(CmFrame, ExactBytesOnTheWire)
{
    Pair p;
    MAVO::Cm::Msg msg;
    msg << "mavo_cmd: new_server\n";
    static_cast<std::ostream&>(msg) << "n: " << 42 << "\n";
    ASSERT_EQ(0, msg.send(p.a));
    const std::string body = "mavo_cmd: new_server\nn: 42\n";
    std::string wire = read_all(p.b, 16 + body.size());
    const unsigned char header[16] = {'m', 'a', 'v', 'o', 'c', 'm', 0, 0, 27, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), 16), wire.substr(0, 16));
    EXPECT_EQ(body, wire.substr(16)) << "the body travels plain";

    // Little-endian in all eight bytes.
    unsigned char h[16];
    MAVO::Cm::make_frame_header(h, 0x0102030405060708ULL);
    EXPECT_EQ(0x08, h[8]);
    EXPECT_EQ(0x01, h[15]);
    uint64_t len = 0;
    EXPECT_TRUE(MAVO::Cm::parse_frame_header(h, len));
    EXPECT_EQ(0x0102030405060708ULL, len);
}

TEST(CmFrame, RoundTripsAndEmptyBody)
{
    Pair p;
    for (size_t size : {size_t(0), size_t(1), size_t(204800)}) {
        MAVO::Cm::Msg out;
        out << std::string(size, 'q');
        ASSERT_EQ(0, out.send(p.a));
        MAVO::Cm::Msg in;
        std::vector<char> buf(3, 'x');
        ASSERT_EQ(0, in.recv(p.b, buf)) << size;
        EXPECT_EQ(size, buf.size());
        EXPECT_EQ(std::string(size, 'q'), std::string(buf.begin(), buf.end()));
    }
}

TEST(CmFrame, ForeignTagIsRefusedWithoutReadingTheBody)
{
    Pair p;
    unsigned char h[16];
    MAVO::Cm::make_frame_header(h, 4);
    h[0] = 'X';
    ASSERT_EQ(16, send(p.a, h, 16, 0));
    ASSERT_EQ(4, send(p.a, "body", 4, 0));
    svc_test::Log_capture cap;
    MAVO::Cm::Msg in;
    std::vector<char> buf;
    EXPECT_EQ(-2, in.recv(p.b, buf));
    EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "read error on MAVO CM (16 < 16)"));
    EXPECT_EQ("body", read_all(p.b, 4)) << "the body is left unread";
}

TEST(CmFrame, LengthAboveTheNodeCapLosesTheLink)
{
    Pair p;
    unsigned char h[16];
    MAVO::Cm::make_frame_header(h, MAVO::Cm::max_body_len() + 1);
    ASSERT_EQ(16, send(p.a, h, 16, 0));
    svc_test::Log_capture cap;
    MAVO::Cm::Msg in;
    std::vector<char> buf;
    EXPECT_EQ(-1, in.recv(p.b, buf));
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "unexpected header.len "));
    EXPECT_EQ(size_t(16) << 20, MAVO::Cm::max_body_len());
}

TEST(CmFrame, ShortReadsAndClosedLink)
{
    MAVO::log.set_level(PELOR_LOG_INFO);
    {
        // A body cut short by the peer closing.
        Pair p;
        unsigned char h[16];
        MAVO::Cm::make_frame_header(h, 10);
        send(p.a, h, 16, 0);
        send(p.a, "abc", 3, 0);
        shutdown(p.a, SHUT_WR);
        svc_test::Log_capture cap;
        MAVO::Cm::Msg in;
        std::vector<char> buf;
        EXPECT_EQ(-1, in.recv(p.b, buf));
        EXPECT_TRUE(buf.empty()) << "no partial record is delivered";
        EXPECT_EQ(1, cap.count(PELOR_LOG_INFO, "short read on MAVO CM (3 < 10)"));
    }
    {
        Pair p;
        shutdown(p.a, SHUT_WR);
        svc_test::Log_capture cap;
        MAVO::Cm::Msg in;
        std::vector<char> buf;
        EXPECT_EQ(-1, in.recv(p.b, buf));
        EXPECT_EQ(0, cap.count_any("short read")) << "nothing arrived: nothing to report";
    }
    {
        // The peer's writes fail once it is gone.
        Pair p;
        close(p.b);
        p.b = -1;
        MAVO::Cm::Msg out;
        out << "x: 1\n";
        EXPECT_EQ(-1, out.send(p.a));
    }
    MAVO::log.set_level(PELOR_LOG_NOTE);
}

TEST(CmFrame, StalledHeaderTimesOut)
{
    Pair p;
    unsigned char h[16];
    MAVO::Cm::make_frame_header(h, 10);
    ASSERT_EQ(10, send(p.a, h, 10, 0));
    MAVO::log.set_level(PELOR_LOG_INFO);
    svc_test::Log_capture cap;
    MAVO::Cm::Msg in;
    std::vector<char> buf;
    EXPECT_EQ(-1, in.recv(p.b, buf));
    MAVO::log.set_level(PELOR_LOG_NOTE);
    EXPECT_EQ(1, cap.count(PELOR_LOG_WARN, "timeout of 7500 ms reached receiving on"));
    EXPECT_EQ(1, cap.count(PELOR_LOG_INFO, "short read on MAVO CM (10 < 16)"));
}

}  // namespace
