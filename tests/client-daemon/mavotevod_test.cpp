// The client-device daemon's object in the sandbox: the local API's checks, routes and reply
// forms, the cached-credential records, and what it keeps from a login reply and the server's
// files. The server session itself is exercised by pelorvded_itest.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "log_capture.h"
#include "overlay.h"
#include "mavo/aes.h"
#include "mavo/env.h"
#include "mavo/smart.h"
#include "mavo/http_request.h"
#include "mavo/sys.h"
#include "mavotevod.h"
#include "sandbox.h"
#include "tevod_fixture.h"

namespace {

std::string run_out(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

class Tevod : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tevod_test::prepare_daemon_files(); }
    void SetUp() override { d = std::make_unique<Mavotevod>(); }

    MAVO::Reply get(const std::string& uri, const std::vector<MAVO::Header>& headers = {}, int* rc = nullptr)
    {
        MAVO::Request r;
        r.method = "GET";
        r.uri = uri;
        r.headers = headers;
        MAVO::Reply reply;
        int v = d->handle_http_request(r, reply);
        if (rc)
            *rc = v;
        return reply;
    }
    static std::string header(const MAVO::Reply& r, const std::string& name)
    {
        for (auto& h : r.headers)
            if (h.name == name)
                return h.value;
        return "<none>";
    }

    std::unique_ptr<Mavotevod> d;
};

TEST(TevodSupervisor, GivesUpAtTheFourthExitWithin119Seconds)
{
    struct Case {
        std::vector<time_t> exits;
        bool gives_up_last;
    } cases[] = {
        {{0, 10, 20}, false},
        {{0, 10, 20, 119}, true},
        {{0, 10, 20, 120}, false},
        {{0, 1, 2, 200, 201}, false},
        {{0, 1, 2, 200, 201, 202, 203}, true},
    };
    for (auto& c : cases) {
        Restart_limiter l;
        bool last = false;
        for (size_t i = 0; i < c.exits.size(); ++i) {
            last = l.give_up(c.exits[i]);
            if (i + 1 < c.exits.size()) {
                ASSERT_FALSE(last) << "exit " << i;
            }
        }
        EXPECT_EQ(last, c.gives_up_last) << c.exits.size() << " exits, last at " << c.exits.back();
    }
}

TEST(TevodSupervisor, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        bool daemonize;
        int exit_status;
    } cases[] = {
        {{}, true, -1},          {{"-n"}, false, -1},       {{"-nodaemonize"}, false, -1},
        {{""}, false, -1},       {{"-X"}, true, -1},        {{"-x"}, true, 20},
        {{"-nodaemonizex"}, true, 20},
    };
    for (auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("pelorvded")};
        for (auto& a : c.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        testing::internal::CaptureStdout();
        Tevod_options o = parse_tevod_options(int(argv.size()), argv.data());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(o.daemonize, c.daemonize) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(o.exit_status, c.exit_status) << (c.args.empty() ? "" : c.args[0]);
        if (c.exit_status == 20) {
            EXPECT_EQ(out, "unrecognized argument '" + c.args[0] + "'\n");
        }
    }
}

TEST(TevodLogs, QuerySecretsAreHidden)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/login?host_addr=h&user=a&password=pw", "/login?host_addr=h&user=a&password=<hidden>"},
        {"/login?user=a&password=b%26c", "/login?user=a&password=<hidden>"},
        {"/login?p%61ssword=x&pin=1234", "/login?p%61ssword=<hidden>&pin=<hidden>"},
        {"/login?x=1%26password%3Dsecret", "/login?x=<hidden>"},
        {"/change?new_password=n&user=u", "/change?new_password=<hidden>&user=u"},
        {"/tevo-info", "/tevo-info"},
        {"user=a&password=b", "user=a&password=<hidden>"},
    };
    for (auto& c : cases)
        EXPECT_EQ(MAVO::hide_query_secrets(c.in), c.out) << c.in;
    // A query alone has no path: its first "?" may be inside a secret.
    EXPECT_EQ(MAVO::hide_secrets_in_query("pin=12?34&user=a"), "pin=<hidden>&user=a");
    EXPECT_EQ(MAVO::hide_secrets_in_query("user=a?&password=p?q"), "user=a?&password=<hidden>");
}

TEST_F(Tevod, RoutingRefusalsAndReplies)
{
    pelor_test::write_file(std::string("/usr/lib/mavo/etc/TevoConsole/app/index.html"), "<p>hi</p>");
    struct Case {
        std::string uri;
        std::vector<MAVO::Header> headers;
        int status;
        std::string mavo_status;
    } cases[] = {
        {"/static/../x", {}, 400, "<none>"},
        {"/static/%2e%2e/x", {}, 400, "<none>"},
        {"relative", {}, 400, "<none>"},
        {"/bad%zz", {}, 400, "<none>"},
        {"/nothing", {}, 404, "<none>"},
        {"/static/missing.html", {}, 404, "<none>"},
        {"/desktop-screenshot", {}, 404, "<none>"},
        {"/tevo-info", {{"Host", "127.0.0.1:48603"}}, 200, "0"},
        {"/tevo-info", {{"Host", "localhost"}}, 200, "0"},
        {"/tevo%2Dinfo", {}, 200, "0"},
        {"/tevo-info", {{"Host", "evil.example:48603"}}, 400, "<none>"},
        {"/tevo-info", {{"Host", "127.0.0.1.evil.example"}}, 400, "<none>"},
        {"/sys-reset", {{"Origin", "http://evil.example"}}, 400, "<none>"},
        {"/tevo-info", {{"Origin", "http://127.0.0.1:48603"}}, 200, "0"},
        {"/login", {}, 500, "-1"},
        {"/login?user=a=b", {}, 500, "-1"},
    };
    for (auto& c : cases) {
        MAVO::Reply r = get(c.uri, c.headers);
        EXPECT_EQ(r.status, c.status) << c.uri;
        EXPECT_EQ(header(r, "X-mavo-status"), c.mavo_status) << c.uri;
    }
    MAVO::Reply page = get("/static/app/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content, "<p>hi</p>");
    EXPECT_EQ(header(page, "Content-Type"), "text/html");
    EXPECT_EQ(header(page, "Cache-control"), "<none>");
}

TEST_F(Tevod, EventForwardingOnlyOnImagesWhoseIssueBeginsWithTevo)
{
    // An overlay over /etc in this test program's own mount namespace holds the marker.
    const std::string etc = pelor_test::overlay_dir("/etc", "/var/run/mavo/etc-overlay", {"passwd", "group", "hosts"});
    struct Case {
        const char* issue;
        bool forwarding;
    } cases[] = {{"TEVO 3.1 \\n\n", true}, {"tevo 3.1\n", false}, {"\nTEVO\n", false}, {"Debian GNU/Linux\n", false}};
    for (auto& c : cases) {
        pelor_test::write_file(etc + "/issue", c.issue);
        d.reset();
        d = std::make_unique<Mavotevod>();
        EXPECT_EQ(!d->no_event_forwarding(), c.forwarding) << c.issue;
    }
    d.reset();
    EXPECT_EQ(umount2("/etc", MNT_DETACH), 0);
}

TEST_F(Tevod, TextReplyNeverCarriesAPositiveStatus)
{
    for (int rc : {0, 7, -7}) {
        MAVO::Reply r;
        std::istringstream body("text");
        Mavotevod::make_text_reply(rc == 0 ? 200 : 500, rc, r, body);
        EXPECT_EQ(r.status, rc == 0 ? 200 : 500);
        EXPECT_EQ(header(r, "X-mavo-status"), rc == 0 ? "0" : "-7");
        EXPECT_EQ(r.headers.size(), 3u);
        EXPECT_EQ(header(r, "Content-Length"), "4");
    }
}

TEST_F(Tevod, AcceptFromAnyDropsOnlyTheHostTest)
{
    setenv("PELOR_DBG_ACCEPT_FROM_ANY", "", 1);
    d.reset();
    d = std::make_unique<Mavotevod>();
    unsetenv("PELOR_DBG_ACCEPT_FROM_ANY");
    EXPECT_EQ(get("/tevo-info", {{"Host", "10.1.1.1:48603"}}).status, 200);
    EXPECT_EQ(get("/sys-reset", {{"Origin", "http://10.1.1.1:48603"}}).status, 400);
}

TEST_F(Tevod, RequestLogLevelsAndHiddenPasswords)
{
    pelor_test::Log_capture log(PELOR_LOG_DBG);
    get("/tevo-info?x");
    get("/tevo%2Dinfo");
    get("/login?user=a&password=b%26c");
    get("/login?user=a&password=x..y&host_addr=");
    auto level_of = [&](const std::string& part) {
        for (auto& [level, text] : log.lines)
            if (text.find(part) != std::string::npos)
                return int(level);
        return -1;
    };
    EXPECT_EQ(level_of("HTTP /tevo-info?x --> 200"), PELOR_LOG_DBG);
    EXPECT_EQ(level_of("HTTP /tevo%2Dinfo --> 200"), PELOR_LOG_NOTE);
    EXPECT_EQ(level_of("The HTTP parameter parser ignores invalid fields:c"), PELOR_LOG_WARN);
    EXPECT_NE(level_of("param password=<hidden>"), -1);
    for (auto& [level, text] : log.lines) {
        EXPECT_EQ(text.find("b&c"), std::string::npos) << text;
        EXPECT_EQ(text.find("b%26c"), std::string::npos) << text;
        EXPECT_EQ(text.find("x..y"), std::string::npos) << text;
    }
    // The password with ".." reached the login (which then wants a host), not the 400.
    EXPECT_EQ(get("/login?user=a&password=x..y").status, 500);
}

TEST_F(Tevod, ParametersReplaceHeadersAndSplitAtDecodedAmpersands)
{
    std::map<std::string, std::string> p{{"user", "from-header"}};
    std::string text = "  user=a & password=b&c&=&k=v  ";
    Mavotevod::http_params_parser(text, p);
    EXPECT_EQ(p, (std::map<std::string, std::string>{{"", ""}, {"user", "a"}, {"password", "b"}, {"k", "v"}}));
    std::map<std::string, std::string> none;
    std::string one = "x";
    Mavotevod::http_params_parser(one, none);
    EXPECT_TRUE(none.empty());
}

class TevodRecord : public Tevod {
protected:
    MAVO::Util::Map reply(const std::string& text)
    {
        MAVO::Util::Map m;
        m.parse(text);
        return m;
    }
};

TEST_F(TevodRecord, LoginWritesAHashOpensslReproducesAndReadsBack)
{
    Remote_user me, alice;
    alice.reset("alice@corp", "srv/web1", "");
    bool changed = false;
    ASSERT_EQ(me.login("srv/web1", alice, "pw-1", "", reply("org_id: org-7\nmulti_tenant_separation: true\n"), changed, ""), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(me.name(), "alice@corp#org-7");
    EXPECT_EQ(me.host(), "srv/web1");
    EXPECT_EQ(me.webname(), "web1");
    EXPECT_TRUE(me.logged_in());
    // The form VOI desktops get: RC4 with the shared key, then Base64; the same stream undoes it.
    ASSERT_FALSE(me.aes_passwd().empty());
    EXPECT_EQ(me.aes_passwd().find("pw-1"), std::string::npos);
    char* raw = nullptr;
    int len = 0;
    MAVO::Util::Base64::decode(me.aes_passwd(), raw, len);
    ASSERT_EQ(len, 4);
    unsigned char state[256];
    MAVO::Smart::rc4_crypt(reinterpret_cast<unsigned char*>(raw), len, state);
    EXPECT_EQ(std::string(raw, len), "pw-1");
    delete[] raw;
    struct stat st;
    ASSERT_EQ(stat(me.record_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = pelor_test::read_file(me.record_path());
    EXPECT_EQ(text.find("pw-1"), std::string::npos);
    size_t at = text.find("R_PASSWD=\"");
    ASSERT_NE(at, std::string::npos);
    std::string hash = text.substr(at + 10, text.find('"', at + 10) - at - 10);
    ASSERT_EQ(hash.compare(0, 3, "$5$"), 0) << hash;
    std::string salt = hash.substr(3, hash.find('$', 3) - 3);
    EXPECT_EQ(salt.size(), 16u);
    EXPECT_EQ(run_out("openssl passwd -5 -salt '" + salt + "' pw-1"), hash + "\n");

    // Again as the same user: the same record with a new salt.
    Remote_user again;
    again.reset("alice@corp", "srv/web1", "");
    ASSERT_EQ(me.login("srv/web1", again, "pw-1", "", reply("org_id: org-7\n"), changed, ""), 0);
    EXPECT_FALSE(changed);
    std::string text2 = pelor_test::read_file(me.record_path());
    EXPECT_NE(text2, text);
    EXPECT_EQ(text2.find("R_USER=\"alice\""), text.find("R_USER=\"alice\""));
}

TEST_F(TevodRecord, OfflineCheck)
{
    Remote_user me, bob;
    bob.reset("bob", "srv/web1", "");
    bool changed;
    ASSERT_EQ(me.login("srv/web1", bob, "secret", "", reply("org_id: org-0\n"), changed, ""), 0);
    struct Case {
        std::string server, user, password;
        int rc;
    } cases[] = {
        {"srv/web1", "bob", "secret", 0},
        {"srv/web1", "bob", "wrong", -1},
        {"srv", "bob", "secret", -1},
        {"srv/web2", "bob", "secret", -1},
        {"srv/web1", "carol", "secret", -1},
    };
    for (auto& c : cases) {
        Remote_user cached;
        cached.reset("bob", "srv/web1", "");
        bool mt;
        ASSERT_EQ(cached.load(mt), 0);
        MAVO::Smart::Client attempt;
        MAVO::Composite_user u(c.user, true);
        attempt.set(c.server, u, c.password, "");
        EXPECT_EQ(cached.validate_cached_credentials(attempt), c.rc) << c.server << " " << c.user << " " << c.password;
        EXPECT_EQ(cached.logged_in(), c.rc == 0);
    }
}

TEST_F(TevodRecord, KeyUsersAreRefusedAndAKeyBelongsToOneUserPerServer)
{
    auto make = [&](const std::string& user, const std::string& server, const std::string& pin) {
        Remote_user me, u;
        u.reset(user, server, "");
        bool changed;
        EXPECT_EQ(me.login(server, u, "pw", "", reply("org_id: org-0\n"), changed, pin), 0);
    };
    auto pin_of = [](const std::string& user) {
        Remote_user u;
        u.reset(user, "", "");
        bool mt;
        u.load(mt);
        return u.key_id();
    };
    make("carol", "S", "K");
    make("dave", "T", "K");
    make("erin", "S", "K2");
    make("bob", "S", "K");
    EXPECT_EQ(pin_of("bob"), "K");
    EXPECT_EQ(pin_of("carol"), "") << "same server, same key";
    EXPECT_EQ(pin_of("dave"), "K") << "another server";
    EXPECT_EQ(pin_of("erin"), "K2") << "another key";

    Remote_user cached;
    cached.reset("bob", "S", "");
    bool mt;
    ASSERT_EQ(cached.load(mt), 0);
    MAVO::Smart::Client attempt;
    MAVO::Composite_user u("bob", true);
    attempt.set("S", u, "anything", "");
    EXPECT_EQ(cached.validate_cached_credentials(attempt), -204);
}

TEST_F(Tevod, LoginReplyAppliedAndAddressFileRule)
{
    struct Case {
        std::string host, cm, written;
    } cases[] = {
        {"172.16.0.5", "10.1.2.3", "172.16.0.5"},
        {"10.9.9.9", "10.1.2.3", "10.1.2.3"},
        {"srv.example", "srv-cm", "srv-cm"},
    };
    for (auto& c : cases) {
        MAVO::Composite_user u("alice", true);
        d->get_smart().set(c.host, u, "pw", "");
        MAVO::Smart::Msg m;
        m.parse("cm_addr: " + c.cm + "\nprotocol_version: 120\nsync_interval: 30\n");
        ASSERT_EQ(d->set_connected(m), 0);
        EXPECT_EQ(pelor_test::read_file(d->dbaddress_file()), "PELOR_MAVO_CMADDR=\"" + c.written + "\"\n") << c.host;
        EXPECT_EQ(d->update_info().url, "http://" + c.host);
        EXPECT_EQ(d->protocol_version(), 100);
        EXPECT_EQ(d->update_countdown().get_period(), 30u);
        EXPECT_TRUE(d->is_connected());
    }
    MAVO::Smart::Msg m;
    m.parse("protocol_version: 95\nupdate_url: " + std::string(300, 'u') + "\nupdate_version: " + std::string(40, 'v') + "\n");
    d->set_connected(m);
    EXPECT_EQ(d->protocol_version(), 95);
    EXPECT_EQ(d->update_info().url.size(), 255u);
    EXPECT_EQ(d->update_info().version.size(), 31u);
}

// The daemon (root) writes its records in the service account's home: a link planted at their
// names is replaced by the record, its target left as it was.
TEST_F(Tevod, RecordsInTheServiceHomeAreNeverWrittenThroughALink)
{
    pelor_test::Temp_dir outside{"tevo-outside"};
    const std::string secret = outside / "secret";
    pelor_test::write_file(secret, "root only\n", 0600);
    const std::string tevo = MAVO::Mc_user::get().home() + "/settings.tevo";
    unlink(tevo.c_str());
    ASSERT_EQ(symlink(secret.c_str(), tevo.c_str()), 0);
    d->store_settings_tevo();

    MAVO::Composite_user u("alice", true);
    d->get_smart().set("10.9.9.9", u, "pw", "");
    MAVO::Smart::Msg m;
    m.parse("cm_addr: 10.1.2.3\nprotocol_version: 120\nsync_interval: 30\n");
    ASSERT_EQ(d->set_connected(m), 0);
    unlink(d->dbaddress_file().c_str());
    ASSERT_EQ(symlink(secret.c_str(), d->dbaddress_file().c_str()), 0);
    ASSERT_EQ(d->set_connected(m), 0);

    EXPECT_EQ(pelor_test::read_file(secret), "root only\n");
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const std::string& f : {tevo, d->dbaddress_file()}) {
        ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    }
    EXPECT_EQ(pelor_test::read_file(tevo).rfind("user_controls=", 0), 0u);
    EXPECT_EQ(pelor_test::read_file(d->dbaddress_file()), "PELOR_MAVO_CMADDR=\"10.1.2.3\"\n");
    unlink(tevo.c_str());
}

TEST_F(Tevod, ServerDefaultsForUserControlsOnlyWithoutTheFile)
{
    const std::string file = MAVO::Mc_user::get().home() + "/settings.tevo";
    unlink(file.c_str());
    MAVO::Util::Map r;
    r.parse("enable_user_controls: true\ngold_update: disable\nuser_data_sync: enable\nsync_filter: *.doc\n");
    d->process_response(r);
    EXPECT_FALSE(d->gold_update());
    EXPECT_TRUE(d->user_controls());
    EXPECT_EQ(pelor_test::read_file(file), "user_controls=enable\ngold_update=disable\nuser_data_sync=enable\n");
    EXPECT_EQ(d->sync_filter(), "*.doc");

    pelor_test::write_file(file, "user_controls=enable\ngold_update=enable\nuser_data_sync=disable\n");
    d.reset();
    d = std::make_unique<Mavotevod>();
    d->load_settings_tevo();
    d->process_response(r);
    EXPECT_TRUE(d->gold_update()) << "the device's own choice wins once the file exists";
    EXPECT_FALSE(d->user_data_sync_enabled());
    unlink(file.c_str());
}

TEST_F(Tevod, NetcfgKeepsTheUsersRowsAndHidesPasswords)
{
    d->remote_user().reset("alice", "srv", "");
    d->add_desktop("win");
    d->add_desktop("lin");
    const std::string file = d->settings_dir() + "/netcfg.csv";
    pelor_test::write_file(file,
                           "# comment,win,1,2,3,4,5,6,7,8,9\n"
                           "Alice,win,10.0.0.5,255.0.0.0,10.0.0.1,pc1,corp,adm,Secr3t,8.8.8.8,9.9.9.9\r\n"
                           "alice,lin,10.0.0.6,255.0.0.0,10.0.0.1,pc2,corp,adm,,8.8.8.8,9.9.9.9\n"
                           "alice,win,ten,fields,only,a,b,c,d,e\n"
                           "alice,other,1,2,3,4,5,6,7,8,9\n"
                           "bob,win,1,2,3,4,5,6,7,8,9\n");
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    ASSERT_EQ(d->filter_netcfg(), 0);
    EXPECT_EQ(pelor_test::read_file(file),
              "alice,lin,10.0.0.6,255.0.0.0,10.0.0.1,pc2,corp,adm,,8.8.8.8,9.9.9.9\n"
              "alice,win,10.0.0.5,255.0.0.0,10.0.0.1,pc1,corp,adm,<hidden>,8.8.8.8,9.9.9.9\n");
    ASSERT_EQ(d->netcfg().size(), 2u);
    EXPECT_EQ(d->netcfg().at("alice,win").admin_password, "Secr3t");
    EXPECT_EQ(d->netcfg().at("alice,win").dns2, "9.9.9.9");
    for (auto& [level, text] : log.lines)
        EXPECT_EQ(text.find("Secr3t"), std::string::npos) << text;

    // A user whose own name has the capital is never matched: the file's side is lowered.
    d->remote_user().reset("Alice", "srv", "");
    pelor_test::write_file(file, "Alice,win,10.0.0.5,255.0.0.0,10.0.0.1,pc1,corp,adm,x,8.8.8.8,9.9.9.9\n");
    ASSERT_EQ(d->filter_netcfg(), 0);
    EXPECT_TRUE(d->netcfg().empty());
    unlink(file.c_str());
    EXPECT_EQ(d->filter_netcfg(), -1);
}

TEST_F(Tevod, AFailedSettingsRenameKeepsTheOldDirectory)
{
    const std::string marker = d->settings_dir() + "/old-file";
    pelor_test::write_file(marker, "old");
    EXPECT_EQ(d->replace_settings_dir(d->get_staging() + "/does-not-exist"), -1);
    EXPECT_EQ(pelor_test::read_file(marker), "old");

    std::string fresh = d->get_staging() + "/mavo-dir.test";
    pelor_test::write_file(fresh + "/new-file", "new");
    EXPECT_EQ(d->replace_settings_dir(fresh), 0);
    EXPECT_EQ(pelor_test::read_file(d->settings_dir() + "/new-file"), "new");
    EXPECT_FALSE(MAVO::file_exists(marker));
    EXPECT_FALSE(MAVO::file_exists(fresh + ".old"));
}

// The service account's links in its home: netcfg.csv pointing at a root file is not read, and
// the staging directory swapped for one moves no directory of root's in or out.
TEST_F(Tevod, SettingsLinksAreNeitherReadNorRenamedThrough)
{
    pelor_test::Temp_dir outside{"tevo-outside"};
    const uid_t uid = pelor_test::service_uid();
    const gid_t gid = pelor_test::service_gid();
    const std::string secret = outside / "secret";
    pelor_test::write_file(secret, "alice,win,10.0.0.5,255.0.0.0,10.0.0.1,pc1,corp,adm,RootPw,8.8.8.8,9.9.9.9\n", 0600);
    d->remote_user().reset("alice", "srv", "");
    d->add_desktop("win");
    const std::string netcfg = d->settings_dir() + "/netcfg.csv";
    unlink(netcfg.c_str());
    ASSERT_EQ(symlink(secret.c_str(), netcfg.c_str()), 0);
    ASSERT_EQ(lchown(netcfg.c_str(), uid, gid), 0);
    EXPECT_EQ(d->filter_netcfg(), -1);
    EXPECT_TRUE(d->netcfg().empty());
    unlink(netcfg.c_str());
    // settings.tevo pointing at a root file is no choice of the device's own: the server's
    // defaults apply and replace the link.
    const std::string tevo = MAVO::Mc_user::get().home() + "/settings.tevo";
    pelor_test::write_file(outside / "choices", "user_controls=enable\ngold_update=enable\n", 0600);
    unlink(tevo.c_str());
    ASSERT_EQ(symlink((outside / "choices").c_str(), tevo.c_str()), 0);
    ASSERT_EQ(lchown(tevo.c_str(), uid, gid), 0);
    d->load_settings_tevo();
    EXPECT_FALSE(d->user_controls());
    MAVO::Util::Map r;
    r.parse("enable_user_controls: true\ngold_update: disable\nuser_data_sync: enable\n");
    d->process_response(r);
    EXPECT_EQ(pelor_test::read_file(tevo), "user_controls=enable\ngold_update=disable\nuser_data_sync=enable\n");
    EXPECT_EQ(pelor_test::read_file(outside / "choices"), "user_controls=enable\ngold_update=enable\n");
    unlink(tevo.c_str());

    const std::string marker = d->settings_dir() + "/old-file";
    pelor_test::write_file(marker, "old");
    // Root's directory on the home's file system, where a rename could reach it.
    const std::string root_dir = MAVO::Mc_user::get().home() + "/root-dir";
    pelor_test::write_file(root_dir + "/mavo-dir.test/root-file", "root only\n", 0600);
    const std::string staging = d->get_staging();
    MAVO::Sys::rmdir(staging, false);
    ASSERT_EQ(symlink(root_dir.c_str(), staging.c_str()), 0);
    ASSERT_EQ(lchown(staging.c_str(), uid, gid), 0);
    EXPECT_EQ(d->replace_settings_dir(staging + "/mavo-dir.test"), -1);
    // An update makes its scratch directory nowhere but in the staging directory itself.
    MAVO::Smart::Msg m;
    m.parse("changed: true\nsettings_files: 1\n__SPLIT__0\n__SPLIT__1\npath: netcfg.csv\n__DATA__\nrow\n");
    EXPECT_EQ(d->apply_settings_update(m), -1);
    EXPECT_EQ(run_out("ls -A " + root_dir), "mavo-dir.test\n");
    ASSERT_EQ(chdir("/"), 0);
    unlink(staging.c_str());
    EXPECT_EQ(pelor_test::read_file(root_dir + "/mavo-dir.test/root-file"), "root only\n");
    EXPECT_EQ(pelor_test::read_file(marker), "old");
    EXPECT_NE(access((root_dir + "/mavo-dir.test.old").c_str(), F_OK), 0);
    EXPECT_NE(access((d->settings_dir() + "/root-file").c_str(), F_OK), 0);
    MAVO::Sys::rmdir(root_dir, false);
}

TEST_F(Tevod, SettingsUpdateReplacesTheDirectoryOnlyWhenItUnpacks)
{
    const std::string old_file = d->settings_dir() + "/settings.old";
    pelor_test::write_file(old_file, "old");
    struct Case {
        std::string reply;
        int rc;
    } cases[] = {
        {"changed: true\nsettings_files: 0\n", -1},
        {"settings_files: 2\n__SPLIT__0\n__SPLIT__1\npath: ok\n__DATA__\nx\n__SPLIT__1\npath: ../escape\n__DATA__\ny\n", -1},
    };
    for (auto& c : cases) {
        MAVO::Smart::Msg m;
        m.parse(c.reply);
        EXPECT_EQ(d->apply_settings_update(m), c.rc) << c.reply;
        EXPECT_EQ(pelor_test::read_file(old_file), "old") << c.reply;
        EXPECT_EQ(run_out("ls -A " + d->get_staging()), "") << "no scratch directory is left";
    }
    MAVO::Smart::Msg m;
    m.parse("changed: true\nsettings_files: 2\n__SPLIT__0\n__SPLIT__1\npath: netcfg.csv\n__DATA__\nrow\n"
            "__SPLIT__1\npath: sub/settings.x\nmode: 384\n__DATA__\nA=1\n");
    ASSERT_EQ(d->apply_settings_update(m), 0);
    EXPECT_EQ(pelor_test::read_file(d->settings_dir() + "/netcfg.csv"), "row\n");
    EXPECT_EQ(pelor_test::read_file(d->settings_dir() + "/sub/settings.x"), "A=1\n");
    EXPECT_FALSE(MAVO::file_exists(old_file));
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_EQ(std::string(cwd), d->settings_dir());
    EXPECT_EQ(run_out("ls -A " + d->get_staging()), "");
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(Tevod, NetworkCheckReadsTheSwitchInterface)
{
    ASSERT_EQ(system("ip link add tevo-d0 type veth peer name tevo-d1"), 0);
    const std::string out = "/var/run/mavo/ovs-out";
    pelor_test::write_file(Mavotevod::ovs_vsctl, "#!/bin/sh\n[ \"$1 $2\" = \"list-ifaces Vize\" ] || exit 3\ncat " + out + "\n", 0755);
    struct Case {
        std::string printed;
        bool ok;
    } cases[] = {
        {"", false},
        {"lo\n", true},
        {"tevo-d0\n", true},  // down, but its state can be read
        {"no-such\n", false},
        {"lo\nlo\n", false},
    };
    for (auto& c : cases) {
        pelor_test::write_file(out, c.printed);
        EXPECT_EQ(d->check_rud_network(), c.ok) << "'" << c.printed << "'";
    }
    unlink(Mavotevod::ovs_vsctl);
    EXPECT_FALSE(d->check_rud_network()) << "no program";
    EXPECT_EQ(system("ip link del tevo-d0"), 0);
}

TEST_F(Tevod, CachedLoginEntersTheDocumentsDirectoryWhoseSizeIsCounted)
{
    Remote_user me, alice;
    alice.reset("alice", "srv", "");
    bool changed;
    MAVO::Util::Map r;
    r.parse("org_id: org-0\n");
    ASSERT_EQ(me.login("srv", alice, "pw", "", r, changed, ""), 0);

    MAVO::Composite_user u("alice", true);
    d->get_smart().set("srv", u, "pw", "");
    Remote_user new_user;
    new_user.reset("alice", "srv", "");
    bool mt;
    ASSERT_EQ(new_user.load(mt), 0);
    ASSERT_EQ(d->login_using_cached_creds(new_user), 0);
    EXPECT_TRUE(d->remote_user().logged_in());
    EXPECT_EQ(d->connection(), MAVO::Smart::Connection_state::DISCONNECTED);
    ASSERT_FALSE(d->get_docdir().empty());
    pelor_test::write_file(d->get_docdir() + "/a", std::string(100, 'a'));
    pelor_test::write_file(d->get_docdir() + "/sub/b", std::string(23, 'b'));
    // The working directory moves (settings updates change it): the size must not follow it.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(d->compute_user_data_size(), 123u);
}

// ---- Device handlers and their scripts ----

class TevodScripts : public Tevod {
protected:
    void SetUp() override
    {
        Tevod::SetUp();
        for (const char* s : {"mavo-vdeimg-ctl.py", "mavo-vdesys-ctl.py"})
            pelor_test::write_file(std::string("/usr/lib/mavo/bin/") + s,
                                   pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/" + s), 0755);
        MAVO::mkdir_p("/var/log/mavo/fake", nullptr);
        for (const char* s : {"mavo-vdeimg-ctl.argv", "mavo-vdesys-ctl.argv"})
            unlink((std::string("/var/log/mavo/fake/") + s).c_str());
    }
    static std::string argv_of(const std::string& script)
    {
        return pelor_test::try_read_file("/var/log/mavo/fake/" + script + ".argv").value_or("");
    }
};

TEST_F(TevodScripts, ImageOperationsReachTheScriptAsSeparateArguments)
{
    struct Case {
        std::string query;
        int rc;
        std::string argv;  // one argument a line, as the stand-in records them
        std::string out;
    } cases[] = {
        {"?gold_list", 0, "-o\ngold\n-a\nlist\n\n", "gold images:\nwin\nlinux\n"},
        {"?user_listing", 0, "-o\nuser\n-a\nlist\n\n", "user images:\nwin\nlinux\n"},
        {"?gold_delete,my win#org-0", 0, "-o\ngold\n-a\ndelete\n-t\nmy win\n\n", "gold delete done\n"},
        // Shell characters stay inside the one argument.
        {"?gold_delete,a;touch /var/run/mavo/shell-ran $(id) `id`", 0,
         "-o\ngold\n-a\ndelete\n-t\na;touch /var/run/mavo/shell-ran $(id) `id`\n\n",
         "gold delete done\n"},
        {"?user_delete,bob", 0, "-o\nuser\n-a\ndelete\n-t\nbob\n\n", "user delete done\n"},
        {"?gold_remove,win", -82, "", "Invalid request gold_remove,win\n"},
        {"gold_list", -82, "", "Invalid request gold_list\n"},
        {"", -82, "", "Invalid request \n"},
    };
    for (auto& c : cases) {
        unlink("/var/log/mavo/fake/mavo-vdeimg-ctl.argv");
        std::ostringstream out;
        EXPECT_EQ(d->handle_img_op(c.query, out), c.rc) << c.query;
        EXPECT_EQ(argv_of("mavo-vdeimg-ctl"), c.argv) << c.query;
        EXPECT_EQ(out.str(), c.out) << c.query;
    }
    EXPECT_FALSE(MAVO::file_exists("/var/run/mavo/shell-ran"));
    std::ostringstream out;
    EXPECT_EQ(d->image_operation(Mavotevod::img_ops_t(5), "", out), -1);
    unlink(Mavotevod::img_ctl_script);
    EXPECT_EQ(d->handle_img_op("?gold_list", out), -1);
    EXPECT_EQ(out.str(), "");
}

TEST_F(TevodScripts, SystemResetPassesTheLogLevelName)
{
    struct Case {
        const char* level;
        const char* script_level;
    } cases[] = {{"ERR", "error"},   {"WARN", "waning"},   {"NOTE", "info"},  {"INFO", "info"},
                 {"DEBUG", "debug"}, {"IO", "debug"},      {"VERBOSE", "debug"}, {"OTHER", "info"}};
    for (auto& c : cases)
        EXPECT_EQ(Mavotevod::mavoLogLevel2pyLogLevel(c.level), c.script_level) << c.level;

    pelor_test::Log_capture capture(PELOR_LOG_WARN);
    std::ostringstream out;
    EXPECT_EQ(d->sys_reset(out), 0);
    EXPECT_EQ(out.str(), "system reset scheduled\n");
    EXPECT_EQ(argv_of("mavo-vdesys-ctl"), "-op\nreset\n-f\n-log\nwaning\n\n");
    unlink(Mavotevod::sys_ctl_script);
    std::ostringstream none;
    EXPECT_EQ(d->sys_reset(none), -1);
    EXPECT_EQ(none.str(), "");
    EXPECT_TRUE(capture.has(PELOR_LOG_ERR, "failed to excut sys_reset,/usr/lib/mavo/bin/mavo-vdesys-ctl.py not exist"));
}

TEST_F(Tevod, ConfigurationSwitchesAndTheDefaultScreenshot)
{
    const std::string settings = MAVO::Mc_user::get().home() + "/settings.tevo";
    const std::string webroot = d->webroot();
    pelor_test::write_file(webroot + "/img/none.png", "png");
    MAVO::mkdir_p(webroot + "/img/dir", nullptr);
    pelor_test::write_file("/var/run/mavo/secret", "s");
    unlink((webroot + "/img/out.png").c_str());
    ASSERT_EQ(symlink("/var/run/mavo/secret", (webroot + "/img/out.png").c_str()), 0);
    unlink(settings.c_str());

    pelor_test::Log_capture capture(PELOR_LOG_NOTE);
    std::ostringstream out;
    // Outside the web root, through a link out of it, a directory, a missing file: refused.
    for (std::string p : {std::string("/var/run/mavo/secret"), webroot + "/img/out.png", webroot + "/img/dir",
                          webroot + "/img/../../../../../var/run/mavo/secret", webroot + "/img/missing.png"}) {
        EXPECT_EQ(d->configure("default-screenshot=" + p, out), 0) << p;
        EXPECT_EQ(d->screenshot_path(), "") << p;
        EXPECT_TRUE(capture.has(PELOR_LOG_WARN, "Unsupported configuration: default-screenshot set to " + p)) << p;
    }
    EXPECT_EQ(d->configure("default-screenshot=" + webroot + "/img/none.png", out), 0);
    EXPECT_EQ(d->screenshot_path(), webroot + "/img/none.png");
    EXPECT_FALSE(MAVO::file_exists(settings)) << "the screenshot is kept in memory only";

    EXPECT_EQ(d->configure("gold_update=off,colour=blue", out), 0);
    EXPECT_FALSE(d->gold_update());
    EXPECT_TRUE(capture.has(PELOR_LOG_WARN, "Unsupported configuration: colour set to blue"));
    EXPECT_EQ(pelor_test::read_file(settings).find("gold_update=disable\n") != std::string::npos, true)
        << pelor_test::read_file(settings);

    // The pairs before the bad one are applied; nothing is stored.
    unlink(settings.c_str());
    EXPECT_EQ(d->configure("user_data_sync=disable,gold_update,user_data_sync=enable", out), -1);
    EXPECT_FALSE(d->user_data_sync_enabled());
    EXPECT_TRUE(capture.has(PELOR_LOG_ERR, "Missing equals sign in [gold_update,user_data_sync=enable]"));
    EXPECT_FALSE(MAVO::file_exists(settings));
    EXPECT_EQ(out.str(), "");
}

TEST_F(Tevod, GpuInventoryFromTheScriptsLines)
{
    std::ostringstream out;
    unlink(Mavotevod::gpu_ctl_script);
    EXPECT_EQ(d->get_gpu_info(), -1);
    pelor_test::write_file(Mavotevod::gpu_ctl_script,
                           pelor_test::read_file(std::string(PELOR_TEST_FAKES_BIN) + "/gpu-ctl"), 0755);
    MAVO::mkdir_p("/var/log/mavo/fake", nullptr);
    // A model line longer than a line buffer comes in two pieces; the second is no model.
    pelor_test::write_file("/var/log/mavo/fake/mavo-gpu-ctl.py.answer",
                           "gpus\ntotal: 4\nused: 3\nmodel: A100\nmodel: " + std::string(2100, 'x') + "\nmodel: T4");
    EXPECT_EQ(d->get_gpu_info(), 0);
    EXPECT_EQ(d->gpu_total(), 4);
    EXPECT_EQ(d->gpu_used(), 3);
    ASSERT_EQ(d->gpu_models().size(), 3u);
    EXPECT_EQ(d->gpu_models()[0], "A100\n");
    EXPECT_EQ(d->gpu_models()[1], std::string(2047 - 7, 'x'));
    EXPECT_EQ(d->gpu_models()[2], "T4");
}

TEST_F(Tevod, DeviceInformationLines)
{
    std::ostringstream out;
    EXPECT_EQ(d->get_tevo_info(out), 0);
    // The device has no network here: the check records the loss now; the times are the clock's.
    std::string text;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        for (const char* label : {"DBG: connection lost at:", "DBG: time now is:", "DBG: seconds elapsed since loss:"})
            if (line.compare(0, strlen(label), label) == 0)
                line = line.substr(0, line.find_first_of("0123456789", strlen(label))) + "<t>";
        text += line + "\n";
    }
    std::string golden = std::string(PELOR_TEST_SOURCE_DIR) + "/tests/data/client-daemon/tevo-info.txt";
    if (getenv("PELOR_UPDATE_GOLDEN"))
        pelor_test::write_file(golden, text);
    EXPECT_EQ(text, pelor_test::read_file(golden));
}

TEST_F(Tevod, HandlersThatNeedAUserRefuseWithout)
{
    using H = int (*)(Mavotevod&, std::ostream&);
    H handlers[] = {
        [](Mavotevod& m, std::ostream& o) { return m.get_user_data_info(o); },
        [](Mavotevod& m, std::ostream& o) { return m.get_is_mc_master_admin(o); },
        [](Mavotevod& m, std::ostream& o) { return m.handle_sambainfo("?username,bob", o); },
    };
    for (H h : handlers) {
        std::ostringstream out;
        EXPECT_EQ(h(*d, out), -21);
        EXPECT_EQ(out.str(), "Must be logged in to invoke this operation\n");
    }
}

TEST_F(Tevod, TransferRequestsWithoutAConnection)
{
    EXPECT_EQ(d->ud_download(), -93);
    EXPECT_FALSE(d->worker_running());
    // Nothing runs: a stop request is not kept for the next job.
    EXPECT_EQ(d->cancel_download(), 0);
    EXPECT_FALSE(d->download_canceled());
    std::ostringstream out;
    EXPECT_EQ(d->configure("gold_update=enable", out), 0);
    EXPECT_FALSE(d->worker_running());
}

}  // namespace
