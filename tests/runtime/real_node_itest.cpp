// Phase 3 against the real node service: pelorprod on a test instance, linked to the stand-in
// cluster master, which answers the console requests ("mc_request") from fixture files; the
// node's static network settings come from its own netcfg.csv.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/mount.h>

#include <filesystem>
#include <sstream>

#include "../node-service/svc_itest_util.h"
#include "nic_config.h"
#include "runtime_core.h"
#include "qemu_img.h"
#include "runtime_fixture.h"

using namespace Runtime;
using namespace runtime_test;

namespace {

constexpr int instance = 4;

// The stand-in cluster master as a child process on the instance's cluster-master port.
class Fake_cm {
public:
    Fake_cm(const std::string& fixtures, const std::string& record, const std::string& log)
    {
        m_pid = fork();
        if (m_pid == 0) {
            const std::string bin = std::string(PELOR_TEST_FAKES_BIN) + "/fake-cm";
            const std::string n = std::to_string(instance);
            execl(bin.c_str(), bin.c_str(), "-test", n.c_str(), "-cm-fixture", fixtures.c_str(), "-record",
                  record.c_str(), "-log", log.c_str(), "-level", "DBG", static_cast<char*>(nullptr));
            _exit(79);
        }
    }
    ~Fake_cm()
    {
        kill(m_pid, SIGKILL);
        int status;
        waitpid(m_pid, &status, 0);
    }

private:
    pid_t m_pid = -1;
};

class RealNodeTest : public Runtime_test {
protected:
    std::string cm_record = tmp / "cm-record";

    void SetUp() override
    {
        Runtime_test::SetUp();
        svc.reset();  // the real node service takes the stand-in's place
        svc_itest::write_node_settings("PELOR_MC_USER=\"" + pelor_test::service_user() + "\"\n");
        write_file(H + "/.mavo-local/dbaddress", "PELOR_MAVO_CMADDR=\"127.0.0.1\"\n");
        ASSERT_EQ(MAVO::mkdir_p_helper(cm_record, false, nullptr), 0);
        d1 = provision("alice", "d1");
        // Real images: the runtime lays its snapshot over the gold and measures the user disk.
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", gold_dir + "/GUEST.IMG", "1G"}), 0);
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", d1 + "/USER.IMG", "1G"}), 0);
        // user, desktop, address, netmask, gateway, computer name, domain, admin, password, DNS 1 and 2
        write_file(H + "/.mavo/netcfg.csv",
                   "alice,d1,10.9.8.7,255.255.0.0,10.9.0.1,DESK-7,corp.example,joiner,Pw-node,10.9.0.2,10.9.0.3\n");
        cm = std::make_unique<Fake_cm>(cm_dir, cm_record, tmp / "cm.log");
        node = std::make_unique<svc_itest::Service>(instance);
        ASSERT_TRUE(node->ready()) << svc_itest::read_log(instance);
        // The node has registered with the cluster master.
        ASSERT_TRUE(pelor_test::wait_until([&] { return !cm_frames("new_server").empty(); }, std::chrono::seconds(60)))
            << svc_itest::read_log(instance);
    }
    void TearDown() override
    {
        node.reset();
        cm.reset();
        Runtime_test::TearDown();
    }

    std::vector<std::string> cm_record_names()
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(cm_record.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    std::vector<std::string> cm_frames(const std::string& cmd)
    {
        std::vector<std::string> out;
        for (const std::string& n : cm_record_names())
            if (n.find("-" + cmd + ".txt") != std::string::npos)
                out.push_back(read_file(cm_record + "/" + n));
        return out;
    }

    // The node's NAT bridge in the sandbox's network namespace, reached through Debian's brctl,
    // and the NAT rules through the iptables wrapper.
    void node_network()
    {
        static bool sys_mounted = mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
        ASSERT_TRUE(sys_mounted);
        if (access("/sys/class/net/mavoinat0", F_OK) != 0) {
            ASSERT_EQ(system("ip link add mavoinat0 type bridge && ip link set mavoinat0 up"), 0);
        }
        unlink("/usr/lib/mavo/bin/brctl");
        ASSERT_EQ(symlink("/usr/sbin/brctl", "/usr/lib/mavo/bin/brctl"), 0);
        pelor_test::write_file("/usr/lib/mavo/bin/iptables_wrapper.sh",
                               read_file(std::string(PELOR_TEST_FAKES_SRC) + "/iptables_wrapper.sh"), 0755);
        pelor_test::install_fake("mavo-tap-control");
    }

    // The node launches the desktop through the launcher stand-in, which becomes the real
    // runtime, which starts the stand-in QEMU (playing `guest_script` as the guest's agent when
    // one is given); `pid` is the runtime's.
    void launch_through_node(pid_t& pid, const std::string& guest_script = "")
    {
        node.reset();
        MAVO::Sys::rmdir(qemu_dir);
        ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
        if (!guest_script.empty())
            write_file(qemu_dir + "/guest-script", guest_script);
        svc_itest::install_fakes();
        pelor_test::install_fake("pelor");
        pelor_test::install_fake("fake-qemu");
        std::filesystem::copy_file(std::string(PELOR_TEST_BINARY_DIR) + "/src/runtime/pelor-runtime",
                                   "/usr/lib/mavo/bin/pelor-runtime", std::filesystem::copy_options::overwrite_existing);
        mkdir("/var/log/mavo/fake", 0777);
        chmod("/var/log/mavo/fake", 0777);
        svc_itest::write_node_settings("PELOR_MC_USER=\"" + pelor_test::service_user() +
                                       "\"\nPELOR_DBG_NO_KVM_CHECK=1\nPELOR_SERVER_ROLE=VDI_Only\n"
                                       "PELOR_QEMU_KVM_EXE=\"/usr/lib/mavo/bin/fake-qemu\"\n"
                                       "PELOR_LINUX_SSIGNON=\"no\"\n");
        node_network();
        // The runtime runs as the service account.
        const MAVO::Mc_user& account = MAVO::Mc_user::get();
        for (const std::string& d : {H + "/mavo-orgs", qemu_dir, std::string("/var/run/mavo")})
            ASSERT_EQ(system(("chown -R " + account.name() + " '" + d + "'").c_str()), 0);
        node = std::make_unique<svc_itest::Service>(instance, std::vector<std::string>{"-nolaunch"});
        ASSERT_TRUE(node->ready()) << svc_itest::read_log(instance);

        const svc_itest::Reply launched = svc_itest::call(
            instance, "mavo_cmd: launch_desktop\nrsvp: true\nusername: alice\ndesktop: d1\nhome: /home/alice\n");
        ASSERT_EQ(launched.rc, 0) << launched.text;
        pid = launched.map.as_int("pid");
    }

    const std::string qemu_dir = "/var/lib/mavo/fake/qemu";
    std::string d1;
    std::unique_ptr<Fake_cm> cm;
    std::unique_ptr<svc_itest::Service> node;
};

// The bridge an interface of the sandbox's namespace is enslaved to, or "".
std::string master_of(const std::string& itf)
{
    char link[256] = {};
    if (readlink(("/sys/class/net/" + itf + "/master").c_str(), link, sizeof link - 1) <= 0)
        return "";
    const std::string target = link;
    return target.substr(target.rfind('/') + 1);
}

}  // namespace

TEST_F(RealNodeTest, ConsoleAndNetworkSettingsThroughTheNode)
{
    // A fake guest sets up no second network card (the node keeps desktop NICs for registered
    // sessions only).
    const Start run = start(runtime_args({"-T", std::to_string(instance), "-Z"}), 3, [] {
        std::ostringstream f;
        f << "mac=" << cfg.session->macaddr() << " seqnum=" << cfg.seqnum << " ip=" << cfg.nic2_ipv4_addr.str() << "/"
          << cfg.nic2_ipv4_mask.str() << " gw=" << cfg.nic2_ipv4_gateway.str() << " compname=" << cfg.computer_name.str()
          << " domain=" << cfg.ad_domain.str() << " joinable=" << cfg.flag(Cfg_flag::ad_joinable_guest)
          << " join=" << cfg.flag(Cfg_flag::needs_ad_join) << " nic2=" << cfg.extra_session_info.nic2
          << " ha=" << cfg.extra_session_info.advance.server_ha << " host=" << cfg.host_uuid.str();
        return f.str();
    });
    ASSERT_EQ(run.status, 0) << run.err << svc_itest::read_log(instance);
    EXPECT_NE(run.facts.find("mac=52:54:00:aa:bb:0c seqnum=37 ip=10.9.8.7/255.255.0.0 gw=10.9.0.1 compname=DESK-7 "
                             "domain=corp.example joinable=1 join=1 nic2=tap-alice-d1 ha=1 host=" +
                             MAVO::host_uuid(instance)),
              std::string::npos)
        << run.facts;
    // The console requests reached the cluster master through the node.
    std::string urls;
    for (auto& frame : cm_frames("mc_request"))
        urls += frame.substr(frame.find("url: ")).substr(0, frame.substr(frame.find("url: ")).find('\n')) + "\n";
    EXPECT_NE(urls.find("url: /mc/mavo/assignMACAddress?imagename=d1"), std::string::npos) << urls;
    EXPECT_NE(urls.find("url: /mc/mavo/getExtraSessionInfo?imagename=d1&username=alice&policyuuid=pol1"),
              std::string::npos)
        << urls;
    EXPECT_EQ(run.err.find("Pw-node"), std::string::npos);
}

TEST_F(RealNodeTest, AnUnknownDesktopGetsNoNetworkSettingsAndNoSecondCardWithoutRegistration)
{
    write_file(H + "/.mavo/netcfg.csv", "bob,d9,10.9.8.7,255.255.0.0,10.9.0.1,DESK-7,,,,,\n");
    // Without the fake guest the runtime asks for its second card; a connection on which no
    // session is registered is refused by the node, and the runtime ends with the refusal.
    const Start run = start(runtime_args({"-T", std::to_string(instance)}), 3);
    EXPECT_EQ(run.status, 85) << run.err;
    EXPECT_TRUE(run.logged("failed to set up networking")) << run.err;

    // The fake guest goes on without the node's settings.
    const Start fake = start(runtime_args({"-T", std::to_string(instance), "-Z"}), 3,
                             [] { return "ip=" + cfg.nic2_ipv4_addr.str() + " compname=" + cfg.computer_name.str(); });
    ASSERT_EQ(fake.status, 0) << fake.err;
    EXPECT_EQ(fake.facts, "ip= compname=");
    EXPECT_TRUE(fake.logged("load_netcfg failed!")) << fake.err;
}

// The whole road: the node launches the desktop through the launcher stand-in, which becomes
// the real runtime; the runtime configures, registers, gets its tap, starts the stand-in QEMU
// and announces SPICE; the broker's wait is answered and the display port serves QEMU.
TEST_F(RealNodeTest, TheNodeLaunchesTheRuntimeWhichRegistersAndAnnouncesSpice)
{
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(launch_through_node(pid));
    const svc_itest::Reply waited = svc_itest::call(
        instance, "mavo_cmd: wait_for_protocol_availability\nusername: alice\ndesktop: d1\npid: " +
                      std::to_string(pid) + "\nprotocol: SPICE\n");
    EXPECT_EQ(waited.rc, 0) << waited.text << svc_itest::read_log(instance);
    const std::string hmp = pelor_test::try_read_file(qemu_dir + "/hmp.txt").value_or("");
    EXPECT_NE(hmp.find("info block\nballoon 128\nset_password vnc "), std::string::npos) << hmp;

    const svc_itest::Reply sessions = svc_itest::call(instance, "mavo_cmd: query_sessions\nusername: alice\ndesktop: d1\n");
    ASSERT_EQ(sessions.rc, 0) << sessions.text;
    ASSERT_FALSE(sessions.map.inner().empty()) << sessions.text;
    const MAVO::Session_records::State session(sessions.map.inner().front());
    const int port = session.run().spice_port;
    ASSERT_GT(port, 0) << sessions.text;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    char banner[64] = {};
    EXPECT_GT(read(s, banner, sizeof banner - 1), 0);
    close(s);
    EXPECT_STREQ(banner, "PELOR-FAKE-DISPLAY 1\n");
    EXPECT_TRUE(pelor_test::wait_until([&] { return !cm_frames("desktop_status").empty(); }, std::chrono::seconds(60)))
        << svc_itest::read_log(instance);

    kill(pid, SIGTERM);
    EXPECT_TRUE(pelor_test::wait_until([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(60)));
}

// The guest's agent on the road: its protocols, its name and its availability reach the node's
// record of the session through "update_session", and its first status poll after the address
// and the started state files "Session Started", which the node queues for the console.
TEST_F(RealNodeTest, TheGuestAgentMakesTheLaunchedDesktopAvailableAtTheNode)
{
    pid_t pid = -1;
    ASSERT_NO_FATAL_FAILURE(launch_through_node(
        pid, "1 -> 1\nS -> 1\nF -> 1\np 4 -> 1\n"
             "# guest_cmd: status\\nipaddr: 10.0.2.15\\ncomputer_name: PELOR-GUEST\\nguest_state: 341\\n -> 1\n"
             "L -> 1\nevery 300 Q -> 1\n"));
    MAVO::Session_records::Monitor_state run;
    auto available = [&] {
        const svc_itest::Reply sessions =
            svc_itest::call(instance, "mavo_cmd: query_sessions\nusername: alice\ndesktop: d1\n");
        if (sessions.rc != 0 || sessions.map.inner().empty())
            return false;
        run = MAVO::Session_records::State(sessions.map.inner().front()).run();
        return (run.flags & DESKTOP_AVAILABLE) && run.computer_name == "PELOR-GUEST";
    };
    ASSERT_TRUE(pelor_test::wait_until(available, std::chrono::seconds(60))) << svc_itest::read_log(instance);
    EXPECT_EQ(run.pmask & 4, 4u);
    EXPECT_EQ(run.ipv4addr, "10.0.2.15");
    auto started = [&] {
        return svc_itest::read_log(instance).find("alice:d1 queuing event: Session Started|") != std::string::npos;
    };
    EXPECT_TRUE(pelor_test::wait_until(started, std::chrono::seconds(60))) << svc_itest::read_log(instance);

    kill(pid, SIGTERM);
    EXPECT_TRUE(pelor_test::wait_until([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(60)));
}

// The runtime's cards through the real node service: after registering, the second card's tap
// arrives on the socket and sits on the NAT bridge; an extra card's persistent tap is set up on
// its bridge and destroyed again; a card the node never set up cannot be destroyed.
TEST_F(RealNodeTest, SecondAndExtraCardsThroughTheNode)
{
    node_network();
    if (access("/sys/class/net/br-x25", F_OK) != 0) {
        ASSERT_EQ(system("ip link add br-x25 type bridge && ip link set br-x25 up"), 0);
    }
    const Start run = start(runtime_args({"-T", std::to_string(instance)}), 2, [] {
        std::ostringstream f;
        create_session_object();
        register_with_service(nullptr);
        configuration_phase_3();
        char link[256] = {};
        readlink(("/proc/self/fd/" + std::to_string(state.tap_fd)).c_str(), link, sizeof link - 1);
        f << "tap fd " << link << " nat " << state.nic2_nat << " on " << master_of("tap-alice-d1") << "\n";
        _NetCardCfg nic;
        nic.id = "x1";
        nic.tapname = "tap-x1";
        nic.mac = "52:54:00:00:00:e1";
        nic.type = "e1000";
        nic.bridgename = "br-x25";
        nic.vlan = "5";
        f << "extra " << configure_extra_nic(nic) << " on " << master_of("tap-x1")
          << " kind " << state.net_states.info()["tap-x1"].kind << " persist "
          << state.net_states.info()["tap-x1"].is_persist << "\n";
        f << "again " << configure_extra_nic(nic) << "\n";
        f << "destroy " << unbrige_extra_nic(nic) << " on " << master_of("tap-x1") << "\n";
        _NetCardCfg unknown = nic;
        unknown.tapname = "tap-x9";
        f << "destroy unknown " << unbrige_extra_nic(unknown) << "\n";
        return f.str();
    });
    ASSERT_EQ(run.status, 0) << run.err << svc_itest::read_log(instance);
    EXPECT_EQ(run.facts,
              "tap fd /dev/net/tun nat 1 on mavoinat0\n"
              "extra 0 on br-x25 kind 2 persist 1\n"
              "again -1\n"
              "destroy 0 on \n"
              "destroy unknown -1\n")
        << svc_itest::read_log(instance);
    EXPECT_TRUE(run.logged("failed to set up extra networking")) << run.err;
    EXPECT_TRUE(run.logged("failed to destroy extra networking")) << run.err;
}
