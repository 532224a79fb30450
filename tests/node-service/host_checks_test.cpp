// The node service's host checks in-process: the storage description and its report, the KVM
// gate against a missing, a fake and (where it works) the real /dev/kvm, the CPU governors in a
// fake cpufreq tree, and the virtual-address watch that kills the outside service.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include "mavo/cm_msg.h"
#include "mavo/host.h"
#include "log_capture.h"
#include "sandbox.h"
#include "svc.h"

namespace {

class Settings : public ::testing::Environment {
public:
    void SetUp() override { pelor_test::write_service_settings(); }
};
const auto* const settings = ::testing::AddGlobalTestEnvironment(new Settings);

bool in_private_mounts(const std::function<void()>& fn)
{
    int st = pelor_test::run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 2;
        fn();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The frame the service sent on its end of a socket pair, or "" when none came.
std::string frame_on(int fd, int msecs = 200)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, msecs) != 1)
        return "";
    MAVO::Cm::Msg msg;
    std::vector<char> buf;
    if (msg.recv(fd, buf) < 0)
        return "";
    return std::string(buf.begin(), buf.end());
}

const char* const storage_file = "/var/lib/mavo/storage_info";

}  // namespace

TEST(StorageInfo, DescriptionFromTheFileAndItsReport)
{
    struct Case {
        const char* what;
        std::string content;
        time_t age;
        std::string description;
        std::string logged;
    } cases[] = {
        {"valid lines joined", "# type|status|name\nnfs|ok|s1\n\nlocal||d0\n", 0, "nfs|ok|s1#local||d0", ""},
        {"a bad line ends the reading", "nfs|ok|s1\nlocal|ok|d0\niscsi|ok\nlate|ok|x\n", 0, "nfs|ok|s1#local|ok|d0",
         "data iscsi|ok is exception"},
        {"stale after 240 s", "nfs|ok|s1\n", 241, "", " is not update in 4 minute, last changed is "},
        {"missing", "", -1, "", std::string(storage_file) + " does not exist"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(storage_file);
        time_t mtime = time(nullptr) - c.age;
        if (c.age >= 0) {
            pelor_test::write_file(storage_file, c.content);
            struct utimbuf t{mtime, mtime};
            ASSERT_EQ(utime(storage_file, &t), 0);
        }
        Svc svc(1, 0, false);
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        svc.cm_fd = sp[0];
        pelor_test::Log_capture log;
        set_storage_info("left over");
        svc.node_storage_info();
        std::string now;
        get_storage_info(now);
        EXPECT_EQ(now, c.description);
        if (!c.logged.empty()) {
            EXPECT_EQ(log.count(PELOR_LOG_ERR, c.logged), 1);
        }
        if (c.age == 241) {
            // Both times in full, the file's and the current one.
            EXPECT_EQ(log.count(PELOR_LOG_ERR, MAVO::Sys::time_to_str_full(mtime) + ", it is now "), 1);
        }
        svc.send_storage_info();
        std::string sent = frame_on(sp[1]);
        if (c.description.empty()) {
            EXPECT_EQ(sent, "");
            EXPECT_EQ(log.count(PELOR_LOG_WARN, "get storage info empty!"), 1);
        } else {
            EXPECT_EQ(sent, "mavo_cmd: storage_info_update\nstorage_info: " + c.description + "\n");
        }
        // The registration carries the same description.
        EXPECT_NE(svc.new_server_text().find("\nstorage_info: " + c.description + "\n"), std::string::npos);
        svc.cm_fd = -1;
        close(sp[0]);
        close(sp[1]);
    }
}

// The gate against a /dev/kvm that is missing or no device; the working road where this
// machine's /dev/kvm answers.
TEST(KvmGate, MissingOrFakeDeviceMeansNoDesktops)
{
    pelor_test::Temp_dir dir("kvm");
    bool ok = in_private_mounts([&] {
        // A /dev without kvm: a tmpfs that keeps only /dev/null.
        std::string devdir = dir / "dev";
        ASSERT_EQ(mkdir(devdir.c_str(), 0755), 0);
        ASSERT_EQ(mount("tmpfs", devdir.c_str(), "tmpfs", 0, nullptr), 0);
        pelor_test::write_file(devdir + "/null", "");
        ASSERT_EQ(mount("/dev/null", (devdir + "/null").c_str(), nullptr, MS_BIND, nullptr), 0);
        {
            ASSERT_EQ(mount(devdir.c_str(), "/dev", nullptr, MS_BIND, nullptr), 0);
            Svc svc(1, 0, false);
            pelor_test::Log_capture log;
            EXPECT_EQ(svc.check_kvm_version(), 1);
            EXPECT_EQ(log.count(PELOR_LOG_ERR, "kvcheck: /dev/kvm: No such file or directory"), 1);
            EXPECT_EQ(svc.check_kvm_supprt(), -1);
            EXPECT_EQ(log.count(PELOR_LOG_ERR, "cannot run desktops, KVM device drivers not found"), 1);
            EXPECT_FALSE(svc.kvm_usable());
            // A regular file in its place answers no KVM request.
            pelor_test::write_file("/dev/kvm", "", 0666);
            EXPECT_EQ(svc.check_kvm_version(), 1);
            EXPECT_EQ(log.count(PELOR_LOG_ERR, "kvcheck: /dev/kvm: Inappropriate ioctl for device"), 1);
            umount2("/dev", MNT_DETACH);
        }
    });
    EXPECT_TRUE(ok);

    Svc svc(1, 0, false);
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    int fd = open("/dev/kvm", O_RDWR);
    if (fd < 0 || ioctl(fd, 0xAE00, 0) != 12) {
        if (fd >= 0)
            close(fd);
        GTEST_SKIP() << "no working /dev/kvm on this machine";
    }
    close(fd);
    EXPECT_EQ(svc.check_kvm_supprt(), 0);
    EXPECT_EQ(log.count(PELOR_LOG_INFO, "Host KVM has PIT extension") + log.count(PELOR_LOG_INFO, "Host KVM does not have PIT extension"), 1);
    EXPECT_TRUE(svc.kvm_usable());
}

namespace {

const char* const cpu_dir = "/sys/devices/system/cpu";

std::string governor(int n)
{
    return pelor_test::read_file(std::string(cpu_dir) + "/cpu" + std::to_string(n) + "/cpufreq/scaling_governor");
}

void fake_cpufreq(const std::vector<std::string>& governors)
{
    ASSERT_EQ(mount("tmpfs", cpu_dir, "tmpfs", 0, nullptr), 0);
    for (size_t n = 0; n < governors.size(); ++n)
        pelor_test::write_file(std::string(cpu_dir) + "/cpu" + std::to_string(n) + "/cpufreq/scaling_governor",
                               governors[n]);
}

}  // namespace

TEST(CpuGovernors, SavedSetAndRestored)
{
    bool ok = in_private_mounts([] {
        fake_cpufreq({"ondemand\n", "powersave\n"});
        {
            Svc svc(1, 0, false);
            svc.cpu_frequency_set("performance");
            EXPECT_EQ(governor(0), "performance");
            EXPECT_EQ(governor(1), "performance");
            EXPECT_EQ(svc.cpu_governors, (std::vector<std::string>{"ondemand\n", "powersave\n"}));
            svc.restore_cpufreq();
            EXPECT_EQ(governor(0), "ondemand\n");
            EXPECT_EQ(governor(1), "powersave\n");
        }
        // A worker started while the governors are switched does not take them for the originals.
        Svc first(1, 0, false);
        first.cpu_frequency_set("performance");
        Svc restarted(2, 0, false);
        restarted.cpu_frequency_set("performance");
        EXPECT_TRUE(restarted.cpu_governors.empty());
        restarted.restore_cpufreq();
        EXPECT_EQ(governor(0), "performance");
        first.restore_cpufreq();
        EXPECT_EQ(governor(1), "powersave\n");
        umount2(cpu_dir, MNT_DETACH);

        // No cpufreq support: nothing saved, nothing restored.
        fake_cpufreq({});
        Svc none(1, 0, false);
        none.cpu_frequency_set("performance");
        EXPECT_TRUE(none.cpu_governors.empty());
        none.restore_cpufreq();
        EXPECT_FALSE(std::filesystem::exists(std::string(cpu_dir) + "/cpu0"));
    });
    EXPECT_TRUE(ok);
}

// A write of the cluster's virtual-address file on a cluster-master-capable node kills the
// outside service named by its pid file; nodes of other roles watch nothing.
TEST(FileWatches, VirtualAddressChangeKillsTheService)
{
    std::string vip = pelor_test::service_home() + "/.mavo-local/mmmvip";
    {
        Svc vdi(1, 0, false);
        vdi.role = "vdi";
        EXPECT_EQ(vdi.init_inotify(), 0);
        EXPECT_EQ(vdi.inotify_fd, -1);
    }
    Svc svc(1, 0, false);
    svc.role = "cm";
    ASSERT_EQ(svc.init_inotify(), 0);
    ASSERT_GE(svc.inotify_fd, 0);
    EXPECT_TRUE(std::filesystem::exists(vip));

    pid_t dcs = fork();
    if (dcs == 0) {
        for (;;)
            pause();
    }
    struct Case {
        std::string pidfile;
        bool killed;
    } cases[] = {{"", false}, {"-5\n", false}, {std::to_string(dcs) + "\n", true}};
    for (auto& c : cases) {
        pelor_test::write_file("/var/run/mavo/dcs.pid", c.pidfile);
        pelor_test::write_file(vip, "VIP=10.0.0.9\n");
        pollfd p{svc.inotify_fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_EQ(svc.handle_inotify(), 0);
        int st = 0;
        bool gone = pelor_test::wait_until([&] { return waitpid(dcs, &st, WNOHANG) == dcs; }, std::chrono::milliseconds(c.killed ? 5000 : 200));
        EXPECT_EQ(gone, c.killed) << "pid file '" << c.pidfile << "'";
        if (gone) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        }
    }
    close(svc.inotify_fd);
}
