// pelor-autobr in the sandbox's network namespace: a veth renamed "eth0" (10.0.0.2/24, the
// default route through it) and one renamed "eth1" without an address, Debian's brctl and
// ifrename in the product's GPL/bin, and stand-ins there that fail one step.
#include "autobr.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mavo/net.h"
#include "mavo/sys.h"
#include "tools_itest_util.h"

using namespace tools_test;

namespace {

// Takes the arguments without the program's path, which is put in front here, and gives true on
// exit status 0.
bool ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "/sbin/ip");
    return run(args).status == 0;
}

// The sandbox's /sys shows the namespace it was mounted in: a sysfs of our own shows this one.
// It is unmounted before its directory is removed, which a mount point would refuse.
struct Own_sysfs {
    pelor_test::Temp_dir dir{"autobr-sys"};
    // Initialized after dir, so the directory exists when sysfs is mounted on it; the two members
    // must stay in this order.
    bool mounted = mount("sysfs", dir.path().c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    ~Own_sysfs()
    {
        if (mounted)
            umount2(dir.path().c_str(), MNT_DETACH);
    }
};

// The mount is made once, at the first call, and shared by the later ones. A failed mount gives an
// empty string, which SetUp checks for.
const std::string& net_dir()
{
    static Own_sysfs sysfs;
    static const std::string net = sysfs.mounted ? sysfs.dir / "class/net" : "";
    return net;
}

// Gives an empty string when the file can't be read, for instance because the device doesn't
// exist.
std::string sys_net(const std::string& dev, const std::string& file)
{
    return pelor_test::try_read_file(net_dir() + "/" + dev + "/" + file).value_or("");
}

// The path is relative to class/net: "eth0" asks for the device, "eth0/bridge" whether it is a
// bridge, "eth0/brif/eth0--" whether eth0-- is a port of it.
bool exists(const std::string& path) { return access((net_dir() + "/" + path).c_str(), F_OK) == 0; }

// SetUp creates eth0 and eth1 itself, so it needs a namespace that has neither: a rename to a name
// in use fails.
class Pelor_autobr : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings();
        pelor_set_paths();
        m_gpl = std::string(PRODPATH) + "/GPL/bin";
        use_real_tools();
        ASSERT_TRUE(ip({"link", "add", "ab0", "type", "veth", "peer", "name", "ab0p"}));
        ASSERT_TRUE(ip({"link", "add", "ab1", "type", "veth", "peer", "name", "ab1p"}));
        ASSERT_TRUE(ip({"link", "set", "ab0", "name", "eth0"}));
        ASSERT_TRUE(ip({"link", "set", "ab1", "name", "eth1"}));
        ASSERT_TRUE(ip({"addr", "add", "10.0.0.2/24", "broadcast", "10.0.0.255", "dev", "eth0"}));
        // The peers go up too, because a veth end has no carrier while its peer is down.
        for (const char* d : {"eth0", "ab0p", "eth1", "ab1p"})
            ASSERT_TRUE(ip({"link", "set", d, "up"}));
        ASSERT_TRUE(ip({"route", "add", "default", "via", "10.0.0.1", "dev", "eth0"}));
        // Without the mount, paths would start at "/eth0" and the checks that something does not
        // exist would pass for nothing.
        ASSERT_FALSE(net_dir().empty());
        m_mac = sys_net("eth0", "address");
        ASSERT_FALSE(m_mac.empty());
    }
    void use_real_tools()
    {
        for (const char* t : {"brctl", "ifrename"}) {
            unlink((m_gpl + "/" + t).c_str());
            ASSERT_EQ(0, symlink((std::string("/usr/sbin/") + t).c_str(), (m_gpl + "/" + t).c_str()));
        }
    }
    // A stand-in for `tool` that fails when its arguments hold `word`, else runs the real one.
    void failing(const std::string& tool, const std::string& word)
    {
        // The name may be a link to the real tool; writing through it would change the file in
        // /usr/sbin.
        unlink((m_gpl + "/" + tool).c_str());
        pelor_test::write_file(m_gpl + "/" + tool,
                               "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = \"" + word +
                                   "\" ] && exit 1; done\nexec /usr/sbin/" + tool + " \"$@\"\n",
                               0755);
    }
    Ran autobr(const std::string& devs)
    {
        return run({tool("pelor-autobr")},
                   {{"PELOR_BRIDGE_AUTO", "on"}, {"PELOR_BRIDGE_DEV", devs}, {"PELOR_DBG_MOD_ALL", "INFO"}});
    }
    std::string address(const std::string& dev)
    {
        char a[16] = {}, m[16] = {}, b[16] = {};
        if (pelor_eth_get_params(dev.c_str(), a, m, b) < 0)
            return "";
        return std::string(a) + "/" + m + "/" + b;
    }
    std::string default_route()
    {
        char i[64] = {}, g[64] = {};
        return pelor_eth_default_route(i, g) == 0 ? std::string(i) + " via " + g : "";
    }
    // sysfs gives the flags in hex, and base 16 accepts the 0x prefix: 0x1103 has IFF_UP (0x1) and
    // IFF_PROMISC (0x100) set. For a missing device stoul throws on the empty string, which fails
    // the test.
    unsigned flags(const std::string& dev) { return unsigned(std::stoul(sys_net(dev, "flags"), nullptr, 16)); }
    std::string m_gpl, m_mac;
};

TEST_F(Pelor_autobr, BridgesTheListedDevicesAndIsIdempotent)
{
    // The spaces and the empty entry between the commas must not count as devices.
    Ran r = autobr(" eth0,,eth1 ");
    ASSERT_EQ(0, r.status) << r.err;
    for (const char* d : {"eth0", "eth1"}) {
        // The bridge takes over the device's name, and the device itself becomes a port with "--"
        // added: eth0 is the bridge, eth0-- the veth end.
        const std::string dev = d, phys = dev + "--";
        EXPECT_TRUE(exists(dev + "/bridge")) << dev;
        EXPECT_TRUE(exists(dev + "/brif/" + phys)) << dev;
        EXPECT_EQ(IFF_UP | IFF_PROMISC, flags(phys) & (IFF_UP | IFF_PROMISC)) << phys;
    }
    EXPECT_EQ("10.0.0.2/255.255.255.0/10.0.0.255", address("eth0"));
    EXPECT_EQ("", address("eth1")) << "a device without an address gives a bridge without one";
    EXPECT_EQ(m_mac, sys_net("eth0", "address"));
    EXPECT_EQ("eth0 via 10.0.0.1", default_route());
    EXPECT_NE(std::string::npos, r.err.find("Bridge configuration complete for eth0")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Bridge configuration complete for eth1")) << r.err;
    // An empty entry taken for a device would be announced with no name after "Will bridge".
    EXPECT_EQ(std::string::npos, r.err.find("Will bridge \n")) << r.err;

    r = autobr("eth0,eth1");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Network interface eth0 is already a bridge")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Network interface eth1 is already a bridge")) << r.err;
    // A second round of bridging would have renamed the port eth0-- once more.
    EXPECT_FALSE(exists("eth0----"));
}

// A failing step puts the device back: its name, its address, up, and the default route.
TEST_F(Pelor_autobr, FailuresRevert)
{
    struct Case {
        const char *name, *tool, *word, *log;
    };
    // In the first case ifrename still works, so the device has its new name when addif fails and
    // must be renamed back. In the second the rename itself fails. The word must equal a whole
    // argument: "eth0" alone does not trigger "eth0--".
    const std::vector<Case> cases = {
        {"adding the device to the bridge", "brctl", "addif", "Failed to configure bridge for eth0, attempting revert"},
        {"renaming the device", "ifrename", "eth0--", "Failed to rename device eth0 to eth0--"},
    };
    for (const auto& c : cases) {
        failing(c.tool, c.word);
        Ran r = autobr("eth0");
        EXPECT_EQ(85, r.status) << c.name;
        EXPECT_NE(std::string::npos, r.err.find(c.log)) << c.name << ": " << r.err;
        EXPECT_FALSE(exists("eth0/bridge")) << c.name;
        EXPECT_FALSE(exists("eth0--")) << c.name;
        EXPECT_EQ("10.0.0.2/255.255.255.0/10.0.0.255", address("eth0")) << c.name;
        EXPECT_EQ(unsigned(IFF_UP), flags("eth0") & IFF_UP) << c.name;
        EXPECT_EQ("eth0 via 10.0.0.1", default_route()) << c.name;
        // Leaves one failing tool per case; the next case also starts from the eth0 that this
        // revert restored.
        use_real_tools();
    }
}

TEST_F(Pelor_autobr, OffOrEmptyDoesNothing)
{
    // Runs the tool directly, since autobr() would set PELOR_BRIDGE_AUTO to on.
    Ran r = run({tool("pelor-autobr")}, {{"PELOR_BRIDGE_DEV", "eth0"}});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Auto-bridging is disabled"));
    r = autobr("");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("No bridge devices have been configured"));
    EXPECT_FALSE(exists("eth0/bridge"));
    r = autobr("nosuchdev");
    EXPECT_EQ(85, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Failed to get network parameters for nosuchdev")) << r.err;
}

TEST(Pelor_autobr_list, DeviceList)
{
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"eth0", "eth1"}), autobr::device_list(" eth0,,eth1 "));
    // Blanks are trimmed at the ends of an entry but kept inside it, so "a b" stays one name.
    EXPECT_EQ((V{"a b"}), autobr::device_list(", a b ,"));
    EXPECT_EQ(V{}, autobr::device_list(" , "));
}

}  // namespace
