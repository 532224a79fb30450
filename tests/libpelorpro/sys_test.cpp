// Program directories, child processes and their collection.
#include "mavo/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <sstream>
#include <functional>
#include <filesystem>
#include <climits>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mavo/debug.h"
#include "log_capture.h"
#include "log_held.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::run_in_child;
using pelor_test::Temp_dir;
using pelor_test::write_file;

// Collects the lines of this process's log at the chosen level.
using pelor_test::Log_capture;

// Gives the path a symbolic link points to, or an empty string when it can't be read, which the
// descriptor scan below takes as "not open". readlink adds no terminating zero, so the string is
// built from the returned length.
std::string link_target(const std::string& path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? "" : std::string(buf, n);
}

// The process is blocked in a sleep call (the first field of /proc/<pid>/syscall is the number of
// the call it is blocked in, or "running").
bool in_sleep(const std::string& proc)
{
    // A process that has already gone reads as an empty string, which matches neither number. The
    // text up to the first space is the call number: on x86-64 "230 0x0 ..." gives "230", the
    // number of clock_nanosleep. "running" is followed by no space, so find returns npos and
    // substr keeps the whole text.
    std::string call = pelor_test::try_read_file(proc + "/syscall").value_or("");
    call = call.substr(0, call.find(' '));
    return call == std::to_string(SYS_clock_nanosleep) || call == std::to_string(SYS_nanosleep);
}

// One row of the prefix table. The name appears only in the failure message; the test's own name
// is made from the row's index.
struct Paths_case {
    const char* name;
    const char* dev_prefix;  // null: unset
    bool setuid_by_user;     // real uid not 0, effective uid 0
    const char* expected;
};

class SysSetPaths : public ::testing::TestWithParam<Paths_case> {};

TEST_P(SysSetPaths, ChoosesPrefixAndFillsDirectories)
{
    const Paths_case c = GetParam();
    // The environment, the user ids and the global paths all change here, so the work runs in a
    // child and the later tests keep theirs. The lambda's result comes back as the exit status: 2
    // means the setup failed, 3 means a directory was wrong.
    int st = run_in_child([&] {
        if (c.dev_prefix)
            setenv("PELOR_PREFIX_DEV", c.dev_prefix, 1);
        else
            unsetenv("PELOR_PREFIX_DEV");
        // Only the real uid changes; effective and saved uid stay 0, which is the state of a
        // set-uid root program started by an ordinary user. The call needs root to begin with.
        if (c.setuid_by_user && setresuid(pelor_test::service_uid(), 0, 0) != 0)
            return 2;
        pelor_set_paths();
        std::string p = c.expected;
        if (PRODPATH != p || BINPATH != p + "/bin" || ETCPATH != p + "/etc" || DOCPATH != p + "/doc")
            return 3;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << c.name;
}

// The rows are named by index because GoogleTest accepts only letters, digits and underscores in a
// parameter's name, and the descriptions contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SysSetPaths,
    ::testing::Values(Paths_case{"root uses the dev prefix", "/opt/dev", false, "/opt/dev"},
                      Paths_case{"empty dev prefix", "", false, "/usr/lib/mavo"},
                      Paths_case{"unset dev prefix", nullptr, false, "/usr/lib/mavo"},
                      Paths_case{"set-uid root run by a user ignores it", "/opt/dev", true, "/usr/lib/mavo"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(SysSetPaths, LibraryPathIsAddedOnce)
{
    int st = run_in_child([] {
        unsetenv("PELOR_PREFIX_DEV");
        unsetenv("LD_LIBRARY_PATH");
        // With the variable unset, the result must be exactly the two directories, without a
        // leading colon: an empty entry would make the loader search the current directory.
        pelor_set_paths();
        const std::string libs = "/usr/lib/mavo/etc/libs:/usr/lib/mavo/GPL/etc/libs";
        if (std::string(getenv("LD_LIBRARY_PATH")) != libs)
            return 2;
        // A second call must recognise its own directories in the value and leave it unchanged.
        pelor_set_paths();
        if (std::string(getenv("LD_LIBRARY_PATH")) != libs)
            return 3;
        // A value the user has set keeps its place in front, and the two directories follow it.
        setenv("LD_LIBRARY_PATH", "/x/lib", 1);
        pelor_set_paths();
        if (std::string(getenv("LD_LIBRARY_PATH")) != "/x/lib:" + libs)
            return 4;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(SysSetBinfile, PrefersGplThenBinElseEndsWith85)
{
    pelor_set_paths();
    // The same name in both directories shows the search order; t3-bin-only then shows the step on
    // to the second one.
    write_file("/usr/lib/mavo/GPL/bin/t3-both", "", 0755);
    write_file("/usr/lib/mavo/bin/t3-both", "", 0755);
    write_file("/usr/lib/mavo/bin/t3-bin-only", "", 0755);
    char buf[4097];
    pelor_set_binfile(buf, "t3-both");
    EXPECT_STREQ(buf, "/usr/lib/mavo/GPL/bin/t3-both");
    pelor_set_binfile(buf, "t3-bin-only");
    EXPECT_STREQ(buf, "/usr/lib/mavo/bin/t3-bin-only");

    // A name found in neither directory ends the calling process, so the call is made in a child.
    // The return 0 is reached only if the function comes back, and the check for 85 would then
    // fail.
    int st = run_in_child([] {
        char b[4097];
        pelor_set_binfile(b, "t3-missing");
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 85);
}

TEST(SysProgramPath, PrefersGplThenBinAndNeverFails)
{
    pelor_set_paths();
    write_file("/usr/lib/mavo/GPL/bin/t4-both", "", 0755);
    write_file("/usr/lib/mavo/bin/t4-both", "", 0755);
    // Each result is its own string: a later call leaves an earlier one as it was.
    std::string both = program_path("t4-both");
    // Unlike pelor_set_binfile, a miss here doesn't end the process, so this call can run in the
    // test itself.
    std::string missing = program_path("t4-missing");
    EXPECT_EQ(both, "/usr/lib/mavo/GPL/bin/t4-both");
    EXPECT_EQ(missing, "/usr/lib/mavo/bin/t4-missing") << "not found: the program directory's name";
}

TEST(SysExecToArray, SkipsBlankLinesAndLeadingBlanks)
{
    // The doubled backslashes leave \n for the shell's printf to turn into line ends. The first
    // command prints "a", an empty line and "  b", and must give {"a", "b"}. In the second, "z"
    // has no line end and still counts as a line.
    struct {
        const char* command;
        std::vector<std::string> lines;
    } cases[] = {
        {"printf 'a\\n\\n  b\\n'", {"a", "b"}},
        {"printf 'x y\\nz'", {"x y", "z"}},
        {"printf '\\nlater\\n'", {}},  // an empty first line ends the reading
        {"true", {}},
    };
    for (auto& c : cases) {
        // The old entry must be gone afterwards, even for a command that prints nothing: the
        // result replaces the vector's content and isn't appended to it.
        std::vector<std::string> lines = {"stale"};
        EXPECT_EQ(MAVO::Sys::exec_to_array(c.command, lines), 0) << c.command;
        EXPECT_EQ(lines, c.lines) << c.command;
    }
}

// The child's descriptors, seen from the parent through /proc while the child sleeps.
TEST(SysExecvx, ChildGetsExactlyTheGivenDescriptors)
{
    Temp_dir dir;
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0644);
    int stray = open((dir / "stray").c_str(), O_WRONLY | O_CREAT, 0644);  // must not leak
    ASSERT_GE(out, 0);
    ASSERT_GE(stray, 0);
    // The -1 asks for no descriptor on standard input and shows up as /dev/null below; out serves
    // as both 1 and 2. The program's arguments follow, its own name first, and a null pointer ends
    // them.
    pid_t pid = pelor_sys_execlx(PELOR_EXEC_WITH_PATH, "sleep", -1, out, out, "sleep", "30", (const char*)nullptr);
    ASSERT_GT(pid, 0);
    std::string proc = "/proc/" + std::to_string(pid);
    // Only once the program blocks in its sleep: before that it may still have files of its own
    // open (the locale's, say), which a loaded machine lets the parent see.
    auto sleeping = [&] { return link_target(proc + "/exe").find("sleep") != std::string::npos && in_sleep(proc); };
    ASSERT_TRUE(pelor_test::wait_until(sleeping, std::chrono::seconds(20)))
        << link_target(proc + "/exe") << ": " << pelor_test::try_read_file(proc + "/syscall").value_or("");

    std::set<std::string> fds;
    // A number that isn't open has no link and gives an empty string. The rest are collected as
    // "number target", so comparing the whole set catches an extra descriptor, such as stray, as
    // well as a missing one.
    for (int fd = 0; fd < 1024; fd++) {
        std::string t = link_target(proc + "/fd/" + std::to_string(fd));
        if (!t.empty())
            fds.insert(std::to_string(fd) + " " + t);
    }
    std::set<std::string> expected = {"0 /dev/null", "1 " + dir / "out", "2 " + dir / "out"};
    EXPECT_EQ(fds, expected);

    // The sleep would last 30 seconds, so it is ended here; collecting it also leaves no child
    // behind for later tests.
    kill(pid, SIGKILL);
    EXPECT_EQ(MAVO::Sys::waitpid(pid), 70);  // killed by a signal
    close(out);
    close(stray);
}

TEST(SysExecvx, DescriptorsArePermutedWithoutClobbering)
{
    // fds {b, a}: the child's 0 is b and its 1 is a, even though a is the parent's low number.
    Temp_dir dir;
    write_file(dir / "in", "from-b\n");
    // a is opened first and so gets the lower number. With a = 3 and b = 4 the child needs 4 on
    // its 0 and 3 on its 1.
    int a = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int b = open((dir / "in").c_str(), O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const char* argv[] = {"cat", nullptr};
    int fds[] = {b, a, -1};
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_WITH_PATH, "cat", const_cast<char* const*>(argv), fds, 3, "");
    EXPECT_EQ(MAVO::Sys::waitpid(pid), 0);
    close(a);
    close(b);
    // The text gets here only if cat read from b and wrote to a; swapped or overwritten
    // descriptors would leave the file empty.
    EXPECT_EQ(read_file(dir / "out"), "from-b\n");
}

TEST(SysExecvx, ExecFailureGives79AndBothLogLines)
{
    Temp_dir dir;
    std::string log = dir / "log";
    // Append mode puts each write at the file's end, so lines from parent and child can't
    // overwrite each other and their order in the file is the order of writing.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    // The parent's log goes to the same file, so the order of the two lines shows.
    int saved = dup(2);
    // Flushing before each switch of descriptor 2 keeps buffered text with the target it was
    // written for. No ASSERT may stand between the two switches: it would return with standard
    // error still pointing at the log file.
    fflush(stderr);
    dup2(fd, 2);
    pid_t pid = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/nonexistent/t3-prog", -1, fd, fd, "t3-prog",
                                 (const char*)nullptr);
    int code = MAVO::Sys::waitpid(pid);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);

    EXPECT_EQ(code, 79);
    std::string text = read_file(log);
    size_t exec_line = text.find("E exec /nonexistent/t3-prog failed: No such file or directory");
    size_t exit_line = text.find("W child exited, " + std::to_string(pid) + ": exit code 79");
    ASSERT_NE(exec_line, std::string::npos) << text;
    // Both positions must be valid before they are compared, since npos is the largest size_t and
    // would make the order check meaningless.
    ASSERT_NE(exit_line, std::string::npos) << text;
    EXPECT_LT(exec_line, exit_line);
}

TEST(SysExecvx, PasswordReachesXfreerdpThroughItsInputOnly)
{
    Temp_dir dir;
    std::string prog = dir / "my-xfreerdp";
    // The script copies its standard input to the file named by its first argument and its
    // arguments to the same name with ".args". cat reads up to the end of input, so the script
    // finishes only if the password's input is closed after writing.
    write_file(prog, "#!/bin/sh\ncat > \"$1\"\necho \"$@\" > \"$1.args\"\n", 0755);
    std::string got = dir / "got";
    const char* argv[] = {prog.c_str(), got.c_str(), "/u:someone", nullptr};
    int fds[] = {-1, -1, -1};
    Log_capture cap(PELOR_LOG_NOTE);
    pid_t pid = pelor_sys_execvx(PELOR_EXEC_DEFAULT, prog.c_str(), const_cast<char* const*>(argv), fds, 3, "s3cr3t-pw");
    EXPECT_EQ(MAVO::Sys::waitpid(pid), 0);
    // The comparison is exact, so a line end added after the password would fail it too.
    EXPECT_EQ(read_file(got), "s3cr3t-pw");
    EXPECT_EQ(read_file(got + ".args").find("s3cr3t"), std::string::npos);
    for (auto& [l, m] : cap.lines)
        EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
}

TEST(SysWaitpid, NegativePidAndExitStatus)
{
    Log_capture cap(PELOR_LOG_NOTE);
    // -1 is what a failed fork hands on. It must not reach the system's waitpid, where -1 means
    // any child and would collect one that belongs to somebody else.
    EXPECT_EQ(MAVO::Sys::waitpid(-1), 1);
    EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "waitpid will not wait after failure to fork"));
    EXPECT_EQ(MAVO::Sys::waitpid_timeout(-1, 100), 1);

    // An ordinary exit status comes back unchanged and positive, unlike in child_terminated, which
    // gives it negated.
    pid_t pid = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/sh", -1, -1, -1, "sh", "-c", "exit 23", (const char*)nullptr);
    EXPECT_EQ(MAVO::Sys::waitpid(pid), 23);
}

TEST(SysWaitpidTimeout, KillsTheTargetAtItsLimitEvenWhenAnotherChildEndsFirst)
{
    Log_capture cap(PELOR_LOG_INFO);
    // One child has already ended (its SIGCHLD is pending), another ends during the wait.
    pid_t early = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/true", -1, -1, -1, "true", (const char*)nullptr);
    // In /proc/<pid>/stat the state follows the command name in parentheses, and Z marks a child
    // that has ended but isn't collected. Waiting for it makes sure that early ended before the
    // timed wait starts.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        std::string s = read_file("/proc/" + std::to_string(early) + "/stat");
        return s.find(") Z ") != std::string::npos;
    }));
    // This child ends after about 0.2 s, well inside the limit of 1.5 s. A wait that took any
    // child's end for the target's would return then, without the kill logged.
    pid_t during = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/sleep", -1, -1, -1, "sleep", "0.2", (const char*)nullptr);
    pid_t target = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/sleep", -1, -1, -1, "sleep", "60", (const char*)nullptr);

    EXPECT_EQ(MAVO::Sys::waitpid_timeout(target, 1500), 0);
    EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "timeout, killing child"));
    EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "got child quit signal"));
    errno = 0;
    // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
    // isn't collected still exists, so ESRCH shows that the target was reaped and not merely
    // killed.
    EXPECT_EQ(kill(target, 0), -1);  // reaped
    EXPECT_EQ(errno, ESRCH);

    // The other two must still be there to collect: the timed wait may notice their end but must
    // not take their status.
    EXPECT_EQ(MAVO::Sys::waitpid(early), 0);
    EXPECT_EQ(MAVO::Sys::waitpid(during), 0);
}

TEST(SysWaitpidTimeout, CollectsAChildThatEndsInTime)
{
    Log_capture cap(PELOR_LOG_INFO);
    pid_t pid = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/sleep", -1, -1, -1, "sleep", "0.1", (const char*)nullptr);
    // The limit of 30 s is far above the sleep of 0.1 s, so a slow machine doesn't turn this into
    // the timeout case. Both outcomes return 0; the log tells them apart.
    EXPECT_EQ(MAVO::Sys::waitpid_timeout(pid, 30000), 0);
    EXPECT_FALSE(cap.has("timeout, killing child"));
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(SysChildTerminated, RunningThenEnded)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The child ends when the parent closes the pipe.
    pid_t pid = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/cat", p[0], -1, -1, "cat", (const char*)nullptr);
    close(p[0]);
    // A value no exit status can have shows whether the call writes to code while the child is
    // running; it must not.
    int code = 12345;
    EXPECT_FALSE(MAVO::Sys::child_terminated(pid, &code));
    EXPECT_EQ(code, 12345);
    // This is the last write end only if the child didn't inherit a copy. If cat held one itself,
    // it would never see the end of its input and the wait below would fail.
    close(p[1]);
    ASSERT_TRUE(pelor_test::wait_until([&] { return MAVO::Sys::child_terminated(pid, &code); }));
    EXPECT_EQ(code, 0);

    pid = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/sh", -1, -1, -1, "sh", "-c", "exit 42", (const char*)nullptr);
    ASSERT_TRUE(pelor_test::wait_until([&] { return MAVO::Sys::child_terminated(pid, &code); }));
    // The exit status is stored negated, 42 as -42, while a normal end stays 0.
    EXPECT_EQ(code, -42);
}

TEST(SysReapChildProcesses, CollectsEveryEndedChild)
{
    pid_t a = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/true", -1, -1, -1, "true", (const char*)nullptr);
    pid_t b = pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/bin/false", -1, -1, -1, "false", (const char*)nullptr);
    // Both children must have ended before the reaping call, otherwise a running one could be left
    // out and the checks below would depend on timing.
    auto zombie = [](pid_t pid) {
        auto s = pelor_test::try_read_file("/proc/" + std::to_string(pid) + "/stat");
        return s && s->find(") Z ") != std::string::npos;
    };
    ASSERT_TRUE(pelor_test::wait_until([&] { return zombie(a) && zombie(b); }));
    Log_capture cap(PELOR_LOG_NOTE);
    pelor_reap_child_processes();
    // The kernel removes a child's /proc entry only once its status has been collected, so a file
    // that can't be read means the child was reaped.
    EXPECT_FALSE(pelor_test::try_read_file("/proc/" + std::to_string(a) + "/stat"));
    EXPECT_FALSE(pelor_test::try_read_file("/proc/" + std::to_string(b) + "/stat"));
}

// Runs a step of its own before the program starts. The variable it sets must show up in the
// program, and its result decides whether the program is started at all.
class Preparing_launcher : public MAVO::Sys::Launcher {
public:
    Preparing_launcher(const std::string& path, int result) : Launcher(path), m_result(result) {}
    int child_preparation() override
    {
        setenv("T3_PREPARED", "yes", 1);
        return m_result;
    }

private:
    int m_result;
};

TEST(SysLauncher, RunsArgumentsAfterPreparation)
{
    Temp_dir dir;
    int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Preparing_launcher ok("/bin/sh", 0);
    ok.push("-c");
    // For sh -c the argument after the script becomes $0, so the three pushes must arrive in this
    // order. The output joins the prepared variable, $0 and the umask: "yes arg zero 0022".
    ok.push("echo \"$T3_PREPARED $0 $(umask)\"; exit 5");
    ok.push("arg zero");
    int fds[] = {-1, fd, fd};
    EXPECT_EQ(MAVO::Sys::waitpid(ok.launch(fds, 3)), 5);
    close(fd);
    EXPECT_EQ(read_file(dir / "out"), "yes arg zero 0022\n");

    // /bin/true would exit with 0, so 79 shows that it never ran. The refusal arrives as a child's
    // exit code, the same one as for a failed exec below, and not as a failed launch.
    Preparing_launcher refused("/bin/true", -1);
    EXPECT_EQ(MAVO::Sys::waitpid(refused.launch(fds, 0)), 79);

    Preparing_launcher missing("/nonexistent/t3-launch", 0);
    EXPECT_EQ(MAVO::Sys::waitpid(missing.launch(fds, 0)), 79);
}

namespace {

// True once a process whose parent is this one exists.
bool have_child()
{
    const std::string me = std::to_string(getpid());
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string stat;
        if (auto t = pelor_test::try_read_file(e.path() / "stat"))
            stat = *t;
        // The command name may itself contain spaces and parentheses, so the last ')' is taken as
        // its end. From "12 (a) b) S 7 ..." the text after it is "S 7 ...", which gives state S
        // and parent 7. Entries without such a file are skipped.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me)
            return true;
    }
    return false;
}

}  // namespace

// A child whose exec fails reports it and ends although another thread of the parent held the
// log's lock at the fork: between fork and exec it takes no lock (a child that logged the usual
// way would wait for that lock forever).
TEST(SysExecvx, FailedExecIsReportedWhileAnotherThreadHoldsTheLog)
{
    struct Case {
        const char* what;
        // Starts the missing program with the given descriptor as its standard output and error,
        // and returns the child's pid.
        std::function<pid_t(int)> start;
    };
    const std::vector<Case> cases = {
        {"pelor_sys_execlx",
         [](int fd) {
             return pelor_sys_execlx(PELOR_EXEC_DEFAULT, "/nonexistent/t6-prog", -1, fd, fd, "t6-prog",
                                     (const char*)nullptr);
         }},
        {"Launcher",
         [](int fd) {
             MAVO::Sys::Launcher l("/nonexistent/t6-prog");
             l.set_environment({"T6=1"});
             int fds[] = {-1, fd, fd};
             return l.launch(fds, 3);
         }},
    };
    for (const auto& c : cases) {
        Temp_dir dir;
        const std::string log = dir / "log";
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        pid_t pid = -1;
        {
            // The lock is taken before the start, so the child's copy of the memory has it locked
            // by a thread that doesn't exist in the child.
            pelor_test::Log_held held;
            // The parent's own line after the fork waits for the lock; it is let go once the
            // child exists.
            std::thread release([&held] {
                // Any child of this process ends this wait, so a leftover one would release the
                // lock before the fork. Each round therefore collects its child before the next
                // begins.
                pelor_test::wait_until(have_child, std::chrono::seconds(60));
                held.release();
            });
            pid = c.start(fd);
            // The thread uses held by reference and must be finished before the block destroys it.
            release.join();
        }
        ASSERT_GT(pid, 0) << c.what;
        int status = 0;
        // Polling with WNOHANG turns a hanging child into a test failure instead of a hanging
        // test. waitpid returns 0 while the child runs, so status is valid only once it returns
        // the pid.
        bool ended = pelor_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
        // A hung child is killed and collected before the ASSERT below can leave the test.
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        close(fd);
        ASSERT_TRUE(ended) << c.what << ": the child hangs";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 79) << c.what;
        EXPECT_NE(read_file(log).find(" E exec /nonexistent/t6-prog failed: No such file or directory\n"), std::string::npos)
            << c.what << ": " << read_file(log);
    }
}

TEST(SysMaskSigs, NestsAndRestoresThePreviousMask)
{
    sigset_t before, inside, after;
    // Without a new set the call changes nothing and only reads the current mask.
    sigprocmask(SIG_SETMASK, nullptr, &before);
    mask_sigs();
    // The calls are counted: two masks and one unmask leave a depth of 1, with SIGTERM still
    // blocked; the second unmask reaches 0 and restores the mask.
    mask_sigs();
    unmask_sigs();
    sigprocmask(SIG_SETMASK, nullptr, &inside);
    EXPECT_EQ(sigismember(&inside, SIGTERM), 1);  // the inner unmask only counts
    EXPECT_EQ(sigismember(&inside, SIGINT), 0);
    unmask_sigs();
    sigprocmask(SIG_SETMASK, nullptr, &after);
    // Compared with the state before and not with "unblocked", since the test may have been
    // started with SIGTERM blocked.
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

TEST(SysDaemonize, DetachesIntoTheRootDirectoryWithTheLogFile)
{
    Temp_dir dir;
    std::string report = dir / "report";
    std::string log = dir / "daemon.log";
    // Old text in the file shows whether the detach starts the log afresh; it must be gone at the
    // end.
    write_file(log, "old content\n");
    int st = run_in_child([&] {
        pelor_sys_daemonize(log.c_str());
        // Only the detached grandchild gets here.
        char cwd[PATH_MAX];
        // The first figure is 1 when the process leads its own session. umask can only be read by
        // setting it; the old value, octal 022, is printed in decimal as 18.
        std::string text = std::to_string(getsid(0) == getpid()) + " " + (getcwd(cwd, sizeof(cwd)) ? cwd : "?") +
                           " " + std::to_string(umask(0)) + " " + link_target("/proc/self/fd/0");
        // Written under another name and then renamed, so that the polling parent never reads a
        // half-written report.
        pelor_test::write_file(report + ".tmp", text);
        rename((report + ".tmp").c_str(), report.c_str());
        _exit(0);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);  // the parent side
    // The foreground's exit says nothing about how far the daemon has got, so the report is waited
    // for.
    ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(report).has_value(); }));
    EXPECT_EQ(read_file(report), "1 / 18 /dev/null");  // umask 022
    std::string text = read_file(log);
    EXPECT_EQ(text.find("old content"), std::string::npos);
    EXPECT_NE(text.find("will split this log file every size: "), std::string::npos);
}

}  // namespace

// A caller that reads the daemon's start through a pipe sees the end of it once the foreground
// has exited, while the daemon lives on; what the daemon writes goes to its log or nowhere.
TEST(SysDaemonize, LeavesNoneOfTheCallersDescriptorsOpen)
{
    struct Case {
        const char* name;
        bool log_given;   // the log file handed to the detach
        bool log_bound;   // a log file bound before the detach (mavo-dbmond does this)
        const char* err;  // what standard error is afterwards: "log", "bound" or "null"
    };
    const Case cases[] = {
        {"no log", false, false, "null"},
        {"log given", true, false, "log"},
        {"log bound before", false, true, "bound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Temp_dir dir;
        const std::string report = dir / "report", log = dir / "daemon.log", bound = dir / "bound.log";
        int p[2];
        ASSERT_EQ(0, pipe(p));
        int st = run_in_child([&] {
            // Standard output and error become the only write ends in this process once the pipe's
            // own numbers are closed, so the detach alone decides whether the pipe stays open.
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            if (c.log_bound)
                MAVO::log.append_to_file(bound.c_str());
            printf("before detach\n");  // still buffered: must reach the caller once, not twice
            pelor_sys_daemonize(c.log_given ? log.c_str() : nullptr);
            const std::string text = link_target("/proc/self/fd/1") + " " + link_target("/proc/self/fd/2") + " " +
                                     std::to_string(getpid());
            pelor_test::write_file(report + ".tmp", text);
            rename((report + ".tmp").c_str(), report.c_str());
            // The daemon stays alive on purpose: if it exited, its descriptors would close anyway
            // and the end of the pipe would prove nothing.
            for (;;)
                pause();
            return 0;
        });
        // The parent's own write end has to go too, or the read below would never report the end.
        close(p[1]);
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        ASSERT_TRUE(pelor_test::wait_until([&] { return pelor_test::try_read_file(report).has_value(); }));
        const std::string text = read_file(report);
        // The report reads "<fd 1> <fd 2> <pid>", so the text after the last space is the pid and
        // the rest is compared as a whole.
        const pid_t daemon = std::stoi(text.substr(text.rfind(' ') + 1));
        const std::string err = std::string(c.err) == "log" ? log : std::string(c.err) == "bound" ? bound : "/dev/null";
        EXPECT_EQ(text.substr(0, text.rfind(' ')), "/dev/null " + err);

        // The end of the pipe, with the daemon still running.
        std::string got;
        // The read end doesn't block, so read gives -1 while a writer still exists and nothing is
        // waiting, and 0 only when the last write end is closed. Just the 0 ends the wait, and
        // bytes that arrive before it are kept.
        bool ended = pelor_test::wait_until(
            [&] {
                char buf[256];
                ssize_t n = read(p[0], buf, sizeof buf);
                if (n > 0)
                    got.append(buf, size_t(n));
                return n == 0;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(ended);
        EXPECT_EQ(got, "before detach\n");
        // Signal 0 confirms that the daemon outlived the end of the pipe. It waits in an endless
        // loop, so it must then be killed explicitly.
        EXPECT_EQ(0, kill(daemon, 0));
        kill(daemon, SIGKILL);
        close(p[0]);
    }
}
