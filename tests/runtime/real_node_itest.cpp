// Phase 3 against the real node service: pelorprod on a test instance, linked to the stand-in
// cluster master, which answers the console requests ("mc_request") from fixture files; the
// node's static network settings come from its own netcfg.csv.
#include <dirent.h>
#include <signal.h>

#include <sstream>

#include "../node-service/svc_itest_util.h"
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
