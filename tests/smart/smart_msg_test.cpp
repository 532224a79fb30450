// The image-transfer frame over real sockets (a socketpair): sizes on the wire, reply codes,
// keep-alives, payload pieces and their progress events, and frames a reader must refuse.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "log_capture.h"
#include "mavo/smart.h"
#include "sandbox.h"
#include "smart_test_util.h"

using namespace smart_test;
using MAVO::Smart::Msg;

namespace {

// Hex dumps are on for the whole program (their size limit is read once).
const int dumps_on = setenv("PELOR_DBG_DATA_DUMP_MAX_SIZE", "4096", 1);

TEST(SmartMsg, EmptyMessageIsExactlyTheHeader)
{
    Raw_pair p;
    Msg m;
    ASSERT_EQ(m.send(*p.socket), 0);
    std::string bytes = p.read_raw(100, 300);
    EXPECT_EQ(bytes, frame(""));
    EXPECT_EQ(bytes.size(), 16u);

    p.write_raw(bytes);
    Msg r;
    EXPECT_EQ(r.recv(*p.socket), 0);
    EXPECT_TRUE(r.props().empty());
}

TEST(SmartMsg, ReplyErrorBecomesTheResult)
{
    struct Case {
        std::string reply;
        int result;
        bool warns;
    } cases[] = {
        {"mavo_error: -82\n", -82, true},
        {"mavo_error: 0\nresponse_str: fine\n", 0, false},
        {"response_str: fine\n", 0, false},
        {"mavo_error: -85\nresponse_str: nope\n", -85, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Pair p;
        Msg request;
        request << "mavo_cmd: get_gold_versions\nuuid: x\n";
        p.b->set_next_timeout(5);
        std::thread server([&] {
            Msg in;
            ASSERT_EQ(in.recv_inner(*p.b, nullptr), 0);
            EXPECT_EQ(in["mavo_cmd"], "get_gold_versions");
            Msg out(c.reply);
            out.send(*p.b);
        });
        pelor_test::Locked_log_capture log;
        EXPECT_EQ(request.send_recv(*p.a), c.result);
        server.join();
        EXPECT_EQ(log.count(PELOR_LOG_WARN, "server does not support 'get_gold_versions'"), c.warns ? 1 : 0);
        EXPECT_EQ(request.cmd(), "get_gold_versions");
    }
}

TEST(SmartMsg, TextWithoutCommandKeepsTheRememberedName)
{
    Raw_pair p;
    Msg m;
    m << "mavo_cmd: first\n";
    ASSERT_EQ(m.send(*p.socket), 0);
    m << "key: value\n";
    ASSERT_EQ(m.send(*p.socket), 0);
    EXPECT_EQ(m.cmd(), "first");
}

TEST(SmartMsg, KeepAlivesAreSkippedButShorterTextIsAMessage)
{
    Raw_pair p;
    p.write_raw(frame("keep_alive") + frame("keep_alive and more") + frame("mavo_error: -7\n"));
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    Msg r;
    EXPECT_EQ(r.recv(*p.socket), -7);
    EXPECT_EQ(log.count(PELOR_LOG_INFO, "got keep_alive"), 2);

    p.write_raw(frame("keep_aliv"));
    Msg r2;
    EXPECT_EQ(r2.recv(*p.socket), 0);
    EXPECT_EQ(r2.str(), "keep_aliv");
}

TEST(SmartMsg, RefusedFramesGiveMinusOneAndDisconnect)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool fixed_receiver;
        const char* line;
    } cases[] = {
        {"bad magic", frame("mavo_cmd: x\n", 0, "mavosmaX"), false, "header does not contain magic"},
        {"text above the cap", frame("", 0, "mavosmar", 0xFFFFFFFFLL), false, "above the limit"},
        {"payload without receiver", frame("mavo_cmd: x\n", 4) + "abcd", false, "len2 > 0 but no receiver"},
        {"payload too long for the buffer", frame("mavo_cmd: x\n", 5) + "abcde", true, "sender sent 5, expecting 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw_pair p;
        p.write_raw(c.bytes);
        pelor_test::Log_capture log;
        Msg r;
        char buf[4];
        MAVO::Smart::Payload_in_data fixed(buf, sizeof(buf));
        EXPECT_EQ(r.recv(*p.socket, c.fixed_receiver ? &fixed : nullptr), -1);
        EXPECT_TRUE(log.has(PELOR_LOG_ERR, c.line));
        EXPECT_FALSE(p.socket->is_connected());
        EXPECT_EQ(r.recv(*p.socket), -1);
        EXPECT_TRUE(log.has(PELOR_LOG_ERR, "cannot recv when disconnected"));
    }
}

TEST(SmartMsg, TextCapIsASetting)
{
    // The limit has a floor of 64 KiB; above it the setting decides.
    setenv(MAVO::Smart::max_text_key, "10", 1);
    Raw_pair small;
    small.write_raw(frame("mavo_cmd: eleven\n"));
    Msg r;
    EXPECT_EQ(r.recv(*small.socket), 0);

    setenv(MAVO::Smart::max_text_key, "70000", 1);
    Raw_pair p;
    p.write_raw(frame("mavo_cmd: big\npad: " + std::string(70000, 'x') + "\n"));  // fits the socket buffer
    EXPECT_EQ(r.recv(*p.socket), -1);
    unsetenv(MAVO::Smart::max_text_key);
}

// A reader's own limit: a longer text is refused unread and the socket stays up for an answer;
// the next read under no limit is an ordinary one.
TEST(SmartMsg, ReadersOwnTextLimit)
{
    Raw_pair p;
    p.write_raw(frame("mavo_cmd: twelve-bytes\n") + frame("mavo_cmd: ok\n"));
    pelor_test::Log_capture log;
    Msg r;
    r.set_text_limit(12);
    EXPECT_EQ(r.recv(*p.socket), -1);
    EXPECT_TRUE(r.text_refused());
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "message text of 23 bytes is above the limit of 12 bytes of this reader"));
    EXPECT_TRUE(p.socket->is_connected());
    // Its text was never read: drain it, then the next message comes through.
    std::string rest(23, '\0');
    ASSERT_EQ(p.socket->recv(rest.data(), rest.size()), 0);
    r.set_text_limit(0);
    EXPECT_EQ(r.recv(*p.socket), 0);
    EXPECT_FALSE(r.text_refused());
    EXPECT_EQ(r["mavo_cmd"], "ok");
}

// A vector receiver must not trust len2: a peer that announces 3 GiB and sends a few bytes
// costs a piece, not the announced size.
TEST(SmartMsg, VectorReceiverGrowsWithTheBytes)
{
    Raw_pair p;
    p.write_raw(frame("mavo_cmd: upload_block\n", 0xC0000000u) + std::string(100, 'x'));
    shutdown(p.raw, SHUT_WR);
    MAVO::Smart::Payload_in_vec vec;
    Msg r;
    EXPECT_EQ(r.recv(*p.socket, &vec), -1);
    EXPECT_LE(vec.vec().capacity(), 1u << 20);

    Raw_pair q;
    q.write_raw(frame("mavo_cmd: upload_block\n", 200000) + std::string(200000, 'y'));
    Msg r2;
    EXPECT_EQ(r2.recv(*q.socket, &vec), 0);
    ASSERT_EQ(vec.size(), 200000u);
    EXPECT_EQ(std::string(vec.data(), 5), "yyyyy");
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = (char)(i * 131 + i / 4096);
    return s;
}

TEST(SmartMsg, FilePayloadsMoveInPiecesWithOneEventEach)
{
    pelor_test::Temp_dir dir;
    const size_t size = 2 * 524288 + 1000;  // two whole pieces and a short one
    const std::string content = pattern(size + 77);
    pelor_test::write_file(dir / "src", content);

    FILE* src = fopen((dir / "src").c_str(), "rb");
    ASSERT_TRUE(src);
    fseek(src, 77, SEEK_SET);  // the payload starts at the current position
    FILE* dst = fopen((dir / "dst").c_str(), "wb");
    ASSERT_TRUE(dst);

    Pair p;
    Recording_observer up, down;
    std::thread sender([&] {
        MAVO::Smart::Payload_out_file out(src, 0, &up);
        Msg m;
        m << "mavo_cmd: user_file_to_client\n";
        EXPECT_EQ(m.send(*p.a, &out), 0);
    });
    MAVO::Smart::Payload_in_file in(dst, &down);
    Msg r;
    EXPECT_EQ(r.recv(*p.b, &in), 0);
    sender.join();
    fclose(dst);
    fclose(src);

    EXPECT_EQ(pelor_test::read_file(dir / "dst"), content.substr(77));
    std::vector<std::pair<MAVO::Dl_monitor_state_t, unsigned long>> want_up = {
        {MAVO::DL_PROGRESS, 524288}, {MAVO::DL_PROGRESS, 524288}, {MAVO::DL_PROGRESS, 1000}};
    EXPECT_EQ(up.events, want_up);
    ASSERT_EQ(down.events.size(), 17u);  // 16 pieces of 64 KiB and the rest
    EXPECT_EQ(down.events.front().second, 65536u);
    EXPECT_EQ(down.events.back().second, 1000u);
}

TEST(SmartMsg, FalseObserverAnswerCancels)
{
    pelor_test::Temp_dir dir;
    pelor_test::write_file(dir / "src", pattern(3 * 524288));
    FILE* src = fopen((dir / "src").c_str(), "rb");
    ASSERT_TRUE(src);
    Raw_pair p;
    std::thread drain([&] { p.read_raw(4u << 20, 2000); });
    Recording_observer up;
    up.stop_after = 1;
    MAVO::Smart::Payload_out_file out(src, 0, &up);
    pelor_test::Log_capture log;
    Msg m;
    EXPECT_EQ(m.send(*p.socket, &out), -111);
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "upload canceled"));
    EXPECT_EQ(up.events.size(), 1u);
    drain.join();
    fclose(src);

    // Receiving side.
    Raw_pair q;
    q.write_raw(frame("x: y\n", 200000) + std::string(200000, 'z'));
    FILE* dst = tmpfile();
    Recording_observer down;
    down.stop_after = 2;
    MAVO::Smart::Payload_in_file in(dst, &down);
    Msg r;
    EXPECT_EQ(r.recv(*q.socket, &in), -111);
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "download canceled"));
    EXPECT_EQ(ftell(dst), 2 * 65536);
    fclose(dst);
}

TEST(SmartMsg, SmallFilePayloadsJoinTheirFrameWithTheSameBytesAndEvents)
{
    // Up to one TLS record's worth a document goes out with its frame in one write; past that
    // in pieces. Either way the peer sees the same bytes, taken from the file's position, and
    // the sender one progress event for the document, whose false answer still cancels.
    const std::string text = "mavo_cmd: user_file_from_client\npath: a.doc\n";
    const size_t room = MAVO::Smart::small_message_bytes - 16 - text.size();
    struct Case {
        size_t size;
        size_t stop_after;
        int result;
    } cases[] = {{100, (size_t)-1, 0}, {room, (size_t)-1, 0}, {room + 1, (size_t)-1, 0}, {100, 1, -111}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = pattern(c.size + 77);
        FILE* src = tmpfile();
        ASSERT_TRUE(src);
        fwrite(content.data(), 1, content.size(), src);
        fseek(src, 77, SEEK_SET);
        Raw_pair p;
        Recording_observer up;
        up.stop_after = c.stop_after;
        MAVO::Smart::Payload_out_file out(src, c.size, &up);
        Msg m;
        m << text;
        EXPECT_EQ(m.send(*p.socket, &out), c.result);
        EXPECT_EQ(p.read_raw(c.size + 1000, 300), frame(text, (uint32_t)c.size) + content.substr(77));
        std::vector<std::pair<MAVO::Dl_monitor_state_t, unsigned long>> want = {{MAVO::DL_PROGRESS, c.size}};
        EXPECT_EQ(up.events, want);
        fclose(src);
    }
}

TEST(SmartMsg, FileAtItsEndSendsNoPayload)
{
    FILE* f = tmpfile();
    fputs("abc", f);  // positioned at the end
    Raw_pair p;
    MAVO::Smart::Payload_out_file out(f, 0, nullptr);
    Msg m;
    EXPECT_EQ(m.send(*p.socket, &out), 0);
    EXPECT_EQ(p.read_raw(100, 300), frame(""));
    fclose(f);
}

// The dumps must not show credentials, and the socket's hex dumps stop after the header.
TEST(SmartMsg, DumpsHideSecretsAndPayloads)
{
    pelor_test::Temp_dir dir;
    std::string path = dir / "stderr";
    int saved = dup(2);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    {
        ASSERT_EQ(dumps_on, 0);
        pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
        Pair p;
        Msg m;
        m << "mavo_cmd: pin_login\npin: 918273\npassword: hunter2secret\nuser: alice\nauthorization: Bearer zz-77\n";
        std::string payload = "PAYLOADBYTESHERE-PAYLOADBYTESHERE";
        MAVO::Smart::Payload_out_data out(payload.data(), payload.size());
        ASSERT_EQ(m.send(*p.a, &out), 0);
        MAVO::Smart::Payload_in_vec vec;
        Msg r;
        ASSERT_EQ(r.recv(*p.b, &vec), 0);
        EXPECT_EQ(r["pin"], "918273");
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string err = pelor_test::read_file(path);
    EXPECT_NE(err.find("Sending"), std::string::npos) << err;
    EXPECT_NE(err.find("Received"), std::string::npos) << err;
    EXPECT_NE(err.find("will send"), std::string::npos) << err;
    EXPECT_NE(err.find("user: alice"), std::string::npos) << err;
    EXPECT_EQ(err.find("918273"), std::string::npos) << err;
    EXPECT_EQ(err.find("hunter2secret"), std::string::npos) << err;
    EXPECT_EQ(err.find("zz-77"), std::string::npos) << err;
    EXPECT_EQ(err.find("PAYLOADBYTES"), std::string::npos) << err;
    EXPECT_EQ(err.find("50 41 59 4c"), std::string::npos) << err;  // "PAYL" in a hex dump
}

}  // namespace
