// Helpers of the branch synchroniser's tests.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sandbox.h"

namespace branch_test {

using namespace std::chrono_literals;

// The cluster master's text socket stand-in, recording each command as a line.
class Mavocmd_standin {
public:
    explicit Mavocmd_standin(const std::string& dir) : socket(dir + "/mavocmd-socket"), record(dir + "/mavocmd.rec")
    {
        std::string pidfile = dir + "/mavocmd.pid";
        m_pid = fork();
        if (m_pid == 0) {
            std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-mavocmd-text";
            execl(bin.c_str(), bin.c_str(), "-socket", socket.c_str(), "-record", record.c_str(), "-pidfile",
                  pidfile.c_str(), (char*)nullptr);
            // Reached only when execl fails; _exit keeps the forked copy of the test from running
            // its exit handlers.
            _exit(79);
        }
        // With no pid file after 20 s the test is marked failed, yet construction finishes and the
        // test body still runs.
        EXPECT_TRUE(pelor_test::wait_until([&] { return access(pidfile.c_str(), F_OK) == 0; }, 20s));
    }
    ~Mavocmd_standin()
    {
        kill(m_pid, SIGTERM);
        // Reaps the child so that no zombie stays behind; this blocks until the process has ended.
        waitpid(m_pid, nullptr, 0);
    }
    // Reads the file afresh at each call; an unreadable record looks the same as no commands.
    std::string commands() const { return pelor_test::try_read_file(record).value_or(""); }

    std::string socket, record;

private:
    pid_t m_pid = -1;
};

}  // namespace branch_test
