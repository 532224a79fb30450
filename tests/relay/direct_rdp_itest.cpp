// Direct RDP through the broker's port 3389: a real xfreerdp under Xvfb sends its first packet
// without a broker header; the broker takes the user from the cookie, has the console provision
// the user, picks the default Windows desktop and forwards the buffered request to the desktop's
// RDP port (a recording stand-in, as there is no Windows guest here).
#include <gtest/gtest.h>

#include <iostream>

#include "relay_test_util.h"

using namespace relay_test;

namespace {

// An X.224 connection request with a routing cookie, as RDP clients send it first.
std::string rdp_request(const std::string& cookie_user)
{
    std::string cookie = "Cookie: mstshash=" + cookie_user + "\r\n";
    std::string x224 = std::string("\x0e\xe0\x00\x00\x00\x00\x00", 7) + cookie +
                       std::string("\x01\x00\x08\x00\x03\x00\x00\x00", 8);
    x224[0] = char(x224.size() - 1);
    size_t total = 4 + x224.size();
    return std::string("\x03\x00", 2) + char(total >> 8) + char(total & 0xff) + x224;
}

class DirectRdp : public ::testing::Test {
protected:
    pelor_test::Temp_dir tmp{"direct-rdp-itest"};
    Desktops desktops;
    std::unique_ptr<Node> node;
    Listener guest_rdp;

    void SetUp() override
    {
        desktops.create("win7");
        pelor_test::write_file(desktops.owner().home() + "/mavo.default.win", "DEFAULT_WIN=\"win7\"\n");
        Desktops::chown_tree(pelor_test::service_home());
        node = std::make_unique<Node>(0, tmp / "n0");
        pelor_test::write_file(tmp / "n0/cm/mc_request/mc_mavo_provision", "provisioned\n");
        node->cm_reply("get_organization_info", "normalized_name: tina\n");
        node->plant_record("tina-win7", "sid: 41\nusername: tina\ndesktop: win7\nr_pid: " + std::to_string(getpid()) +
                                            "\nflags: 2\nalt_proto_port: " + std::to_string(guest_rdp.port()) + "\n");
        pelor_test::write_service_settings("PELOR_MAVO_RDESKTOP_ENABLED=yes\n");
        ASSERT_TRUE(node->start());
        ASSERT_TRUE(pelor_test::wait_until([] { return port_open(3389); }, 20s));
    }
    void TearDown() override
    {
        if (HasFailure() && node) {
            std::string b = node->broker_log();
            std::cerr << "---- broker log ----\n" << b.substr(b.size() > 8000 ? b.size() - 8000 : 0);
        }
        node.reset();
        pelor_test::write_service_settings();
    }
};

}  // namespace

TEST_F(DirectRdp, XfreerdpFirstPacketReachesTheDefaultDesktop)
{
    pid_t client = fork();
    if (client == 0) {
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("xvfb-run", "xvfb-run", "-a", "xfreerdp", "/v:127.0.0.1:3389", "/u:Tina", "/p:secret", "/cert:ignore",
               "/sec:rdp", (char*)nullptr);
        _exit(79);
    }
    int c = guest_rdp.accept(60s);
    std::string first = c >= 0 ? recv_n(c, 19, 30s) : "";
    if (c >= 0)
        first += recv_n(c, 200, 2s);
    kill(-client, SIGKILL);
    waitpid(client, nullptr, 0);
    ASSERT_GE(c, 0);
    close(c);
    // The request as the client sent it: a TPKT header, then the cookie with the name typed.
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(first.substr(0, 2), std::string("\x03\x00", 2));
    EXPECT_NE(first.find("Cookie: mstshash=Tina\r\n"), std::string::npos);
    EXPECT_TRUE(node->broker_log_has("Will provision direct RDP user tina"));
    auto mc = node->requests("mc_request");
    ASSERT_EQ(mc.size(), 1u);
    EXPECT_NE(mc[0].find("url: /mc/mavo/provision?username=tina\n"), std::string::npos);
    auto referral = node->requests("get_referral");
    ASSERT_EQ(referral.size(), 1u);
    EXPECT_NE(referral[0].find("desktop: win7\nprotocol: RDP\n"), std::string::npos);
}

TEST_F(DirectRdp, CookieNamesAreMappedOrRefused)
{
    struct Case {
        const char* name;
        std::string request;
        bool forwarded;
        const char* log;
    } cases[] = {
        {"domain user in mixed case", rdp_request("PELOR\\Tina"), true, "mapping pelor\\tina to tina"},
        {"no cookie", std::string("\x03\x00\x00\x13\x0e\xe0\x00\x00\x00\x00\x00\x01\x00\x08\x00\x03\x00\x00\x00", 19),
         false, "failed to extract username, mstshash= not found"},
        {"name that is no user", rdp_request("../etc"), false, "refusing to provision direct RDP user ../etc"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int s = tcp_connect(3389);
        ASSERT_TRUE(send_all(s, c.request));
        int g = guest_rdp.accept(c.forwarded ? 30s : 1s);
        EXPECT_EQ(g >= 0, c.forwarded);
        if (g >= 0) {
            EXPECT_EQ(recv_n(g, c.request.size()), c.request);
            close(g);
        }
        EXPECT_TRUE(node->broker_log_has(c.log));
        close(s);
    }
    // Only the mapped user reached the console.
    EXPECT_EQ(node->requests("mc_request").size(), 1u);
}
