// The one-byte event channel from QEMU: the first display connection resumes a paused guest
// once, display activity moves QEMU's priority, a client device reports the display bit, and a
// reset tells the USB monitor before the reboot handling runs.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "guest_fixture.h"

using namespace guest_test;

namespace {

class VmmEvents : public Guest_channel_test {
protected:
    Vmm_io vmm;
    int qemu_end = -1;
    pid_t qemu = -1;

    void SetUp() override
    {
        Guest_channel_test::SetUp();
        // Something to renice in QEMU's place, holding none of the channel's ends.
        qemu = fork();
        if (qemu == 0) {
            pause();
            _exit(0);
        }
        qemu_end = vmm.new_fd();
        state.vmm_io = &vmm;
        state.qemu_pid = qemu;
        cfg.foreground_nice = 2;
        cfg.background_nice = 9;
        state.vcpus_paused = true;
    }
    void TearDown() override
    {
        kill(qemu, SIGKILL);
        waitpid(qemu, nullptr, 0);
        state.vmm_io = nullptr;
        state.qemu_pid = 0;
        Guest_channel_test::TearDown();
    }
    void event(unsigned char byte)
    {
        ASSERT_EQ(write(qemu_end, &byte, 1), 1);
        vmm.handle_io();
    }
    int nice_of_qemu() { return getpriority(PRIO_PROCESS, qemu); }
    static int line_of(const pelor_test::Log_capture& logs, const std::string& part)
    {
        for (size_t i = 0; i < logs.lines.size(); ++i)
            if (logs.lines[i].second.find(part) != std::string::npos)
                return int(i);
        return -1;
    }
};

TEST_F(VmmEvents, ServerDesktop)
{
    state.report.flags = DESKTOP_AVAILABLE;
    event(1);
    EXPECT_EQ(nice_of_qemu(), 2);
    EXPECT_FALSE(state.vcpus_paused);
    EXPECT_TRUE(state.flag(State_flag::vcpus_resumed)) << "resumed through kvm_cont";
    EXPECT_TRUE(state.flag(State_flag::notify_clock_resumed));
    event(1);
    EXPECT_EQ(hmp_lines(), "cont\n") << "one cont for the first connection";
    EXPECT_EQ(state.spice_connected, 1);
    event(2);
    EXPECT_EQ(state.spice_connected, 0);
    EXPECT_EQ(nice_of_qemu(), 9);
    EXPECT_FALSE(state.flag(State_flag::notify_clock_resumed));
    // Servers never touch the display bit nor ask for a report.
    EXPECT_EQ(state.report.flags, DESKTOP_AVAILABLE);
    EXPECT_FALSE(state.flag(State_flag::report_now));
    // After a disconnection the next connection counts as first again.
    state.vcpus_paused = true;
    event(1);
    EXPECT_EQ(hmp_lines(), "cont\n");
    event(0x7f);
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "unknown command from VMMIO: 0x7f"), 1);
}

TEST_F(VmmEvents, ClientDeviceReportsTheDisplayAndTellsTheUsbMonitorOfAReset)
{
    state.tevo_mode = 1;
    const int queue = msgget(ftok("/tmp", 12852), IPC_CREAT | 0666);
    ASSERT_GE(queue, 0);
    struct {
        long type;
        char text[16];
    } msg{};
    while (msgrcv(queue, &msg, sizeof msg.text, 1234, IPC_NOWAIT) >= 0) {
    }
    event(2);
    EXPECT_FALSE(state.flag(State_flag::report_now)) << "a disconnection without a connection";
    event(1);
    EXPECT_TRUE(state.flag(State_flag::report_now));
    state.clear_flag(State_flag::report_now);
    event(1);
    EXPECT_FALSE(state.flag(State_flag::report_now)) << "one report for two connections";
    EXPECT_EQ(state.report.flags & DESKTOP_DISPLAY_CONNECTED, DESKTOP_DISPLAY_CONNECTED);
    EXPECT_EQ(hmp_lines(), "cont\n");
    event(2);
    EXPECT_TRUE(state.flag(State_flag::report_now));
    EXPECT_EQ(state.report.flags & DESKTOP_DISPLAY_CONNECTED, 0);
    event(1);
    event(3);
    const int sent = line_of(logs, "send:0 to usb monitor");
    const int reset = line_of(logs, "[watchdog]guest service reboot stop!");
    ASSERT_GE(sent, 0);
    EXPECT_LT(sent, reset);
    ASSERT_GE(msgrcv(queue, &msg, sizeof msg.text, 1234, IPC_NOWAIT), 0);
    EXPECT_EQ(msg.text[0], 0);
    // The display bit survives the reboot on a client device.
    EXPECT_EQ(state.report.flags & DESKTOP_DISPLAY_CONNECTED, DESKTOP_DISPLAY_CONNECTED);
}

TEST_F(VmmEvents, EndOfTheChannelStopsPolling)
{
    close(qemu_end);
    vmm.handle_io();
    EXPECT_EQ(vmm.fd(), -1);
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "VMMIO disconnect from vmm"), 1);
    EXPECT_EQ(logs.count(PELOR_LOG_ERR, "VMMIO"), 0);
}

}  // namespace
