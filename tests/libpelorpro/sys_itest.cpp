// The run-as stand-in and the fatal-signal handler's stack dump through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "mavo/err.h"
#include "mavo/sys.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::Temp_dir;
using pelor_test::write_file;

class SysRunas : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_set_paths();
        runas = pelor_test::install_fake("mavo-mc-runas");
        // The administrative commands it may run; each reports who it runs as.
        write_file("/usr/lib/mavo/bin/mavo-util", "#!/bin/sh\necho \"util $(id -u) $HOME $*\"\nexit 3\n", 0755);
        write_file("/usr/lib/mavo/bin/pstack", "#!/bin/sh\necho \"stack of $1\"\n", 0755);
    }

    // Runs the tool; its standard output lands in `out`.
    int run(std::initializer_list<const char*> args, std::string& out)
    {
        std::string path = dir / "out";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<const char*> argv = {"mavo-mc-runas"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(nullptr);
        int fds[] = {-1, fd, -1};
        pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, runas.c_str(), const_cast<char* const*>(argv.data()), fds, 3, "");
        int code = MAVO::Sys::waitpid(pid);
        close(fd);
        out = read_file(path);
        return code;
    }

    Temp_dir dir;
    std::string runas;
};

TEST_F(SysRunas, RunsAllowedCommandsAsTheUserWithItsStatus)
{
    std::string out;
    EXPECT_EQ(run({pelor_test::service_user().c_str(), "mavo-util", "--x", "y"}, out), 3);
    EXPECT_EQ(out, "util " + std::to_string(pelor_test::service_uid()) + " " + pelor_test::service_home() + " --x y\n");
    EXPECT_EQ(run({"root", "pstack", "77"}, out), 0);
    EXPECT_EQ(out, "stack of 77\n");
}

TEST_F(SysRunas, RefusesUnknownUsersAndCommands)
{
    std::string out;
    EXPECT_EQ(run({"t3-no-such-user", "mavo-util"}, out), 21);
    EXPECT_EQ(run({"root", "sh", "-c", "echo hi"}, out), 82);
    EXPECT_EQ(out, "");
}

TEST_F(SysRunas, MarkerSwitchesOnItsLog)
{
    std::string out;
    unlink("/var/log/mavo/1/mavo-mc-runas.txt");
    run({"root", "pstack", "1"}, out);
    EXPECT_FALSE(pelor_test::try_read_file("/var/log/mavo/1/mavo-mc-runas.txt"));
    write_file("/var/lib/mavo/.log-mavo-mc-runas", "");
    run({"root", "pstack", "1"}, out);
    unlink("/var/lib/mavo/.log-mavo-mc-runas");
    EXPECT_NE(read_file("/var/log/mavo/1/mavo-mc-runas.txt").find("running as root"), std::string::npos);
}

TEST_F(SysRunas, FatalSignalLeavesAStackDumpAndEndsWithTheSignal)
{
    for (int sig : {SIGSEGV, SIGBUS}) {
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(err[1], 2);
            close(err[0]);
            signal(sig, MAVO::Sys::failure_handler);
            raise(sig);
            _exit(0);
        }
        close(err[1]);
        std::string text = pelor_test::read_to_end(err[0]);
        close(err[0]);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), sig);

        std::string id = std::to_string(pid);
        std::string dump = "/var/log/mavo/1/pstack_" + id + "_" + std::to_string(sig);
        EXPECT_EQ(read_file(dump), "stack of " + id + "\n");
        EXPECT_NE(text.find(id + " caught signal " + strsignal(sig)), std::string::npos) << text;
        EXPECT_NE(text.find("timeout 10 /usr/lib/mavo/bin/mavo-mc-runas root pstack " + id + " > " + dump + "\n"),
                  std::string::npos)
            << text;
    }
}

}  // namespace
