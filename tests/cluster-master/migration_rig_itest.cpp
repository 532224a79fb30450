// A live migration through the real mavocmd in the sandbox, between nodes in namespaces of their
// own: the source, the destination and a bystander play their parts by hand over their links,
// the operator types the commands on the command socket, and the console's events reach the
// local node (the stand-in node service records them).
#include <gtest/gtest.h>

#include "node_rig.h"

using namespace cm_test;
using namespace std::chrono_literals;

namespace {

class Migration_rig : public Node_rig {
protected:
    // The nodes report nothing beyond joining: the health check must not take them offline.
    Migration_rig() { cm_timeout = 300; }
};

std::string keys(const std::string& desktop, const std::string& more)
{
    return "username: alice\ndesktop: " + desktop + "\nmigrate_source_ip: 10.78.0.11\n" + more;
}

TEST_F(Migration_rig, FirstProtocolBetweenTwoNodesWithABystander)
{
    pelor_test::Node_ns n1("cmn1", bridge, "10.78.0.11/24", cm_ip);
    pelor_test::Node_ns n2("cmn2", bridge, "10.78.0.12/24", cm_ip);
    pelor_test::Node_ns n3("cmn3", bridge, "10.78.0.13/24", cm_ip);
    auto src = join(n1, "u-n1");
    auto dst = join(n2, "u-n2");
    auto by = join(n3, "u-n3");
    ASSERT_TRUE(src && dst && by && src->ok() && dst->ok() && by->ok());
    const std::string desktop = "d-u-n1";
    Cmd_client operator_link(sock);

    EXPECT_EQ(R"({"username":"alice" "desktop":"d-u-n1" "result":"notstart" "progress":"0"})",
              operator_link.ask("get_migrate_progress alice " + desktop));
    EXPECT_EQ(R"({"result":"success"})", operator_link.ask("do_migrate alice " + desktop + " u-n2 t1"));
    auto prepare = dst->recv_cmd("start_migrate_prepare");
    ASSERT_TRUE(prepare) << cm_log(instance);
    EXPECT_EQ("t1", (*prepare)["taskid"]);
    EXPECT_EQ("10.78.0.12", (*prepare)["migrate_dest_ip"]);
    EXPECT_EQ("10.78.0.11", (*prepare)["migrate_source_ip"]);

    // The bystander's claim is dropped before the destination's arrives.
    ASSERT_TRUE(by->send("mavo_cmd: start_migrate\n" +
                         keys(desktop, "migrate_dest_ip: 10.78.0.13\nmigrate_dest_port: 4444\ntaskid: t1\n")));
    ASSERT_TRUE(by->sent_so_far());
    ASSERT_TRUE(dst->send("mavo_cmd: start_migrate\n" +
                          keys(desktop, "migrate_dest_ip: 10.78.0.12\nmigrate_dest_port: 49152\ntaskid: t1\n")));
    auto start = src->recv_cmd("start_migrate");
    ASSERT_TRUE(start) << cm_log(instance);
    EXPECT_EQ("10.78.0.12", (*start)["migrate_dest_ip"]);
    EXPECT_EQ("49152", (*start)["migrate_dest_port"]);
    EXPECT_TRUE(log_has(instance, "refusing start_migrate of alice:d-u-n1 from 10.78.0.13"));

    for (const char* step : {"result: inprogress\nmigrate_progress: 50\n", "result: completed\nmigrate_progress: 100\n"})
        ASSERT_TRUE(src->send("mavo_cmd: migrate_progress\n" + std::string(step) +
                              keys(desktop, "migrate_dest_ip: 10.78.0.12\ntaskid: t1\n")));
    auto finish = dst->recv_cmd("finish_migrate");
    ASSERT_TRUE(finish) << cm_log(instance);
    EXPECT_EQ("completed", (*finish)["result"]);
    const std::string text = "|info|taskid=t1|username=alice|desktop=d-u-n1|progress=";
    const std::string ips = "|migrate_source_ip=10.78.0.11|migrate_dest_ip=10.78.0.12";
    EXPECT_TRUE(received_has("queue_event", text + "50|result=inprogress" + ips)) << received("queue_event");
    EXPECT_TRUE(received_has("queue_event", text + "100|result=completed" + ips));
    EXPECT_NE(std::string::npos, received("queue_event").find("event: session migrate|"));
    EXPECT_EQ(R"({"username":"alice" "desktop":"d-u-n1" "result":"completed" "progress":"100"})",
              operator_link.ask("get_migrate_progress alice " + desktop));
}

}  // namespace
