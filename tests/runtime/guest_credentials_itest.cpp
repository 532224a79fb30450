// Single sign-on and share credentials for the guest: the password and protocol from the
// stand-in node service (its in-process cluster master for a server), the share information
// from the client-device daemon (the stand-in console served in plain HTTP on the daemon's
// port) and from the console over TLS, and what reaches the guest and the log.
#include <algorithm>
#include <filesystem>

#include "../libpelorpro/svc_test_util.h"
#include "fake_mc.h"
#include "guest_fixture.h"
#include "mavo/aes.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "tevo_connection.h"

using namespace guest_test;
using pelor_test::Fake_mc;
using pelor_test::write_file;

namespace {

constexpr const char* secret = "S3cr:et pw";

struct Sso_answer {
    std::string login;
    int protocol = -1;
    int found = -1;
    std::string password;
};

struct Share_block {
    std::string user, password, host;
    int flag = -1, tevo = -1;
};

std::string field(const std::string& body, size_t at, size_t size)
{
    const std::string f = body.substr(at, size);
    EXPECT_EQ(f.back(), '\0');
    return f.substr(0, f.find('\0'));
}

Share_block share_block(const std::string& body)
{
    EXPECT_EQ(body.size(), 768u);
    if (body.size() != 768)
        return {};
    return {field(body, 0, 254), field(body, 256, 256), field(body, 512, 256), body[254], body[255]};
}

class Credentials : public Guest_channel_test {
protected:
    pelor_test::Temp_dir tmp{"credentials"};
    std::string fixture_dir = tmp / "fixture", cm_dir = tmp / "cm", record_dir = tmp / "record";
    std::unique_ptr<svc_test::Fake_service> svc;
    std::unique_ptr<Fake_mc> console;
    std::unique_ptr<Fake_mc> daemon;

    void SetUp() override
    {
        Guest_channel_test::SetUp();
        pelor_test::write_service_settings();
        for (const std::string& d : {fixture_dir, cm_dir, record_dir})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        svc = std::make_unique<svc_test::Fake_service>(
            MAVO::Svc::get_socket(0),
            std::vector<std::string>{"-fixture", fixture_dir, "-cm-fixture", cm_dir, "-record", record_dir},
            tmp / "svc.log");
        ASSERT_TRUE(svc->ready());
        ASSERT_EQ(MAVO::Svc::client.connect("pelor-runtime", 0), 0);
        MAVO::Svc::client.handles_service_disconnects();
        Fake_mc::Options o;
        o.fixture_dirs = {};
        console = std::make_unique<Fake_mc>(o);
        ASSERT_TRUE(console->ready());
        pelor_test::write_mc_address("127.0.0.1");
        setenv("PELOR_HTTPS_CA_FILE", Fake_mc::ca_file().c_str(), 1);
        setenv("PELOR_TOMCAT_PORT", console->port_text().c_str(), 1);
        setenv("MAVO_CLUSTER_UUID", "cluster-uuid-9", 1);
        setenv("PELOR_MAVO_PUBADDR", "10.9.8.7", 1);
        state.user_name = "alice#org2";
        state.report.desktop = "d1";
        state.client_protocol = 2;
        state.sso_password.clear();
        state.upn_suffix.clear();
        state.ad_names.clear();
        cfg.pelor_flags = PELOR_SFLG_PROVISIONED_FOR_VDI;
    }
    void TearDown() override
    {
        MAVO::Svc::client.disconnect(true);
        svc.reset();
        for (const char* v : {"PELOR_HTTPS_CA_FILE", "PELOR_TOMCAT_PORT", "MAVO_CLUSTER_UUID", "PELOR_MAVO_PUBADDR"})
            unsetenv(v);
        state.user_name.clear();
        Guest_channel_test::TearDown();
    }
    void start_daemon()
    {
        Fake_mc::Options o;
        o.tls = false;
        o.port = 48603;
        o.fixture_dirs = {};
        daemon = std::make_unique<Fake_mc>(o);
        ASSERT_TRUE(daemon->ready());
    }
    static std::string encrypted(const std::string& plain)
    {
        std::string out;
        EXPECT_EQ(MAVO::Util::encrypt(plain, out), 0);
        return out;
    }
    void reply(const std::string& dir, const std::string& cmd, const std::string& lines, int error = 0)
    {
        write_file(dir + "/" + cmd + ".reply", lines);
        write_file(dir + "/" + cmd + ".error", std::to_string(error));
    }
    Sso_answer dollar()
    {
        const auto a = command('$');
        EXPECT_EQ(a.size(), 1u);
        if (a.size() != 1)
            return {};
        EXPECT_EQ(a[0].cmd, '$' + GUEST_REPLY_BASE);
        EXPECT_EQ(a[0].body.size(), 512u);
        const std::string& b = a[0].body;
        return {field(b, 0, 254), static_cast<uint8_t>(b[254]), b[255], field(b, 256, 256)};
    }
    Share_block at_sign()
    {
        const auto a = command('@');
        EXPECT_EQ(a.size(), 1u);
        if (a.size() != 1)
            return {};
        EXPECT_EQ(a[0].cmd, '@' + GUEST_REPLY_BASE);
        return share_block(a[0].body);
    }
    std::vector<std::string> recorded(const std::string& cmd)
    {
        // As the node service received them (the in-process cluster master's copies left out).
        std::vector<std::string> names, out;
        for (const auto& e : std::filesystem::directory_iterator(record_dir)) {
            const std::string name = e.path().filename().string();
            if (name.find("-local-" + cmd + ".txt") != std::string::npos)
                names.push_back(e.path());
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names)
            out.push_back(pelor_test::read_file(n));
        return out;
    }
    void expect_no_secret_in_log()
    {
        for (const auto& [level, line] : logs.lines)
            EXPECT_EQ(line.find("S3cr"), std::string::npos) << line;
    }
};

TEST_F(Credentials, SingleSignOnOnAServer)
{
    reply(cm_dir, "get_user_password", "password: " + encrypted(secret) + "\nfound: true\nupn_suffix: corp.example\n");
    reply(fixture_dir, "get_protocol", "protocol: 7\n");
    const Sso_answer a = dollar();
    EXPECT_EQ(a.login, "alice@corp.example");
    EXPECT_EQ(a.protocol, 7);
    EXPECT_EQ(a.found, 1);
    EXPECT_EQ(a.password, secret);
    EXPECT_EQ(state.ad_names["alice#org2"], "alice@corp.example");
    EXPECT_EQ(state.client_protocol, 7);
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "CG: ($) sending plaintext info: alice@corp.example, pw hidden, len=10"), 1);
    expect_no_secret_in_log();
    // What the service was asked, in that order of lines.
    const auto pw = recorded("get_user_password");
    ASSERT_EQ(pw.size(), 1u);
    EXPECT_NE(pw[0].find("mavo_route: cm\nrsvp: true\nmavo_cmd: get_user_password\nusername: alice#org2\n"),
              std::string::npos)
        << pw[0];
    const auto proto = recorded("get_protocol");
    ASSERT_EQ(proto.size(), 1u);
    EXPECT_NE(proto[0].find("mavo_cmd: get_protocol\nusername: alice#org2\ndesktop: d1\n"), std::string::npos)
        << proto[0];

    // No stored password, no suffix: the name without its organisation, an empty password.
    reply(cm_dir, "get_user_password", "found: false\n");
    reply(fixture_dir, "get_protocol", "protocol: 0\n");
    const Sso_answer b = dollar();
    EXPECT_EQ(b.login, "alice");
    EXPECT_EQ(b.found, 0);
    EXPECT_EQ(b.password, "");
    EXPECT_EQ(b.protocol, 0);
    // A protocol request refused by the service sends 2.
    reply(fixture_dir, "get_protocol", "", -7);
    EXPECT_EQ(dollar().protocol, 2);
    EXPECT_EQ(logs.exact(PELOR_LOG_WARN, "failed to get protocol"), 1);
}

TEST_F(Credentials, ALostServiceGivesThePreviousAnswer)
{
    reply(cm_dir, "get_user_password", "password: " + encrypted(secret) + "\nfound: true\n");
    reply(fixture_dir, "get_protocol", "protocol: 9\n");
    ASSERT_EQ(dollar().password, secret);
    svc.reset();
    const Sso_answer a = dollar();
    EXPECT_EQ(a.password, secret);
    EXPECT_EQ(a.found, 0);
    EXPECT_EQ(a.protocol, 9) << "the last protocol while the service is unreachable";
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "failed to get user password for single sign-on not connected"), 1);
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "failed to get protocol for not connected"), 1);
    expect_no_secret_in_log();
}

TEST_F(Credentials, GoldsAndClientDevices)
{
    cfg.pelor_flags = PELOR_SFLG_GOLD;
    const Sso_answer gold = dollar();
    EXPECT_EQ(gold.login, "");
    EXPECT_EQ(gold.found, 0);
    EXPECT_TRUE(recorded("get_user_password").empty());
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "guest is gold, sending an empty response to '$'"), 1);

    cfg.pelor_flags = PELOR_SFLG_PROVISIONED_FOR_VDI;
    state.tevo_mode = 1;
    state.user_name = "bob";
    reply(fixture_dir, "get_tevo_password", "password: " + encrypted(secret) + "\nfound: true\nupn_suffix: \n");
    reply(fixture_dir, "get_protocol", "protocol: 9\n");
    const Sso_answer a = dollar();
    EXPECT_EQ(a.login, "bob");
    EXPECT_EQ(a.protocol, 2);
    EXPECT_EQ(a.password, secret);
    EXPECT_TRUE(recorded("get_protocol").empty()) << "a client device asks nothing about the protocol";
    const auto asked = recorded("get_tevo_password");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("mavo_cmd: get_tevo_password\nusername: bob\n"), std::string::npos);
    state.tevo_mode = 0;
}

TEST_F(Credentials, ShareCredentialsFromTheDaemonThenTheConsole)
{
    state.tevo_mode = 1;
    start_daemon();
    daemon->set_reply("/sambainfo@username%2calice%23org2.reply", "HTTP/1.0 200 OK\n\nsmbuser:pa:ss:1\n");
    logs.lines.clear();
    Share_block b = at_sign();
    EXPECT_EQ(b.user, "smbuser");
    EXPECT_EQ(b.password, "pa:ss") << "a colon inside the password survives";
    EXPECT_EQ(b.flag, 1);
    EXPECT_EQ(b.tevo, 1);
    EXPECT_EQ(b.host, "127.0.0.1");
    EXPECT_TRUE(console->requests().empty());
    ASSERT_EQ(daemon->requests().size(), 1u);
    EXPECT_EQ(daemon->requests()[0].rfind("GET /sambainfo?username%2calice%23org2 HTTP/1.0\r\n", 0), 0u)
        << daemon->requests()[0];
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "get samba info alice#org2 result: smbuser:<hidden>:1"), 1);
    EXPECT_EQ(logs.count(PELOR_LOG_INFO, "CG: (@) sending samba plaintext info: smbuser, pw hidden, len=5, smb_host: "
                                         "127.0.0.1"),
              1);
    for (const auto& [level, line] : logs.lines)
        EXPECT_EQ(line.find("pa:ss"), std::string::npos) << line;

    // The daemon refuses: the console answers, with the cluster as Authorization.
    daemon->set_reply("/sambainfo@username%2calice%23org2.reply", "HTTP/1.0 422 No\n\n");
    console->set_reply("/mc/rest/app/sambainfo@username=alice%23org2.reply", "HTTP/1.0 200 OK\n\nu2:p2:0");
    b = at_sign();
    EXPECT_EQ(b.user, "u2");
    EXPECT_EQ(b.password, "p2");
    EXPECT_EQ(b.flag, 0);
    ASSERT_EQ(console->requests().size(), 1u);
    EXPECT_NE(console->requests()[0].find("\r\nAuthorization: cluster-uuid-9\r\n"), std::string::npos);
    EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "get samba info for Mc::sambainfo"), 1);
    state.tevo_mode = 0;
}

TEST_F(Credentials, ShareAnswersOnAServer)
{
    struct Case {
        const char* what;
        const char* reply;  // null: no fixture, the console answers 404
        std::string user, password;
        int flag;
    };
    const Case cases[] = {
        {"three parts", "HTTP/1.0 200 OK\n\nu:p:7", "u", "p", 1},
        {"two parts give empty fields", "HTTP/1.0 200 OK\n\nu:p", "", "", 0},
        {"empty parts are kept", "HTTP/1.0 200 OK\n\n::1", "", "", 1},
        {"a failure gives empty fields", nullptr, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.reply)
            console->set_reply("/mc/rest/app/sambainfo@username=alice%23org2.reply", c.reply);
        else
            ::unlink((console->overlay() + "/mc/rest/app/sambainfo@username=alice%23org2.reply").c_str());
        const Share_block b = at_sign();
        EXPECT_EQ(b.user, c.user);
        EXPECT_EQ(b.password, c.password);
        EXPECT_EQ(b.flag, c.flag);
        EXPECT_EQ(b.tevo, 0);
        EXPECT_EQ(b.host, "10.9.8.7") << "the node's management address";
    }
    EXPECT_EQ(logs.count(PELOR_LOG_WARN, "failed to get samba password for single sign-on"), 1);
}

TEST_F(Credentials, NoShareSourceStillGetsTheGuestItsAnswer)
{
    // The console is unreachable and so is the node service: whatever the failure's code, the
    // guest gets empty fields and the share host, and the runtime carries on.
    console.reset();
    svc.reset();
    const Share_block b = at_sign();
    EXPECT_EQ(b.user, "");
    EXPECT_EQ(b.host, "10.9.8.7");
}

TEST_F(Credentials, TheCloudDiskQueryOfTheClassicAgent)
{
    User_agent agent{"/home/alice"};
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    agent.new_fd(pair[0]);
    console->set_reply("/mc/rest/app/sambainfo@username=alice%23org2.reply", "HTTP/1.0 200 OK\n\nsu:sp:1");
    std::string query(36, '\0');
    query[0] = 17;
    ASSERT_EQ(::send(pair[1], query.data(), query.size(), 0), 36);
    agent.handle_io();
    const std::string got = waiting(pair[1]);
    ASSERT_EQ(got.size(), 36u + 768u);
    EXPECT_EQ(got[0], 17);
    const Share_block b = share_block(got.substr(36));
    EXPECT_EQ(b.user, "su");
    EXPECT_EQ(b.password, "sp");
    EXPECT_EQ(b.flag, 1);
    EXPECT_EQ(b.host, "127.0.0.1") << "the console's address";
    EXPECT_EQ(logs.count(PELOR_LOG_NOTE, "@ sending samba plaintext info: su, pw hidden, len=2"), 1);
    // Neither source answers: nothing is sent.
    ::unlink((console->overlay() + "/mc/rest/app/sambainfo@username=alice%23org2.reply").c_str());
    ASSERT_EQ(::send(pair[1], query.data(), query.size(), 0), 36);
    agent.handle_io();
    EXPECT_EQ(waiting(pair[1]), "");
    EXPECT_EQ(logs.count(PELOR_LOG_ERR, "failed to get samba password alice#org2 ret=-32"), 1);
    ::close(pair[1]);
}

TEST(TevoConnection, TheDaemonsAnswers)
{
    pelor_test::Log_capture logs{PELOR_LOG_VERBOSE};
    std::string out = "stale";
    EXPECT_LT(Tevo_connection().sambainfo("a b", out), 0) << "no daemon listening";
    EXPECT_EQ(out, "");
    Fake_mc::Options o;
    o.tls = false;
    o.port = 48603;
    o.fixture_dirs = {};
    Fake_mc daemon(o);
    ASSERT_TRUE(daemon.ready());
    daemon.set_reply("/sambainfo@username%2ca+b.reply", "HTTP/1.0 200 OK\n\n");
    daemon.set_reply("/sambainfo@username%2cc.reply", "HTTP/1.0 401 No\n\n");
    daemon.set_reply("/sambainfo@username%2cd.reply", "HTTP/1.0 500 No\n\n");
    EXPECT_EQ(Tevo_connection().sambainfo("a b", out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(Tevo_connection().sambainfo("c", out), -23);
    EXPECT_EQ(Tevo_connection().sambainfo("d", out), -32);
    EXPECT_EQ(logs.count(PELOR_LOG_VERBOSE, "tevo_cmd: /sambainfo?username%2ca+b"), 2);
    daemon.set_reply("/sambainfo@username%2ce.reply", "HTTP/1.0 200 OK\n\nu:top:secret:1");
    EXPECT_EQ(Tevo_connection().sambainfo("e", out), 0);
    EXPECT_EQ(out, "u:top:secret:1");
    EXPECT_EQ(logs.count(PELOR_LOG_VERBOSE, "tevo_out: u:<hidden>:1,  rv:0"), 1);
    EXPECT_EQ(logs.count("top:secret"), 0);
}

TEST(ShareInfo, OneParserForEveryAnswer)
{
    struct Case {
        const char* text;
        const char* user;
        const char* password;
        bool flag;
        const char* logged;
    };
    const Case cases[] = {
        {"u:p:1", "u", "p", true, "u:<hidden>:1"},   {"u:p:0", "u", "p", false, "u:<hidden>:0"},
        {"u:a:b:12", "u", "a:b", true, "u:<hidden>:12"}, {"u::x", "u", "", false, "u:<hidden>:x"},
        {"u:p", "", "", false, "u:<hidden>"},                {"", "", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Share_info info = parse_share_info(c.text);
        EXPECT_EQ(info.user, c.user);
        EXPECT_EQ(info.password, c.password);
        EXPECT_EQ(info.flag, c.flag);
        EXPECT_EQ(hide_share_password(c.text), c.logged);
    }
}

}  // namespace
