// mavo-provision over the provisioning tables of tests/data/provision and real golds and
// desktop directories of the sandbox's service account.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../desktop/deploy_fixture.h"
#include "mavo/session_list.h"
#include "tools_itest_util.h"

using namespace tools_test;
using deploy_test::data_path;
using pelor_test::read_file;
using pelor_test::write_file;

namespace {

// S is a fixed absolute path, so the tests share it: whatever one leaves there is visible to the
// next unless TearDown removes it.
const std::string S = "/var/lib/mavo/stor";

// Expected output is read from the test data directory at run time and compared byte for byte.
std::string golden(const std::string& name) { return read_file(std::string(PELOR_TEST_DATA_DIR) + "/tools/" + name); }

class ProvisionCmd : public deploy_test::Deploy_env {
protected:
    // If the ASSERT here fails, gtest skips the test body but still calls TearDown. Only gold1 to
    // gold4 are made, so a table row naming any other gold has nothing to start from.
    void SetUp() override
    {
        Deploy_env::SetUp();
        ASSERT_EQ(MAVO::mkdir_p(S, nullptr), 0);
        make_gold("gold1", 1, 0, 1);
        make_gold("gold2", 2);
        make_gold("gold3");
        make_gold("gold4");
        // The tables are copied into H, so a test can overwrite its own copy, as the pool test
        // does with pooltab, and the source data stays as it was.
        for (const char* t : {"provtab", "pooltab", "tevo-provtab"})
            write_file(H + "/.mavo/" + t, read_file(data_path(t)));
        write_file(H + "/.mavo-apps/policy_assignment_app/list1", "calc,Calculator,x,1,e,i\n");
    }
    void TearDown() override
    {
        Deploy_env::TearDown();
        MAVO::Sys::rmdir(S, false);
    }
    // Runs the built tool as a child process with the given words after the program path. The
    // tests search r.err for log text, so the debug setting goes with every run.
    Ran provision(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {tool("mavo-provision")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {{"PELOR_DBG_MOD_ALL", "INFO"}});
    }
};

TEST_F(ProvisionCmd, UsageErrors)
{
    const std::string usage = golden("provision_usage.txt");
    // The cases are command lines that lack a value or a user, or hold an unknown option. Each
    // must give status 20 and the usage text alone on stdout.
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"no arguments", {}},
        {"-f as the last word", {"-f"}},
        {"-i without its uuid", {"-i"}},
        {"unknown option", {"-q", "alice"}},
        {"options only", {"-t", "-X"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ran r = provision(c.args);
        EXPECT_EQ(r.status, 20);
        EXPECT_EQ(r.out, usage);
    }

    // A bad client-device mode is found after the user was created and logged.
    Ran r = provision({"-l", "foo", "alice"});
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.out, usage);
    EXPECT_NE(r.err.find("alice"), std::string::npos) << r.err;

    // Everything after the user is a group, whatever it begins with.
    r = provision({"-t", "alice", "-x"});
    EXPECT_EQ(r.status, 0) << r.err;

    // A malformed user name has its own status, 21, and a message on stderr instead of the usage
    // text.
    r = provision({"../x"});
    EXPECT_EQ(r.status, 21);
    EXPECT_NE(r.err.find("invalid username: ../x"), std::string::npos) << r.err;
}

TEST_F(ProvisionCmd, PoolsListedWhateverTheUser)
{
    // The ASSERT ends the test on a failed run, so the golden comparison below never reports a
    // second, misleading failure.
    Ran r = provision({"-p", "no-such-user"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, golden("provision_pools.txt"));
    EXPECT_TRUE(MAVO::Pooled_session("pool1").exists());

    // A pool whose gold is missing: the engine's error is the status.
    write_file(H + "/.mavo/pooltab", "pool1\tnogold\tp\t-\t4\t0\t-\n");
    // SetUp makes no gold called nogold, and this one row is now the whole table. Stdout must stay
    // empty, so not even a partial listing is accepted.
    r = provision({"-p"});
    EXPECT_EQ(r.status, 85);
    EXPECT_EQ(r.out, "");
}

TEST_F(ProvisionCmd, ClientDeviceVersion)
{
    // This table has one group row, marked by %, and one user row, with no row for everybody else.
    // That is why carol gets "unknown" from it with status 0, while the default table gives her D.
    write_file(H + "/named-only", "%students\tB\nbob\tC\n");
    // An empty uuid still counts as a value for -i, unlike the missing one in UsageErrors. Only a
    // table that cannot be found gives status 85.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"-i", "dev-uuid-1", "carol"}, "carol --> D\n", 0},              // the default table
        {{"-i", "", "stu", "students"}, "stu --> B\n", 0},                // through a group
        {{"-f", H + "/named-only", "-i", "x", "carol"}, "carol --> unknown\n", 0},
        {{"-f", H + "/named-only", "-i", "x", "bob"}, "bob --> C\n", 0},
        {{"-f", H + "/missing", "-i", "x", "bob"}, "", 85},
    };
    for (const Case& c : cases) {
        Ran r = provision(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.status == 85) {
            EXPECT_NE(r.err.find("tevo provisioning failed"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ProvisionCmd, TestOnlyChangesNothingAndReportsTheRules)
{
    // Both trees are fingerprinted, so a file added, changed or removed under H or S by a
    // test-only run shows up as a difference.
    const std::vector<std::string> roots{H, S};
    const std::string before = deploy_test::tree_fingerprint(roots);
    Ran r = provision({"-t", "alice", "sales"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Testing only - no files are actually changed"), std::string::npos) << r.err;
    EXPECT_EQ(deploy_test::tree_fingerprint(roots), before);

    write_file(H + "/bad-rules", "*\tgold1\n");
    // The fingerprint is taken again because the rules file just written lies under H and has
    // already changed the tree.
    const std::string with_bad = deploy_test::tree_fingerprint(roots);
    r = provision({"-t", "-f", H + "/bad-rules", "alice"});
    EXPECT_EQ(r.status, 85) << r.err;
    EXPECT_EQ(deploy_test::tree_fingerprint(roots), with_bad);

    // For real: the rules' desktops appear.
    r = provision({"alice", "sales"});
    EXPECT_EQ(r.status, 0) << r.err;
    // These are the arguments of the first test-only run without -t, so the desktops checked here
    // come from the real run.
    MAVO::Composite_user alice("alice", false);
    EXPECT_TRUE(MAVO::Session(alice, "gold1", false).exists());
    EXPECT_TRUE(MAVO::Session(alice, "gold2", false).exists());
}

}  // namespace
