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
#include "mavo/file.h"
#include "mavo/pelorprod.h"
#include "mavo/env.h"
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
        // The lambda copies fn, user and type, and on_device hands back its text. A failed login
        // returns "login <rv>", so a test that expects "0\n..." fails with the login's return code
        // in its message.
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
        // The same Msg carries the request out and the reply back, so str() after send_recv is the
        // reply text. The code is prefixed even when it is negative, which lets failure cases
        // check both.
        Msg m(text);
        int rv = m.send_recv(*c.get_sock());
        return std::to_string(rv) + "\n" + m.str();
    }
    // The texts of the node service's records of cmd as the server sent it, oldest first.
    std::vector<std::string> recorded(const std::string& cmd)
    {
        // readdir gives names in no particular order, so they are collected first and sorted
        // afterwards. Oldest first relies on the part of the name before "-local-" sorting in
        // order of arrival. If the record directory cannot be opened, the result is empty.
        std::vector<std::string> names, out;
        if (DIR* d = opendir((m_dir / "record").c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                const std::string tail = "-local-" + cmd + ".txt";
                // The strict size test must come first: with a name shorter than the tail the
                // unsigned subtraction would wrap around. It also demands something in front of
                // "-local-<cmd>.txt".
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
    // A queue file that does not exist yet reads as empty text, so wait_until can poll this before
    // the first event has been written.
    std::string events() { return pelor_test::try_read_file(m_dir / "events").value_or(""); }
    // dir/name.zip made by Debian's zip from the tree of name below dir.
    static void make_zip(const std::string& dir, const std::string& name, const std::string& zip)
    {
        // zip adds to an archive that is already there, so entries of an earlier package would
        // survive without this.
        unlink(zip.c_str());
        // The cd makes the entry names start with `name` instead of the full path. ASSERT_EQ
        // returns from this helper only; a caller carries on after a failure.
        ASSERT_EQ(std::system(("cd '" + dir + "' && zip -qr '" + zip + "' '" + name + "'").c_str()), 0);
    }
    // Names in a directory, sorted, joined by blanks ("-" when it does not exist).
    static std::string names(const std::string& dir)
    {
        // A directory that exists but is empty gives "", and one that cannot be opened gives "-".
        // The tests rely on the difference: "c9/1 -1: -" means no layer directory was created,
        // "staging: " means it was emptied.
        DIR* d = opendir(dir.c_str());
        if (!d)
            return "-";
        std::vector<std::string> v;
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                v.push_back(e->d_name);
        closedir(d);
        std::sort(v.begin(), v.end());
        std::string out;
        for (const auto& n : v)
            out += (out.empty() ? "" : " ") + n;
        return out;
    }
    static std::string sha(const std::string& path)
    {
        // "none" stays in place when there is no file to digest; the first step of the package
        // test expects exactly that.
        std::string out = "none";
        MAVO::Util::file_sha(path, out);
        return out;
    }
    static size_t count(const std::string& text, const std::string& what)
    {
        // The search resumes one character after each hit, so overlapping matches count too. An
        // empty `what` must not be passed: it would match at every position.
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

// ---- VOI and ZOR requests relayed to the console

TEST_F(SmartServices, ConsoleRelaysAsTheConsoleReceivesThem)
{
    // The body has quotes, a line break and no final newline, so an expected reply shows that the
    // text is relayed unchanged and that exactly one newline stands before the "mavo_cmd" line.
    const std::string body = "{\"a\": 1}\nsecond line";
    // A console answer is a status line, an empty line and the body, stored under the request path
    // with ".reply" appended. One file serves several methods: all requests to /ROLK/_clientApi
    // get the same body, and only the recorded request tells them apart.
    auto ok = [&](const std::string& path) { m_mc.set_reply(path, "HTTP/1.0 200 OK\n\n" + body); };
    ok("/ROLK/_mpcvoidesktops.reply");
    ok("/ROLK/_policyAssignmentSetting.reply");
    ok("/ROLK/_clientApi.reply");
    ok("/mc/mavoVoi/getDefaultDesktop.reply");
    // The desktop "d 1&x" shows the query encoding: the blank becomes "+", "&" becomes "%26",
    // giving "d+1%26x". In the same way "/" turns into "%2f" and ":" into "%3a". The requests that
    // name mallory must reach the console as alice, the user who logged in.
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
    // Each case has a session of its own, so every case causes the same two console requests and
    // can be counted separately.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = m_mc.requests().size();
        std::string out = session([&](Client& cl) { return ask(cl, c.request); });
        EXPECT_EQ(out, c.reply);
        auto reqs = m_mc.requests();
        // With `before` requests recorded so far, the login adds one and the relay another. This
        // is an ASSERT because the next lines take the last request as the relay.
        ASSERT_EQ(reqs.size(), before + 2) << "a login and the relay";
        const std::string& sent = reqs.back();
        // Only the start is compared. The expected text ends at "HTTP/", which pins method, path
        // and full query and leaves the protocol version open.
        EXPECT_EQ(sent.substr(0, c.first_line.size()), c.first_line) << sent;
        if (!c.in_request.empty()) {
            EXPECT_NE(sent.find(c.in_request), std::string::npos) << sent;
        }
    }
    // The token passed through the server in the first case; the server's log must not contain it.
    EXPECT_EQ(log().find("t0k-9"), std::string::npos);
}

TEST_F(SmartServices, ConsoleRelayFailuresEndTheSession)
{
    // Both answers carry an HTTP error status. The first has a body, "oops", yet the expected
    // reply ends in the server's own text, so the console's error page is not what the client
    // gets.
    m_mc.set_reply("/mc/mavoVoi/getDefaultDesktop.reply", "HTTP/1.0 500 Internal Server Error\n\noops");
    m_mc.set_reply("/ROLK/_clientApi.reply", "HTTP/1.0 503 Service Unavailable\n\n");
    struct Case {
        const char* what;
        std::string request;
        // This is the end of the reply, not always the whole. The two console failures leave out
        // the leading lines, so their exact error number stays open.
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
    // For the missing uuid the session returns "-85\nmavo_error: -85\nresponse_str: uuid get
    // failed\n--\n-1\n": the return code, the reply, the "--" separator and the result of the
    // second receive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = session([&](Client& cl) {
            std::string first = ask(cl, c.request);
            // Exactly one reply: the connection is closed after it.
            Msg next;
            // Nothing is sent before this receive. A further reply would give some other result
            // than the -1 expected for a closed connection.
            int r = next.recv(*cl.get_sock());
            return first + "--\n" + std::to_string(r) + "\n";
        });
        // Searching for the reply together with "--\n-1\n" ties both facts: the reply ends exactly
        // there and the next receive fails.
        EXPECT_NE(out.find(c.reply + "--\n-1\n"), std::string::npos) << out;
        // The output begins with the return code, so a leading "-" means the request failed,
        // whatever the number.
        EXPECT_EQ(out.substr(0, 1), "-") << out;
    }
}

TEST_F(SmartServices, NetworkConfigurationFromTheNodeService)
{
    // `answer` is the node service's reply and `error` its return code, with "" for success.
    // Without a gateway the address and netmask are left out as well, while dns2 is still passed
    // on. A failed query is no failure for the client: it gets code 0 and "has_set: false".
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
        // Both fixture files are rewritten for each case, "0" standing for no error, so nothing
        // carries over from the case before.
        pelor_test::write_file(m_dir / "fixture/netcfg_query.error", c.error.empty() ? "0" : c.error);
        std::string out = session(
            [&](Client& cl) { return ask(cl, "mavo_cmd: get_zor_network_config\nusername: bob\ndesktop: win7\n"); });
        // The body ends in a newline of its own and the reply adds another, so an empty line
        // precedes "mavo_cmd".
        EXPECT_EQ(out, "0\nresponse_str: " + c.body + "\nmavo_cmd: get_zor_network_config\n");
    }
    auto sent = recorded("netcfg_query");
    // One query per case, the failed one included. The request named bob, but the query must carry
    // alice, the session's user, with the desktop as the client gave it.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "mavo_cmd: netcfg_query\nusername: alice\ndesktop: win7\n");
}

// ---- client-device desktop decisions

TEST_F(SmartServices, DesktopDecisionsRelayedToTheClusterMaster)
{
    pelor_test::write_file("/usr/lib/mavo/bin/mavo-smartd-ctl.py",
                           pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/mavo-smartd-ctl.py"), 0755);
    const std::string script_log = "/var/log/mavo/fake/mavo-smartd-ctl.log";
    // Sets what the cluster master answers to one command from now on; a later call for the same
    // command replaces the text.
    auto answer = [&](const std::string& cmd, const std::string& text) {
        pelor_test::write_file(m_dir / ("cm/" + cmd + ".reply"), text);
    };
    // Each question is asked in a new session, so the user can differ from one to the next and a
    // failed request does not affect the following one.
    auto asked = [&](const std::string& user, const std::string& request) {
        return session([&](Client& c) { return ask(c, request); }, user);
    };

    // Download: the device's administrator claim counts only for a listed administrator.
    answer("should_download_rud", "should_download_rud: true\nerror_code: -129\n");
    // The fixture's reply comes back as "key:value" lines without a blank after the colon, while
    // the launch reply further down has one. Replies are compared whole, so this spacing is part
    // of what is checked.
    EXPECT_EQ(asked("alice", "mavo_cmd: should_download_rud\ndesktop: win7\nusername: alice\nmc_master_admin: true\n"
                             "tevo_uuid: other-device\n"),
              "0\nmavo_cmd:should_download_rud\ndesktop:win7\nusername:alice\nshould_download_rud:true\nerror_code:-129\n");
    EXPECT_EQ(asked("admin", "mavo_cmd: should_download_rud\ndesktop: win7\nusername: admin\nmc_master_admin: true\n"),
              "0\nmavo_cmd:should_download_rud\ndesktop:win7\nusername:admin\nshould_download_rud:true\nerror_code:-129\n");
    // Two records, alice's first. Her claim "true" was sent on as false, and the tevo_uuid
    // "other-device" was replaced by dev-1, the id the session logged in with. The admin's claim
    // in the second record stays true.
    auto sent = recorded("should_download_rud");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "mavo_route: cm\nmavo_cmd: should_download_rud\nrsvp: true\ndesktop:win7\nusername:alice\n"
                       "mc_master_admin:false\ntevo_uuid:dev-1\n");
    EXPECT_NE(sent[1].find("\nmc_master_admin:true\n"), std::string::npos) << sent[1];

    // A refusal without "error_code" reads 0; a failing cluster master is a failure reply.
    answer("should_download_rud", "should_download_rud: false\n");
    EXPECT_EQ(asked("alice", "mavo_cmd: should_download_rud\ndesktop: win7\nusername: alice\n"),
              "0\nmavo_cmd:should_download_rud\ndesktop:win7\nusername:alice\nshould_download_rud:false\nerror_code:0\n");
    // The error file takes effect although a reply file for the same command still exists. The
    // client then gets the cluster master's -40 with an empty response_str and none of the
    // decision's fields.
    pelor_test::write_file(m_dir / "cm/should_download_rud.error", "-40");
    EXPECT_EQ(asked("alice", "mavo_cmd: should_download_rud\ndesktop: win7\nusername: alice\n"),
              "-40\nmavo_error: -40\nresponse_str: \n");
    EXPECT_NE(log().find("failed to get win7 should download"), std::string::npos);

    // Upload: exactly one event for an approved upload, none for a refused one.
    answer("should_upload_rud", "should_upload_rud: true\n");
    // The approved request is for win7 and the refused one for win8, so the event's desktop field
    // shows which of the two caused it.
    EXPECT_EQ(asked("alice", "mavo_cmd: should_upload_rud\ndesktop: win7\nusername: alice\n"),
              "0\nmavo_cmd:should_upload_rud\ndesktop:win7\nusername:alice\nshould_upload_rud:true\nerror_code:0\n");
    answer("should_upload_rud", "should_upload_rud: false\nerror_code: -138\n");
    EXPECT_EQ(asked("alice", "mavo_cmd: should_upload_rud\ndesktop: win8\nusername: alice\n"),
              "0\nmavo_cmd:should_upload_rud\ndesktop:win8\nusername:alice\nshould_upload_rud:false\nerror_code:-138\n");
    // Events reach the queue file after the client has its reply, hence the wait. The refused
    // request is already answered by then, and the count below must still be one.
    ASSERT_TRUE(pelor_test::wait_until([&] { return events().find("RUD Image Upload|") != std::string::npos; }, 10s, 20ms));
    EXPECT_EQ(count(events(), "RUD Image Upload|"), 1u) << events();
    EXPECT_NE(events().find("|info|user=alice|user_org=|desktop=win7|peer_uuid=dev-1\n"), std::string::npos)
        << events();
    // The first record is the approved request. Unlike the download and launch requests it carries
    // no mc_master_admin line.
    EXPECT_EQ(recorded("should_upload_rud")[0],
              "mavo_route: cm\nmavo_cmd: should_upload_rud\nrsvp: true\ndesktop:win7\nusername:alice\ntevo_uuid:dev-1\n");

    // Launch: only an approved administrator starts the driver service.
    answer("should_launch_rud", "should_launch_rud: true\n");
    // The same request is sent twice, first with the driver script giving an address and then
    // without one.
    const std::string launch = "mavo_cmd: should_launch_rud\ndesktop: win7\nusername: admin\nmc_master_admin: true\n";
    EXPECT_EQ(asked("admin", launch),
              "0\nmavo_cmd: should_launch_rud\ndesktop: win7\nusername: admin\nrud_driver_url:  "
              "nbd://127.0.0.1:10809/rud-driver\nshould_launch_rud: true\nerror_code:0\n");
    EXPECT_EQ(recorded("should_launch_rud")[0], "mavo_route: cm\nmavo_cmd: should_launch_rud\nrsvp: true\ndesktop: win7\n"
                                                "username: admin\nmc_master_admin: true\ntevo_uuid: dev-1\n");
    // One line in the script's log is one run, with the arguments it was given.
    EXPECT_EQ(pelor_test::try_read_file(script_log).value_or(""), "-c rudDriverService\n");
    pelor_test::write_file("/var/log/mavo/fake/smartd-ctl.mode", "no-url\n");
    EXPECT_EQ(asked("admin", launch), "0\nmavo_cmd: should_launch_rud\ndesktop: win7\nusername: admin\nrud_driver_url: "
                                      "\nshould_launch_rud: true\nerror_code:0\n");
    // The cluster master's fixture still says true, so alice gets the approval. Her administrator
    // claim does not count, so the address is empty and the script is not run.
    EXPECT_EQ(asked("alice", "mavo_cmd: should_launch_rud\ndesktop: win7\nusername: alice\nmc_master_admin: true\n"),
              "0\nmavo_cmd: should_launch_rud\ndesktop: win7\nusername: alice\nrud_driver_url: \nshould_launch_rud: "
              "true\nerror_code:0\n");
    // Two runs in all, both from the admin's requests; a third line would mean that alice's
    // request had started the service.
    EXPECT_EQ(pelor_test::try_read_file(script_log).value_or(""), "-c rudDriverService\n-c rudDriverService\n");
}

// ---- desktop lists

class SmartLists : public SmartServices {
protected:
    // Builds the trees the list tests read: golds below the service home and alice's desktops,
    // each pointing at one gold. They differ in one property each, so an entry present in or
    // absent from a list can be traced to its cause.
    void SetUp() override
    {
        // The base set-up comes first, because the lines below write into m_dir and the service
        // home.
        SmartServices::SetUp();
        // No "mavo-orgs": organisations are not kept apart, as the running server found it.
        for (const char* d : {"/.mavo", "/.mavo-pools", "/.mavo-users"})
            ASSERT_EQ(MAVO::mkdir_p(H + d, nullptr), 0);
        // Fixed answers of the cluster master to two console requests, a MAC address and a config
        // value, so the lists are the same on every run.
        const std::string mc_dir = m_dir / "cm/mc_request";
        pelor_test::write_file(mc_dir + "/mc_mavo_assignMACAddress",
                               "<?xml version=\"1.0\"?>\n<assignedMACAddress id=\"17\" formattedAddress=\"52:54:00:aa:bb:0c\"/>\n");
        pelor_test::write_file(mc_dir + "/mc_unauth_incrementConfigValue", "1234\n");
        // The golds differ in their GPU file: is_rud with and without a gpu_model, is_rud=no, and
        // is_voi. g-bad and g-bad2 have the same GPU file as g-ws but no mavo.gold, which makes
        // them invalid.
        gold("g-ws", "is_rud=yes\n", true);
        gold("g-drive", "is_rud=yes\ngpu_model=k1\n", true);
        gold("g-plain", "is_rud=no\n", true);
        gold("g-voi", "is_voi=yes\n", true);
        gold("g-bad", "is_rud=yes\n", false);
        gold("g-bad2", "is_rud=yes\n", false);
        // d-ws alone has an apps file; it names two layers, a1/2 and b7/1, separated by "|".
        desktop("d-ws", 0x2000, "g-ws", "MAVO_APP_LAYERS=\"a1/2|b7/1\"\n");
        desktop("d-drive", 0x4000, "g-drive");
        desktop("d-plain", 0x1000, "g-plain");
        desktop("d-voi", 0x10000, "g-voi");
        // 0x2040 is the value of d-ws with bit 0x40 added. The list test expects the log to say
        // that this desktop's installation is not complete.
        desktop("d-installing", 0x2040, "g-bad");
        // A desktop whose gold went bad but whose own image is whole.
        desktop("d-own", 0x2000, "g-bad2");
        // Its own mavo.gold differs from that of the golds in details (77, not 4096) and mtime, so
        // the golden list can show which of the two was used.
        pelor_test::write_file(alice_home() + "/d-own/mavo.gold", "type=qcow2\nversion=1\ndetails=77\nmtime=1700000077\n");
        pelor_test::write_file(alice_home() + "/d-own/GUEST.IMG", "");
        // The sessions run as the service account, which keeps these trees.
        const std::string chown = "chown -R " + std::to_string(pelor_test::service_uid()) + ":" +
                                  std::to_string(pelor_test::service_gid()) + " '" + H + "/.mavo-users' '" + H +
                                  "/.mavo' '" + H + "/golds'";
        // This must stay the last step: the test process creates these files, and whatever it
        // wrote after the chown would not belong to the service account.
        ASSERT_EQ(std::system(chown.c_str()), 0);
    }
    // A gold image (qcow2, version 1) with its GPU file; `valid` false leaves out its metadata.
    void gold(const std::string& name, const std::string& gpu, bool valid)
    {
        // The title contains the gold's name, so a listed desktop shows which gold its settings
        // came from. GUEST.IMG is empty; only its presence is provided.
        const std::string dir = H + "/golds/" + name;
        pelor_test::write_file(dir + "/mavo.gold.gpu", gpu);
        pelor_test::write_file(dir + "/settings.local", "PELOR_TITLE=\"Title " + name + "\"\nPELOR_MACH_TYPE=\"53\"\n");
        pelor_test::write_file(dir + "/GUEST.IMG", "");
        // mavo.gold is the only file that `valid` decides on. Without it the directory looks
        // complete otherwise, and the server logs it as not a valid gold directory.
        if (valid)
            pelor_test::write_file(dir + "/mavo.gold", "type=qcow2\nversion=1\ndetails=4096\nmtime=1700000000\n");
    }
    // Writes alice's desktop `name` with a .session-info that points at the gold, version 1. With
    // `apps` empty no apps.provisioned file is written at all.
    void desktop(const std::string& name, unsigned flags, const std::string& gold_name, const std::string& apps = "")
    {
        char hex[16];
        // PELOR_SI_TYPE is written in hexadecimal without a prefix: 0x2000 becomes "2000". Sixteen
        // bytes are ample for an unsigned int.
        snprintf(hex, sizeof(hex), "%x", flags);
        const std::string dir = alice_home() + "/" + name;
        pelor_test::write_file(dir + "/.session-info", std::string("PELOR_SI_TYPE=") + hex + "\nPELOR_SI_MASTER=" + H +
                                                           "/golds/" + gold_name +
                                                           "\nVERSION=1\nPELOR_STORAGE_LOCATION=" + H + "\n");
        if (!apps.empty())
            pelor_test::write_file(dir + "/apps.provisioned", apps);
    }
    // The path comes from the same Composite_user class the sessions use, so the fixture does not
    // fix a home layout of its own.
    static std::string alice_home() { return MAVO::Composite_user("alice", false).home(); }
    // The settings text the server builds for a desktop of a client-device session, here.
    std::string settings_hash(const std::string& name)
    {
        // A server object without a login has no mode yet, and m_mode can only be reached from a
        // derived class. This one adds a setter and inherits the constructors.
        struct Session_server : Smart_server {
            using Smart_server::Smart_server;
            void set_mode(Mode mode) { m_mode = mode; }
        };
        // The node service connection is one object for the whole process. It is made at the first
        // hash and used again for later ones, so it must not be opened unconditionally.
        if (!MAVO::Svc::client.connected()) {
            EXPECT_EQ(MAVO::Svc::client.connect_instance("smart-lists-itest", MAVO::Svc::get_socket(0)), 0);
        }
        // The constructor needs a socket, but this one is never connected: the object only builds
        // the text.
        MAVO::Smart::Socket unused;
        Session_server server(unused, "10.99.0.2", false, "");
        // This has to match the mode in which session() logs in, or the text and its hash would be
        // those of another kind of session.
        server.set_mode(Mode::TEVO);
        MAVO::Composite_user alice("alice", false);
        MAVO::Session d(alice, name, false);
        std::string text, hash;
        // EXPECT, not ASSERT, because a function that returns a value cannot use ASSERT. After a
        // failure the hash no longer matches the reply either.
        EXPECT_EQ(server.concatenate_settings(d, text), 0);
        MAVO::Util::string_sha(text, text.size(), hash);
        return hash;
    }
    // The reply with each desktop's hash checked and replaced by "<hash of NAME>", the service
    // home by "<H>".
    std::string normalised(std::string reply)
    {
        // The label "settings_hash: " is 15 characters long and the hash 40. The replacement lies
        // after `at`, so searching on from at + 1 finds the next label.
        for (size_t at = reply.find("settings_hash: "); at != std::string::npos; at = reply.find("settings_hash: ", at + 1)) {
            // The desktop's name is taken from the nearest "\nname: " before the hash, so each
            // entry must give its name first. That label is 7 characters: in "\nname: d-ws\n" the
            // name begins at name_at + 7 and the line ends at name_at + 11, which leaves 4
            // characters, "d-ws".
            size_t name_at = reply.rfind("\nname: ", at);
            std::string name = reply.substr(name_at + 7, reply.find('\n', name_at + 1) - name_at - 7);
            // The hash is checked against one computed here before it is replaced, so the golden
            // file need not hold values that depend on the sandbox's paths.
            EXPECT_EQ(reply.substr(at + 15, 40), settings_hash(name)) << name;
            reply.replace(at + 15, 40, "<hash of " + name + ">");
        }
        // Searching from the start each time ends, because "<H>" does not contain the home path
        // and every pass removes one occurrence.
        for (size_t at = reply.find(H); at != std::string::npos; at = reply.find(H))
            reply.replace(at, H.size(), "<H>");
        return reply;
    }
    // The service home, root of every tree built here. The server writes this path into its
    // replies, which is why normalised() has to replace it.
    const std::string H = pelor_test::service_home();
};

TEST_F(SmartLists, DesktopsThatSuitTheDevice)
{
    // The device type is given at login, not in the request, so each type needs its own session
    // even for the same command.
    auto list = [&](const std::string& user, MAVO::Smart::deployment_type_t type, const std::string& request) {
        return session([&](Client& c) { return ask(c, request); }, user, type);
    };
    // The heading is put in front so that all lists fit in one golden file. The check that follows
    // cuts it off at the first newline to compare the bare list.
    std::string out = "== workstation\n" + list("alice", MAVO::Smart::TYPE_TEVO_WS, "mavo_cmd: get_desktop_list\n");
    // The device's claim to be an image administrator is the console's to grant.
    EXPECT_EQ(list("alice", MAVO::Smart::TYPE_TEVO_WS, "mavo_cmd: get_desktop_list\nuser_admin: true\n"),
              out.substr(out.find('\n') + 1));
    out += "== drive\n" + list("alice", MAVO::Smart::TYPE_TEVO_DRIVE, "mavo_cmd: get_desktop_list\n");
    out += "== no type\n" + list("alice", MAVO::Smart::TYPE_NONE, "mavo_cmd: get_desktop_list\n");
    out += "== voi workstation\n" + list("alice", MAVO::Smart::TYPE_TEVO_WS, "mavo_cmd: get_voi_desktop_list\n");
    out += "== no desktops\n" + list("bob", MAVO::Smart::TYPE_TEVO_WS, "mavo_cmd: get_desktop_list\n");
    // All five lists are compared at once, with their return codes. bob has no desktops, which
    // makes his the empty case.
    EXPECT_EQ(normalised(out), golden("desktop-lists.txt"));
    // The log says why entries are absent, so a desktop dropped for some other reason does not
    // pass unnoticed.
    EXPECT_NE(log().find(H + "/golds/g-bad is not a valid gold directory"), std::string::npos);
    EXPECT_NE(log().find("/d-installing is rud , install not complete yet, skipping"), std::string::npos) << log();
    EXPECT_NE(log().find("No sessions found for bob"), std::string::npos) << log();
}

TEST_F(SmartLists, ReauthenticationBeforeTheList)
{
    // The stored answer is for alice's authentication only; the "@" part of the file name stands
    // for the query.
    const std::string auth = "/mc/unauth/authenticate@username=alice.reply";
    // Both answers are status 401; the number in the body decides. With 22 the list is refused,
    // with 213 it is sent with "changed: true" in front of the data. Sending "authwithoutpassword:
    // true" must not change the outcome for 22.
    struct Case {
        const char* what;
        std::string console;  // the console's answer to the re-authentication
        std::string request;
        std::string starts;
    } cases[] = {
        {"password changed", "HTTP/1.0 401 Unauthorized\n\n22", "mavo_cmd: get_desktop_list\n", "-"},
        {"about to expire", "HTTP/1.0 401 Unauthorized\n\n213", "mavo_cmd: get_desktop_list\n", "0\nchanged: true\n__DATA__\n"},
        {"a device's word does not skip it", "HTTP/1.0 401 Unauthorized\n\n22",
         "mavo_cmd: get_voi_desktop_list\nauthwithoutpassword: true\n", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = session([&](Client& cl) {
            // Set only after the login, which has to succeed with the usual answer. The request
            // that follows then meets the refusal.
            m_mc.set_reply(auth, c.console);
            std::string first = ask(cl, c.request);
            m_mc.set_reply(auth, "");
            return first;
        });
        // Removes the file altogether, or the next case's login would be answered from it.
        unlink((m_mc.overlay() + auth).c_str());
        EXPECT_EQ(out.substr(0, c.starts.size()), c.starts) << out;
        // A refusal is a negative code with a matching mavo_error line and no "changed" line, so
        // the client cannot take it for an expiry notice.
        if (c.starts == "-") {
            EXPECT_NE(out.find("\nmavo_error: -"), std::string::npos) << out;
            EXPECT_EQ(out.find("changed"), std::string::npos) << out;
        }
    }
    EXPECT_NE(log().find("re-authentication for user alice"), std::string::npos);
    // Not due again within the minute: a refusing console is not asked for the second list.
    std::string out = session([&](Client& cl) {
        // The cases above show that the first list after a login re-authenticates. Here the
        // console accepts it, and only then is the refusing answer put in place.
        std::string first = ask(cl, "mavo_cmd: get_desktop_list\n");
        m_mc.set_reply(auth, "HTTP/1.0 401 Unauthorized\n\n22");
        std::string second = ask(cl, "mavo_cmd: get_desktop_list\n");
        // Two characters of each result are enough: "0\n" for success, while a refusal would begin
        // with "-". Both together give "0\n0\n".
        return first.substr(0, 2) + second.substr(0, 2);
    });
    unlink((m_mc.overlay() + auth).c_str());
    EXPECT_EQ(out, "0\n0\n");
}

// ---- events

TEST_F(SmartServices, EventsForwardedFromTheDeviceNodeService)
{
    // The device's node service records into its own directory, so its requests do not mix with
    // those of the server's node service in m_dir/record.
    const std::string dev_record = m_dir / "dev-record";
    mkdir(dev_record.c_str(), 0755);
    const std::string hello = "Kiosk|1700000000000000|info|hello";
    const std::string warned = "Kiosk|1700000000000002|warn|disk nearly full";
    const std::string collect = "Log Collect|1700000000000001|error|pelorvded download of win7 failed";
    const std::string out = on_device([&](Client& c) {
        svc_test::Fake_service node(MAVO::Svc::get_socket(0), {"-record", dev_record}, m_dir / "dev-svc.txt");
        std::ostringstream r;
        if (!node.ready() || MAVO::Svc::client.connect_instance("device-test", node.socket()) != 0)
            return std::string("no device node service");
        MAVO::Composite_user u("alice", false);
        c.set("10.99.0.1", u, test_password, "");
        if (c.connect(MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, "dev-1", nullptr, false, "pc", false, {}) != 0)
            return std::string("no login");
        // `resend` goes in and out. True asks the node service for events it has handed out before
        // as well; forward_events clears it after a round without trouble, also one with no
        // events, and leaves it set when the server did not take them.
        bool resend = true;
        c.forward_events(resend);
        r << "empty: resend " << resend << "\n";
        for (const std::string& e : {hello, collect, warned}) {
            MAVO::Svc::Request q;
            q << "mavo_cmd: queue_event\nevent: " << e << "\n";
            q.send();
        }
        resend = true;
        c.forward_events(resend);
        r << "sent: resend " << resend << "\n";
        // A server that does not take them: nothing acknowledged, asked again next time.
        MAVO::Svc::Request q;
        q << "mavo_cmd: queue_event\nevent: Kiosk|1700000000000003|info|later\n";
        q.send();
        // This client has a connection but has not logged in, so the server does not accept events
        // from it. The event called "later" stays with the device.
        Client anonymous;
        anonymous.set("10.99.0.1", u, test_password, "");
        if (anonymous.connect_to_server("10.99.0.1", false) != 0)
            return std::string("no connection");
        resend = true;
        anonymous.forward_events(resend);
        r << "refused: resend " << resend << "\n";
        // The connection object is global, so it is closed before `node` goes out of scope at the
        // return.
        MAVO::Svc::client.disconnect(true);
        return r.str();
    });
    EXPECT_EQ(out, "empty: resend 0\nsent: resend 0\nrefused: resend 1\n");
    // The node service of the device: asked four times, one acknowledgement of the newest id.
    std::vector<std::string> asked, acks;
    // names() returns a sorted, blank-separated list, so reading it word by word visits the
    // records in order. This works because record names contain no blanks.
    std::istringstream records(names(dev_record));
    for (std::string f; records >> f;) {
        if (f.find("-local-get_events") != std::string::npos)
            asked.push_back(pelor_test::read_file(dev_record + "/" + f));
        if (f.find("-local-ack_events") != std::string::npos)
            acks.push_back(pelor_test::read_file(dev_record + "/" + f));
    }
    // One get_events per forward_events call: the empty round, the round with three events and the
    // refused one.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], "mavo_cmd: get_events\nresend: true\ndbg.log_level: dbg\n");
    // A single acknowledgement of id 3 covers the three events sent together. The empty round had
    // nothing to acknowledge, and the refused one must not acknowledge, or the event would be
    // lost.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0], "mavo_cmd: ack_events\nuid: 3\n");
    // The server queued all three, the device's error event among them, in their order.
    ASSERT_TRUE(pelor_test::wait_until([&] { return events().find(warned) != std::string::npos; }, 10s, 20ms)) << events();
    // The three lines are searched for as one block, which checks order, completeness and that
    // nothing was put between them.
    EXPECT_NE(events().find(hello + "\n" + collect + "\n" + warned + "\n"), std::string::npos) << events();
    EXPECT_EQ(events().find("later"), std::string::npos);
    EXPECT_NE(log().find("events received: 3"), std::string::npos);
    EXPECT_EQ(count(log(), "events received:"), 1u) << "nothing queued: the server is not contacted";
}

TEST_F(SmartServices, EveryNonEmptyEventLineQueued)
{
    // Whatever their level or length: the device clears what the server acknowledged.
    const std::string collect = "Log Collect|1|error|pelor-runtime backing file query failed for GUEST-2.IMG";
    // The whole line is compared later, so a cut anywhere in the 6000 characters would show.
    const std::string long_line = "Kiosk|2|info|" + std::string(6000, 'x');
    // Three requests carry one event each. The fourth carries three lines after "__DATA__": an
    // event, an empty line and an event without a final newline. Each reply is just "0" with no
    // text, which gives "0\n0\n0\n0\n".
    std::string out = session([&](Client& c) {
        std::string all;
        for (const std::string& e : {collect, long_line, std::string("Kiosk|3|crit|disk failed")})
            all += ask(c, "mavo_cmd: event\nevent: " + e + "\n");
        all += ask(c, "mavo_cmd: events\n__DATA__\nLog Collect|4|error|a\n\nKiosk|5|info|b");
        return all;
    });
    EXPECT_EQ(out, "0\n0\n0\n0\n");
    // The last event sent is awaited, so the ones before it can then be checked without further
    // waiting.
    ASSERT_TRUE(pelor_test::wait_until([&] { return events().find("Kiosk|5|info|b\n") != std::string::npos; }, 10s, 20ms));
    EXPECT_NE(events().find(collect + "\n" + long_line + "\nKiosk|3|crit|disk failed\nLog Collect|4|error|a\nKiosk|5|info|b\n"),
              std::string::npos)
        << events();
    EXPECT_EQ(events().find("\n\n"), std::string::npos) << "the empty line queues nothing";
    // The count includes the empty line: "Log Collect|4", the empty one and "Kiosk|5" make three,
    // though only two of them are queued.
    EXPECT_NE(log().find("events received: 3"), std::string::npos);
    EXPECT_NE(log().find("received: empty"), std::string::npos);
}

// ---- the customisation package

TEST_F(SmartServices, CustomisationPackageMirrored)
{
    const std::string server_zip = pelor_test::service_home() + "/mavo-custom.zip";
    const std::string src = m_dir / "custom";
    auto package = [&](const std::string& file, const std::string& text) {
        // Starts from an empty tree, so a package holds just the one file given. Without this the
        // second package would still contain a.txt, and replacing the directory could not be told
        // from adding to it.
        MAVO::Sys::rmdir(src);
        pelor_test::write_file(src + "/mavo-custom/" + file, text);
        make_zip(src, "mavo-custom", m_dir / "pkg.zip");
        pelor_test::write_file(server_zip, pelor_test::read_file(m_dir / "pkg.zip"));
    };
    // One update on the device; its result and what the base and scratch directories hold.
    auto update = [&](const std::string& extra_setup = "") {
        // Each update starts from what the earlier ones left in the base directory and in the
        // mover's log. The mkdir results are not checked because the directories exist from the
        // second update on.
        return on_device([&](Client& c) {
            pelor_test::install_fake("mavo-mv-dir");
            mkdir("/var/log/mavo/fake", 0777);
            const std::string base = "/var/lib/mavo/branch", scratch = "/var/lib/mavo/scratch";
            mkdir(base.c_str(), 0755);
            mkdir(scratch.c_str(), 0755);
            if (extra_setup == "ten old copies") {
                mkdir((base + "/mavo-custom.old").c_str(), 0755);
                // Old copies are named "<second>.<0 to 9>". Taking all ten names for this second
                // and the following four, fifty directories from "<t>.0" to "<t+4>.9", ensures
                // that no name is free even if the login takes a moment.
                for (long t = time(nullptr); t < time(nullptr) + 5; ++t)
                    for (int i = 0; i < 10; ++i)
                        mkdir((base + "/mavo-custom.old/" + std::to_string(t) + "." + std::to_string(i)).c_str(), 0755);
            }
            MAVO::Composite_user u("admin", false);
            c.set("10.99.0.1", u, test_password, "");
            if (c.connect(MAVO::Smart::TYPE_NONE, Mode::BRANCH_CTL, "b-1", nullptr, false, "pc", false, {}) != 0)
                return std::string("no login");
            // The outcome is taken as text below, so a failed update still reports what it left on
            // the disk.
            int rv = c.update_mavo_custom(base, scratch);
            std::string content;
            // Each file adds its text and a comma: "one,," is a.txt alone, ",two," is b.txt alone
            // and ",," is neither.
            for (const char* f : {"a.txt", "b.txt"})
                content += pelor_test::try_read_file(base + "/mavo-custom/" + f).value_or("") + ",";
            // The fields are: return code, names in base, file texts, names in scratch, digest of
            // the local package, log of the mover. The log comes last because it grows and ends in
            // names that change from run to run.
            std::string result = std::to_string(rv) + "|" + names(base) + "|" + content + "|" + names(scratch) + "|" +
                                 sha(base + "/mavo-custom.zip") + "|" +
                                 pelor_test::try_read_file("/var/log/mavo/fake/mavo-mv-dir.log").value_or("");
            if (extra_setup == "ten old copies")
                MAVO::Sys::rmdir(base + "/mavo-custom.old");
            return result;
        });
    };
    // The steps depend on their order: each one relies on the directory and package the previous
    // one left. The empty field before the digest says that the scratch directory was cleared.
    struct Step {
        const char* what;
        std::function<void()> server;
        std::string setup;
        std::string expect;  // with "<sha>" for the server package's digest
    } steps[] = {
        {"no package on the server", [&] { unlink(server_zip.c_str()); }, "", "0||,,||none|"},
        {"no local copy fetches the package", [&] { package("a.txt", "one"); }, "",
         "0|mavo-custom mavo-custom.old mavo-custom.zip|one,,||<sha>|"},
        {"an equal copy is not fetched again", [] {}, "", "0|mavo-custom mavo-custom.old mavo-custom.zip|one,,||<sha>|"},
        {"a new package replaces the old directory", [&] { package("b.txt", "two"); }, "",
         "0|mavo-custom mavo-custom.old mavo-custom.zip|,two,||<sha>|/var/lib/mavo/branch/mavo-custom "
         "/var/lib/mavo/branch/mavo-custom.old/"},
    };
    std::string previous_sha;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.server();
        std::string out = update(s.setup);
        std::string expect = s.expect;
        // The digest can only be filled in now, since server() has just built the package and a
        // new archive has a new digest.
        if (size_t at = expect.find("<sha>"); at != std::string::npos)
            expect.replace(at, 5, sha(server_zip));
        // Only the length of `expect` is compared, because the mover's log goes on with a name
        // that depends on the time.
        EXPECT_EQ(out.substr(0, expect.size()), expect) << out;
        // Keeps the digest of the last good package; server_zip is overwritten below, and the
        // device must still hold the copy with this digest.
        previous_sha = sha(server_zip);
    }
    EXPECT_NE(log().find("Sent " + server_zip + " with checksum "), std::string::npos);
    // A package that does not unpack, and ten old copies of this second, keep the directory.
    const std::string kept = "|mavo-custom mavo-custom.old mavo-custom.zip|,two,||" + previous_sha + "|";
    // The digest differs from the local copy's, so the package is fetched, but it cannot be
    // unpacked.
    pelor_test::write_file(server_zip, "this is not a zip archive\n");
    std::string out = update();
    // The 3 is the length of "-85". The directory, its b.txt and the package's digest must all be
    // as before, and scratch must be empty.
    EXPECT_EQ(out.substr(0, 3 + kept.size()), "-85" + kept) << out;
    // The slash at the end matters: the directory listing contains "mavo-custom.old" without it,
    // so only lines of the mover's log are counted.
    EXPECT_EQ(count(out, "mavo-custom.old/"), 1u) << "the mover ran only for the earlier update: " << out;
    package("a.txt", "three");
    // This package is a good one. The update fails solely because no name is free for the old
    // directory, and so the new content must not be put in place.
    out = update("ten old copies");
    EXPECT_EQ(out.substr(0, 3 + kept.size()), "-85" + kept) << out;
    EXPECT_EQ(count(out, "mavo-custom.old/"), 1u) << out;
}

// ---- application layers

class Progress : public MAVO::Download_observer {
public:
    // Sums the reported values. The test only asks whether the sum is above zero, since the size
    // of an archive is not fixed.
    bool post_download_progress(MAVO::Dl_monitor_state_t, unsigned long value) override
    {
        bytes += value;
        return true;
    }
    unsigned long bytes = 0;
};

TEST_F(SmartServices, ApplicationLayersInstalledOncePerHome)
{
    // Three layers on the server: b7 is complete, c9 has a package that cannot be unpacked, and m4
    // has settings but no package.
    const std::string apps = pelor_test::service_home() + "/.mavo-apps";
    const std::string src = m_dir / "layer";
    pelor_test::write_file(src + "/b7/readme.txt", "layer b7\n");
    pelor_test::write_file(src + "/b7/bin/run.sh", "#!/bin/sh\n");
    ASSERT_EQ(MAVO::mkdir_p(apps + "/pkgs", nullptr), 0);
    // Zipped from inside b7, so the entries are "readme.txt" and "bin/..." and unpack directly
    // into the version directory.
    ASSERT_EQ(std::system(("cd '" + src + "/b7' && zip -qr '" + apps + "/pkgs/b7-1.zip' readme.txt bin").c_str()), 0);
    pelor_test::write_file(apps + "/b7/1/.settings.mavo", "APP_NAME=b7\nAPP_VERSION=1\n");
    pelor_test::write_file(apps + "/c9/1/.settings.mavo", "APP_NAME=c9\n");
    // The file begins with the signature of a ZIP entry, but no valid archive follows.
    pelor_test::write_file(apps + "/pkgs/c9-1.zip", "PK\x03\x04 broken");
    pelor_test::write_file(apps + "/m4/1/.settings.mavo", "APP_NAME=m4\n");

    std::string out = session([&](Client& c) {
        std::ostringstream r;
        MAVO::Composite_user u("alice", false);
        // The layers are moved into place by rename: the staging directory shares the home's file system.
        const std::string home = u.home(), staging = home + "/.staging";
        // a1/2 counts as installed because of this settings file alone; no package for it exists
        // on the server. It must therefore be absent from the needed list.
        pelor_test::write_file(home + "/.mavo-apps/a1/2/.settings.mavo", "APP_NAME=a1\n");
        mkdir(staging.c_str(), 0755);
        AppLayer_map_t needed;
        // The return code 0 is written first, then the entries in the order of the map: "0: b7/1
        // c9/1".
        r << AppLayer::build_needed_apps_list("a1/2|b7/1|c9/1", home, needed) << ":";
        for (auto& [entry, layer] : needed)
            r << " " << entry;
        r << "\n";
        r << AppLayer::prepare_app_layer_dirs(home) << "\n";
        Progress progress;
        for (auto& [entry, layer] : needed) {
            // A failure does not stop the loop, so c9 is tried after b7 and shows that one broken
            // layer leaves the other alone.
            int rv = layer.download_and_install(staging, home + "/.mavo-apps", c, progress);
            // The "/1" is fixed because both needed entries are of version 1. For c9 the listing
            // is "-": a failed layer leaves no version directory behind.
            r << entry << " " << rv << ": " << names(home + "/.mavo-apps/" + layer.get_uuid() + "/1") << "\n";
        }
        r << "progress " << (progress.bytes > 0) << "\n";
        // Empty after one success and one failure, so staging is cleaned in both cases. The
        // downloaded packages, the broken one included, stay in pkgs.
        r << "staging: " << names(staging) << "\n";
        r << "pkgs: " << names(home + "/.mavo-apps/pkgs") << "\n";
        r << pelor_test::try_read_file(home + "/.mavo-apps/b7/1/.settings.mavo").value_or("none");
        r << pelor_test::try_read_file(home + "/.mavo-apps/b7/1/readme.txt").value_or("none");
        // The map is emptied first, so what it holds afterwards comes from this call alone. b7 is
        // no longer needed, c9 still is.
        needed.clear();
        r << AppLayer::build_needed_apps_list("a1/2|b7/1|c9/1", home, needed) << ":";
        for (auto& [entry, layer] : needed)
            r << " " << entry;
        r << "\n";
        // Entries that would name other directories are refused before anything is asked.
        for (const char* bad : {"../1", "a1/..", "a1/2/x", "nouuid"})
            r << AppLayer::add_if_needed(bad, home, "", needed) << " ";
        r << "\n";
        // A layer whose package is missing on the server.
        AppLayer m4("m4/1");
        // Since C++17 the operands of << are evaluated from left to right, so names(staging) sees
        // the directory after the attempt. The result "m4 -1 " ends in an empty listing.
        r << "m4 " << m4.download_and_install(staging, home + "/.mavo-apps", c, progress) << " "
          << names(staging) << "\n";
        return r.str();
    });
    EXPECT_EQ(out,
              "0: b7/1 c9/1\n"
              "0\n"
              "b7/1 0: .settings.mavo bin readme.txt\n"
              "c9/1 -1: -\n"
              "progress 1\n"
              "staging: \n"
              "pkgs: b7-1.zip c9-1.zip\n"
              "APP_NAME=b7\nAPP_VERSION=1\nlayer b7\n"
              "0: c9/1\n"
              "-85 -85 -85 -85 \n"
              "m4 -1 \n");
    // Tells the cause of the -1 for m4: the server could not open the package file.
    EXPECT_NE(log().find("fopen " + apps + "/pkgs/m4-1.zip failed"), std::string::npos) << log();
    EXPECT_NE(log().find("Sent " + apps + "/b7/1/.settings.mavo and " + apps + "/pkgs/b7-1.zip"), std::string::npos);

    // The server refuses names that leave ".mavo-apps" before opening anything.
    pelor_test::write_file(pelor_test::service_home() + "/.settings.mavo", "secret\n");
    // With uuid ".." and version "." the path would lead from .mavo-apps back to the service home,
    // where the settings file written above lies. An empty uuid is refused as well. The reply has
    // an empty response_str, so no part of the file or its path reaches the client.
    for (const char* q : {"uuid: ..\nversion: .\n", "uuid: b7\nversion: ../../..\n", "uuid: \nversion: 1\n"}) {
        SCOPED_TRACE(q);
        EXPECT_EQ(session([&](Client& c) { return ask(c, std::string("mavo_cmd: get_app_layer\n") + q); }),
                  "-85\nmavo_error: -85\nresponse_str: \n");
    }
}

}  // namespace
