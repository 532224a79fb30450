// Client-device accounting: the "pid" file of a desktop and its deferred-shutdown arithmetic,
// the last-connection file and the disconnected-use limit.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "gtest/gtest.h"
#include "log_capture.h"
#include "mavo/file.h"
#include "mavo/session.h"
#include "mavo/tevo.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::write_file;

struct Node_settings {
    Node_settings()
    {
        write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
    }
};

// Sets access and modification time to t with no microseconds, so file times compare as whole
// seconds. A failed ASSERT in here leaves this helper but not the test that called it.
void set_mtime(const std::string& path, time_t t)
{
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

class TevoAccountingTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so the node settings file is there
    // before alice is constructed.
    Node_settings settings;
    MAVO::Composite_user alice{"alice", true};
    std::unique_ptr<MAVO::Session> desktop;

    // The directory and its files have to exist before load(), so a temporary Session first
    // supplies the path and the one the tests use is made at the end. A failed ASSERT here keeps
    // the test body from running.
    void SetUp() override
    {
        MAVO::Mc_user::get();
        // A client device's desktop with its own image.
        const std::string dir = MAVO::Session(alice, "d1", true).dir();
        ASSERT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
        ASSERT_EQ(MAVO::Session::create_session_info(dir + "/.session-info", PELOR_SFLG_PROVISIONED_FOR_TEVO_WS, "",
                                                     0, dir, "org-0", "-", "-", "0", "0"),
                  0);
        write_file(dir + "/mavo.gold", "type=qcow2\nversion=1\n");
        write_file(dir + "/GUEST.IMG", "");
        write_file(dir + "/settings.local", "PELOR_TITLE=\"d1\"\n");
        desktop = std::make_unique<MAVO::Session>(alice, "d1", true);
        ASSERT_EQ(desktop->load(), 0);
        ASSERT_EQ(desktop->tracked_path(), dir + "/mavo.gold");
    }
    // The environment belongs to the whole process, so limits left set would reach the tests that
    // run after.
    void TearDown() override
    {
        unsetenv("PELOR_DBG_LIMITS_ARE_IN_SECONDS");
        unsetenv("PELOR_DEFERRED_UPDATE_LIMIT");
    }
};

TEST_F(TevoAccountingTest, PidFileMarksTheRuntimeStart)
{
    desktop_test::Log_capture cap(PELOR_LOG_NOTE);
    desktop->tevo_deferred_shutdown_accounting();
    const std::string path = desktop->instance_dir() + "/pid";
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(cap.has(PELOR_LOG_NOTE, "updated " + path + " for deferred shutdown calculation"));

    MAVO::Session gone(alice, "gone", true);
    gone.tevo_deferred_shutdown_accounting();
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "fopen " + gone.instance_dir() + "/pid failed: No such file or directory"));
}

// The runtime and the client-device daemon write these files as root, in directories of the
// service account: a link planted at a name is replaced, its target left as it was.
TEST_F(TevoAccountingTest, LinksAtTheFilesAreNotWrittenThrough)
{
    pelor_test::Temp_dir outside{"tevo-outside"};
    const std::string secret = outside / "secret";
    pelor_test::Temp_dir state{"tevo-state"};
    // An empty expect marks a scratch name, which must be gone after the call. "1" fits any time
    // in seconds from 1000000000 to 1999999999, a range that lasts until 2033.
    struct Case {
        std::string path;
        std::function<void()> write;
        std::string expect;  // the start of the file written in the link's place
    } cases[] = {
        {desktop->instance_dir() + "/pid", [&] { desktop->tevo_deferred_shutdown_accounting(); },
         std::to_string(getpid()) + "\n"},
        {desktop->instance_dir() + "/pid.tmp", [&] { desktop->tevo_deferred_shutdown_accounting(); }, ""},
        {state / "tevo-last-connection", [&] { MAVO::Tevo::store_last_connection(state.path(), "login"); }, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Content and mode are set anew for each case, so damage from one can't show up in the
        // next. The name is then cleared, as symlink fails when it already exists.
        write_file(secret, "root only\n", 0600);
        ::unlink(c.path.c_str());
        ASSERT_EQ(symlink(secret.c_str(), c.path.c_str()), 0);
        c.write();
        EXPECT_EQ(read_file(secret), "root only\n");
        struct stat st;
        ASSERT_EQ(::stat(secret.c_str(), &st), 0);
        // A chmod that followed the link would leave the content alone but turn 0600 into 0644.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (c.expect.empty()) {
            EXPECT_NE(::lstat(c.path.c_str(), &st), 0) << "the scratch is gone";
            continue;
        }
        // lstat looks at the name itself; stat would follow a link still in place and report its
        // target as a regular file.
        ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(read_file(c.path).rfind(c.expect, 0), 0u) << read_file(c.path);
    }
}

TEST_F(TevoAccountingTest, DeferredShutdownTimeRemaining)
{
    // remaining is the limit less the time since the image changed, but not below 0: with the
    // default of 5 minutes, 300 - 240 gives 60, and 300 - 360 gives 0. It is -1 when the image is
    // no newer than the "pid" file, and 0 without that file. PELOR_DBG_LIMITS_ARE_IN_SECONDS makes
    // the limit count seconds, so 1000 - 400 = 600; otherwise "10" means 600 - 400 = 200.
    struct Case {
        const char* what;
        int runtime_started_ago;  // seconds; < 0: no "pid" file
        int image_changed_ago;
        const char* in_seconds;   // PELOR_DBG_LIMITS_ARE_IN_SECONDS
        const char* limit;        // PELOR_DEFERRED_UPDATE_LIMIT
        int remaining;
    } cases[] = {
        {"changed 3 min after the start, 4 min ago", 7 * 60, 4 * 60, nullptr, nullptr, 60},
        {"changed 3 min after the start, 6 min ago", 9 * 60, 6 * 60, nullptr, nullptr, 0},
        {"no change since the start", 60, 5 * 60, nullptr, nullptr, -1},
        {"changed in the same second", 100, 100, nullptr, nullptr, -1},
        {"runtime never ran", -1, 60, nullptr, nullptr, 0},
        {"limit in seconds", 4000, 400, "1", "1000", 600},
        {"limit of 5 in seconds is long past", 4000, 400, "1", nullptr, 0},
        {"own limit in minutes", 4000, 400, nullptr, "10", 200},
    };
    const std::string pid = desktop->instance_dir() + "/pid";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null has to unset the variable, or the value from the row before would stay: "limit in
        // seconds" sets both, and the next row needs the limit gone.
        if (c.in_seconds)
            setenv("PELOR_DBG_LIMITS_ARE_IN_SECONDS", c.in_seconds, 1);
        else
            unsetenv("PELOR_DBG_LIMITS_ARE_IN_SECONDS");
        if (c.limit)
            setenv("PELOR_DEFERRED_UPDATE_LIMIT", c.limit, 1);
        else
            unsetenv("PELOR_DEFERRED_UPDATE_LIMIT");
        const time_t now = time(nullptr);
        ::unlink(pid.c_str());
        if (c.runtime_started_ago >= 0) {
            // The file's modification time tells when the runtime started; the number inside is
            // the same in every row.
            write_file(pid, "1\n");
            set_mtime(pid, now - c.runtime_started_ago);
        }
        set_mtime(desktop->tracked_path(), now - c.image_changed_ago);
        const int got = desktop->tevo_deferred_shutdown_time_remaining();
        // The computation reads the clock itself: every second since `now` counts against it.
        const int late = static_cast<int>(time(nullptr) - now);
        // If the clock ticks once between the two reads, 60 may come back as 59, so a range is
        // accepted. 0 and -1 don't shift with the clock and are compared exactly.
        if (c.remaining > 0) {
            EXPECT_LE(got, c.remaining);
            EXPECT_GE(got, std::max(c.remaining - late, 0));
        } else {
            EXPECT_EQ(got, c.remaining);
        }
    }
}

TEST_F(TevoAccountingTest, LastConnectionAndDisconnectedUse)
{
    pelor_test::Temp_dir state{"tevo-state"};
    desktop_test::Log_capture cap(PELOR_LOG_NOTE);

    // Missing file: the count starts now.
    const time_t before = time(nullptr);
    const time_t missing = MAVO::Tevo::get_last_connection(state.path());
    EXPECT_GE(missing, before);
    EXPECT_LE(missing, time(nullptr));
    EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "fopen " + state.path() +
                                            "/tevo-last-connection failed: No such file or directory"));

    const time_t stored = MAVO::Tevo::store_last_connection(state.path(), "login");
    EXPECT_EQ(read_file(state / "tevo-last-connection"), std::to_string(stored) + "\n");
    EXPECT_TRUE(cap.contains(state.path() + "/tevo-last-connection: "));
    EXPECT_TRUE(cap.contains(" " + std::to_string(stored) + " reason: login"));
    EXPECT_EQ(MAVO::Tevo::get_last_connection(state.path()), stored);

    // A time far from the file's own modification time shows that the value is read from the
    // contents.
    write_file(state / "tevo-last-connection", "1700000000\n");
    EXPECT_EQ(MAVO::Tevo::get_last_connection(state.path()), 1700000000);
    // Text that isn't a number falls back to now, as a missing file does; a result of 0 would fail
    // here.
    write_file(state / "tevo-last-connection", "garbage\n");
    EXPECT_GE(MAVO::Tevo::get_last_connection(state.path()), stored);

    // A directory that cannot take the file: logged, now returned.
    const time_t unwritable = MAVO::Tevo::store_last_connection(state / "nowhere", "sync");
    EXPECT_GE(unwritable, stored);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "fopen " + state.path() +
                                           "/nowhere/tevo-last-connection failed: No such file or directory"));

    const int thirty_days = MAVO::Tevo::disconnected_use_limit_to_seconds(30);
    EXPECT_EQ(thirty_days, 30 * 86400);
    const time_t now = time(nullptr);
    // Past the limit the result goes below zero, here to about -86400, and isn't cut off at 0 as
    // the deferred-shutdown time is.
    EXPECT_LT(MAVO::Tevo::launch_time_remaining(now - 31 * 86400, thirty_days), 0);
    // Each call reads the clock itself: every second since `now` counts against it.
    const int almost = MAVO::Tevo::launch_time_remaining(now - 29 * 86400, thirty_days);
    const int full = MAVO::Tevo::launch_time_remaining(now, thirty_days);
    const int late = static_cast<int>(time(nullptr) - now);
    EXPECT_LE(almost, 86400);
    EXPECT_GE(almost, 86400 - late);
    EXPECT_LE(full, 30 * 86400);
    EXPECT_GE(full, 30 * 86400 - late);

    // The days are now taken as seconds, so 30 stays 30 and a connection 31 seconds back leaves -1
    // or less.
    setenv("PELOR_DBG_LIMITS_ARE_IN_SECONDS", "yes", 1);
    EXPECT_EQ(MAVO::Tevo::disconnected_use_limit_to_seconds(30), 30);
    EXPECT_LE(MAVO::Tevo::launch_time_remaining(now - 31, 30), 0);
}

}  // namespace
