// Live migration between two stock QEMUs (TCG, stopped at start, tiny memory, no disks) on
// loopback, driven by the runtime's own handlers: the source gets the runtime's exact monitor
// commands, its "info migrate" output is read by the runtime's progress query until it says
// completed, and "cont" then runs the guest on the destination.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../support/log_capture.h"
#include "../support/sandbox.h"
#include "gtest/gtest.h"
#include "migration.h"
#include "runtime_core.h"

using namespace Runtime;

namespace {

const char* const qemu_bin = "/usr/bin/qemu-system-x86_64";

// The handlers under test work on the one global `state`, so a single process can play both ends
// only by pointing `state.monitor` and `state.qemu_pid` at the QEMU whose turn it is. `start()`
// sets the pid alone; the test sets the monitor before it calls a handler.
class TwoQemus : public ::testing::Test {
protected:
    Monitor* source = new Monitor;
    Monitor* destination = new Monitor;
    pid_t source_pid = 0, destination_pid = 0;

    void SetUp() override
    {
        if (access(qemu_bin, X_OK) != 0)
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/packages.txt)";
        // Real seconds, because the other end here is a live process that needs wall-clock time to
        // make progress.
        migration_sleep = [](unsigned s) { ::sleep(s); };
    }
    void TearDown() override
    {
        // A pid is still 0 when the test was skipped or stopped before that start, and kill() with
        // 0 would signal the test's own process group.
        for (pid_t p : {source_pid, destination_pid})
            if (p > 0) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        // Cleared before the deletes, so that the global state does not keep a pointer to a freed
        // monitor.
        state.qemu_pid = 0;
        state.monitor = nullptr;
        delete source;
        delete destination;
    }
    pid_t start(Monitor* monitor, bool incoming)
    {
        Launcher qemu{qemu_bin};
        // Both ends get the same machine options, as the migration stream only loads into a
        // matching guest. With -S the CPUs stay stopped until "cont".
        for (const char* a : {"-nodefaults", "-display", "none", "-S", "-monitor", "stdio", "-machine", "accel=tcg",
                              "-m", "32"})
            qemu.push(a);
        if (incoming) {
            qemu.push("-incoming");
            qemu.push("tcp:127.0.0.1:22345");
        }
        const int far = monitor->new_fd();
        // Indexed by the child's descriptor: 0 and 1 are the monitor's far end, to suit "-monitor
        // stdio", and 2 stays the test's standard error.
        const int map[] = {far, far, 2};
        const pid_t pid = qemu.launch(map, 3);
        close(far);
        state.qemu_pid = pid;
        monitor->wait_for_output();
        return pid;
    }
    // Sends the command and collects output until `text` shows (or 60 s pass).
    bool answer_has(Monitor* monitor, const std::string& command, const std::string& text)
    {
        // The command is sent anew each round, since the state it asks about may not have been
        // reached yet.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            monitor->send(command);
            monitor->wait_for_output();
            if (monitor->buffer().get_output_str().find(text) != std::string::npos)
                return true;
            usleep(200000);
        }
        return false;
    }
};

}  // namespace

TEST_F(TwoQemus, TheRuntimesCommandsMigrateTheGuestAndContRunsItOnTheDestination)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    // The destination goes first: its port must be listening before the source is told to connect
    // to it.
    destination_pid = start(destination, true);
    ASSERT_GT(destination_pid, 0);
    // The same port as in `-incoming` above and in the request's migrate_dest_port below. It is
    // reset before the source's part begins.
    cfg.incoming = "22345";
    ASSERT_TRUE(wait_qemu_dst_migrate_ready(30));
    cfg.incoming.reset();

    source_pid = start(source, false);
    ASSERT_GT(source_pid, 0);
    state.monitor = source;
    MAVO::Util::Map request;
    request.parse("mavo_cmd: start_migrate\nusername: alice\ndesktop: win10\nmigrate_dest_ip: 127.0.0.1\n"
                  "migrate_dest_port: 22345\ntaskid: 7\nmigrate_source_ip: 127.0.0.1\n");
    ASSERT_EQ(start_migrate(request), 0);

    // 1 means still moving and keeps the loop going; a timeout leaves it at 1, so the check for 0
    // fails then too.
    int rv = 1;
    uint64_t total = 0, processed = 0, remaining = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (rv == 1 && std::chrono::steady_clock::now() < deadline) {
        rv = query_migrate_progress(&total, &processed, &remaining);
        if (rv == 1)
            usleep(200000);
    }
    EXPECT_EQ(rv, 0) << "status " << source->get_migrate_status();
    // QEMU took every command the runtime sent: none was answered with an error.
    for (const auto& [level, line] : log.lines) {
        EXPECT_EQ(line.find("Error"), std::string::npos) << line;
        EXPECT_EQ(line.find("unknown command"), std::string::npos) << line;
        EXPECT_EQ(line.find("Invalid parameter"), std::string::npos) << line;
    }
    // Read back from QEMU itself, which shows that the settings took effect and were not merely
    // sent.
    EXPECT_TRUE(answer_has(source, "info migrate_capabilities\n", "auto-converge: on"));
    EXPECT_TRUE(answer_has(source, "info migrate_parameters\n", "cpu-throttle-increment: 20"));
    EXPECT_TRUE(answer_has(source, "info migrate_parameters\n", "cpu-throttle-initial: 40"));

    state.monitor = destination;
    state.qemu_pid = destination_pid;
    // Set by hand, so that the last check can see kvm_cont() clear it.
    state.vcpus_paused = true;
    kvm_cont();
    EXPECT_TRUE(answer_has(destination, "info status\n", "VM status: running"));
    EXPECT_FALSE(state.vcpus_paused);
}
