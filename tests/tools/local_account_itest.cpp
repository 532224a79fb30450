// The administration tools run by a local account that is neither root nor the service
// account: the node's settings are the service account's alone, and every tool that needs them
// refuses in one line with its status, without a stack; a hostile name gets its own refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tools_itest_util.h"

using namespace tools_test;

namespace {

std::string relay_tool(const std::string& name) { return std::string(PELOR_TEST_BINARY_DIR) + "/src/relay/" + name; }

class LocalAccount : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As an installation leaves it.
        pelor_test::write_service_settings();
        ASSERT_EQ(chown("/var/lib/mavo/settings.node", pelor_test::service_uid(), pelor_test::service_gid()), 0);
        ASSERT_EQ(chmod("/var/lib/mavo/settings.node", 0600), 0);
    }
    static std::vector<std::string> as(const char* who, const std::vector<std::string>& argv)
    {
        std::vector<std::string> out = {"/usr/bin/setpriv"};
        if (std::string(who) == "local")
            out.insert(out.end(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
        else
            out.insert(out.end(), {"--reuid=" + pelor_test::service_user(), "--regid=" + pelor_test::service_user(),
                                   "--init-groups"});
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
};

TEST_F(LocalAccount, EveryToolThatNeedsTheServiceAccountRefusesInOneLine)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {tool("mavo-util/mavo-util"), {"role"}},
        {tool("mavo-img/mavo-img"), {"--operation", "delete", "-u", "alice", "-d", "../../etc"}},
        {tool("pelor-sessions"), {}},
        {relay_tool("mavompc-start"), {"-P", "5", "-u", "alice", "-c", "d1"}},
        {relay_tool("mavompc-client"), {}},
        {tool("mavo-dbmond"), {}},
        {tool("mavo-print-get"), {}},
        {tool("mavo-provision"), {}},
        {tool("mavo-setpasswd"), {"u1", "pw"}},
        {tool("mavo-storage-util"), {}},
        {tool("pelor-autobr"), {}},
        {tool("pelor-ha"), {}},
        {tool("pelor-print"), {}},
        {tool("pelor-shutdown"), {"-a", "1"}},
        {tool("pelor-winaflop"), {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string name = c.program.substr(c.program.rfind('/') + 1);
        Ran r = run(as("local", argv));
        EXPECT_EQ(r.status, 23) << name << ": " << r.err;
        // A tool may say first that it cannot open its own log; the refusal is its last word.
        const std::string refusal = name + ": permission denied: only root or the service account may run this program\n";
        EXPECT_TRUE(r.err.size() >= refusal.size() && r.err.compare(r.err.size() - refusal.size(), refusal.size(), refusal) == 0)
            << name << ": " << r.err;
        EXPECT_EQ(r.err.find("must be defined"), std::string::npos) << name;
        EXPECT_EQ(r.err.find("#1 "), std::string::npos) << name << ": a stack";
        EXPECT_EQ(r.out, "") << name;
    }
}

TEST_F(LocalAccount, TheServiceAccountIsNotRefusedAndAHostileNameIsRefusedAsSuch)
{
    Ran r = run(as("service", {tool("pelor-sessions")}));
    EXPECT_EQ(r.err.find("permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("PELOR_MC_USER"), std::string::npos) << r.err;

    r = run(as("service", {tool("mavo-img/mavo-img"), "--operation", "delete", "-u", "alice", "-d", "../../etc"}));
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_NE(r.err.find("error: invalid --desktop \"../../etc\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Transport endpoint"), std::string::npos) << r.err;
}

}  // namespace
