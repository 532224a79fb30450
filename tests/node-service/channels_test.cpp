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

// "show": every label and its padding, the hidden key and password, the sections in order with
// empty ones keeping their headings, "none" for no configured interface.
TEST_F(Channels, ShowReport)
{
    svc.iteration = 2;
    svc.mfd = 3;
    svc.cm_fd = 7;
    svc.max_fds = 1024;
    svc.cpus = 4;
    svc.max_sessions = 128;
    svc.required_interval = 45;
    svc.cleanup_interval = 60;
    svc.max_events_in_message = 8192;
    svc.cpufreq_disabled = true;
    svc.tevo_user = "alice";
    svc.tevo_password = "secret-pw";
    svc.role = "vdi";
    svc.sockfile = "/var/run/mavo/pelorprod.sock.20";
    svc.dbaddress = "/home/marun-mavo/.mavo-local/dbaddress";
    svc.cm_address = "10.1.2.1";
    svc.our_public_ipaddr = "10.1.2.3";
    svc.our_user_ipaddr = "10.1.2.4";
    svc.cluster_uuid = "c-1";
    svc.netcfg_path = "/home/marun-mavo/.mavo/netcfg.csv";
    svc.resource_tags = "gpu";
    svc.server_settings = "/home/marun-mavo/.mavo/settings.server.h-1";
    svc.peers[12].name = "mavo-util";
    svc.branches_connected["B1"] = 9;
    svc.pending_mc_requests.push_back(Mc_request{14, "x"});
    svc.awaiting_svc_id = 51;
    mavo_gold_t v;
    v.version = 3;
    v.carry = 1;
    svc.gold_images_cached.versions["win10"] = v;
    auto& s = svc.sessions[15];
    s.init(1001, 5901);
    s.run().username = "bob";
    s.run().desktop = "d1";
    s.run().r_pid = 4321;
    auto& quiet = svc.sessions[16];
    quiet.init(1002, 5902);
    quiet.run().username = "carol";
    quiet.run().desktop = "d2";
    quiet.run().r_pid = 4322;
    s.user_conn().protocol = 2;
    svc.terminating_sessions.emplace_back();
    svc.terminating_sessions.back().count = 2;
    svc.terminating_sessions.back().state.run().username = "dave";
    svc.terminating_sessions.back().state.run().desktop = "d3";
    svc.terminating_sessions.back().state.run().r_pid = 999;
    svc.observers[777].add("spice", 18);

    std::ostringstream stats;
    svc.stats.serialize(stats);
    std::string golden = pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/node-service/show.txt");
    std::string::size_type at = golden.find("@STATS@\n");
    ASSERT_NE(at, std::string::npos);
    golden.replace(at, 8, stats.str());

    std::ostringstream dump;
    svc.show(dump);
    EXPECT_EQ(dump.str(), golden);

    // The request: the same dump after its two head lines (now with the asking connection).
    int sfd = connect();
    send(sfd, "mavo_cmd: show\n");
    auto reply = answer(sfd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("dbg.log_level: dbg\n__DATA__\niteration:             2\ncurrent connections:   1\n", 0), 0u);
    EXPECT_NE(reply->find("Observers:\n pid=777: sfd 18 protocol spice\n"), std::string::npos);
    svc.sessions.clear();
    svc.terminating_sessions.clear();
    svc.observers.clear();
    svc.cm_fd = -1;
}
