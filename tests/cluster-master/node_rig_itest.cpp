// The real mavocmd's node membership and health on a cluster in the sandbox: the cluster master
// holds 10.78.0.1 on the bridge "cmbr0", the local node is the stand-in node service (recording
// what the cluster master sends it), and every other node lives in namespaces of its own
// (pelor_test::Node_ns: own /var/run/mavo, /var/lib/mavo, /var/log/mavo, the service home
// shared) behind a veth into the bridge. A node switched off is its veth down.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "cm_test_util.h"
#include "device_ns.h"
#include "test_node.h"

using namespace cm_test;

namespace {

constexpr int instance = 3;
const int port = MAVO::get_mavocmd_port(instance);
const std::string sock = MAVO::get_mavocmd_socket(instance);
const std::string bridge = "cmbr0";
const std::string cm_ip = "10.78.0.1";
const std::string storage_dir = "/var/lib/mavo/fake-storage-ip/";

// The cluster master runs as the service account and its programs write to /dev/null; where
// the machine's is not writable for everyone (a container's, say), the sandbox gets one that is.
void writable_dev_null()
{
    if (access("/dev/null", W_OK) == 0 && pelor_test::run_in_child([] {
            return setuid(pelor_test::service_uid()) == 0 && access("/dev/null", W_OK) == 0 ? 0 : 1;
        }) == 0)
        return;
    pelor_test::Temp_dir dir("dev-null");
    ASSERT_EQ(0, mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "mode=0755"));
    std::string node = dir / "null";
    ASSERT_EQ(0, mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)));
    ASSERT_EQ(0, chmod(node.c_str(), 0666));
    ASSERT_EQ(0, mount(node.c_str(), "/dev/null", nullptr, MS_BIND, nullptr));
    umount2(dir.path().c_str(), MNT_DETACH);
}

class Node_rig : public ::testing::Test {
protected:
    void SetUp() override
    {
        writable_dev_null();
        pelor_test::Node_ns::ensure_bridge(bridge, cm_ip + "/24");
        prepare_node("PELOR_MAVO_PUBADDR=" + cm_ip + "\nMAVOCMD_SERVER_TIMEOUT=" + std::to_string(cm_timeout) + "\n");
        for (const char* dir : {"/.mavo", "/logs"}) {
            std::string d = pelor_test::service_home() + dir;
            mkdir(d.c_str(), 0755);
            ASSERT_EQ(0, chown(d.c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
        }
        // Each test's own log and record, also when several run in one process.
        unlink(MAVO::get_mavocmd_log(instance).c_str());
        std::filesystem::remove_all(rec);
        mkdir(rec.c_str(), 0755);
        pelor_test::write_file("/usr/lib/mavo/bin/mavo-common-cli.sh",
                               pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/mavo-common-cli.sh"), 0755);
        svc = start_fake_svc(instance, {"-cm", "127.0.0.1:" + std::to_string(port), "-record", rec});
        cm = start_mavocmd({"-test", std::to_string(instance)});
        ASSERT_TRUE(log_has(instance, "Checking if CM is enabled on this server (will block if not)"));
        role = grant_role(instance);
        ASSERT_TRUE(log_has(instance, "(local service)")) << cm_log(instance);
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::string log = cm_log(instance);
            std::cerr << "---- end of the cluster master's log ----\n" << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
        }
    }

    // The node's link to the cluster master, made in the node's network namespace from its
    // address; registered and reporting one desktop (so ready, and watched by the health check).
    std::unique_ptr<Test_node> join(const pelor_test::Node_ns& node, const std::string& uuid)
    {
        std::unique_ptr<Test_node> link;
        EXPECT_TRUE(node.in_net([&] { link = std::make_unique<Test_node>(node.ip(), cm_ip, port); }));
        EXPECT_TRUE(link && link->ok());
        if (!link || !link->ok())
            return link;
        EXPECT_TRUE(link->send(Test_node::new_server(node.ip(), uuid)));
        EXPECT_TRUE(link->recv_cmd("send_desktop_status"));
        EXPECT_TRUE(link->send("mavo_cmd: desktop_status\n__SPLIT__0\nusername: alice\ndesktop: d-" + uuid + "\nflags: 2\n"));
        EXPECT_TRUE(log_has(instance, node.ip() + " is now ready")) << cm_log(instance);
        return link;
    }
    // What the local node received from the cluster master as `cmd`, every message joined.
    std::string received(const std::string& cmd)
    {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(rec))
            if (e.path().filename().string().find("-cm-" + cmd) != std::string::npos)
                all += pelor_test::try_read_file(e.path()).value_or("") + "\n";
        return all;
    }
    bool received_has(const std::string& cmd, const std::string& part, std::chrono::seconds timeout = 60s)
    {
        return pelor_test::wait_until([&] { return received(cmd).find(part) != std::string::npos; }, timeout, 50ms);
    }
    std::string hello()
    {
        Cmd_client c(sock);
        return c.ask("hello");
    }

    int cm_timeout = 2;  // seconds; set before SetUp
    const std::string rec = "/var/lib/mavo/svc-record";
    Child svc, cm;
    std::unique_ptr<Svc_link> role;
};

TEST_F(Node_rig, SilentNodeIsTakenOfflineAndHighAvailabilityAskedAtTheLocalNode)
{
    pelor_test::Node_ns node("cmn1", bridge, "10.78.0.11/24", cm_ip);
    auto link = join(node, "u-n1");
    ASSERT_TRUE(link && link->ok());

    // It stays connected and reachable but reports nothing past the 2-second timeout.
    EXPECT_TRUE(received_has("queue_event", "|warn|host_uuid=u-n1|message=offline_automatically"))
        << received("queue_event") << cm_log(instance);
    EXPECT_NE(std::string::npos, received("queue_event").find("event: Server Offline|"));
    ASSERT_TRUE(received_has("start_ha", "pubaddr: 10.78.0.11\n")) << cm_log(instance);
    EXPECT_NE(std::string::npos, received("start_ha").find("uuid: u-n1\n"));
    // Its record stays, not online, its desktop gone; the link stays open.
    EXPECT_NE(std::string::npos, hello().find("servers: 2 (1 online)  sessions: 0"));
    EXPECT_FALSE(link->closed(200ms));
}

TEST_F(Node_rig, SwitchedOffNodeIsErasedAndHelloAnswersMeanwhile)
{
    pelor_test::Node_ns node("cmn1", bridge, "10.78.0.11/24", cm_ip);
    pelor_test::Node_ns other("cmn2", bridge, "10.78.0.12/24", cm_ip);
    auto link = join(node, "u-n1");
    ASSERT_TRUE(link && link->ok());
    auto other_link = join(other, "u-n2");
    ASSERT_TRUE(other_link && other_link->ok());
    // Both keep reporting: the other node stays out of the test, and the first one's reports
    // stop arriving only once its veth is down.
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop) {
            for (auto* l : {link.get(), other_link.get()})
                l->send("mavo_cmd: server_update\nloadavg: 0.1\n");
            std::this_thread::sleep_for(300ms);
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join()
        {
            stop = true;
            t.join();
        }
    } join_reporter{stop, reporter};
    // The storage helper (run as the service account) holds on while the test looks; it then
    // answers nothing.
    pelor_test::write_file(storage_dir + "10.78.0.11.hold", "");
    ASSERT_EQ(0, chown(storage_dir.c_str(), pelor_test::service_uid(), pelor_test::service_gid()));

    ASSERT_TRUE(node.set_link(false));
    ASSERT_TRUE(pelor_test::wait_until([&] { return access((storage_dir + "10.78.0.11.asked").c_str(), F_OK) == 0; }, 60s,
                                       100ms))
        << cm_log(instance);
    // The management address did not answer; the cluster master serves commands meanwhile and
    // still counts the node.
    EXPECT_NE(std::string::npos, hello().find("servers: 3 (3 online)  sessions: 2"));
    unlink((storage_dir + "10.78.0.11.hold").c_str());

    ASSERT_TRUE(received_has("start_ha", "pubaddr: 10.78.0.11\n")) << cm_log(instance);
    EXPECT_TRUE(log_has(instance, "10.78.0.11 netword unreachable, considered node already power off"));
    EXPECT_TRUE(log_has(instance, "10.78.0.11 storage ip is null"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return hello().find("servers: 2 (2 online)  sessions: 1") != std::string::npos; },
                                       20s, 100ms))
        << hello();
    EXPECT_EQ(0, count_of(cm_log(instance), "10.78.0.11 has not reported in since"))
        << "a switched-off node is erased, not taken offline";
    EXPECT_EQ(std::string::npos, received("start_ha").find("pubaddr: 10.78.0.12\n"));
}

// The real node service on a node of its own: it finds the cluster master's address in the
// shared service home, registers over its namespace's link, keeps its node online by reporting
// (about every 10 s while idle, against the cluster master's 25-second timeout), and once its
// veth is down it is erased like any switched-off node.
class Node_rig_real : public Node_rig {
protected:
    Node_rig_real() { cm_timeout = 25; }
};

TEST_F(Node_rig_real, NodeServiceRegistersStaysOnlineAndIsErasedWhenSwitchedOff)
{
    std::string dbaddress = pelor_test::service_home() + "/.mavo-local/dbaddress";
    pelor_test::write_file(dbaddress, "PELOR_MAVO_CMADDR=\"" + cm_ip + "\"\n");
    ASSERT_EQ(0, chown(dbaddress.c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
    pelor_test::Node_ns node("cmn3", bridge, "10.78.0.13/24", cm_ip);
    const std::string pubaddr = "mavo-stress-" + std::to_string(instance) + ".10.78.0.13";
    Child pelorprod(node.spawn([&]() -> int {
        pelor_test::write_file("/var/lib/mavo/settings.node",
                               "PELOR_MC_USER=" + pelor_test::service_user() +
                                   "\nPELOR_MAVO_PUBADDR=10.78.0.13\nPELOR_DBG_NO_KVM_CHECK=1\nPELOR_DBG_MOD_ALL=INFO\n");
        pelor_test::write_file("/var/lib/mavo/storage_info", "local|ok|disk0\n");
        setsid();
        int out = open("/var/log/mavo/pelorprod.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        exec_args({std::string(PELOR_TEST_BINARY_DIR) + "/src/node-service/pelorprod", "-nodaemonize", "-nolaunch",
                   "-test", std::to_string(instance)});
    }));
    auto node_log = [&] {
        return pelor_test::try_read_file(node.path(MAVO::Svc::get_log(instance))).value_or("") +
               pelor_test::try_read_file(node.path("/var/log/mavo/pelorprod.out")).value_or("");
    };
    ASSERT_TRUE(log_has(instance, "new server at id", 2, 60s)) << cm_log(instance) << node_log();
    EXPECT_TRUE(log_has(instance, pubaddr + " is now ready", 1, 60s)) << cm_log(instance) << node_log();
    ASSERT_TRUE(pelor_test::wait_until([&] { return hello().find("servers: 2 (2 online)") != std::string::npos; }, 30s,
                                       100ms))
        << hello();
    // Reporting, it outlives the timeout and the health checks (one every 5 s) within it:
    // never taken offline, so never brought online again.
    int updates = count_of(cm_log(instance), "updating 1#" + pubaddr);
    EXPECT_TRUE(log_has(instance, "updating 1#" + pubaddr, updates + 3, 90s)) << cm_log(instance);
    EXPECT_NE(std::string::npos, hello().find("servers: 2 (2 online)"));
    EXPECT_EQ(std::string::npos, received("start_ha").find(pubaddr));
    EXPECT_EQ(1, count_of(cm_log(instance), pubaddr + " is now ready"));

    ASSERT_TRUE(node.set_link(false));
    // The timeout, the next check and the ping's wait.
    ASSERT_TRUE(received_has("start_ha", "pubaddr: " + pubaddr + "\n", 120s)) << cm_log(instance);
    EXPECT_TRUE(log_has(instance, pubaddr + " netword unreachable, considered node already power off"));
    EXPECT_TRUE(pelor_test::wait_until([&] { return hello().find("servers: 1 (1 online)") != std::string::npos; }, 20s,
                                       100ms))
        << hello();
    kill(-pelorprod.pid(), SIGKILL);
}

}  // namespace
