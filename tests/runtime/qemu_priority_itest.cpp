// QEMU's priority requests (recorded by the stand-in node service), the real cpulimit holding a
// busy stand-in for QEMU (stopping and continuing it) and letting it go, and the real gdb attached in batch
// mode and reaped.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../libpelorpro/svc_test_util.h"
#include "../support/log_capture.h"
#include "../support/sandbox.h"
#include "gtest/gtest.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "qemu_priority.h"
#include "runtime_core.h"

using namespace Runtime;
using pelor_test::read_file;
using pelor_test::wait_until;
using pelor_test::write_file;

namespace {

// The texts of the recorded requests named `cmd`, in arrival order.
std::vector<std::string> recorded(const std::string& dir, const std::string& cmd)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > cmd.size() + 4 && name.compare(name.size() - cmd.size() - 4, cmd.size(), cmd) == 0 &&
                name[name.size() - cmd.size() - 5] == '-')
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& n : names)
        out.push_back(read_file(dir + "/" + n));
    return out;
}

// A process that burns processor time until killed: QEMU as far as cpulimit can tell.
pid_t busy_child()
{
    const pid_t pid = fork();
    if (pid == 0) {
        static volatile unsigned long spin;
        for (;;)
            spin = spin + 1;
    }
    return pid;
}

char proc_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.rfind(')');
    return at == std::string::npos || at + 2 >= text.size() ? '?' : text[at + 2];
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class PriorityTest : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"priority"};
    std::string record_dir = tmp / "record";
    std::unique_ptr<svc_test::Fake_service> svc;
    pid_t busy = -1;

    void SetUp() override
    {
        pelor_test::write_service_settings();
        ASSERT_EQ(mkdir(record_dir.c_str(), 0755), 0);
        svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(0),
                                                       std::vector<std::string>{"-record", record_dir},
                                                       tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
        ASSERT_EQ(MAVO::Svc::client.connect("pelor-runtime", 0), 0);
        state.run_mode = 2;
        state.tevo_mode = 0;
        cfg.pelor_flags = PELOR_SFLG_GOLD;
    }
    void TearDown() override
    {
        if (busy > 0) {
            kill(busy, SIGKILL);
            waitpid(busy, nullptr, 0);
        }
        state.qemu_pid = 0;
        MAVO::Svc::client.disconnect(true);
    }
};

}  // namespace

TEST(CpuLimit, TheLimitIsThePerVcpuShareCappedByTheProcessors)
{
    const struct {
        int per_vcpu, vcpus;
        long processors;
        int limit;
    } cases[] = {
        {50, 4, 1, 100},  // not 200: one processor is all there is
        {50, 4, 8, 200},
        {25, 4, 1, 100},  // equal
        {20, 1, 16, 20},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpulimit_limit(c.per_vcpu, c.vcpus, c.processors), c.limit)
            << c.per_vcpu << "x" << c.vcpus << " on " << c.processors;
}

TEST_F(PriorityTest, ReniceRequestsCarryThePidTheValueAndTheReport)
{
    state.qemu_pid = 4242;
    state.report.vcpus = 3;
    kvm_renice(5);
    renice_pid(77, -20);
    ASSERT_TRUE(wait_until([&] { return recorded(record_dir, "renice_pid").size() == 1; }));
    const auto group = recorded(record_dir, "renice_process_group");
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(group[0].find("mavo_cmd: renice_process_group\npid: 4242\nniceval: 5\n"), 0u) << group[0];
    EXPECT_EQ(group[0].find("rsvp"), std::string::npos);
    std::ostringstream report;
    state.report.serialize(report);
    EXPECT_NE(group[0].find(report.str()), std::string::npos);
    EXPECT_EQ(recorded(record_dir, "renice_pid")[0].find("mavo_cmd: renice_pid\npid: 77\nniceval: -20\n"), 0u);

    // An installation leaves QEMU's priority alone.
    state.run_mode = 1;
    kvm_renice(0);
    renice_pid(78, 1);  // a marker: once it is recorded, anything sent before it is too
    ASSERT_TRUE(wait_until([&] { return recorded(record_dir, "renice_pid").size() == 2; }));
    EXPECT_EQ(recorded(record_dir, "renice_process_group").size(), 1u);

    // A node service that went away: the change is lost and the reconnection is scheduled;
    // the runtime goes on.
    state.run_mode = 2;
    svc->stop();
    MAVO::Svc::client.handles_service_disconnects();
    state.reconnect_at = 0;
    pelor_test::Log_capture log;
    for (int i = 0; i < 2 && state.reconnect_at == 0; ++i)  // the first send may still fit the socket
        kvm_renice(0);
    EXPECT_GT(state.reconnect_at, 0);
    EXPECT_TRUE(log.has("disconnected from service, will try to reconnect at"));
    state.reconnect_at = 0;
}

TEST_F(PriorityTest, CpulimitHoldsQemuToItsShareAndLetsItGo)
{
    if (access("/usr/bin/cpulimit", X_OK) != 0)
        GTEST_SKIP() << "cpulimit is not installed (scripts/packages.txt)";
    ASSERT_EQ(symlink("/usr/bin/cpulimit", "/usr/lib/mavo/GPL/bin/cpulimit"), 0);
    busy = busy_child();
    state.qemu_pid = busy;
    cfg.cpu_cores = 1;

    cfg.max_cpu_per_thread = 0;
    {
        pelor_test::Log_capture log;
        cpulimit_start();
        EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "VM process CPU % limit is not enabled"));
        EXPECT_EQ(state.cpulimit_pid, 0);
    }

    cfg.max_cpu_per_thread = 20;
    cpulimit_start();
    ASSERT_GT(state.cpulimit_pid, 0);
    const pid_t limiter = state.cpulimit_pid;
    ASSERT_TRUE(wait_until([&] { return recorded(record_dir, "renice_pid").size() == 1; }));
    EXPECT_NE(recorded(record_dir, "renice_pid")[0].find("pid: " + std::to_string(limiter) + "\nniceval: -20\n"),
              std::string::npos);
    std::string cmdline;
    EXPECT_TRUE(wait_until([&] {
        cmdline = read_file("/proc/" + std::to_string(limiter) + "/cmdline");
        return cmdline.compare(0, 30, "/usr/lib/mavo/GPL/bin/cpulimit") == 0;
    }));
    EXPECT_EQ(cmdline, std::string("/usr/lib/mavo/GPL/bin/cpulimit\0-p\0", 34) + std::to_string(busy) +
                           std::string("\0-l\0" "20\0-z\0", 10));

    // The limiter holds its target by stopping and continuing it: seeing it stopped by the
    // limiter, and running again, shows the hold without timing a share, which a loaded machine
    // would skew either way.
    EXPECT_TRUE(wait_until([&] { return proc_state(busy) == 'T'; }, std::chrono::seconds(60))) << proc_state(busy);
    EXPECT_TRUE(wait_until([&] { return proc_state(busy) != 'T'; }, std::chrono::seconds(60))) << proc_state(busy);

    cpulimit_stop();
    EXPECT_EQ(state.cpulimit_pid, 0);
    EXPECT_TRUE(gone(limiter)) << "the limiter was not reaped";
    EXPECT_TRUE(wait_until([&] { return proc_state(busy) != 'T'; })) << proc_state(busy);

    // A limiter that ended by itself may have left QEMU stopped: it is continued all the same.
    kill(busy, SIGSTOP);
    // A loaded machine may take its time to show the stop.
    ASSERT_TRUE(wait_until([&] { return proc_state(busy) == 'T'; }, std::chrono::seconds(60))) << proc_state(busy);
    cpulimit_wait();
    cpulimit_stop();
    EXPECT_TRUE(wait_until([&] { return proc_state(busy) != 'T'; })) << proc_state(busy);
}

TEST_F(PriorityTest, GdbAttachesToGoldDesktopsInBatchModeAndIsReaped)
{
    if (access("/usr/bin/gdb", X_OK) != 0)
        GTEST_SKIP() << "gdb is not installed (scripts/packages.txt)";
    busy = busy_child();
    state.qemu_pid = busy;
    cfg.gdb_cmd = tmp / "gdb.cmd";
    write_file(tmp / "gdb.cmd", "info inferiors\ndetach\n");
    const std::string program = "/proc/" + std::to_string(busy) + "/exe";

    const struct {
        bool enabled, dynamic, gold;
        const char* refused;  // null: gdb starts
    } cases[] = {
        {false, true, true, "VM process debugging is disabled"},
        {true, false, false, "VM process debugging is disabled for provisioned VMs"},
        {true, true, false, nullptr},
        {true, false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.enabled) + std::to_string(c.dynamic) + std::to_string(c.gold));
        cfg.set_flag(Cfg_flag::gdb_enabled, c.enabled);
        cfg.set_flag(Cfg_flag::gdb_dynamic, c.dynamic);
        cfg.pelor_flags = c.gold ? PELOR_SFLG_GOLD : PELOR_SFLG_PROVISIONED_STATIC;
        pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
        gdb_start(program);
        if (c.refused) {
            EXPECT_TRUE(log.has(PELOR_LOG_INFO, c.refused));
            EXPECT_EQ(state.gdb_pid, 0);
            continue;
        }
        const pid_t gdb = state.gdb_pid;
        ASSERT_GT(gdb, 0);
        EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "VM process debugger for " + program + ", GDB pid=" + std::to_string(gdb)));
        // The batch ends after the command file; the loop's wait reaps it.
        EXPECT_TRUE(wait_until([&] { gdb_wait(); return state.gdb_pid == 0; }, std::chrono::seconds(120)));
        EXPECT_TRUE(gone(gdb));
        EXPECT_NE(proc_state(busy), 't') << "gdb left QEMU traced";
    }

    // A debugger still running is killed and reaped before the next start of QEMU.
    write_file(tmp / "gdb.cmd", "shell sleep 60\n");
    gdb_start(program);
    const pid_t gdb = state.gdb_pid;
    ASSERT_GT(gdb, 0);
    gdb_stop();
    EXPECT_EQ(state.gdb_pid, 0);
    EXPECT_TRUE(gone(gdb));
}
