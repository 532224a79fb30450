// What a logged-in client asks of the image server besides images, end to end: the real
// mavosmartd in the sandbox, the stand-in node service (cluster-master answers from fixtures,
// every message recorded, events queued) and console over HTTPS, the library client in the
// device namespace over TLS. Relays are checked by what the stand-ins received, byte for byte.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "mavo/aes.h"
#include "mavo/app_layer.h"
#include "mavo/download_observer.h"
#include "mavo/pelorprod.h"
#include "mavo/session.h"
#include "smart_itest_fixture.h"
#include "smart_server.h"

namespace {

using namespace smart_itest;

class SmartServices : public Smart_session_itest {
protected:
    // Logs `user` in from a device (TEVO, workstation) and runs fn on the session; fn's text, or
    // "login <rv>".
    std::string session(const std::function<std::string(Client&)>& fn, const std::string& user = "alice",
                        MAVO::Smart::deployment_type_t type = MAVO::Smart::TYPE_TEVO_WS)
    {
        return on_device([=](Client& c) {
            MAVO::Composite_user u(user, false);
            c.set("10.99.0.1", u, test_password, "");
            Msg reply;
            int rv = c.connect(type, Mode::TEVO, "dev-1", &reply, false, "pc", false, {});
            if (rv != 0)
                return "login " + std::to_string(rv);
            return fn(c);
        });
    }
    // "<rv>\n<reply text>" of one request.
    static std::string ask(Client& c, const std::string& text)
    {
        Msg m(text);
        int rv = m.send_recv(*c.get_sock());
        return std::to_string(rv) + "\n" + m.str();
    }
    // The texts of the node service's records of cmd as the server sent it, oldest first.
    std::vector<std::string> recorded(const std::string& cmd)
    {
        std::vector<std::string> names, out;
        if (DIR* d = opendir((m_dir / "record").c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                const std::string tail = "-local-" + cmd + ".txt";
                if (n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
                    names.push_back(n);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const auto& n : names)
            out.push_back(pelor_test::read_file(m_dir / ("record/" + n)));
        return out;
    }
    std::string events() { return pelor_test::try_read_file(m_dir / "events").value_or(""); }
    static size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

// ---- VOI and ZOR requests relayed to the console

TEST_F(SmartServices, ConsoleRelaysAsTheConsoleReceivesThem)
{
    const std::string body = "{\"a\": 1}\nsecond line";
    auto ok = [&](const std::string& path) { m_mc.set_reply(path, "HTTP/1.0 200 OK\n\n" + body); };
    ok("/ROLK/_mpcvoidesktops.reply");
    ok("/ROLK/_policyAssignmentSetting.reply");
    ok("/ROLK/_clientApi.reply");
    ok("/mc/mavoVoi/getDefaultDesktop.reply");
    struct Case {
        const char* what;
        std::string request;
        std::string first_line;  // of the console request
        std::string in_request;  // a header or the body, "" for none
        std::string reply;
    } cases[] = {
        {"desktops with the caller's authorization", "mavo_cmd: mpc_voi_desktops\nauthorization: Bearer t0k-9\n",
         "GET /ROLK/_mpcvoidesktops HTTP/", "\r\nAuthorization: Bearer t0k-9\r\n",
         "0\nresponse_str: " + body + "\nmavo_cmd: mpc_voi_desktops\n"},
        {"policy for the session user, not the one named", "mavo_cmd: get_zor_policy_config\nusername: mallory\ndesktop: d 1&x\n",
         "GET /ROLK/_policyAssignmentSetting?username=alice&desktop=d+1%26x HTTP/", "",
         "0\nresponse_str: " + body + "\nmavo_cmd: get_zor_policy_config\n"},
        {"recover rule: the same console request", "mavo_cmd: voi_get_sys_recover_rule\nusername: alice\ndesktop: d 1&x\n",
         "GET /ROLK/_policyAssignmentSetting?username=alice&desktop=d+1%26x HTTP/", "",
         "0\nresponse_str: " + body + "\nmavo_cmd: voi_get_sys_recover_rule\n"},
        {"shared disk replies carry no command", "mavo_cmd: voi_get_share_disk\nuuid: u/1\n",
         "GET /ROLK/_clientApi?method=getSharedDiskInfo&uuid=u%2f1 HTTP/", "", "0\nresponse_str: " + body + "\n"},
        {"client status posted", "mavo_cmd: voi_update_client_status\nclient_status: {\"s\":2}\n",
         "POST /ROLK/_clientApi?method=updateClientStatus HTTP/", "\r\n\r\n{\"s\":2}",
         "0\nresponse_str: " + body + "\nmavo_cmd: voi_update_client_status\n"},
        {"client task by MAC address", "mavo_cmd: voi_get_client_task\nmac_addr: 52:54:00:aa:bb:cc\n",
         "GET /ROLK/_clientApi?method=getClientTask&mac=52%3a54%3a00%3aaa%3abb%3acc HTTP/", "",
         "0\nresponse_str: " + body + "\nmavo_cmd: voi_get_client_task\n"},
        {"task status posted with the MAC address", "mavo_cmd: voi_update_task_status\nmac_addr: m1\ntask_status: done\n",
         "POST /ROLK/_clientApi?method=updateTaskStatus&mac=m1 HTTP/", "\r\n\r\ndone",
         "0\nresponse_str: " + body + "\nmavo_cmd: voi_update_task_status\n"},
        {"default desktop of the session user", "mavo_cmd: get_default_desktop\nusername: mallory\n",
         "GET /mc/mavoVoi/getDefaultDesktop?username=alice HTTP/", "",
         "0\nresponse_str: " + body + "\nmavo_cmd: get_default_desktop\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = m_mc.requests().size();
        std::string out = session([&](Client& cl) { return ask(cl, c.request); });
        EXPECT_EQ(out, c.reply);
        auto reqs = m_mc.requests();
        ASSERT_EQ(reqs.size(), before + 2) << "a login and the relay";
        const std::string& sent = reqs.back();
        EXPECT_EQ(sent.substr(0, c.first_line.size()), c.first_line) << sent;
        if (!c.in_request.empty()) {
            EXPECT_NE(sent.find(c.in_request), std::string::npos) << sent;
        }
    }
    EXPECT_EQ(log().find("t0k-9"), std::string::npos);
}

TEST_F(SmartServices, ConsoleRelayFailuresEndTheSession)
{
    m_mc.set_reply("/mc/mavoVoi/getDefaultDesktop.reply", "HTTP/1.0 500 Internal Server Error\n\noops");
    m_mc.set_reply("/ROLK/_clientApi.reply", "HTTP/1.0 503 Service Unavailable\n\n");
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"share disk without uuid", "mavo_cmd: voi_get_share_disk\n", "-85\nmavo_error: -85\nresponse_str: uuid get failed\n"},
        {"policy without desktop", "mavo_cmd: get_zor_policy_config\nusername: alice\n",
         "-85\nmavo_error: -85\nresponse_str: desktop or desktop data get failed\nmavo_cmd: get_zor_policy_config\n"},
        {"task status without MAC", "mavo_cmd: voi_update_task_status\ntask_status: x\n",
         "-85\nmavo_error: -85\nresponse_str: task status data or mac addr get failed\nmavo_cmd: voi_update_task_status\n"},
        {"desktops without authorization", "mavo_cmd: mpc_voi_desktops\n",
         "-85\nmavo_error: -85\nresponse_str: authorization get failed\nmavo_cmd: mpc_voi_desktops\n"},
        {"console failure of a GET", "mavo_cmd: voi_get_client_task\nmac_addr: m1\n", "post data failed\nmavo_cmd: voi_get_client_task\n"},
        {"console failure of the default desktop", "mavo_cmd: get_default_desktop\n",
         "get_default_desktop failed\nmavo_cmd: get_default_desktop\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = session([&](Client& cl) {
            std::string first = ask(cl, c.request);
            // Exactly one reply: the connection is closed after it.
            Msg next;
            int r = next.recv(*cl.get_sock());
            return first + "--\n" + std::to_string(r) + "\n";
        });
        EXPECT_NE(out.find(c.reply + "--\n-1\n"), std::string::npos) << out;
        EXPECT_EQ(out.substr(0, 1), "-") << out;
    }
}

TEST_F(SmartServices, NetworkConfigurationFromTheNodeService)
{
    struct Case {
        const char* what;
        std::string answer, error;
        std::string body;
    } cases[] = {
        {"full", "ipaddr: 10.1.1.5\nnetmask: 255.255.255.0\ngateway: 10.1.1.1\ndns1: 8.8.8.8\ndns2: 1.1.1.1\n", "",
         "has_set: true\nip=\"10.1.1.5\"\nnetmask=\"255.255.255.0\"\ngateway=\"10.1.1.1\"\ndns1=\"8.8.8.8\"\ndns2=\"1.1.1.1\"\n"},
        {"address without gateway", "ipaddr: 10.1.1.5\nnetmask: 255.255.255.0\ndns2: 1.1.1.1\n", "",
         "has_set: true\ndns2=\"1.1.1.1\"\n"},
        {"failed query", "", "-7", "has_set: false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pelor_test::write_file(m_dir / "fixture/netcfg_query.reply", c.answer);
        pelor_test::write_file(m_dir / "fixture/netcfg_query.error", c.error.empty() ? "0" : c.error);
        std::string out = session(
            [&](Client& cl) { return ask(cl, "mavo_cmd: get_zor_network_config\nusername: bob\ndesktop: win7\n"); });
        EXPECT_EQ(out, "0\nresponse_str: " + c.body + "\nmavo_cmd: get_zor_network_config\n");
    }
    auto sent = recorded("netcfg_query");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "mavo_cmd: netcfg_query\nusername: alice\ndesktop: win7\n");
}

// ---- client-device desktop decisions

TEST_F(SmartServices, DesktopDecisionsRelayedToTheClusterMaster)
{
    pelor_test::write_file("/usr/lib/mavo/bin/mavo-smartd-ctl.py",
                           pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/mavo-smartd-ctl.py"), 0755);
    const std::string script_log = "/var/log/mavo/fake/mavo-smartd-ctl.log";
    auto answer = [&](const std::string& cmd, const std::string& text) {
        pelor_test::write_file(m_dir / ("cm/" + cmd + ".reply"), text);
    };
    auto asked = [&](const std::string& user, const std::string& request) {
        return session([&](Client& c) { return ask(c, request); }, user);
    };

    // Download: the device's administrator claim counts only for a listed administrator.
    answer("should_download_rud", "should_download_rud: true\nerror_code: -129\n");
    EXPECT_EQ(asked("alice", "mavo_cmd: should_download_rud\ndesktop: win7\nusername: alice\nmc_master_admin: true\n"
                             "tevo_uuid: other-device\n"),
              "0\nmavo_cmd:should_download_rud\ndesktop:win7\nusername:alice\nshould_download_rud:true\nerror_code:-129\n");
    EXPECT_EQ(asked("admin", "mavo_cmd: should_download_rud\ndesktop: win7\nusername: admin\nmc_master_admin: true\n"),
              "0\nmavo_cmd:should_download_rud\ndesktop:win7\nusername:admin\nshould_download_rud:true\nerror_code:-129\n");
    auto sent = recorded("should_download_rud");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "mavo_route: cm\nmavo_cmd: should_download_rud\nrsvp: true\ndesktop:win7\nusername:alice\n"
                       "mc_master_admin:false\ntevo_uuid:dev-1\n");
    EXPECT_NE(sent[1].find("\nmc_master_admin:true\n"), std::string::npos) << sent[1];

    // A refusal without "error_code" reads 0; a failing cluster master is a failure reply.
    answer("should_download_rud", "should_download_rud: false\n");
    EXPECT_EQ(asked("alice", "mavo_cmd: should_download_rud\ndesktop: win7\nusername: alice\n"),
              "0\nmavo_cmd:should_download_rud\ndesktop:win7\nusername:alice\nshould_download_rud:false\nerror_code:0\n");
    pelor_test::write_file(m_dir / "cm/should_download_rud.error", "-40");
    EXPECT_EQ(asked("alice", "mavo_cmd: should_download_rud\ndesktop: win7\nusername: alice\n"),
              "-40\nmavo_error: -40\nresponse_str: \n");
    EXPECT_NE(log().find("failed to get win7 should download"), std::string::npos);

    // Upload: exactly one event for an approved upload, none for a refused one.
    answer("should_upload_rud", "should_upload_rud: true\n");
    EXPECT_EQ(asked("alice", "mavo_cmd: should_upload_rud\ndesktop: win7\nusername: alice\n"),
              "0\nmavo_cmd:should_upload_rud\ndesktop:win7\nusername:alice\nshould_upload_rud:true\nerror_code:0\n");
    answer("should_upload_rud", "should_upload_rud: false\nerror_code: -138\n");
    EXPECT_EQ(asked("alice", "mavo_cmd: should_upload_rud\ndesktop: win8\nusername: alice\n"),
              "0\nmavo_cmd:should_upload_rud\ndesktop:win8\nusername:alice\nshould_upload_rud:false\nerror_code:-138\n");
    ASSERT_TRUE(pelor_test::wait_until([&] { return events().find("RUD Image Upload|") != std::string::npos; }, 10s, 20ms));
    EXPECT_EQ(count(events(), "RUD Image Upload|"), 1u) << events();
    EXPECT_NE(events().find("|info|user=alice|user_org=|desktop=win7|peer_uuid=dev-1\n"), std::string::npos)
        << events();
    EXPECT_EQ(recorded("should_upload_rud")[0],
              "mavo_route: cm\nmavo_cmd: should_upload_rud\nrsvp: true\ndesktop:win7\nusername:alice\ntevo_uuid:dev-1\n");

    // Launch: only an approved administrator starts the driver service.
    answer("should_launch_rud", "should_launch_rud: true\n");
    const std::string launch = "mavo_cmd: should_launch_rud\ndesktop: win7\nusername: admin\nmc_master_admin: true\n";
    EXPECT_EQ(asked("admin", launch),
              "0\nmavo_cmd: should_launch_rud\ndesktop: win7\nusername: admin\nrud_driver_url:  "
              "nbd://127.0.0.1:10809/rud-driver\nshould_launch_rud: true\nerror_code:0\n");
    EXPECT_EQ(recorded("should_launch_rud")[0], "mavo_route: cm\nmavo_cmd: should_launch_rud\nrsvp: true\ndesktop: win7\n"
                                                "username: admin\nmc_master_admin: true\ntevo_uuid: dev-1\n");
    EXPECT_EQ(pelor_test::try_read_file(script_log).value_or(""), "-c rudDriverService\n");
    pelor_test::write_file("/var/log/mavo/fake/smartd-ctl.mode", "no-url\n");
    EXPECT_EQ(asked("admin", launch), "0\nmavo_cmd: should_launch_rud\ndesktop: win7\nusername: admin\nrud_driver_url: "
                                      "\nshould_launch_rud: true\nerror_code:0\n");
    EXPECT_EQ(asked("alice", "mavo_cmd: should_launch_rud\ndesktop: win7\nusername: alice\nmc_master_admin: true\n"),
              "0\nmavo_cmd: should_launch_rud\ndesktop: win7\nusername: alice\nrud_driver_url: \nshould_launch_rud: "
              "true\nerror_code:0\n");
    EXPECT_EQ(pelor_test::try_read_file(script_log).value_or(""), "-c rudDriverService\n-c rudDriverService\n");
}

}  // namespace
