// The console commands of the administration utility against recording console stand-ins over
// TLS (test CA): the master's console on 127.0.0.1, a branch console on 127.0.0.2 with the same
// port, the master's address from the stand-in node service.
#include <gtest/gtest.h>

#include "../../libpelorpro/svc_test_util.h"
#include "fake_mc.h"
#include "../../node-service/svc_itest_util.h"
#include "mavo/err.h"
#include "mavo/pelorprod.h"
#include "util_fixture.h"

using namespace util_test;
using pelor_test::Fake_mc;

namespace {

constexpr int instance = 21;

std::string first_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// The "Authorization" header's value, "" when the request has none.
std::string authorization(const std::string& request)
{
    const std::string key = "\r\nAuthorization: ";
    size_t at = request.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return request.substr(at, request.find("\r\n", at) - at);
}

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

class Console : public Util_test {
protected:
    void SetUp() override
    {
        Util_test::SetUp();
        ASSERT_TRUE(master.ready());
        Fake_mc::Options second;
        second.cert = "second";
        second.addr = "127.0.0.2";
        second.port = master.port();
        branch = std::make_unique<Fake_mc>(second);
        ASSERT_TRUE(branch->ready());
        setenv("PELOR_HTTPS_CA_FILE", Fake_mc::ca_file().c_str(), 1);
        setenv("PELOR_TOMCAT_PORT", master.port_text().c_str(), 1);
        setenv("MAVO_CLUSTER_UUID", "cluster-uuid-9", 1);
        pelor_test::write_mc_address("127.0.0.1");
        svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(instance),
                                                       std::vector<std::string>{"-cm-addr", "127.0.0.1"},
                                                       "/var/log/mavo/fake-svc21.txt");
        ASSERT_TRUE(svc->ready());
    }
    void TearDown() override
    {
        for (const char* v : {"PELOR_HTTPS_CA_FILE", "PELOR_TOMCAT_PORT", "MAVO_CLUSTER_UUID"})
            unsetenv(v);
    }
    Util_run run(std::vector<std::string> args, const std::string& input = "")
    {
        args.insert(args.end(), {"--test-instance", std::to_string(instance)});
        return util(args, true, input);
    }
    Fake_mc master;
    std::unique_ptr<Fake_mc> branch;
    std::unique_ptr<svc_test::Fake_service> svc;
};

const std::string basic_bob = "Basic Ym9iOmNsdXN0ZXItdXVpZC05";  // bob:cluster-uuid-9

struct Request_case {
    std::vector<std::string> args;
    std::string input;
    std::string request_line;  // method and target
    std::string auth;          // expected "Authorization" value ("" none)
    bool on_branch = false;
    bool line_end = false;  // the answer printed with "\n"
};

TEST_F(Console, EachCommandSendsItsRequestAndPrintsTheAnswer)
{
    const std::string u = "--username", d = "--desktop", c = "--clientIp";
    const std::vector<Request_case> cases = {
        {{"--dt-forcereboot", u, "a b/c", d, "win", c, "10.0.0.9"}, "bob\npw\n",
         "GET /mc/unauth/forceRebootSession?username=a+b%2fc&sessionName=win&clientIp=10.0.0.9", basic_bob},
        {{"--dt-list", u, "alice"}, "bob#org-0\nsecret\n", "GET /mc/unauth/listSessions?username=alice", basic_bob},
        {{"--dt-list", u, "alice"}, "bob#org-7\nsecret\n", "GET /mc/unauth/listSessions?username=alice",
         "Basic " "Ym9iI29yZy03OmNsdXN0ZXItdXVpZC05"},
        {{"--dt-status", u, "alice"}, "", "GET /mc/unauth/getSessionStatus?username=alice", ""},
        {{"--app-list", u, "alice"}, "", "GET /mc/unauth/getAssignedApps?username=alice", ""},
        {{"--logout-user-app", u, "alice", c, "1.2.3.4"}, "bob\n\n", "GET /mc/unauth/logoutUserApp?username=alice",
         basic_bob},
        {{"--dt-createsnapshot", u, "al", d, "w", c, "1.1.1.1", "--snapshotname", "s1"}, "bob\n",
         "GET /mc/unauth/createSnapshotSession?username=al&sessionName=w&clientIp=1.1.1.1&snapshotName=s1", basic_bob},
        {{"--dt-createsnapshot", u, "al", d, "w", c, "1.1.1.1", "--snapshotname", "s1", "--snapshotdes", "my snap"},
         "bob\n",
         "GET /mc/unauth/createSnapshotSession?username=al&sessionName=w&clientIp=1.1.1.1&snapshotName=s1"
         "&snapshotDes=my+snap",
         basic_bob},
        {{"--dt-applysnapshot", u, "al", d, "w", c, "1.1.1.1", "--snapId", "7"}, "bob\n",
         "GET /mc/unauth/applySnapshotSession?username=al&sessionName=w&clientIp=1.1.1.1&snapshotId=7", basic_bob},
        {{"--apply-snapshot", u, "al", d, "w", "--snapshotname", "s 1"}, "",
         "GET /mc/unauth/applySnapshot?userName=al&imageName=w&snapshotName=s+1", ""},
        {{"--list-snapshot", u, "al", d, "w"}, "", "GET /mc/unauth/listSnapshot?userName=al&imageName=w", ""},
        {{"--dt-passwordrewrite", u, "al", d, "w"}, "", "GET /mc/unauth/passwdrewrite?username=al&sessionName=w", ""},
        {{"--request-launch-iperf"}, "", "GET /mc/unauth/launch_iperf", ""},
        // Port and version are encoded too: digits pass unchanged, "&" cannot add a parameter.
        {{"--request-shutdown-iperf", "--test-port", "5201"}, "", "GET /mc/unauth/shutdown_iperf?test_port=5201", ""},
        {{"--request-shutdown-iperf", "--test-port", "1&x=y"}, "", "GET /mc/unauth/shutdown_iperf?test_port=1%26x%3dy",
         ""},
        {{"--branch-session", "--imagename", "win10", "--hostIp", "127.0.0.2"}, "",
         "GET /mc/unauth/existSessBranch?imagename=win10", "", true},
        {{"--dt-deleteguest", u, "al", "--imagename", "w", "--version", "3", "--hostIp", "127.0.0.2"}, "",
         "GET /mc/unauth/deleteGuestBranch?username=al&imagename=w&version=3", "", true},
        {{"--message-phvt"}, "", "GET /mc/unauth/getMsgPhvt", ""},
        {{"--get-upn-suffixes"}, "", "GET /mc/unauth/getUPNSuffixes", ""},
        {{"--get-general-client-data"}, "bob#org-0\npw\n", "GET /mc/unauth/getGeneralClientData", basic_bob},
        {{"--server-list"}, "", "GET /mc/rest/app/serverList", "cluster-uuid-9", false, true},
        {{"--redirect-list"}, "", "GET /mc/unauth/getVideoRedirectList?page=&rows=", ""},
        {{"--sambaauth"}, "bob#org-0\n", "GET /mc/unauth/sambaauth?username=bob", "", false, true},
        {{"--approve", "--approvalData", "{\"a\":1}"}, "", "POST /mc/unauth/requestApproval", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request_line);
        Fake_mc& mc = k.on_branch ? *branch : master;
        const std::string target = k.request_line.substr(k.request_line.find(' ') + 1);
        const std::string path = target.substr(0, target.find('?'));
        mc.set_reply(path + ".reply", "HTTP/1.0 200 OK\n\nANSWER");
        const size_t before_master = master.requests().size(), before_branch = branch->requests().size();
        Util_run r = run(k.args, k.input);
        EXPECT_EQ(r.status, 0) << r.err;
        const bool printed = k.args[0] == "--approve" ? r.out.empty() : r.out == (k.line_end ? "ANSWER\n" : "ANSWER");
        EXPECT_TRUE(printed) << r.out;
        auto sent = mc.requests();
        ASSERT_EQ(sent.size(), (k.on_branch ? before_branch : before_master) + 1) << r.err;
        EXPECT_EQ(first_line(sent.back()), k.request_line + " HTTP/1.0");
        EXPECT_EQ(authorization(sent.back()), k.auth);
        EXPECT_FALSE(has(r.err, "secret")) << "a password read never reaches a log line";
        EXPECT_EQ(master.requests().size(), before_master + (k.on_branch ? 0 : 1));
        EXPECT_EQ(branch->requests().size(), before_branch + (k.on_branch ? 1 : 0));
        if (k.args[0] == "--approve") {
            EXPECT_EQ(body_of(sent.back()), "{\"a\":1}");
        }
    }
}

TEST_F(Console, HintDocumentIsPostedToTheBranchWithEscapedValues)
{
    branch->set_reply("/mc/unauth/hintTextBranch.POST.reply", "HTTP/1.0 200 OK\n\nok");
    Util_run r = run({"--dt-createhint", "--username", "al", "--imagename", "w", "--captionHint", "New <b>",
                      "--textHint", "plain text", "--hostIp", "127.0.0.2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
    ASSERT_EQ(branch->requests().size(), 1u);
    EXPECT_EQ(first_line(branch->last_request()), "POST /mc/unauth/hintTextBranch HTTP/1.0");
    EXPECT_EQ(body_of(branch->last_request()),
              "<list>\n  <username>al</username>\n  <imagename>w</imagename>\n  <caption>New &lt;b&gt;</caption>\n"
              "  <text>plain text</text>\n  <flag>0</flag>\n</list>\n");
}

TEST_F(Console, AnswerStatusBecomesTheExitStatusAndTheBodyIsStillPrinted)
{
    const struct {
        const char* status_line;
        int exit_status;
    } cases[] = {{"HTTP/1.0 200 OK", 0}, {"HTTP/1.0 401 Unauthorized", 23}, {"HTTP/1.0 500 Server Error", 32}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status_line);
        master.set_reply("/mc/unauth/getSessionStatus.reply", std::string(k.status_line) + "\n\nbody-text");
        Util_run r = run({"--dt-status", "--username", "alice"});
        EXPECT_EQ(r.status, k.exit_status) << r.err;
        EXPECT_EQ(r.out, "body-text");
        const std::string failed =
            "http://127.0.0.1:" + master.port_text() + "/mc/unauth/getSessionStatus?username=alice failed";
        EXPECT_EQ(has(r.err, failed), k.exit_status != 0) << r.err;
    }
}

TEST_F(Console, MissingOptionsAndSettingsStopBeforeAnythingIsSent)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"--logout-user-app", "--username", "alice"}, 20, "error: operation requires --clientIp"},
        {{"--dt-deleteguest"}, 20, "error: operation requires --username"},
        {{"--dt-shutdown", "--username", "a", "--clientIp", "1"}, 20, "error: operation requires --desktop"},
        {{"--dt-applysnapshot", "--username", "a", "--desktop", "d", "--clientIp", "1"}, 20,
         "error: operation requires --snapId"},
        {{"--dt-createsnapshot", "--username", "a", "--desktop", "d", "--clientIp", "1"}, 20,
         "error: operation requires --snapshotname"},
        {{"--dt-createhint", "--username", "a", "--imagename", "i", "--hostIp", "127.0.0.2"}, 20,
         "error: operation requires --captionHint"},
        {{"--request-shutdown-iperf"}, 20, "error: operation requires --test-port"},
        {{"--vnc-permission", "--username", "a", "--op", "add"}, 20, "error: operation requires --desktopName"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        Util_run r = run(k.args, "bob\npw\n");
        EXPECT_EQ(r.status, k.status);
        EXPECT_TRUE(has(r.err, k.message)) << r.err;
        EXPECT_FALSE(has(r.err, "enter username")) << "nothing is read";
    }
    unsetenv("MAVO_CLUSTER_UUID");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--dt-list", "--username", "alice"}, {"--request-launch-iperf"},
          {"--get-general-client-data"}}) {
        Util_run r = run(args, "bob\npw\n");
        EXPECT_EQ(r.status, 85) << args[0];
        EXPECT_TRUE(has(r.err, "failed to look up cluster uuid")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(master.requests().empty());
    EXPECT_TRUE(branch->requests().empty());
}

TEST_F(Console, BranchCommandFailsBeforeContactingTheBranchWithoutAMasterAddress)
{
    svc.reset();
    svc = std::make_unique<svc_test::Fake_service>(MAVO::Svc::get_socket(instance), std::vector<std::string>{},
                                                   "/var/log/mavo/fake-svc21.txt");
    ASSERT_TRUE(svc->ready());
    Util_run r = run({"--branch-session", "--imagename", "win10", "--hostIp", "127.0.0.2"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(has(r.err, "failed to get cm address from pelorprod")) << r.err;
    EXPECT_TRUE(branch->requests().empty());
}

TEST_F(Console, LoginsReadTheirLinesFromStandardInput)
{
    master.set_reply("/mc/unauth/authenticate.reply", "HTTP/1.0 200 OK\n\n0");
    master.add_user("bob", "secret");
    // Two lines only: serial, device and version read as empty, the request is still made.
    Util_run r = run({"--authenticate"}, "bob#org-0\nsecret\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    ASSERT_EQ(master.requests().size(), 1u);
    const std::string line = first_line(master.last_request());
    EXPECT_TRUE(has(line, "/mc/unauth/authenticate?username=bob&")) << line;
    EXPECT_TRUE(has(line, "provision=false")) << line;
    EXPECT_TRUE(has(line, "certsn=&") || has(line, "certsn= ")) << line;
    EXPECT_FALSE(has(r.err, "secret")) << r.err;

    // Empty user and serial: refused by the console client before any request.
    r = run({"--authenticate"}, "\n\n");
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(master.requests().size(), 1u);

    EXPECT_EQ(run({"--use-legacy-user-db"}).status, 1);
}

}  // namespace

namespace {

struct Account_case {
    std::vector<std::string> args;
    std::string input;
    std::string target_start;  // the request target begins so
    std::vector<std::string> target_has;
    std::string out;  // standard output
    std::string reply = "ANSWER";
    int status = 0;
};

TEST_F(Console, AccountCommandsGoThroughTheConsoleClient)
{
    // The accepted change gives carol "secret2", which the refused one then starts from.
    master.add_user("carol", "secret");
    const std::vector<Account_case> cases = {
        {{"--cloud-disk-info", "--provision"}, "carol#org-0\nsecret\nSN1\n", "/mc/unauth/cloudDiskInfo?username=carol",
         {"provision=true", "certsn=SN1"}, "ANSWER\n"},
        {{"--change-password"}, "carol\nsecret\nsecret2\n10.0.0.4\n", "/mc/unauth/changePassword?username=carol",
         {"clientIp=10.0.0.4"}, "0\n", "0"},
        // A refusal: the mapped code as exit status, the console's code still printed.
        {{"--change-password"}, "carol\nsecret2\nsecret\n10.0.0.4\n", "/mc/unauth/changePassword?username=carol",
         {}, "215\n", "215", PELOR_ERR_USED_PSWD},
        {{"--sambainfo"}, "carol#org-0\n", "/mc/rest/app/sambainfo?username=carol", {}, "ANSWER\n"},
        {{"--vnc-permission", "--username", "carol", "--desktop", "win", "--op", "add"}, "",
         "/mc/unauth/setVNCPerm?username=carol", {"desktopName=win", "op=add"}, ""},
        {{"--redirect-list", "--page", "2", "--rows", "10"}, "", "/mc/unauth/getVideoRedirectList?page=2&rows=10", {},
         "ANSWER"},
        {{"--report-usb", "--usbInfo", "usb-1"}, "", "/mc/unauth/reportUsbInfo", {}, ""},
        {{"--authenticate-ukey"}, "SN9\n", "/mc/unauth/authenticateUkey?certsn=SN9", {"provision=false"}, "\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target_start);
        const std::string path = k.target_start.substr(0, k.target_start.find('?'));
        master.set_reply(path + ".reply", "HTTP/1.0 200 OK\n\n" + k.reply);
        const size_t before = master.requests().size();
        Util_run r = run(k.args, k.input);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(r.out, k.out);
        auto sent = master.requests();
        ASSERT_EQ(sent.size(), before + 1) << r.err;
        const std::string line = first_line(sent.back());
        const std::string target = line.substr(line.find(' ') + 1);
        EXPECT_EQ(target.compare(0, k.target_start.size(), k.target_start), 0) << line;
        for (const auto& part : k.target_has)
            EXPECT_TRUE(has(target, part)) << part << " in " << line;
        EXPECT_FALSE(has(r.err, "secret")) << r.err;
    }
}

}  // namespace
