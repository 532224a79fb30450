// File and directory helpers, pid files, the legacy-document marker and the file copy.
#include "mavo/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mavo/debug.h"
#include "mavo/env.h"
#include "log_capture.h"
#include "null_device.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::run_in_child;
using pelor_test::Temp_dir;
using pelor_test::try_read_file;
using pelor_test::write_file;

using pelor_test::Log_capture;

// Uses lstat, so a symbolic link counts as existing even when its target is gone. The removal
// tests need this to see a link that was left behind.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows links and returns the permission bits with setuid, setgid and sticky. A file that can't
// be examined gives 0, which matches none of the modes expected here.
mode_t mode_of(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The same seed gives the same bytes on each run, so a failing copy can be repeated.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = (char)(gen() & 0xff);
    return s;
}

TEST(FileMkdirP, CreatesEveryLevelWith0755)
{
    Temp_dir dir;
    mode_t old = umask(077);  // the mode does not depend on the caller's mask
    EXPECT_EQ(MAVO::mkdir_p_helper(dir / "a/b/c", false, nullptr), 0);
    // The mask belongs to the whole process, so it is put back right after the call.
    umask(old);
    for (const char* p : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(mode_of(dir / p), 0755u) << p;
    EXPECT_EQ(MAVO::mkdir_p_helper(dir / "a/b/c", false, nullptr), 0);  // exists already

    // Only the directories above the last part of the path are made; the file itself is not.
    EXPECT_EQ(MAVO::mk_basedir_p(dir / "x/y/file.txt"), 0);
    EXPECT_TRUE(MAVO::dir_exists(dir / "x/y"));
    EXPECT_FALSE(exists(dir / "x/y/file.txt"));
}

TEST(FileMkdirP, PlainFileInThePathFails)
{
    Temp_dir dir;
    write_file(dir / "a/plain", "");
    Log_capture cap(PELOR_LOG_NOTE);
    EXPECT_EQ(MAVO::mkdir_p_helper(dir / "a/plain/c", false, nullptr), -1);
    // The message names the part of the path that is in the way, a/plain, not the full path that
    // was asked for.
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, dir / "a/plain is not a directory"), 1);
    // An existing last part counts as success only if it is a directory.
    EXPECT_EQ(MAVO::mkdir_p_helper(dir / "a/plain", false, nullptr), -1);
}

TEST(FileWrappers, MkdirUnlinkAndFriends)
{
    Temp_dir dir;
    EXPECT_EQ(MAVO::mkdir(dir / "d", 0700), 0);
    EXPECT_EQ(MAVO::mkdir(dir / "d", 0700), 0);  // existing counts as success
    EXPECT_EQ(MAVO::mkdir(dir / "no/such", 0700), -1);
    EXPECT_TRUE(MAVO::dir_exists(dir / "d"));
    EXPECT_FALSE(MAVO::dir_exists(dir / "missing"));

    write_file(dir / "f", "x");
    {
        Log_capture cap(PELOR_LOG_DBG);
        EXPECT_EQ(MAVO::unlink(dir / "f"), 0);
        EXPECT_EQ(cap.count(PELOR_LOG_DBG, "unlinked " + dir / "f"), 1);
    }
    {
        Log_capture cap(PELOR_LOG_VERBOSE);
        EXPECT_EQ(MAVO::unlink(dir / "f"), 0);  // missing: success, and nothing to say
        EXPECT_TRUE(cap.lines.empty());
        // A missing file is fine for unlink, but a directory is a real failure and is logged.
        EXPECT_EQ(MAVO::unlink(dir / "d"), -1);
        EXPECT_EQ(cap.count(PELOR_LOG_ERR, "unlink " + dir / "d" + " failed: "), 1);
    }

    time_t mtime = 0;
    EXPECT_EQ(MAVO::Sys::get_file_mtime(dir / "d", mtime), 0);
    EXPECT_GT(mtime, 0);
    Log_capture cap(PELOR_LOG_NOTE);
    EXPECT_EQ(MAVO::Sys::get_file_mtime(dir / "missing", mtime), -1);
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "Error, stat " + dir / "missing" + " failed: "), 1);
    struct statfs sfs;
    EXPECT_TRUE(MAVO::Sys::statfs_dir(dir.path(), sfs));
    EXPECT_FALSE(MAVO::Sys::statfs_dir(dir / "missing", sfs));
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "statfs " + dir / "missing" + " failed!reason:"), 1);

    EXPECT_TRUE(MAVO::contains(std::string("a/b/c"), "/b/"));
    EXPECT_FALSE(MAVO::contains(std::string("a/b/c"), "x"));
    EXPECT_TRUE(MAVO::contains(std::string("a/b"), '/'));
    EXPECT_FALSE(MAVO::contains(std::string("ab"), '/'));
}

TEST(FileTouch, CreatesAndRefreshes)
{
    Temp_dir dir;
    std::string f = dir / "t";
    EXPECT_EQ(MAVO::Sys::touch(f), 0);
    EXPECT_TRUE(exists(f));
    // Sets both times to 1000 seconds after the epoch, so the refresh shows at once, without
    // waiting for the clock to move on.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
    EXPECT_EQ(MAVO::Sys::touch(f), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000);
    Log_capture cap(PELOR_LOG_NOTE);
    EXPECT_EQ(MAVO::Sys::touch(dir / "no/such/file"), -1);
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "fopen " + dir / "no/such/file" + " failed: "), 1);
}

TEST(FileMkstemp, UniqueFileWithMode0644)
{
    Temp_dir dir;
    std::string name;
    FILE* fp = nullptr;
    // With this mask a file created in the usual way would end up without group and other rights,
    // so 0644 below shows that the mode is set independently of it.
    mode_t old = umask(077);
    ASSERT_EQ(MAVO::Sys::mkstemp(dir / "x.XXXXXX", name, &fp), 0);
    umask(old);
    ASSERT_NE(fp, nullptr);
    fputs("data", fp);
    fclose(fp);
    // rfind with position 0 can only match at the start, so this tests for the prefix.
    EXPECT_EQ(name.rfind(dir / "x.", 0), 0u);
    EXPECT_EQ(read_file(name), "data");
    EXPECT_EQ(mode_of(name), 0644u);

    std::string other;
    // The stream is optional: with a null pointer the caller gets only the name. The same template
    // must give a different file while the first one still exists.
    ASSERT_EQ(MAVO::Sys::mkstemp(dir / "x.XXXXXX", other, nullptr), 0);
    EXPECT_NE(other, name);
    Log_capture cap(PELOR_LOG_NOTE);
    // The template must end in XXXXXX; one without it is refused with the same -85 as a missing
    // directory.
    EXPECT_EQ(MAVO::Sys::mkstemp(dir / "no-pattern", other, nullptr), -85);
    EXPECT_EQ(MAVO::Sys::mkstemp(dir / "no/such/x.XXXXXX", other, nullptr), -85);
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "mkstemp " + dir / "no-pattern" + " failed: "), 1);
}

// The descriptor form: the same file, handed over open for writing; a failure leaves no
// descriptor behind.
TEST(FileMkstemp, DescriptorFormGivesAnOpenFileWithMode0644)
{
    Temp_dir dir;
    std::string name;
    // -2 is neither a valid descriptor nor the -1 expected after a failure, so the checks can tell
    // that the call really set it.
    int fd = -2;
    mode_t old = umask(077);
    ASSERT_EQ(MAVO::Sys::mkstemp_fd(dir / "y.XXXXXX", name, fd), 0);
    umask(old);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "bytes", 5), 5);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(name.rfind(dir / "y.", 0), 0u);
    EXPECT_NE(name, dir / "y.XXXXXX");
    EXPECT_EQ(read_file(name), "bytes");
    EXPECT_EQ(mode_of(name), 0644u);

    Log_capture cap(PELOR_LOG_NOTE);
    // Three ways to fail: no pattern in the name, a missing directory, and a name of 1100
    // characters, which is longer than Linux allows for one path component. Each must set fd to -1
    // and log the name in full.
    for (const std::string& bad : {dir / "no-pattern", dir / "no/such/y.XXXXXX", dir / std::string(1100, 'z')}) {
        fd = -2;
        EXPECT_EQ(MAVO::Sys::mkstemp_fd(bad, name, fd), -85) << bad;
        EXPECT_EQ(fd, -1) << bad;
        EXPECT_EQ(cap.count(PELOR_LOG_ERR, "mkstemp " + bad + " failed: "), 1) << bad;
    }
}

// Never run for real against the root: a wrong refusal would only log what it would remove.
TEST(FileRmdir, RefusesTheRootInAnySpelling)
{
    Temp_dir dir;
    ASSERT_EQ(symlink("/", (dir / "to-root").c_str()), 0);
    // Covers the empty path, repeated slashes, dots, paths that climb back up with "..", and a
    // symbolic link that leads to the root. Comparing the string with "/" would catch only one of
    // them.
    const std::string cases[] = {"", "/", "//", "/.", "/./", "/x/..", "/usr/../", "///..//.", dir / "to-root"};
    for (const auto& path : cases) {
        Log_capture cap(PELOR_LOG_NOTE);
        MAVO::Sys::rmdir(path, true);
        EXPECT_EQ(cap.count(PELOR_LOG_ERR, "refusing to rm -r " + path), 1) << "'" << path << "'";
        // A dry run logs each removal it would make, so no such line means that the refusal came
        // before the tree was walked.
        EXPECT_EQ(cap.count("not calling"), 0) << "'" << path << "'";
    }
}

TEST(FileRmdir, RemovesTheTreeWithoutFollowingLinks)
{
    Temp_dir dir, outside;
    write_file(outside / "keep/file", "precious");
    write_file(dir / "t/a/b/file", "x");
    write_file(dir / "t/top", "y");
    // Both links point out of the tree, one to a directory and one to a file. The links themselves
    // must go, while the file behind them has to survive.
    ASSERT_EQ(symlink((outside / "keep").c_str(), (dir / "t/a/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside / "keep/file").c_str(), (dir / "t/filelink").c_str()), 0);

    {
        Log_capture cap(PELOR_LOG_NOTE);
        MAVO::Sys::rmdir(dir / "t", true);  // a dry run removes nothing and says what it would do
        EXPECT_TRUE(exists(dir / "t/a/b/file"));
        // Links are listed under unlink, even the one to a directory; an rmdir on it would mean
        // that it had been taken for a real directory.
        for (const char* p : {"a/b/file", "top", "a/dirlink", "filelink"})
            EXPECT_EQ(cap.exact(PELOR_LOG_NOTE, "not calling: unlink " + dir / "t/" + p), 1) << p;
        for (const char* p : {"t/a/b", "t/a", "t"})
            EXPECT_EQ(cap.exact(PELOR_LOG_NOTE, "not calling: rmdir " + dir / p), 1) << p;
    }

    MAVO::Sys::rmdir(dir / "t");
    EXPECT_FALSE(exists(dir / "t"));
    EXPECT_EQ(read_file(outside / "keep/file"), "precious");

    write_file(dir / "single", "z");  // a plain file is removed too
    MAVO::Sys::rmdir(dir / "single");
    EXPECT_FALSE(exists(dir / "single"));

    // In a directory another account can write, a link at the name itself goes, never its
    // target's content; a tree and a file go as with rmdir.
    ASSERT_EQ(symlink((outside / "keep").c_str(), (dir / "planted").c_str()), 0);
    // Here the link is the path itself, not an entry found during the walk. Only the link is
    // removed, and the directory it points to keeps its file.
    MAVO::Sys::rmdir_no_follow(dir / "planted");
    EXPECT_FALSE(exists(dir / "planted"));
    EXPECT_EQ(read_file(outside / "keep/file"), "precious");
    write_file(dir / "t2/a/file", "x");
    ASSERT_EQ(symlink((outside / "keep").c_str(), (dir / "t2/a/dirlink").c_str()), 0);
    MAVO::Sys::rmdir_no_follow(dir / "t2");
    EXPECT_FALSE(exists(dir / "t2"));
    write_file(dir / "single", "z");
    MAVO::Sys::rmdir_no_follow(dir / "single");
    EXPECT_FALSE(exists(dir / "single"));
    EXPECT_EQ(read_file(outside / "keep/file"), "precious");
}

TEST(FileVagueUnlink, RemovesPlainFilesByPrefix)
{
    Temp_dir dir;
    for (const char* f : {"a1", "a2", "b1", "ab"})
        write_file(dir / f, "");
    write_file(dir / "a3/inner", "");
    Log_capture cap(PELOR_LOG_NOTE);
    // The prefix "a" covers a1, a2 and ab. a3 matches as well but is a directory, so it stays,
    // along with its content.
    MAVO::Sys::vague_unlink_by_vec(dir.path(), {"a", "a1"});
    EXPECT_FALSE(exists(dir / "a1"));
    EXPECT_FALSE(exists(dir / "a2"));
    EXPECT_FALSE(exists(dir / "ab"));
    EXPECT_TRUE(exists(dir / "b1"));
    EXPECT_TRUE(exists(dir / "a3/inner"));
    // A name matching two prefixes is logged at each.
    EXPECT_EQ(cap.count(PELOR_LOG_NOTE, "[vague_unlink_by_vec] delete file " + dir / "a1"), 2);

    MAVO::Sys::vague_unlink_by_str(dir.path(), "b");
    EXPECT_FALSE(exists(dir / "b1"));
    EXPECT_EQ(cap.count(PELOR_LOG_NOTE, "[vague_unlink_by_str] delete file " + dir / "b1"), 1);
    // The function gives no result to check, so a directory that can't be opened shows up only in
    // the log.
    MAVO::Sys::vague_unlink_by_str(dir / "missing", "b");
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "opendir " + dir / "missing" + " failed: "), 1);
}

TEST(FileSaveCurrentDirectory, ChangesBack)
{
    Temp_dir dir;
    char before[4096];
    ASSERT_TRUE(getcwd(before, sizeof(before)));
    {
        // Remembers the directory when it is made and goes back when it is destroyed, so the scope
        // must end before getcwd is called again.
        MAVO::Sys::Save_current_directory keep;
        ASSERT_EQ(MAVO::chdir(dir.path()), 0);
    }
    char after[4096];
    ASSERT_TRUE(getcwd(after, sizeof(after)));
    EXPECT_STREQ(before, after);
}

TEST(FilePid, PathsAndDeletion)
{
    // Instance 0 leaves the number out of the file name; instance 2 puts it before the suffix.
    EXPECT_EQ(MAVO::pid_file_path("mavocmd", 0), "/var/run/mavo/mavocmd.pid");
    EXPECT_EQ(MAVO::pid_file_path("mavocmd", 2), "/var/run/mavo/mavocmd.2.pid");
    ASSERT_EQ(MAVO::store_pid("t3-daemon", 2, true), 0);
    EXPECT_EQ(read_file("/var/run/mavo/t3-daemon.2.pid"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(mode_of("/var/run/mavo/t3-daemon.2.pid"), 0644u);
    EXPECT_EQ(MAVO::delete_pid("t3-daemon", 2), 0);
    EXPECT_FALSE(exists("/var/run/mavo/t3-daemon.2.pid"));
}

TEST(FilePid, LiveOtherInstanceEndsTheProgramWith9)
{
    const std::string path = "/var/run/mavo/t3-live.pid";
    // This process is alive and is not the child that stores the pid.
    write_file(path, std::to_string(getpid()) + "\n");
    for (bool exit_if_running : {true, false}) {
        // store_pid ends the whole process here, so it has to run in a child. Exit status 0 would
        // mean that it had returned; 9 is expected for both values of the flag.
        int st = run_in_child([&] {
            MAVO::store_pid("t3-live", 0, exit_if_running);
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 9);
    }
    // The pid of the live instance must still be in the file, or later starts would no longer
    // notice it.
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
}

TEST(FilePid, DeadOwnOrUnreadablePidIsRewritten)
{
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    // Until it is waited for, an ended child remains as a zombie whose pid still counts as
    // existing. Reaping it makes the pid a dead one.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string path = "/var/run/mavo/t3-rewrite.pid";
    // The pid of an ended process, text that is no number, and an empty file: none of them names a
    // running instance, so each is replaced by the caller's own pid.
    for (const std::string& content : {std::to_string(dead) + "\n", std::string("garbage\n"), std::string("")}) {
        write_file(path, content);
        EXPECT_EQ(MAVO::store_pid("t3-rewrite", 0, true), 0) << content;
        EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n") << content;
    }
    // The caller's own pid (a restarted daemon that got the same pid) is not another instance.
    write_file(path, std::to_string(getpid()) + "\n");
    EXPECT_EQ(MAVO::store_pid("t3-rewrite", 0, true), 0);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
}

TEST(FileLegacyDocuments, MarkerAndUpgradeSetting)
{
    Temp_dir dir;
    // Without a marker the answer is true only when the check is asked for and the version is r510
    // followed by a dot and more: "r510.2" passes, "r510" and "r520.1" don't. The marker is
    // created only when the answer is true and create is set, as in the fourth case.
    struct {
        const char* version;  // null: unset
        bool check, create;
        bool expected, marker_after;
    } cases[] = {
        {nullptr, false, false, false, false}, {"r510.2", false, true, false, false},
        {"r510.2", true, false, true, false},  {"r510.2", true, true, true, true},
        {"r520.1", true, true, false, false},  {nullptr, true, true, false, false},
        {"r510", true, true, false, false},
    };
    const std::string marker = dir / "settings.use-legacy-document-location";
    for (auto& c : cases) {
        // The fourth case leaves a marker behind, and a marker alone makes the answer true, so it
        // has to go before each round.
        unlink(marker.c_str());
        if (c.version)
            setenv("PELOR_FIRST_INSTALLED_VERSION", c.version, 1);
        else
            unsetenv("PELOR_FIRST_INSTALLED_VERSION");
        EXPECT_EQ(MAVO::use_legacy_document_location(dir.path(), c.check, c.create), c.expected)
            << (c.version ? c.version : "unset") << " " << c.check << c.create;
        EXPECT_EQ(exists(marker), c.marker_after) << (c.version ? c.version : "unset");
    }
    // With the marker present the answer is true even though the version is unset and no check is
    // asked for.
    write_file(marker, "");
    unsetenv("PELOR_FIRST_INSTALLED_VERSION");
    EXPECT_TRUE(MAVO::use_legacy_document_location(dir.path(), false, false));

    Log_capture cap(PELOR_LOG_NOTE);
    EXPECT_FALSE(MAVO::is_an_upgrade_to_mavo_550());
    EXPECT_EQ(cap.count(PELOR_LOG_WARN, "PELOR_FIRST_INSTALLED_VERSION is not defined"), 1);
    // An empty value is treated like an unset one: the answer is false and the same warning is
    // logged again, which brings the count to 2.
    setenv("PELOR_FIRST_INSTALLED_VERSION", "", 1);
    EXPECT_FALSE(MAVO::is_an_upgrade_to_mavo_670());
    EXPECT_EQ(cap.count(PELOR_LOG_WARN, "PELOR_FIRST_INSTALLED_VERSION is not defined"), 2);
    setenv("PELOR_FIRST_INSTALLED_VERSION", "r670.3", 1);
    EXPECT_TRUE(MAVO::is_an_upgrade_to_mavo_670());
    // The environment belongs to the whole process, so the variable must not stay set for later
    // tests.
    unsetenv("PELOR_FIRST_INSTALLED_VERSION");
}

// Records the progress calls and answers false at the chosen call (0: never).
struct Recorder : MAVO::Sys::Copy_observer_interface {
    explicit Recorder(int abort_at = 0) : abort_at(abort_at) {}
    bool progress(uint64_t bytes) override
    {
        calls.push_back(bytes);
        // The call is recorded before the comparison, so abort_at counts from 1 and the refused
        // call is in the list too.
        return abort_at == 0 || (int)calls.size() != abort_at;
    }
    int abort_at;
    std::vector<uint64_t> calls;
};

TEST(FileCopy, CopiesBytesAndPermissionBits)
{
    Temp_dir dir;
    Log_capture cap(PELOR_LOG_INFO);
    // An empty file, a single byte, 65543 bytes, which is 7 more than 64 KiB and so not a round
    // block, and 3 MiB.
    for (size_t size : {size_t(0), size_t(1), size_t(65536 + 7), size_t(3u << 20)}) {
        std::string from = dir / ("src" + std::to_string(size)), to = dir / ("dst" + std::to_string(size));
        std::string data = random_bytes(size, (unsigned)size);
        write_file(from, data, 0640);
        Recorder rec;
        ASSERT_EQ(MAVO::Sys::copy_file(from, to, &rec), 0) << size;
        EXPECT_TRUE(read_file(to) == data) << size;
        EXPECT_EQ(mode_of(to), 0640u) << size;
        ASSERT_FALSE(rec.calls.empty());
        // The first report is made with 0 bytes, before any data has moved, and the last one gives
        // the full size. For an empty file both are the same call, so there is exactly one.
        EXPECT_EQ(rec.calls.front(), 0u);
        EXPECT_EQ(rec.calls.back(), size);
        if (size == 0) {
            EXPECT_EQ(rec.calls.size(), 1u);
        }
        EXPECT_EQ(cap.count(PELOR_LOG_INFO, "spliced " + std::to_string(size) + " bytes into " + to), 1);

        std::string to2 = to + ".2";
        // The old content is longer than the sources of 0 and 1 bytes, so a copy that didn't
        // truncate the destination would leave a tail behind.
        write_file(to2, "previous, longer content than some sources");
        ASSERT_EQ(MAVO::Sys::copy_file_2(from, to2), 0) << size;
        EXPECT_TRUE(read_file(to2) == data) << size;
    }
}

// The source's mode is for a file the copy makes; a device named as the destination keeps its
// own (a copy into /dev/null once left it unwritable for every other account).
TEST(FileCopy, DeviceDestinationKeepsItsMode)
{
    Temp_dir dir;
    const std::string null = pelor_test::make_null_device("/var/lib/mavo/file-test-dev");
    // The source has mode 0600, so a copy that passed the mode on would turn the device's 0666
    // into 0600.
    write_file(dir / "src", "private bytes", 0600);
    Log_capture cap(PELOR_LOG_NOTE);
    EXPECT_EQ(MAVO::Sys::copy_file(dir / "src", null, nullptr), 0);
    EXPECT_EQ(mode_of(null), 0666u);
    umount2("/var/lib/mavo/file-test-dev", MNT_DETACH);
}

TEST(FileCopy, AbortedCopyLeavesNoFile)
{
    Temp_dir dir;
    write_file(dir / "src", random_bytes(1 << 20, 1));
    // Call 1 is the report of 0 bytes at the start, so call 2 is the first one after data has been
    // written. A destination exists by then, and the abort has to remove it.
    Recorder rec(2);  // the first move's report
    Log_capture cap(PELOR_LOG_NOTE);
    EXPECT_EQ(MAVO::Sys::copy_file(dir / "src", dir / "dst", &rec), -1);
    // Exactly two calls show that the copy stopped at the refusal and didn't report again.
    EXPECT_EQ(rec.calls.size(), 2u);
    EXPECT_FALSE(exists(dir / "dst"));
    EXPECT_EQ(cap.count(PELOR_LOG_WARN, "copy operation aborted"), 1);
}

TEST(FileCopy, SameFileIsRefusedBeforeAnythingIsTruncated)
{
    Temp_dir dir;
    std::string data = random_bytes(100000, 2);
    write_file(dir / "src", data);
    ASSERT_EQ(link((dir / "src").c_str(), (dir / "hard").c_str()), 0);
    ASSERT_EQ(symlink((dir / "src").c_str(), (dir / "soft").c_str()), 0);
    // The same file under its own name, a hard link, a symbolic link and a path with an extra
    // "./". Comparing path strings would miss the last three, and opening the target for writing
    // would then empty the source.
    for (const char* to : {"src", "hard", "soft", "./src"}) {
        std::string target = to[0] == '.' ? dir.path() + "/./src" : dir / to;
        Log_capture cap(PELOR_LOG_NOTE);
        EXPECT_EQ(MAVO::Sys::copy_file(dir / "src", target, nullptr), -1) << to;
        EXPECT_EQ(MAVO::Sys::copy_file_2(dir / "src", target), -1) << to;
        // Each of the two copy functions must log its own refusal, hence 2.
        EXPECT_EQ(cap.count(PELOR_LOG_ERR, "refused"), 2) << to;
        EXPECT_TRUE(read_file(dir / "src") == data) << to;
    }
}

TEST(FileCopy, FailuresLeaveNoDestination)
{
    Temp_dir dir;
    write_file(dir / "src", "abc");
    Log_capture cap(PELOR_LOG_NOTE);
    // The source is checked before the destination is created, so a missing source leaves no empty
    // file.
    EXPECT_EQ(MAVO::Sys::copy_file(dir / "missing", dir / "dst", nullptr), -1);
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "stat " + dir / "missing" + " failed: "), 1);
    EXPECT_FALSE(exists(dir / "dst"));
    EXPECT_EQ(MAVO::Sys::copy_file(dir / "src", dir / "no/such/dst", nullptr), -1);
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "create " + dir / "no/such/dst" + " failed: "), 1);

    // A source that can be seen but not opened (write-only, for a caller that is not root).
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    write_file(dir / "locked", "abc", 0200);
    // Root can open the file whatever its mode, so the child gives up its rights first. The
    // directory was made writable for everyone, which leaves the source as the only thing that can
    // fail.
    int st = run_in_child([&] {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it.
        if (setgid(pelor_test::service_gid()) != 0 || setuid(pelor_test::service_uid()) != 0)
            return 2;
        Log_capture child_cap(PELOR_LOG_NOTE);
        int rc = MAVO::Sys::copy_file(dir / "locked", dir / "dst-locked", nullptr);
        if (rc != -1 || child_cap.count(PELOR_LOG_ERR, "open " + dir / "locked" + " failed: ") != 1)
            return 3;
        // The exit status tells the failures apart: 2 for the change of account, 3 for a wrong
        // result or log line, 4 for a destination that was left behind.
        return exists(dir / "dst-locked") ? 4 : 0;
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
