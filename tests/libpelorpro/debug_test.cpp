// The log line, its levels, rotation shared between processes, redirection and the dumps.
#include "mavo/debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "null_device.h"

namespace {

// The tests create files in this directory but never the directory itself, so it must exist and be
// writable before they run.
const std::string LOG_DIR = "/var/log/mavo/1";

// A file that cannot be opened gives an empty string, so a missing log and an empty log look the
// same to the caller.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newlines are dropped. Text that ends in a newline gives no extra empty element, and a last
// line without one is still returned.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Runs body in a forked child whose log goes to a fresh file; returns what the file holds.
std::string logged(const std::function<void()>& body, const std::string& name = "unit.txt")
{
    std::string path = LOG_DIR + "/" + name;
    // What an earlier run left under this name must not be taken for output of this body.
    unlink(path.c_str());
    // The body changes the global log and the environment. In a child these changes end with it,
    // so every test starts from the parent's untouched state. For the same reason a failed
    // expectation inside a body would not reach the parent: bodies only write, and the checks run
    // on the returned text.
    pid_t pid = fork();
    if (pid == 0) {
        MAVO::log.to_file(path.c_str(), true);
        body();
        fflush(stderr);
        // _exit skips static destructors and exit handlers, so the log's destructor adds nothing
        // to the file. A body that wants the destructor to run calls exit itself.
        _exit(0);
    }
    int status = 0;
    // The file is read only after the child has ended, when all its lines have been written.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return slurp(path);
}

// The lines after "will split..." that to_file itself writes.
std::vector<std::string> body_lines(const std::string& text)
{
    std::vector<std::string> out;
    for (auto& l : lines_of(text))
        if (l.find("will split this log file") == std::string::npos)
            out.push_back(l);
    return out;
}

// Text is streamed into ss and then sent out by log(). It is used only inside a forked child, so
// nothing streamed there stays behind in the parent.
MAVO::Log_func flog("", "");

}  // namespace

TEST(Log, LineLayout)
{
    auto lines = body_lines(logged([] {
        // The most talkative level used in these tests, so that no line below is filtered out.
        MAVO::log.set_level(PELOR_LOG_VERBOSE);
        MAVO::log.printf(PELOR_LOG_NOTE, "plain %d", 1);
        MAVO::log.printf(PELOR_LOG_ERR, "severe");
        MAVO::log.printf(PELOR_LOG_IO, "io line");
        MAVO::log.set_prefix("pfx%d", 7);
        MAVO::log.printf(PELOR_LOG_IO, "io with prefix");
        // From here a severe line carries SEV in place of the ordinary prefix, while the verbose
        // line after it still carries pfx7.
        MAVO::log.set_prefix_severe("SEV");
        MAVO::log.printf(PELOR_LOG_WARN, "warned");
        MAVO::log.printf(PELOR_LOG_VERBOSE, "chatty");
        flog.ss << "a\nb";
        flog.log(PELOR_LOG_NOTE);
        // The line expected for this message starts with c, which shows that the previous log()
        // call emptied the stream.
        flog.ss << "c\rd\ne";
        flog.log(PELOR_LOG_NOTE);
    }));
    // The pid is the one of the process that built the log object (here the test program before
    // it entered its sandbox), so only its form is checked.
    const std::string pre = R"(^[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{4} \[\d+\] )";
    // The texts without the timestamp and pid. IO lines have no level letter, and a streamed
    // message ends at its first newline or carriage return, so "a\nb" leaves only a.
    const std::vector<std::string> expected = {
        "N plain 1", "E severe", "io line", "pfx7 io with prefix", "W SEV warned", "V pfx7 chatty", "N pfx7 a", "N pfx7 c",
    };
    // Fatal on a mismatch, because the loop below indexes lines by the size of expected.
    ASSERT_EQ(expected.size(), lines.size());
    for (size_t i = 0; i < expected.size(); i++) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(lines[i], m, std::regex(pre))) << lines[i];
        // m.length() is the length of the matched header, so the rest is compared whole. If the
        // header did not match, it is 0 and the complete line is compared, which fails as well.
        EXPECT_EQ(expected[i], lines[i].substr(m.length())) << lines[i];
    }
}

TEST(Log, LongLineIsCutWithEllipsis)
{
    auto lines = body_lines(logged([] { MAVO::log.printf(PELOR_LOG_NOTE, "%s", std::string(3000, 'x').c_str()); }));
    ASSERT_EQ(1u, lines.size());
    // The limit covers the whole line with its header, not just the 3000 characters of the
    // message. The dots are its last three characters, at 2044 to 2046.
    EXPECT_EQ(2047u, lines[0].size());
    EXPECT_EQ("...", lines[0].substr(2044));
}

TEST(Log, EachLineIsOneWrite)
{
    // Processes share a log opened for appending: a line must reach it in one write, or
    // another process's line can land inside it. A datagram socket as stderr, set up as a
    // daemon's log is, keeps every write apart.
    pid_t pid = fork();
    if (pid == 0) {
        int sv[2];
        // SOCK_SEQPACKET keeps record boundaries: one write to descriptor 2 arrives as one recv on
        // sv[1]. The exit codes 2, 3 and 4 tell the parent which step failed, since a child cannot
        // report through the test framework.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0 || dup2(sv[0], 2) < 0)
            _exit(2);
        // stderr as a daemon has it: unbuffered from the start, then set up by the log.
        setvbuf(stderr, nullptr, _IONBF, 0);
        MAVO::log.start("unit", "UNIT", "now", false);
        MAVO::log.set_level(PELOR_LOG_NOTE);
        MAVO::log.printf(PELOR_LOG_NOTE, "first line");
        MAVO::log.printf(PELOR_LOG_WARN, "second %s", "line");
        // Whatever start wrote first, then exactly one record per line.
        std::vector<std::string> records;
        char rec[4096];
        // Writer and reader are the same process, so the records are already queued. Without
        // MSG_DONTWAIT the last recv would block forever, as the sending end is still open here.
        for (ssize_t n; (n = recv(sv[1], rec, sizeof rec, MSG_DONTWAIT)) > 0;)
            records.emplace_back(rec, (size_t)n);
        if (records.size() < 2)
            _exit(3);
        for (size_t i = 0; i < 2; i++) {
            const std::string want = i == 0 ? "N first line\n" : "W second line\n";
            // Counted from the end, because start may write any number of records first: i = 0
            // picks the last but one, i = 1 the last.
            const std::string& got = records[records.size() - 2 + i];
            // The 20 extra bytes stand for the timestamp and pid, so a record that holds only the
            // message text fails: header and text must come in the same write. The size test also
            // runs first to keep the subtraction in compare from wrapping below zero.
            if (got.size() < want.size() + 20 || got.compare(got.size() - want.size(), std::string::npos, want) != 0)
                _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Log, LevelFilterAndNames)
{
    struct Case {
        const char* name;
        pelor_log_level_t level;
    };
    // Case does not matter in a name. The names of severe levels and unknown names all give NOTE,
    // so a name cannot make the log quieter than that.
    for (const Case& c : std::vector<Case>{{"note", PELOR_LOG_NOTE}, {"ON", PELOR_LOG_NOTE}, {"info", PELOR_LOG_INFO},
                                            {"dbg", PELOR_LOG_DBG}, {"Debug", PELOR_LOG_DBG}, {"io", PELOR_LOG_IO},
                                            {"VERBOSE", PELOR_LOG_VERBOSE}, {"ERR", PELOR_LOG_NOTE},
                                            {"warn", PELOR_LOG_NOTE}, {"bogus", PELOR_LOG_NOTE}})
        EXPECT_EQ(c.level, MAVO::Log::level_from_str(c.name)) << c.name;

    auto lines = body_lines(logged([] {
        MAVO::log.set_level("info");
        MAVO::log.printf(PELOR_LOG_INFO, "info passes");
        MAVO::log.printf(PELOR_LOG_DBG, "debug filtered");
        MAVO::log.printf(PELOR_LOG_IO, "io always");
        // Unlike set_level, this call logs a notice of the switch, which is one of the four lines
        // expected below.
        MAVO::log.set("debug", false);
        MAVO::log.printf(PELOR_LOG_DBG, "debug passes");
        MAVO::log.printf(PELOR_LOG_VERBOSE, "verbose filtered");
        // DISABLED stops even errors, so the last message leaves no line.
        MAVO::log.set_level(PELOR_LOG_DISABLED);
        MAVO::log.printf(PELOR_LOG_ERR, "off means off");
    }));
    // The info line, the IO line, the switch notice and the debug line. The two filtered messages
    // and the one after DISABLED must be missing.
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("I info passes"));
    EXPECT_NE(std::string::npos, lines[1].find("io always"));
    EXPECT_NE(std::string::npos, lines[2].find("N Switching log level to DEBUG"));
    EXPECT_NE(std::string::npos, lines[3].find("D debug passes"));
}

TEST(Log, StartChoosesLevelFromModuleThenAll)
{
    struct Case {
        const char* module_value;
        const char* all_value;
        const char* expected;
    };
    // The first case sets both variables and the module's own one wins. The third leaves the
    // module's unset, so the general one decides, and with neither set the level is NOTE.
    for (const Case& c : std::vector<Case>{{"verbose", "info", "VERBOSE"}, {nullptr, nullptr, "NOTE"},
                                            {nullptr, "info", "INFO"}, {"", "dbg", "DEBUG"}}) {
        std::string text = logged([&] {
            // A null entry means that the variable is not set at all; setenv must not be given a
            // null value. The variables are set in the child, so one case cannot leak into the
            // next.
            if (c.module_value)
                setenv("PELOR_DBG_MOD_mavocmd", c.module_value, 1);
            if (c.all_value)
                setenv("PELOR_DBG_MOD_ALL", c.all_value, 1);
            setenv("PELOR_MAVO_PUBADDR", "10.1.2.3", 1);
            MAVO::log.start("/usr/lib/mavo/bin/mavocmd", "mavocmd", "12/19/26 10:00", false);
        });
        // The address in the banner is the one put into PELOR_MAVO_PUBADDR above. The pid that
        // follows varies, so the expected text stops before it.
        std::string banner = std::string("N /usr/lib/mavo/bin/mavocmd 9.tq6 (main built 12/19/26 10:00) on 10.1.2.3 pid ");
        EXPECT_NE(std::string::npos, text.find(banner)) << text;
        EXPECT_NE(std::string::npos, text.find(std::string("log level ") + c.expected)) << text;
    }
}

TEST(Log, UpdateLevelFollowsTheSetting)
{
    auto lines = body_lines(logged([] {
        setenv("PELOR_DBG_MOD_pelorprod", "note", 1);
        MAVO::log.start("pelorprod", "pelorprod", "d", false);
        MAVO::log.printf(PELOR_LOG_INFO, "hidden");
        // Changing the variable does nothing by itself: the level moves only when update_level
        // reads the setting again.
        setenv("PELOR_DBG_MOD_pelorprod", "info", 1);
        MAVO::log.update_level();
        MAVO::log.printf(PELOR_LOG_INFO, "shown");
    }));
    // The banner from start, the switch notice and the shown line. The hidden message was logged
    // while the level was still NOTE.
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[1].find("N Switching log level to INFO"));
    EXPECT_NE(std::string::npos, lines[2].find("I shown"));
}

TEST(Log, WarnAtExitAndTee)
{
    std::string tee_path = LOG_DIR + "/tee.txt";
    std::string text = logged([&] {
        FILE* tee = fopen(tee_path.c_str(), "w");
        // The last argument is true here and false in the other tests that call start. It goes
        // with the termination line that is expected when the process exits.
        MAVO::log.start("prog", "", "d", true);
        MAVO::log.tee_on(tee, PELOR_LOG_NOTE);
        MAVO::log.printf(PELOR_LOG_NOTE, "copied");
        MAVO::log.printf(PELOR_LOG_IO, "not copied");
        // The tee must be off before the file is closed, or a later line could be written to a
        // closed FILE.
        MAVO::log.tee_off();
        fclose(tee);
        exit(0);  // runs the log's destructor
    });
    EXPECT_NE(std::string::npos, text.find("process "));
    EXPECT_NE(std::string::npos, text.find(" terminating"));
    // The match covers the whole file, so it also proves that the IO line was not copied. A copied
    // line has the pid and level but no timestamp.
    EXPECT_TRUE(std::regex_match(slurp(tee_path), std::regex(R"(\[\d+\] N copied\n)"))) << slurp(tee_path);
}

TEST(Log, BufferUntilRedirect)
{
    std::string path = LOG_DIR + "/runtime.txt";
    pid_t pid = fork();
    if (pid == 0) {
        // Lines logged from here on are held back until the redirect below, and must then come out
        // ahead of the later ones.
        MAVO::log.buffer_until_redirect();
        MAVO::log.printf(PELOR_LOG_NOTE, "early line");
        MAVO::log.redirect_silent_clear(path);
        MAVO::log.printf(PELOR_LOG_NOTE, "late line");
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    auto lines = lines_of(slurp(path));
    // Exactly two lines: the redirect writes no note of its own. The test does not remove the file
    // first, so lines of an earlier run would be counted here if the redirect did not clear them.
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("N early line"));
    EXPECT_NE(std::string::npos, lines[1].find("N late line"));
}

TEST(Log, RedirectAppendsOrRotatesBySize)
{
    // 20971520 is 20 * 1024 * 1024. A file of exactly that size is still appended to, and one byte
    // more makes it rotate.
    for (long size : {20971520L, 20971521L}) {
        std::string path = LOG_DIR + "/redir.txt";
        // A .prev left by an earlier run would make the first size look as if it had rotated.
        unlink((path + ".prev").c_str());
        {
            std::ofstream out(path, std::ios::trunc);
            out << std::string(size, 'o');
        }
        pid_t pid = fork();
        if (pid == 0) {
            // No line is logged afterwards: at this size the next line would rotate anyway.
            MAVO::log.redirect(path, true, "", "", false);
            _exit(0);
        }
        int status;
        waitpid(pid, &status, 0);
        struct stat st;
        if (size == 20971520L) {
            EXPECT_FALSE(exists(path + ".prev"));
            ASSERT_EQ(0, stat(path.c_str(), &st));
            // The three extra bytes are the blank lines that separate the old contents from what
            // follows.
            EXPECT_EQ(size + 3, st.st_size);
            std::string text = slurp(path);
            EXPECT_TRUE(text.compare(size, 3, "\n\n\n") == 0);
        } else {
            // Over the limit, the old file moves to .prev with its full size, and a new empty file
            // takes its name with no separator.
            ASSERT_EQ(0, stat((path + ".prev").c_str(), &st));
            EXPECT_EQ(size, st.st_size);
            ASSERT_EQ(0, stat(path.c_str(), &st));
            EXPECT_EQ(0, st.st_size);
        }
    }
}

// A log pointed at a device (a caller that wants the lines gone) leaves the device's mode alone;
// the log's own files get 0644.
TEST(Log, RedirectSetsTheModeOfItsOwnFileOnly)
{
    const std::string dir = "/var/lib/mavo/debug-test-dev";
    const std::string null = pelor_test::make_null_device(dir);
    const std::string own = LOG_DIR + "/mode.txt";
    unlink(own.c_str());
    // The mode given to open applies only to a new file, hence the unlink above. The file starts
    // at 0600, so the 0644 checked later must have been set by the log. A failed open gives -1,
    // which makes close fail too, so this one check covers both calls.
    ASSERT_EQ(close(open(own.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    for (const std::string& path : {null, own}) {
        pid_t pid = fork();
        if (pid == 0) {
            MAVO::log.to_file(path.c_str(), false);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
    }
    struct stat st {};
    ASSERT_EQ(stat(null.c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    umount2(dir.c_str(), MNT_DETACH);
}

// The log directory belongs to the service account while root writes there: a link planted at
// the log's name (before the start, or in place of the live file while the log runs) is never
// written through and its target keeps its mode and contents; the lines stay on the log it had.
TEST(Log, PlantedLinkAtTheLogsNameIsNotFollowed)
{
    // The target lies outside the log directory, with mode 0600 and known contents, so that either
    // a chmod or a write through the link would show.
    const std::string target = "/var/lib/mavo/debug-test-secret";
    const std::string path = LOG_DIR + "/planted.txt";
    const std::string kept = LOG_DIR + "/planted-kept.txt";
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    const std::vector<Case> cases{
        {"to_file", [&] { MAVO::log.to_file(path.c_str(), false); }},
        {"to_file truncating", [&] { MAVO::log.to_file(path.c_str(), true); }},
        {"redirect", [&] { MAVO::log.redirect(path, true, "", "", false); }},
        {"reopen after the live file was replaced",
         [&] {
             // The log runs on its own file; the link replaces it and the next line reopens.
             MAVO::log.to_file(kept.c_str(), true);
             // The log's descriptor still refers to the removed file, so the switch goes unnoticed
             // until the next line is logged, which happens after this body returns.
             unlink(kept.c_str());
             symlink(target.c_str(), kept.c_str());
         }},
    };
    for (const Case& c : cases) {
        // Each case starts clean. unlink removes a link itself and not what it points to, so the
        // target needs its own call.
        unlink(target.c_str());
        unlink(path.c_str());
        unlink(kept.c_str());
        {
            // O_EXCL makes the open fail if anything is still at this name, so the mode and
            // contents checked later are surely the ones set here.
            int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "secret\n", 7), 7);
            close(fd);
        }
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        pid_t pid = fork();
        if (pid == 0) {
            c.body();
            // Opening the log is not the whole test: these lines give it the chance to write, or
            // to reopen its file by name, while the link is in place.
            for (int i = 0; i < 5; i++)
                MAVO::log.printf(PELOR_LOG_NOTE, "a line that must not reach the target %d", i);
            fflush(stderr);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        // The log gives its own files 0644, so a followed link would show up here even if no line
        // had been written.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        EXPECT_EQ(slurp(target), "secret\n") << c.name;
        // lstat looks at the link itself where stat would look at its target. It must still be a
        // link, so the log did not put a file of its own in its place.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
    }
    unlink(target.c_str());
    unlink(path.c_str());
    unlink(kept.c_str());
}

TEST(Log, RotationKeepsTheConfiguredNumberOfFiles)
{
    struct Case {
        const char* num;
        std::vector<std::string> kept;
        std::vector<std::string> gone;
    };
    // The number counts the rotated files beside the live one: 3 keeps .prev, .prev.1 and .prev.2.
    // Zero and negative values both end up keeping two.
    for (const Case& c : std::vector<Case>{{"3", {".prev", ".prev.1", ".prev.2"}, {".prev.3"}},
                                            {"0", {".prev", ".prev.1"}, {".prev.2"}},
                                            {"-4", {".prev", ".prev.1"}, {".prev.2"}}}) {
        // The number is part of the name, so files kept by one case cannot be mistaken for those
        // of another.
        std::string name = std::string("rot") + c.num + ".txt";
        std::string path = LOG_DIR + "/" + name;
        logged(
            [&] {
                // At about 50 bytes a line some four lines fit into one file, so 30 lines rotate
                // more often than the largest number of files kept.
                setenv("PELOR_DBG_MAX_LOGFILE_SIZE", "200", 1);
                setenv("PELOR_DBG_MAX_LOGFILE_NUM", c.num, 1);
                MAVO::log.to_file(path.c_str(), true);
                // Each line is ~50 bytes; five rotations at least.
                for (int i = 0; i < 30; i++)
                    MAVO::log.printf(PELOR_LOG_NOTE, "line %03d with some padding", i);
            },
            name);
        EXPECT_TRUE(exists(path));
        for (auto& s : c.kept)
            EXPECT_TRUE(exists(path + s)) << c.num << s;
        for (auto& s : c.gone)
            EXPECT_FALSE(exists(path + s)) << c.num << s;
        // The lock file used for rotating must not outlive it.
        EXPECT_FALSE(exists(path + ".lock"));
    }
}

TEST(Log, FullDiskLosesNoLineSilently)
{
    // A log disk of four pages: the filler takes every page the log file does not hold, so the
    // log's lines fill its one page, the one that reaches past it lands in part, the next not
    // at all; once the filler is gone the next line must own up to every line lost.
    const std::string dir = "/var/log/mavo/full", path = dir + "/unit.txt", filler = dir + "/filler";
    const int filled = 4;
    pid_t pid = fork();
    if (pid == 0) {
        mkdir(dir.c_str(), 0755);
        // 16k is four pages of 4096 bytes. The small disk is mounted by the child, and exit code 2
        // tells the parent that the mount failed.
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
            _exit(2);
        MAVO::log.to_file(path.c_str(), true);
        // This line makes the log file take its first page before the filler claims the rest.
        MAVO::log.printf(PELOR_LOG_NOTE, "before the disk filled");
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        const std::string block(4096, 'f');
        // Ends when write returns -1 because no page is left.
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        // Each line is a little over 1500 bytes. Two of them, about 3100 bytes, fit into the 4096
        // byte page behind the earlier text, the third gets only its beginning in, and the fourth
        // finds no room.
        for (int i = 0; i < filled; i++)
            MAVO::log.printf(PELOR_LOG_NOTE, "fill line %d %s", i, std::string(1500, 'x').c_str());
        // Gives the pages back, so the next line can be written and must be preceded by the report
        // of the loss.
        unlink(filler.c_str());
        MAVO::log.printf(PELOR_LOG_NOTE, "after the disk took writes again");
        MAVO::log.printf(PELOR_LOG_NOTE, "and on");
        // The child copies the log off the small disk, and the parent reads only this copy.
        std::ofstream(LOG_DIR + "/full-copy.txt") << slurp(path);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::regex whole(R"(^[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{4} \[\d+\] [A-Z] .*$)");
    // The first group is the number of lost lines, the second the optional remark that the line
    // above was cut off.
    const std::regex report(R"(\] E (\d+) log line\(s\) lost: the log file took no writes \(No space left on device\)(.*)$)");
    auto lines = lines_of(slurp(LOG_DIR + "/full-copy.txt"));
    int whole_fill = 0, reported = -1, cut = 0;
    size_t report_at = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        std::smatch m;
        if (std::regex_search(l, m, report)) {
            EXPECT_EQ(-1, reported) << "reported twice";
            reported = std::stoi(m[1].str());
            // The lines are read in file order, so a cut line has already been counted when the
            // report is reached.
            EXPECT_EQ(cut == 1 ? "; the line above was cut off" : "", m[2].str());
            report_at = i;
            continue;
        }
        // The start of a cut line still has a full header and matches the pattern, so the length
        // and the final x are what tell a whole line from a cut one.
        if (l.find("fill line") != std::string::npos && std::regex_match(l, whole) && l.size() > 1500 &&
            l.back() == 'x') {
            whole_fill++;
        } else if (l.find("fill line") != std::string::npos) {
            cut++;  // the line that landed in part
        } else if (l[0] != '[') {  // the log's own notes about reopening begin with "[pid]:"
            EXPECT_TRUE(std::regex_match(l, whole)) << l;
        }
    }
    // The page held two of the lines whole and the start of the third.
    EXPECT_EQ(2, whole_fill);
    EXPECT_EQ(1, cut);
    // A line that landed in part counts as lost: 4 written less 2 whole gives 2, the cut one and
    // the one that left nothing.
    EXPECT_EQ(filled - whole_fill, reported);
    // Guards the index report_at - 1 below, which would wrap around at 0.
    ASSERT_GT(report_at, 0u);
    EXPECT_NE(std::string::npos, lines[report_at - 1].find("fill line")) << "the cut line stands right above";
    ASSERT_GE(lines.size(), report_at + 3);
    EXPECT_NE(std::string::npos, lines[report_at + 1].find("] N after the disk took writes again"));
    EXPECT_NE(std::string::npos, lines[report_at + 2].find("] N and on"));
}

TEST(Log, SeveralProcessesShareOneRotatingFile)
{
    const std::string path = LOG_DIR + "/shared.txt";
    const int writers = 6, per_writer = 400;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        if (pid == 0) {
            // About 80 lines fit into 4000 bytes, so the 2400 lines of all writers cross the limit
            // many times.
            setenv("PELOR_DBG_MAX_LOGFILE_SIZE", "4000", 1);
            setenv("PELOR_DBG_MAX_LOGFILE_NUM", "1000", 1);  // nothing rotates out of existence
            // Appends instead of truncating: a writer that starts later must not wipe out what the
            // others have already written.
            MAVO::log.append_to_file(path.c_str());
            for (int i = 0; i < per_writer; i++)
                MAVO::log.printf(PELOR_LOG_NOTE, "writer %d line %d", w, i);
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::vector<std::string> files = {path, path + ".prev"};
    // The rotated files are numbered without gaps, so the first missing number ends the search.
    for (int i = 1; exists(path + ".prev." + std::to_string(i)); i++)
        files.push_back(path + ".prev." + std::to_string(i));
    // How often the writers rotate depends on who wins the lock (a writer that loses goes on
    // writing to the file it has); at least one rotation must have happened.
    EXPECT_GE(files.size(), 2u);
    EXPECT_FALSE(exists(path + ".lock"));

    const std::regex line_re(R"(^[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{4} \[\d+\] N writer (\d+) line (\d+)$)");
    std::map<std::string, int> seen;
    for (auto& f : files) {
        for (auto& l : lines_of(slurp(f))) {
            std::smatch m;
            if (l.find(" writer ") == std::string::npos)
                continue;  // rotation notes and banners
            // A line from one writer that landed inside another's would not match the pattern from
            // start to end.
            ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
            seen[m[1].str() + "/" + m[2].str()]++;
        }
    }
    EXPECT_EQ((size_t)writers * per_writer, seen.size());
    for (auto& [key, count] : seen)
        EXPECT_EQ(1, count) << key;
}

TEST(LogDump, HexDump)
{
    unsigned char bytes[20];
    for (int i = 0; i < 20; i++)
        bytes[i] = (unsigned char)('A' + i);
    // Replaces the D with a byte that cannot be printed. It appears as 01 in the hex part and as a
    // dot in the text part.
    bytes[3] = 0x01;
    std::string text = logged([&] {
        MAVO::log.data("none", bytes, 20, false);  // no maximum set: nothing
        setenv("PELOR_DBG_DATA_DUMP_MAX_SIZE", "16", 1);
    });
    EXPECT_EQ(std::string::npos, text.find("none"));

    text = logged([&] {
        setenv("PELOR_DBG_DATA_DUMP_MAX_SIZE", "16", 1);
        // The limit of 16 cuts the 20 bytes after the first row, and the heading gives the number
        // shown, 16. The forced dump ignores the limit and shows all 20.
        MAVO::log.data("cut", bytes, 20, false);
        MAVO::log.data("forced", bytes, 20, true);
    });
    const std::string row1 = "41 42 43 01 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   ABC.EFGHIJKLMNOP\n";
    // The second row has 4 bytes. The 12 missing ones are padded with three spaces each, so the
    // text part stays in the same column.
    const std::string row2 = "51 52 53 54 " + std::string(12 * 3, ' ') + "  QRST\n";
    EXPECT_NE(std::string::npos, text.find("cut:         (16 bytes)\n" + row1 + "... <truncated> ...\n"));
    EXPECT_NE(std::string::npos, text.find("forced:         (20 bytes)\n" + row1 + row2));
}

TEST(LogDump, MultiLine)
{
    std::string text = logged([] {
        MAVO::log.set_level(PELOR_LOG_IO);
        // 15 bytes for the first line and 13 for the second give the 28 in the heading. The size
        // is that of the text before the password is masked.
        MAVO::log.dump_multi_line("request", "mavo_cmd: ping\npassword: pw\n", 5, PELOR_LOG_IO);
        MAVO::log.dump_multi_line("empty", "", 0, PELOR_LOG_IO);
        MAVO::log.dump_multi_line("payload only", "", 9, PELOR_LOG_IO);
        // A text with this setting in it is left out of an ordinary dump, while multi_line_error
        // prints the same text, even with the log disabled.
        MAVO::log.dump_multi_line("chatty", "dbg.log_level: x\n", 0, PELOR_LOG_IO);
        MAVO::log.set_level(PELOR_LOG_DISABLED);
        MAVO::log.multi_line_error("bad", "dbg.log_level: x\n");
    });
    EXPECT_NE(std::string::npos,
              text.find("] \033[01;32mrequest (28 bytes, 5 payload bytes):\nmavo_cmd: ping\npassword: <hidden>\n"
                        "\033[m<--- cut here --->\n"));
    EXPECT_NE(std::string::npos, text.find("] \033[01;32mempty: (empty)\033[m\n"));
    EXPECT_NE(std::string::npos, text.find("] \033[01;32mpayload only: (9 payload bytes)\033[m\n"));
    EXPECT_EQ(std::string::npos, text.find("chatty"));
    EXPECT_NE(std::string::npos, text.find("] \033[40;31;01mbad (17 bytes):\ndbg.log_level: x\n"));
    // The password must not appear anywhere in the log, not just in the dump checked above.
    EXPECT_EQ(std::string::npos, text.find("pw\n"));
}

TEST(LogDump, DumpFile)
{
    std::string path = LOG_DIR + "/dumped.conf";
    // The unnamed stream is destroyed at the end of the statement, so the file is complete before
    // the child reads it.
    std::ofstream(path) << "first\n" << std::string(300, 'l') << "\nnever\n";
    std::string text = logged([&] {
        MAVO::log.dump_file(path.c_str());  // below INFO: nothing
        MAVO::log.set_level(PELOR_LOG_INFO);
        MAVO::log.dump_file(path.c_str());
    });
    EXPECT_NE(std::string::npos, text.find("I contents of " + path + ":\nfirst\n"));
    // A line longer than the reader's limit ends the dump.
    EXPECT_EQ(std::string::npos, text.find(std::string(300, 'l')));
    // The long line is not merely skipped: the short line behind it is missing too.
    EXPECT_EQ(std::string::npos, text.find("never"));
}

TEST(LogDump, ExecMasksSecrets)
{
    struct Case {
        std::vector<const char*> argv;
        std::string text;
    };
    // A value is masked when it follows a password option as its own argument, or when it stands
    // behind data= or password= inside one. A password option at the end has nothing to mask, and
    // metadata=ok stays, since data= there is only the tail of a longer word. An argument with a
    // space is quoted, and each one is followed by a space.
    const std::vector<Case> cases = {
        {{"/usr/bin/prog", "-u", "bob", "-p", "s3cret", "x"}, "/usr/bin/prog -u bob -p XXXXXX x "},
        {{"prog", "two words", "-p"}, "prog 'two words' -p "},
        {{"prog", "--password", "pw", "-password", "pw2"}, "prog --password XXXXXX -password XXXXXX "},
        {{"spicy", "-h", "127.0.0.1", "-w", "t1ck3t"}, "spicy -h 127.0.0.1 -w XXXXXX "},
        {{"qemu-img", "--object", "secret,id=sec0,data=topsecret", "password=pw", "--image-opts"},
         "qemu-img --object secret,id=sec0,data=XXXXXX password=XXXXXX --image-opts "},
        {{"prog", "metadata=ok"}, "prog metadata=ok "},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = c.argv;
        // command_text gets no count, so the list needs a closing null, as in a call to execv.
        argv.push_back(nullptr);
        EXPECT_EQ(c.text, MAVO::Log::command_text(argv.data()));
    }
}

TEST(LogDump, ChildLevels)
{
    std::string text = logged([] {
        const char* brctl[] = {"/usr/sbin/brctl", "show", nullptr};
        const char* other[] = {"/bin/other", nullptr};
        // Starts at a value that none of the calls should give back, so a printed 0 shows that it
        // was really set.
        int code = -1;
        MAVO::log.set_level(PELOR_LOG_INFO);
        // The pids are made up, and no process is started. The level of the start line depends on
        // the program, INFO for this one and NOTE for the other, and the end is logged by pid
        // alone.
        MAVO::log.exec(101, brctl);
        MAVO::log.child_terminated(101, 0, &code);  // exit 0 at INFO
        MAVO::log.printf(PELOR_LOG_NOTE, "code %d", code);
        MAVO::log.exec(102, brctl);
        // A wait status holds the exit code in its second byte, so 20 << 8 means a normal exit
        // with 20.
        MAVO::log.child_terminated(102, 20 << 8, &code);  // exit 20 raises to WARN
        MAVO::log.printf(PELOR_LOG_NOTE, "code %d", code);
        MAVO::log.exec(103, other);
        // A wait status with just a signal number in its low bits means that the signal killed the
        // child. The code handed back is then 70, not the signal number.
        MAVO::log.child_terminated(103, SIGKILL, &code);
        MAVO::log.printf(PELOR_LOG_NOTE, "code %d", code);
    });
    auto lines = body_lines(text);
    std::vector<std::string> expected = {
        "I Executing pid 101: /usr/sbin/brctl show ",
        "I child exited, 101: exit code 0",
        "N code 0",
        "I Executing pid 102: /usr/sbin/brctl show ",
        "W child exited, 102: exit code 20",
        "N code 20",
        "N Executing pid 103: /bin/other ",
        "E child 103 has exited with Killed (9)",
        "N code 70",
    };
    ASSERT_EQ(expected.size(), lines.size()) << text;
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_NE(std::string::npos, lines[i].find(expected[i])) << lines[i];
}

// Threads of one program start and collect children at once (a node service's report threads
// beside its main loop): each child's end is logged at the level its start chose, and the
// table of levels survives them all.
TEST(LogDump, ChildLevelsFromSeveralThreadsAtOnce)
{
    constexpr int threads = 4, children = 2000;
    std::string text = logged([] {
        MAVO::log.set_level(PELOR_LOG_NOTE);
        // Holds every thread until all four are running, so that their calls overlap instead of
        // following one another.
        std::latch together(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([t, &together] {
                const char* other[] = {"/bin/other", nullptr};
                together.arrive_and_wait();
                for (int i = 0; i < children; ++i) {
                    // Each thread has its own range of 2000 pids, thread 1 from 102000 on, so no
                    // two children share an entry in the table.
                    const pid_t pid = 100000 + t * children + i;
                    MAVO::log.exec(pid, other);
                    // The caller may pass null when it has no use for the exit code.
                    MAVO::log.child_terminated(pid, 0, nullptr);
                }
            });
        }
        // The threads use the latch by reference, and the child exits as soon as this body
        // returns, so all of them must finish first.
        for (auto& th : pool)
            th.join();
    });
    // An end whose level was lost would be logged at INFO, below the log's level.
    size_t ends = 0;
    for (auto& l : lines_of(text))
        ends += l.find("N child exited, ") != std::string::npos;
    EXPECT_EQ(ends, size_t(threads * children));
}

TEST(LogDump, StackTrace)
{
    std::string text = logged([] { MAVO::log.stack_trace(); });
    // The frames depend on the build, so only the heading and the indent of the first frame are
    // checked.
    EXPECT_NE(std::string::npos, text.find("Call stack:\n    "));
}
