// mavo-session-list over real desktop trees of the sandbox's service account: a user's
// provisioned, server and unknown-machine desktops, the service account's golds, and the
// USB settings files of the service home.
#include <gtest/gtest.h>
#include <utime.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../desktop/deploy_fixture.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "tools_itest_util.h"

using namespace tools_test;
using pelor_test::read_file;
using pelor_test::write_file;

namespace {

// Runs mavo-session-list as a separate process over desktop trees built on disk and checks its
// exit status, rows and log text. SetUp lays down two golds and three desktops of alice, of which
// d1 alone prints a row; tests then add desktops or rewrite settings files before they call
// list(). Two tests compare all rows with data files, and the others look for names and single
// fields. The times of the guest images are pinned, so rows that print them stay the same from run
// to run.
std::string golden(const std::string& name) { return read_file(std::string(PELOR_TEST_DATA_DIR) + "/tools/" + name); }

// Both times of a guest image are set to this value, and version 4 rows print it back as
// "updated:1760000000".
constexpr time_t image_time = 1760000000;

class SessionListCmd : public deploy_test::Deploy_env {
protected:
    void SetUp() override
    {
        Deploy_env::SetUp();
        pelor_test::write_service_settings();
        make_gold("g1");
        make_gold("g0", 1, 0, 99);  // a machine type of no known family
        MAVO::Composite_user alice("alice", false);
        // desktop() and policy() build their paths from m_home, so it has to be set before the
        // first call of either.
        m_home = alice.home();
        // Listed first or last, only the ordinary desktop prints a line.
        desktop("srv", "g1", PELOR_SFLG_SERVER);
        write_file(m_home + "/srv/settings.local", "PELOR_TITLE=\"Server srv\"\nPELOR_MACH_TYPE=\"53\"\n");
        write_file(m_home + "/srv/GUEST.IMG", "");
        desktop("zero", "g0", PELOR_SFLG_PROVISIONED_FOR_VDI);
        desktop("d1", "g1", PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_VDAGENT);
        policy("d1", "pol-d1",
               "PELOR_PROTO_WIN_DSL=\"2\"\nMAVO_SPICE_KEYMAP=\"de\"\nPELOR_MAX_QLEX3D_FPS=\"30\"\n"
               "PELOR_DEV_USB_LIST=\"1234 5678,abcd ef01\"\nMC_DEV_USB_REDIRECT=\",1\"\n");
    }
    // A desktop of alice deployed from the gold, with the flags and filters given.
    void desktop(const std::string& name, const std::string& gold, unsigned flags, const std::string& addr_filter = "-",
                 const std::string& date_filter = "-")
    {
        const std::string dir = m_home + "/" + name;
        // A failed ASSERT leaves only this helper, not the calling test, and it can be used here
        // because the helper returns void.
        ASSERT_EQ(MAVO::mkdir_p(dir, nullptr), 0);
        // The filter "-" restricts nothing: d1 is created with it and is listed for every address
        // the filter test asks about.
        ASSERT_EQ(MAVO::Session::create_session_info(dir + "/.session-info", flags, "", 0,
                                                     H + "/mavo-orgs/org-0/gold/" + gold, "org-0", addr_filter,
                                                     date_filter, "2", "1"),
                  0);
        // Declared before the session that is built from it, so the user is destroyed after the
        // session and stays valid for its whole life.
        std::unique_ptr<MAVO::User> alice(MAVO::User::create("alice", false));
        MAVO::Session s(*alice, name, false);
        if (s.exists() && !s.guest_img().empty()) {
            struct utimbuf t = {image_time, image_time};
            utime(s.guest_img().c_str(), &t);
        }
    }
    // The desktop's own policy and its settings.
    void policy(const std::string& name, const std::string& uuid, const std::string& settings)
    {
        // The desktop holds only the policy id; the values live in the service home in a file
        // named after that id. A second call with the same id, as the USB test makes for pol-d1,
        // addresses the same settings file as SetUp did.
        write_file(m_home + "/" + name + "/settings.local.policy", "PELOR_POLICY=\"" + uuid + "\"\n");
        write_file(H + "/.mavo/settings." + uuid, settings);
    }
    Ran list(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {tool("mavo-session-list")};
        argv.insert(argv.end(), args.begin(), args.end());
        // The log level is fixed for every run because tests search stderr for notes and for the
        // reasons why a desktop was skipped.
        return run(argv, {{"PELOR_DBG_MOD_ALL", "INFO"}});
    }
    std::string m_home;
};

TEST_F(SessionListCmd, OneLinePerPrintableDesktop)
{
    Ran r = list({"-v", "-v4", "alice"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The data file holds the rows without the version header, so the header is put in front here;
    // the run without a version switch prints none.
    EXPECT_EQ(r.out, "#version:4\n" + golden("session_list_v4.txt")) << r.err;
    EXPECT_NE(r.err.find("Server srv virtualtio server "), std::string::npos) << r.err;

    r = list({"alice"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, golden("session_list_legacy.txt"));
}

// The cluster-wide settings files are optional (a fresh cluster has neither): a run without
// them lists the same and logs their absence once as a note, never as an error.
TEST_F(SessionListCmd, AbsentClusterWideSettingsAreNoError)
{
    unlink((H + "/.mavo-local/settings.cluster").c_str());
    unlink((H + "/.mavo/settings.global.mc").c_str());
    Ran r = list({"alice"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, golden("session_list_legacy.txt"));
    std::istringstream lines(r.err);
    int notes = 0;
    for (std::string line; std::getline(lines, line);) {
        bool about = line.find("settings.cluster") != std::string::npos || line.find("settings.global.mc") != std::string::npos;
        EXPECT_FALSE(about && line.find(" E ") != std::string::npos) << line;
        // && binds tighter than +=, so the whole condition is added as 0 or 1. A note about
        // settings.global.mc adds 0; only the text "settings.cluster does not exist" counts, and
        // it must come up exactly once.
        notes += about && line.find(" N ") != std::string::npos && line.find("settings.cluster does not exist") != std::string::npos;
    }
    EXPECT_EQ(notes, 1) << r.err;
}

TEST_F(SessionListCmd, AddressAndDateFilters)
{
    desktop("lan", "g1", PELOR_SFLG_PROVISIONED_FOR_VDI, "10.0.0.0/8,192.168.0.0/16");
    desktop("nolan", "g1", PELOR_SFLG_PROVISIONED_FOR_VDI, "!10.0.0.0/8,!192.168.0.0/16");
    // A date range needs a "-". This one has none, so the tool logs that and skips the desktop,
    // which keeps dated out of every expected set whatever the day of the run.
    desktop("dated", "g1", PELOR_SFLG_PROVISIONED_FOR_VDI, "-", "2026/01/01");
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> shown;
    } cases[] = {
        {{"alice"}, {"d1", "lan", "nolan"}},  // without "-a" every address filter matches
        {{"-a", "192.168.1.5", "alice"}, {"d1", "lan"}},
        {{"-a", "172.16.0.1", "alice"}, {"d1", "nolan"}},
        {{"-a", "10.1.2.3", "alice"}, {"d1", "lan"}},
    };
    for (const Case& c : cases) {
        Ran r = list(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<std::string> shown;
        std::istringstream lines(r.out);
        // The name is the first field of a legacy row, so "lan|..." gives "lan". A header line
        // would enter the set as one more name and fail the comparison.
        for (std::string line; std::getline(lines, line);)
            shown.insert(line.substr(0, line.find('|')));
        EXPECT_EQ(shown, c.shown) << r.out;
    }
    Ran r = list({"-v", "-a", "172.16.0.1", "alice"});
    EXPECT_NE(r.err.find("no - in daterange spec 2026/01/01"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Gold g1 does not match filter, skipping it"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Gold g1 does not match date_filter, skipping it"), std::string::npos) << r.err;
}

TEST_F(SessionListCmd, UsbSettingsOfTheNativeScheme)
{
    policy("d1", "pol-d1", "MAVO_DEV_USB_SCHEME=\"native\"\nPELOR_USB_NATIVE_DEGRADE=\"yes\"\n"
                           "USB_NATIVE_DEGRADE_FORMAT_REDIRECT=\"0X1:0X2\"\n");
    // The file name carries the policy id. Version 4 prints just that id, "usb:pol-d1", while
    // version 3 and the legacy format print the text of the file.
    write_file(H + "/.mavo/usbSettings.pol-d1", "{\"rules\":[]}");
    Ran r4 = list({"-v4", "alice"});
    Ran r3 = list({"-v3", "alice"});
    Ran legacy = list({"alice"});
    ASSERT_EQ(r4.status, 0) << r4.err;
    EXPECT_NE(r4.out.find("|usb_degrade:1|usb:pol-d1|"), std::string::npos) << r4.out;
    EXPECT_NE(r4.out.find("|usb_scheme:native|"), std::string::npos) << r4.out;
    EXPECT_NE(r4.out.find("|mc_dev_usb_redirect:0X1:0X2|"), std::string::npos) << r4.out;
    EXPECT_EQ(r3.out.substr(0, 11), "#version:3\n");
    EXPECT_NE(r3.out.find("|usb:{\"rules\":[]}|"), std::string::npos) << r3.out;
    EXPECT_NE(legacy.out.find("|1|{\"rules\":[]}||1|2|1|\n"), std::string::npos) << legacy.out << legacy.err;

    // Without the settings file the filter text is empty.
    ::unlink((H + "/.mavo/usbSettings.pol-d1").c_str());
    r3 = list({"-v3", "alice"});
    EXPECT_NE(r3.out.find("|usb:|"), std::string::npos) << r3.out;
    EXPECT_NE(r3.err.find("usb_filter_json_path: " + H + "/.mavo/usbSettings.pol-d1 not found!"), std::string::npos)
        << r3.err;
}

// The service account's own list: its golds, whose restrictions are raised to odd levels.
TEST_F(SessionListCmd, GoldRestrictionsAndInstallation)
{
    // PELOR_PROTO_WIN_MODEM 0 comes out as 1 and PELOR_PROTO_WIN_LAN 2 as 3, the first and the
    // last of the four numbers searched for below.
    write_file(H + "/mavo-orgs/org-0/gold/g1/settings.local",
               "PELOR_TITLE=\"Gold g1\"\nPELOR_MACH_TYPE=\"53\"\nPELOR_PROTO_WIN_LAN=\"2\"\nPELOR_PROTO_WIN_MODEM=\"0\"\n");
    Ran r = list({pelor_test::service_user()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("g1|Gold g1|0|1000|"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("|1|3|3|3|usb=check|"), std::string::npos) << r.out;

    // A desktop being installed: every restriction 1, USB off.
    desktop("inst", "g1", PELOR_SFLG_PROVISIONED_FOR_VDI | PELOR_SFLG_INSTALLATION_IN_PROGRESS);
    r = list({"-v4", "alice"});
    EXPECT_NE(r.out.find("name:inst|title:Gold g1|os:0|modes:1000|updated:1760000000|modem:1|dsl:1|broadband:1|lan:1|"
                         "usb_degrade:0|usb:disabled|"),
              std::string::npos)
        << r.out;
    // Installing is also the first start.
    EXPECT_NE(r.out.find("name:inst|"), std::string::npos);
    // Cutting the output at the inst row keeps an earlier row from satisfying the search.
    EXPECT_NE(r.out.substr(r.out.find("name:inst|")).find("|first_startup:true|"), std::string::npos) << r.out;
}

// Deployment modes decide which provisioned desktops a client sees; the gold traits come from
// the desktop's own "mavo.gold.gpu" when it has one.
TEST_F(SessionListCmd, DeploymentModesAndGoldTraits)
{
    // The plain run lists app but neither voi nor ws; with "-voi" only voi is left, and d1 and app
    // disappear.
    desktop("voi", "g1", PELOR_SFLG_PROVISIONED_VOI);
    desktop("app", "g1", PELOR_SFLG_VIRTUAL_APP);
    desktop("ws", "g1", PELOR_SFLG_PROVISIONED_FOR_TEVO_WS);
    write_file(m_home + "/d1/mavo.gold.gpu", "is_rud=yes\nis_gpu=no\n");
    write_file(m_home + "/app/mavo.gold.gpu", "is_rud=no\nis_gpu=yes\n");
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> shown;
    } cases[] = {
        {{"-v4", "alice"}, {"d1", "app"}},
        {{"-v4", "-voi", "alice"}, {"voi"}},
    };
    for (const Case& c : cases) {
        Ran r = list(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<std::string> shown;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("name:", 0) != 0)
                continue;
            // "name:" is 5 characters long: in "name:d1|" the bar is at position 7, so 7 - 5 = 2
            // characters are taken.
            const std::string name = line.substr(5, line.find('|') - 5);
            shown.insert(name);
            // at() throws for a name that is not in this table, so a row for ws or srv already
            // fails the test here, before the sets are compared.
            const std::map<std::string, std::vector<std::string>> expected = {
                {"d1", {"|rud:true|GPU:false|"}},
                {"app", {"|modes:10|", "|rud:false|GPU:true|"}},
                {"voi", {"|modes:10000|"}},
            };
            for (const std::string& part : expected.at(name))
                EXPECT_NE(line.find(part), std::string::npos) << line;
        }
        EXPECT_EQ(shown, c.shown) << r.out;
    }
}

TEST_F(SessionListCmd, EmptyListsAndErrors)
{
    // A user without desktops: nothing at all; a user whose only desktop has an unknown
    // machine type: the header alone.
    MAVO::Composite_user carol("carol", false);
    ASSERT_EQ(MAVO::mkdir_p(carol.home(), nullptr), 0);
    Ran r = list({"-v4", "carol"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    MAVO::Composite_user bob("bob", false);
    ASSERT_EQ(MAVO::mkdir_p(bob.home() + "/only", nullptr), 0);
    // Flags and filters are ones that let d1 through, which leaves the machine type of g0 as the
    // reason for the skip. desktop() is no help here, since it writes under alice's home.
    ASSERT_EQ(MAVO::Session::create_session_info(bob.home() + "/only/.session-info", PELOR_SFLG_PROVISIONED_FOR_VDI, "",
                                                 0, H + "/mavo-orgs/org-0/gold/g0", "org-0", "-", "-", "0", "0"),
              0);
    r = list({"-v4", "bob"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "#version:4\n");

    // Status 20 stands for a bad command line, 21 for a refused user name and 85 for an address
    // that cannot be parsed: 300 is above 255, the largest value of an octet.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{}, 20, "usage: mavo-session-list [-v3|-v4] <username>\n"},
        {{"-v4"}, 20, "usage: mavo-session-list [-v3|-v4] <username>\n"},
        {{"-a"}, 20, "missing argument for -a\n"},
        {{"-z", "alice"}, 20, "unrecognized argument '-z'\n"},
        {{"../alice"}, 21, "invalid user: ../alice"},
        {{"-a", "300.1.1.1", "alice"}, 85, "inet_aton 300.1.1.1 failed"},
    };
    for (const Case& c : cases) {
        Ran e = list(c.args);
        EXPECT_EQ(e.status, c.status) << e.err;
        EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
        // The version header must not appear either, so "-v4" without a user has to be refused
        // before anything is printed.
        EXPECT_EQ(e.out, "");
    }
}

}  // namespace
