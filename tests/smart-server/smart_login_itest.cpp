// Logins end to end: the real mavosmartd in the sandbox beside the stand-in node service (the
// cluster master's "get_organization_info" from a fixture) and the stand-in console over HTTPS;
// the library client in the device namespace over TLS across the veth pair. Login replies are
// checked against golden files; refusals as a table, one connection each.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "../desktop/deploy_fixture.h"
#include "../libpelorpro/svc_test_util.h"
#include "../smart/smart_test_util.h"
#include "device_ns.h"
#include "fake_mc.h"
#include "mavo/aes.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/raz3_download.h"
#include "mavo/session.h"
#include "mavo/smart_client.h"
#include "raz3_test_util.h"
#include "sandbox.h"
#include "smart_itest_fixture.h"
#include "smart_server.h"

namespace {

using namespace smart_itest;

class SmartLogin : public Smart_session_itest {};

TEST_F(SmartLogin, DeviceLoginReplyAndConfiguration)
{
    org_answer("org_id: org-3\ndomains: ad.example\nupn_suffix: ex.org\nnt4_domain_name: EX\n");
    std::string out = login("alice#org-0", test_password, Mode::TEVO, "dev-1", "10.99.0.1/web3", "",
                            "mavo_cmd: tevo_config\n");
    EXPECT_EQ(out, golden("login-reply-tevo.txt"));
    // The web name's organisation reaches the console with the name.
    EXPECT_NE(m_mc.last_request().find("username=alice%23org-3"), std::string::npos) << m_mc.last_request();
    EXPECT_NE(log().find("LOGIN TEVO user=alice addr=10.99.0.2 device=pc uuid=dev-1"), std::string::npos) << log();
    EXPECT_NE(log().find("authenticated alice#org-3, client uuid dev-1"), std::string::npos);
    EXPECT_EQ(log().find(test_password), std::string::npos);
}

TEST_F(SmartLogin, BranchAdministratorRunsAsServiceAccountAndRelays)
{
    std::string out = login("admin", test_password, Mode::BRANCH, "branch-1", "10.99.0.1", "",
                            "mavo_route: cm\nmavo_cmd: branch_ping\nrsvp: true\nsvc_id: 9\n");
    EXPECT_EQ(out, golden("login-reply-branch.txt"));
    std::vector<std::string> sent;
    if (DIR* d = opendir((m_dir / "record").c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).find("-local-branch_ping") != std::string::npos)
                sent.push_back(pelor_test::read_file(m_dir / ("record/" + std::string(e->d_name))));
        closedir(d);
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find("svc_id"), std::string::npos) << sent[0];

    // A client device may not relay.
    out = login("alice", test_password, Mode::TEVO, "dev-1", "10.99.0.1", "",
                "mavo_route: cm\nmavo_cmd: branch_ping\nrsvp: true\n");
    EXPECT_NE(out.find("--\n-97\n"), std::string::npos) << out;
}

TEST_F(SmartLogin, GatewayAndPinLogins)
{
    const std::string svc = pelor_test::service_user();
    EXPECT_EQ(login(svc, gateway_password, Mode::ISOLATED_GW), "0\nprotocol_version: 100\n");
    EXPECT_EQ(login(svc, gateway_password + "x", Mode::ISOLATED_GW).substr(0, 4), "-23\n");
    EXPECT_EQ(login("alice", gateway_password, Mode::ISOLATED_GW).substr(0, 4), "-23\n");

    std::string out = on_device([](Client& c) {
        c.set_pin("10.99.0.1", "KEY-77");
        Msg reply;
        int rv = c.pin_connect(MAVO::Smart::TYPE_TEVO_DRIVE, Mode::TEVO, "dev-2", &reply, false, "pc", {});
        return std::to_string(rv) + "\n" + reply.str();
    });
    EXPECT_EQ(out, golden("pin-login-reply.txt")) << log();
    EXPECT_NE(m_mc.last_request().find("KEY-77"), std::string::npos);
    EXPECT_EQ(log().find("KEY-77"), std::string::npos);
}

TEST_F(SmartLogin, Refusals)
{
    m_mc.set_reply("/mc/unauth/authenticate@username=soon.reply", "HTTP/1.0 401 Unauthorized\n\n213");
    const std::string svc = pelor_test::service_user();
    // The console knows the service account; the server itself refuses its logins.
    m_mc.add_user(svc, test_password);
    struct Case {
        const char* what;
        std::string user, password;
        Mode mode;
        std::string uuid;
        const char* starts;  // of "<rv>\n<reply>"
    } cases[] = {
        {"branch login of a non-administrator", "carol", test_password, Mode::BRANCH, "b", "-23\n"},
        {"cache login of a non-administrator", "carol", test_password, Mode::CACHEIO, "b", "-23\n"},
        {"login without password (not allowed)", "alice", "", Mode::TEVO, "d", "-23\n"},
        {"uuid with a path", "alice", test_password, Mode::TEVO, "../x", "-85\n"},
        {"uuid of dots", "alice", test_password, Mode::TEVO, "..", "-85\n"},
        {"the service account", svc, test_password, Mode::TEVO, "d", "-85\n"},
        {"console refusal", "locked", test_password, Mode::TEVO, "d", "-"},
        {"wrong password", "alice", test_password + "x", Mode::TEVO, "d", "-23\n"},
        {"branch with a wrong password", "admin", "x" + test_password, Mode::BRANCH, "b", "-23\n"},
        {"user the console does not know", "mallory", test_password, Mode::TEVO, "d", "-21\n"},
        {"password about to expire logs in", "soon", test_password, Mode::TEVO_NI, "d", "0\nprotocol_version: 100\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = login(c.user, c.password, c.mode, c.uuid);
        EXPECT_EQ(out.substr(0, strlen(c.starts)), c.starts) << out;
        if (std::string(c.what) == "console refusal") {
            EXPECT_NE(out.substr(0, 2), "0\n");
        }
    }
    EXPECT_NE(login("soon", test_password, Mode::TEVO_NI).find("\nresponse_str: "), std::string::npos);

    // A second login in one session, and an accepted password change that ends the session.
    std::string out = login("alice", test_password, Mode::TEVO, "d", "10.99.0.1", "",
                            "mavo_cmd: login\nuser: alice\nmode: TEVO\n");
    EXPECT_NE(out.find("--\n-85\n"), std::string::npos) << out;
    EXPECT_NE(log().find("already logged in as alice"), std::string::npos);
    out = login("alice", test_password, Mode::TEVO, "d", "10.99.0.1", "N3w-pw-2", "mavo_cmd: tevo_config\n");
    EXPECT_EQ(out.substr(0, 5), "0\n--\n") << out;  // the bare acknowledgement
    EXPECT_NE(out.find("--\n-1\n"), std::string::npos) << out;  // no session afterwards
    EXPECT_NE(log().find("password changed for alice"), std::string::npos);
    EXPECT_EQ(log().find(test_password), std::string::npos);
    EXPECT_EQ(log().find("N3w-pw-2"), std::string::npos);
}

TEST_F(SmartLogin, VersionsOrganisationsAndLoginWithoutPassword)
{
    // The client always says 100; a raw login says what the table asks.
    auto raw_login = [&](const std::string& text) {
        return on_device([=](Client& c) {
            if (c.connect_to_server("10.99.0.1", false) != 0)
                return std::string("no connection");
            Msg m(text);
            int rv = m.send_recv(*c.get_sock());
            return std::to_string(rv) + "\n" + m.str();
        });
    };
    std::string enc;
    MAVO::Util::encrypt(test_password, enc);
    for (int version : {120, 90}) {
        SCOPED_TRACE(version);
        std::string out = raw_login("mavo_cmd: login\nprotocol_version: " + std::to_string(version) +
                                    "\nmode: BRANCH_CTL\nuser: admin\npassword: " + enc + "\n");
        EXPECT_EQ(out.substr(0, 24), "0\nprotocol_version: 100\n") << out;
    }
    EXPECT_EQ(pelor_test::wait_until([&] { return log().find("peer version 120 is newer than server version 100, using 100") !=
                                                   std::string::npos; }), true);
    EXPECT_EQ(log().find("peer version 90 "), std::string::npos);

    // No organisation for the web name: the name goes to the console as typed.
    pelor_test::write_file(m_dir / "cm/get_organization_info.error", "-7\n");
    EXPECT_EQ(login("dora", test_password, Mode::TEVO_NI).substr(0, 2), "0\n");
    EXPECT_NE(m_mc.last_request().find("username=dora&"), std::string::npos) << m_mc.last_request();
    EXPECT_EQ(log().find("failed to get org information"), std::string::npos);
    // Any other failure of the query refuses the login.
    pelor_test::write_file(m_dir / "cm/get_organization_info.error", "-40\n");
    EXPECT_EQ(login("dora", test_password, Mode::TEVO_NI).substr(0, 4), "-85\n");
    EXPECT_NE(log().find("failed to get org information for dora/web3"), std::string::npos);
    unlink((m_dir / "cm/get_organization_info.error").c_str());

    // Logins without password only where the server allows them, and only for client devices.
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    unlink(smartd_log.c_str());
    setenv("PELOR_MAVOSMART_ALLOW_LOGIN_WITHOUT_PASSWORD", "yes", 1);
    start();
    unsetenv("PELOR_MAVOSMART_ALLOW_LOGIN_WITHOUT_PASSWORD");
    EXPECT_EQ(login("alice", "", Mode::TEVO).substr(0, 24), "0\nprotocol_version: 100\n");
    EXPECT_NE(log().find("groups =staff,users User=alice"), std::string::npos) << log();
    EXPECT_EQ(login("admin", "", Mode::BRANCH).substr(0, 4), "-23\n");
}

TEST_F(SmartLogin, DesktopPolicyQueries)
{
    std::string home = MAVO::Composite_user("alice", false).home();
    pelor_test::write_file(home + "/win1/settings.local.policy", "PELOR_POLICY=pol-1\n");
    pelor_test::write_file(home + "/win1/.session-info", "PELOR_SI_TYPE=2000\nORG=org-3\nVERSION=7\n");
    pelor_test::write_file(home + "/win2/settings.local.policy", "PELOR_POLICY=pol-2\n");
    // A desktop whose flags line is not the file's first, and one whose file has no flags.
    pelor_test::write_file(home + "/win3/.session-info", "ORG=org-3\nPELOR_SI_TYPE=20a20\nVERSION=2\n");
    pelor_test::write_file(home + "/win4/.session-info", "ORG=org-3\n");
    pelor_test::write_file(pelor_test::service_home() + "/.mavo/settings.pol-1",
                           "PELOR_DRIVER_FLAG=3\nPELOR_SPECIAL_DRIVER=sp\nPELOR_RUD_AUTO_UPDATE=yes\n");
    std::string out = on_device([](Client& c) {
        MAVO::Composite_user u("alice", false);
        c.set("10.99.0.1", u, test_password, "");
        int rv = c.connect(MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, "d", nullptr, false, "pc", false, {});
        std::string all = std::to_string(rv) + "\n";
        for (const char* q : {"get_tevo_session_info\ndesktop: win1", "get_tevo_session_info\ndesktop: win2",
                              "get_tevo_session_info\ndesktop: nowhere", "get_tevo_session_info\ndesktop: ../win1",
                              "get_driver_config\ndesktop: win1", "get_desktop_config\ndesktop: win1",
                              "get_desktop_config\ndesktop: win2", "get_session_info\ndesktop: win3",
                              "get_session_info\ndesktop: win4", "get_session_info\ndesktop: nowhere",
                              "get_session_info\ndesktop: ../win3"}) {
            Msg m(std::string("mavo_cmd: ") + q + "\n");
            int r = m.send_recv(*c.get_sock());
            all += "== " + std::to_string(r) + "\n" + m.str();
        }
        return all;
    });
    EXPECT_EQ(out, golden("desktop-queries.txt"));
    EXPECT_NE(log().find("file not exists: " + home + "/win2/.session-info"), std::string::npos);
    EXPECT_NE(log().find("Failed to get session alice:nowhere"), std::string::npos) << log();
    EXPECT_NE(log().find("Failed to get session alice:win4"), std::string::npos);
}

// The settings text of a desktop as a client receives it, built in this process beside the
// server's node service (the console's MAC address and sequence number through its fixtures).
TEST_F(SmartLogin, DesktopSettingsText)
{
    struct Session_server : Smart_server {
        using Smart_server::Smart_server;
        void set_mode(Mode mode) { m_mode = mode; }
    };
    const std::string mc_dir = m_dir / "cm/mc_request";
    ASSERT_EQ(MAVO::mkdir_p(mc_dir, nullptr), 0);
    pelor_test::write_file(mc_dir + "/mc_mavo_assignMACAddress",
                           "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"17\" formattedAddress=\"52:54:00:aa:bb:0c\"/>\n");
    pelor_test::write_file(mc_dir + "/mc_unauth_incrementConfigValue", "1234\n");
    ASSERT_EQ(MAVO::Svc::client.connect_instance("smart-settings-itest", MAVO::Svc::get_socket(0)), 0);

    const std::string home = pelor_test::service_home();
    for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
        ASSERT_EQ(MAVO::mkdir_p(home + d, nullptr), 0);
    MAVO::Composite_user alice("alice", false);
    pelor_test::write_file(alice.home() + "/win5/.session-info",
                           "PELOR_SI_TYPE=20a20\nPELOR_STORAGE_LOCATION=" + home + "\n");
    pelor_test::write_file(alice.home() + "/win5/settings.local", "PELOR_TITLE=\"Win 5\"\n");
    std::string shown;
    {
        MAVO::Session d(alice, "win5", false);
        ASSERT_TRUE(d.exists());
        std::ostringstream out;
        d.get_env().show(out);
        shown = out.str();
    }
    ASSERT_NE(shown.find("PELOR_TITLE"), std::string::npos) << shown;
    setenv("PELOR_BRIDGE_DEV", "br0", 1);
    struct Case {
        Mode mode;
        const char* bridge;
        std::string tail;
    } cases[] = {
        {Mode::TEVO, "br0", "PELOR_BRIDGE_DEV=\"br0\"\nPELOR_SFLG_OTHER=\"20a20\"\nmacaddr=\"52:54:00:aa:bb:0c\"\nseqnum=\"1234\"\n"},
        {Mode::TEVO_NI, "", "PELOR_SFLG_OTHER=\"20a20\"\nmacaddr=\"52:54:00:aa:bb:0c\"\nseqnum=\"1234\"\n"},
        {Mode::BRANCH, "", "macaddr=\"52:54:00:aa:bb:0c\"\nseqnum=\"1234\"\n"},
    };
    MAVO::Smart::Socket unused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.to_str());
        setenv("PELOR_BRIDGE_DEV", c.bridge, 1);
        Session_server server(unused, "10.99.0.2", false, "");
        server.set_mode(c.mode);
        MAVO::Session d(alice, "win5", false);
        std::string text;
        EXPECT_EQ(server.concatenate_settings(d, text), 0);
        EXPECT_EQ(text, shown + c.tail);
    }
    unsetenv("PELOR_BRIDGE_DEV");

    // Without an address from the console the text is not built and the caller's stays.
    pelor_test::write_file(mc_dir + "/mc_mavo_assignMACAddress.code", "-40");
    Session_server server(unused, "10.99.0.2", false, "");
    server.set_mode(Mode::TEVO);
    MAVO::Session d(alice, "win5", false);
    std::string text = "before";
    EXPECT_LT(server.concatenate_settings(d, text), 0);
    EXPECT_EQ(text, "before");
    MAVO::Svc::client.disconnect(true);
}

TEST_F(SmartLogin, AccountRequests)
{
    std::string enc_old, enc_new;
    MAVO::Util::encrypt("old-pw", enc_old);
    MAVO::Util::encrypt("new-pw", enc_new);
    auto rc4_form = [](const std::string& clear) {
        std::string buf = clear;
        unsigned char state[256];
        rc4_crypt(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), state);
        std::string out;
        MAVO::Util::Base64::encode(buf.data(), buf.size(), out);
        return out;
    };
    struct Case {
        const char* what;
        Mode mode;
        std::string user;
        std::string request;
        const char* reply;
    } cases[] = {
        {"own samba line", Mode::TEVO, "alice", "mavo_cmd: sambainfo\nusername: alice\n",
         "0\nmavo_cmd:sambainfo\nusername:alice\nresponse:share=//files/alice\nerror_code:0\n"},
        {"another user's samba line", Mode::TEVO, "alice", "mavo_cmd: sambainfo\nusername: bob\n", "-97\n"},
        {"samba line with shell characters, bulk session", Mode::BRANCH, "admin",
         "mavo_cmd: sambainfo\nusername: x; rm -rf / $(id) `w` 'q'\n",
         "0\nmavo_cmd:sambainfo\nusername:x; rm -rf / $(id) `w` 'q'\nresponse:share=//files/x; rm -rf / $(id) `w` "
         "'q'\nerror_code:0\n"},
        {"administrator", Mode::TEVO, "alice", "mavo_cmd: mc_admin_users\nusername: admin\n",
         "0\nmavo_cmd:mc_admin_users\nusername:admin\nmc_master_admin:1\nerror_code:0\n"},
        {"administrator name is exact", Mode::TEVO, "alice", "mavo_cmd: mc_admin_users\nusername: Admin\n",
         "0\nmavo_cmd:mc_admin_users\nusername:Admin\nmc_master_admin:0\nerror_code:0\n"},
        {"own password change", Mode::TEVO, "alice",
         "mavo_cmd: client_change_password\nuser: alice\npassword: " + enc_old + "\nnew_password: " + enc_new + "\n",
         "0\nmavo_cmd:client_change_password\nerrcode:0\n"},
        {"VOI password forms", Mode::TEVO, "alice",
         "mavo_cmd: client_change_password\nuser: alice\ndesktop_type: voi\npassword: PASSWORD=" + rc4_form("old-pw") +
             "\nnew_password: " + rc4_form("new-pw") + "\n",
         "0\nmavo_cmd:client_change_password\nerrcode:0\n"},
        {"desktop type VOI in capitals is the settings cipher", Mode::TEVO, "alice",
         "mavo_cmd: client_change_password\nuser: alice\ndesktop_type: VOI\npassword: " + enc_old +
             "\nnew_password: " + enc_new + "\n",
         "0\nmavo_cmd:client_change_password\nerrcode:0\n"},
        {"password change without new password", Mode::TEVO, "alice",
         "mavo_cmd: client_change_password\nuser: alice\npassword: " + enc_old + "\n", "-85\n"},
        {"another user's password", Mode::TEVO, "alice",
         "mavo_cmd: client_change_password\nuser: bob\npassword: " + enc_old + "\nnew_password: " + enc_new + "\n",
         "-97\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The user's password is the old one of the changes (an accepted change replaced it).
        m_mc.add_user(c.user, "old-pw");
        std::string out = login(c.user, "old-pw", c.mode, "d", "10.99.0.1", "", c.request);
        size_t sep = out.find("--\n");
        ASSERT_NE(sep, std::string::npos) << out;
        std::string reply = out.substr(sep + 3);
        EXPECT_EQ(reply.substr(0, strlen(c.reply)), c.reply) << reply;
    }
    std::string util = pelor_test::try_read_file("/var/log/mavo/fake/mavo-util.log").value_or("");
    EXPECT_NE(util.find("sambainfo username=x; rm -rf / $(id) `w` 'q'\n"), std::string::npos) << util;
    EXPECT_EQ(log().find("old-pw"), std::string::npos);
    EXPECT_EQ(log().find("new-pw"), std::string::npos);
}

}  // namespace

// A branch synchroniser's gold download over TLS across the veth pair: the real server, the
// library's block download in the device namespace, the stand-in qemu-img on both ends.
TEST_F(SmartLogin, BranchBringsARaz3GoldOverTls)
{
    const std::string H = pelor_test::service_home();
    std::string dir = deploy_test::make_gold(H, "tg1");
    pelor_test::write_file(dir + "/mavo.gold", "type=raz3\nversion=1\n");
    const std::string gold = dir + "/GUEST.IMG";
    const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'t', 'l', 's'};
    ASSERT_EQ(MAVO::Raz3::create(gold, 20000, sig, 1), 0);
    {
        MAVO::Raz3 img;
        ASSERT_EQ(img.open(gold, MAVO::Raz3::MODE_READ_WRITE), 0);
        for (uint32_t slot = 0; slot < 207; ++slot) {
            uint32_t b = 19999 - 97 * slot;
            ASSERT_EQ(img.write_block(b, smart_test::block_data(b, 2).data(), slot, 2 + b % 3), 0);
        }
    }
    // The server settles how desktops are laid out when it starts: again, now that golds exist.
    kill(m_pid, SIGTERM);
    ASSERT_EQ(waitpid(m_pid, nullptr, 0), m_pid);
    unlink(smartd_log.c_str());
    start();
    const std::string base = m_dir / "device-gold";
    std::string out = on_device([&](Client& c) {
        pelor_test::install_fake("qemu-img");
        setenv("MAVO_KVM_VER", "999", 1);
        MAVO::Composite_user u("admin", false);
        c.set("10.99.0.1", u, test_password, "");
        Msg reply;
        int rv = c.connect(MAVO::Smart::TYPE_NONE, Mode::BRANCH, "branch-1", &reply, false, "pc", false, {});
        if (rv != 0)
            return "login " + std::to_string(rv);
        smart_test::Recording_observer observer;
        MAVO::Smart::Image_download d("raz3", *c.get_sock(), "tg1", c, observer, true, 0, true, "");
        rv = d.run(base, 0);
        return std::to_string(rv) + " " + std::to_string(rv == 0 ? d.commit() : 1);
    });
    ASSERT_EQ(out, "0 0") << log();
    EXPECT_EQ(smart_test::read_image(base + "/tg1/GUEST.IMG"), smart_test::read_image(gold));
    EXPECT_NE(log().find("sending all 207 blocks for tg1 [BRANCH connection from 10.99.0.2]"), std::string::npos)
        << log();
}

namespace smart_itest {

// A client device reads its own desktop over TLS: the image, and beside it the settings text
// with the console's address for it, as ".dl" files for the daemon to put in place.
TEST_F(SmartLogin, ClientDeviceReadBringsTheDesktopsSettings)
{
    // The server keeps organisations apart: user desktops lie where it looks for them.
    MAVO::Env::set_multi_tenant_separation(true);
    const std::string H = pelor_test::service_home();
    for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
        ASSERT_EQ(MAVO::mkdir_p(H + d, nullptr), 0);
    deploy_test::make_gold(H, "tr1");
    pelor_test::write_file(H + "/mavo-orgs/org-0/gold/tr1/mavo.gold", "type=raz3\nversion=1\n");
    const std::string mc_dir = m_dir / "cm/mc_request";
    ASSERT_EQ(MAVO::mkdir_p(mc_dir, nullptr), 0);
    pelor_test::write_file(mc_dir + "/mc_mavo_assignMACAddress",
                           "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"17\" formattedAddress=\"52:54:00:aa:bb:0d\"/>\n");
    pelor_test::write_file(mc_dir + "/mc_unauth_incrementConfigValue", "77\n");
    // The server settles how desktops are laid out when it starts: again, now that golds exist.
    kill(m_pid, SIGTERM);
    ASSERT_EQ(waitpid(m_pid, nullptr, 0), m_pid);
    unlink(smartd_log.c_str());
    start();
    MAVO::Composite_user alice("alice", false);
    pelor_test::write_file(alice.home() + "/tr1/.session-info", "PELOR_SI_TYPE=2000\nPELOR_SI_MASTER=/golds/tr1\n"
                                                                "PELOR_STORAGE_LOCATION=" + H + "\n");
    // The server keeps the console's address in the desktop's directory.
    ASSERT_EQ(chown((alice.home() + "/tr1").c_str(), pelor_test::service_uid(), pelor_test::service_gid()), 0);
    std::string image;
    {
        MAVO::Session d(alice, "tr1", false);
        ASSERT_TRUE(d.exists());
        image = d.guest_img();
    }
    ::unlink(image.c_str());
    const unsigned char sig[MAVO::Zur::RAZ3_SIGNATURE_LEN] = {'u', 's', 'r'};
    ASSERT_EQ(MAVO::Raz3::create(image, 300, sig, 1), 0);
    {
        MAVO::Raz3 img;
        ASSERT_EQ(img.open(image, MAVO::Raz3::MODE_READ_WRITE), 0);
        for (uint32_t slot = 0; slot < 30; ++slot)
            ASSERT_EQ(img.write_block(10 * slot, smart_test::block_data(10 * slot, 2).data(), slot, 2), 0);
    }
    const std::string base = m_dir / "device-desktops";
    std::string out = on_device([&](Client& c) {
        pelor_test::install_fake("qemu-img");
        setenv("MAVO_KVM_VER", "999", 1);
        MAVO::Composite_user u("alice", false);
        c.set("10.99.0.1", u, test_password, "");
        int rv = c.connect(MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, "dev-1", nullptr, false, "pc", false, {});
        if (rv != 0)
            return "login " + std::to_string(rv);
        smart_test::Recording_observer observer;
        MAVO::Smart::Image_download d("raz3", *c.get_sock(), "tr1", c, observer, false, 0, true, "dev-1");
        rv = d.run(base, 0);
        return std::to_string(rv) + " " + std::to_string(rv == 0 ? d.commit() : 1);
    });
    ASSERT_EQ(out, "0 0") << log();
    EXPECT_EQ(smart_test::read_image(base + "/tr1/GUEST.IMG"), smart_test::read_image(image));
    std::string settings = pelor_test::try_read_file(base + "/tr1/settings.local.dl").value_or("<none>");
    EXPECT_NE(settings.find("PELOR_TITLE=\"Gold tr1\"\nPELOR_SFLG_OTHER=\"2000\"\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("macaddr=\"52:54:00:aa:bb:0d\"\nseqnum=\"77\"\n"), std::string::npos) << settings;
    EXPECT_NE(log().find("sending settings.local"), std::string::npos) << log();
}

// What a peer may make a session child hold: before login no more than a login request, after
// it no more payload than its request may carry. Refusals answer -85 and close at once.
TEST_F(SmartLogin, OversizedFramesRefusedBeforeTheyAreRead)
{
    const pid_t daemon = m_pid;
    // "<what> <rv of the reply> <rv of a read after it>" per hostile frame.
    auto frame = [](Client& c, const std::string& text, uint32_t len, uint32_t len2) {
        MAVO::Smart::mavosmart_cmd_t h;
        memcpy(h.magic, MAVO::Smart::magic, sizeof(h.magic));
        h.len = len;
        h.len2 = len2;
        std::string wire(reinterpret_cast<const char*>(&h), sizeof(h));
        wire += text;
        if (c.get_sock()->send(wire.data(), wire.size()) != 0)
            return std::string("send failed");
        Msg reply;
        int rv = reply.recv(*c.get_sock());
        Msg after;
        return std::to_string(rv) + " " + std::to_string(after.recv(*c.get_sock()));
    };
    const std::string login_text = "mavo_cmd: login\nuser: alice\nmode: TEVO\n";
    std::string out = on_device([&](Client& c) {
        std::string all;
        if (c.connect_to_server("10.99.0.1", false) != 0)
            return std::string("no connection");
        all += "login with a payload: " + frame(c, login_text, login_text.size(), 0xFFFFFFFFu) + "\n";
        Client c2;
        if (c2.connect_to_server("10.99.0.1", false) != 0)
            return all + "no connection";
        // Only the header goes out: the text is refused unread.
        all += "login text of 1 MiB: " + frame(c2, "", 1u << 20, 0) + "\n";
        MAVO::Composite_user u("alice", false);
        for (const auto& [cmd, len2] : std::vector<std::pair<std::string, uint32_t>>{
                 {"upload_block", 1u << 30}, {"upload_block", 65537}, {"get_desktop_list", 1}}) {
            Client in;
            in.set("10.99.0.1", u, test_password, "");
            if (in.connect(MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, "dev-1", nullptr, false, "pc", false, {}) != 0)
                return all + "no login";
            const std::string text = "mavo_cmd: " + cmd + "\n";
            all += cmd + " " + std::to_string(len2) + ": " + frame(in, text, text.size(), len2) + "\n";
        }
        return all;
    });
    EXPECT_EQ(out, "login with a payload: -85 -1\n"
                   "login text of 1 MiB: -85 -1\n"
                   "upload_block 1073741824: -85 -1\n"
                   "upload_block 65537: -85 -1\n"
                   "get_desktop_list 1: -85 -1\n")
        << log();
    EXPECT_NE(log().find("payload of 4294967295 bytes is above the 0 bytes that 'login' may carry before login"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("message text of 1048576 bytes is above the limit of 65536 bytes of this reader"), std::string::npos);
    EXPECT_NE(log().find("payload of 1073741824 bytes is above the 65536 bytes that 'upload_block' may carry"),
              std::string::npos);

    // A peer that goes on streaming the payload it announced: the connection is gone within
    // what the socket buffers take, and no session child grows with the stream.
    auto vm_kib = [](pid_t pid, const char* key) -> long {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key, 0) == 0)
                return atol(line.c_str() + strlen(key));
        return 0;
    };
    auto children = [](pid_t parent) {
        std::vector<pid_t> out;
        std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        for (pid_t p; in >> p;)
            out.push_back(p);
        return out;
    };
    out = on_device([&](Client& c) {
        if (c.connect_to_server("10.99.0.1", false) != 0)
            return std::string("no connection");
        MAVO::Smart::mavosmart_cmd_t h;
        memcpy(h.magic, MAVO::Smart::magic, sizeof(h.magic));
        h.len = login_text.size();
        h.len2 = 0xFFFFFFFFu;
        std::string wire(reinterpret_cast<const char*>(&h), sizeof(h));
        wire += login_text;
        const std::vector<char> chunk(1 << 20, 'x');
        const size_t total = 256;
        size_t sent_mib = 0;
        long child_hwm = 0;
        int rv = c.get_sock()->send(wire.data(), wire.size());
        for (; rv == 0 && sent_mib < total; ++sent_mib) {
            for (pid_t child : children(daemon))
                child_hwm = std::max(child_hwm, vm_kib(child, "VmHWM:"));
            rv = c.get_sock()->send(chunk.data(), chunk.size());
        }
        const long daemon_rss = vm_kib(daemon, "VmRSS:");
        std::ostringstream r;
        r << (rv != 0 && sent_mib < 64 ? "closed" : "still open") << " after " << sent_mib << " MiB\n";
        r << (child_hwm < daemon_rss + 32 * 1024 ? "small" : "grown") << ": child " << child_hwm << " KiB, daemon "
          << daemon_rss << " KiB\n";
        return r.str();
    });
    EXPECT_EQ(out.substr(0, 6), "closed") << out;
    EXPECT_NE(out.find("\nsmall: "), std::string::npos) << out;

    // The next peer is served at once.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(login("alice", test_password, Mode::TEVO).substr(0, 24), "0\nprotocol_version: 100\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace smart_itest
