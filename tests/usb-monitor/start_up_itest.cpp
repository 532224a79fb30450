// The monitor program's start: arguments, mode selection, its log in a private /tmp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "sandbox.h"

namespace {

const char* const monitor = PELOR_TEST_BINARY_DIR "/src/usb-monitor/pelor-usb-monitor";

class Start_up : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NO_THROW(pelor_test::mount_private_tmp()); }

    void SetUp() override { unlink("/tmp/zovirizuvoziv.txt"); }

    pid_t start(std::vector<std::string> args)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            char* envp[] = {nullptr};
            execve(monitor, argv.data(), envp);
            _exit(127);
        }
        return pid;
    }
    int run(std::vector<std::string> args)
    {
        int status = 0;
        waitpid(start(std::move(args)), &status, 0);
        return status;
    }
    std::string log() { return pelor_test::try_read_file("/tmp/zovirizuvoziv.txt").value_or(""); }
};

TEST_F(Start_up, BadArgumentsExitOne)
{
    struct Case {
        std::vector<std::string> args;
        const char* logged;
    } cases[] = {
        {{"pelor-usb-monitor", "/tmp/f"}, "run:pelor-usb-monitor filter.txt\n"},
        {{"pelor-usb-monitor", "/tmp/f", "enable_hid", "native", "extra"}, "run:pelor-usb-monitor filter.txt\n"},
        {{"pelor-usb-monitor", "/tmp/f", "enable_hid", "usbredir"}, "invalid argv[3]"},
    };
    for (Case& c : cases) {
        unlink("/tmp/zovirizuvoziv.txt");
        const int status = run(c.args);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.args.size() << " arguments";
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
}

TEST_F(Start_up, ModeIsComparedOnItsPrefix)
{
    pelor_test::write_file("/tmp/rules.json", R"([{"lvl":2,"class":"0x08","redirect_mode_usb":true}])");
    pelor_test::write_file("/tmp/rules.txt", "1d6b 0002 09");
    struct Case {
        const char* file;
        const char* mode;
        const char* listed;
    } cases[] = {
        {"/tmp/rules.json", "natives", "level:2 class:8 0xffffffff:0xffffffff quirk:3073"},
        {"/tmp/rules.txt", "standlone", "class:9 0x1d6b:0x0002 rule:allowed"},
        {"/tmp/rules.txt", "forbid", "class:0 0x0000:0x0000 rule:forbidden"},
    };
    for (const Case& c : cases) {
        unlink("/tmp/zovirizuvoziv.txt");
        const pid_t pid = start({"pelor-usb-monitor", c.file, "disable_hid", c.mode});
        EXPECT_TRUE(pelor_test::wait_until([&] { return log().find(c.listed) != std::string::npos; },
                                           std::chrono::seconds(30)))
            << c.mode << "\n" << log();
        EXPECT_NE(log().find("disable_hid\n"), std::string::npos);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace
