// pelor-sessions against the stand-in node service's registered sessions: the table, the full
// blocks, the status key and the command-line errors.
#include "sessions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mavo/session.h"
#include "tools_itest_util.h"

using namespace tools_test;

namespace {

// Puts known session states in front of a fake service and checks what pelor-sessions prints about
// them. session() builds a state in memory, add() serializes it into the directory given to the
// service of one instance, and the tool is then run against that instance. SetUp starts the
// services first and tests add files afterwards, even between two runs, so a new file has to be
// picked up without a restart. One test needs no service and calls session_status_letters
// directly.
MAVO::Session::State session(int sid, int pid, const std::string& user, const std::string& desktop,
                             const std::string& title, int flags, unsigned pmask, const std::string& addr)
{
    MAVO::Session::State s;
    s.init(sid, -1);
    s.run().username = user;
    s.run().desktop = desktop;
    s.run().title = title;
    s.run().r_pid = pid;
    s.run().flags = flags;
    s.run().pmask = pmask;
    s.run().ipv4addr = addr;
    return s;
}

std::string golden(const std::string& name) { return pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/tools/" + name); }

TEST(Session_status_letters, StatusBitsThenProtocolBitsInOrder)
{
    struct Case {
        int flags;
        unsigned pmask;
        const char* letters;
    };
    // Flag letters come first, then those of the protocol mask: flags 0x4 and 0x8 give D and A,
    // mask bits 0x4 and 0x20 give s and v, together "DAsv". Bits without a letter, such as 0x40
    // and 0x80, add nothing.
    for (const Case& c : {Case{0, 0, ""}, Case{0x4 | 0x8, 0x4 | 0x20, "DAsv"}, Case{0x1f, 0x4427, "IPDASrnsvku"},
                          Case{0x40 | 0x80, 0x8 | 0x10, ""}, Case{0x10, 0x4000, "Su"}}) {
        SCOPED_TRACE(c.letters);
        EXPECT_EQ(c.letters, session_status_letters(c.flags, c.pmask));
    }
}

class Sessions_itest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings();
        // Instance 0 listens on the plain socket path and 2 on the path with ".2" appended, so "-t
        // 2" can be told from the default. Instance 3 is not started, which the 107 case relies
        // on.
        for (int instance : {0, 2}) {
            std::string dir = tmp / ("sessions" + std::to_string(instance));
            mkdir(dir.c_str(), 0755);
            std::vector<std::string> argv = {fake("fake-pelorprod"), "-test", std::to_string(instance), "-sessions", dir,
                                             "-log", tmp / ("svc" + std::to_string(instance) + ".txt")};
            services.push_back(std::make_unique<Process>(argv));
            std::string sock = instance ? "/var/run/mavo/pelorprod-socket.2" : "/var/run/mavo/pelorprod-socket";
            // Tests run the tool right after SetUp, so each service must already accept
            // connections.
            ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_unix_connect(sock, true) == 0; }));
        }
    }
    void add(int instance, const std::string& name, const MAVO::Session::State& s)
    {
        std::ostringstream text;
        s.serialize(text);
        pelor_test::write_file(tmp / ("sessions" + std::to_string(instance) + "/" + name), text.str());
    }

    pelor_test::Temp_dir tmp{"sessions-itest"};
    // Declared after tmp, so the process objects are destroyed before the directory that the
    // services were given.
    std::vector<std::unique_ptr<Process>> services;
};

TEST_F(Sessions_itest, TableColumnsFollowTheLongestValues)
{
    Ran none = run({tool("pelor-sessions")});
    EXPECT_EQ(0, none.status);
    EXPECT_EQ("pelor-sessions: no sessions running\n", none.out);

    // A 25-character title widens the title column to 28 for every row and the header.
    add(0, "a", session(1, 4242, "alice", "win10", "Windows 10 - alice's desk", 0x4 | 0x8, 0x4 | 0x20, "192.168.7.21"));
    add(0, "b", session(2, 51, "bob", "ubuntu-22-engineering", "x", 0x1 | 0x2, 0x1, ""));
    Ran r = run({tool("pelor-sessions")});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(golden("sessions_table.txt"), r.out);

    // Short values keep the minimum widths.
    add(2, "a", session(7, 99, "ann", "xp", "t", 0x10, 0, "10.0.0.1"));
    // Instance 2 holds ann's session alone, so the long values in instance 0 cannot widen this
    // table.
    Ran t2 = run({tool("pelor-sessions"), "-t", "2"});
    EXPECT_EQ(0, t2.status) << t2.err;
    EXPECT_EQ(golden("sessions_table_narrow.txt"), t2.out);
}

TEST_F(Sessions_itest, FullPrintsEveryStateInBlocks)
{
    std::vector<MAVO::Session::State> states = {
        session(1, 4242, "alice", "win10", "desk", 0x8, 0x4, "192.168.7.21"),
        session(2, 51, "bob", "ubuntu", "x", 0x2, 0, ""),
    };
    add(0, "a", states[0]);
    add(0, "b", states[1]);
    // The expected text comes from show() on the original objects, so the test proves that a state
    // passes through serialize(), the service and the tool unchanged; it does not fix the wording
    // of a block.
    std::string expected;
    for (auto& s : states) {
        std::ostringstream shown;
        s.show(shown);
        expected += std::string(60, '-') + "\nsession " + std::to_string(s.sid()) + "               " + s.run().username +
                    ":" + s.run().desktop + "\n" + shown.str();
    }
    Ran r = run({tool("pelor-sessions"), "-f"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(expected, r.out);
}

TEST_F(Sessions_itest, HelpAndCommandLineErrors)
{
    const std::string key =
        "Session status key:\n  P - provisioned \n  D - Display connected \n  A - Available \n  I - Installing \n"
        "  S - Shutting down \n  r - RDP ready \n  n - NX ready \n  s - SPICE ready \n  v - VNC ready \n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // A lone "-" counts as help, and "-h" wins over "-full". An unknown switch prints the usage on
    // stderr with status 1, whereas "-t" without its value reports on stdout with 85.
    for (const Case& c : {Case{{"-help"}, 0, key, ""}, Case{{"-"}, 0, key, ""}, Case{{"-full", "-h"}, 0, key, ""},
                          Case{{"-x"}, 1, "", "usage: pelor-sessions [-full]\n"},
                          Case{{"-t"}, 85, "missing argument to -test\n", ""},
                          Case{{"-t", "3"}, 107, "", ""}}) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {tool("pelor-sessions")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Ran r = run(argv);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        // Nothing listens for instance 3, and the text of that connection error is left unchecked.
        if (c.status != 107) {
            EXPECT_EQ(c.err, r.err);
        }
    }
}

}  // namespace
