/*
 * Checks the error and state text lookups against tab-separated golden files, and runs the fatal
 * signal handler in forked children. golden() turns a data file into code and text pairs, and the
 * table tests require a fixed number of rows before comparing, so an empty or truncated file fails
 * rather than passing with nothing checked. The signal test needs child processes because the
 * handler ends the process it runs in; the parent reads the child's stderr from a pipe first and
 * its wait status after that.
 */
#include "mavo/err.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

// Splits at the first tab only, so the text may hold further tabs, and skips lines without one. A
// file that can't be opened gives an empty list, which the callers catch by row count. std::stoi
// throws when the part before the tab doesn't start with a number.
std::vector<std::pair<int, std::string>> golden(const std::string& name)
{
    std::vector<std::pair<int, std::string>> rows;
    std::ifstream in(std::string(PELOR_TEST_DATA_DIR) + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            rows.emplace_back(std::stoi(line.substr(0, tab)), line.substr(tab + 1));
    }
    return rows;
}

}  // namespace

TEST(Err, EveryRowByExactText)
{
    auto rows = golden("err_messages.txt");
    ASSERT_EQ(126u, rows.size());
    ASSERT_EQ(126, MAVO::err_messages_count);
    // Rows are compared by position, so the golden file must keep the order of the table. It lists
    // positive codes while the lookup takes negative ones: code 7 is passed as -7.
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].first, MAVO::err_messages[i].code);
        EXPECT_EQ(rows[i].second, pelor_err_to_str(-rows[i].first)) << rows[i].first;
    }
    EXPECT_STREQ("<success>", pelor_err_to_str(0));
    EXPECT_STREQ("not found", pelor_err_to_str(-PELOR_ERR_NOT_FOUND));
    // -303 is PELOR_ERR_LAST negated, so the end marker itself has no text.
    for (int unknown : {-303, -301, -1, -5, -1000})
        EXPECT_STREQ("<unknown>", pelor_err_to_str(unknown)) << unknown;
    EXPECT_EQ(303, PELOR_ERR_LAST);
}

TEST(Err, PositiveCodeWarnsWithStack)
{
    testing::internal::CaptureStderr();
    // A positive code still gets its text; the warning and the call stack on stderr come on top of
    // it.
    const char* text = pelor_err_to_str(7);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ("not found", text);
    EXPECT_NE(std::string::npos, err.find("W got a positive error code: 7"));
    EXPECT_NE(std::string::npos, err.find("Call stack:"));
}

TEST(Err, StateRows)
{
    auto rows = golden("state_messages.txt");
    ASSERT_EQ(8u, rows.size());
    for (auto& [code, text] : rows)
        EXPECT_EQ(text, MAVO::mavo_state_to_str(code)) << code;
    EXPECT_STREQ("Available", MAVO::mavo_state_to_str(341));
    // For an unlisted state the number is part of the text, so two unknown states read
    // differently.
    EXPECT_STREQ("<unknown> (0)", MAVO::mavo_state_to_str(0));
    EXPECT_STREQ("<unknown> (350)", MAVO::mavo_state_to_str(350));
}

TEST(Err, FatalSignalHandlerPrintsAndReraises)
{
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT}) {
        int pipefd[2];
        ASSERT_EQ(0, pipe(pipefd));
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipefd[1], 2);
            close(pipefd[0]);
            signal(sig, MAVO::Sys::failure_handler);
            raise(sig);
            _exit(0);  // not reached: the handler re-raises with the default action
        }
        // The parent must drop its own write end, or the read below would never see end of file
        // after the child dies.
        close(pipefd[1]);
        std::string out = pelor_test::read_to_end(pipefd[0]);
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(sig, WTERMSIG(status));
        // The line holds the child's pid, so it can only be built after the fork. It must be the
        // first output; what follows it is left open.
        std::string line = ".................... W \33[40;33;01m" + std::to_string(pid) + " caught signal " + strsignal(sig) +
                           " (" + std::to_string(sig) + ") \33[m\n";
        EXPECT_EQ(0u, out.find(line)) << out;
    }
}
