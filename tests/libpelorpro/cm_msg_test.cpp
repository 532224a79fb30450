/*
 * Sends framed messages through a local socket pair and checks the raw bytes, return codes and log
 * lines. A frame is a 16-byte header, with eight tag bytes and an eight-byte little-endian length,
 * followed by the plain body. Msg gathers the body like an output stream, send() writes the frame
 * and recv() fills a byte vector, while send_body() frames two pieces directly. Broken or
 * unfinished frames are built by hand with make_frame_header(). Tests that raise the global log
 * level put it back afterwards.
 */
#include "mavo/cm_msg.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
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

// A short read fails the test but does not stop it. The string still has n bytes, so later substr
// calls stay in range.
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
    // Writing through the base class must land in the same body as Msg's own operator, since code
    // that knows only std::ostream will use it.
    static_cast<std::ostream&>(msg) << "n: " << 42 << "\n";
    ASSERT_EQ(0, msg.send(p.a));
    const std::string body = "mavo_cmd: new_server\nn: 42\n";
    std::string wire = read_all(p.b, 16 + body.size());
    // The two lines have 21 and 6 bytes, which gives the length 27 in the ninth byte.
    const unsigned char header[16] = {'m', 'a', 'v', 'o', 'c', 'm', 0, 0, 27, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), 16), wire.substr(0, 16));
    EXPECT_EQ(body, wire.substr(16)) << "the body travels plain";

    // Little-endian in all eight bytes.
    unsigned char h[16];
    // Each byte of the number differs, so a swapped order cannot go unnoticed: the lowest, 0x08,
    // comes first at h[8] and the highest, 0x01, last at h[15].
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
    // One thread sends the whole frame before it starts to receive, so the largest size has to fit
    // into the socket's buffer or send() would stall.
    for (size_t size : {size_t(0), size_t(1), size_t(204800)}) {
        MAVO::Cm::Msg out;
        out << std::string(size, 'q');
        ASSERT_EQ(0, out.send(p.a));
        MAVO::Cm::Msg in;
        // The vector starts with three bytes of junk to show that recv() replaces the old content,
        // also when the body is empty.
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
    // A foreign tag gives -2, set apart from the -1 of a lost link. The log says "16 < 16" because
    // the header was complete and only its content was wrong.
    EXPECT_EQ(-2, in.recv(p.b, buf));
    EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "read error on MAVO CM (16 < 16)"));
    EXPECT_EQ("body", read_all(p.b, 4)) << "the body is left unread";
}

TEST(CmFrame, LengthAboveTheNodeCapLosesTheLink)
{
    Pair p;
    unsigned char h[16];
    // One byte above the cap of 16 << 20 = 16777216. No body follows, so recv() must refuse on the
    // header alone.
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
        // Closing only the write side ends the stream after the bytes already sent: the reader
        // gets 3 of the promised 10 and then end of file.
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
        // The destructor closes both ends. With -1 here it cannot close a descriptor that has
        // meanwhile been given the same number.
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
    // Ten of the 16 header bytes arrive and the sender stays open, so there is no end of file and
    // only the timeout ends recv(). The test therefore takes about 7.5 seconds.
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

// The body is the text a string stream would hold for the same writes, whatever their sizes,
// and a message after a large one starts empty.
TEST(CmFrame, BodyHoldsExactlyWhatWasWritten)
{
    std::ostringstream expected;
    std::string text;
    {
        MAVO::Cm::Msg msg;
        std::ostream& out = msg;
        for (int i = 0; i < 3000; ++i) {
            // Lengths run from 0 to 96 * 13 = 1248 bytes, so empty and longer writes alternate
            // with numbers and format changes.
            const std::string value(size_t(i % 97) * 13, char('a' + i % 26));
            out << "k" << i << ": " << value << ' ' << 2.5 * i << std::hex << i << std::dec << "\n";
            expected << "k" << i << ": " << value << ' ' << 2.5 * i << std::hex << i << std::dec << "\n";
        }
        const std::string big(300000, 'z');
        msg << big;
        expected << big;
        text = msg.text();
        EXPECT_EQ(msg.view(), text);
    }
    EXPECT_EQ(expected.str(), text);

    // The large message is already destroyed here, so any storage that might be reused must come
    // back empty.
    MAVO::Cm::Msg next;
    EXPECT_TRUE(next.view().empty());
    next << "mavo_cmd: ping\n";
    EXPECT_EQ("mavo_cmd: ping\n", next.text());
}

// A body sent in two pieces through a path that takes a few KiB at a time: header, first piece
// and second piece arrive whole and in order.
TEST(CmFrame, TwoPieceBodyCrossesPartialSends)
{
    Pair p;
    // Small buffers on both ends force the sender to write the frame in many partial steps.
    int size = 4096;
    setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(p.b, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    std::string head = "mavo_cmd: desktop_status\n";
    std::string rest(180000, '\0');
    // The pattern repeats every 53 bytes, which does not divide the buffer size, so a lost or
    // repeated chunk shifts the text and shows.
    for (size_t i = 0; i < rest.size(); ++i)
        rest[i] = char('A' + i % 53);
    std::string got;
    // The reader needs its own thread: without someone draining the socket, send_body() would
    // block once the buffers are full. It takes exactly the first frame and leaves the second for
    // the last check.
    std::thread reader([&] { got = read_all(p.b, 16 + head.size() + rest.size()); });
    EXPECT_EQ(0, MAVO::Cm::send_body(p.a, head, rest));
    EXPECT_EQ(0, MAVO::Cm::send_body(p.a, "", "x"));
    // Joining first makes it certain that got is complete and no longer being written.
    reader.join();
    uint64_t len = 0;
    ASSERT_TRUE(MAVO::Cm::parse_frame_header(reinterpret_cast<const unsigned char*>(got.data()), len));
    EXPECT_EQ(head.size() + rest.size(), len);
    // A plain comparison keeps a failure from printing both texts of 180000 bytes.
    EXPECT_TRUE(got.substr(16) == head + rest);
    EXPECT_EQ(std::string("mavocm\0\0\1\0\0\0\0\0\0\0x", 17), read_all(p.b, 17)) << "an empty piece adds nothing";
}

}  // namespace
