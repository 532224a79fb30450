// Branch synchronisers' channels and the "show" report, on the in-process service.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "mavo/err.h"
#include "svc_server.h"

namespace {

class Channels : public svc_test::Server {
protected:
    // Every frame the cluster master has got so far.
    std::vector<std::string> cm_frames()
    {
        std::vector<std::string> out;
        while (auto f = cm_frame())
            out.push_back(*f);
        return out;
    }
    std::string registration(const std::string& cluster, const std::string& server)
    {
        return "mavo_cmd: branch_register\ncluster: " + cluster + "\nserver: " + server + "\ndbg.log_level: dbg\n";
    }
};

}  // namespace

// A second synchroniser takes branch B over: the first is told to terminate with the new
// server, the registration moves and goes to the cluster master; a repeat on the same
// connection changes nothing and is not forwarded.
TEST_F(Channels, RegistrationTakeOverAndRepeat)
{
    link_cm();
    int first = connect(), second = connect();
    send(first, registration("B", "10.0.0.1"));
    EXPECT_EQ(svc.branches_connected.at("B"), first);
    EXPECT_EQ(cm_frames(), std::vector<std::string>{registration("B", "10.0.0.1")});
    EXPECT_FALSE(answer(first));

    send(second, registration("B", "10.0.0.2"));
    EXPECT_EQ(answer(first), "terminate_connection: true\nserver: 10.0.0.2\n");
    EXPECT_EQ(svc.branches_connected.at("B"), second);
    EXPECT_EQ(cm_frames(), std::vector<std::string>{registration("B", "10.0.0.2")});

    {
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        send(second, registration("B", "10.0.0.2"));
        EXPECT_EQ(log.count("registered branch"), 0);
    }
    EXPECT_TRUE(cm_frames().empty());
    EXPECT_FALSE(answer(second));

    send(second, "mavo_cmd: branch_register\nserver: x\n");
    auto refused = answer(second);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("mavo_error: -85"), std::string::npos);

    // Every registered synchroniser is pinged; a released one is deregistered.
    svc.ping_branches();
    EXPECT_EQ(answer(second), "mavo_cmd: ping\ndbg.log_level: dbg\n");
    EXPECT_FALSE(answer(first));
    svc.release_sfd(second, true);
    EXPECT_TRUE(svc.branches_connected.empty());
    EXPECT_EQ(cm_frames(), std::vector<std::string>{"mavo_cmd: branch_register\ncluster: B\nderegister: true\n"});
}

// Requests routed to a branch: to its synchroniser when registered here; from the cluster
// master for an unknown branch an "Image Op Status" event; from a local program to the cluster
// master, or -107 with the link down.
TEST_F(Channels, RoutingToBranches)
{
    int sync = connect(), local = connect();
    send(sync, registration("B", "s"));
    const std::string request = "mavo_cmd: sync_image\nmavo_route: branch\ncluster: B\nop_id: 7\n";
    send(local, request);
    EXPECT_EQ(answer(sync), request);
    EXPECT_EQ(answer(local), "");

    // From the cluster master: no answer to anyone, an event instead.
    uint32_t before = svc.events.storage()->n;
    MAVO::Util::Map from_cm;
    from_cm.parse("mavo_cmd: sync_image\nmavo_route: branch\ncluster: C\nop_id: 42\n");
    EXPECT_EQ(svc.mavo_route(0, from_cm), 0);
    ASSERT_EQ(svc.events.storage()->n, before + 1);
    std::ostringstream all;
    uint64_t last = 0;
    svc.events.serialize(all, false, last);
    std::string text = all.str();
    text = text.substr(text.rfind("Image Op Status|"));
    EXPECT_EQ(text.substr(text.find("|info|")),
              "|info|op_id=42|progress=100|error_code=107|dbg.error='" +
                  std::string(pelor_err_to_str(-PELOR_ERR_NOT_CONNECTED)) + "'|dbg.branch=C|dbg.from=pelorprod\n");
    EXPECT_FALSE(answer(sync));

    // Local, unknown branch, link down.
    send(local, "mavo_cmd: sync_image\nmavo_route: branch\ncluster: C\n");
    auto down = answer(local);
    ASSERT_TRUE(down);
    EXPECT_NE(down->find("mavo_error: -107"), std::string::npos);
    // Link up: the cluster master gets the request to route it on.
    link_cm();
    send(local, "mavo_cmd: sync_image\nmavo_route: branch\ncluster: C\n");
    EXPECT_EQ(answer(local), "");
    EXPECT_EQ(cm_frames(), std::vector<std::string>{"mavo_cmd: sync_image\nmavo_route: branch\ncluster: C\n"});
}
