// A desktop started again while another copy of it still runs on its images, as after a node
// was cut off from the cluster with its QEMU still writing the shared storage and the desktop
// was restarted elsewhere: the runtime ends at once with 50 and leaves every image as the
// running copy has it. The running copy is a real QEMU holding the image.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qemu_img.h"
#include "runtime_fixture.h"

using namespace runtime_test;

namespace {

const char* const qemu_bin = "/usr/bin/qemu-system-x86_64";

std::string fakes(const std::string& name) { return std::string(PELOR_TEST_FAKES_BIN) + "/" + name; }

ino_t inode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A stopped QEMU with write access to `image`, as a desktop's machine has it.
class Running_copy {
public:
    explicit Running_copy(const std::string& image)
    {
        m_pid = fork();
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            const std::string drive = "if=none,id=hd1,file=" + image + ",format=qcow2,cache=writeback,snapshot=off";
            execl(qemu_bin, qemu_bin, "-nodefaults", "-display", "none", "-machine", "accel=tcg", "-m", "32", "-S",
                  "-monitor", "none", "-drive", drive.c_str(), "-device", "virtio-blk-pci,drive=hd1",
                  static_cast<char*>(nullptr));
            _exit(79);
        }
    }
    ~Running_copy() { stop(); }
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

class SecondCopy : public Runtime_test {
protected:
    std::string qemu_dir = tmp / "qemu";
    std::string d1;

    std::string node_settings() override { return "PELOR_QEMU_KVM_EXE=\"" + fakes("fake-qemu") + "\"\n"; }
    void SetUp() override
    {
        if (access(qemu_bin, X_OK) != 0)
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/packages.txt)";
        Runtime_test::SetUp();
        ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
        d1 = provision_startable();
    }
    // The runtime started beside the running copy ends at once with 50, naming the image the copy
    // writes, without a machine of its own and with both images where they were.
    // In a run directory of its own (another node's), nothing of the refused start stays; in
    // the running copy's (this node's), what that copy made stays.
    void expect_refused_start(const std::string& held, ino_t user_before, ino_t snapshot_before, bool own_run_dir = true)
    {
        const std::vector<std::string> run_before = entries(run_dir);
        runtime_pid = spawn_runtime(qemu_dir);
        EXPECT_EQ(wait_runtime_exit(), 50) << runtime_log();
        EXPECT_NE(runtime_log().find(held + " is written by another running copy of this desktop, not starting"),
                  std::string::npos)
            << runtime_log();
        EXPECT_FALSE(try_read_file(qemu_dir + "/argv-1.txt")) << "no second machine was started";
        EXPECT_EQ(inode(d1 + "/USER.IMG"), user_before);
        EXPECT_EQ(inode(d1 + "/SNAPSHOT.IMG"), snapshot_before) << "the running copy's layer stays in place";
        const std::vector<std::string> run_after = entries(run_dir);
        if (own_run_dir) {
            EXPECT_EQ(run_after, run_before);
        } else {
            for (const auto& name : run_before)
                EXPECT_TRUE(std::count(run_after.begin(), run_after.end(), name)) << name << " of the running copy";
        }
    }
    const std::string run_dir = "/var/run/mavo/users/alice/d1";
    static std::vector<std::string> entries(const std::string& dir)
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST_F(SecondCopy, LeavesTheImagesOfACopyThatStillRuns)
{
    struct Case {
        const char* name;
        bool user_disk;      // the desktop has a user disk
        const char* held;    // the image the running copy writes
    } cases[] = {
        {"user disk", true, "USER.IMG"},
        {"top layer of a desktop without user disk", false, "SNAPSHOT.IMG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"USER.IMG", "SNAPSHOT.IMG", "DELTA.IMG"})
            ::unlink((d1 + "/" + f).c_str());
        if (c.user_disk) {
            ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", d1 + "/USER.IMG", "1G"}), 0);
        }
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", "-b", gold_dir + "/GUEST.IMG", "-F", "qcow2",
                                        d1 + "/SNAPSHOT.IMG"}),
                  0);
        const std::string held = d1 + "/" + c.held;
        Running_copy other(held);
        // Watched without a lock of the test's own, which would keep the copy from its lock.
        ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::image_held_for_write(held); },
                                           std::chrono::seconds(60)));
        // QEMU's own tools see the image in use.
        EXPECT_NE(pelor_test::qemu_img({"info", held}), 0);
        const ino_t user_before = inode(d1 + "/USER.IMG"), snapshot_before = inode(d1 + "/SNAPSHOT.IMG");

        MAVO::Sys::rmdir(qemu_dir);
        ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
        expect_refused_start(held, user_before, snapshot_before);

        // Once the other copy has ended the images are whole, and the desktop starts.
        other.stop();
        EXPECT_EQ(pelor_test::qemu_img({"check", held}), 0);
        runtime_pid = spawn_runtime(qemu_dir);
        EXPECT_TRUE(pelor_test::wait_until([&] { return try_read_file(qemu_dir + "/argv-1.txt").has_value(); },
                                           std::chrono::seconds(60)))
            << runtime_log();
        stop_runtime();
    }
}

// The running copy is a runtime whose machine holds no lock of its own on the images (as a QEMU
// that fell back to process locks and lost them): the first runtime's own hold still stops the
// second start before it touches anything.
TEST_F(SecondCopy, StopsBesideARuntimeWhoseMachineHoldsNoLocks)
{
    ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", d1 + "/USER.IMG", "1G"}), 0);
    const std::string first_qemu = tmp / "qemu-first";
    ASSERT_EQ(MAVO::mkdir_p_helper(first_qemu, false, nullptr), 0);
    pid_t first = spawn_runtime(first_qemu);
    ASSERT_TRUE(pelor_test::wait_until([&] { return try_read_file(first_qemu + "/argv-1.txt").has_value(); },
                                       std::chrono::seconds(60)))
        << runtime_log();
    const ino_t user_before = inode(d1 + "/USER.IMG"), snapshot_before = inode(d1 + "/SNAPSHOT.IMG");

    expect_refused_start(d1 + "/USER.IMG", user_before, snapshot_before, false);
    // The refusal is told: to the console as a session error, to the cluster master with the
    // disk that is in use.
    EXPECT_NE(events().find("|message=session.error.disk_written_by_running_copy"), std::string::npos) << events();
    const auto refused = recorded("session_refused");
    EXPECT_EQ(refused.size(), 1u);
    for (const std::string& r : refused) {
        EXPECT_NE(r.find("mavo_route: cm"), std::string::npos) << r;
        EXPECT_NE(r.find("username:alice"), std::string::npos) << r;
        EXPECT_NE(r.find("desktop:d1"), std::string::npos) << r;
        EXPECT_NE(r.find("image:" + d1 + "/USER.IMG"), std::string::npos) << r;
    }
    stop_runtime(first);
}
