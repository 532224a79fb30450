// The static test agent that goes into the test guest, on a terminal as it meets the guest's
// serial port: frames holding line feeds, carriage returns and NULs cross unchanged in both
// directions once it has put the line in raw mode, and it logs the answers it got.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../fakes/guest_script.h"
#include "gtest/gtest.h"
#include "sandbox.h"

namespace {

class GuestAgentOnATerminal : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"guest-agent"};
    int master = -1;
    int slave = -1;  // kept open, so that the line stays up until the agent has opened it
    pid_t agent = -1;

    void TearDown() override
    {
        if (agent > 0) {
            kill(agent, SIGKILL);
            waitpid(agent, nullptr, 0);
        }
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    void start(const std::string& script)
    {
        pelor_test::write_file(tmp / "script", script);
        char name[128];
        // The terminal starts cooked, with echo and line-feed translation, as a serial port does.
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        agent = fork();
        if (agent == 0) {
            close(master);
            close(slave);
            const int err = open((tmp / "agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            const std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/test-guest-agent";
            execl(bin.c_str(), bin.c_str(), name, (tmp / "script").c_str(), static_cast<char*>(nullptr));
            _exit(79);
        }
    }
    guest_script::Header frame_in()
    {
        guest_script::Header h{};
        EXPECT_EQ(1, guest_script::read_all(master, &h, sizeof h, 60000));
        return h;
    }
    std::string body_in(size_t len)
    {
        std::string body(len, '\0');
        EXPECT_EQ(1, guest_script::read_all(master, body.data(), len, 60000));
        return body;
    }
    void answer(uint32_t cmd, const std::string& body)
    {
        guest_script::Header h{0x1B18181B, 0, 0, cmd, uint32_t(body.size())};
        ASSERT_TRUE(guest_script::write_all(master, std::string(reinterpret_cast<const char*>(&h), sizeof h) + body));
    }
    std::string agent_log() { return pelor_test::try_read_file(tmp / "agent.log").value_or(""); }
};

TEST_F(GuestAgentOnATerminal, FramesCrossUnchanged)
{
    start("10 -> 1\n# guest_cmd: status\\nipaddr: 10.0.2.15\\n -> 1\np 0x0d0a -> 0\n");
    const auto lf = frame_in();
    EXPECT_EQ(lf.magic, 0x1B18181Bu);
    EXPECT_EQ(lf.cmd, 10u);
    EXPECT_EQ(lf.datalen, 0u);
    // An answer whose body holds the bytes a cooked line would change.
    answer(50010, std::string("\r\n\0\x1b\x03\x04", 6));
    const auto text = frame_in();
    EXPECT_EQ(text.cmd, uint32_t('#'));
    uint32_t len = 0;
    ASSERT_EQ(1, guest_script::read_all(master, &len, 4, 60000));
    EXPECT_EQ(body_in(len), "guest_cmd: status\nipaddr: 10.0.2.15\n");
    answer(50035, "");
    const auto mask = frame_in();
    EXPECT_EQ(mask.cmd, uint32_t('p'));
    EXPECT_EQ(mask.datalen, 4u);
    EXPECT_EQ(body_in(4), std::string("\x0a\x0d\0\0", 4));
    int status = 0;
    ASSERT_EQ(waitpid(agent, &status, 0), agent);
    agent = -1;
    EXPECT_EQ(WEXITSTATUS(status), 0) << agent_log();
    EXPECT_NE(agent_log().find("answer 50010 6\nanswer 50035 0\n"), std::string::npos) << agent_log();
}

TEST_F(GuestAgentOnATerminal, AMissingAnswerEndsTheScript)
{
    start("S -> 1\nQ -> 1\n");
    frame_in();
    answer(50083, "");
    frame_in();
    // No answer to "Q": the agent gives up after its wait; here the line goes away instead.
    close(master);
    master = -1;
    close(slave);
    slave = -1;
    int status = 0;
    ASSERT_EQ(waitpid(agent, &status, 0), agent);
    agent = -1;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(agent_log().find("failed at: Q -> 1"), std::string::npos) << agent_log();
}

}  // namespace

// The agent of a guest that moved to another runtime: that runtime's answer to the poll "q"
// asks it to reconnect, and the script starts over. In its polling loop a frame whose answer
// never comes (lost in the move) is given up, its late answer is skipped, and the rest of a
// frame cut in two is dropped.
TEST_F(GuestAgentOnATerminal, AReconnectAnswerStartsTheScriptOver)
{
    start("1 -> 1\nevery 10 q -> 1 ; Q -> 1\n");
    EXPECT_EQ(frame_in().cmd, uint32_t('1'));
    answer(50049, "");
    EXPECT_EQ(frame_in().cmd, uint32_t('q'));
    answer(50113, "\x04");
    EXPECT_EQ(frame_in().cmd, uint32_t('1')) << agent_log();
    answer(50049, "");
    EXPECT_EQ(frame_in().cmd, uint32_t('q'));
    answer(50113, std::string("\0", 1));
    EXPECT_EQ(frame_in().cmd, uint32_t('Q'));
    // No answer: the next round comes all the same, and the late answer does not count for it.
    EXPECT_EQ(frame_in().cmd, uint32_t('q'));
    answer(50081, std::string("\0", 1));
    answer(50113, std::string("\0", 1));
    EXPECT_EQ(frame_in().cmd, uint32_t('Q'));
    // The second half of a frame cut in two: dropped, and the agent polls on.
    ASSERT_TRUE(guest_script::write_all(master, std::string(40, '\x7f')));
    EXPECT_EQ(frame_in().cmd, uint32_t('q'));
    EXPECT_NE(agent_log().find("answer 50113 1\nreconnect\nanswer 50049 0\n"), std::string::npos) << agent_log();
}
