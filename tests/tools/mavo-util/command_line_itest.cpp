// The utility's command line as a new user meets it: the help and usage texts, the selection
// of one command among several switches, prefixes, repeated options, the exit status.
#include <gtest/gtest.h>

#include "util_fixture.h"
#include "util_options.h"

using namespace util_test;

namespace {

class Command_line : public Util_test {};

TEST(Command_table, HasTheNinetyFiveCommandsAndTheSixDaemons)
{
    EXPECT_EQ(util_command_rows().size(), 95u);
    EXPECT_EQ(util_cmds.size(), 95u) << "internal names are unique";
    EXPECT_EQ(util_command_rows().front().name, std::string("hc"));
    EXPECT_EQ(util_command_rows().back().name, std::string("start_heketi"));
    EXPECT_EQ(util_daemons.size(), 6u);
}

TEST_F(Command_line, NoArgumentsPrintOptionsAndUsageOnStandardError)
{
    unlink("/var/lib/mavo/settings.node");  // no log banner: the help alone
    Util_run r = util({});
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, read_file(std::string(PELOR_TEST_DATA_DIR) + "/mavo-util/help.txt"));
    // --help beside a command prints the same and runs nothing.
    Util_run h = util({"--hc", "--help"});
    EXPECT_EQ(h.status, 20);
    EXPECT_EQ(h.err, r.err);
}

TEST_F(Command_line, TheSwitchLastInTheTableWins)
{
    // demote (row 5) follows promote (row 4): demote's database script runs, no election.
    for (const auto& order : {std::vector<std::string>{"--demote", "--promote"}, {"--promote", "--demote"}}) {
        unlink(record_log());
        Util_run r = util(order);
        EXPECT_TRUE(has(records(), "mavo-hsqldb.sh stop")) << r.err;
        EXPECT_FALSE(try_read_file("/var/log/mavo/fake/mavo-dbmond.log")) << "promote did not run";
    }
}

TEST_F(Command_line, ParserRulesAndExitStatuses)
{
    write_file(dbaddress(), "PELOR_MAVO_CMADDR=10.1.2.3\n");
    age_file(dbaddress(), 5);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string in_err;
    } cases[] = {
        {{"--prom"}, 0, "DB is healthy, not promoting"},  // a unique prefix
        {{"--dt"}, 20, "ambiguous"},
        {{"--hc", "--username", "a", "--username", "b"}, 20, "cannot be specified more than once, see --help"},
        {{"--hc", "word"}, 20, "see --help"},
        {{"--hc", "--test-instance", "x"}, 20, "see --help"},
        {{"--no-such-option"}, 20, "see --help"},
        // A command that throws: caught by the dispatcher.
        {{"--events", "--op", "ack", "--result", "abc", "--path", "/var/lib/mavo/q.dat"}, 85, "Caught: "},
    };
    for (const auto& c : cases) {
        Util_run r = util(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_TRUE(has(r.err, c.in_err)) << c.args[0] << ": " << r.err;
        if (c.status == 20) {
            EXPECT_EQ(r.out, "");
        }
    }
    // A result of -98 is exit status 98.
    age_file(dbaddress(), 61);
    EXPECT_EQ(util({"--hc"}).status, 98);
}

TEST_F(Command_line, PathKeepsEveryValueInOrderAndTheDefaultOrganisationIsCut)
{
    write_file("/var/lib/mavo/a.txt", "abc");
    write_file("/var/lib/mavo/b.txt", "abc");
    Util_run r = util({"--checksum", "--path", "/var/lib/mavo/a.txt", "--path", "/var/lib/mavo/b.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t a = r.err.find("/var/lib/mavo/a.txt checksum: a9993e364706816aba3e25717850c26c9cd0d89d");
    const size_t b = r.err.find("/var/lib/mavo/b.txt checksum: a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_NE(a, std::string::npos) << r.err;
    ASSERT_NE(b, std::string::npos) << r.err;
    EXPECT_LT(a, b);

    Util_run d = util({"--desktop-dump", "--username", "bob#org-0", "--desktop", "win10"});
    EXPECT_TRUE(has(d.err, "bob:win10 does not exist") || has(d.err, "invalid username bob\n")) << d.err;
    EXPECT_FALSE(has(d.err, "org-0")) << d.err;
}

}  // namespace
