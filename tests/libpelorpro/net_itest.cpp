// Network helpers in the sandbox's own network namespace: real veth pairs and bridges made
// with ip(8), the kernel's routing table, interface ioctls, and the network-policy agent
// requests against a stand-in agent on 127.0.0.1:8088.
#include "mavo/net.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_mc.h"
#include "mavo/err.h"
#include "mc_test_util.h"

namespace {

// Runs ip(8) with args; true when it succeeded.
bool ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "ip");
    int status = pelor_test::run_in_child([&] {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("ip", argv.data());
        return 79;
    });
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

short if_flags(const char* name)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFFLAGS, &req);
    close(fd);
    return rc < 0 ? short(-1) : req.ifr_flags;
}

TEST(Subnet, Parse)
{
    struct Case {
        const char* text;
        int rc;
        uint32_t prefix, mask;
        bool include;
    } cases[] = {
        {"10.1.2.77/24", 0, 0x0a010200, 0xffffff00, true},  // host bits cleared
        {"!10.1.0.0/16", 0, 0x0a010000, 0xffff0000, false},
        {"192.168.1.5/32", 0, 0xc0a80105, 0xffffffff, true},
        {"128.0.0.0/1", 0, 0x80000000, 0x80000000, true},
        {"10.1.0.0/0", -85, 0, 0, true},
        {"10.1.0.0/33", -85, 0, 0, true},
        {"10.1.0.0/", -85, 0, 0, true},
        {"10.1.0.0/8x", -85, 0, 0, true},
        {"10.1.0.0", -85, 0, 0, true},
        {"10.1.0.300/8", -85, 0, 0, true},
        {"!/8", -85, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MAVO::Net::Subnet s;
        EXPECT_EQ(c.rc, s.parse(c.text));
        EXPECT_EQ(c.prefix, s.m_prefix);
        EXPECT_EQ(c.mask, s.m_mask);
        EXPECT_EQ(c.include, s.m_include);
    }
    mc_test::Log_lines lines;
    MAVO::Net::Subnet s;
    s.parse("10.0.0.0");
    s.parse("10.0.0.0/33");
    s.parse("10.0.0.x/8");
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "no / in subnet spec 10.0.0.0"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "bad mask 33 in 10.0.0.0/33"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "inet_aton 10.0.0.x failed"));
}

TEST(Subnet, Matches)
{
    MAVO::Net::Subnet in, out;
    ASSERT_EQ(0, in.parse("172.16.9.9/16"));
    ASSERT_EQ(0, out.parse("!172.16.9.9/16"));
    struct Case {
        const char* addr;
        bool inside;
    } cases[] = {{"172.16.0.0", true}, {"172.16.255.255", true}, {"172.17.0.1", false}, {"172.15.255.255", false},
                 {"10.16.0.1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(c.inside, in.matches(c.addr));
        EXPECT_EQ(!c.inside, out.matches(c.addr));
    }
    mc_test::Log_lines lines;
    EXPECT_FALSE(in.matches("not an address"));
    EXPECT_FALSE(out.matches("not an address"));  // an invalid address matches no subnet, negated or not
    EXPECT_EQ(2, lines.count(PELOR_LOG_ERR, "inet_aton not an address failed"));
}

TEST(NetHelpers, IpaddrAndResolve)
{
    EXPECT_EQ("10.0.0.1", MAVO::Net::get_ipaddr("10.0.0.1:48622"));
    EXPECT_EQ("10.0.0.1", MAVO::Net::get_ipaddr("10.0.0.1"));
    ASSERT_TRUE(ip({"link", "add", "res0", "type", "veth", "peer", "name", "res1"}));
    ASSERT_TRUE(ip({"addr", "add", "10.20.30.2/24", "dev", "res0"}));
    ASSERT_TRUE(ip({"link", "set", "res0", "up"}));
    mc_test::Log_lines lines;
    std::string addr;
    EXPECT_EQ(0, MAVO::Net::resolve("10.20.30.2", "48622", addr));
    EXPECT_EQ("10.20.30.2", addr);
    EXPECT_EQ(1, lines.count(PELOR_LOG_NOTE, "resolved 10.20.30.2 to 10.20.30.2"));
    addr = "kept";
    EXPECT_EQ(-PELOR_ERR_UNRESOLVED, MAVO::Net::resolve("no-such-host.invalid", "", addr));
    EXPECT_EQ("kept", addr);
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "failed to resolve no-such-host.invalid: "));
    ip({"link", "del", "res0"});
}

class NetNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        MAVO::log.set_level(PELOR_LOG_VERBOSE);
        ASSERT_TRUE(ip({"link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}));
        ASSERT_TRUE(ip({"addr", "add", "10.20.30.2/24", "dev", "eth0"}));
        ASSERT_TRUE(ip({"link", "set", "eth0", "up"}));
        ASSERT_TRUE(ip({"link", "set", "peer0", "up"}));
        ASSERT_TRUE(ip({"route", "add", "10.99.0.0/16", "via", "10.20.30.1", "dev", "eth0"}));
        ASSERT_TRUE(ip({"route", "add", "default", "via", "10.20.30.1", "dev", "eth0"}));
        ASSERT_TRUE(ip({"link", "add", "mavoinat0", "type", "bridge"}));
        ASSERT_TRUE(ip({"addr", "add", "192.168.122.1/24", "dev", "mavoinat0"}));
        ASSERT_TRUE(ip({"link", "set", "mavoinat0", "up"}));
        ASSERT_TRUE(ip({"link", "add", "vx0", "type", "veth", "peer", "name", "vy0"}));
        ASSERT_TRUE(ip({"addr", "add", "10.5.0.2/24", "dev", "vx0"}));
        ASSERT_TRUE(ip({"link", "set", "vx0", "up"}));
    }
    // The tests of one program share the namespace.
    void TearDown() override
    {
        for (const char* link : {"eth0", "mavoinat0", "vx0", "br-test0", "br-test1"})
            ip({"link", "del", link});
        MAVO::log.set_level(PELOR_LOG_INFO);
    }
};

TEST_F(NetNamespace, RouteInterfaces)
{
    std::vector<std::string> names = {"already"};
    ASSERT_EQ(0, MAVO::Net::get_interfaces(names));
    // eth0 carries three routes and is listed once; the internal interface never.
    EXPECT_EQ((std::vector<std::string>{"already", "eth0", "vx0"}), names);
}

TEST_F(NetNamespace, DefaultRoute)
{
    char ifname[IFNAMSIZ] = {}, gateway[16] = {};
    ASSERT_EQ(0, pelor_eth_default_route(ifname, gateway));
    EXPECT_STREQ("eth0", ifname);
    EXPECT_STREQ("10.20.30.1", gateway);

    // The only default route through an interface not named eth*: none found.
    ASSERT_TRUE(ip({"route", "del", "default"}));
    ASSERT_TRUE(ip({"route", "add", "default", "via", "10.5.0.1", "dev", "vx0"}));
    EXPECT_EQ(-1, pelor_eth_default_route(ifname, gateway));
}

TEST_F(NetNamespace, Bridges)
{
    std::string name;
    mc_test::Log_lines lines;
    EXPECT_EQ(-1, MAVO::Net::get_first_bridge_interface(name));  // mavoinat0 alone does not count
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "no bridge devices found"));
    EXPECT_FALSE(MAVO::Net::bridge_interface_exists("mavoinat0"));

    ASSERT_TRUE(ip({"link", "add", "br-test0", "type", "bridge"}));
    ASSERT_TRUE(ip({"link", "add", "br-test1", "type", "bridge"}));
    EXPECT_TRUE(MAVO::Net::bridge_interface_exists("br-test0"));
    EXPECT_TRUE(MAVO::Net::bridge_interface_exists("br-test1"));
    EXPECT_FALSE(MAVO::Net::bridge_interface_exists("eth0"));
    EXPECT_FALSE(MAVO::Net::bridge_interface_exists("mavoinat0"));
    ASSERT_EQ(0, MAVO::Net::get_first_bridge_interface(name));
    EXPECT_TRUE(name == "br-test0" || name == "br-test1") << name;
    EXPECT_EQ(1, lines.count(PELOR_LOG_INFO, "first bridge device is " + name));
}

TEST_F(NetNamespace, InterfaceParameters)
{
    char addr[16], mask[16], brd[16];
    ASSERT_EQ(0, pelor_eth_set_params("vy0", "10.7.0.5", "255.255.0.0", "10.7.255.255"));
    ASSERT_EQ(0, pelor_eth_get_params("vy0", addr, mask, brd));
    EXPECT_STREQ("10.7.0.5", addr);
    EXPECT_STREQ("255.255.0.0", mask);
    EXPECT_STREQ("10.7.255.255", brd);

    mc_test::Log_lines lines;
    EXPECT_EQ(-1, pelor_eth_get_params("peer0", addr, mask, brd));  // no address: not an error line
    EXPECT_EQ(0, lines.count(PELOR_LOG_ERR, "SIOCGIFADDR failed"));
    EXPECT_EQ(-1, pelor_eth_get_params("nosuch0", addr, mask, brd));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "SIOCGIFADDR failed"));
    EXPECT_EQ(-1, pelor_eth_set_params("nosuch0", "10.7.0.5", nullptr, nullptr));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "SIOCSIFADDR failed"));
    EXPECT_EQ(-1, pelor_eth_set_params("vy0", "10.7.0.5", "255.0.255.0", nullptr));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "SIOCSIFNETMASK failed"));
    EXPECT_EQ(-1, pelor_eth_get_params("a-name-far-too-long", addr, mask, brd));

    unsigned char mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, got[6] = {};
    ASSERT_EQ(0, pelor_eth_set_hwaddr("vy0", mac));
    ASSERT_EQ(0, pelor_eth_get_hwaddr("vy0", got));
    EXPECT_EQ(0, memcmp(mac, got, 6));
    EXPECT_EQ(-1, pelor_eth_get_hwaddr("nosuch0", got));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "SIOCGIFHWADDR failed"));
}

TEST_F(NetNamespace, LinkStateAndFlags)
{
    ASSERT_TRUE(ip({"link", "set", "vy0", "down"}));
    EXPECT_EQ(0, MAVO::Net::get_netlink_status("vx0"));  // its peer is down
    EXPECT_EQ(1, MAVO::Net::get_netlink_status("eth0"));
    EXPECT_EQ(-1, MAVO::Net::get_netlink_status("nosuch0"));

    EXPECT_EQ(0, pelor_eth_ifconfig("vy0", 0, 0));
    EXPECT_EQ(0, if_flags("vy0") & (IFF_UP | IFF_PROMISC));
    EXPECT_EQ(0, pelor_eth_ifconfig("vy0", 1, 1));
    EXPECT_EQ(IFF_UP | IFF_PROMISC, if_flags("vy0") & (IFF_UP | IFF_PROMISC));
    EXPECT_EQ(1, MAVO::Net::get_netlink_status("vx0"));
    EXPECT_EQ(0, pelor_eth_ifconfig("vy0", 1, 0));
    EXPECT_EQ(IFF_UP, if_flags("vy0") & (IFF_UP | IFF_PROMISC));
    mc_test::Log_lines lines;
    EXPECT_EQ(-1, pelor_eth_ifconfig("nosuch0", 1, 0));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "SIOCGIFFLAGS failed"));
}

class NetAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        mc_test::write_settings();
        MAVO::log.set_level(PELOR_LOG_DBG);
        ASSERT_TRUE(m_agent.ready());
    }
    void TearDown() override { MAVO::log.set_level(PELOR_LOG_INFO); }
    static pelor_test::Fake_mc::Options agent_options()
    {
        pelor_test::Fake_mc::Options o;
        o.tls = false;
        o.port = 8088;
        o.fixture_dirs = {std::string(PELOR_TEST_DATA_DIR) + "/netagent"};
        return o;
    }
    pelor_test::Fake_mc m_agent{agent_options()};
};

TEST_F(NetAgent, Requests)
{
    mc_test::Log_lines lines;
    ASSERT_EQ(0, MAVO::Net::secgroup_rule_create("tap0", "sg-1,sg \"2\""));
    EXPECT_EQ("POST /v1/securitygroup/tap0 HTTP/1.0\r\nHost: 127.0.0.1:8088\r\nAccept: */*\r\n"
              "Content-Type: application/json\r\nContent-Length: 23\r\nConnection: close\r\n\r\n"
              "{\"ids\":\"sg-1,sg \\\"2\\\"\"}",
              m_agent.last_request());
    EXPECT_EQ(1, lines.count(PELOR_LOG_DBG, "reading result:0message:POST securitygroup done"));
    ASSERT_EQ(0, MAVO::Net::secgroup_rule_destroy("tap0"));
    EXPECT_EQ("DELETE /v1/securitygroup/tap0 HTTP/1.0\r\nHost: 127.0.0.1:8088\r\nAccept: */*\r\n"
              "Connection: close\r\n\r\n",
              m_agent.last_request());
    ASSERT_EQ(0, MAVO::Net::firewall_rule_create("tap0", "fw-1"));
    EXPECT_EQ(0u, m_agent.last_request().find("POST /v1/firewallport/tap0 HTTP/1.0\r\n"));
    ASSERT_EQ(0, MAVO::Net::firewall_rule_destroy("tap0"));
    EXPECT_EQ(0u, m_agent.last_request().find("DELETE /v1/firewallport/tap0 HTTP/1.0\r\n"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_INFO, "DELETE /v1/firewallport/tap0,  return:"));
}

TEST_F(NetAgent, Refusals)
{
    struct Case {
        const char* reply;
        const char* line;
    } cases[] = {
        {"HTTP/1.0 200 OK\n\n\"{\\\"result\\\":3,\\\"message\\\":\\\"no such port\\\"}\"",
         "Error: reading result:3message:no such port"},
        {"HTTP/1.0 200 OK\n\nnot json at all", "Error: parse String to JSON:"},
        {"HTTP/1.0 200 OK\n\n", "Error: parse String to JSON:"},
        {"HTTP/1.0 500 Oops\n\n", "request:/v1/securitygroup/tap9 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        m_agent.set_reply("/v1/securitygroup/tap9.POST.reply", c.reply);
        mc_test::Log_lines lines;
        EXPECT_EQ(-1, MAVO::Net::secgroup_rule_create("tap9", "sg"));
        EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, c.line)) << lines.all();
    }
    m_agent.set_reply("/v1/firewallport/tap9.DELETE.reply", "HTTP/1.0 404 No\n\n");
    mc_test::Log_lines lines;
    EXPECT_EQ(-1, MAVO::Net::firewall_rule_destroy("tap9"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "firewall request:/v1/firewallport/tap9 failed"));

    size_t before = m_agent.requests().size();
    EXPECT_EQ(-1, MAVO::Net::secgroup_rule_create("", "sg"));
    EXPECT_EQ(-1, MAVO::Net::firewall_rule_destroy(nullptr));
    EXPECT_EQ(-1, MAVO::Net::secgroup_rule_create("tap0", nullptr));
    EXPECT_EQ(-1, MAVO::Net::firewall_rule_create("tap0", nullptr));
    EXPECT_EQ(2, lines.count(PELOR_LOG_NOTE, "Tapname cannot be empty."));
    EXPECT_EQ(1, lines.count(PELOR_LOG_NOTE, "Security gourp of network interface cannot be NULL."));
    EXPECT_EQ(1, lines.count(PELOR_LOG_NOTE, "firewall of network interface cannot be NULL."));
    EXPECT_EQ(before, m_agent.requests().size());

    m_agent.stop();
    EXPECT_EQ(-1, MAVO::Net::secgroup_rule_destroy("tap0"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "request:/v1/securitygroup/tap0 failed"));
}

}  // namespace
