// The client session without a server: the login requests it composes (checked against golden
// files, with the enciphered passwords read back), the server string, copies, and a host that
// only maps to loopback.
#include "mavo/smart_client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "mavo/aes.h"
#include "mavo/err.h"
#include "log_capture.h"
#include "sandbox.h"

using MAVO::Smart::Client;
using MAVO::Smart::Mode;
using MAVO::Smart::Msg;

namespace {

std::string golden(const std::string& name)
{
    return pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/smart/" + name);
}

// The request text with each enciphered password replaced by "<clear text>" after checking
// that it deciphers.
std::string readable(const std::string& text)
{
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        for (const char* key : {"password: ", "new_password: "}) {
            if (line.rfind(key, 0) == 0) {
                std::string clear;
                EXPECT_EQ(MAVO::Util::decrypt(line.substr(strlen(key)), clear), 0) << line;
                line = key + ("<" + clear + ">");
            }
        }
        out += line + "\n";
    }
    return out;
}

struct Login : ::testing::Test {
    void SetUp() override
    {
        pelor_test::write_service_settings();
        m_alice = std::make_unique<MAVO::Composite_user>("alice#org-3", false);
    }
    std::unique_ptr<MAVO::Composite_user> m_alice;
};

TEST_F(Login, RequestLinesInOrderAndTheNewPasswordOnce)
{
    Client c;
    c.set("srv.example/web3", *m_alice, "s3cret", "n3w");
    c.set_impersonated_user("bob");
    Msg first;
    c.compose_login(first, MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, "dev-1", "pc 1", false,
                    {{"terminalName", "t1"}, {"bindApply", ""}, {"beforeLogin", "yes"}});
    EXPECT_EQ(readable(first.text()), golden("login-first.txt"));
    Msg second;
    c.compose_login(second, MAVO::Smart::TYPE_TEVO_WS, Mode::TEVO, "dev-1", "pc 1", false, {});
    EXPECT_EQ(readable(second.text()), golden("login-second.txt"));
}

TEST_F(Login, EmptyPasswordAsksForLoginWithoutPassword)
{
    Client c;
    c.set("srv", *m_alice, "", "ignored");
    Msg m;
    c.compose_login(m, MAVO::Smart::TYPE_NONE, Mode::BRANCH, "", "", false, {});
    EXPECT_EQ(readable(m.text()), golden("login-nopass.txt"));
    // Asked for explicitly, the password is still sent.
    c.set("srv", *m_alice, "pw", "");
    Msg asked;
    c.compose_login(asked, MAVO::Smart::TYPE_NONE, Mode::BRANCH, "", "", true, {});
    EXPECT_NE(asked.text().find("\nloginwithoutpass: true\n"), std::string::npos);
    EXPECT_NE(readable(asked.text()).find("\npassword: <pw>\n"), std::string::npos);
}

TEST_F(Login, PinLoginRequest)
{
    Client c;
    c.set_pin("srv/web/x", "KEY-42");
    Msg m;
    c.compose_pin_login(m, MAVO::Smart::TYPE_TEVO_DRIVE, Mode::TEVO_NI, "dev-2", "box", {{"ip", "10.1.1.1"}, {"host", ""}});
    EXPECT_EQ(m.text(), golden("pin-login.txt"));
}

TEST_F(Login, ServerStringAndCopies)
{
    struct Case {
        const char* server;
        const char* host;
        const char* webname;
    } cases[] = {{"srv", "srv", ""}, {"srv/web", "srv", "web"}, {"srv/web/more", "srv", "web/more"}, {"/w", "", "w"}};
    for (const auto& k : cases) {
        Client c;
        c.set(k.server, *m_alice, "pw", "");
        EXPECT_EQ(c.host(), k.host) << k.server;
        EXPECT_EQ(c.webname(), k.webname) << k.server;
        EXPECT_TRUE(c.is_initialized());
    }
    Client c;
    EXPECT_FALSE(c.is_initialized());
    c.set("srv/w", *m_alice, "pw", "next");
    c.set_protocol_version(90);
    Client copy(c);
    EXPECT_EQ(copy.orgless_name(), "alice");
    EXPECT_EQ(copy.password(), "pw");
    EXPECT_EQ(copy.protocol_version(), 90);
    EXPECT_FALSE(copy.is_connected());
    Msg m;
    copy.compose_login(m, MAVO::Smart::TYPE_NONE, Mode::TEVO, "", "", false, {});
    EXPECT_EQ(m.text().find("new_password"), std::string::npos);  // the copy does not inherit it
}

TEST(ClientConnect, LoopbackOnlyHostIsNotTried)
{
    pelor_test::Log_capture log;
    Client c;
    EXPECT_EQ(c.connect_to_server("localhost", true), -PELOR_ERR_UNREACHABLE);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "ignoring mapping of localhost to 127.0.0.1"), 1);
    EXPECT_EQ(c.connect_to_server("no-such-host.invalid", true), -PELOR_ERR_UNRESOLVED);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "Failed to resolve host no-such-host.invalid"), 1);
    EXPECT_EQ(c.check_connection(), 0);
}

}  // namespace
