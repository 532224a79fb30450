// A node of a branch cluster: the branch ring delivered through the cluster master in bounded
// batches, and no gold-version report (the branch synchroniser makes it). Branch membership is
// decided once per process, so these tests have a program of their own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "log_capture.h"
#include "mavo/pubaddr.h"
#include "svc_server.h"

namespace {

class Branch_node : public svc_test::Server {
protected:
    static void SetUpTestSuite()
    {
        write_settings();
        pelor_test::write_file(MAVO::Config::branch_settings_path(), "CLOUD_ADDR=\"10.9.9.9\"\n");
        setenv("MAVO_MAX_EVENTS_IN_MSG", "2", 1);
    }
    Branch_node()
    {
        svc.branch_events.set_path(tmp / "branch.dat");
        EXPECT_EQ(svc.branch_events.open_write(), 0);
        svc.our_public_ipaddr = "10.1.2.3";
    }
    std::string head(uint64_t highest)
    {
        return "mavo_cmd: mc_request_branch\nurl: /mc/mavo/addEvents\nmethod: post\ncontent_type: text/xml\n"
               "svc_ipaddr: 10.1.2.3\ndbg.log_level: dbg\nhighest: " +
               std::to_string(highest) + "\n__DATA__\n";
    }
};

}  // namespace

// At most MAVO_MAX_EVENTS_IN_MSG events per delivery, and nothing more until the console
// confirmed them; a rejection sends the same batch again.
TEST_F(Branch_node, BranchRingGoesInBatchesAwaitingEachAcknowledgement)
{
    ASSERT_TRUE(MAVO::Config::is_branch());
    EXPECT_EQ(svc.max_events_in_message, 2);
    uint64_t base = svc.branch_events.storage()->next_id;
    int sfd = connect();
    for (int i = 1; i <= 3; ++i)
        send(sfd, "mavo_cmd: queue_event\nevent: E|" + std::to_string(i) + "|info|n<" + std::to_string(i) + "\n");
    EXPECT_EQ(svc.branch_events.storage()->n, 3u);
    auto ev = [&](int i) {
        return "  <event uid='" + std::to_string(base + i) + "'>E|" + std::to_string(i) + "|info|n&lt;" +
               std::to_string(i) + "</event>\n";
    };
    link_cm();
    svc.forward_events_to_branch_mc();
    const std::string first = head(base + 2) + "<list>\n" + ev(1) + ev(2) + "</list>\n";
    EXPECT_EQ(cm_frame(), first);
    svc.forward_events_to_branch_mc();
    EXPECT_FALSE(cm_frame());

    // Rejected: the same two again at the next delivery.
    send(sfd, "mavo_cmd: ack_events_branch\nmc_response_code: -85\n");
    svc.forward_events_to_branch_mc();
    EXPECT_EQ(cm_frame(), first);

    send(sfd, "mavo_cmd: ack_events_branch\nmc_response_code: 0\nuid: " + std::to_string(base + 2) + "\n");
    EXPECT_EQ(svc.branch_events.storage()->n, 1u);
    svc.forward_events_to_branch_mc();
    EXPECT_EQ(cm_frame(), head(base + 3) + "<list>\n" + ev(3) + "</list>\n");
}

TEST_F(Branch_node, SendsNoGoldVersionReport)
{
    link_cm();
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    send(connect(), "mavo_cmd: report_gold_images\n");
    EXPECT_FALSE(cm_frame());
    EXPECT_EQ(log.count("not reporting gold to MC, mavobranchd will do that"), 1);
}
