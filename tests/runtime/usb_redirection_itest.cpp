// USB of desktops: the client device's USB monitor (its rule files, its exact start, its end
// with the reload of the host's input driver, its command queue) and the older rule file of the
// local redirection server. Every queue test runs in its own IPC namespace.
#include <sched.h>
#include <signal.h>
#include <sys/msg.h>

#include "mavo/env.h"
#include "runtime_fixture.h"
#include "usb_redirection.h"

using namespace Runtime;
using namespace runtime_test;

namespace {

const std::string fake_log = "/var/log/mavo/fake/";

class UsbTest : public Runtime_test {
protected:
    std::string bin = tmp / "bin";

    void SetUp() override
    {
        Runtime_test::SetUp();
        provision("alice", "d1");
        pelor_test::install_fake("pelor-usb-monitor");
        // rmmod and modprobe as recorders, found through PATH.
        for (const char* name : {"rmmod", "modprobe"}) {
            write_file(bin + "/" + name, read_file(std::string(PELOR_TEST_FAKES_BIN) + "/device-script"), 0755);
            ::unlink((fake_log + name + ".log").c_str());
        }
        ::unlink((fake_log + "pelor-usb-monitor.argv").c_str());
        mkdir("/var/log/mavo/fake", 0777);
    }
};

struct Queue_message {
    long type;
    char text[64];
};

// What the queue of the monitor's key holds, one message a line: type, length, bytes.
std::string drain_queue()
{
    const int q = msgget(ftok("/tmp", 12852), 0);
    if (q < 0)
        return "no queue";
    std::string out;
    Queue_message m;
    ssize_t n;
    while ((n = msgrcv(q, &m, sizeof m.text, 0, IPC_NOWAIT)) >= 0) {
        out += std::to_string(m.type) + " " + std::to_string(n) + ":";
        for (ssize_t i = 0; i < n; ++i)
            out += " " + std::to_string(static_cast<unsigned char>(m.text[i]));
        out += "\n";
    }
    return out;
}

}  // namespace

TEST_F(UsbTest, CommandsReachTheQueueOfAClientDeviceOnlyAndNeverBlock)
{
    const Start run = start(runtime_args({}), 1, [] {
        if (unshare(CLONE_NEWIPC) != 0)
            return std::string("unshare failed");
        std::string f;
        state.tevo_mode = 0;
        msg_send_to_usbmonitor(1);
        f += "server: " + drain_queue() + "\n";
        state.tevo_mode = 1;
        msg_send_to_usbmonitor(1);
        msg_send_to_usbmonitor(0);
        const int q = msgget(ftok("/tmp", 12852), 0);
        msqid_ds info{};
        msgctl(q, IPC_STAT, &info);
        f += "mode " + std::to_string(info.msg_perm.mode & 0777) + "\n" + drain_queue();
        // A monitor that stopped reading: room for two commands, the third is dropped at once.
        info.msg_qbytes = 2 * usb_monitor_msg_size;
        msgctl(q, IPC_SET, &info);
        for (int i = 0; i < 3; ++i)
            msg_send_to_usbmonitor(1);
        msgctl(q, IPC_STAT, &info);
        f += "queued " + std::to_string(info.msg_qnum) + "\n";
        return f;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "server: no queue\n"
                         "mode 384\n"
                         "1234 16: 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                         "1234 16: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                         "queued 2\n");
    EXPECT_TRUE(run.logged("send:1 to usb monitor")) << run.err;
    EXPECT_TRUE(run.logged("send:0 to usb monitor")) << run.err;
    EXPECT_TRUE(run.logged("usb monitor queue is full, dropped command 1")) << run.err;
}

// The monitor's start per scheme, its exact arguments and empty environment, and its end.
TEST_F(UsbTest, TheMonitorStartsWithItsRuleFileAndEndsWithTheInputDriverReloaded)
{
    struct Case {
        const char* scheme;
        std::string argv;  // the monitor's record; empty: no monitor
        const char* logged;
    };
    MAVO::Composite_user alice("alice", false);
    MAVO::Session d1(alice, "d1", false);
    const std::string rundir = "/var/run/mavo/users/alice/d1";
    const std::string policy_rules = H + "/.mavo/usbSettings.pol1";
    write_file(policy_rules, "[{\"name\":\"StorageDevice\"}]");
    const Case cases[] = {
        {"forbid", "pelor-usb-monitor\n" + rundir + "/usbfilter.txt\ndisable_hid\nforbid\nenviron:\n",
         "usb set forbid , gen_usb_filter_file:1"},
        {"native", "pelor-usb-monitor\n" + policy_rules + "\ndisable_hid\nnative\nenviron:\n", "usb set native"},
        {"standalone", "", "Unknow usb scheme :standalone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        ::unlink((fake_log + "pelor-usb-monitor.argv").c_str());
        ::unlink((d1.imgdir() + "/.usbfilter.txt").c_str());
        for (const char* name : {"rmmod", "modprobe"})
            ::unlink((fake_log + name + ".log").c_str());
        const std::string scheme = c.scheme, path = bin + ":/usr/bin:/bin";
        const Start run = start(runtime_args({}), 1, [scheme, path] {
            setenv("PATH", path.c_str(), 1);
            setenv("PELOR_SECRET_OF_THE_RUNTIME", "x", 1);
            state.tevo_mode = 1;
            cfg.usb_scheme = scheme;
            cfg.usb_filter = "0x08:1234:5678:0,0x03:-1:-1:1";
            start_usb_monitor_for_rud();
            const pid_t pid = state.usb_monitor_pid;
            std::string f = "pid " + std::string(pid > 0 ? "set" : "none") + "\n";
            if (pid > 0 && !pelor_test::wait_until([] {
                    return access("/var/log/mavo/fake/pelor-usb-monitor.argv", F_OK) == 0;
                }))
                f += "monitor did not start\n";
            kill_usb_monitor();
            if (pid > 0)
                f += kill(pid, 0) == 0 ? "still running\n" : "gone\n";
            return f;
        });
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.logged(c.logged)) << run.err;
        const std::string argv = try_read_file(fake_log + "pelor-usb-monitor.argv").value_or("");
        EXPECT_EQ(argv, c.argv);
        if (c.argv.empty()) {
            EXPECT_EQ(run.facts, "pid none\n");
            continue;
        }
        EXPECT_EQ(run.facts, "pid set\ngone\n");
        EXPECT_EQ(try_read_file(fake_log + "rmmod.log").value_or(""), "args=usbhid\n");
        EXPECT_EQ(try_read_file(fake_log + "modprobe.log").value_or(""), "args=usbhid\n");
    }
    // The rule files each scheme left: the forbid list in the private directory, the copy of the
    // policy's rules in the image directory.
    EXPECT_EQ(read_file(rundir + "/usbfilter.txt"), "0x08:1234:5678:0,0x03:-1:-1:1");
    ::unlink((d1.imgdir() + "/.usbfilter.txt").c_str());
    start(runtime_args({}), 1, [] {
        cfg.usb_scheme = "native";
        state.tevo_mode = 1;
        start_usb_monitor_for_rud();
        kill(state.usb_monitor_pid, SIGKILL);
        return std::string();
    });
    EXPECT_EQ(read_file(d1.imgdir() + "/.usbfilter.txt"), "[{\"name\":\"StorageDevice\"}]");
}

TEST_F(UsbTest, ARuleFileIsNeverWrittenThroughALink)
{
    const std::string rundir = "/var/run/mavo/users/alice/d1";
    const std::string victim = tmp / "victim";
    write_file(victim, "untouched");
    MAVO::mkdir_p_helper(rundir, false, nullptr);
    ::unlink((rundir + "/usbfilter.txt").c_str());
    ASSERT_EQ(symlink(victim.c_str(), (rundir + "/usbfilter.txt").c_str()), 0);
    const Start run = start(runtime_args({}), 1, [] {
        cfg.usb_scheme = "forbid";
        cfg.usb_filter = "rules";
        return std::to_string(gen_usb_filter_file(forbid_rule_file()));
    });
    EXPECT_EQ(run.facts, "0");
    EXPECT_TRUE(run.logged("write /tmp/usbfilter.txt failed!")) << run.err;
    EXPECT_EQ(read_file(victim), "untouched");
    ::unlink((rundir + "/usbfilter.txt").c_str());
    // The native scheme writes no rule file at all.
    const Start native = start(runtime_args({}), 1, [] {
        cfg.usb_scheme = "native";
        return std::to_string(gen_usb_filter_file(forbid_rule_file()));
    });
    EXPECT_EQ(native.facts, "1");
    EXPECT_FALSE(MAVO::file_exists(rundir + "/usbfilter.txt"));
    // Nor is a client device's copy of the policy's rules, in the image directory.
    MAVO::Composite_user alice("alice", false);
    const std::string copy = MAVO::Session(alice, "d1", false).imgdir() + "/.usbfilter.txt";
    write_file(H + "/.mavo/usbSettings.pol1", "[{\"name\":\"StorageDevice\"}]");
    ::unlink(copy.c_str());
    ASSERT_EQ(symlink(victim.c_str(), copy.c_str()), 0);
    start(runtime_args({}), 1, [] {
        cfg.usb_scheme = "native";
        state.tevo_mode = 1;
        start_usb_monitor_for_rud();
        kill(state.usb_monitor_pid, SIGKILL);
        return std::string();
    });
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(read_file(copy), "[{\"name\":\"StorageDevice\"}]");
}

TEST(UsbFilterFile, OneLinePerRuleAndNoneDeletesIt)
{
    pelor_test::Temp_dir tmp{"usb"};
    const std::string path = tmp / "mavo.usb_filter";
    MAVO::Env::String two("PELOR_DEV_USB_LIST=\"a,b\"\n");
    EXPECT_TRUE(MAVO::Config::gen_usb_filter_file(path, two));
    EXPECT_EQ(read_file(path), "a 1\nb 1\n");
    MAVO::Env::String none("PELOR_DEV_USB_LIST=\"NONE\"\n");
    EXPECT_FALSE(MAVO::Config::gen_usb_filter_file(path, none));
    EXPECT_FALSE(MAVO::file_exists(path));
    MAVO::Env::String unset("");
    EXPECT_FALSE(MAVO::Config::gen_usb_filter_file(path, unset));
}
