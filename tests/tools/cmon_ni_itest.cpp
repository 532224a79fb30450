// mavocmon-ni against the stand-in text command socket: commands as sent, answers as printed,
// the end marker's rules, and the failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools_itest_util.h"

using namespace tools_test;

namespace {

class Cmon_ni_itest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(replies.c_str(), 0755);
        // Pieces are cut at form feeds.
        pelor_test::write_file(replies + "/mid", std::string("one\x03two\fthree\x03", 14));
        pelor_test::write_file(replies + "/held", std::string("first\x03\f@hold", 12));
        pelor_test::write_file(replies + "/cut", "partial\f@close");
        cm = std::make_unique<Process>(
            std::vector<std::string>{fake("fake-mavocmd-text"), "-record", record, "-replies", replies});
        ASSERT_TRUE(pelor_test::wait_until([] { return pelor_unix_connect("/var/run/mavo/mavocmd-socket", true) == 0; }));
    }
    std::string recorded() { return pelor_test::try_read_file(record).value_or(""); }

    pelor_test::Temp_dir tmp{"cmon-itest"};
    std::string record = tmp / "record", replies = tmp / "replies";
    std::unique_ptr<Process> cm;
};

TEST_F(Cmon_ni_itest, CommandsAndAnswers)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string sent;  // the lines the stand-in received
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {"no command says hello", {}, "hello\n", "hello\n", ""},
        {"plain words form one command", {"show", "nodes"}, "show nodes\n", "show nodes\n", ""},
        {"-c takes one word", {"-c", "show nodes"}, "show nodes\n", "show nodes\n", ""},
        {"-v asks for verbose answers first", {"-v", "-t", "0", "list"}, "verbose on\nlist\n", "verbose on\nlist\n", ""},
        // A byte 3 inside a piece is text; only the one that ends a piece ends the answer.
        {"marker in mid-piece", {"mid"}, "mid\n", std::string("one\x03" "twothree", 12), ""},
        {"connection closed mid-answer", {"cut"}, "cut\n", "partial", "mavocmd disconnected\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(record.c_str());
        std::vector<std::string> argv = {tool("mavocmon-ni")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Ran r = run(argv);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        if (c.args.empty() || c.args[0] != "-v") {
            EXPECT_EQ(c.err, r.err);
        }
        EXPECT_TRUE(pelor_test::wait_until([&] { return recorded() == c.sent; })) << recorded();
    }
}

// The answer ends with the piece that ends in the marker, though the connection stays open; a
// client that waited for more would sit out its 30-second read limit.
TEST_F(Cmon_ni_itest, MarkerAtTheEndOfAPieceEndsTheAnswer)
{
    Process p({tool("mavocmon-ni"), "held"});
    auto status = p.wait(20s);
    ASSERT_TRUE(status.has_value()) << "still reading after the end marker";
    EXPECT_EQ(0, *status);
    EXPECT_EQ("first", p.out());
}

TEST_F(Cmon_ni_itest, CommandLineAndSocketFailures)
{
    pelor_test::write_file("/var/run/mavo/mavocmd-socket.6", "");  // a file where nobody listens
    const std::string prog = tool("mavocmon-ni");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"-c", "a", "b"}, 1, "",
         "unrecognized argument 'b'\nusage: " + prog + " [-v] [-c <command>] [-t stress-test-instance]\n"},
        {{"-c"}, 1, "missing argument to -c\n", ""},
        {{"-test"}, 1, "missing argument to -test\n", ""},
        {{"-t", "5", "hello"}, 85, "", "/var/run/mavo/mavocmd-socket.5 not found, is this CM candidate active?\n"},
        {{"-t", "6"}, 85, "", "failed to connect to /var/run/mavo/mavocmd-socket.6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> argv = {prog};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Ran r = run(argv);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        if (c.status == 85) {
            EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        } else {
            EXPECT_EQ(c.err, r.err);
        }
    }
    EXPECT_EQ("", recorded()) << "nothing was sent";
}

}  // namespace
