// The document child of mavobranchd on its own: the minute it compares, the sync time it reads,
// the go byte, the login records and the login reply. Whatever ends the process runs in a child
// of the test.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "../libpelorpro/svc_test_util.h"
#include "branchd.h"
#include "log_capture.h"
#include "mavo/aes.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "sandbox.h"

using namespace std::chrono_literals;
using Branch::Branchd;

namespace {

// A simulated wall clock: sleeps advance it, possibly waking a little early or late as real
// timers do, and work in between advances it too.
struct Sim_clock {
    int64_t now_ms;
    std::mt19937 rng{7};
    int early_max = 0, late_max = 0;

    timespec operator()() const { return timespec{time_t(now_ms / 1000), long(now_ms % 1000) * 1000000}; }
    int sleep(int ms)
    {
        int early = early_max ? int(rng() % (early_max + 1)) : 0;
        int late = late_max ? int(rng() % (late_max + 1)) : 0;
        now_ms += std::max(0, ms - early) + late;
        return 0;
    }
};

// Each minute's start as the loop sees it, over `days` days from 23:59:59.500 UTC, doing
// `work_ms` of work after each wait and a round of `round_ms` in the minute 02:30.
std::vector<time_t> simulate(Sim_clock& c, int days, int work_ms, int round_ms, int& rounds, int step_back_ms = 0)
{
    Branch::Sync_minutes minutes;
    std::vector<time_t> seen;
    rounds = 0;
    int64_t end = c.now_ms + int64_t(days) * 86400 * 1000;
    // Bounded, so that a loop the clock never gets past ends as a failure, not a hang.
    while (c.now_ms < end && seen.size() < size_t(days) * 1440 * 2) {
        time_t m;
        if (!minutes.wait([&] { return c(); }, [&](int ms) { return c.sleep(ms); }, m))
            break;
        seen.push_back(m);
        c.now_ms += work_ms;
        if (m % 86400 == 2 * 3600 + 30 * 60) {
            ++rounds;
            c.now_ms += round_ms - step_back_ms;
        }
    }
    return seen;
}

}  // namespace

// Waking at each minute's start, the loop compares every minute once, however long the work
// after each wake-up takes and whether the timer fires a little early or late; a round lasting
// into the next minutes is not started again that day.
TEST(BranchUdsyncMinutes, EveryMinuteComparedOnceAndTheRoundNotRepeated)
{
    const int64_t start = (int64_t(1798761600) - 1) * 1000 + 500;  // 23:59:59.500 UTC
    struct Case {
        const char* what;
        int early, late, work, round;
    } cases[] = {
        {"punctual timer, quick work", 0, 0, 5, 20000},
        {"slow reload after each wake-up", 0, 30, 900, 20000},
        {"timer firing early", 45, 0, 0, 20000},
        {"round lasting three minutes", 0, 15, 300, 185000},
    };
    for (const Case& k : cases) {
        Sim_clock c{start};
        c.early_max = k.early;
        c.late_max = k.late;
        int rounds = 0;
        std::vector<time_t> seen = simulate(c, 3, k.work, k.round, rounds);
        EXPECT_EQ(rounds, 3) << k.what;
        std::set<time_t> distinct(seen.begin(), seen.end());
        EXPECT_EQ(distinct.size(), seen.size()) << k.what << ": a minute compared twice";
        // Only the minutes a round covered are left out.
        int skipped = 0;
        for (size_t i = 1; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i] % 60, 0) << k.what;
            if (seen[i] - seen[i - 1] != 60) {
                EXPECT_EQ(seen[i - 1] % 86400, 2 * 3600 + 30 * 60) << k.what << ": a minute skipped outside a round";
                skipped += int((seen[i] - seen[i - 1]) / 60 - 1);
            }
        }
        EXPECT_EQ(skipped, 3 * int(k.round / 60000)) << k.what;
    }
}

// The clock set back by three minutes just after the round: the round's minute comes round
// again on the clock, but not to the loop.
TEST(BranchUdsyncMinutes, ClockSetBackDoesNotRepeatTheRound)
{
    Sim_clock c{(int64_t(1798761600) - 1) * 1000 + 500};
    int rounds = 0;
    std::vector<time_t> seen = simulate(c, 2, 100, 10000, rounds, 190000);
    EXPECT_EQ(rounds, 2);
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GT(seen[i], seen[i - 1]);
}

TEST(BranchUdsyncMinutes, WaitEndsWhenTheNodeServiceGoes)
{
    Branch::Sync_minutes minutes;
    time_t m = 0;
    int calls = 0;
    EXPECT_FALSE(minutes.wait([] { return timespec{1000, 0}; }, [&](int) { return ++calls, -1; }, m));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Branch::Sync_minutes::ms_to_next_minute(timespec{120, 0}), 60020);
    EXPECT_EQ(Branch::Sync_minutes::ms_to_next_minute(timespec{179, 999000000}), 21);
}

TEST(BranchUdsyncTime, Formats)
{
    struct Case {
        const char* text;
        bool ok;
        int hour, minute;
    } cases[] = {
        {"2:30", true, 2, 30}, {"02:30", true, 2, 30}, {"0:0", true, 0, 0},  {"23:59", true, 23, 59},
        {"24:00", false, 0, 0},      {"12:60", false, 0, 0},       {"7", false, 0, 0},         {"NEVER", false, 0, 0},
        {"", false, 0, 0},           {"-1:30", false, 0, 0},       {"12:-1", false, 0, 0},     {"a:b", false, 0, 0},
    };
    for (const Case& c : cases) {
        int h = -9, m = -9;
        EXPECT_EQ(Branch::parse_sync_time(c.text, h, m), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(h, c.hour) << c.text;
            EXPECT_EQ(m, c.minute) << c.text;
        }
    }
}

namespace {

class Branch_udsync : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings();
        setenv("MAVO_CLUSTER_UUID", "c0ffee-01", 1);
        ASSERT_EQ(MAVO::Util::encrypt("s3cret", m_enc), 0);
    }
    void TearDown() override
    {
        unsetenv("MAVO_CLUSTER_UUID");
        unsetenv("PELOR_DBG_DONT_FORK");
    }
    void write_settings(Branchd& d, const std::string& sync_time)
    {
        ASSERT_EQ(MAVO::mkdir_p(d.local_dir, nullptr), 0);
        pelor_test::write_file(d.local_dir + "/settings.branch", "CLOUD_ADDR=10.1.1.1\nCLOUD_USERNAME=branch1\n"
                                                                 "CLOUD_PASSWORD=" + m_enc +
                                                                     "\nPELOR_BRANCH_USER_DATA_SYNC_TIME=" + sync_time +
                                                                     "\n");
    }
    // fn in a child whose log lines go to child_log() as they come; the child's pid.
    pid_t start_child(const std::function<void()>& fn)
    {
        std::string out = child_log_path();
        unlink(out.c_str());
        pid_t pid = fork();
        if (pid == 0) {
            // Whatever way the child ends, the lines so far are in the file.
            struct Dump : MAVO::Log::Observer {
                std::string path;
                void line(pelor_log_level_t, const char* m) override
                {
                    std::string t = std::string(m) + "\n";
                    FILE* f = fopen(path.c_str(), "a");
                    fputs(t.c_str(), f);
                    fclose(f);
                }
            } dump;
            dump.path = out;
            MAVO::log.set_level(PELOR_LOG_VERBOSE);
            MAVO::log.set_observer(&dump);
            fn();
            MAVO::log.set_observer(nullptr);
            _exit(42);
        }
        return pid;
    }
    std::string child_log_path() { return m_dir / "child.log"; }
    std::string child_log() { return pelor_test::try_read_file(child_log_path()).value_or(""); }
    // fn in a child: its exit status, and its log lines in `lines`.
    int in_child(const std::function<void()>& fn, std::string& lines)
    {
        pid_t pid = start_child(fn);
        int st = 0;
        waitpid(pid, &st, 0);
        lines = child_log();
        return st;
    }

    pelor_test::Temp_dir m_dir{"branch-udsync"};
    std::string m_enc;
};

}  // namespace

// The first reload takes the sync time; a later one only when settings.branch changed; a time
// that is not "H:M" in range ends the child.
TEST_F(Branch_udsync, ReloadTakesTheSyncTimeAndEndsOnABadOne)
{
    struct Case {
        const char* later;  // written after a first reload of "7:05"
        bool ends;
        const char* line;
    } cases[] = {
        {"23:59", false, "Will perform user data sync at 23:59"},
        {"NEVER", true, "incorrect time sync format: NEVER"},
        {"24:00", true, "incorrect time sync format: 24:00"},
        {"12:60", true, "incorrect time sync format: 12:60"},
        {"7", true, "incorrect time sync format: 7"},
    };
    for (const Case& c : cases) {
        std::string lines;
        int st = in_child(
            [&] {
                Branchd d;
                d.set_home(m_dir / "home");
                write_settings(d, "7:05");
                Branch::Branch_user_data_sync uds(d, d.uuid, d.main_conn, d.user_data_sync_time, false);
                uds.reload();
                uds.reload();  // unchanged: nothing logged
                std::this_thread::sleep_for(20ms);
                write_settings(d, c.later);
                uds.reload();
                MAVO::log.printf(PELOR_LOG_NOTE, "now %d:%d, client %s", uds.sync_hour, uds.sync_minute,
                                 uds.client.host().c_str());
            },
            lines);
        ASSERT_TRUE(WIFEXITED(st)) << c.later;
        EXPECT_EQ(WEXITSTATUS(st), c.ends ? 0 : 42) << c.later << lines;
        std::string first = "Will perform user data sync at 07:05\n";
        EXPECT_EQ(lines.find(first), lines.rfind(first)) << "logged once: " << lines;
        EXPECT_NE(lines.find(first), std::string::npos) << lines;
        EXPECT_NE(lines.find(c.line), std::string::npos) << c.later << lines;
        if (!c.ends) {
            EXPECT_NE(lines.find("now 23:59, client 10.1.1.1"), std::string::npos) << lines;
        }
    }
}

TEST_F(Branch_udsync, EmptySyncTimeEndsTheChild)
{
    std::string lines;
    int st = in_child(
        [&] {
            Branchd d;
            std::string none;
            Branch::Branch_user_data_sync uds(d, d.uuid, d.main_conn, none, false);
            uds.run();
        },
        lines);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_NE(lines.find("PELOR_BRANCH_USER_DATA_SYNC_TIME must be set, will not synchronize user data"),
              std::string::npos)
        << lines;
}

// The daemon's side of the go socket: the child started, and what it does with a 0, a closed
// socket, or no fork at all.
TEST_F(Branch_udsync, GoByteZeroOrAClosedSocketEndsTheChild)
{
    struct Case {
        const char* what;
        const char* sync_time;
        bool dont_fork;
        int byte;  // -1: close without writing
        const char* line;
        bool forked;
    } cases[] = {
        {"byte 0", "2:30", false, 0, "Instructed to not perform user data sync", true},
        {"closed", "2:30", false, -1, "Instructed to not perform user data sync", true},
        {"NEVER", "NEVER", false, 1, "user data sync is disabled", false},
        {"PELOR_DBG_DONT_FORK", "2:30", true, 1, "Not forking, PELOR_DBG_DONT_FORK is set", false},
    };
    for (const Case& c : cases) {
        std::string lines;
        int st = in_child(
            [&] {
                signal(SIGPIPE, SIG_IGN);  // as in the daemon
                if (c.dont_fork)
                    setenv("PELOR_DBG_DONT_FORK", "", 1);
                Branchd d;
                d.user_data_sync_time = c.sync_time;
                if (d.start_udsync_process() != 0 || d.udsync_peer_fd < 0)
                    return;
                if (c.byte >= 0) {
                    char b = char(c.byte);
                    ssize_t n = write(d.udsync_peer_fd, &b, 1);
                    MAVO::log.printf(PELOR_LOG_NOTE, "written %d", int(n));
                }
                close(d.udsync_peer_fd);
                d.udsync_peer_fd = -1;
                int status = 0;
                pid_t pid = waitpid(-1, &status, 0);
                MAVO::log.printf(PELOR_LOG_NOTE, "child %s, status %d", pid > 0 ? "ended" : "none",
                                 WIFEXITED(status) ? WEXITSTATUS(status) : 1000);
                MAVO::log.printf(PELOR_LOG_NOTE, "enabled %d", int(d.user_data_sync_enabled));
            },
            lines);
        ASSERT_TRUE(WIFEXITED(st)) << c.what;
        EXPECT_EQ(WEXITSTATUS(st), 42) << c.what << lines;
        EXPECT_NE(lines.find(c.line), std::string::npos) << c.what << lines;
        EXPECT_EQ(lines.find("Peer notified"), std::string::npos) << c.what << lines;
        EXPECT_NE(lines.find(c.forked ? "child ended, status 0" : "child none"), std::string::npos) << c.what << lines;
        EXPECT_NE(lines.find(c.forked ? "enabled 1" : "enabled 0"), std::string::npos) << c.what << lines;
        if (!c.forked) {
            EXPECT_NE(lines.find("written -1"), std::string::npos) << "nobody reads the go byte: " << lines;
        }
    }
}

// Every entry of the login record directory, at any depth, is a candidate, in name order.
TEST_F(Branch_udsync, LoginRecordsAreTheCandidates)
{
    std::string dir = m_dir / "login.log";
    for (const char* f : {"bob", "alice", "org7/carol@corp#org7"})
        pelor_test::write_file(dir + "/" + f, "");
    std::string lines;
    int st = in_child(
        [&] {
            Branchd d;
            std::string t = "2:30";
            Branch::Branch_user_data_sync uds(d, d.uuid, d.main_conn, t, false);
            if (chdir(dir.c_str()) != 0)
                return;
            std::vector<std::string> found;
            int rc = uds.get_users(found);
            std::string all;
            for (auto& u : found)
                all += u + ",";
            MAVO::log.printf(PELOR_LOG_NOTE, "rc %d: %s", rc, all.c_str());
        },
        lines);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_NE(lines.find("rc 0: alice,bob,org7,org7/carol@corp#org7,"), std::string::npos) << lines;
    EXPECT_NE(lines.find("user data sync candidate: alice\n"), std::string::npos) << lines;
}

TEST_F(Branch_udsync, LoginReplySettings)
{
    Branchd d;
    std::string t = "2:30";
    Branch::Branch_user_data_sync uds(d, d.uuid, d.main_conn, t, false);
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    MAVO::Smart::Msg first;
    first.parse("sync_filter: exclude|*|*.tmp\nuse_legacy_doc_location: false\ndetailed_logs: 3\n");
    EXPECT_EQ(uds.load_response(first), 0);
    EXPECT_EQ(uds.sync_filter, "exclude|*|*.tmp");
    EXPECT_FALSE(uds.legacy_doc_location);
    EXPECT_EQ(uds.detailed_logs, 3);
    MAVO::Smart::Msg second;
    second.parse("sync_filter: \nuse_legacy_doc_location: true\ndetailed_logs: 0\n");
    uds.load_response(second);
    EXPECT_EQ(uds.sync_filter, "exclude|*|*.tmp") << "an empty filter keeps the last";
    EXPECT_TRUE(uds.legacy_doc_location);
    EXPECT_EQ(uds.detailed_logs, 0);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "Using legacy doc location"), 1);
    MAVO::Smart::Msg third;
    third.parse("use_legacy_doc_location: false\n");
    uds.load_response(third);
    EXPECT_TRUE(uds.legacy_doc_location) << "once legacy, always legacy";
}

// The minute wait watches the node-service connection: the node service going away ends the
// child at once, not at the next minute.
TEST_F(Branch_udsync, NodeServiceGoneEndsTheChild)
{
    svc_test::Fake_service svc(MAVO::Svc::get_socket(0), {"-cm-enabled"}, m_dir / "svc.txt");
    ASSERT_TRUE(svc.ready());
    pid_t pid = start_child([&] {
        Branchd d;
        std::string t = "2:30";
        Branch::Branch_user_data_sync uds(d, d.uuid, d.main_conn, t, false);
        MAVO::log.printf(PELOR_LOG_NOTE, "registered %d", MAVO::Svc::client.connect("mavobranchd", 0));
        uds.run();
    });
    ASSERT_TRUE(pelor_test::wait_until([&] { return child_log().find("registered 0") != std::string::npos; }, 30s))
        << child_log();
    svc.stop();
    int st = 0;
    ASSERT_TRUE(pelor_test::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 30s)) << child_log();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_NE(child_log().find("Detected pelorprod exit, exiting"), std::string::npos) << child_log();
    EXPECT_EQ(child_log().find("Will perform user data sync"), std::string::npos) << "no minute was reached";
}
