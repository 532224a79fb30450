// The small host tools for real: pelor-shutdown signalling real processes, pelor-findsubnet
// over the sandbox's own network namespace with a veth at 10.1.2.7/24, pelorenv's output run
// through sh.
#include "host_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signal_target.h"
#include "tools_itest_util.h"

using namespace tools_test;

namespace {

// Starts the built tools as separate processes and judges them from outside, by exit status,
// stdout, stderr and, for a signalled process, the record it leaves. The tests share no variables,
// but the subnet test adds interfaces to the network namespace and has to take them away again at
// its end.
TEST(Pelor_shutdown, CommandLineAndMissingProcess)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const char* usage = "usage: pelor-shutdown [-a] [-s] [-t <timeout>] <pid>";
    // Pids 0 and 1 are refused like a bad option, with the usage and status 20. 999999 passes the
    // parser and fails only when it is signalled, with 85 and a message that depends on -a.
    for (const Case& c : {Case{{}, 20, usage}, Case{{"1"}, 20, usage}, Case{{"0"}, 20, usage}, Case{{"-x", "4242"}, 20, usage},
                          Case{{"-t"}, 20, usage}, Case{{"999999"}, 85, "failed to shutdown 999999: "},
                          Case{{"-a", "999999"}, 85, "failed to kill 999999: "}}) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        std::vector<std::string> argv = {tool("pelor-shutdown")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Ran r = run(argv);
        EXPECT_EQ(c.status, r.status);
        // Only a part of stderr is compared, so the system's reason after "999999: " is left open.
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
}

// A runtime that shuts down on SIGUSR2 within the timeout gets nothing further.
TEST(Pelor_shutdown, GracefulStopOfACooperativeRuntime)
{
    pelor_test::Temp_dir tmp("shutdown");
    Signal_target target(Signal_target::ends_on_usr2, tmp / "record");
    ASSERT_GT(target.pid(), 1);
    Ran r = run({tool("pelor-shutdown"), "-c", "ignored", "-t", "5", std::to_string(target.pid())});
    EXPECT_EQ(0, r.status) << r.err;
    // The target ends on its own after the signal, so its record is read only once the end has
    // been seen.
    ASSERT_TRUE(pelor_test::wait_until([&] { return target.ended(); }));
    EXPECT_GE(target.at("USR2"), 0);
    // at() gives -1 for a signal that was not recorded, here the SIGTERM that must not follow.
    EXPECT_EQ(-1, target.at("TERM"));
    EXPECT_NE(std::string::npos, target.record().find("exited"));
}

TEST(Pelor_findsubnet, PrefixesAgainstTheInterfaces)
{
    auto ip = [](std::vector<std::string> args) {
        args.insert(args.begin(), "/sbin/ip");
        Ran r = run(args);
        return r.status == 0;
    };
    ASSERT_TRUE(ip({"link", "add", "fsn0", "type", "veth", "peer", "name", "fsn1"}));
    ASSERT_TRUE(ip({"addr", "add", "10.1.2.7/24", "dev", "fsn0"}));
    ASSERT_TRUE(ip({"link", "set", "fsn0", "up"}));  // fsn1 stays without an address: skipped
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const std::vector<Case> cases = {
        {{"10.1.2"}, 1, ""},
        {{"10.1.2."}, 1, ""},
        {{"10.1.20"}, 0, ""},
        {{"10.1"}, 1, ""},
        {{"127.0.0"}, 1, ""},
        {{"192.168.1"}, 0, ""},
        // Usage and errors have their own status, so that 1 means only "found".
        {{}, 2, "usage: pelor-findsubnet <x.x.x>\n"},
        {{"10.1.2", "10.1.3"}, 2, "usage: pelor-findsubnet <x.x.x>\n"},
        {{std::string(61, '1')}, 2, "usage: pelor-findsubnet <x.x.x>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        std::vector<std::string> argv = {tool("pelor-findsubnet")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Ran r = run(argv);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
    }
    // Deleting one end of a veth pair removes the other too, so fsn1 needs no call of its own.
    ip({"link", "del", "fsn0"});
}

TEST(Pelorenv, OutputEvaluatedByShDefinesEveryName)
{
    const std::string names =
        "BINPATH ETCPATH DOCPATH PRODNAME PRODVER PRODVERINT PRODBLD COPYRIGHTMSG PRODPREFIX VARPREFIX PRODPKGNAME "
        "PRODPKGALT PRODRUNDIR PRODLOGDIR SYSTEMTYPE SYSTEMNAME LD_LIBRARY_PATH VMPLATFORM";
    // ${NAME+yes} tests whether a name is set, so an empty value passes. Status 3 means the output
    // could not be evaluated, 4 that a name is missing. The inner sh prints LD_LIBRARY_PATH only
    // if it was exported, not merely set.
    const std::string script = "eval \"$(" + tool("pelorenv") + ")\" || exit 3\n"
                               "for n in " + names + "; do\n"
                               "  eval \"set=\\${$n+yes}\"; [ \"$set\" = yes ] || { echo \"unset $n\"; exit 4; }\n"
                               "done\n"
                               "sh -c 'echo \"$LD_LIBRARY_PATH\"'\n"
                               "echo \"$BINPATH|$PRODNAME|$PRODVER|$PRODVERINT|$PRODBLD|$VMPLATFORM|$SYSTEMNAME\"\n";
    Ran r = run({"/bin/sh", "-c", script});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("/usr/lib/mavo/etc/libs\n/usr/lib/mavo/bin|ZOLT-server|V1.0|7|9.tq6|yes|Linux\n", r.out);
    EXPECT_EQ("", r.err);
}

}  // namespace
