// Without a QMP listener the monitor gives up after six connects ten seconds apart.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "sandbox.h"

namespace {

TEST(No_qmp, SixConnectsThenExitOne)
{
    ASSERT_NO_THROW(pelor_test::mount_private_tmp());
    pelor_test::write_file("/tmp/rules.json", "[]");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>("pelor-usb-monitor"), const_cast<char*>("/tmp/rules.json"),
                        const_cast<char*>("disable_hid"), const_cast<char*>("native"), nullptr};
        char* envp[] = {nullptr};
        execve(PELOR_TEST_BINARY_DIR "/src/usb-monitor/pelor-usb-monitor", argv, envp);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string log = pelor_test::read_file("/tmp/zovirizuvoziv.txt");
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 1) << log;
    std::size_t failures = 0;
    for (std::size_t pos = 0; (pos = log.find("Connect status:-1 errno:111", pos)) != std::string::npos; ++pos)
        ++failures;
    EXPECT_EQ(failures, 6u) << log;
    EXPECT_NE(log.find("connect server failed:127.0.0.1:48906\n"), std::string::npos) << log;
    // Three seconds' pause, then five waits of ten seconds between the six attempts.
    EXPECT_GE(took, std::chrono::seconds(52));
}

}  // namespace
