// Organisations and account hand-over on an in-process cluster master, asked by test-side
// nodes over real node links: the organisation files in the service home and their reloads,
// "get_organization_info", "get_upn_suffix", deposited passwords and "passwdrewrite".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "cm_inproc.h"
#include "mavo/err.h"
#include "stalled_file.h"

using namespace cm_test;
using namespace std::chrono_literals;

namespace {

const char* const corp_xml = R"(<?xml version="1.0"?>
<organization mavoId="org7" webName="Corp" id="c-7" name="Corp Ltd">
  <maxConcurrentSessions>25</maxConcurrentSessions>
  <auth>
    <authProvider name="Corp.Example" upnSuffix="corp.example"><nt4DomainName>corpnt</nt4DomainName></authProvider>
    <authProvider name="lab.example" upnSuffix="users.lab.example"/>
    <authProvider name="old.example" upnSuffix="old.example.net"><nt4DomainName>none</nt4DomainName></authProvider>
    <note>ignored</note>
  </auth>
</organization>
)";

// It has no maxConcurrentSessions element and no provider, so it loads with a limit of -1 and an
// empty domain list.
const char* const plain_xml = R"(<organization mavoId="org8" webName="plain" id="p-8" name="Plain"><auth>none</auth></organization>)";

// Starts a master whose organisation list comes from the environment, loads two organisation files
// into it and joins one node that asks the questions. Tests change a file with write_org() and
// then call reload(), and they touch the master's tables only inside on_main().
class Orgs : public Inproc_cm {
protected:
    Orgs() : Inproc_cm(48595) {}
    void SetUp() override
    {
        // The list holds a padded name, a blank entry and a name that has no file. The padded name
        // must still load as "corp", and "missing" must cost no more than a warning.
        setenv("MAVO_ORG_SETTINGS_FILES", " corp , ,plain,missing", 1);
        start();
        write_org("corp", corp_xml);
        write_org("plain", plain_xml);
        // The files are written only after start(), so this forced pass brings them into the table
        // before the node joins and asks.
        reload(true);
        node = join("127.0.0.21", "n21");
    }
    void TearDown() override
    {
        // The base teardown runs while the variable is still set. Unsetting it afterwards keeps
        // the list out of later tests in the same process.
        Inproc_cm::TearDown();
        unsetenv("MAVO_ORG_SETTINGS_FILES");
    }
    static std::string org_path(const std::string& name) { return pelor_test::service_home() + "/.mavo/settings." + name; }
    // Writes the file with a modification time of its own (a rewrite within one second must
    // still count as a change).
    void write_org(const std::string& name, const std::string& xml)
    {
        pelor_test::write_file(org_path(name), xml);
        // The stamp is raised before use, so no two writes in a test share one: SetUp gives corp
        // 1700000001 and plain 1700000002, and the first rewrite gets 1700000003. It has to be set
        // after the write, which would otherwise leave the current time on the file.
        utimbuf t{time(nullptr), ++m_mtime};
        utime(org_path(name).c_str(), &t);
    }
    void reload(bool force)
    {
        on_main([&] {
            cm->reload_all_organization_info(force);
            return 0;
        });
    }
    // Sends one request and waits for the answer of the same command name. The keys are appended
    // as they are, so each must end with a newline. When no answer comes, the failure is recorded
    // and an empty map is returned, so the caller goes on to its own checks.
    MAVO::Util::Map ask(const std::string& cmd, const std::string& keys)
    {
        EXPECT_TRUE(node->send("mavo_cmd: " + cmd + "\nsvc_id: 31\n" + keys));
        auto a = node->recv_cmd(cmd);
        EXPECT_TRUE(a);
        return a.value_or(MAVO::Util::Map());
    }

    std::unique_ptr<Test_node> node;
    time_t m_mtime = 1700000000;
};

TEST_F(Orgs, OrganizationInfo)
{
    struct Case {
        const char* username;
        const char* webname;
        int error;  // 0: no mavo_error
        std::map<std::string, std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        {"ann@corp.example#org7", "corp", 0,
         {{"org_id", "org7"}, {"domains", "corp.example,lab.example,old.example"}, {"upn_suffix", ""},
          {"nt4_domain_name", "CORPNT"}},
         {"normalized_name"}},
        {"CorpNT\\bob", "corp", 0,
         {{"org_id", "org7"}, {"normalized_name", "bob@corp.example"}, {"nt4_domain_name", "CORPNT"}}, {}},
        {"bob@lab.example#org7", "corp", 0, {{"upn_suffix", "users.lab.example"}, {"nt4_domain_name", ""}}, {}},
        {"bob", "corp", 0, {{"org_id", "org7"}}, {"upn_suffix", "nt4_domain_name"}},
        {"other\\bob", "corp", -PELOR_ERR_NOT_FOUND, {{"org_id", "org7"}, {"domains", "corp.example,lab.example,old.example"}},
         {"normalized_name"}},
        {"ann", "Corp", -PELOR_ERR_NOT_FOUND, {}, {"org_id"}},  // stored web names are lower case
        {"ann", "nosuch", -PELOR_ERR_NOT_FOUND, {}, {"org_id"}},
        {"ann", "plain", 0, {{"org_id", "org8"}, {"domains", ""}}, {"upn_suffix"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.username) + " / " + c.webname);
        auto a = ask("get_organization_info", std::string("username: ") + c.username + "\nwebname: " + c.webname + "\n");
        EXPECT_EQ("31", a["svc_id"]) << "the request is echoed";
        EXPECT_EQ("true", a["mavo_response"]);
        // Errors travel as negative numbers in text form. A case with error 0 expects the look-up
        // of mavo_error to give an empty string.
        EXPECT_EQ(c.error ? std::to_string(c.error) : "", a["mavo_error"]);
        for (auto& [k, v] : c.lines) {
            EXPECT_EQ(v, a[k]) << k;
            // An expected value may be empty, as upn_suffix is for ann, so the key itself is also
            // searched for in the text. The newline before it and the colon after it keep a key
            // from matching inside a longer one.
            EXPECT_NE(std::string::npos, a.str().find("\n" + k + ":")) << k;
        }
        for (auto& k : c.absent)
            EXPECT_EQ(std::string::npos, a.str().find("\n" + k + ":")) << k;
    }
    // The lambda returns the table by value, so the checks below read a copy made on the main
    // thread and not the live table.
    auto orgs = on_main([&] { return cm->organizations(); });
    EXPECT_EQ(25, orgs.at("org7").max_sessions);
    EXPECT_EQ(-1, orgs.at("org8").max_sessions);
    // A provider whose suffix is its own name is listed but has no suffix entry.
    EXPECT_EQ("old.example.net", orgs.at("org7").providers.at("old.example").upn_suffix);
    EXPECT_EQ("", orgs.at("org7").providers.at("old.example").nt4_domain_name);
    // Just one row names an NT4 domain that no provider has, hence a single warning.
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "no mapping of NT4 domain for other\\bob"));
}

TEST_F(Orgs, UpnSuffix)
{
    // Here the organisation comes from the "#org7" part of the user name, not from a web name.
    // Three rows give an empty suffix for different reasons: the suffix equals the domain, the
    // name has no domain, or the organisation is unknown.
    struct Case {
        const char* user;
        const char* suffix;
    } cases[] = {
        {"bob@lab.example#org7", "users.lab.example"},
        {"ann@corp.example#org7", ""},
        {"bob#org7", ""},
        {"bob@lab.example#org99", ""},  // no such organisation: logged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        auto a = ask("get_upn_suffix", std::string("username: ") + c.user + "\n");
        EXPECT_EQ(c.suffix, a["upn_suffix"]);
        // The answer has the upn_suffix line even when there is nothing to put in it, also for the
        // unknown organisation.
        EXPECT_NE(std::string::npos, a.str().find("\nupn_suffix:"));
    }
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "need UPN suffix for a non-existent org in bob@lab.example#org99"));
}

TEST_F(Orgs, ReloadsOnlyChangedFilesAndSurvivesBadOnes)
{
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "/.mavo/settings.missing does not exist, cannot load org settings"));
    // Later counts are compared with this baseline, so the test does not depend on how often corp
    // was loaded during set-up.
    int initial = log.count(PELOR_LOG_WARN, "Initializing corp org.");
    reload(false);
    EXPECT_EQ(initial, log.count(PELOR_LOG_WARN, "Initializing corp org.")) << "unchanged: not reloaded";

    // Turns the limit of 25 into 3. The position is found in a second temporary string, which is
    // valid here because both hold the same text.
    write_org("corp", std::string(corp_xml).replace(std::string(corp_xml).find("25"), 2, "3"));
    reload(false);
    EXPECT_EQ(initial + 1, log.count(PELOR_LOG_WARN, "Initializing corp org."));
    EXPECT_EQ(3, on_main([&] { return cm->organizations().at("org7").max_sessions; }));
    // Only corp was rewritten, so the pass that reloaded it must have left plain alone: change is
    // judged file by file.
    EXPECT_EQ(1, log.count_any("Initializing plain org.")) << "only its first load";

    // The three files fail in different ways: XML cut off inside a tag, a session limit that is
    // not a number, and well-formed XML with the wrong root element.
    struct Case {
        const char* xml;
        const char* error;
    } cases[] = {
        {"<organization mavoId=\"org7\" webName=\"corp\"", "caught when parsing "},
        {"<organization mavoId=\"org7\" webName=\"corp\" id=\"c\" name=\"n\"><maxConcurrentSessions>many</maxConcurrentSessions></organization>",
         "caught when parsing "},
        {"<other/>", "caught when parsing "},
    };
    int logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        write_org("corp", c.xml);
        reload(false);
        // All three errors start with the same text and path, so the count grows across the cases:
        // 1, 2, then 3.
        EXPECT_EQ(++logged, log.count(PELOR_LOG_ERR, c.error + org_path("corp") + ": "));
        // The table keeps the organisation (its web name stays).
        EXPECT_EQ("corp", on_main([&] { return cm->organizations().at("org7").webname; }));
    }
}

// The timer's reload reads the files on a look thread: while one does not answer, the nodes'
// look-ups are served from the table as it is, a second pass starts no second read, and the
// changes are in once the file answers.
TEST_F(Orgs, AStalledFileHoldsUpNoLookUp)
{
    const int initial = log.count(PELOR_LOG_WARN, "Initializing corp org.");
    // Moves the real file aside so that the stalled one can take its path.
    ASSERT_EQ(0, ::rename(org_path("corp").c_str(), (org_path("corp") + ".off").c_str()));
    {
        // The stall lasts as long as this object, so everything that must happen during it stays
        // inside the block.
        cm_test::Stalled_file stalled(org_path("corp"));
        ASSERT_TRUE(stalled.ok());
        for (int pass = 0; pass < 2; ++pass)
            on_main([&] {
                cm->reload_organizations_later();
                return 0;
            });
        // The line is logged when a read begins, before the file has answered, so seeing it means
        // the look thread is now held up.
        ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "Initializing corp org.") > initial; }));
        // The clock starts only once the read is known to be stuck, so the one-second limit
        // measures a look-up made during the stall.
        const auto asked = std::chrono::steady_clock::now();
        auto r = ask("get_organization_info", "webname: corp\nusername: u@corp.example\n");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        EXPECT_EQ("org7", r["org_id"]) << "the table as it was";
        // Both passes were made before this point. A second read would have brought the count to
        // initial + 2.
        EXPECT_EQ(initial + 1, log.count(PELOR_LOG_WARN, "Initializing corp org.")) << "one read at a time";
    }
    write_org("corp", std::string(corp_xml).replace(std::string(corp_xml).find("25"), 2, "3"));
    // Each round asks for a reload again, because a pass made while the earlier read is still open
    // starts none. One request could therefore miss the new file.
    EXPECT_TRUE(pelor_test::wait_until([&] {
        on_main([&] {
            cm->reload_organizations_later();
            return 0;
        });
        return on_main([&] { return cm->organizations().at("org7").max_sessions; }) == 3;
    }));
}

TEST_F(Orgs, PasswordsAreHandedOverOnce)
{
    // With the level raised, the search for password text at the end also covers the verbose
    // lines.
    MAVO::log.set_level(PELOR_LOG_VERBOSE);
    // at() throws if the master does not know the user, so this may be called only after the
    // password has been set.
    auto count = [&] { return on_main([&] { return cm->users().at("bob@lab.example#org7").count(); }); };
    auto set = ask("set_user_password", "username: bob@lab.example#org7\npassword: Zm9vYmFy-s3cr3t\n");
    EXPECT_FALSE(set.has("mavo_error"));
    EXPECT_FALSE(set.has("found"));
    EXPECT_EQ(1, count());
    // The first request takes the count from 1 to 0 and the second leaves it at 0. Both are
    // answered with the same password and suffix.
    for (int expected : {0, 0}) {
        auto got = ask("get_user_password", "username: bob@lab.example#org7\n");
        EXPECT_EQ("Zm9vYmFy-s3cr3t", got["password"]);
        EXPECT_EQ("true", got["found"]);
        EXPECT_EQ("users.lab.example", got["upn_suffix"]);
        EXPECT_EQ(expected, count());
    }
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "password set for bob@lab.example#org7 on "));
    // Logged once for each of the two answers. The line gives the length of the password, 15
    // characters here, and not its text.
    EXPECT_EQ(2, log.count(PELOR_LOG_INFO, "encrypted len=15, upn suffix=users.lab.example"));

    auto unknown = ask("get_user_password", "username: nobody\n");
    EXPECT_EQ(std::to_string(-PELOR_ERR_NO_SESS_FOR_USER), unknown["mavo_error"]);
    EXPECT_FALSE(unknown.has("found"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "get password: user nobody not found"));
    EXPECT_EQ(0, log.count_any("s3cr3t")) << "no password byte in the log";
}

TEST_F(Orgs, PasswordRewrite)
{
    ASSERT_TRUE(node->send("mavo_cmd: desktop_status\n__SPLIT__0\nusername: ann\ndesktop: win10\nflags: 2\n"));
    // The report is served some time after send() returns. A command given too early would be
    // answered with "no such desktop".
    ASSERT_TRUE(pelor_test::wait_until([&] {
        return on_main([&] {
            // The look-up takes a named variable because it can write the instance it found back
            // into it, as the pool tests show when "pool1" becomes "pool1/2".
            mavo_dt_t dt("win10");
            return cm->get_node_by_user_dt("ann", dt) >= 0;
        });
    }));
    // The "#org-0" suffix is dropped from both names. A missing timeout is sent as 0, "42s" is
    // read as 42, and "x1" is refused because it does not start with a digit.
    struct Case {
        const char* line;
        const char* answer;
        const char* timeout;  // null: nothing sent
    } cases[] = {
        {"passwdrewrite ann#org-0 win10#org-0", "(ACK) sent passwdrewrite request for ann:win10\n", "0"},
        {"passwdrewrite ann win10 42s", "(ACK) sent passwdrewrite request for ann:win10\n", "42"},
        {"passwdrewrite ann win10 x1", "syntax error: <timeout-seconds> must be 0-4294967295\n", nullptr},
        {"passwdrewrite ann other", "no such desktop ann:other\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.answer, command(c.line));
        if (!c.timeout)
            continue;
        auto m = node->recv_cmd("password_rewrite");
        ASSERT_TRUE(m);
        EXPECT_EQ("ann", (*m)["username"]);
        EXPECT_EQ("win10", (*m)["desktop"]);
        EXPECT_EQ(c.timeout, (*m)["timeout"]);
        EXPECT_EQ("command from mc", (*m)["reason"]);
    }
    // One wait after the loop covers both refused commands: a message sent for either would still
    // be waiting on the link.
    EXPECT_FALSE(node->recv(1s)) << "nothing sent for the refused ones";
    EXPECT_EQ("usage: passwdrewrite <username> <dt> [<timeout-seconds>]\n", command("passwdrewrite a"));
}

}  // namespace
