// The text-command layer in process: the line splitter, the table lookup and the commands
// that keep per-connection and cluster-wide state (verbose, hello, branch-update), run on a Cm
// with real command-socket sessions that are never connected.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cm.h"
#include "cmd_parse.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

// Tests text commands from the raw line to the answer. split() feeds parse_cmdline() alone, while
// the Commands fixture sends whole lines through Cm::cmd_parser() and compares the text written to
// the stream. Two messengers with the ids 2001 and 2002 stand for two connections, which shows
// what state belongs to one connection (verbose) and what to the whole Cm (the suspension of new
// sessions). The io contexts are never run, so commands are answered within the call, on the
// test's own thread.
std::vector<std::string> split(std::string line, std::string* message = nullptr)
{
    // The parser takes a writable, null-terminated buffer, so the line is copied. The words are
    // copied out again below, before the buffer goes.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    // One slot more than the limit leaves room for the null pointer that ends the list.
    char* words[cmdline_word_limit + 1];
    std::ostringstream out;
    int n = parse_cmdline(buf.data(), words, cmdline_word_limit, out);
    if (message)
        *message = out.str();
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i)
        got.push_back(words[i]);
    EXPECT_EQ(nullptr, words[n]);
    return got;
}

TEST(ParseCmdline, WordsQuotesAndSeparators)
{
    typedef std::vector<std::string> W;
    struct Case {
        const char* line;
        // An opening quote starts a new word even with no blank before it, so ab"cd ef" gives two
        // words. An empty pair of quotes gives none.
        W words;
    } cases[] = {
        {"hello", {"hello"}},
        {"  a\t\tb\r\n", {"a", "b"}},
        {"ab\"cd ef\"", {"ab", "cd ef"}},
        {"messagepush u d 0 5 1 \"shut  down now\" cap", {"messagepush", "u", "d", "0", "5", "1", "shut  down now", "cap"}},
        {"x \"a\tb\"", {"x", "a", "b"}},  // only blanks are kept inside quotes
        {"\"\"", {}},
        {"   \n", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string message;
        EXPECT_EQ(c.words, split(c.line, &message));
        EXPECT_EQ("", message);
    }
}

TEST(ParseCmdline, UnterminatedQuoteAndWordLimit)
{
    std::string message;
    EXPECT_TRUE(split("hello \"there", &message).empty());
    EXPECT_EQ("syntax error: unterminated quoted string\n", message);
    // A missing end quote voids the whole line: the complete word "a" before it is not handed back
    // either.
    EXPECT_TRUE(split("\"a\" \"b", &message).empty());
    EXPECT_EQ("syntax error: unterminated quoted string\n", message);

    std::string line = "w0";
    for (int i = 1; i < 130; ++i)
        line += " w" + std::to_string(i);
    std::vector<std::string> words = split(line);
    // Of the 130 words w0 to w129 the first 127 are kept; w127 to w129 are dropped.
    ASSERT_EQ(127u, words.size());
    EXPECT_EQ("w126", words.back());
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings();
        // All five contexts are the same one, so nothing here depends on a second thread.
        cm = std::make_unique<Cm>(addr, ios, ios, ios, ios, ios);
        server = std::make_unique<Unix_socket_server>(*cm, ios, dir / "cmd-socket");
        cm->set_cmd_server(server.get());
        a = cm->new_unix_socket_messenger(*server, 2001, ios);
        b = cm->new_unix_socket_messenger(*server, 2002, ios);
    }
    void TearDown() override
    {
        // The messengers were made with the server and the Cm, and the server with the Cm, so they
        // are taken down in the reverse order.
        a.reset();
        b.reset();
        server.reset();
        cm.reset();
    }
    std::string run(const std::string& line, Command_messenger& conn)
    {
        std::ostringstream out;
        cm->cmd_parser(line, conn, out);
        return out.str();
    }
    std::string run(const std::string& line) { return run(line, *a); }

    pelor_test::Temp_dir dir{"cm-commands"};
    std::string addr = "10.0.0.1";
    boost::asio::io_context ios;
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Unix_socket_server> server;
    Unix_socket_ptr_t a, b;
};

TEST_F(Commands, LookupByPrefixInTableOrder)
{
    // 130 words in all, more than the splitter keeps. The string has to outlive the table below,
    // which holds only its c_str().
    std::string many = "hello";
    for (int i = 0; i < 129; ++i)
        many += " x";
    struct Case {
        const char* line;
        const char* answer;
    } cases[] = {
        {"s x", "usage: show\n"},
        {"server", "usage: server <server-id>\n"},
        {"servers 1", "usage: servers\n"},
        {"sessionsb", "usage: sessionsbystorage <storage-location>\n"},
        {"gpu", "usage: gpu <server-id>\n"},
        {"gpus 1", "usage: gpus\n"},
        {"pci 1 2 3 4", "usage: gpus\n"},
        {"abort u d", "no such desktop u:d\n"},
        {"abort u", "usage: abortsession <username> <dt> [<timeout-seconds>]\n"},
        {"reservationclear", "usage: reservationclear all|<username> <dt>\n"},
        {"help sessions", "usage: sessions [<username>]\n"},
        {"help branch", "usage: branch-update\n"},
        {"help zz", "unknown command \"zz\".use \"help\" for list of available commands\n"},
        {"Hello", "unknown command \"Hello\".use \"help\" for list of available commands\n"},
        {"helpx", "unknown command \"helpx\".use \"help\" for list of available commands\n"},
        {"verbose maybe", "usage: verbose [<on|off>]\n"},
        {"verbose on off", "usage: verbose [<on|off>]\n"},
        {many.c_str(), "usage: hello\n"},
        {"\t\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.answer, run(c.line));
    }
    // A hello that really runs turns verbose on (see the next test), so the flag would be set if
    // the overlong hello above had been carried out.
    EXPECT_FALSE(a->is_verbose()) << "usage answers run nothing";

    std::string help = run("help");
    std::string expected = "available commands:\n";
    int rows = 0;
    // The table ends with a row whose name is null. A command added or removed changes the 55
    // below.
    for (const Cm::Parse_row* r = Cm::g_parsetab; r->name; ++r, ++rows)
        expected += std::string("  ") + r->name + "\n";
    EXPECT_EQ(55, rows);
    EXPECT_EQ(expected, help);
}

TEST_F(Commands, VerboseFlagIsPerConnection)
{
    EXPECT_EQ("0\n", run("verbose"));
    // hello switches its connection to verbose, but its own first answer is still the short one,
    // without the pools.
    std::string hello = run("hello");
    EXPECT_NE(std::string::npos, hello.find("  servers: 0 (0 online)  sessions: 0  reservations: 0  users: 0\n"));
    EXPECT_EQ(std::string::npos, hello.find("pools:"));
    EXPECT_EQ("verbose mode is on\n", run("verbose"));
    // The other connection's flag is untouched.
    EXPECT_EQ("0\n", run("verbose", *b));
    // "batchoff" clears the flag just as "off" does, again with an empty answer.
    EXPECT_EQ("", run("verbose batchoff"));
    EXPECT_EQ("0\n", run("verbose"));
    EXPECT_EQ("", run("verbose on"));
    EXPECT_EQ("verbose mode is on\n", run("v"));
    EXPECT_EQ("", run("verbose off"));
    EXPECT_EQ("0\n", run("verbose"));
}

TEST_F(Commands, BranchUpdateSuspensionFollowsItsConnection)
{
    pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
    // With an argument of 1 the command suspends new sessions and records the id of the connection
    // that asked.
    EXPECT_EQ("", run("branch-update 1", *a));
    EXPECT_TRUE(cm->new_sessions_suspended());
    EXPECT_EQ(2001, cm->suspending_connection());
    EXPECT_EQ(1, log.count(PELOR_LOG_VERBOSE, "mavocmd%% branch-update \"1\""));

    // Another connection takes it over; its plain "branch-update" lifts it.
    run("branch-update 1", *b);
    EXPECT_EQ(2002, cm->suspending_connection());
    cm->command_messenger_disconnects(2001);
    EXPECT_TRUE(cm->new_sessions_suspended()) << "only the suspending connection's close lifts it";
    run("branch-update", *b);
    EXPECT_FALSE(cm->new_sessions_suspended());
    // 0 means that no connection holds the suspension, which is why it is refused as a connection
    // id at the end of this test.
    EXPECT_EQ(0, cm->suspending_connection());

    run("branch-update 1", *a);
    cm->command_messenger_disconnects(2002);
    EXPECT_TRUE(cm->new_sessions_suspended());
    // Neither the plain "branch-update" nor the close of the other connection logs this line; it
    // belongs to the holder's close alone.
    EXPECT_EQ(0, log.count("suspending connection gone"));
    cm->command_messenger_disconnects(2001);
    EXPECT_FALSE(cm->new_sessions_suspended());
    EXPECT_EQ(1, log.exact(PELOR_LOG_NOTE, "enabling launching of new sessions (suspending connection gone)"));

    cm->command_messenger_disconnects(0);
    EXPECT_EQ(1, log.exact(PELOR_LOG_ERR, "bad id in command_messenger_disconnects"));
}

}  // namespace
