// The Windows/Olson tables as the table files fill them, and the translation the periodic
// time-zone update passes on to the guest.
#include "timezone_tables.h"

#include <gtest/gtest.h>

#include "configuration.h"
#include "log_capture.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "runtime_core.h"
#include "sandbox.h"

using namespace Runtime;

namespace {

class Timezone_tables : public ::testing::Test {
protected:
    pelor_test::Temp_dir dir{"tz-tables"};
    pelor_test::Log_capture logs{PELOR_LOG_DBG};
    void SetUp() override { clear_timezone_tables(); }
    void TearDown() override { clear_timezone_tables(); }
    std::string file(const std::string& name, const std::string& text)
    {
        pelor_test::write_file(dir / name, text);
        return dir / name;
    }
    static std::string olson(const std::string& windows)
    {
        std::string out = "unset";
        return windows_to_olson(windows, out) == 0 ? out : "-1";
    }
    static std::string windows(const std::string& olson)
    {
        std::string out = "unset";
        return olson_to_windows(olson, out) == 0 ? out : "-1";
    }
};

TEST_F(Timezone_tables, FirstPairPerNameWinsInEachDirection)
{
    load(file("timezones.txt", "# comment|Not/AZone\n"
                               "\n"
                               "W. Europe Standard Time|Europe/Berlin\n"
                               "Romance Standard Time|Europe/Berlin\n"
                               "W. Europe Standard Time|Europe/Amsterdam\n"
                               "Tokyo Standard Time||Asia/Tokyo|ignored\n"
                               "|EST5|Eastern\r\n"
                               "no separator here\n"
                               "Last Zone|Etc/Last"));
    struct {
        const char* windows;
        const char* olson;
    } to_olson[] = {{"W. Europe Standard Time", "Europe/Berlin"},
                    {"Romance Standard Time", "Europe/Berlin"},
                    {"Tokyo Standard Time", "Asia/Tokyo"},
                    {"EST5", "Eastern"},
                    {"Last Zone", "Etc/Last"},
                    {"# comment", "-1"},
                    {"no separator here", "-1"}};
    for (auto& c : to_olson)
        EXPECT_EQ(olson(c.windows), c.olson) << c.windows;
    EXPECT_EQ(windows("Europe/Berlin"), "W. Europe Standard Time");
    EXPECT_EQ(windows("Europe/Amsterdam"), "W. Europe Standard Time");
    EXPECT_EQ(windows("Asia/Tokyo"), "Tokyo Standard Time");
    EXPECT_EQ(windows("ignored"), "-1");
    EXPECT_EQ(logs.count("line does not contain two zone names: no separator here"), 1);
}

TEST_F(Timezone_tables, SystemVPrefixIsDroppedForTheLookupButNotInTheWarning)
{
    load(file("timezones.txt", "Eastern Standard Time|EST5\n"));
    EXPECT_EQ(windows("SystemV/EST5"), "Eastern Standard Time");
    EXPECT_EQ(windows("SystemV/EST6"), "-1");
    EXPECT_EQ(logs.count("cannot convert SystemV/EST6 to Windows TZ"), 1);
    EXPECT_EQ(olson("Nowhere Time"), "-1");
    EXPECT_EQ(logs.count("cannot convert Nowhere Time to Olson TZ"), 1);
}

TEST_F(Timezone_tables, OverlongLineIsSkippedAndReadingGoesOn)
{
    const std::string longest(1023 - 5, 'x');  // with "|Etc/": the longest line read
    load(file("timezones.txt", "First|Etc/First\n" + std::string(2000, 'y') + "|Etc/Long\n" + longest +
                                   "|Etc/" + "\n" + "After|Etc/After\n"));
    EXPECT_EQ(olson("First"), "Etc/First");
    EXPECT_EQ(olson(std::string(2000, 'y')), "-1");
    EXPECT_EQ(olson(longest), "Etc/");
    EXPECT_EQ(olson("After"), "Etc/After");
    EXPECT_EQ(logs.count("skipping a line of 2009 characters"), 1);
}

TEST_F(Timezone_tables, UserFileWinsOverTheProductFileAndAMissingOneIsSilent)
{
    char* const saved = ETCPATH;
    std::string etc = dir / "etc";
    ETCPATH = etc.data();
    cfg.mc_user_home = dir / "home";
    file("etc/timezones.txt", "China Standard Time|Asia/Shanghai\nUTC|Etc/UTC\n");
    file("home/.mavo/timezones.txt", "China Standard Time|Asia/Chongqing\n");
    load_timezone_tables();
    EXPECT_EQ(olson("China Standard Time"), "Asia/Chongqing");
    EXPECT_EQ(olson("UTC"), "Etc/UTC");
    EXPECT_EQ(windows("Asia/Shanghai"), "China Standard Time");

    clear_timezone_tables();
    cfg.mc_user_home = dir / "nobody";
    logs.lines.clear();
    load_timezone_tables();
    EXPECT_EQ(olson("China Standard Time"), "Asia/Shanghai");
    EXPECT_EQ(logs.count("failed to read from"), 0);

    clear_timezone_tables();
    ETCPATH = saved;
    const std::string missing = dir / "none";
    load(missing);
    EXPECT_EQ(logs.count("failed to read from " + missing), 1);
    EXPECT_EQ(olson("UTC"), "-1");
}

TEST_F(Timezone_tables, GuestGetsTheNameOfItsOwnKind)
{
    load(file("timezones.txt", "W. Europe Standard Time|Europe/Berlin\n"));
    struct {
        int os_type;
        const char* client;
        bool is_olson;
        const char* guest;  // nullptr: nothing passed on
    } cases[] = {{3, "Europe/Berlin", true, "W. Europe Standard Time"},
                 {5, "W. Europe Standard Time", false, "Europe/Berlin"},
                 {5, "Europe/Berlin", true, "Europe/Berlin"},
                 {3, "W. Europe Standard Time", false, "W. Europe Standard Time"},
                 {3, "Mars/Olympus", true, nullptr}};
    cfg.pelor_flags = PELOR_SFLG_PROVISIONED_LONG_VDI;
    for (auto& c : cases) {
        cfg.os_type = c.os_type;
        state.client_timezone.clear();
        state.guest_timezone = "before";
        state.clear_flag(State_flag::notify_timezone);
        state.client_timezone_pending = c.client;
        state.set_flag(State_flag::client_tz_is_olson, c.is_olson);
        do_timezone_updates();
        EXPECT_EQ(state.guest_timezone, c.guest ? c.guest : "before") << c.client;
        EXPECT_EQ(state.flag(State_flag::notify_timezone), c.guest != nullptr) << c.client;
    }
}

}  // namespace
