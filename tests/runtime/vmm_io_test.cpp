// The one-byte event channel from QEMU: the first display connection resumes a paused guest
// once, display activity moves QEMU's priority, a client device reports the display bit, and a
// reset tells the USB monitor before the reboot handling runs.
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "../libpelorpro/svc_test_util.h"
#include "../support/sandbox.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "guest_fixture.h"

using namespace guest_test;

namespace {

class VmmEvents : public Guest_channel_test {
protected:
    Vmm_io vmm;
    int qemu_end = -1;
    pid_t qemu = -1;
    pelor_test::Temp_dir tmp{"vmm-events"};
    std::unique_ptr<svc_test::Fake_service> svc;

    void SetUp() override
    {
        Guest_channel_test::SetUp();
        // QEMU's priority goes through the node service, here the stand-in that records it.
        pelor_test::write_service_settings();
        ASSERT_EQ(mkdir((tmp / "record").c_str(), 0755), 0);
        svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(0),
                                                       std::vector<std::string>{"-record", tmp / "record"},
                                                       tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
        ASSERT_EQ(MAVO::Svc::client.connect("pelor-runtime", 0), 0);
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
        MAVO::Svc::client.disconnect(true);
        svc.reset();
        Guest_channel_test::TearDown();
    }
    void event(unsigned char byte)
    {
        ASSERT_EQ(write(qemu_end, &byte, 1), 1);
        vmm.handle_io();
    }
    // True once the last priority request for QEMU's group that the service received asks for
    // `nice` (the requests arrive in order on one connection).
    bool qemu_reniced_to(int nice)
    {
        return pelor_test::wait_until([&] {
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(tmp / "record"))
                if (e.path().filename().string().find("-renice_process_group") != std::string::npos)
                    names.push_back(e.path().string());
            if (names.empty())
                return false;
            const std::string last = pelor_test::read_file(*std::max_element(names.begin(), names.end()));
            const size_t at = last.find("\nniceval: ");
            return at != std::string::npos && atoi(last.c_str() + at + 10) == nice;
        });
    }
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
    EXPECT_TRUE(qemu_reniced_to(2));
    EXPECT_FALSE(state.vcpus_paused);
    EXPECT_TRUE(state.flag(State_flag::vcpus_resumed)) << "resumed through kvm_cont";
    EXPECT_TRUE(state.flag(State_flag::notify_clock_resumed));
    event(1);
    EXPECT_EQ(hmp_lines(), "cont\n") << "one cont for the first connection";
    EXPECT_EQ(state.spice_connected, 1);
    event(2);
    EXPECT_EQ(state.spice_connected, 0);
    EXPECT_TRUE(qemu_reniced_to(9));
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
    // A queue namespace of this test's own: the machine's queues stay out of reach.
    ASSERT_EQ(unshare(CLONE_NEWIPC), 0);
    state.tevo_mode = 1;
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
    // The reset made the queue, and only the runtime's own account may feed or read it.
    const int queue = msgget(ftok("/tmp", 12852), 0);
    ASSERT_GE(queue, 0);
    msqid_ds info{};
    ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
    ASSERT_EQ(info.msg_perm.mode & 0777, 0600u);
    struct {
        long type;
        char text[64];
    } msg{};
    EXPECT_EQ(msgrcv(queue, &msg, sizeof msg.text, 0, IPC_NOWAIT), 16);
    EXPECT_EQ(msg.type, 1234);
    EXPECT_EQ(std::string(msg.text, 16), std::string(16, '\0'));
    // The display bit survives the reboot on a client device.
    EXPECT_EQ(state.report.flags & DESKTOP_DISPLAY_CONNECTED, DESKTOP_DISPLAY_CONNECTED);

    // A monitor that stopped reading: its full queue drops the next reset's command at once.
    info.msg_qbytes = 16;
    ASSERT_EQ(msgctl(queue, IPC_SET, &info), 0);
    ASSERT_EQ(msgsnd(queue, &msg, 16, IPC_NOWAIT), 0);
    event(3);
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "usb monitor queue is full, dropped command 0"), 1);
    ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
    EXPECT_EQ(info.msg_qnum, 1u);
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
