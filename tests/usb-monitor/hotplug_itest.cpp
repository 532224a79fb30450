// The monitor over a fixture sysfs tree: real libusb enumerates tmpfs directories shaped like
// sysfs (a preload shim makes them pass as sysfs), the QMP stand-in records what is sent.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "sandbox.h"

namespace {

const std::string add_1_4 =
    "{ \"execute\": \"device_add\", \"arguments\": {\"driver\":\"usb-host\", \"id\": \"usb_001_004\" , "
    "\"hostbus\" : \"1\", \"hostaddr\":\"4\"} }\n";
const std::string del_1_4 = "{ \"execute\": \"device_del\", \"arguments\": { \"id\": \"usb_001_004\" } }\n";
const char* const storage_and_hid_rules =
    R"([{"lvl":1,"class":"0x08","redirect_mode_usb":true},{"lvl":1,"class":"0x03","redirect_mode_usb":true}])";

struct Fixture_device {
    int bus, address;
    std::string port;  // "1-4"
    uint16_t vendor, product;
    uint8_t device_class;
    std::vector<uint8_t> interfaces;
};

std::string descriptors(const Fixture_device& d)
{
    auto le = [](std::string& s, uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    };
    std::string s;
    s += {18, 1};
    le(s, 0x0200);
    s += {static_cast<char>(d.device_class), 0, 0, 64};
    le(s, d.vendor);
    le(s, d.product);
    le(s, 0x0100);
    s += {0, 0, 0, 1};
    s += {9, 2};
    le(s, static_cast<uint16_t>(9 + 9 * d.interfaces.size()));
    s += {static_cast<char>(d.interfaces.size()), 1, 0, static_cast<char>(0x80), 50};
    for (std::size_t i = 0; i < d.interfaces.size(); ++i)
        s += {9, 4, static_cast<char>(i), 0, 0, static_cast<char>(d.interfaces[i]), 0, 0, 0};
    return s;
}

void add_device(const Fixture_device& d)
{
    char devname[32];
    snprintf(devname, sizeof devname, "bus/usb/%03d/%03d", d.bus, d.address);
    const std::string dir = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(d.bus) + "/" + d.port;
    char uevent[256];
    snprintf(uevent, sizeof uevent,
             "MAJOR=189\nMINOR=%d\nDEVNAME=%s\nDEVTYPE=usb_device\nDRIVER=usb\nBUSNUM=%03d\nDEVNUM=%03d\n",
             d.address, devname, d.bus, d.address);
    pelor_test::write_file(std::string("/dev/") + devname, "");
    pelor_test::write_file(dir + "/uevent", uevent);
    pelor_test::write_file(dir + "/busnum", std::to_string(d.bus) + "\n");
    pelor_test::write_file(dir + "/devnum", std::to_string(d.address) + "\n");
    pelor_test::write_file(dir + "/bConfigurationValue", "1\n");
    pelor_test::write_file(dir + "/speed", "480\n");
    pelor_test::write_file(dir + "/descriptors", descriptors(d));
    ASSERT_EQ(symlink("/sys/bus/usb", (dir + "/subsystem").c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), ("/sys/bus/usb/devices/" + d.port).c_str()), 0);
}

class Hotplug : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(unshare(CLONE_NEWIPC), 0);  // the runtime's command queue, ours alone
        ASSERT_NO_THROW(pelor_test::mount_private_tmp());
        ASSERT_EQ(mount("tmpfs", "/sys/bus", "tmpfs", 0, "mode=755"), 0);
        ASSERT_EQ(mount("tmpfs", "/sys/devices", "tmpfs", 0, "mode=755"), 0);
        // libusb opens the device node (legacy mode) and takes a missing one for a departure: the
        // nodes are placeholder files on a private /dev that keeps the machine's few shared nodes.
        ASSERT_EQ(mkdir("/tmp/host-dev", 0755), 0);
        ASSERT_EQ(mount("/dev", "/tmp/host-dev", nullptr, MS_BIND | MS_REC, nullptr), 0);
        ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=755"), 0);
        for (const std::string node : {"null", "zero", "full", "random", "urandom", "tty"}) {
            pelor_test::write_file("/dev/" + node, "");
            ASSERT_EQ(mount(("/tmp/host-dev/" + node).c_str(), ("/dev/" + node).c_str(), nullptr, MS_BIND, nullptr), 0);
        }
        // With /dev no longer the kernel's devtmpfs, libudev listens for device-manager events only
        // when the device manager's control socket is there.
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=755"), 0);
        pelor_test::write_file("/run/udev/control", "");
        ASSERT_EQ(mkdir("/sys/bus/usb", 0755), 0);
        ASSERT_EQ(mkdir("/sys/bus/usb/devices", 0755), 0);
    }
    void TearDown() override
    {
        for (pid_t pid : {monitor, standin})
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        namespace fs = std::filesystem;
        fs::remove_all("/sys/devices/pci0000:00");
        for (const auto& link : fs::directory_iterator("/sys/bus/usb/devices"))
            fs::remove(link.path());
        for (const char* f : {"/tmp/qmp.txt", "/tmp/qmp.txt.ready", "/tmp/zovirizuvoziv.txt"})
            unlink(f);
    }

    static void event(const char* action, const Fixture_device& d)
    {
        static int seqnum = 1000;
        const std::string devpath = "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(d.bus) + "/" + d.port;
        int status = 0;
        waitpid(spawn(PELOR_TEST_FAKES_BIN "/fake-udev-event",
                      {"fake-udev-event", action, devpath, std::to_string(d.bus), std::to_string(d.address),
                       std::to_string(++seqnum)},
                      {}),
                &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    bool wait_recorded(const std::string& expected)
    {
        return pelor_test::wait_until([&] { return recorded() == expected; }, std::chrono::seconds(60));
    }

    static pid_t spawn(const char* path, std::vector<std::string> args, std::vector<std::string> env)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv, envp;
            for (std::string& a : args)
                argv.push_back(a.data());
            for (std::string& e : env)
                envp.push_back(e.data());
            argv.push_back(nullptr);
            envp.push_back(nullptr);
            execve(path, argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }
    void start(const std::string& rules, const char* mode, std::vector<std::string> answers = {})
    {
        std::vector<std::string> args = {"qmp-standin", "48906", "/tmp/qmp.txt"};
        args.insert(args.end(), answers.begin(), answers.end());
        standin = spawn(PELOR_TEST_FAKES_BIN "/qmp-standin", args, {});
        ASSERT_TRUE(pelor_test::wait_until([] { return access("/tmp/qmp.txt.ready", F_OK) == 0; }));
        pelor_test::write_file("/tmp/rules", rules);
        monitor = spawn(PELOR_TEST_BINARY_DIR "/src/usb-monitor/pelor-usb-monitor",
                        {"pelor-usb-monitor", "/tmp/rules", "disable_hid", mode},
                        {"LD_PRELOAD=" PELOR_TEST_FAKES_BIN "/sysfs-shim.so",
                         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    }
    static std::string recorded() { return pelor_test::try_read_file("/tmp/qmp.txt").value_or(""); }
    static std::string log() { return pelor_test::try_read_file("/tmp/zovirizuvoziv.txt").value_or(""); }

    pid_t monitor = -1, standin = -1;
};

TEST_F(Hotplug, PresentDevicesAreDecidedAtStart)
{
    add_device({1, 4, "1-4", 0x0781, 0x5567, 0, {8}});     // storage: allowed
    add_device({1, 5, "1-5", 0x046d, 0xc31c, 0, {3, 3}});  // keyboard: refused with HID off
    start(storage_and_hid_rules, "native");
    EXPECT_TRUE(pelor_test::wait_until([&] { return recorded() == add_1_4; }, std::chrono::seconds(60)))
        << recorded() << "\n" << log();
    EXPECT_NE(log().find("vid=46d, pid=c31c"), std::string::npos) << "the keyboard was decided and refused";
}

TEST_F(Hotplug, PresentDeviceReachesRealQemu)
{
    add_device({1, 4, "1-4", 0x0781, 0x5567, 0, {8}});
    standin = spawn("/usr/bin/qemu-system-x86_64",
                    {"qemu-system-x86_64", "-M", "q35", "-accel", "tcg", "-S", "-display", "none", "-nodefaults",
                     "-device", "qemu-xhci", "-qmp", "tcp:127.0.0.1:48906,server,nowait"},
                    {});
    ASSERT_TRUE(pelor_test::wait_until(
        [] { return pelor_test::read_file("/proc/net/tcp").find(":BF0A 00000000:0000 0A") != std::string::npos; },
        std::chrono::seconds(60)));
    pelor_test::write_file("/tmp/rules", storage_and_hid_rules);
    monitor = spawn(PELOR_TEST_BINARY_DIR "/src/usb-monitor/pelor-usb-monitor",
                    {"pelor-usb-monitor", "/tmp/rules", "disable_hid", "native"},
                    {"LD_PRELOAD=" PELOR_TEST_FAKES_BIN "/sysfs-shim.so",
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    // QEMU finds no such host device; whatever it answers is logged after our request.
    const auto answered = [] {
        const std::string text = log();
        const std::size_t request = text.find("request->bus:001, addr=004, vid:0x0781, pid:0x5567");
        return request != std::string::npos && text.find("reply->{\"", request) != std::string::npos;
    };
    EXPECT_TRUE(pelor_test::wait_until(answered, std::chrono::seconds(60))) << log();
    EXPECT_NE(log().find("\"return\": {}"), std::string::npos) << "qmp_capabilities was accepted\n" << log();
    // QEMU refuses it, so nothing is recorded and its next arrival is tried again.
    EXPECT_NE(log().find("failed to find host usb device 1:4"), std::string::npos) << log();
    const Fixture_device storage = {1, 4, "1-4", 0x0781, 0x5567, 0, {8}};
    event("remove", storage);
    event("add", storage);
    const auto requests = [] {
        const std::string text = log();
        std::size_t n = 0;
        for (std::size_t pos = 0; (pos = text.find("request->bus:001, addr=004", pos)) != std::string::npos; ++pos)
            ++n;
        return n;
    };
    EXPECT_TRUE(pelor_test::wait_until([&] { return requests() == 2; }, std::chrono::seconds(60))) << log();
}

TEST_F(Hotplug, ArrivalsAndDepartures)
{
    const Fixture_device storage = {1, 4, "1-4", 0x0781, 0x5567, 0, {8}};
    const Fixture_device keyboard = {1, 5, "1-5", 0x046d, 0xc31c, 0, {3}};
    add_device(keyboard);
    // QEMU refuses the first device_add.
    start(storage_and_hid_rules, "native", {"error"});
    ASSERT_TRUE(pelor_test::wait_until([&] { return log().find("Connect status successful") != std::string::npos; },
                                       std::chrono::seconds(60)))
        << log();
    ASSERT_NE(log().find("vid=46d, pid=c31c"), std::string::npos) << "the initial walk ran";

    add_device(storage);
    event("add", storage);
    ASSERT_TRUE(wait_recorded(add_1_4)) << recorded() << "\n" << log();
    // Not recorded as redirected: its departure sends nothing and its next arrival is tried again.
    event("remove", storage);
    event("add", storage);
    ASSERT_TRUE(wait_recorded(add_1_4 + add_1_4)) << recorded();
    // A refused device's departure sends nothing; the storage device's departure is the next command.
    event("remove", keyboard);
    event("remove", storage);
    EXPECT_TRUE(wait_recorded(add_1_4 + add_1_4 + del_1_4)) << recorded() << "\n" << log();
    EXPECT_NE(log().find("#detach the device:"), std::string::npos);
    EXPECT_NE(log().find("failed to find host usb device"), std::string::npos);
}

TEST_F(Hotplug, RuntimeCommandsReleaseAndInsertAgain)
{
    add_device({1, 4, "1-4", 0x0781, 0x5567, 0, {8}});
    start(storage_and_hid_rules, "native");
    ASSERT_TRUE(wait_recorded(add_1_4)) << recorded() << "\n" << log();
    const int queue = msgget(ftok("/tmp", 12852), IPC_CREAT | 0600);
    ASSERT_NE(queue, -1);
    const auto command = [&](char byte) {
        struct {
            long type;
            char text[16];
        } m = {1234, {byte}};
        ASSERT_EQ(msgsnd(queue, &m, sizeof m.text, 0), 0);
    };
    command(0);
    ASSERT_TRUE(wait_recorded(add_1_4 + del_1_4)) << recorded();
    command(1);
    ASSERT_TRUE(wait_recorded(add_1_4 + del_1_4 + add_1_4)) << recorded();
    // Already redirected: inserting again sends nothing, so the next command seen is the release.
    command(1);
    command(0);
    EXPECT_TRUE(wait_recorded(add_1_4 + del_1_4 + add_1_4 + del_1_4)) << recorded() << "\n" << log();
    EXPECT_NE(log().find("system is starting, insert the usb\n"), std::string::npos);
}

TEST_F(Hotplug, LegacyModeSendsOneDeviceForAllowedInterfaces)
{
    add_device({1, 6, "1-6", 0x1d6b, 0x0002, 9, {9, 9}});
    start("1d6b 0002 09", "standlone");
    const std::string add_0_0 =
        "{ \"execute\": \"device_add\", \"arguments\": {\"driver\":\"usb-host\", \"id\": \"usb_000_000\" , "
        "\"hostbus\" : \"0\", \"hostaddr\":\"0\"} }\n";
    EXPECT_TRUE(wait_recorded(add_0_0)) << recorded() << "\n" << log();
    EXPECT_NE(log().find("1d6b:0002 (bus 1, device 6)"), std::string::npos) << log();
    EXPECT_NE(log().find("bInterfaceClass:      9\n"), std::string::npos);
}

}  // namespace
