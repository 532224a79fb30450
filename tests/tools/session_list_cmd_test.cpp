// The client address and date filters of mavo-session-list, with the clock given.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "session_list_cmd.h"

namespace {

TEST(SessionListFilters, Address)
{
    const std::string allow = "10.0.0.0/8,192.168.0.0/16", deny = "!10.0.0.0/8,!192.168.0.0/16";
    struct Case {
        std::string filter, address;
        bool match;
    } cases[] = {
        {allow, "192.168.1.5", true},
        {allow, "10.200.0.1", true},
        {allow, "172.16.0.1", false},
        {deny, "172.16.0.1", true},
        {deny, "10.1.2.3", false},
        {deny, "192.168.1.5", false},
        {"", "172.16.0.1", true},      // no filter
        {allow, "", true},             // no address given
        {"bogus,,10.0.0.0/8", "10.1.1.1", true},  // unreadable and empty items are skipped
        {"bogus,10.0.0.0/33", "10.1.1.1", false},  // an allow list of nothing admits nobody
        {"!bogus", "10.1.1.1", true},  // a deny list of nothing refuses nobody
        {"10.0.0.0/8,!10.1.0.0/16", "172.16.0.1", true},  // an inverted item in an allow list
    };
    for (const Case& c : cases)
        EXPECT_EQ(addr_filter_matches(c.filter, c.address), c.match) << c.filter << " / " << c.address;
}

// The daily window counts hours of UTC+8 whatever the host's zone: UTC midnight is 08:00 there.
TEST(SessionListFilters, DailyWindowInUtcPlus8)
{
    setenv("TZ", "America/New_York", 1);
    tzset();
    const time_t day = 20000 * 86400L;  // a UTC midnight
    struct Case {
        const char* what;
        time_t now;
        bool inside;
    } cases[] = {
        {"08:00:00 exactly", day, true},
        {"18:00:00 exactly", day + 10 * 3600, true},
        {"18:00:01", day + 10 * 3600 + 1, false},
        {"07:59:59", day - 1, false},
        {"noon", day + 4 * 3600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(date_matches("@8-18", c.now), c.inside ? 1 : 0);
        EXPECT_EQ(date_filter_matches("@8-18", c.now), c.inside);
        EXPECT_EQ(date_filter_matches("!@8-18", c.now), !c.inside);
    }
    EXPECT_EQ(date_matches("@8--1", day), -85);
    // Hours too large for seconds are as late as can be: the window reaches the end of the day.
    EXPECT_EQ(date_matches("@8-33333333333333333", day), date_matches("@8-24", day));
    unsetenv("TZ");
    tzset();
}

TEST(SessionListFilters, DateRangesAndUnreadableOnes)
{
    const time_t now = 1800000000;
    auto local = [](time_t t) {
        char buf[32];
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
        return std::string(buf);
    };
    const std::string around = local(now - 60) + "-" + local(now + 60);
    const std::string before = local(now - 7200) + "-" + local(now - 3600);
    EXPECT_EQ(date_matches(around, now), 1);
    EXPECT_EQ(date_matches(before, now), 0);
    EXPECT_EQ(date_matches("!" + before, now), 1);
    EXPECT_EQ(date_matches(local(now), now), -85);  // no "-" at all (the date's own use "/")
    EXPECT_EQ(date_matches("soon-later", now), -85);

    struct Case {
        std::string filter;
        bool match;
    } cases[] = {
        {before + "," + around, true},
        {before, false},
        {"!" + before, true},
        {"!" + around, false},
        {"2026/01/01", false},              // a date alone is skipped: nothing is left to match
        {"2026/01/01," + around, true},
        {"", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(date_filter_matches(c.filter, now), c.match) << c.filter;
}

}  // namespace
