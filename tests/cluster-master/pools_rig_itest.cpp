// Desktop pools on the real mavocmd with two nodes in namespaces of their own (the rig of
// node_rig.h): the pool tables and gold in the shared service home are deployed by the library,
// the nodes get the launches over their veths and drive the instances by their reports, one
// node restarts under a new iteration, and the "pools" command shows where everything is.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "node_rig.h"
#include "pool_home.h"

using namespace cm_test;

namespace {

class Pools_rig : public Node_rig {
protected:
    Pools_rig()
    {
        // Nodes report only when the test makes them, so they must outlive its waits.
        cm_timeout = 300;
        settings_extra = "MAVO_POOL_REPLENISH_DELAY=1\n";
    }
    // The gold in the organisations' tree: the cluster master's account sees it at start.
    void before_start() override
    {
        make_pool_home(H);
        pelor_test::write_file(H + "/.mavo/settings.p1", "MAVO_POOL_NOTE=\"x\"\n");
        // The cluster master deploys the pool's desktop as the service account.
        for (const auto& e : std::filesystem::recursive_directory_iterator(H))
            ASSERT_EQ(0, lchown(e.path().c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
    }
    // Load and capacity as a node service reports them, with the pool's storage online.
    static void ready(Test_node& n, double loadavg)
    {
        const std::string report = "mavo_cmd: server_update\nloadavg: " + std::to_string(loadavg) +
                                   "\nmax_sessions: 10\nmem_threshold: 90\nmem_util: 10\nmem_total: 1000\nmem_used: 100\n";
        ASSERT_TRUE(n.send(report));
        ASSERT_TRUE(n.send(report));
        ASSERT_TRUE(n.send("mavo_cmd: storage_info_update\nstorage_info: Local|online|ZUzozozo#\n"));
        ASSERT_TRUE(n.send("mavo_cmd: desktop_status\nis_full: true\n"));
        // One link's requests are served in order: answered, the reports are in.
        ASSERT_TRUE(n.send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"));
        ASSERT_TRUE(n.recv_cmd("get_cm_nodes_ads"));
    }
    // "pools" on a verbose connection: the instances listed too.
    std::string pools()
    {
        Cmd_client c(sock);
        c.ask("verbose on");
        return c.ask("pools");
    }
    bool pools_has(const std::string& part)
    {
        return pelor_test::wait_until([&] { return pools().find(part) != std::string::npos; }, 60s, 100ms);
    }

    const std::string H = pelor_test::service_home();
};

TEST_F(Pools_rig, NodesRunThePoolsInstancesAndTheListingShowsThem)
{
    pelor_test::Node_ns na("cmp1", bridge, "10.78.0.21/24", cm_ip);
    pelor_test::Node_ns nb("cmp2", bridge, "10.78.0.22/24", cm_ip);
    auto a = join(na, "u-p1", "iter: 1\n");
    ASSERT_TRUE(a && a->ok());
    auto b = join(nb, "u-p2", "iter: 1\n");
    ASSERT_TRUE(b && b->ok());
    ASSERT_NO_FATAL_FAILURE(ready(*a, 0.1));
    ASSERT_NO_FATAL_FAILURE(ready(*b, 2.0));
    // The pool appears once both nodes are placeable. The first launch goes to the idler node;
    // once it is busy, the next one to the other (the 10-second interval leaves the reports
    // ample time).
    write_pooltab(H, "pool1\tgold1\tp1\t-\t2\t10\t-\n", 1700000000);
    auto launch = a->recv_cmd("launch_desktop", 60s);
    ASSERT_TRUE(launch) << pools();
    EXPECT_EQ("pool-mgr", (*launch)["username"]);
    EXPECT_EQ("pool1", (*launch)["desktop"]);
    EXPECT_EQ("1", (*launch)["pool_instance"]);
    EXPECT_EQ("600", (*launch)["id"]);
    ASSERT_NO_FATAL_FAILURE(ready(*a, 5.0));
    ASSERT_NO_FATAL_FAILURE(ready(*b, 0.1));
    launch = b->recv_cmd("launch_desktop", 60s);
    ASSERT_TRUE(launch) << cm_log(instance);
    EXPECT_EQ("2", (*launch)["pool_instance"]);
    EXPECT_EQ("601", (*launch)["id"]);
    EXPECT_TRUE(pools_has("   pool1/1.600 (Starting) on 10.78.0.21\n   pool1/2.601 (Starting) on 10.78.0.22\n"))
        << pools();

    // A's is up at once; B's starts, then its guest says it is ready.
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("pool-mgr", "pool1/1", 8, "id: 600\n")));
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\n" + record("pool-mgr", "pool1/2", 0, "id: 601\n")));
    EXPECT_TRUE(pools_has("pool1/2.601 (Started) on 10.78.0.22\n")) << pools();
    ASSERT_TRUE(b->send("mavo_cmd: set_pool_instance_state\nid: 601\ndesktop: pool1/2\nstate: available\n"));
    ASSERT_TRUE(pools_has(" currently running:       2\n\n   Available: 2\n\n"
                          "   pool1/1.600 (Available) on 10.78.0.21\n   pool1/2.601 (Available) on 10.78.0.22\n"))
        << pools();

    // Bob is referred to the first available instance; B relays his lookup.
    ASSERT_TRUE(b->send("mavo_route: cm\nmavo_cmd: get_referral\nrsvp: true\nsvc_id: 77\nusername: bob\ndesktop: "
                        "pool1\nprotocol: SPICE\n"));
    auto referral = b->recv_cmd("get_referral");
    ASSERT_TRUE(referral) << cm_log(instance);
    EXPECT_EQ(0, referral->as_int("mavo_error"));
    EXPECT_EQ("1", (*referral)["instance"]);
    EXPECT_EQ("10.78.0.21", (*referral)["pubaddr"]);
    ASSERT_TRUE(b->send("mavo_route: cm\nmavo_cmd: pool_instance_lookup\nrsvp: true\nsvc_id: 9\nusername: bob\n"
                        "desktop: pool1\n"));
    auto lookup = b->recv_cmd("pool_instance_lookup");
    ASSERT_TRUE(lookup) << cm_log(instance);
    EXPECT_TRUE(lookup->as_bool("mavo_response"));
    EXPECT_EQ("9", (*lookup)["svc_id"]);
    EXPECT_EQ("1", (*lookup)["instance"]);
    EXPECT_TRUE(pools_has("   pool1/1.600 (Assigned) on 10.78.0.21, assigned to bob, assigned at ")) << pools();

    // Shrunk to 1, the pool aborts B's instance, the one not assigned.
    write_pooltab(H, "pool1\tgold1\tp1\t-\t1\t10\t-\n", 1700000001);
    auto abort = b->recv_cmd("session_terminate", 60s);
    ASSERT_TRUE(abort) << cm_log(instance);
    EXPECT_EQ("pool1/2", (*abort)["desktop"]);
    EXPECT_EQ("abort", (*abort)["operation"]);
    EXPECT_EQ("pool resized", (*abort)["reason"]);
    EXPECT_TRUE(pools_has("pool1/2.601 (Abort_initiated) on 10.78.0.22\n")) << pools();

    // B's node service restarts before the desktop ends and reports it still running: aborted
    // again, on the new link.
    std::unique_ptr<Test_node> again;
    ASSERT_TRUE(nb.in_net([&] { again = std::make_unique<Test_node>(nb.ip(), cm_ip, port); }));
    ASSERT_TRUE(again->ok());
    ASSERT_TRUE(again->send(Test_node::new_server(nb.ip(), "u-p2", "iter: 2\n")));
    ASSERT_TRUE(again->recv_cmd("send_desktop_status"));
    ASSERT_TRUE(again->send("mavo_cmd: desktop_status\nis_full: true\n" +
                            record("pool-mgr", "pool1/2", 8, "id: 601\n")));
    abort = again->recv_cmd("session_terminate", 60s);
    ASSERT_TRUE(abort) << cm_log(instance);
    EXPECT_EQ("pool1/2", (*abort)["desktop"]);
    EXPECT_EQ("re-aborting", (*abort)["reason"]);
    EXPECT_TRUE(log_has(instance, "re-aborting pool1/2.601, iter was 1, is now 2")) << cm_log(instance);

    // It ends, and the listing keeps only Bob's.
    ASSERT_TRUE(again->send("mavo_cmd: session_exit\nusername: pool-mgr\ndesktop: pool1/2\nid: 601\n"));
    EXPECT_TRUE(pools_has(" pool size:               1\n")) << pools();
    EXPECT_TRUE(pools_has(" currently running:       1\n\n   Assigned: 1\n\n"
                          "   pool1/1.600 (Assigned) on 10.78.0.21, assigned to bob, assigned at "))
        << pools();
    EXPECT_TRUE(log_has(instance, "pool1/2.601 Terminated --> (gone)")) << cm_log(instance);
}

}  // namespace
