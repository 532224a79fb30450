// A desktop started again while another copy of it still runs on its images, as after a node
// was cut off from the cluster with its QEMU still writing the shared storage and the desktop
// was restarted elsewhere: the runtime ends at once with 50 and leaves every image as the
// running copy has it. The running copy is a real QEMU holding the image.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
    pid_t pid = -1;

    std::string node_settings() override { return "PELOR_QEMU_KVM_EXE=\"" + fakes("fake-qemu") + "\"\n"; }
    void SetUp() override
    {
        if (access(qemu_bin, X_OK) != 0)
            GTEST_SKIP() << "qemu-system-x86_64 is not installed (scripts/packages.txt)";
        Runtime_test::SetUp();
        ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
        d1 = provision("alice", "d1");
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", gold_dir + "/GUEST.IMG", "1G"}), 0);
        write_file(fixture_dir + "/register_new_session.reply",
                   "sid: 7\nvnc_port: 3\nhost_ipaddr: 10.0.0.9\nresuming: false\n");
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        Runtime_test::TearDown();
    }
    std::string log() { return try_read_file(tmp / "runtime.log").value_or(""); }
    // The runtime's exit status, or -1 when it still runs after a minute.
    int wait_exit()
    {
        int status = 0;
        if (!pelor_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60)))
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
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
        // QEMU's own tools see the image in use once the copy holds it.
        ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::qemu_img({"info", held}) != 0; },
                                           std::chrono::seconds(60)));
        const ino_t user_before = inode(d1 + "/USER.IMG"), snapshot_before = inode(d1 + "/SNAPSHOT.IMG");

        MAVO::Sys::rmdir(qemu_dir);
        ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
        pid = spawn_runtime(qemu_dir);
        EXPECT_EQ(wait_exit(), 50) << log();
        EXPECT_NE(log().find(held + " is written by another running copy of this desktop, not starting"),
                  std::string::npos)
            << log();
        EXPECT_FALSE(try_read_file(qemu_dir + "/argv-1.txt")) << "no second machine was started";
        EXPECT_EQ(inode(d1 + "/USER.IMG"), user_before);
        EXPECT_EQ(inode(d1 + "/SNAPSHOT.IMG"), snapshot_before) << "the running copy's layer stays in place";

        // Once the other copy has ended the images are whole, and the desktop starts.
        other.stop();
        EXPECT_EQ(pelor_test::qemu_img({"check", held}), 0);
        pid = spawn_runtime(qemu_dir);
        EXPECT_TRUE(pelor_test::wait_until([&] { return try_read_file(qemu_dir + "/argv-1.txt").has_value(); },
                                           std::chrono::seconds(60)))
            << log();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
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
    const pid_t first = spawn_runtime(first_qemu);
    ASSERT_TRUE(pelor_test::wait_until([&] { return try_read_file(first_qemu + "/argv-1.txt").has_value(); },
                                       std::chrono::seconds(60)))
        << log();
    const ino_t user_before = inode(d1 + "/USER.IMG"), snapshot_before = inode(d1 + "/SNAPSHOT.IMG");

    pid = spawn_runtime(qemu_dir);
    EXPECT_EQ(wait_exit(), 50) << log();
    EXPECT_NE(log().find(d1 + "/USER.IMG is written by another running copy of this desktop, not starting"),
              std::string::npos)
        << log();
    EXPECT_FALSE(try_read_file(qemu_dir + "/argv-1.txt")) << "no second machine was started";
    EXPECT_EQ(inode(d1 + "/USER.IMG"), user_before);
    EXPECT_EQ(inode(d1 + "/SNAPSHOT.IMG"), snapshot_before) << "the running copy's layer stays in place";
    // The refusal is told: to the console as a session error, to the cluster master with the
    // disk that is in use; and the runtime leaves its node service in order.
    EXPECT_NE(events().find("|message=session.error.disk_written_by_running_copy"), std::string::npos) << events();
    const auto refused = recorded("session_refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("mavo_route: cm"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("username:alice"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("desktop:d1"), std::string::npos) << refused[0];
    EXPECT_NE(refused[0].find("image:" + d1 + "/USER.IMG"), std::string::npos) << refused[0];
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
}
