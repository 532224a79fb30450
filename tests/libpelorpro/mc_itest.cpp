// Console calls against the stand-in console over TLS: address lookup, logins and their reply
// codes, terminal binding, password change, account lookups, notifications and lists.
#include "mavo/mc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fake_mc.h"
#include "mavo/err.h"
#include "mavo/http_client.h"
#include "mavo/mc_notify.h"
#include "mc_test_util.h"

namespace {

using pelor_test::Fake_mc;

// The request line of a recorded request.
std::string request_line(const std::string& req) { return req.substr(0, req.find("\r\n")); }

// The line breaks on both sides make this a match of a whole header line, so "Addr: " is found
// only when the value is empty. The request line has no break before it and cannot match.
bool has_header(const std::string& req, const std::string& line)
{
    return req.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Each test gets its own console, with the client pointed to it by the address file and the
// environment. A test scripts answers with reply(), makes calls, and reads back what arrived
// through requests() and last_request().
class Mc : public ::testing::Test {
protected:
    void SetUp() override
    {
        mc_test::write_settings();
        // A fatal failure here makes GoogleTest skip the test body, so no call is tried against a
        // console that did not start.
        ASSERT_TRUE(m_mc.ready());
        m_mc.add_user("alice", "pw");
        pelor_test::write_mc_address("127.0.0.1");
        setenv("PELOR_HTTPS_CA_FILE", Fake_mc::ca_file().c_str(), 1);
        // The port comes from the running console, so expected addresses must be built with
        // port_text() and not with a fixed number.
        setenv("PELOR_TOMCAT_PORT", m_mc.port_text().c_str(), 1);
        setenv("MAVO_CLUSTER_UUID", "cluster-uuid-1", 1);
        // The level is raised so that searches of the log for secrets also see the detailed lines;
        // TearDown lowers it again because the log object is shared by the whole process.
        MAVO::log.set_level(PELOR_LOG_VERBOSE);
    }
    // The environment outlives the fixture. The list therefore also names MAVO_DBG_VERBOSE_HTTP,
    // which a test sets itself, so that it is cleared even when that test stops early. Unsetting a
    // variable that is not set does no harm.
    void TearDown() override
    {
        for (const char* k : {"PELOR_HTTPS_CA_FILE", "PELOR_TOMCAT_PORT", "MAVO_CLUSTER_UUID", "MAVO_DBG_VERBOSE_HTTP"})
            unsetenv(k);
        MAVO::log.set_level(PELOR_LOG_INFO);
    }
    // Scripts the answer for one path as a status line, an empty line and the body. It stays in
    // force for later calls in the same test until it is replaced or its file in the overlay is
    // deleted.
    void reply(const std::string& path, const std::string& status, const std::string& body)
    {
        m_mc.set_reply(path + ".reply", "HTTP/1.0 " + status + "\n\n" + body);
    }

    // GoogleTest builds a new fixture object for each test, so the list of requests starts empty
    // and no scripted reply carries over.
    Fake_mc m_mc;
};

TEST_F(Mc, GetAddr)
{
    std::string host, port;
    ASSERT_EQ(0, MAVO::Mc::get_addr(host, port));
    EXPECT_EQ("127.0.0.1", host);
    EXPECT_EQ(m_mc.port_text(), port);
    // Without the variable the port falls back to 8443, while the host still comes from the
    // address file.
    unsetenv("PELOR_TOMCAT_PORT");
    ASSERT_EQ(0, MAVO::Mc::get_addr(host, port));
    EXPECT_EQ("8443", port);

    const std::string file = MAVO::Mc::address_file();
    EXPECT_EQ(pelor_test::service_home() + "/.mavo-local/dbaddress", file);
    mc_test::Log_lines lines;
    // A file without the address and an absent file give the same code, so the two warnings are
    // what tells them apart.
    pelor_test::write_file(file, "OTHER=1\n");
    EXPECT_EQ(-PELOR_ERR_NOT_FOUND, MAVO::Mc::get_addr(host, port));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "No MC url in " + file));
    unlink(file.c_str());
    EXPECT_EQ(-PELOR_ERR_NOT_FOUND, MAVO::Mc::get_addr(host, port));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, file + " not found"));

    // Every call finds no console before sending anything.
    std::string out;
    // With the address file gone, a login, a lookup and a notification must all give up with the
    // same code. The empty request list below proves that they stopped before connecting.
    EXPECT_EQ(-7, MAVO::Mc::authenticate("u", "p", out, false, "", "", {}));
    EXPECT_EQ(-7, MAVO::Mc::get_groups(out, "u"));
    EXPECT_EQ(-7, MAVO::Mc::notify_branch_post_sync());
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "Cannot connect to the MC to authenticate u"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "Not sending to MC: /mc/mavo/doPostSync"));
    EXPECT_TRUE(m_mc.requests().empty());
}

// The reply body carries the console's code and each call turns it into a negative result. Low
// codes are translated, such as 106 to -28, while 212 comes back as -212. cloud_disk_info knows
// fewer of them and gives -135 for 212.
TEST_F(Mc, LoginReplyCodes)
{
    // The authenticate column holds for authenticate_1 as well, and cloud_disk is the result of
    // cloud_disk_info for the same status and body.
    struct Case {
        const char* status;
        const char* body;
        int authenticate;
        int cloud_disk;
    } cases[] = {
        {"401 Unauthorized", "100", -21, -21},   {"401 Unauthorized", "101", -23, -23},
        {"422 Unprocessable", "106", -28, -28},  {"401 Unauthorized", "107", -32, -32},
        {"401 Unauthorized", "108", -133, -133}, {"401 Unauthorized", "114", -127, -127},
        {"401 Unauthorized", "200", -134, -134}, {"401 Unauthorized", "204", -204, -204},
        {"401 Unauthorized", "212", -212, -135}, {"401 Unauthorized", "213", -213, -135},
        {"401 Unauthorized", "216", -216, -135}, {"401 Unauthorized", "222", -222, -135},
        {"401 Unauthorized", "226", -226, -135}, {"401 Unauthorized", "999", -135, -135},
        {"401 Unauthorized", "", -135, -135},    {"500 Oops", "", -32, -32},
        {"200 OK", "SUCCESS", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.body);
        reply("/mc/unauth/authenticate", c.status, c.body);
        // cloud_disk_info asks a path of its own, so the same answer has to be scripted twice. The
        // password is right in each case, otherwise the console would refuse before using the
        // script.
        reply("/mc/unauth/cloudDiskInfo", c.status, c.body);
        mc_test::Log_lines lines;
        std::string out;
        EXPECT_EQ(c.authenticate, MAVO::Mc::authenticate("alice", "pw", out, false, "10.0.0.9", "pc", {}));
        EXPECT_EQ(c.authenticate, MAVO::Mc::authenticate_1("alice", "pw", false, "", "pc", "9.0", out));
        EXPECT_EQ(c.cloud_disk, MAVO::Mc::cloud_disk_info("alice", "pw", false, "", out));
        // More than one of the calls above can log the same unknown code, so the check asks for at
        // least one line and not for an exact number.
        if (c.authenticate == -135) {
            EXPECT_LE(1, lines.count(PELOR_LOG_ERR, std::string("unexpected auth code in ") + c.body));
        }
    }
}

TEST_F(Mc, LoginRequestsHideThePassword)
{
    // The password has characters that change when encoded: "@" becomes %40, the blank "+" and "&"
    // %26. The log can thus be searched for both forms, "w0rd" being part of either and "p%40ss"
    // of the encoded one.
    const std::string password = "p@ss w0rd&x";
    m_mc.add_user("al ice", password);
    m_mc.add_user("alice", password);
    mc_test::Log_lines lines;
    // This setting makes the client write its HTTP traffic to standard error, so that stream is
    // captured and searched for the password along with the log.
    setenv("MAVO_DBG_VERBOSE_HTTP", "1", 1);
    testing::internal::CaptureStderr();
    std::string out;
    EXPECT_EQ(0, MAVO::Mc::authenticate("al ice", password, out, false, "10.0.0.9", "pc/1", {}));
    EXPECT_EQ("SUCCESS", out);
    // The console must receive the real password although the log hides it. A blank is sent as "+"
    // and a slash as "%2f" in lower case.
    EXPECT_EQ("GET /mc/unauth/authenticate?username=al+ice&provision=false&source=branch&addr=10.0.0.9"
              "&device=pc%2f1&password=p%40ss+w0rd%26x HTTP/1.0",
              request_line(m_mc.last_request()));
    EXPECT_EQ(0, MAVO::Mc::authenticate("alice", password, out, true, "10.0.0.9", "pc", {}));
    EXPECT_EQ("GET /mc/unauth/authenticate?username=alice&provision=true10.0.0.9&device=pc&password=p%40ss+w0rd%26x "
              "HTTP/1.0",
              request_line(m_mc.last_request()));
    EXPECT_EQ(0, MAVO::Mc::authenticate_1("alice", password, true, "CERT1", "pc", "9.1", out));
    EXPECT_EQ("GET /mc/unauth/authenticate?username=alice&provision=true&device=pc&clientVersion=9.1&certsn=CERT1"
              "&password=p%40ss+w0rd%26x HTTP/1.0",
              request_line(m_mc.last_request()));
    EXPECT_EQ(0, MAVO::Mc::cloud_disk_info("alice", password, false, "", out));
    // The new password also contains "w0rd", so a leak of either the old or the new one would be
    // caught by the searches below.
    EXPECT_EQ(0, MAVO::Mc::change_password("alice", password, password + "2", "10.0.0.9", out));
    reply("/mc/unauth/authenticate", "401 Unauthorized", "101");
    // The old password is no longer valid and the scripted answer is 101 as well, so this login
    // fails either way and produces the warning checked at the end.
    EXPECT_EQ(-23, MAVO::Mc::authenticate("alice", password, out, false, "", "", {}));
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(0, lines.count_any("w0rd")) << lines.all();
    EXPECT_EQ(0, lines.count_any("p%40ss"));
    EXPECT_EQ(std::string::npos, err.find("w0rd"));
    EXPECT_EQ(std::string::npos, err.find("p%40ss"));
    EXPECT_LE(1, lines.count(PELOR_LOG_INFO, "&password=<hidden>, response code: 200"));
    // In a password change the client address is hidden as well as both passwords; of the values
    // sent, only the user name stays readable.
    EXPECT_EQ(1, lines.count(PELOR_LOG_INFO, "changePassword?username=alice&oldPassword=<hidden>&newPassword=<hidden>"
                                             "&clientIp=<hidden>, response code: 200"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "authentication of alice failed: 101"));
}

// The console refuses a wrong password or an unknown user before any other answer, and a
// password change takes effect for the next login; the console keeps no password in clear.
TEST_F(Mc, ConsoleChecksPasswords)
{
    // The "#" and "&" have a meaning in a URL, so this account works only if name and password are
    // encoded on the way out and decoded again by the console.
    m_mc.add_user("bob#org-2", "B0b s&cret");
    std::string out;
    struct Case {
        const char* user;
        const char* password;
        int rc;
        const char* body;
    } cases[] = {
        {"bob#org-2", "B0b s&cret", 0, "SUCCESS"},
        {"bob#org-2", "B0b s&cre", -23, "101"},
        {"bob#org-2", "b0b s&cret", -23, "101"},
        {"bob", "B0b s&cret", -21, "100"},
        {"carol", "pw", -21, "100"},
        {"alice", "B0b s&cret", -23, "101"},
        {"alice", "pw", 0, "SUCCESS"},
    };
    // Three login calls must agree on each row; the body is compared after the first, since the
    // later ones write to the same string.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        EXPECT_EQ(c.rc, MAVO::Mc::authenticate(c.user, c.password, out, false, "", "", {}));
        EXPECT_EQ(c.body, out);
        EXPECT_EQ(c.rc, MAVO::Mc::authenticate_1(c.user, c.password, false, "", "", "", out));
        EXPECT_EQ(c.rc, MAVO::Mc::cloud_disk_info(c.user, c.password, false, "", out));
    }
    // The console's own refusals come only after the password passed.
    reply("/mc/unauth/authenticate", "401 Unauthorized", "106");
    EXPECT_EQ(-28, MAVO::Mc::authenticate("alice", "pw", out, false, "", "", {}));
    EXPECT_EQ(-23, MAVO::Mc::authenticate("alice", "wrong", out, false, "", "", {}));
    // A scripted reply stays until its file is removed. Left in place, it would answer the correct
    // logins below with 106 instead of SUCCESS.
    unlink((m_mc.overlay() + "/mc/unauth/authenticate.reply").c_str());

    // A password change with the wrong old password changes nothing.
    EXPECT_EQ(-85, MAVO::Mc::change_password("alice", "wrong", "new-pw", "", out));
    EXPECT_EQ(0, MAVO::Mc::authenticate("alice", "pw", out, false, "", "", {}));
    EXPECT_EQ(0, MAVO::Mc::change_password("alice", "pw", "new-pw", "", out));
    EXPECT_EQ(-23, MAVO::Mc::authenticate("alice", "pw", out, false, "", "", {}));
    EXPECT_EQ(0, MAVO::Mc::authenticate("alice", "new-pw", out, false, "", "", {}));
    // A change the console refuses (a password used before) keeps the old one.
    reply("/mc/unauth/changePassword", "200 OK", "215");
    // The status is 200 here, so the refusal is visible only in the body; the login below shows
    // that "new-pw" still holds.
    EXPECT_EQ(-215, MAVO::Mc::change_password("alice", "new-pw", "pw", "", out));
    EXPECT_EQ(0, MAVO::Mc::authenticate("alice", "new-pw", out, false, "", "", {}));

    // A certificate login is not a password login.
    EXPECT_EQ(0, MAVO::Mc::authenticate_1("", "", false, "CERT1", "", "", out));

    auto accounts = pelor_test::read_file(m_mc.accounts_file());
    // The store keeps one name and hash per user, joined by a colon; "$6$" is the crypt prefix for
    // SHA-512. The searches below look for pieces of the clear passwords.
    EXPECT_NE(accounts.find("bob#org-2:$6$"), std::string::npos) << accounts;
    EXPECT_EQ(accounts.find("s&cret"), std::string::npos) << accounts;
    EXPECT_EQ(accounts.find("new-pw"), std::string::npos) << accounts;
}

// The console's provisioning side (mc-provision account) gives a user the password the console
// then checks, read from standard input; a second call replaces it.
TEST_F(Mc, ProvisionedAccountLogsIn)
{
    const std::string tool = std::string(PELOR_TEST_FAKES_BIN) + "/mc-provision";
    // Name and password are placed between single quotes in a shell command, so test values must
    // not contain that character. The result is the exit status of the tool, the last command of
    // the pipeline, and 0 means success.
    auto provision = [&](const std::string& user, const std::string& password) {
        return system(("printf '%s\\n' '" + password + "' | " + tool + " account " + m_mc.accounts_file() + " '" +
                       user + "' 2>/dev/null")
                          .c_str());
    };
    std::string out;
    ASSERT_EQ(0, provision("dave", "d4ve pw"));
    EXPECT_EQ(0, MAVO::Mc::authenticate("dave", "d4ve pw", out, false, "", "", {}));
    EXPECT_EQ(-23, MAVO::Mc::authenticate("dave", "d4ve", out, false, "", "", {}));
    EXPECT_EQ(0, MAVO::Mc::authenticate("alice", "pw", out, false, "", "", {})) << "other users keep theirs";
    // The second call must replace the entry: the first password stops working and the new one is
    // accepted.
    ASSERT_EQ(0, provision("dave", "second"));
    EXPECT_EQ(-23, MAVO::Mc::authenticate("dave", "d4ve pw", out, false, "", "", {}));
    EXPECT_EQ(0, MAVO::Mc::authenticate("dave", "second", out, false, "", "", {}));
    // The accounts file separates the name from the hash with a colon, so a name containing one
    // could not be read back.
    EXPECT_NE(0, provision("da:ve", "x")) << "a name the store cannot hold";
    EXPECT_NE(0, system((tool + " account " + m_mc.accounts_file() + " erin </dev/null 2>/dev/null").c_str()))
        << "no password";
    // The failed call must leave no entry behind. An account without a usable password would give
    // -23 here, while -21 says that the user is unknown.
    EXPECT_EQ(-21, MAVO::Mc::authenticate("erin", "x", out, false, "", "", {}));
}

// These values are refused on the client's side. The warnings are counted per wording: four for
// the password logins, two for the samba lookups, and one each for the hardware key and the
// password change.
TEST_F(Mc, EmptyCredentials)
{
    mc_test::Log_lines lines;
    std::string out, name;
    EXPECT_EQ(-23, MAVO::Mc::authenticate("", "pw", out, false, "", "", {}));
    EXPECT_EQ(-23, MAVO::Mc::authenticate("u", "", out, false, "", "", {}));
    EXPECT_EQ(-23, MAVO::Mc::authenticate_1("u", "", false, "", "", "", out));
    EXPECT_EQ(-23, MAVO::Mc::cloud_disk_info("", "", false, "", out));
    EXPECT_EQ(-23, MAVO::Mc::authenticate_ukey("", false, ""));
    EXPECT_EQ(-23, MAVO::Mc::sambainfo("", out));
    EXPECT_EQ(-23, MAVO::Mc::sambaauth("", out));
    EXPECT_EQ(-85, MAVO::Mc::change_password("u", "old", "", "", out));
    EXPECT_EQ(4, lines.count(PELOR_LOG_WARN, "empty credentials?!"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "empty certsn?!"));
    EXPECT_EQ(2, lines.count(PELOR_LOG_WARN, "empty username?!"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "empty params!"));
    // This has to be checked before the certificate login below, which does reach the console.
    EXPECT_TRUE(m_mc.requests().empty());
    // A certificate serial stands in for name and password.
    EXPECT_EQ(0, MAVO::Mc::authenticate_1("", "", false, "CERT1", "", "", out));
}

TEST_F(Mc, TerminalBinding)
{
    // With this data a login is followed by a second request, beforeLogin, which carries the
    // terminal's fields. The "beforeLogin" entry is not sent as a parameter itself.
    const MAVO::Mc::Ext_params_t ext = {{"beforeLogin", "1"}, {"uuid", "t-uuid"},       {"host", "pc 1"},
                                        {"terminalName", "desk"}, {"ip", "10.0.0.9"}, {"terminalType", "x86"}};
    // With status 200 the two marks in the body decide, and a body without them gives -235. With
    // another status a number at the start of the body becomes the result, so "-17,terminal
    // unknown" gives -17, and plain text gives -32.
    struct Case {
        const char* status;
        const char* body;
        int rc;
    } cases[] = {
        {"200 OK", "{\"bindCheckStatus\":\"0\"}", 0},
        {"200 OK", "{\"bindCheckStatus\":\"1\"}", -233},
        {"200 OK", "{\"bindCheckStatus\":\"2\"}", -232},
        {"200 OK", "{\"bindCheckStatus\":\"3\"}", -231},
        {"200 OK", "{\"bindCheckStatus\":\"1001\"}", -234},
        {"200 OK", "{\"bindApplyStatus\":\"0\"}", 0},
        {"200 OK", "{\"bindCheckStatus\":\"7\",\"other\":\"1\"}", -233},  // the marks are sought apart
        {"200 OK", "{\"status\":\"5\"}", -235},
        {"200 OK", "", -235},
        {"500 Oops", "-17,terminal unknown", -17},
        {"500 Oops", "refused", -32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The login itself keeps its normal SUCCESS reply, so each result below comes from the
        // terminal check.
        reply("/mc/unauth/beforeLogin", c.status, c.body);
        std::string out;
        EXPECT_EQ(c.rc, MAVO::Mc::authenticate("alice", "pw", out, false, "", "", ext));
        EXPECT_EQ(c.body, out);  // the terminal check's reply replaces the login reply
    }
    // The last request is the terminal check, since it follows the login. The order of its
    // parameters is fixed, and the line below makes sure that the password is not sent a second
    // time.
    EXPECT_EQ("GET /mc/unauth/beforeLogin?actionName=check&username=alice&uuid=t-uuid&host=pc+1&terminalName=desk"
              "&terminalType=x86&ip=10.0.0.9 HTTP/1.0",
              request_line(m_mc.last_request()));
    EXPECT_EQ(std::string::npos, m_mc.last_request().find("pw"));

    MAVO::Mc::Ext_params_t apply = ext;
    // This entry turns the request from a check into an application: actionName becomes bindApply
    // and force=1 is added.
    apply["bindApply"] = "1";
    std::string out;
    reply("/mc/unauth/beforeLogin", "200 OK", "{\"bindApplyStatus\":\"0\"}");
    EXPECT_EQ(0, MAVO::Mc::authenticate("alice", "pw", out, false, "", "", apply));
    // Finding the text at position 0 means that the request starts with it; the remaining
    // parameters are left open.
    EXPECT_EQ(0u, m_mc.last_request().find("GET /mc/unauth/beforeLogin?actionName=bindApply&force=1&username=alice"));

    // Without terminal data nothing more is sent and the login reply stays.
    size_t before = m_mc.requests().size();
    EXPECT_EQ(0, MAVO::Mc::authenticate("alice", "pw", out, false, "", "", {}));
    EXPECT_EQ("SUCCESS", out);
    // Exactly one more request means that the login was sent and no terminal check followed it.
    EXPECT_EQ(before + 1, m_mc.requests().size());

    // The terminal check needs the cluster uuid. It is called directly here, without the login
    // that would normally come first.
    unsetenv("MAVO_CLUSTER_UUID");
    mc_test::Log_lines lines;
    EXPECT_EQ(-1, MAVO::Mc::check_rud_login("alice", "pw", out, ext));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "failed to look up uuid"));
}

// The body counts only with status 200: "0" with status 500 is still -85, and so is "201" with
// 401. With status 200 an unknown or empty body gives -135.
TEST_F(Mc, ChangePasswordCodes)
{
    struct Case {
        const char* status;
        const char* body;
        int rc;
    } cases[] = {
        {"200 OK", "0", 0},        {"200 OK", "201", -201},   {"200 OK", "202", -202}, {"200 OK", "203", -203},
        {"200 OK", "214", -214},   {"200 OK", "215", -215},   {"200 OK", "7", -135},   {"200 OK", "", -135},
        {"500 Oops", "0", -85},    {"401 No", "201", -85},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.body);
        reply("/mc/unauth/changePassword", c.status, c.body);
        // Each case starts from the old password (an accepted change gives alice the new one).
        m_mc.add_user("alice", "old");
        std::string out;
        EXPECT_EQ(c.rc, MAVO::Mc::change_password("alice", "old", "new", "", out));
    }
}

// Both calls ask the same path, but one must also find a user name in the reply. That is why "OK"
// is a success for authenticate_ukey and -32 for authenticate_ukey_return_name.
TEST_F(Mc, HardwareKeyLogins)
{
    // The name follows "SUCCESS: " without the last four characters: "bob_smith1234" gives
    // "bob_smith", and "alice:1234" loses its colon too. Code 101 is -32 here, whereas a password
    // login turns it into -23.
    struct Case {
        const char* status;
        const char* body;
        int rc;          // authenticate_ukey_return_name
        int ukey_rc;     // authenticate_ukey, which reads no name
        const char* name;
    } cases[] = {
        {"200 OK", "SUCCESS: alice:1234", 0, 0, "alice"},
        {"200 OK", "SUCCESS: bob_smith1234", 0, 0, "bob_smith"},  // no colon: the length rule alone
        {"200 OK", "OK", -32, 0, ""},                             // no marker
        {"200 OK", "xxxxSUCCESS", -32, 0, ""},                    // the name would start past the end
        {"401 No", "109", -29, -29, ""},
        {"401 No", "110", -30, -30, ""},
        {"401 No", "111", -31, -31, ""},
        {"401 No", "101", -32, -32, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        reply("/mc/unauth/authenticateUkey", c.status, c.body);
        std::string name;
        // The user name is reported on standard error. This capture is read before the next one
        // starts, because two cannot be open together.
        testing::internal::CaptureStderr();
        int rc = MAVO::Mc::authenticate_ukey_return_name("CERT 1", true, name, "pc", {});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.name, name);
        if (rc == 0) {
            EXPECT_NE(std::string::npos, err.find(std::string("username:") + c.name));
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.ukey_rc, MAVO::Mc::authenticate_ukey("CERT 1", true, "pc"));
        err = testing::internal::GetCapturedStderr();
        // Success is logged with the reply's text but without the certificate serial, which is why
        // "CERT 1" must not appear.
        if (c.ukey_rc == 0) {
            EXPECT_NE(std::string::npos, err.find(std::string("authentication of <hidden> success: ") + c.body));
            EXPECT_EQ(std::string::npos, err.find("CERT 1"));
        }
    }
    // The last request of the loop came from authenticate_ukey; the blank in the serial is encoded
    // as "+".
    EXPECT_EQ("GET /mc/unauth/authenticateUkey?certsn=CERT+1&provision=true&device=pc HTTP/1.0",
              request_line(m_mc.last_request()));
}

TEST_F(Mc, SambaAndGroups)
{
    std::string out;
    EXPECT_EQ(0, MAVO::Mc::sambainfo("al ice", out));
    EXPECT_EQ("shareuser:sharepass:1", out);
    EXPECT_EQ("GET /mc/rest/app/sambainfo?username=al+ice HTTP/1.0", request_line(m_mc.last_request()));
    // The lookup under /mc/rest identifies the cluster by sending its uuid as the whole
    // Authorization value. The one under /mc/unauth sends no such header, as checked further down.
    EXPECT_TRUE(has_header(m_mc.last_request(), "Authorization: cluster-uuid-1"));
    {
        // The reply holds a share password, so it must reach the caller but not the log. The block
        // ends the capture of log lines before the next one begins.
        mc_test::Log_lines lines;
        EXPECT_EQ(0, MAVO::Mc::sambaauth("alice", out));
        EXPECT_EQ("shareuser:sharepass", out);
        EXPECT_EQ(0, lines.count_any("sharepass"));
    }
    EXPECT_EQ(std::string::npos, m_mc.last_request().find("Authorization"));

    // These lookups do not translate the login codes: 101 gives -135 here and not -23.
    reply("/mc/rest/app/sambainfo", "401 No", "101");
    reply("/mc/unauth/sambaauth", "422 No", "101");
    EXPECT_EQ(-135, MAVO::Mc::sambainfo("alice", out));
    EXPECT_EQ(-135, MAVO::Mc::sambaauth("alice", out));

    // The starting value shows whether the call wrote to its output: a success replaces it, and a
    // failure must leave it alone.
    std::string groups = "unchanged";
    EXPECT_EQ(0, MAVO::Mc::get_groups(groups, "alice"));
    EXPECT_EQ("staff,users", groups);
    reply("/mc/unauth/getGroups", "500 Oops", "");
    groups = "unchanged";
    mc_test::Log_lines lines;
    EXPECT_EQ(-32, MAVO::Mc::get_groups(groups, "alice"));
    EXPECT_EQ("unchanged", groups);
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "http[s]://127.0.0.1:" + m_mc.port_text() +
                                                "/mc/unauth/getGroups?username=alice failed: "));

    // Without the uuid there is nothing to identify the cluster with, so the call fails before a
    // request is made.
    unsetenv("MAVO_CLUSTER_UUID");
    size_t before = m_mc.requests().size();
    EXPECT_EQ(-1, MAVO::Mc::sambainfo("alice", out));
    EXPECT_EQ(before, m_mc.requests().size());
}

// The two notices identify themselves differently: the one before a sync with the branch's name
// and password as basic authentication, the one after it with the cluster uuid.
TEST_F(Mc, BranchNotifications)
{
    EXPECT_EQ(0, MAVO::Mc::notify_branch_pre_sync("branch1", "bpw", "10.1.1.1"));
    std::string req = m_mc.last_request();
    EXPECT_EQ("GET /mc/mavo/doPreSync HTTP/1.0", request_line(req));
    EXPECT_TRUE(has_header(req, "Authorization: " + MAVO::Http::basic_auth("branch1", "bpw")));
    EXPECT_TRUE(has_header(req, "Source: branch"));
    EXPECT_TRUE(has_header(req, "Addr: 10.1.1.1"));

    EXPECT_EQ(0, MAVO::Mc::notify_branch_post_sync());
    req = m_mc.last_request();
    EXPECT_EQ("GET /mc/mavo/doPostSync HTTP/1.0", request_line(req));
    EXPECT_TRUE(has_header(req, "Authorization: cluster-uuid-1"));
    // The header is sent even though there is no address to report, and this matches only an empty
    // value.
    EXPECT_TRUE(has_header(req, "Addr: "));

    reply("/mc/mavo/doPreSync", "401 No", "");
    mc_test::Log_lines lines;
    // A bare 401 with an empty body is enough for -23. The warning names the URL but must not show
    // the branch's password.
    EXPECT_EQ(-23, MAVO::Mc::notify_branch_pre_sync("branch1", "bpw", "10.1.1.1"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "failed to notify MC of branch sync, https://127.0.0.1:" +
                                                 m_mc.port_text() + "/mc/mavo/doPreSync failed"));
    EXPECT_EQ(0, lines.count_any("bpw"));

    unsetenv("MAVO_CLUSTER_UUID");
    size_t before = m_mc.requests().size();
    EXPECT_EQ(-1, MAVO::Mc::notify_branch_post_sync());
    // All three calls need the uuid, so each logs one error, and the unchanged number of requests
    // shows that none of them got as far as sending.
    EXPECT_EQ(-1, MAVO::Mc::notify_del_img("image=a"));
    EXPECT_EQ(-1, MAVO::Mc::server_list(req));
    EXPECT_EQ(3, lines.count(PELOR_LOG_ERR, "failed to look up uuid"));
    EXPECT_EQ(before, m_mc.requests().size());
}

TEST_F(Mc, ImageAndPermissionNotices)
{
    // The text goes into the query as it is: "%20" is not encoded again and "&" still separates
    // parameters, so the caller must encode the values beforehand.
    EXPECT_EQ(0, MAVO::Mc::notify_del_img("image=a%20b&version=3"));
    EXPECT_EQ("GET /mc/mavo/notifyDelImg?image=a%20b&version=3 HTTP/1.0", request_line(m_mc.last_request()));
    EXPECT_TRUE(has_header(m_mc.last_request(), "Authorization: cluster-uuid-1"));

    // An empty text is refused before the address file is even read.
    unlink(MAVO::Mc::address_file().c_str());
    mc_test::Log_lines lines;
    EXPECT_EQ(-1, MAVO::Mc::notify_del_img(""));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "the input text is empty!"));
    // Reading the deleted address file would have logged "not found", so the absence of that text
    // proves the order of the two checks.
    EXPECT_EQ(0, lines.count_any("not found"));
    // The calls below need the console again, so the address file that was just deleted has to be
    // restored first.
    pelor_test::write_mc_address("127.0.0.1");

    // An empty operation has its own code, -125. Unlike the image notice, this call encodes its
    // values, so "my desk" is sent as "my+desk".
    EXPECT_EQ(-125, MAVO::Mc::vnc_permission("alice", "desk", ""));
    EXPECT_EQ(0, MAVO::Mc::vnc_permission("alice", "my desk", "add"));
    EXPECT_EQ("GET /mc/unauth/setVNCPerm?username=alice&desktopName=my+desk&op=add HTTP/1.0",
              request_line(m_mc.last_request()));
    reply("/mc/unauth/setVNCPerm", "500 Oops", "nope");
    EXPECT_EQ(-32, MAVO::Mc::vnc_permission("alice", "desk", "add"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "addvnc permission of desk permitted by alice failed: nope"));
}

TEST_F(Mc, Lists)
{
    std::string list = "unchanged";
    EXPECT_EQ(0, MAVO::Mc::server_list(list));
    EXPECT_EQ("10.0.0.1,10.0.0.2", list);
    EXPECT_TRUE(has_header(m_mc.last_request(), "Authorization: cluster-uuid-1"));
    // Page and row count are passed as text and encoded without being checked as numbers, hence
    // "30 x" arrives as "30+x".
    EXPECT_EQ(0, MAVO::Mc::redirect_list(list, "1", "30 x"));
    EXPECT_EQ("{\"total\":1,\"rows\":[{\"url\":\"video.example\"}]}", list);
    EXPECT_EQ("GET /mc/unauth/getVideoRedirectList?page=1&rows=30+x HTTP/1.0", request_line(m_mc.last_request()));

    reply("/mc/rest/app/serverList", "500 Oops", "");
    reply("/mc/unauth/getVideoRedirectList", "404 Gone", "");
    // Both lists share one string here, so its final value shows that neither failed call has
    // touched it.
    list = "unchanged";
    EXPECT_EQ(-32, MAVO::Mc::server_list(list));
    EXPECT_EQ(-32, MAVO::Mc::redirect_list(list, "1", "30"));
    EXPECT_EQ("unchanged", list);
}

// A report is sent by POST with its text as the body; the 11 in Content-Length is the length of
// "<approval/>". An empty text turns the request into a GET with a warning, and the result is
// still 0.
TEST_F(Mc, Reports)
{
    EXPECT_EQ(0, MAVO::Mc::send_approval_request("<approval/>"));
    EXPECT_EQ("POST /mc/unauth/requestApproval HTTP/1.0", request_line(m_mc.last_request()));
    EXPECT_NE(std::string::npos, m_mc.last_request().find("Content-type: plain/text\r\nContent-Length: 11\r\n"));
    EXPECT_EQ(0, MAVO::Mc::report_usb_info("{\"usb\":1}"));
    EXPECT_EQ("POST /mc/unauth/reportUsbInfo HTTP/1.0", request_line(m_mc.last_request()));
    mc_test::Log_lines lines;
    EXPECT_EQ(0, MAVO::Mc::send_approval_request(""));
    EXPECT_EQ("GET /mc/unauth/requestApproval HTTP/1.0", request_line(m_mc.last_request()));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "can't POST with empty body, will GET instead"));
    reply("/mc/unauth/reportUsbInfo", "500 Oops", "");
    EXPECT_EQ(-32, MAVO::Mc::report_usb_info("x"));
}

// This needs no console and so uses no fixture. The variable counts by being set, even to an empty
// value. The single warning expected at the end belongs to the second call, as the first ran with
// the variable unset.
TEST(McSetting, NoSslWarning)
{
    mc_test::Log_lines lines;
    unsetenv("MAVO_DBG_NO_SSL_TO_MC");
    MAVO::Mc::warn_if_no_ssl_to_mc();
    EXPECT_FALSE(MAVO::Mc::no_ssl_to_mc());
    setenv("MAVO_DBG_NO_SSL_TO_MC", "", 1);
    MAVO::Mc::warn_if_no_ssl_to_mc();
    EXPECT_TRUE(MAVO::Mc::no_ssl_to_mc());
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "MAVO_DBG_NO_SSL_TO_MC is set"));
    // The variable would otherwise remain set for tests that run later in the same process.
    unsetenv("MAVO_DBG_NO_SSL_TO_MC");
}

}  // namespace
