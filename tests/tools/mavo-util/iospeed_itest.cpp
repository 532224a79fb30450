// The disk speed test with the real dd on a tmpfs, as a new user would try it, and with a dd
// that never ends for the watchdog.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "util_fixture.h"

using namespace util_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Measures through the utility on a private tmpfs, so the results do not depend on the machine's
// disks and leftovers are easy to see. SetUp mounts it over a temporary directory and TearDown
// detaches it; in between, the tests run the command and pass its output to expect_speed. The
// mount needs root. The watchdog test replaces dd by changing PATH, which the tool inherits, and
// has to restore it for the tests that follow.
class Iospeed : public Util_test {
protected:
    void SetUp() override
    {
        Util_test::SetUp();
        // The 256 MiB must hold the largest run, which writes 100 MiB. A failed ASSERT returns
        // from SetUp here, so m_mounted stays false and TearDown does not unmount.
        ASSERT_EQ(mount("tmpfs", m_fs.path().c_str(), "tmpfs", 0, "size=256m"), 0) << strerror(errno);
        m_mounted = true;
    }
    void TearDown() override
    {
        if (m_mounted)
            umount2(m_fs.path().c_str(), MNT_DETACH);
    }
    // "iospeed:" and a positive number, nothing else.
    static void expect_speed(const Util_run& r, const std::string& what)
    {
        EXPECT_EQ(r.status, 0) << what << r.err;
        // The prefix must be fatal: it guards the offset 8, the length of "iospeed:", and the call
        // of back() on an empty string. It leaves only this helper, and the calling test goes on.
        ASSERT_EQ(r.out.rfind("iospeed:", 0), 0u) << what << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        char* end = nullptr;
        // strtod stops at the first character that is not part of the number. For
        // "iospeed:512.5\n" v is 512.5 and end points at the line feed, so any unit or extra text
        // fails the last check.
        double v = strtod(r.out.c_str() + 8, &end);
        EXPECT_GT(v, 0) << what << r.out;
        EXPECT_EQ(std::string(end), "\n") << what << r.out;
    }
    pelor_test::Temp_dir m_fs{"iospeed-fs"};
    bool m_mounted = false;
};

TEST_F(Iospeed, WriteReadAndCopyPrintTheirSpeedAndCleanUp)
{
    const std::string dir = m_fs.path();
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"--option", "w", "--writepath", dir}},
        {{"--option", "r", "--readpath", dir}},
        {{"--option", "rw", "--readpath", dir, "--writepath", dir}},
    };
    for (auto& c : cases) {
        std::vector<std::string> a = {"--test-iospeed", "--testsize", "4"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        Util_run r = util(a);
        // args[1] is the option letter, used to label a failure.
        expect_speed(r, c.args[1]);
        EXPECT_TRUE(fs::is_empty(dir)) << "scratch files removed after " << c.args[1];
    }
    // 100 MiB is 12800 blocks of 8 KiB.
    Util_run big = util({"--test-iospeed", "--option", "w", "--writepath", dir, "--testsize", "100"});
    expect_speed(big, "100 MiB");
    EXPECT_TRUE(has(big.err, "12800+0 records out")) << big.err;
    // 100 * 1024 * 1024 and 12800 * 8192 both give 104857600; the "+0" above means that dd wrote
    // no partial block.
    EXPECT_TRUE(has(big.err, "104857600 bytes")) << big.err;
}

TEST_F(Iospeed, OptionsAndOddValues)
{
    // With rw the read path is asked for first, then the write path. An unknown option letter
    // exits with 0 and prints no speed; its null message skips the text check.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{}, 20, "operation requires --option"},
        {{"--option", "rw"}, 20, "operation requires --readpath"},
        {{"--option", "rw", "--readpath", "/tmp"}, 20, "operation requires --writepath"},
        {{"--option", "r", "--writepath", "/tmp"}, 20, "operation requires --readpath"},
        {{"--option", "w"}, 20, "operation requires --writepath"},
        {{"--option", "x"}, 0, nullptr},
        {{"--option", "w", "--writepath", "/nonexistent/dir", "--testsize", "1"}, 1, "execute dd failed"},
    };
    for (auto& c : cases) {
        std::vector<std::string> a = {"--test-iospeed"};
        a.insert(a.end(), c.args.begin(), c.args.end());
        Util_run r = util(a);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Standard output stays empty in every case, so a caller cannot take an error for a speed.
        EXPECT_EQ(r.out, "");
        if (c.message) {
            EXPECT_TRUE(has(r.err, c.message)) << r.err;
        }
    }
}

TEST_F(Iospeed, APathWithShellTextIsOnlyAPath)
{
    const std::string marker = m_fs / "pwned";
    const std::string dir = m_fs / ("a \"b' ; touch " + marker);
    // The marker's own slashes split this name into nested directories, hence create_directories.
    fs::create_directories(dir);
    Util_run r = util({"--test-iospeed", "--option", "rw", "--readpath", dir, "--writepath", dir, "--testsize", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("iospeed:", 0), 0u);
    // The marker would appear if a shell ran the text after the semicolon.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::is_empty(dir));
    // A path far longer than any fixed command buffer.
    const std::string deep = m_fs / std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f') +
                             "/" + std::string(200, 'g') + "/" + std::string(200, 'h') + "/" + std::string(200, 'i');
    // Six names of 200 characters and five slashes make 1205 characters below the mount, while
    // each name stays under the usual limit of 255.
    fs::create_directories(deep);
    expect_speed(util({"--test-iospeed", "--option", "w", "--writepath", deep, "--testsize", "1"}), "long path");
}

// Waits a minute for its watchdog: a dd stand-in first on PATH that never ends.
TEST_F(Iospeed, WatchdogKillsDdAndExits255)
{
    pelor_test::Temp_dir bin("iospeed-bin");
    const std::string pid_file = bin / "dd.pid";
    // The script writes its own pid and exec keeps that pid, so the file names the sleeping
    // process itself. Its 600 seconds far exceed the one-minute timeout, so an early end must come
    // from the watchdog.
    write_file(bin / "dd", "#!/bin/sh\necho $$ > " + pid_file + "\nexec sleep 600\n", 0755);
    const std::string saved = getenv("PATH");
    setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
    Util_run r = util({"--test-iospeed", "--option", "w", "--writepath", m_fs.path(), "--timeout", "1"});
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, "TIMEOUT\n");
    EXPECT_TRUE(has(r.err, "Time is out"));
    const pid_t dd = std::stoi(read_file(pid_file));
    // Killed: gone, or a zombie until the sandbox's init collects it.
    EXPECT_TRUE(pelor_test::wait_until(
        [&] {
            auto stat = try_read_file("/proc/" + std::to_string(dd) + "/stat");
            // In /proc stat the state letter follows the command name in parentheses, so ") Z "
            // means a zombie.
            return !stat || has(*stat, ") Z ");
        },
        60s));
}

}  // namespace
