// Host facts and time helpers. Host files are replaced by fixtures through bind mounts, which
// stay inside the test's private mount namespace and are undone after each test.
#include "mavo/host.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mavo/debug.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

using pelor_test::Temp_dir;
using pelor_test::write_file;

using pelor_test::Log_capture;

// Shows `fixture` at `target` until destroyed.
class Bind {
public:
    Bind(const std::string& fixture, const std::string& target) : m_target(target)
    {
        m_ok = mount(fixture.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~Bind()
    {
        if (m_ok)
            umount2(m_target.c_str(), MNT_DETACH);
    }
    bool ok() const { return m_ok; }

private:
    std::string m_target;
    bool m_ok;
};

class HostUtc : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        m_saved = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (m_saved)
            setenv("TZ", m_saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> m_saved;
};

TEST_F(HostUtc, HostTimeToStr)
{
    struct {
        time_t t;
        bool full, shrt, date;
        const char* expected;
    } cases[] = {
        {0, true, false, false, "1970-Jan-01 00:00:00 (0)"},
        {0, false, false, true, "1970-01-01"},
        {0, false, true, false, "00:00:00"},
        {1700000000, false, false, false, "2023-Nov-14 22:13:20"},
        {1700000000, true, true, true, "22:13:20 (1700000000)"},  // short wins over date
    };
    for (auto& c : cases)
        EXPECT_EQ(MAVO::Sys::time_to_str(c.t, c.full, c.shrt, c.date), c.expected) << c.t;
    EXPECT_EQ(MAVO::Sys::time_to_str_full(0), "1970-Jan-01 00:00:00 (0)");
    EXPECT_EQ(MAVO::Sys::time_to_str_date(0), "1970-01-01");
    EXPECT_EQ(MAVO::Sys::time_to_str_short(0), "00:00:00");
    // A year that does not fit the broken-down time.
    EXPECT_EQ(MAVO::Sys::time_to_str((time_t)INT64_MAX, false, false, false), "<failed to convert time_t to str>");
}

TEST(HostCountdown, FiresEveryPeriodAndOnRequest)
{
    MAVO::Countdown c(3);
    std::vector<bool> got;
    for (int i = 0; i < 6; i++)
        got.push_back(c.decrement());
    EXPECT_EQ(got, (std::vector<bool>{false, false, true, false, false, true}));
    EXPECT_EQ(c.get_period(), 3u);
    EXPECT_EQ(c.get_counter(), 3u);

    c.decrement();
    c.expire_on_next_decrement();
    EXPECT_TRUE(c.decrement());
    EXPECT_EQ(c.get_counter(), 3u);  // starts again from the period
    EXPECT_FALSE(c.decrement());

    c.reset(5);
    EXPECT_EQ(c.get_period(), 5u);
    c.reset(0);  // 0 keeps the period
    EXPECT_EQ(c.get_period(), 5u);

    MAVO::Countdown never(0);
    never.expire_on_next_decrement();
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(never.decrement());
}

TEST(HostMemStats, FiguresFromTheFile)
{
    Temp_dir dir;
    write_file(dir / "meminfo",
               "MemTotal:           3072 kB\nMemFree:            1000 kB\nBuffers:              24 kB\n"
               "Cached:                0 kB\nHugePages_Total:       0\n");
    MAVO::MemStats m((dir / "meminfo").c_str());
    EXPECT_TRUE(m.good());
    EXPECT_EQ(m.get_total(), 3072);
    EXPECT_EQ(m.get_free(), 1024);
    EXPECT_EQ(m.get_used(), 2048);
    EXPECT_EQ(m.get_used_mb(), 2);
    EXPECT_EQ(m.get_total_mb(), 3);
    EXPECT_EQ(m.get("SwapTotal"), 0);

    // A line longer than 127 characters ends the reading.
    write_file(dir / "long", "MemTotal: 10 kB\nX: " + std::string(200, '1') + "\nMemFree: 5 kB\n");
    MAVO::MemStats cut((dir / "long").c_str());
    EXPECT_EQ(cut.get_total(), 10);
    EXPECT_EQ(cut.get("MemFree"), 0);

    Log_capture cap(PELOR_LOG_NOTE);
    MAVO::MemStats missing((dir / "missing").c_str());
    EXPECT_FALSE(missing.good());
    EXPECT_EQ(missing.get_total(), 0);
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "failed to read from /proc/meminfo"), 1);

    MAVO::MemStats real;
    EXPECT_TRUE(real.good());
    EXPECT_GT(real.get_total(), 0);
}

TEST(HostArch, FromUname)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string m = u.machine;
    int expected = m == "x86_64" ? 0 : m == "aarch64" ? 1 : m.rfind("mips64", 0) == 0 ? 2 : m == "sw_64" ? 3 : -1;
    EXPECT_EQ(Get_Mach_Arch(), expected);
}

TEST(HostCpuinfo, CountsFromTheFile)
{
    Temp_dir dir;
    // Two sockets of two cores with two threads each; a "physical id" line longer than a
    // read piece still counts once.
    std::string text;
    int n = 0;
    for (int socket = 0; socket < 2; socket++)
        for (int core = 0; core < 2; core++)
            for (int thread = 0; thread < 2; thread++) {
                text += "processor\t: " + std::to_string(n++) + "\nmodel name\t: Test CPU @ 2.0GHz\n";
                text += "physical id\t: " + std::to_string(socket) + "\ncore id\t\t: " + std::to_string(core) + "\n\n";
            }
    text += "processor\t: 8\nphysical id\t: " + std::string(3000, '0') + "1\n\n";
    write_file(dir / "cpuinfo", text);
    Bind bind(dir / "cpuinfo", "/proc/cpuinfo");
    ASSERT_TRUE(bind.ok());
    EXPECT_EQ(MAVO::Sys::get_cpu_count(), 9);
    EXPECT_EQ(MAVO::Sys::get_cpu_sockets_from_cpuinfo(), 3);
    EXPECT_EQ(MAVO::Sys::get_cpu_cores(), 2);
    EXPECT_EQ(MAVO::Sys::getCPUModelName(), " Test CPU @ 2.0GHz\n");

    write_file(dir / "cpuinfo", "");
    EXPECT_EQ(MAVO::Sys::get_cpu_count(), 1);
    EXPECT_EQ(MAVO::Sys::get_cpu_sockets_from_cpuinfo(), 1);
    EXPECT_EQ(MAVO::Sys::get_cpu_cores(), 1);
    EXPECT_EQ(MAVO::Sys::getCPUModelName(), "");
}

TEST(HostCpuinfo, SocketsOfThisHost)
{
    EXPECT_GE(MAVO::Sys::get_cpu_sockets(), 1);
    EXPECT_GE(MAVO::Sys::get_cpu_sockets_from_lscpu(), 1);
    EXPECT_EQ(MAVO::Sys::get_cpu_count(), sysconf(_SC_NPROCESSORS_CONF));
}

TEST(HostIssue, FirstLineOrEmpty)
{
    Temp_dir dir;
    struct {
        std::string content;
        std::string expected;
        bool warns;
    } cases[] = {
        {"Test Linux 1.0 \\n \\l\n\nsecond\n", "Test Linux 1.0 \\n \\l", false},
        {"no newline", "no newline", false},
        {std::string(255, 'a') + "\n", std::string(255, 'a'), false},
        {std::string(256, 'a') + "\n", "", true},
        {"", "", true},
    };
    write_file(dir / "issue", "");
    Bind bind(dir / "issue", "/etc/issue");
    ASSERT_TRUE(bind.ok());
    for (auto& c : cases) {
        write_file(dir / "issue", c.content);
        Log_capture cap(PELOR_LOG_NOTE);
        std::string text = "stale";
        MAVO::Sys::get_issue(text);
        EXPECT_EQ(text, c.expected) << c.content.size();
        EXPECT_EQ(cap.count(PELOR_LOG_WARN, "Failed to read issue from /etc/issue"), c.warns ? 1 : 0)
            << c.content.size();
    }
}

TEST(HostTimezone, MatchesAZoneFileBySum)
{
    Temp_dir zones;
    std::string posix = "/usr/share/zoneinfo/posix";
    // Two distinct zone files; the local time is a copy of the second.
    write_file(zones / "posix/Etc/Alpha", "TZif2 alpha zone data\n");
    write_file(zones / "posix/Asia/Shanghai", "TZif2 shanghai zone data, different\n");
    write_file(zones / "localtime", "TZif2 shanghai zone data, different\n");
    write_file(zones / "other", "TZif2 matches nothing\n");
    Bind dir_bind(zones / "posix", posix);
    Bind local_bind(zones / "localtime", "/etc/localtime");
    ASSERT_TRUE(dir_bind.ok());
    ASSERT_TRUE(local_bind.ok());

    std::string name;
    {
        Log_capture cap(PELOR_LOG_INFO);
        EXPECT_EQ(MAVO::Sys::timezone(name), 0);
        EXPECT_EQ(name, "Asia/Shanghai");
        EXPECT_EQ(cap.count(PELOR_LOG_INFO, "found match: '"), 1);
    }
    {
        Bind nomatch(zones / "other", "/etc/localtime");
        ASSERT_TRUE(nomatch.ok());
        Log_capture cap(PELOR_LOG_NOTE);
        name = "kept";
        EXPECT_EQ(MAVO::Sys::timezone(name), -1);
        EXPECT_EQ(name, "kept");
        EXPECT_EQ(cap.count(PELOR_LOG_WARN, "timezone cannot be determined"), 1);
    }
}

TEST(HostClock, MonotonicAndSleep)
{
    time_monotonic_t s = MAVO::Sys::time_monotonic();
    time_monotonic_t ms = MAVO::Sys::time_monotonic_ms();
    EXPECT_GE(ms / 1000, s);
    pelor_sys_usleep(20000);
    pelor_sys_yield();
    EXPECT_GE(MAVO::Sys::time_monotonic_ms(), ms + 20);
}

}  // namespace
