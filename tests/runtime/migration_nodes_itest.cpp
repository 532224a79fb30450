// A live migration between two nodes in one sandbox: two test instances of the real pelorprod,
// each linked to its own stand-in cluster master; the desktop runs on the first through the
// launcher stand-in and the real runtime (with the QEMU stand-in), the second launches the
// incoming runtime on "start_migrate_prepare". The test plays the cluster master's part of the
// protocol: it reads what the runtimes routed to it and sends the next message to the nodes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "../node-service/svc_itest_util.h"
#include "qemu_img.h"
#include "runtime_fixture.h"

using namespace runtime_test;
using namespace std::chrono_literals;

namespace {

constexpr int source_node = 4, destination_node = 5;
const std::string qemu_dir = "/var/lib/mavo/fake/qemu";

// A listener on the migration port as the service account (the account QEMU runs as), as the
// destination's QEMU would open it: the runtime's port check finds it at once.
class Incoming_listener {
public:
    explicit Incoming_listener(int port)
    {
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            if (setgid(pelor_test::service_gid()) != 0 || setuid(pelor_test::service_uid()) != 0 ||
                bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0)
                _exit(3);
            for (;;)
                pause();
        }
    }
    ~Incoming_listener()
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid = -1;
};

class TwoNodes : public Runtime_test {
protected:
    void SetUp() override
    {
        Runtime_test::SetUp();
        svc.reset();  // the real node services take the stand-in's place
        d1 = provision("alice", "d1");
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", gold_dir + "/GUEST.IMG", "1G"}), 0);
        ASSERT_EQ(pelor_test::qemu_img({"create", "-f", "qcow2", d1 + "/USER.IMG", "1G"}), 0);
        MAVO::Sys::rmdir(qemu_dir);
        ASSERT_EQ(MAVO::mkdir_p_helper(qemu_dir, false, nullptr), 0);
        // Every "info" the source's QEMU answers ends the transfer.
        write_file(qemu_dir + "/reply.info", "globals:\r\nMigration status: completed\r\n");
        svc_itest::install_fakes();
        pelor_test::install_fake("pelor");
        pelor_test::install_fake("fake-qemu");
        std::filesystem::copy_file(std::string(PELOR_TEST_BINARY_DIR) + "/src/runtime/pelor-runtime",
                                   "/usr/lib/mavo/bin/pelor-runtime", std::filesystem::copy_options::overwrite_existing);
        mkdir("/var/log/mavo/fake", 0777);
        chmod("/var/log/mavo/fake", 0777);
        unlink("/var/log/mavo/fake/pelor.log");
        svc_itest::write_node_settings("PELOR_MC_USER=\"" + pelor_test::service_user() +
                                       "\"\nPELOR_DBG_NO_KVM_CHECK=1\nPELOR_SERVER_ROLE=VDI_Only\n"
                                       "PELOR_QEMU_KVM_EXE=\"/usr/lib/mavo/bin/fake-qemu\"\n"
                                       "PELOR_LINUX_SSIGNON=\"no\"\nPELOR_DBG_MOD_ALL=DBG\n");
        static bool sys_mounted = mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
        ASSERT_TRUE(sys_mounted);
        if (access("/sys/class/net/mavoinat0", F_OK) != 0) {
            ASSERT_EQ(system("ip link add mavoinat0 type bridge && ip link set mavoinat0 up"), 0);
        }
        unlink("/usr/lib/mavo/bin/brctl");
        ASSERT_EQ(symlink("/usr/sbin/brctl", "/usr/lib/mavo/bin/brctl"), 0);
        write_file("/usr/lib/mavo/bin/iptables_wrapper.sh",
                   read_file(std::string(PELOR_TEST_FAKES_SRC) + "/iptables_wrapper.sh"), 0755);
        pelor_test::install_fake("mavo-tap-control");
        const MAVO::Mc_user& account = MAVO::Mc_user::get();
        for (const std::string& d : {H + "/mavo-orgs", qemu_dir, std::string("/var/run/mavo")})
            ASSERT_EQ(system(("chown -R " + account.name() + " '" + d + "'").c_str()), 0);
        for (int n : {source_node, destination_node}) {
            cms[n] = std::make_unique<svc_itest::Fake_cm>(n, tmp / ("cm-" + std::to_string(n)),
                                                         std::vector<std::string>{"-cm-fixture", cm_dir});
            nodes[n] = std::make_unique<svc_itest::Service>(n, std::vector<std::string>{"-nolaunch"});
            ASSERT_TRUE(nodes[n]->ready()) << svc_itest::read_log(n);
            ASSERT_TRUE(cms[n]->wait_frames("new_server", 1)) << svc_itest::read_log(n);
        }
    }
    void TearDown() override
    {
        if (HasFailure())
            for (int n : {source_node, destination_node}) {
                // Without the periodic samplers' lines: what the desktops and the migration did.
                std::istringstream in(svc_itest::read_log(n));
                std::string line;
                std::cerr << "---- node " << n << " ----\n";
                while (std::getline(in, line))
                    if (line.find("Executing pid") == std::string::npos && line.find("child exited") == std::string::npos &&
                        line.find("sent stats") == std::string::npos && line.find("map_device") == std::string::npos &&
                        line.find("forward events") == std::string::npos && line.find("] D ") == std::string::npos)
                        std::cerr << line << "\n";
            }
        nodes.clear();
        cms.clear();
        Runtime_test::TearDown();
    }
    // A request the node answers nobody for, as the cluster master's operations arrive.
    bool send_unanswered(int n, const std::string& text)
    {
        svc_itest::Raw_client client(n);
        return client.fd() >= 0 && client.send(text) == 0;
    }
    // The desktop's runtime logs through the node's standard error, so the lines are in the node's log.
    bool node_logged(int n, const std::string& text, std::chrono::milliseconds timeout = 60s)
    {
        return svc_itest::log_has(n, text, timeout);
    }
    std::vector<std::string> hmp()
    {
        std::vector<std::string> out;
        std::istringstream in(try_read_file(qemu_dir + "/hmp.txt").value_or(""));
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
    // `lines` appear in the monitor's record in this order (other lines may come between).
    bool hmp_in_order(const std::vector<std::string>& lines)
    {
        auto h = hmp();
        auto at = h.begin();
        for (auto& l : lines) {
            at = std::find(at, h.end(), l);
            if (at == h.end())
                return false;
            ++at;
        }
        return true;
    }

    // The node reports the guest as its agent described it, with SPICE and VNC available.
    bool reports_guest(int n)
    {
        return pelor_test::wait_until(
            [&] {
                for (const std::string& f : cms[n]->frames("desktop_status"))
                    if (f.find("computer_name: PELOR-MIGRANT\n") != std::string::npos &&
                        f.find("ipv4addr: 10.0.2.15\n") != std::string::npos)
                        return true;
                return false;
            },
            60s);
    }

    std::string d1;
    std::map<int, std::unique_ptr<svc_itest::Fake_cm>> cms;
    std::map<int, std::unique_ptr<svc_itest::Service>> nodes;
};

}  // namespace

TEST_F(TwoNodes, ProtocolOneMovesTheDesktopAndResumesItOnTheDestination)
{
    // The guest's agent greets the runtime, says which protocols are up, reports the guest
    // and polls; it is still polling when the guest moves.
    write_file(qemu_dir + "/guest-script",
               "1 -> 1\nS\np 36 -> 1\n"
               "# guest_cmd: status\\nipaddr: 10.0.2.15\\ncomputer_name: PELOR-MIGRANT\\nguest_state: 341\\n -> 1\n"
               "L -> 1\nevery 300 q -> 1 ; Q -> 1\n");
    // The desktop runs on the source node.
    const svc_itest::Reply launched = svc_itest::call(
        source_node, "mavo_cmd: launch_desktop\nrsvp: true\nusername: alice\ndesktop: d1\nhome: /home/alice\n");
    ASSERT_EQ(launched.rc, 0) << launched.text;
    const pid_t source_runtime = pid_t(launched.map.as_int("pid"));
    ASSERT_TRUE(cms[source_node]->wait_frames("desktop_status", 1, 60s));
    ASSERT_TRUE(pelor_test::wait_until([&] { return hmp_in_order({"info block"}); }, 60s));
    ASSERT_TRUE(reports_guest(source_node)) << try_read_file(qemu_dir + "/guest-answers.txt").value_or("");

    // Both nodes share one network namespace here: the incoming desktop's tap needs a name of
    // its own (on two hosts each node has its own "tap-alice-d1").
    extra_session_info("{\"advance\": {\"server_ha\": true, \"vm_ha\": 2}, \"nic2\": \"tap-alice-d1m\"}", "");

    // The cluster master asks the destination to prepare: the incoming runtime is launched.
    ASSERT_TRUE(send_unanswered(destination_node, "mavo_cmd: start_migrate_prepare\nusername: alice\ndesktop: d1\ntaskid: 7\n"
                              "migrate_dest_ip: 127.0.0.1\nmigrate_source_ip: 127.0.0.2\n"));
    const std::string args = "args=-T 5 alice d1 -A 22345 -g 7#127.0.0.2#127.0.0.1\n";
    ASSERT_TRUE(pelor_test::wait_until(
        [&] { return svc_itest::fake_log("pelor").find(args) != std::string::npos; }, 30s))
        << svc_itest::fake_log("pelor");
    Incoming_listener listener(22345);

    // The destination announces itself to its cluster master, with the exact lines.
    ASSERT_TRUE(cms[destination_node]->wait_frames("start_migrate", 1, 90s));
    const std::string announce = cms[destination_node]->frames("start_migrate")[0];
    EXPECT_EQ(announce.substr(0, announce.find("pid: ")), "mavo_route: cm\nmavo_cmd: start_migrate\n");
    EXPECT_NE(announce.find("\nusername:alice\ndesktop:d1\ntaskid:7\nmigrate_dest_ip:127.0.0.1\n"
                            "migrate_dest_port:22345\nmigrate_source_ip:127.0.0.2\n"),
              std::string::npos)
        << announce;

    // Relayed to the source, the transfer starts with the exact monitor commands, completes,
    // and the source reports it and ends.
    ASSERT_TRUE(send_unanswered(source_node, "mavo_cmd: start_migrate\nusername: alice\ndesktop: d1\nmigrate_dest_ip: 127.0.0.1\n"
                              "migrate_dest_port: 22345\ntaskid: 7\nmigrate_source_ip: 127.0.0.2\n"));
    ASSERT_TRUE(pelor_test::wait_until(
        [&] {
            return hmp_in_order({"migrate_set_capability auto-converge on",
                                 "migrate_set_parameter cpu-throttle-initial 40",
                                 "migrate_set_parameter cpu-throttle-increment 20", "migrate -d tcp:127.0.0.1:22345"});
        },
        60s))
        << try_read_file(qemu_dir + "/hmp.txt").value_or("");
    ASSERT_TRUE(cms[source_node]->wait_frames("migrate_progress", 1, 60s));
    const std::string done = cms[source_node]->frames("migrate_progress").back();
    EXPECT_NE(done.find("\nresult:completed\nmigrate_progress:100\n"), std::string::npos) << done;
    EXPECT_TRUE(pelor_test::wait_until([&] { return !svc_itest::alive(source_runtime); }, 60s));
    EXPECT_TRUE(std::filesystem::exists(d1 + "/USER.IMG")) << "the images stay for the destination";
    // The source wrote its display's port file at its start; the destination writes its own at the end.
    const std::string vncport = d1 + "/.vncport";
    unlink(vncport.c_str());

    // The destination reports while it waits; the cluster master's answers and the end.
    ASSERT_TRUE(cms[destination_node]->wait_frames("dst_migrate_progress", 1, 60s));
    ASSERT_TRUE(send_unanswered(destination_node, "mavo_cmd: migrate_status\nusername: alice\ndesktop: d1\nprogress: 100\n"
                                                "result: completed\ntaskid: 7\n"));
    ASSERT_TRUE(send_unanswered(destination_node, "mavo_cmd: finish_migrate\nusername: alice\ndesktop: d1\n"
                                                "migrate_dest_ip: 127.0.0.1\nmigrate_source_ip: 127.0.0.2\ntaskid: 7\n"
                                                "result: completed\n"));
    EXPECT_TRUE(node_logged(destination_node, "finish_migrate send SIGUSR1 to pid:"));
    EXPECT_TRUE(pelor_test::wait_until([&] { return hmp_in_order({"migrate -d tcp:127.0.0.1:22345", "cont"}); }, 60s))
        << try_read_file(qemu_dir + "/hmp.txt").value_or("");
    EXPECT_TRUE(node_logged(destination_node, "migrate desktop:alice:d1 from 127.0.0.2 to 127.0.0.1 success"));
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return try_read_file(vncport).value_or("").find("vncport=5900") != std::string::npos; }, 30s));

    // The destination knew nothing of the guest: its answer to the agent's poll makes the agent
    // greet it again, and the desktop is what it was on the source: its name, address and
    // state reported to the cluster master, and its protocols there for a broker's wait.
    EXPECT_TRUE(node_logged(destination_node, "CG: send guest should reconnect status"));
    ASSERT_TRUE(reports_guest(destination_node)) << try_read_file(qemu_dir + "/guest-answers.txt").value_or("");
    std::smatch m;
    const std::string log = svc_itest::read_log(destination_node);
    ASSERT_TRUE(std::regex_search(log, m, std::regex("adding dt observer for pelor-runtime/([0-9]+)")));
    const svc_itest::Reply waited =
        svc_itest::call(destination_node, "mavo_cmd: wait_for_protocol_availability\nrsvp: true\nusername: alice\n"
                                          "desktop: d1\nprotocol: SPICE\npid: " + m[1].str() + "\n");
    EXPECT_EQ(waited.rc, 0) << waited.text;
}
