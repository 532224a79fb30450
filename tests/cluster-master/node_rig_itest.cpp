// The real mavocmd's node membership and health on a cluster in the sandbox: the cluster master
// holds 10.78.0.1 on the bridge "cmbr0", the local node is the stand-in node service (recording
// what the cluster master sends it), and every other node lives in namespaces of its own
// (pelor_test::Node_ns: own /var/run/mavo, /var/lib/mavo, /var/log/mavo, the service home
// shared) behind a veth into the bridge. A node switched off is its veth down.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node_rig.h"

using namespace cm_test;

namespace {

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
    // Its record stays, not online, its desktop listed as last reported; the link stays open.
    EXPECT_NE(std::string::npos, hello().find("servers: 2 (1 online)  sessions: 1")) << hello();
    EXPECT_FALSE(link->closed(200ms));
}

TEST_F(Node_rig, SwitchedOffNodeIsCountedLostAndHelloAnswersMeanwhile)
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
    // Offline, its desktop still listed: it may run on, cut from here only.
    ASSERT_TRUE(pelor_test::wait_until([&] { return hello().find("servers: 3 (2 online)  sessions: 2") != std::string::npos; },
                                       20s, 100ms))
        << hello();
    EXPECT_EQ(0, count_of(cm_log(instance), "10.78.0.11 has not reported in since"))
        << "a switched-off node is not the silent one";
    EXPECT_EQ(std::string::npos, received("start_ha").find("pubaddr: 10.78.0.12\n"));
}

// The real node service on a node of its own: it finds the cluster master's address in the
// shared service home, registers over its namespace's link, keeps its node online by reporting
// (about every 10 s while idle, against the cluster master's 25-second timeout), and once its
// veth is down it is counted lost like any switched-off node.
class Node_rig_real : public Node_rig {
protected:
    Node_rig_real() { cm_timeout = 25; }
};

TEST_F(Node_rig_real, NodeServiceRegistersStaysOnlineAndIsCountedLostWhenSwitchedOff)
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
    EXPECT_TRUE(pelor_test::wait_until([&] { return hello().find("servers: 2 (1 online)") != std::string::npos; }, 20s,
                                       100ms))
        << hello();
    kill(-pelorprod.pid(), SIGKILL);
}

}  // namespace
