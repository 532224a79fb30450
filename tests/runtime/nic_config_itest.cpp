// The desktop's network cards as the configuration sets them up through the stand-in node
// service: the second card's request and network type, the console's desktop cards (taps
// passed over the socket) and extra cards (persistent taps), their port-group limits, and the
// computer name.
#include <sstream>

#include "fake_mc.h"
#include "nic_args.h"
#include "nic_config.h"
#include "runtime_core.h"
#include "runtime_fixture.h"

using namespace Runtime;
using namespace runtime_test;

namespace {

// Tests write settings, session info or reply files first and then call start(), because the
// configuration reads them during the run. The lambda given to start() looks at cfg and state from
// inside that run, and its returned string comes back as run.facts. The rest is checked from the
// exit status, the log and the recorded requests. A new card test must keep that order.
class NicConfigTest : public Runtime_test {
protected:
    void SetUp() override
    {
        Runtime_test::SetUp();
        provision("alice", "d1");
    }
    // The request lines after "mavo_cmd" as the node service read them.
    std::vector<std::string> bridge_requests()
    {
        std::vector<std::string> out;
        for (const std::string& r : recorded("set_up_bridge")) {
            // Cutting at the command line drops whatever precedes it in the record, so tests can
            // compare a request as a whole. A record without that line is kept complete, which
            // makes the failing comparison show what really arrived.
            const size_t at = r.find("mavo_cmd: set_up_bridge\n");
            out.push_back(at == std::string::npos ? r : r.substr(at));
        }
        return out;
    }
};

}  // namespace

// The number is written in base 36 with the digits 0-9 and a-z, padded to four places. 36 is one
// 36 and no units, so "0010"; 1295 is 35*36+35, so "00zz". 1679616 is 36 to the 4th power, the
// first value that needs a fifth digit, and wraps to "0000".
TEST(ComputerName, FourBase36DigitsCountingModulo36To4)
{
    const std::pair<int, const char*> cases[] = {{0, "0000"},    {1, "0001"},       {36, "0010"},
                                                 {1295, "00zz"}, {1679615, "zzzz"}, {1679616, "0000"},
                                                 {1679617, "0001"}};
    for (const auto& [n, digits] : cases)
        EXPECT_EQ(int_to_4_base36(n), digits) << n;
    // The name is the prefix, a dash and the four digits of seqnum. The prefix may hold a dash of
    // its own, and the result is longer than it by five characters.
    cfg.computer_name_prefix = "MAVOI-VDI";
    cfg.seqnum = 1295;
    compute_computer_name();
    EXPECT_EQ(cfg.computer_name.str(), "MAVOI-VDI-00zz");
}

// Every row is a complete run with its own settings, and no row depends on what an earlier one
// left behind.
TEST_F(NicConfigTest, TheSecondCardsNetworkTypeAndBridge)
{
    struct Case {
        const char* what;
        std::string settings;
        int status;
        // Matched as a substring, so a row may give only the part it cares about: the "basic" row
        // checks just the is_nat line, and the AUTO row leaves out the tap.
        const char* request;  // the lines from "bridge" on; null: no request
        const char* logged;
    };
    // The two spaces in the AUTO row's log text are intended: the name of the system bridge is
    // printed between them and is empty here. The last row expects the run to end with status 85
    // before a request is sent.
    const Case cases[] = {
        {"unset is NAT", "", 0,
         "bridge: mavoinat0\nvlan: 0\nratelimit: 0\nburstlimit: 0\ndownRateLimit: 0\ndownBurstLimit: 0\nis_nat: true\n"
         "tap: tap-alice-d1\n",
         "Using NAT per session settings"},
        {"basic is NAT", "PELOR_NIC2_TYPE=\"basic\"\n", 0, "is_nat: true\n", "bridge device set to mavoinat0"},
        {"Bridged in any case, on the configured bridge, with the limits",
         "PELOR_NIC2_TYPE=\"bRiDgEd\"\nPELOR_NIC2_BRIDGE=\"br-x\"\nPELOR_NIC2_VLAN=\"9\"\nMAVO_TAP_RATE_LIMIT=\"100\"\n", 0,
         "bridge: br-x\nvlan: 9\nratelimit: 100\nburstlimit: 0\ndownRateLimit: 0\ndownBurstLimit: 0\nis_nat: false\n"
         "tap: tap-alice-d1\n",
         "bridge device set to br-x"},
        {"bridged on AUTO without a system bridge falls back to NAT",
         "PELOR_NIC2_TYPE=\"bridged\"\nPELOR_NIC2_BRIDGE=\"AUTO\"\n", 0,
         "bridge: mavoinat0\nvlan: 0\nratelimit: 0\nburstlimit: 0\ndownRateLimit: 0\ndownBurstLimit: 0\nis_nat: true\n",
         "system-default bridge  does not exist, defaulting to NAT"},
        {"rud is no network type", "PELOR_NIC2_TYPE=\"rud\"\n", 85, nullptr, "invalid networking type rud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record directory is emptied for each row, since the check below expects exactly one
        // request and would otherwise count those of earlier rows.
        MAVO::Sys::rmdir(record_dir);
        ASSERT_EQ(MAVO::mkdir_p_helper(record_dir, false, nullptr), 0);
        provision("alice", "d1", PELOR_SFLG_PROVISIONED_FOR_VDI, c.settings);
        // The ?: "" matters: getenv returns null for an unset variable, and appending a null
        // pointer to a std::string is undefined.
        const Start run = start(runtime_args({}), 3, [] {
            return "nat=" + std::to_string(state.nic2_nat) + " report=" + std::to_string(state.report.is_nat) +
                   " type=" + state.net_state.type + " slirp=" + (getenv("QEMU_NO_SLIRP_GATEWAY") ?: "");
        });
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(run.logged(c.logged)) << run.err;
        const auto requests = bridge_requests();
        // A rejected type ends the run during configuration, so there are no facts to compare and
        // the loop goes on to the next row. The log must also name configure_nic2() as the place
        // of the error.
        if (!c.request) {
            EXPECT_TRUE(requests.empty());
            EXPECT_TRUE(run.logged("In void Runtime::configure_nic2(): invalid networking type rud")) << run.err;
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].find(c.request), std::string::npos) << requests[0];
        // The expected flag is taken from the row's own request text, so the table need not state
        // it twice. state.nic2_nat and state.report.is_nat must both agree with what was
        // requested, while type and the slirp variable are the same for NAT and bridged.
        const bool nat = std::string(c.request).find("is_nat: true") != std::string::npos;
        EXPECT_EQ(run.facts, std::string("nat=") + (nat ? "1 report=1" : "0 report=0") + " type=auto slirp=true");
    }
}

// A client device sends no tap name, looks up no policy, and bridges on "Vize" only.
TEST_F(NicConfigTest, OnAClientDeviceTheSecondCardIsBridgedOnVize)
{
    // The lambda sets the client mode and a bridge other than "Vize" and calls configure_nic2()
    // itself, so the one request expected below shows the replaced name and not "br0".
    const Start run = start(runtime_args({}), 2, [] {
        state.tevo_mode = 1;
        cfg.nic2_type = "bridged";
        cfg.nic2_bridge = "br0";
        configure_nic2();
        return "nat=" + std::to_string(state.nic2_nat) + " policy=" + state.report.policy_uuid;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "nat=0 policy=");
    EXPECT_TRUE(run.logged("The RUD netCardCfg bridge name 'br0' will be changed to the default 'Vize'.")) << run.err;
    const auto requests = bridge_requests();
    ASSERT_EQ(requests.size(), 1u);
    // Compared as a whole and not with find, because the point is also what is absent: a tap line
    // after is_nat would fail here.
    EXPECT_EQ(requests[0], "mavo_cmd: set_up_bridge\nrsvp: true\nbridge: Vize\nvlan: 0\nratelimit: 0\nburstlimit: 0\n"
                           "downRateLimit: 0\ndownBurstLimit: 0\nis_nat: false\n");
}

// The error file makes the bridge request answer -12, and the run must exit with 12, the same code
// with its sign turned.
TEST_F(NicConfigTest, AFailedSecondCardEndsWithTheNegatedCodeAfterAnnouncingTheDisconnect)
{
    write_file(fixture_dir + "/set_up_bridge.error", "-12");
    const Start run = start(runtime_args({}), 3);
    EXPECT_EQ(run.status, 12) << run.err;
    EXPECT_TRUE(run.logged("failed to set up networking")) << run.err;
    // The event may reach the log after start() has returned, so it is polled for and not read
    // once.
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return events().find("|message=session.error.failed_networking") != std::string::npos; }))
        << events();
    // The connection's own announcement first, then the one that says it goes.
    const auto notices = recorded("set_peer_status");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].find("disconnecting: true\n"), std::string::npos) << notices[0];
    EXPECT_NE(notices[1].find("disconnecting: true\n"), std::string::npos) << notices[1];
}

// The console's cards: one extra card on a persistent tap and two desktop cards whose taps the
// node passes; port groups give the limits, the NIC file the security groups.
TEST_F(NicConfigTest, DesktopAndExtraCardsFromTheConsole)
{
    // Elements are matched to cards by id. The one with the empty id belongs to the second card,
    // whose request below carries VLAN 2 from pg2. d7 gets the limits of pg7, and d8 names the
    // group "none" and ends up with zero limits.
    write_file(H + "/.mavo/nics/nic.pol1",
               "[{\"id\": \"\", \"portgroup\": \"pg2\", \"secgrouplist\": [\"sg-0\"]},"
               " {\"id\": \"d7\", \"portgroup\": \"pg7\", \"secgrouplist\": [\"sg-1\", \"sg-2\"]},"
               " {\"id\": \"d8\", \"portgroup\": \"none\"}]");
    write_file(H + "/.mavo/settings.portGroup.pg7", "PELOR_NIC2_VLAN=\"7\"\nMAVO_TAP_RATE_LIMIT=\"100\"\n");
    write_file(H + "/.mavo/settings.portGroup.pg2", "PELOR_NIC2_VLAN=\"2\"\n");
    // d8 is of model "nat", so its bridge br-y is ignored in favour of mavoinat0. d9 has no tap
    // file in the fixture directory: it stays counted in desktop_nics, but no bridge request,
    // network state or QEMU argument comes from it.
    extra_session_info(
        "{\"niclist\": [{\"id\": \"x1\", \"name\": \"aext\", \"mac\": \"52:54:00:00:00:e1\", \"type\": \"e1000\","
        " \"bridge\": \"br-e\"}],"
        " \"desktopniclist\": [{\"id\": \"d7\", \"name\": \"tapb\", \"mac\": \"52:54:00:00:00:0b\", \"type\": \"e1000\","
        " \"model\": \"bridged\", \"bridge\": \"br-x\"},"
        " {\"id\": \"d8\", \"name\": \"tapa\", \"mac\": \"52:54:00:00:00:0a\", \"type\": \"auto\", \"model\": \"nat\","
        " \"bridge\": \"br-y\"},"
        " {\"id\": \"d9\", \"name\": \"tap-on-node\", \"mac\": \"52:54:00:00:00:0c\"}],"
        " \"diskList\": []}",
        "pol1");
    write_file(fixture_dir + "/tapa.tap", "");
    write_file(fixture_dir + "/tapb.tap", "");
    // The node's security-group agent.
    pelor_test::Fake_mc::Options plain;
    // The runtime posts its rules in plain HTTP to this port, so the agent must be listening
    // before start() is called.
    plain.tls = false;
    plain.port = 8088;
    pelor_test::Fake_mc agent(plain);
    ASSERT_TRUE(agent.ready());
    const Start run = start(runtime_args({}), 3, [] {
        std::ostringstream f;
        // Taps come out here in name order, not in the order of the session info. The same order
        // numbers the descriptors: tapa gets 15 and tapb 16, although d7 with tapb is listed
        // first.
        for (const auto& [tap, s] : state.net_states.info())
            f << tap << " kind=" << s.kind << " bridge=" << s.bridge << " mac=" << s.mac << " type=" << s.type << "\n";
        f << "extra=" << cfg.extra_nics.size() << " desktop=" << cfg.desktop_nics.size()
          << " sg=" << cfg.desktop_nics[0].security_groups << "\n";
        Qemu_args a("q");
        set_kvm_nic_args(a);
        // The map starts with one unset entry per fixed descriptor, and set_kvm_nic_fds() adds the
        // taps behind them. Two taps bring it to 17 entries, so indexes 15 and 16 must match the
        // fd= numbers in the arguments.
        std::vector<int> map(s_qemu_fd_count, -1);
        set_kvm_nic_fds(map);
        for (const std::string& arg : a.args())
            f << arg << "\n";
        for (size_t i = 15; i < map.size(); ++i) {
            // readlink does not end its result with a null byte. The zeroed buffer and the size
            // less one make sure there is one. The link's path tells which tap file a descriptor
            // was opened from.
            char link[512] = {};
            readlink(("/proc/self/fd/" + std::to_string(map[i])).c_str(), link, sizeof link - 1);
            f << i << " " << link << "\n";
        }
        f << "map " << map.size() << "\n";
        return f.str();
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts,
              "aext kind=2 bridge=br-e mac= type=\n"
              "tapa kind=1 bridge=mavoinat0 mac=52:54:00:00:00:0a type=auto\n"
              "tapb kind=1 bridge=br-x mac=52:54:00:00:00:0b type=e1000\n"
              "extra=1 desktop=3 sg=sg-1,sg-2\n"
              "q\n"
              // "auto": the machine type's model (Windows 10: e1000).
              "-device\ne1000,netdev=hostnet15,id=net15,mac=52:54:00:00:00:0a\n-netdev\ntap,fd=15,id=hostnet15,vhost=on\n"
              "-device\ne1000,netdev=hostnet16,id=net16,mac=52:54:00:00:00:0b\n-netdev\ntap,fd=16,id=hostnet16,vhost=on\n"
              "15 " + fixture_dir + "/tapa.tap\n"
              "16 " + fixture_dir + "/tapb.tap\n"
              "map 17\n");
    const auto requests = bridge_requests();
    // The order is part of the check: the second card, then the extra card, then the desktop cards
    // as the session info lists them.
    ASSERT_EQ(requests.size(), 4u);
    // The second card carries its port group's VLAN.
    EXPECT_NE(requests[0].find("bridge: mavoinat0\nvlan: 2\n"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[1],
              "mavo_cmd: set_up_bridge\nrsvp: true\nbridge: br-e\nvlan: 0\nis_nat: false\ntap: aext\nnic_name: aext\n"
              "is_persist: true\n");
    // The vlan line appears twice in a desktop card's request: 0 in the common part, then the port
    // group's 7 after the style line, together with the limits.
    EXPECT_EQ(requests[2],
              "mavo_cmd: set_up_bridge\nrsvp: true\nbridge: br-x\nvlan: 0\nis_nat: false\ntap: tapb\nnic_name: tapb\n"
              "style:1\nvlan: 7\nratelimit: 100\nburstlimit: 0\ndownRateLimit: 0\ndownBurstLimit: 0\n");
    EXPECT_EQ(requests[3],
              "mavo_cmd: set_up_bridge\nrsvp: true\nbridge: mavoinat0\nvlan: 0\nis_nat: true\ntap: tapa\nnic_name: tapa\n"
              "style:1\nvlan: 0\nratelimit: 0\nburstlimit: 0\ndownRateLimit: 0\ndownBurstLimit: 0\n");
    // One rule per card, named by tap and MAC, with the card's groups.
    std::string rules;
    // The search for the space starts at 5, just past "POST ", so it finds the one after the path
    // and keeps "POST /v1/...". Adding 4 skips the blank line's "\r\n\r\n" and leaves the body.
    for (const std::string& r : agent.requests())
        rules += r.substr(0, r.find(' ', 5)) + " " + r.substr(r.find("\r\n\r\n") + 4) + "\n";
    EXPECT_EQ(rules, "POST /v1/securitygroup/aext_52:54:00:00:00:e1 {\"ids\":\"\"}\n"
                     "POST /v1/securitygroup/tapb_52:54:00:00:00:0b {\"ids\":\"sg-1,sg-2\"}\n"
                     "POST /v1/securitygroup/tapa_52:54:00:00:00:0a {\"ids\":\"\"}\n");
}

// Security-group rules are best effort: without the agent the cards still work.
TEST_F(NicConfigTest, ACardWorksWithoutTheSecurityGroupAgent)
{
    write_file(H + "/.mavo/nics/nic.pol1", "[{\"id\": \"d7\", \"secgrouplist\": [\"sg-1\"]}]");
    extra_session_info("{\"niclist\": [], \"diskList\": [], \"desktopniclist\": [{\"id\": \"d7\", \"name\": \"tapb\","
                       " \"mac\": \"52:54:00:00:00:0b\", \"type\": \"e1000\", \"bridge\": \"br-x\"}]}",
                       "pol1");
    // The card must still have its network state although its rule could not be added; the log
    // line below is the only trace of the failure.
    const Start run = start(runtime_args({}), 3, [] { return std::to_string(state.net_states.info().count("tapb")); });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.facts, "1");
    EXPECT_TRUE(run.logged("Failed to add secgroup rule for extra nic: tapb")) << run.err;
}

// The result tells a file that could not be used (-1) from one without a match (0). The limits
// stay empty if the file cannot be opened and become "0" once it has been, so "not JSON" looks
// just like "no element with the id".
TEST_F(NicConfigTest, PortGroupLookupFailures)
{
    struct Case {
        const char* what;
        const char* file;  // null: no NIC file
        int result;
        const char* fields;
        const char* logged;
    };
    const Case cases[] = {
        {"no NIC file", nullptr, -1, "vlan= rate= sg=", "failed to open :"},
        {"not JSON", "[{", 0, "vlan=0 rate=0 sg=", nullptr},
        {"a member of the wrong kind", "[{\"id\": \"d7\", \"secgrouplist\": [[1]]}]", -1, "vlan=0 rate=0 sg=",
         "Error: parse String to JSON:"},
        {"no element with the id", "[{\"id\": \"d8\", \"secgrouplist\": [\"sg-8\"]}]", 0, "vlan=0 rate=0 sg=", nullptr},
    };
    // The file of the previous row is removed first; otherwise a row with a null file would read
    // it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((H + "/.mavo/nics/nic.pol1").c_str());
        if (c.file)
            write_file(H + "/.mavo/nics/nic.pol1", c.file);
        // get_nic_info_by_id() is called directly, and its return value is the first word of the
        // facts, ahead of the fields it filled.
        const Start run = start(runtime_args({"-Z"}), 1, [] {
            _NetCardCfg nic;
            nic.id = "d7";
            nic.tapname = "tapb";
            std::string policy = "pol1";
            const int r = get_nic_info_by_id(nic.id, nic, policy);
            return std::to_string(r) + " vlan=" + nic.vlan + " rate=" + nic.rate + " sg=" + nic.security_groups;
        });
        EXPECT_EQ(run.facts, std::to_string(c.result) + " " + c.fields) << run.err;
        if (c.logged) {
            EXPECT_TRUE(run.logged(c.logged)) << run.err;
        }
    }
}
