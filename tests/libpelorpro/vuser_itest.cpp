// The default Windows desktop on an isolated gateway: read through the run-as tool and the
// administration utility (real child processes, the stand-ins installed in BINPATH).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

class Gateway : public ::testing::Environment {
public:
    void SetUp() override {
        pelor_test::write_service_settings();
        pelor_test::install_fake("mavo-mc-runas");
        pelor_test::install_fake("mavo-util");
        pelor_set_paths();
    }
};
const auto* const gateway = ::testing::AddGlobalTestEnvironment(new Gateway);

using pelor_test::Log_capture;

struct Run_result {
    int status;
    std::string out, err;
};

// Runs the installed utility directly, as the caller would see it.
Run_result run_util(const std::vector<std::string>& args) {
    pelor_test::Temp_dir tmp("util");
    std::string cmd = std::string(BINPATH) + "/mavo-util";
    for (const std::string& a : args) {
        cmd += " '" + a + "'";
    }
    cmd += " >" + tmp / "out" + " 2>" + tmp / "err";
    int status = system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, pelor_test::read_file(tmp / "out"),
            pelor_test::read_file(tmp / "err")};
}

class Gateway_test : public ::testing::Test {
protected:
    void SetUp() override { setenv("MAVO_ISOLATED_GATEWAY", "yes", 1); }
    void TearDown() override {
        unsetenv("MAVO_ISOLATED_GATEWAY");
        ::unlink(file.c_str());
    }
    const std::string file = pelor_test::service_home() + "/mavo.default.win";
};

TEST_F(Gateway_test, DefaultDesktopComesFromTheUtilityRunAsTheUser) {
    pelor_test::write_file(file, "DEFAULT_WIN=\"Win 11 gateway\"\n");
    ::chown(file.c_str(), pelor_test::service_uid(), pelor_test::service_gid());
    ::chmod(file.c_str(), 0600);  // readable by the account only: the utility must run as it
    MAVO::Unix_user svc(pelor_test::service_user());
    std::string dt;
    ASSERT_EQ(svc.get_default_windows_desktop(dt), 0);
    EXPECT_EQ(dt, "Win 11 gateway");

    // The first line only, without its newline.
    int status = pelor_test::run_in_child([] {
        MAVO::Unix_user svc(pelor_test::service_user());
        std::string dt;
        return svc.get_default_windows_desktop(dt) == 0 && dt == "Win 11 gateway" ? 0 : 97;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Gateway_test, FailuresOfTheRunner) {
    MAVO::Unix_user svc(pelor_test::service_user());
    std::string dt = "unchanged";
    Log_capture cap;
    // No file: the utility ends with 7, which the caller sees as a failed runner.
    EXPECT_EQ(svc.get_default_windows_desktop(dt), -PELOR_ERR_SYSTEM);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "failed to start " + std::string(BINPATH) + "/mavo-mc-runas, exit code 7"));
    EXPECT_EQ(dt, "unchanged");

    // An organisation user has no account: the runner refuses the user (21).
    MAVO::Composite_user alice("alice", false);
    EXPECT_EQ(alice.get_default_windows_desktop(dt), -PELOR_ERR_SYSTEM);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "mavo-mc-runas, exit code 21"));

    // An empty value counts as not set: the utility fails with 7 as well.
    pelor_test::write_file(file, "DEFAULT_WIN=\"\"\n");
    EXPECT_EQ(svc.get_default_windows_desktop(dt), -PELOR_ERR_SYSTEM);
}

TEST(Mavo_util, DefaultWindowsDesktopOperation) {
    const std::string file = pelor_test::service_home() + "/mavo.default.win";
    pelor_test::write_file(file, "DEFAULT_WIN=\"Win10\"\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--default-windows-desktop", "--username", pelor_test::service_user()}, 0, "Win10\n", ""},
        {{"--default-windows-desktop"}, PELOR_ERR_USAGE, "", "operation requires --username\n"},
        {{"--default-windows-desktop", "--username", "no-such-user"}, PELOR_ERR_INVALID_USER, "",
         "invalid username no-such-user\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Run_result r = run_util(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    ::unlink(file.c_str());
    Run_result r = run_util({"--default-windows-desktop", "--username", pelor_test::service_user()});
    EXPECT_EQ(r.status, PELOR_ERR_NOT_FOUND);
    EXPECT_EQ(r.out, "");
}

}  // namespace
