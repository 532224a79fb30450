// mavo-dbmond's rules that need no second node: its command line, the lock test, the database
// log rotation, and the touch rules under an injected clock (real touches of 20 or 90 s cannot
// be had here).
#include "db_monitor.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mavo/pelorprod.h"
#include "tools_itest_util.h"

using namespace tools_test;

namespace {

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

const std::string usage = pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/tools/dbmond_usage.txt");

TEST(Db_monitor_command_line, OptionsAndTheirErrors)
{
    pelor_test::write_service_settings();
    pelor_test::Temp_dir dir("dbmond-lock");
    ASSERT_EQ(0, mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "mode=0755"));  // the lock test on tmpfs
    struct Case {
        std::vector<std::string> args;
        Env env;
        int status;
        std::string out;       // exact standard output, when not empty
        std::string err_has;   // part of standard error ("" for none)
        std::string err_lacks;
    };
    const Env no_uuid = {{"MAVO_SERVER_UUID", "no-server-uuid"}, {"PELOR_MAVO_PUBADDR", "10.1.2.3"}};
    const std::vector<Case> cases = {
        {{"-x"}, {}, 20, "unrecognized argument '-x'\n" + usage, "", ""},
        {{"-test"}, {}, 20, "missing argument to -test\n", "", ""},
        {{"-lock-test"}, {}, 20, "missing argument to -lock-test\n", "", ""},
        // "-v" is -verbose, which reports the lock test's steps; "-" is -nodaemonize, which does not.
        {{"-v", "-lock-test", dir.path()}, {}, 0, "", "POSIX locks work\n", ""},
        {{"-", "-lock-test", dir.path()}, {}, 0, "", "", "locks work"},
        // Without detaching the log is standard error.
        {{"-v"}, no_uuid, 85, "", "failed to determine MAVO_SERVER_UUID", ""},
        {{"-"}, no_uuid, 85, "", "failed to determine MAVO_SERVER_UUID", ""},
        {{"-n"}, no_uuid, 85, "", "failed to determine MAVO_SERVER_UUID", ""},
        {{}, no_uuid, 85, "", "", "failed to determine MAVO_SERVER_UUID"},
        // The lock type is case-sensitive: only "posix" (or nothing) selects POSIX locks.
        {{"-n"}, {{"MAVO_DBMOND_LOCK_TYPE", "POSIX"}, {"PELOR_DBG_MOD_ALL", "INFO"}}, 85, "", "using symlink-based locks", ""},
        {{"-n"}, {{"MAVO_DBMOND_LOCK_TYPE", "posix"}, {"PELOR_DBG_MOD_ALL", "INFO"}}, 85, "", "using POSIX locks", ""},
    };
    for (const Case& c : cases) {
        std::string label;
        for (auto& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> argv = {tool("mavo-dbmond")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Env env = c.env;
        if (!env.count("MAVO_SERVER_UUID"))
            env["MAVO_SERVER_UUID"] = "";
        Ran r = run(argv, env);
        EXPECT_EQ(c.status, r.status) << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(c.out, r.out);
        }
        if (!c.err_has.empty()) {
            EXPECT_NE(std::string::npos, r.err.find(c.err_has)) << r.err;
        }
        if (!c.err_lacks.empty()) {
            EXPECT_EQ(std::string::npos, r.err.find(c.err_lacks)) << r.err;
        }
        EXPECT_TRUE(entries(dir.path()).empty());
    }
    // The detaching default logs to its file.
    EXPECT_NE(std::string::npos,
              pelor_test::read_file("/var/log/mavo/1/mavo-dbmond.txt").find("failed to determine MAVO_SERVER_UUID"));
    umount(dir.path().c_str());
}

TEST(Db_monitor_command_line, LockTestWhereNothingWorksLeavesNoScratchFile)
{
    pelor_test::Temp_dir dir("dbmond-ro");
    ASSERT_EQ(0, mount("tmpfs", dir.path().c_str(), "tmpfs", MS_RDONLY, "mode=0755"));
    Ran r = run({tool("mavo-dbmond"), "-verbose", "-lock-test", dir.path()});
    EXPECT_EQ(85, r.status);
    EXPECT_NE(std::string::npos, r.err.find("open " + dir.path() + "/dbaddress-lock-test.")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("both POSIX and symlink-based locking failed")) << r.err;
    EXPECT_TRUE(entries(dir.path()).empty());
    umount(dir.path().c_str());
}

TEST(Db_monitor_database_log, RotatesOnlyAbove128KiB)
{
    pelor_test::Temp_dir dir("dbmond-log");
    for (auto [size, rotated] : {std::pair{131072, false}, std::pair{131073, true}}) {
        SCOPED_TRACE(size);
        std::string log = dir / "10.1.2.3-db.log";
        pelor_test::write_file(log + ".prev", "older\n");
        pelor_test::write_file(log, std::string(size, 'x'));
        rotate_database_log(log);
        EXPECT_EQ(rotated, !pelor_test::try_read_file(log).has_value());
        EXPECT_EQ(rotated ? std::string(size, 'x') : "older\n", pelor_test::read_file(log + ".prev"));
    }
}

// Each row: the seconds that successive touches take, and what the monitor makes of them.
TEST(Db_monitor_touch, LongTouchesWarnCountAndEnd)
{
    pelor_test::write_service_settings();
    const std::string home = pelor_test::service_home();
    mkdir((home + "/.mavo-local").c_str(), 0755);
    ASSERT_EQ(0, chown((home + "/.mavo-local").c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
    pelor_test::Temp_dir dir("dbmond-touch");
    chmod(dir.path().c_str(), 0777);
    const std::string events = dir / "events.txt";
    Process svc({fake("fake-pelorprod"), "-events", events, "-log", dir / "svc.txt"});
    ASSERT_TRUE(pelor_test::wait_until([] { return pelor_unix_connect("/var/run/mavo/pelorprod-socket", true) == 0; }));

    struct Case {
        const char* name;
        std::vector<int> seconds;
        int status;
        int took_warnings;
        int events;
    };
    std::vector<int> ten(10, 21), nine_short_nine(9, 21);
    nine_short_nine.push_back(20);
    nine_short_nine.insert(nine_short_nine.end(), 9, 21);
    const std::vector<Case> cases = {
        {"21 s warns and is the new longest", {21, 21}, 0, 1, 0},
        {"a longer one warns again", {21, 22}, 0, 2, 0},
        {"20 s is within both limits", std::vector<int>(10, 20), 0, 0, 0},
        {"the tenth long touch in a row files the event", ten, 0, 1, 1},
        {"a touch within the limit restarts the count", nine_short_nine, 0, 1, 0},
        {"90 s stays", {90}, 0, 1, 0},
        {"91 s ends the monitor", {91}, 249, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(events.c_str());
        const std::string report = dir / "report";
        int st = pelor_test::run_in_child([&] {
            setenv("MAVO_SERVER_UUID", "node-uuid-1", 1);
            setenv("PELOR_MAVO_PUBADDR", "10.1.2.3", 1);
            pelor_test::Locked_log_capture log;
            Db_monitor_posix mon(0, false);
            if (!mon.valid())
                return 3;
            MAVO::Svc::client.connect("mavo-dbmond", 0);
            size_t call = 0;
            time_t base = 1000000;
            mon.set_clock([&] {
                time_t t = base;
                if (call % 2 == 1)
                    t += c.seconds[call / 2];
                ++call;
                return t;
            });
            auto write_report = [&] {
                pelor_test::write_file(report, std::to_string(log.count_any("touching dbaddress took")));
            };
            for (size_t i = 0; i < c.seconds.size(); ++i) {
                if (i + 1 == c.seconds.size())
                    write_report();  // an exit in the last touch leaves this report
                mon.touch_address_file();
            }
            write_report();
            // The answer to a request on the same connection orders every queued event before it.
            MAVO::Svc::Request ping;
            ping << "mavo_cmd: ping\n";
            ping.send_recv();
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(c.status, WEXITSTATUS(st));
        if (c.status == 0) {
            EXPECT_EQ(std::to_string(c.took_warnings), pelor_test::read_file(report));
        }
        std::string filed = pelor_test::try_read_file(events).value_or("");
        int n = 0;
        for (size_t p = filed.find("DBMonitor Touch Long|"); p != std::string::npos;
             p = filed.find("DBMonitor Touch Long|", p + 1))
            ++n;
        EXPECT_EQ(c.events, n) << filed;
        if (c.events) {
            EXPECT_NE(std::string::npos, filed.find("|warn|host_uuid=node-uuid-1|message=dbadress touch-long: 21\n"))
                << filed;
        }
    }
}

// While the address file's volume is away the heartbeat's touch fails at every pass, once a
// second: the failure is logged once, and its end once it touches again.
TEST(Db_monitor_touch, AFailureAtEveryPassIsLoggedOnce)
{
    pelor_test::write_service_settings();
    const std::string home = pelor_test::service_home();
    const std::string dir = home + "/.mavo-local", path = dir + "/dbaddress";
    // Its directory the service account may not write (as its volume answering nothing): the
    // monitor, which runs as that account, cannot create the file.
    mkdir(dir.c_str(), 0755);
    unlink(path.c_str());
    ASSERT_EQ(0, chown(dir.c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
    ASSERT_EQ(0, chmod(dir.c_str(), 0555));
    int st = pelor_test::run_in_child([&] {
        setenv("MAVO_SERVER_UUID", "node-uuid-1", 1);
        setenv("PELOR_MAVO_PUBADDR", "10.1.2.3", 1);
        pelor_test::Locked_log_capture log;
        Db_monitor_posix mon(0, false);
        if (!mon.valid())
            return 3;
        for (int pass = 0; pass < 50; ++pass)
            mon.touch_address_file();
        if (log.count_any("fopen " + path + " failed: ") != 1)
            return 4;
        if (chmod(dir.c_str(), 0755) != 0)
            return 5;
        mon.touch_address_file();
        if (log.count_any("fopen " + path + " failed: ") != 3 || log.count_any("over after ") != 1)
            return 6;  // the count of the untold ones, then the end
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st)) << "3: no monitor, 4: not one line for the failing touches, 5: chmod, 6: no end";
    unlink(path.c_str());
}

// The address file that cannot be read for a moment (its volume's client fails reads while it
// reconnects: here a directory in its place fails the read) keeps the role; one that stays
// unreadable past the grace, or that names another node, ends it.
TEST(Db_monitor_ownership, AShortReadFailureKeepsTheRole)
{
    pelor_test::write_service_settings();
    const std::string home = pelor_test::service_home();
    mkdir((home + "/.mavo-local").c_str(), 0755);
    ASSERT_EQ(0, chown((home + "/.mavo-local").c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
    const std::string path = home + "/.mavo-local/dbaddress";
    const std::string mine = "PELOR_MAVO_CMADDR=\"10.1.2.3\"\nUUID=node-uuid-1\n";
    struct Step {
        const char* content;  // nullptr: unreadable (a directory in its place)
        time_t at;
        int rc;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> log_has;
    };
    const std::vector<Case> cases = {
        {"unreadable for 15 s, then readable",
         {{nullptr, 0, 0}, {nullptr, 15, 0}, {"mine", 16, 0}, {nullptr, 40, 0}, {"mine", 41, 0}},
         {"cannot read " + path + ": Is a directory; the role is kept while it reads again within 30 s",
          path + " reads again after 16 s"}},
        {"unreadable past the grace", {{nullptr, 0, 0}, {nullptr, 30, 0}, {nullptr, 31, -99}},
         {"lost ownership of CM role to uuid <unknown>: " + path + " unreadable for 31 s (Is a directory)"}},
        {"another node's id at once", {{"PELOR_MAVO_CMADDR=\"10.1.2.4\"\nUUID=node-uuid-2\n", 0, -99}},
         {"lost ownership of CM role to uuid node-uuid-2"}},
        {"no file at once", {{"", 0, -99}}, {"lost ownership of CM role to uuid <unknown>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int st = pelor_test::run_in_child([&] {
            setenv("MAVO_SERVER_UUID", "node-uuid-1", 1);
            setenv("PELOR_MAVO_PUBADDR", "10.1.2.3", 1);
            pelor_test::Locked_log_capture log;
            Db_monitor_posix mon(0, false);
            if (!mon.valid())
                return 3;
            time_t now = 1000000;
            mon.set_clock([&] { return now; });
            int step = 10;
            for (const Step& s : c.steps) {
                rmdir(path.c_str());
                unlink(path.c_str());
                if (!s.content)
                    mkdir(path.c_str(), 0755);
                else if (*s.content)
                    pelor_test::write_file(path, std::string(s.content) == "mine" ? mine : s.content);
                now = 1000000 + s.at;
                if (mon.check_ownership() != s.rc)
                    return step;
                ++step;
            }
            for (const auto& text : c.log_has)
                if (!log.count_any(text))
                    return 4;
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(0, WEXITSTATUS(st)) << "3: no monitor, 4: a log line missing, 10+: that step's answer";
    }
    rmdir(path.c_str());
    unlink(path.c_str());
}

}  // namespace
