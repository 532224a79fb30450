// The device's desktop map against the server's list and the user's local desktops, with the
// stand-in node service answering "query_sessions" (the running desktops) and "netcfg_query",
// and recording what the daemon tells it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "log_capture.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "mavo/smart.h"
#include "mavotevod.h"
#include "qemu_img.h"
#include "sandbox.h"
#include "tevod_fixture.h"

namespace {

using tevod_test::svc_dir;

class Lists : public tevod_test::Device {};

TEST_F(Lists, ServerListRemovesWhatItNoLongerNamesButKeepsTheImage)
{
    connect();
    ASSERT_EQ(merge(record("win", "10") + record("lin", "10")), 0);
    ASSERT_EQ(d->desktops().size(), 2u);
    EXPECT_EQ(d->desktops().at("win").get_update_state(), SYNC_NEEDED);
    EXPECT_EQ(d->desktops().at("win").get_title(), "T win");
    EXPECT_EQ(d->desktops().at("win").get_ostype(), 3);
    EXPECT_EQ(d->desktops().at("win").get_dir(), home + "/win");

    local("lin", true);
    ASSERT_EQ(merge(record("win", "10")), 0);
    EXPECT_FALSE(d->desktops().contains("lin"));
    EXPECT_FALSE(MAVO::file_exists(home + "/lin/settings.local"));
    EXPECT_TRUE(MAVO::file_exists(home + "/lin/GUEST.IMG"));

    ASSERT_EQ(merge(""), 0);
    EXPECT_TRUE(d->desktops().empty());
}

TEST_F(Lists, BadRecordsStopOrSkip)
{
    connect();
    pelor_test::Log_capture log;
    // An empty name ends the merge: the record before it is in, the one after it is not.
    EXPECT_EQ(merge(record("a", "10") + record("", "10") + record("b", "10")), -1);
    EXPECT_TRUE(d->desktops().contains("a"));
    EXPECT_FALSE(d->desktops().contains("b"));
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "empty name in spec"));

    // A name that would leave the user's home is skipped; the others go on.
    EXPECT_EQ(merge(record("../../x", "10") + record("a", "10")), 0);
    EXPECT_EQ(d->desktops().size(), 1u);
    EXPECT_FALSE(MAVO::file_exists(home + "/../../x"));

    // An image description that cannot be read (another format than the record's) stops the
    // merge there.
    std::string bad = "__SPLIT__0\nname: a\ntype: raz3\n";
    EXPECT_EQ(merge(bad + record("c", "10")), -85);
    EXPECT_FALSE(d->desktops().contains("c"));
    EXPECT_TRUE(d->desktops().contains("a"));
}

TEST_F(Lists, SettingsDigestCountsForMasterAdministratorsOnly)
{
    connect();
    local("win", true);
    for (bool admin : {false, true}) {
        d->desktops().clear();
        d->remote_user().set_mc_master_admin(admin);
        ASSERT_EQ(merge(record("win", "10")), 0);
        int n = 0;
        ASSERT_EQ(d->refresh_local_desktop_list(&n), 0);
        Desktop& rec = d->desktops().at("win");
        // A first look finds no settings yet; the worker's settings sync then makes it current.
        EXPECT_EQ(rec.get_update_state(), SETTINGS_SYNC_NEEDED);
        rec.set_update_state(CURRENT);
        ASSERT_EQ(merge(record("win", "10", rec.get_settings_hash())), 0);
        EXPECT_EQ(rec.get_update_state(), CURRENT) << admin;
        ASSERT_EQ(merge(record("win", "10", "0123changed")), 0);
        EXPECT_EQ(rec.get_update_state(), admin ? SETTINGS_SYNC_NEEDED : CURRENT) << admin;
    }
}

TEST_F(Lists, LocalListCountsRunningDesktopsAndTellsTheDebuggingSetting)
{
    local("a", true);
    local("b", true);
    local("c", true);
    local("nocfg", false, 0x2020);  // being downloaded: loads without settings.local
    running("a", 4242);
    running("b", 4343);
    int n = -1;
    ASSERT_EQ(d->refresh_local_desktop_list(&n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_FALSE(d->desktops().contains("nocfg"));
    ASSERT_TRUE(d->desktops().contains("c"));
    EXPECT_EQ(d->desktops().at("a").get_state(), RUNNING);
    EXPECT_EQ(d->desktops().at("c").get_state(), NOT_RUNNING);
    // Not listed by a server and not connected: UNKNOWN.
    EXPECT_EQ(d->desktops().at("c").get_update_state(), UNKNOWN);
    EXPECT_EQ(d->desktops().at("a").get_userimg_set_size(), 20000);

    // Debugging is told only when it changes.
    EXPECT_FALSE(d->debugging());
    pelor_test::write_file(home + "/c/settings.local", "PELOR_DBG_TEVO_UNLOCK=\"1\"\n");
    ASSERT_EQ(d->refresh_local_desktop_list(&n), 0);
    ASSERT_EQ(d->refresh_local_desktop_list(&n), 0);
    EXPECT_TRUE(d->debugging());
    ::unlink((home + "/c/settings.local").c_str());
    ASSERT_EQ(d->refresh_local_desktop_list(&n), 0);
    ASSERT_TRUE(pelor_test::wait_until([&] { return received("set_tevo_debugging").size() == 2; }));
    std::vector<std::string> sent = received("set_tevo_debugging");
    EXPECT_NE(sent[0].find("enable: true\n"), std::string::npos);
    EXPECT_EQ(sent[1].find("enable"), std::string::npos);
}

TEST_F(Lists, SessionInfoRewrittenOnlyForAnotherTypeOrOrganisation)
{
    local("win", true);
    MAVO::Session s(d->remote_user(), "win", true);
    ASSERT_EQ(s.load(), 0);
    const std::string info = home + "/win/.session-info";
    MAVO::Session::create_session_info(info, 0x2000, "", 1, home + "/win", "org-0", "", "-", "0", "0");
    std::string before = pelor_test::read_file(info);
    MAVO::Util::Map same;
    same.parse("pelor_policy: pol-1\nPELOR_SI_TYPE: 8192\nORG: org-0\nVERSION: 4\nADDR_FILTER: 10.0.0.0/8\n");
    ASSERT_EQ(d->apply_tevo_session_info(s, same), 0);
    EXPECT_EQ(pelor_test::read_file(info), before);
    EXPECT_EQ(pelor_test::read_file(home + "/win/settings.local.policy"), "PELOR_POLICY=pol-1\n");

    MAVO::Util::Map other;
    other.parse("pelor_policy: \nPELOR_SI_TYPE: 8192\nORG: org-7\nVERSION: 4\nADDR_FILTER: 10.0.0.0/8\n");
    ASSERT_EQ(d->apply_tevo_session_info(s, other), 0);
    MAVO::Env::File f(info);
    EXPECT_EQ(f.get_str("ORG"), "org-7");
    EXPECT_EQ(f.get_str("VERSION"), "4");
    EXPECT_EQ(f.get_str("ADDR_FILTER"), "10.0.0.0/8");
    EXPECT_EQ(pelor_test::read_file(home + "/win/settings.local.policy"), "PELOR_POLICY=pol-1\n");
}

TEST_F(Lists, VoiSettingsAndTheUserDisk)
{
    local("win", true);
    int n;
    ASSERT_EQ(d->refresh_local_desktop_list(&n), 0);
    pelor_test::write_file(svc_dir + "/fixture/netcfg_query.reply",
                           "ipaddr: 10.0.0.7\nnetmask: 255.255.255.0\ngateway: 10.0.0.1\ndns1: 10.0.0.53\n");
    ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", std::string(ETCPATH) + "/HOME.16384", "1M"}), 0);
    std::map<std::string, std::string> p = {{"server_ip", "192.168.1.1"}, {"uuid", "u-1"},  {"gateway", "g"},
                                            {"ip", "i"},                 {"mask", "m"},     {"mac", "52:54:00:01:02:03"},
                                            {"dns", "d"}};
    std::ostringstream out;
    ASSERT_EQ(d->voi_set(p, out), 0);
    EXPECT_EQ(out.str(), "");
    p.erase("dns");
    EXPECT_EQ(d->voi_set(p, out), -85);
    EXPECT_EQ(d->voi_settings()[6], "d");

    ASSERT_EQ(d->setting_voisettings(d->desktops().at("win")), 0);
    const std::string path = home + "/win/.voisettings";
    std::string text = pelor_test::read_file(path);
    EXPECT_EQ(text,
              "[main]\nUuid=\"u-1\"\nServer_ip=\"192.168.1.1\"\nIp=\"i\"\nmask=\"m\"\nGateway=\"g\"\n"
              "Mac=\"52:54:00:01:02:03\"\nDns=\"d\"\nUserimgsize=\"20000\"\nDeploymode=\"2000\"\nUser=\"alice\"\n"
              "Password=\"\"\nDesktop=\"win\"\nisMcadmin=\"0\"\nVoiip=\"10.0.0.7\"\nVoimask=\"10.0.0.1\"\n"
              "Voigateway=\"255.255.255.0\"\nVoidns1=\"10.0.0.53\"\nVoidns2=\"\"\nuserimgnonpersist=\"0\"\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(received("netcfg_query").size(), 1u);
    EXPECT_NE(received("netcfg_query")[0].find("username: alice\ndesktop: win\n"), std::string::npos);

    int gigs = 0;
    ASSERT_EQ(MAVO::Disk_image::query_size(home + "/win/USER.IMG", gigs), 0);
    EXPECT_EQ(gigs, 19);
    // An existing user disk stays as it is.
    pelor_test::write_file(home + "/win/USER.IMG", "mine");
    ASSERT_EQ(d->setting_voisettings(d->desktops().at("win")), 0);
    EXPECT_EQ(pelor_test::read_file(home + "/win/USER.IMG"), "mine");
}

TEST(UserImageBase, LargestThatFits)
{
    struct Case {
        int mb;
        const char* base;
    } cases[] = {{500, "HOME.1024"},   {1024, "HOME.1024"},   {3000, "HOME.2048"},    {20000, "HOME.16384"},
                 {32768, "HOME.32768"}, {100000, "HOME.32768"}};
    for (const Case& c : cases) {
        std::string base;
        Mavotevod::find_best_matching_user_image_base(c.mb, base);
        EXPECT_EQ(base, c.base) << c.mb;
    }
}

}  // namespace
