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

    std::vector<std::string> cm_frames(const std::string& cmd)
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(cm_record.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n.find("-" + cmd + ".txt") != std::string::npos)
                    out.push_back(read_file(cm_record + "/" + n));
            }
            closedir(d);
        }
        return out;
    }

    std::string d1;
    std::unique_ptr<Fake_cm> cm;
    std::unique_ptr<svc_itest::Service> node;
};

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
    node.reset();
    const std::string qemu_dir = "/var/lib/mavo/fake/qemu";
    MAVO::Sys::rmdir(qemu_dir);
    ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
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
    // The node's NAT bridge in the sandbox's network namespace, reached through Debian's brctl.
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
    // The runtime runs as the service account.
    const MAVO::Mc_user& account = MAVO::Mc_user::get();
    for (const std::string& d : {H + "/mavo-orgs", qemu_dir, std::string("/var/run/mavo")})
        ASSERT_EQ(system(("chown -R " + account.name() + " '" + d + "'").c_str()), 0);
    node = std::make_unique<svc_itest::Service>(instance, std::vector<std::string>{"-nolaunch"});
    ASSERT_TRUE(node->ready()) << svc_itest::read_log(instance);

    const svc_itest::Reply launched = svc_itest::call(
        instance, "mavo_cmd: launch_desktop\nrsvp: true\nusername: alice\ndesktop: d1\nhome: /home/alice\n");
    ASSERT_EQ(launched.rc, 0) << launched.text;
    const pid_t pid = launched.map.as_int("pid");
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
