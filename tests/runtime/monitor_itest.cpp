// The QEMU monitor client: what the log shows of QEMU's echoes and output (secrets masked, no
// terminal sequences), the migration figures, the debug copy of raw output, and the monitor
// socket pair against real qemu-system-x86_64 (TCG, no guest image) and against the stand-in
// where QEMU closes its monitor and lives on.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "../fakes/qemu_echo.h"
#include "../support/log_capture.h"
#include "../support/sandbox.h"
#include "gtest/gtest.h"
#include "runtime_core.h"

using namespace Runtime;
using fake_qemu::line_editor_echo;

namespace {

void feed(Qemu_buffer& q, const std::string& bytes)
{
    for (unsigned char c : bytes)
        q.queue_char(c);
}

// What QEMU 7.2 sends for one command: the editor's echo, the output, the next prompt.
std::string exchange(const std::string& command, const std::string& output)
{
    return line_editor_echo(command) + output + "(qemu) ";
}

int wait_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

double thread_cpu_ms()
{
    rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 +
           ru.ru_stime.tv_usec / 1e3;
}

// The loop's channel part for one connection until `until` says stop.
void serve(Connection_mgr& mgr, const std::function<bool()>& until)
{
    while (!until()) {
        fd_set set;
        FD_ZERO(&set);
        int bound = 0;
        mgr.fd_set_fill(set, bound);
        timeval tv = {1, 0};
        if (select(bound, &set, nullptr, nullptr, &tv) > 0)
            mgr.select_proc(set);
    }
}

}  // namespace

// The disk watch asks QEMU's status every few seconds: its questions and the answers that say
// nothing new stay out of the log at its usual levels, a change of status and an operator's own
// "info status" do not, and every answer counts.
TEST(QemuBuffer, TheDiskWatchsStatusQuestionsAreLoggedOnlyWhenTheStatusChanges)
{
    pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
    Qemu_buffer q(false);
    feed(q, "QEMU 7.2.22 monitor - type 'help' for more information\r\n(qemu) ");
    for (const char* answer : {"running", "running", "paused (io-error)", "paused (io-error)", "running"}) {
        q.quiet_status_question();
        feed(q, exchange("info status", std::string("VM status: ") + answer + "\r\n"));
    }
    feed(q, exchange("info status", "VM status: running\r\n"));
    feed(q, "x");

    EXPECT_EQ(q.get_vm_status(), "running");
    EXPECT_EQ(q.get_vm_status_answers(), 6u);
    EXPECT_EQ(log.exact(PELOR_LOG_VERBOSE, "Q: info status"), 5);
    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: info status"), 1);
    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: VM status: running"), 3);
    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: VM status: paused (io-error)"), 1);
    EXPECT_EQ(log.exact(PELOR_LOG_DBG, "Q: VM status: running"), 1);
    EXPECT_EQ(log.exact(PELOR_LOG_DBG, "Q: VM status: paused (io-error)"), 1);
}

TEST(QemuBuffer, EchoesAreLoggedOnceWithoutTerminalSequencesAndSecretsMasked)
{
    pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
    Qemu_buffer q(false);
    feed(q, "QEMU 7.2.22 monitor - type 'help' for more information\r\n(qemu) ");
    feed(q, exchange("info status", "VM status: paused (prelaunch)\r\n"));
    feed(q, exchange("set_password vnc S3cr3t", "Error: Could not set password\r\n"));
    feed(q, exchange("set_password spice S3cr3t", "Error: Could not set password\r\n"));
    feed(q, exchange("screendump /tmp/s.ppm", ""));
    feed(q, "x");  // the next prompt's line goes on

    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: info status"), 1);
    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: VM status: paused (prelaunch)"), 1);
    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: set_password vnc ***"), 1);
    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: set_password spice ***"), 1);
    EXPECT_EQ(log.exact(PELOR_LOG_VERBOSE, "Q: screendump /tmp/s.ppm"), 1);
    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: QEMU 7.2.22 monitor - type 'help' for more information"), 1);
    for (const auto& [level, line] : log.lines) {
        EXPECT_EQ(line.find('\33'), std::string::npos) << line;
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
    }
    EXPECT_EQ(q.get_cmd_str().find("S3cr3t"), std::string::npos) << q.get_cmd_str();
    EXPECT_NE(q.get_cmd_str().find("info status set_password vnc *** set_password spice ***"), std::string::npos)
        << q.get_cmd_str();
}

TEST(QemuBuffer, MigrationFiguresKeepTheirLastValue)
{
    pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
    Qemu_buffer q(false);
    feed(q, exchange("info migrate", "globals:\r\nMigration status: active\r\ntotal ram: 1048576 kbytes\r\n"
                                     "transferred ram: 1024 kbytes\r\nremaining ram: 1047552 kbytes\r\n"));
    EXPECT_EQ(q.get_migrate_status(), "active");
    EXPECT_EQ(q.get_migrate_total(), "1048576 kbytes");
    EXPECT_EQ(q.get_migrate_processed(), "1024 kbytes");
    EXPECT_EQ(q.get_migrate_remaining(), "1047552 kbytes");
    EXPECT_TRUE(log.has(PELOR_LOG_INFO, "migrate Q: Migration status: active, status:active"));
    EXPECT_TRUE(log.has(PELOR_LOG_INFO, "migrate Q: total ram: 1048576 kbytes, processed data:1048576 kbytes"));
    // An answer without a status line leaves the old status.
    feed(q, exchange("info migrate", "transferred ram: 2048 kbytes\r\n"));
    EXPECT_EQ(q.get_migrate_status(), "active");
    EXPECT_EQ(q.get_migrate_processed(), "2048 kbytes");
    EXPECT_NE(q.get_output_str().find("globals: "), std::string::npos) << q.get_output_str();
}

// A drain hands the buffer whole chunks: whatever the chunks' borders, it must see what a
// byte-at-a-time feed sees (the same log lines in the same order, the same collected texts),
// also when a redraw sequence, a line end or a zero byte straddles a border.
TEST(QemuBuffer, ChunksWhereverTheyEndActAsTheSameBytesOneByOne)
{
    const auto lefts = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += "\33[D";
        return out;
    };
    const std::string inputs[] = {
        "QEMU 7.2.22 monitor - type 'help' for more information\r\n(qemu) " +
            exchange("info status", "VM status: running\r\n"),
        exchange("info migrate", "Migration status: active\r\ntotal ram: 4 kbytes\r\n"),
        exchange(std::string(40, 'x'), "unknown command\r\n"),
        "a\r\nb\r\n\r\ncd\r\n",             // one-character lines stay in the line
        "ab\33[X\33[Dc\33[Kd\33\33[Kef\33[",  // escapes that are no redraw, a redraw after ESC
        std::string("x\0y\0\0z\r\n", 9) + "\33[D\33[D\33[D\33[D\33[D\33[D\33[D\33[D\33[D\33[Dq",
        "(qemu) " + line_editor_echo("netdev_del netdev-n2") + "Error: no\r\n(qemu) ",
        // Runs of cursor moves of every length around the word-wise skip, and runs broken
        // by a move that is no redraw.
        "ab\33[K" + lefts(7) + "c\33[K" + lefts(8) + "d\33[K" + lefts(9) + "e\33[K" + lefts(25) + "done\r\n",
        "ab\33[K" + lefts(11) + "\33[C" + lefts(13) + "\33[" + lefts(3) + "xy\r\n",
        "(qemu) " + line_editor_echo(std::string(70, 'y')) + "unknown command\r\n(qemu) ",
        // Other control characters inside long plain stretches are plain too.
        std::string(20, 'a') + "\t" + std::string(30, 'b') + "\x7f\x01" + std::string(17, 'c') + "\r\n",
    };
    struct Seen {
        std::vector<std::pair<pelor_log_level_t, std::string>> lines;
        std::string output, commands, status, total;
    };
    const auto run = [](const std::vector<std::string>& chunks, bool bytewise) {
        cfg.extra_nics.clear();
        pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
        Qemu_buffer q(false);
        for (const std::string& c : chunks) {
            if (bytewise)
                feed(q, c);
            else
                q.queue_chars(c.data(), c.size());
        }
        Seen seen{{}, q.get_output_str(), q.get_cmd_str(), q.get_migrate_status(), q.get_migrate_total()};
        q.end_of_input();
        seen.lines = log.lines;
        return seen;
    };
    for (const std::string& in : inputs) {
        const Seen want = run({in}, true);
        ASSERT_FALSE(want.lines.empty()) << in;
        std::vector<std::vector<std::string>> splits;
        for (size_t at = 0; at <= in.size(); ++at)
            splits.push_back({in.substr(0, at), in.substr(at)});
        for (size_t size : {1, 2, 3, 5, 7}) {
            std::vector<std::string> chunks;
            for (size_t at = 0; at < in.size(); at += size)
                chunks.push_back(in.substr(at, size));
            splits.push_back(chunks);
        }
        for (const auto& chunks : splits) {
            const Seen got = run(chunks, false);
            SCOPED_TRACE(in + " in chunks of first " + std::to_string(chunks[0].size()));
            EXPECT_EQ(got.lines, want.lines);
            EXPECT_EQ(got.output, want.output);
            EXPECT_EQ(got.commands, want.commands);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.total, want.total);
        }
    }
}

// QEMU's verdict on "netdev_del" decides the removal of an extra card: the next output line
// when it is an "Error:" line refuses it; the prompt coming back, or another command after it,
// carries it out; a bare "netdev-" names nothing.
TEST(QemuBuffer, ANetdevDelCountsOnlyWhenQemuPrintedNoError)
{
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        const char* removed;
        bool refused;
    };
    const std::string echo_n2 = line_editor_echo("netdev_del netdev-n2");
    const std::string echo_n7 = line_editor_echo("netdev_del netdev-n7");
    const Case cases[] = {
        {"the prompt after the echo", {"(qemu) " + echo_n2 + "(qemu) "}, "n2", false},
        {"refused", {"(qemu) " + echo_n2 + "Error: Device 'netdev-n2' not found\r\n(qemu) "}, "", true},
        {"the verdict in a later read", {"(qemu) " + echo_n7, "", "Error: Device 'netdev-n7' not found\r\n(qemu) "},
         "", true},
        {"the prompt in a later read", {"(qemu) " + echo_n7, "(qemu) "}, "n7", false},
        {"another command follows",
         {"(qemu) " + line_editor_echo("netdev_del netdev-n1 ") + "(qemu) " + line_editor_echo("info status") +
          "VM status: running\r\n(qemu) "},
         "n1", false},
        {"no id", {"(qemu) " + line_editor_echo("netdev_del netdev-") + "(qemu) "}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No card is known, so a removal shows as its "remove not exist nic" line and asks the
        // node service for nothing.
        cfg.extra_nics.clear();
        pelor_test::Log_capture log;
        Qemu_buffer q(false);
        for (const std::string& r : c.reads) {
            feed(q, r);
            q.settle_at_prompt();
        }
        std::string removed;
        for (const char* id : {"n1", "n2", "n7"})
            if (log.has(PELOR_LOG_ERR, std::string("remove not exist nic ") + id))
                removed += id;
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(log.has(PELOR_LOG_WARN, "its tap and bridge stay"), c.refused);
        EXPECT_FALSE(log.has("Q: netdev_del"));
    }
}

TEST(QemuBuffer, RawCopyShowsEverythingButTheSecretAndInterpretsNothing)
{
    cfg.extra_nics.clear();
    _NetCardCfg nic;
    nic.id = "n1";
    cfg.extra_nics.push_back(nic);
    pelor_test::Temp_dir tmp("raw");
    const int saved = dup(2);
    const int out = open((tmp / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fflush(stderr);
    dup2(out, 2);
    pelor_test::Log_capture log;
    {
        Qemu_buffer q(true);
        feed(q, "(qemu) " + exchange("set_password vnc S3cr3t", "Error\r\n"));
        feed(q, exchange("netdev_del netdev-n1", "Migration status: active\r\n"));
        q.end_of_input();
        EXPECT_EQ(q.get_migrate_status(), "");
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(out);
    EXPECT_EQ(cfg.extra_nics.size(), 1u);
    EXPECT_FALSE(log.has("Q: "));
    const std::string copy = pelor_test::read_file(tmp / "stderr");
    EXPECT_EQ(copy.find("S3cr3t"), std::string::npos);
    EXPECT_EQ(copy.find("S3cr"), std::string::npos);
    EXPECT_NE(copy.find("set_password vnc ******\33[K\r\nError\r\n"), std::string::npos);
    EXPECT_NE(copy.find("netdev_del netdev-n1\33[K\r\nMigration status: active"), std::string::npos);
}

TEST(MonitorPrintf, LongCommandsAreCutAndSecretsNeverLogged)
{
    pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
    Monitor monitor;
    const int qemu_end = monitor.new_fd();
    const std::string long_word(5000, 'w');
    EXPECT_EQ(monitor.printf("%s", long_word.c_str()), 4095);
    char buf[8192];
    EXPECT_EQ(read(qemu_end, buf, sizeof buf), 4095);
    EXPECT_EQ(monitor.printf("%s", ""), 0);
    EXPECT_GT(monitor.printf("set_password vnc %s\n", "S3cr3t"), 0);
    EXPECT_GT(monitor.printf("set_password spice %s\n", "S3cr3t"), 0);
    EXPECT_EQ(read(qemu_end, buf, sizeof buf), 24 + 26);
    EXPECT_TRUE(log.has(PELOR_LOG_VERBOSE, "Sending to monitor: set_password vnc ***"));
    EXPECT_TRUE(log.has(PELOR_LOG_INFO, "24/24 bytes to monitor: set_password vnc ***"));
    EXPECT_TRUE(log.has(PELOR_LOG_INFO, "26/26 bytes to monitor: set_password spice ***"));
    for (const auto& [level, line] : log.lines)
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
    // An echo with text before the command is cut at the earliest secret.
    EXPECT_EQ(Monitor::masked("(qemu) set_password vnc pw"), "(qemu) set_password vnc ***");
    EXPECT_EQ(Monitor::masked("set_password spice a set_password vnc b"), "set_password spice ***");
}

class RealQemu : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"real-qemu"};
    Connection_mgr mgr;
    Monitor* monitor = new Monitor;
    Launcher qemu{"/usr/bin/qemu-system-x86_64"};

    void SetUp() override
    {
        if (access("/usr/bin/qemu-system-x86_64", X_OK) != 0)
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/packages.txt)";
        mgr["monitor"] = monitor;
        for (const char* a : {"-nodefaults", "-display", "none", "-S", "-monitor", "stdio", "-machine", "accel=tcg",
                              "-m", "64"})
            qemu.push(a);
    }
    void TearDown() override
    {
        if (state.qemu_pid > 0) {
            kill(state.qemu_pid, SIGKILL);
            wait_exit(state.qemu_pid);
        }
        state.qemu_pid = 0;
    }
    pid_t start()
    {
        const int far = monitor->new_fd();
        const int map[] = {far, far, 2};
        state.qemu_pid = qemu.launch(map, 3);
        return state.qemu_pid;
    }
    // Serves the monitor until the buffer's collected output holds text (or 60 s pass).
    bool answer_has(const std::string& text)
    {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        serve(mgr, [&] {
            seen += monitor->buffer().get_output_str();
            return seen.find(text) != std::string::npos || std::chrono::steady_clock::now() > deadline;
        });
        return seen.find(text) != std::string::npos;
    }
};

TEST_F(RealQemu, GreetingThenCommandsWithTheirEchoesAndNoSecretInTheLog)
{
    pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
    ASSERT_GT(start(), 0);
    // The result is the last drain's, after the greeting: 0 when nothing followed it.
    EXPECT_GE(monitor->wait_for_output(), 0);
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "Q: QEMU 7.2"));
    mgr.activate();

    monitor->send("info status\n");
    EXPECT_TRUE(answer_has("VM status: paused (prelaunch)"));
    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: info status"), 1);
    monitor->send("set_password vnc S3cr3t\n");
    monitor->send("set_password spice S3cr3t\n");
    monitor->send("info name\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    serve(mgr, [&] { return log.has("Q: info name") || std::chrono::steady_clock::now() > deadline; });
    ASSERT_TRUE(log.has("Q: info name"));
    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: set_password vnc ***"), 1);
    EXPECT_EQ(log.exact(PELOR_LOG_NOTE, "Q: set_password spice ***"), 1);
    for (const auto& [level, line] : log.lines) {
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find('\33'), std::string::npos) << line;
    }

    monitor->send("quit\n");
    EXPECT_TRUE(WIFEXITED(wait_exit(state.qemu_pid)));
    state.qemu_pid = 0;
}

TEST_F(RealQemu, AQemuThatEndsEarlyEndsTheWait)
{
    // A bad option ends QEMU before it prints anything; a bad device just after its greeting.
    const struct {
        const char* option;
        const char* value;
    } cases[] = {{"-no-such-option", nullptr}, {"-device", "no-such-device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        Launcher bad = qemu;
        bad.push(c.option);
        if (c.value)
            bad.push(c.value);
        const int far = monitor->new_fd();
        const int map[] = {far, far, 2};
        state.qemu_pid = bad.launch(map, 3);
        ASSERT_GT(state.qemu_pid, 0);
        const auto t0 = std::chrono::steady_clock::now();
        monitor->wait_for_output();
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        RecordProperty(std::string("wait_ms") + c.option, std::to_string(waited));
        const int status = wait_exit(state.qemu_pid);
        state.qemu_pid = 0;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        // Whatever the wait saw, a closed monitor leaves the read set and costs the loop nothing.
        mgr.activate();
        serve(mgr, [n = 0]() mutable { return ++n > 2; });
        EXPECT_EQ(monitor->fd(), -1);
    }
}

TEST(StandinQemu, AMonitorClosedWhileQemuLivesOnCostsTheLoopNothing)
{
    pelor_test::Temp_dir tmp("closed-monitor");
    setenv("FAKE_QEMU_DIR", tmp.path().c_str(), 1);
    pelor_test::write_file(tmp / "plan", "close\n");
    Connection_mgr mgr;
    auto* monitor = new Monitor;
    mgr["monitor"] = monitor;
    const int far = monitor->new_fd();
    const int map[] = {far, far, 2};
    Launcher qemu(std::string(PELOR_TEST_FAKES_BIN) + "/fake-qemu");
    state.qemu_pid = qemu.launch(map, 3);
    ASSERT_GT(state.qemu_pid, 0);
    pelor_test::Log_capture log;
    monitor->wait_for_output();  // the greeting, and perhaps already the end of file
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "Q: QEMU 7.2.22 monitor"));
    mgr.activate();

    const double cpu0 = thread_cpu_ms();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    serve(mgr, [&] { return std::chrono::steady_clock::now() >= end; });
    const double used = thread_cpu_ms() - cpu0;
    RecordProperty("loop_cpu_ms", std::to_string(used));
    EXPECT_EQ(monitor->fd(), -1);
    EXPECT_LT(used, 50.0);

    // The loop still ends with QEMU.
    kill(state.qemu_pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(pelor_test::wait_until([&] { return waitpid(state.qemu_pid, &status, WNOHANG) == state.qemu_pid; },
                                       std::chrono::seconds(30)));
    EXPECT_TRUE(WIFSIGNALED(status));
    state.qemu_pid = 0;
}
