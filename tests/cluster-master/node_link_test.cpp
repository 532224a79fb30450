// The node link in process with real TCP links from test-side nodes (test_node.h), each from
// its own 127.x source address: frame reassembly, registration and its refusals, status
// reports, the health check, the desktop model and the session records, events, "exec".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <thread>
#include <vector>

#include "compare.h"
#include "filter.h"
#include "mavo/session.h"
#include "mavo/sys.h"
#include "mavo/vuser.h"
#include "gpu_reports.h"
#include "node_link_fixture.h"

using namespace cm_test;
using namespace std::chrono_literals;

namespace {

// The health check counted 127.0.0.5 (host u5) lost: the local node got its "Server Offline"
// event among its next `events` ones, then the request to restart its desktops.
void expect_u5_offline_and_ha_asked(Test_node& local, pelor_test::Locked_log_capture& log, int events)
{
    bool offline = false;
    for (int i = 0; i < events && !offline; ++i) {
        auto e = local.recv_cmd("queue_event", 5s);
        offline = e && (*e)["event"].find("Server Offline|") == 0 &&
                  (*e)["event"].find("|warn|host_uuid=u5|message=offline_automatically") != std::string::npos;
    }
    EXPECT_TRUE(offline);
    auto ha = local.recv_cmd("start_ha");
    ASSERT_TRUE(ha);
    EXPECT_EQ("127.0.0.5", (*ha)["pubaddr"]);
    EXPECT_EQ("u5", (*ha)["uuid"]);
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "127.0.0.5 has not reported in since"));
}

TEST_F(Node_link, FramesAreReassembledFromAnySplit)
{
    Test_node n("127.0.0.5", "127.0.0.1", port);
    ASSERT_TRUE(n.ok());
    // The registration a byte at a time; the header's last two tag bytes are not looked at.
    std::string reg = Test_node::frame(Test_node::new_server("127.0.0.5", "u5", "role: cm\n"));
    reg[6] = 'x';
    reg[7] = 'y';
    for (char c : reg)
        ASSERT_TRUE(n.write_raw(std::string(1, c)));
    ASSERT_TRUE(n.recv_cmd("send_desktop_status"));
    // Three frames in one write, answered in order; the last is the largest accepted body.
    std::string big = "mavo_cmd: get_cm_nodes_ads\nsvc_id: 3\npad: ";
    big += std::string(MAVO::Cm::cm_reader_max_body - big.size() - 1, 'p') + "\n";
    ASSERT_EQ(MAVO::Cm::cm_reader_max_body, big.size());
    ASSERT_TRUE(n.write_raw(Test_node::frame("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n") +
                            Test_node::frame("mavo_cmd: get_cm_nodes_ads\nsvc_id: 2\n") + Test_node::frame(big)));
    for (int i = 0; i < 3; ++i) {
        auto a = n.recv_cmd("get_cm_nodes_ads");
        ASSERT_TRUE(a) << i;
        EXPECT_EQ("127.0.0.5|", (*a)["cm_ads"]);
        EXPECT_FALSE(a->has("mavo_error"));
    }
}

TEST_F(Node_link, BadHeadersDropTheLink)
{
    auto header = [](const char* tag, uint64_t len) {
        std::string h(16, '\0');
        memcpy(h.data(), tag, 8);
        memcpy(h.data() + 8, &len, 8);
        return h;
    };
    struct Case {
        std::string bytes;
        const char* line;
        const char* source;  // each its own: a source's further ones in a period are only counted
    } cases[] = {
        // The length is looked at once a byte of the body is there.
        {header("mavocm\0\0", MAVO::Cm::cm_reader_max_body + 1) + "x", "unexpected header.len 204801, discarding",
         "127.0.0.5"},
        {header("mavocm\0\0", 0) + "x", "unexpected header.len 0, discarding", "127.0.0.6"},
        {header("mavoXX\0\0", 5) + "hello", "unexpected header.magic mavoXX, discarding", "127.0.0.7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Test_node n(c.source, "127.0.0.1", port);
        ASSERT_TRUE(n.ok());
        ASSERT_TRUE(n.write_raw(c.bytes));
        EXPECT_TRUE(n.closed());
        EXPECT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_ERR, c.line) == 1; })) << log.all();
    }
}

TEST_F(Node_link, RegistrationRefusalsAndReregistration)
{
    // Version 5: logged, the link stays open and is ignored.
    Test_node old_version("127.0.0.5", "127.0.0.1", port);
    ASSERT_TRUE(old_version.send("mavo_cmd: new_server\npubaddr: 127.0.0.5\nuuid: u5\nversion: 5\n"));
    ASSERT_TRUE(pelor_test::wait_until([&] {
        return log.count(PELOR_LOG_ERR, "invalid MAVO server version 5 (should be 6) from 127.0.0.5. leaving server "
                                        "connected but ignoring it") == 1;
    }));
    ASSERT_TRUE(old_version.send("mavo_cmd: server_update\nloadavg: 0.5\n"));
    ASSERT_TRUE(pelor_test::wait_until([&] {
        return log.count(PELOR_LOG_NOTE, "discarding message for disconnected server, id 3001: server_update") == 1;
    }));
    EXPECT_FALSE(old_version.closed(200ms));

    // No uuid; a pubaddr that is not the peer: not registered.
    Test_node no_uuid("127.0.0.6", "127.0.0.1", port);
    ASSERT_TRUE(no_uuid.send("mavo_cmd: new_server\npubaddr: 127.0.0.6\nversion: 6\n"));
    Test_node liar("127.0.0.7", "127.0.0.1", port);
    ASSERT_TRUE(liar.send(Test_node::new_server("10.1.2.3", "u7")));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_ERR, "new_server without uuid from 127.0.0.6") == 1; }));
    ASSERT_TRUE(pelor_test::wait_until(
        [&] { return log.count(PELOR_LOG_ERR, "new_server from 127.0.0.7 claims pubaddr 10.1.2.3: refused") == 1; }));
    EXPECT_FALSE(registered("127.0.0.6"));
    EXPECT_FALSE(registered("10.1.2.3"));

    // Two nodes, then the first again with a new uuid on a new link: same slot, old link closed.
    auto a = join("127.0.0.8", "ua");
    auto b = join("127.0.0.9", "ub");
    auto a2 = join("127.0.0.8", "ua-new");
    EXPECT_TRUE(a->closed());
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "ua-new with ip 127.0.0.8 has reconnected"));
    on_main([&] {
        EXPECT_EQ(0, cm->find_node("127.0.0.8"));
        EXPECT_EQ(1, cm->find_node("127.0.0.9"));
        EXPECT_EQ(nullptr, cm->get_node_by_uuid("ua"));
        EXPECT_TRUE(cm->get_node(0)->reconnected);
        EXPECT_EQ(2u, cm->nodes().size());
        return 0;
    });
    // Another peer claiming a node whose link is open (by uuid): refused.
    Test_node thief("127.0.0.10", "127.0.0.1", port);
    ASSERT_TRUE(thief.send(Test_node::new_server("127.0.0.10", "ub")));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_ERR, "for 127.0.0.10 refused: the node's link from 127.0.0.9 is still open") == 1; }));
    // The first node's address with the second's uuid while the second's link is open: refused,
    // both stay (the second used to be pushed out).
    Test_node a3("127.0.0.8", "127.0.0.1", port);
    ASSERT_TRUE(a3.send(Test_node::new_server("127.0.0.8", "ub")));
    ASSERT_TRUE(pelor_test::wait_until([&] {
        return log.count(PELOR_LOG_ERR, "new_server from 127.0.0.8 for 127.0.0.8 refused: uuid ub is 1#127.0.0.9's, whose "
                                        "link from 127.0.0.9 is open, not registered") == 1;
    }));
    EXPECT_FALSE(b->closed(200ms));
    EXPECT_FALSE(a2->closed(200ms));
    EXPECT_EQ(0, log.count(PELOR_LOG_WARN, "uuid also names"));
    on_main([&] {
        EXPECT_EQ(2u, cm->nodes().size());
        EXPECT_EQ(1, cm->find_node("ub"));
        EXPECT_EQ(0, cm->find_node("ua-new"));
        return 0;
    });
}

// A link that drops unannounced is an abrupt disconnect (and the node goes offline); a node
// that said it is terminating goes without that warning.
TEST_F(Node_link, DroppedLinkIsAbruptUnlessTheNodeAnnouncedItsEnd)
{
    auto local = join("127.0.0.1", "local");
    auto a = join("127.0.0.5", "u5");
    auto b = join("127.0.0.6", "u6");
    a->close();
    ASSERT_TRUE(pelor_test::wait_until([&] { return !registered("127.0.0.5"); }));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "127.0.0.5: abrupt disconnect"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "#127.0.0.5 conn id "));
    bool offline = false;
    for (int i = 0; i < 6 && !offline; ++i) {
        auto e = local->recv_cmd("queue_event", 5s);
        offline = e && (*e)["event"].find("Server Offline|") == 0 && (*e)["event"].find("host_uuid=u5|") != std::string::npos;
    }
    EXPECT_TRUE(offline);

    ASSERT_TRUE(b->send("mavo_cmd: server_terminating\n"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "127.0.0.6 is terminating") == 1; }));
    b->close();
    ASSERT_TRUE(pelor_test::wait_until([&] { return !registered("127.0.0.6"); }));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "#127.0.0.6 conn id "));
    EXPECT_EQ(0, log.count_any("127.0.0.6: abrupt disconnect"));
    EXPECT_EQ(1, log.count_any("abrupt disconnect"));
}

// Only the nodes the settings name register: single addresses and networks of
// MAVOCMD_ADMITTED_NODES, and the isolated gateways; any other peer is refused with its address
// and its link closed, whatever it declares.
class Admission : public Node_link {
protected:
    Admission()
    {
        node_settings = "MAVOCMD_ADMITTED_NODES=\"127.0.0.5, 127.0.0.16/30 bogus\"\nMAVOCMD_ISOLATED_GATEWAYS=127.0.0.9\n";
    }
};

TEST_F(Admission, OnlyListedNodesRegister)
{
    struct Case {
        const char* peer;
        const char* extra;
        bool registers;
    } cases[] = {
        {"127.0.0.5", "", true},
        {"127.0.0.16", "", true},  // the network's ends
        {"127.0.0.19", "", true},
        {"127.0.0.20", "", false},  // just past it
        {"127.0.0.9", "is_isolated_gateway: true\n", true},
        {"127.0.0.6", "is_isolated_gateway: true\n", false},  // a gateway by its own word only
        {"127.0.0.7", "role: cm_vdi\nis_online: true\n", false},
    };
    std::vector<std::unique_ptr<Test_node>> links;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.peer);
        links.push_back(std::make_unique<Test_node>(k.peer, "127.0.0.1", port));
        Test_node& n = *links.back();
        ASSERT_TRUE(n.send(Test_node::new_server(k.peer, std::string("u-") + k.peer, k.extra)));
        if (k.registers) {
            EXPECT_TRUE(n.recv_cmd("send_desktop_status"));
        } else {
            EXPECT_TRUE(n.closed());
            EXPECT_EQ(1, log.count(PELOR_LOG_ERR, std::string("new_server from ") + k.peer + " (pubaddr " + k.peer +
                                                      "): refused, " + k.peer +
                                                      " is not an admitted node (MAVOCMD_ADMITTED_NODES); closing the link"));
        }
        EXPECT_EQ(k.registers, registered(k.peer));
    }
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "MAVOCMD_ADMITTED_NODES: ignoring \"bogus\""));
    on_main([&] {
        EXPECT_TRUE(cm->get_node_by_ipaddr("127.0.0.9")->isolated_gateway);
        EXPECT_EQ(4u, cm->nodes().size());
        return 0;
    });
}

// The local node's address is the local service's only from the connection that service holds
// (here this process, which serves its socket): another local process claiming it, root or
// not, is refused and the local node keeps its link and slot.
TEST_F(Node_link, OnlyTheNodeServiceItselfIsTheLocalService)
{
    auto local = join("127.0.0.1", "local");
    auto other = join("127.0.0.5", "u5");
    struct Case {
        const char* who;
        uid_t uid;
        std::string refusal;
    } cases[] = {
        {"a local account", pelor_test::service_uid(),
         "the local service's address from a socket of uid " + std::to_string(pelor_test::service_uid()) +
             ", not the node service's"},
        {"another root process", 0, "the local service's address from a socket the node service (pid " +
                                        std::to_string(getpid()) + ") does not hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        // The child claims the local node and waits for the master to close its link.
        int rc = pelor_test::run_in_child([&] {
            if (c.uid != 0 && setuid(c.uid) != 0)
                return 2;
            Test_node thief("127.0.0.1", "127.0.0.1", port);
            if (!thief.ok() || !thief.send(Test_node::new_server("127.0.0.1", "local", "is_isolated_gateway: true\n")))
                return 3;
            return thief.closed() ? 0 : 4;
        });
        EXPECT_EQ(0, rc);
        EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "(pubaddr 127.0.0.1): refused, " + c.refusal + "; closing the link"));
    }
    EXPECT_EQ(0, log.count_any("has reconnected"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "(local service)"));
    EXPECT_FALSE(local->closed(200ms));
    on_main([&] {
        EXPECT_EQ(0, cm->find_node("127.0.0.1"));
        EXPECT_EQ(2u, cm->nodes().size());
        return 0;
    });
}

// A link that never registers is closed a bounded time after its first byte; a registered one
// stays. After a burst of such links has gone the master gives its heap back.
class Register_timeout : public Node_link {
protected:
    Register_timeout() { node_settings = "MAVOCMD_REGISTER_TIMEOUT=1\n"; }
};

TEST_F(Register_timeout, UnregisteredLinksAreClosedAndTheirMemoryGivenBack)
{
    auto node = join("127.0.0.5", "u5");
    std::vector<std::unique_ptr<Test_node>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Test_node>("127.0.1." + std::to_string(1 + i % 200), "127.0.0.1", port));
        ASSERT_TRUE(idle.back()->ok());
        ASSERT_TRUE(idle.back()->write_raw("m"));
    }
    for (auto& n : idle)
        ASSERT_TRUE(n->closed());
    EXPECT_EQ(200, log.count(PELOR_LOG_WARN, "not registered within 1 s of its first byte, closing"));
    EXPECT_TRUE(pelor_test::wait_until([&] { return log.count_any("giving the heap back") >= 1; }));
    EXPECT_FALSE(node->closed(200ms));
    EXPECT_TRUE(registered("127.0.0.5"));
}

// Peers in a listed network may claim another address; the list parses once, bad entries
// (a negated one included: it would exempt nearly everyone) are refused, peers outside stay
// refused.
class Exempt_subnets : public Node_link {
protected:
    Exempt_subnets() { node_settings = "MAVOCMD_PUBADDR_EXEMPT_SUBNETS=\"127.0.0.16/28, bogus !127.0.0.0/8\t10.9.0.0/16\"\n"; }
};

TEST_F(Exempt_subnets, PeersInListedNetworksMayClaimAnotherAddress)
{
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "MAVOCMD_PUBADDR_EXEMPT_SUBNETS: ignoring \"bogus\""));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "MAVOCMD_PUBADDR_EXEMPT_SUBNETS: ignoring \"!127.0.0.0/8\""));
    struct Case {
        const char* peer;
        const char* pubaddr;
        bool registers;
    } cases[] = {
        {"127.0.0.17", "10.1.2.3", true},   // first of the /28
        {"127.0.0.31", "10.1.2.4", true},   // last of it
        {"127.0.0.32", "10.1.2.5", false},  // just past it
        {"127.0.0.7", "10.1.2.6", false},   // in 127/8 only: the negated entry exempts nothing
    };
    std::vector<std::unique_ptr<Test_node>> links;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.peer);
        links.push_back(std::make_unique<Test_node>(k.peer, "127.0.0.1", port));
        ASSERT_TRUE(links.back()->send(Test_node::new_server(k.pubaddr, std::string("u-") + k.peer)));
        if (k.registers) {
            EXPECT_TRUE(links.back()->recv_cmd("send_desktop_status"));
            EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, std::string("new_server from ") + k.peer + " claims pubaddr " +
                                                       k.pubaddr + ": accepted, " + k.peer + " is in an exempt subnet"));
        } else {
            EXPECT_TRUE(pelor_test::wait_until([&] {
                return log.count(PELOR_LOG_ERR, std::string("new_server from ") + k.peer + " claims pubaddr " + k.pubaddr +
                                                    ": refused") == 1;
            }));
        }
        EXPECT_EQ(k.registers, registered(k.pubaddr));
    }
}

TEST(ComputeValue, Cases)
{
    struct Case {
        int m, n;
        double l;
        int want;
    } cases[] = {{0, 3, 0.5, -2}, {10, 2, 0.3, 12000}, {10, 2, 1.5, 17000}, {4, 4, 1.0, 20000}, {10, 0, 0.0, 10000}};
    for (auto& c : cases)
        EXPECT_EQ(c.want, compute_value(c.m, c.n, c.l)) << c.m << " " << c.n << " " << c.l;
}

TEST_F(Node_link, StatusReportsScoreAndBringOnline)
{
    pelor_log_level_t saved = MAVO::log.level();
    MAVO::log.set_level(PELOR_LOG_VERBOSE);
    auto n = join("127.0.0.5", "u5", "is_online: false\n");
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\n__SPLIT__0\nusername: a\ndesktop: d1\n__SPLIT__0\nusername: b\ndesktop: "
                        "d2\n"));
    // File-system percentages come with their fraction, as the node service writes them.
    const std::string report = "mavo_cmd: server_update\nloadavg: 1.5\ndisk_root: 77.2728\ncpu_util: 12.5\nmem_used: -1\n"
                               "max_sessions: 4\n";
    ASSERT_TRUE(n->send(report));
    // An offline node comes online with its first report.
    ASSERT_TRUE(n->recv_cmd("set_server_state"));
    ASSERT_TRUE(n->recv_cmd("send_desktop_status"));
    ASSERT_TRUE(n->send(report));
    ASSERT_TRUE(n->send("mavo_cmd: server_terminating\n"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "127.0.0.5 is terminating") == 1; }));
    on_main([&] {
        Node& node = *cm->get_node(0);
        EXPECT_TRUE(node.online);
        // The first report scored 2 desktops against the registration's 10 sessions (17000),
        // the second against the 4 the first one reported.
        EXPECT_EQ(20000, node.load_score);
        EXPECT_EQ(4u, node.max_sessions);
        EXPECT_EQ(uint64_t(int64_t(-1)), node.mem_used);
        EXPECT_EQ(77u, node.disk_root);
        return 0;
    });
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "127.0.0.5 is bring to online"));
    EXPECT_EQ(0, log.count(PELOR_LOG_ERR, "bad unsigned int value")) << log.all();
    EXPECT_EQ(1, log.count(PELOR_LOG_VERBOSE, "updating 0#127.0.0.5: 4/2 session(s), 1.500000 loadavg, 17000 actload"))
        << log.all();
    MAVO::log.set_level(saved);
    EXPECT_EQ(1, pending_with("Server Status|"));
    EXPECT_EQ(1, pending_with("host_uuid=u5|cpu_util=12.50|mem_util=0|n_sessions=2|"));
    EXPECT_EQ(1, pending_with("message=online_automatically"));
}

TEST_F(Node_link, EventsWaitForTheLocalNodeAndLeaveInOrder)
{
    on_main([&] {
        for (int i = 0; i < 3; ++i)
            cm->events().put("Session Error", "error", "n=" + std::to_string(i));
        return 0;
    });
    EXPECT_EQ(3, log.count(PELOR_LOG_WARN, "not connected to the local service, queuing in memory: "));
    Test_node local("127.0.0.1", "127.0.0.1", port);
    ASSERT_TRUE(local.send(Test_node::new_server("127.0.0.1", "local")));
    // The backlog, then the local node's own registration event, then its first operation.
    for (const char* want : {"|n=0", "|n=1", "|n=2", "Server Online|"}) {
        auto e = local.recv();
        ASSERT_TRUE(e) << want;
        MAVO::Util::Map m;
        m.parse(*e);
        EXPECT_EQ("queue_event", m["mavo_cmd"]);
        EXPECT_NE(std::string::npos, m["event"].find(want)) << m["event"];
    }
    EXPECT_TRUE(local.recv_cmd("send_desktop_status"));
    EXPECT_EQ(0, pending_with(""));
}

TEST_F(Node_link, PendingEventsAreCapped)
{
    on_main([&] {
        for (size_t i = 0; i < Cm::max_pending_events + 2; ++i)
            cm->put_event("e" + std::to_string(i));
        EXPECT_EQ(Cm::max_pending_events, cm->pending_events().size());
        EXPECT_EQ("e2", cm->pending_events().front());
        return 0;
    });
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "dropped the oldest (2 dropped so far)"));
}

std::string sessions_file() { return pelor_test::service_home() + "/.mavo/sessions.status"; }

TEST_F(Node_link, FullReportAfterReconnectionReconcilesDesktops)
{
    auto n = join("127.0.0.5", "u5");
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\n" + record("a", "d1", 2) + record("b", "d2", 10)));
    // Without a reconnection a full report removes nothing.
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\nis_full: true\n" + record("a", "d1", 2)));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "127.0.0.5 is now ready") == 1; }));
    auto desktops = [&] {
        return on_main([&] {
            std::string keys;
            for (auto& [k, d] : cm->get_node(0)->desktops)
                keys += k + " ";
            return keys;
        });
    };
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "desktops:desktop_status:insert : b:d2") == 1; }));
    n->send("mavo_cmd: get_cm_nodes_ads\n");  // a request answered after the reports: all are in
    ASSERT_TRUE(n->recv_cmd("get_cm_nodes_ads"));
    EXPECT_EQ("a:d1 b:d2 ", desktops());

    auto again = join("127.0.0.5", "u5");
    // A full report that lost a record to an empty name cannot tell what is gone.
    ASSERT_TRUE(again->send("mavo_cmd: desktop_status\nis_full: true\n" + record("", "dx", 2) + record("a", "d1", 2)));
    again->send("mavo_cmd: get_cm_nodes_ads\n");
    ASSERT_TRUE(again->recv_cmd("get_cm_nodes_ads"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "error message username or desktop is empty"));
    EXPECT_EQ("a:d1 b:d2 ", desktops());
    EXPECT_TRUE(on_main([&] { return cm->get_node(0)->reconnected; }));
    ASSERT_TRUE(again->send("mavo_cmd: desktop_status\nis_full: true\n" + record("a", "d1", 2)));
    again->send("mavo_cmd: get_cm_nodes_ads\n");
    ASSERT_TRUE(again->recv_cmd("get_cm_nodes_ads"));
    EXPECT_EQ("a:d1 ", desktops());
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "erasing unreported desktop b:d2"));
    EXPECT_FALSE(on_main([&] { return cm->get_node(0)->reconnected; }));
    ASSERT_TRUE(pelor_test::wait_until([&] { return cm->session_status_saved(); }));
    EXPECT_EQ("127.0.0.5|0|d1|0|2|a||10.0.0.2||0|0|0|0|0|0|0|0|0|0|0||||0|0|0|0|0|0|0|||||||\n",
              pelor_test::read_file(sessions_file()));
}

// The session list goes to the service account's home off the main thread: while its write
// waits (the scratch file a named pipe nobody reads, as a stalled volume waits), the master
// serves the node's reports and requests; the lists handed over meanwhile are not written one
// by one, the last one is the file once the volume answers.
TEST_F(Node_link, AStalledSessionsFileHoldsUpNoRequest)
{
    auto n = join("127.0.0.5", "u5");
    const std::string scratch = sessions_file() + ".tmp";
    ASSERT_EQ(0, mkfifo(scratch.c_str(), 0644));
    // A test that stops early still lets the waiting write go (the master's end waits for it).
    struct Drain {
        std::string path;
        // Waits for the writer unless told not to (a writer blocked in its open counts at once).
        std::string read_all(bool wait = true)
        {
            std::string text;
            const int fd = open(path.c_str(), O_RDONLY | (wait ? 0 : O_NONBLOCK) | O_CLOEXEC);
            if (fd < 0)
                return text;
            fcntl(fd, F_SETFL, 0);
            char buf[4096];
            for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
                text.append(buf, size_t(got));
            close(fd);
            path.clear();
            return text;
        }
        ~Drain()
        {
            if (!path.empty())
                read_all(false);
        }
    } drain{scratch};
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\n" + record("a", "d1", 2)));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_INFO, "will save status of all sessions") > 0; }));
    const auto t0 = std::chrono::steady_clock::now();
    for (const char* d : {"d2", "d3"})
        ASSERT_TRUE(n->send("mavo_cmd: desktop_status\n" + record("a", d, 2)));
    ASSERT_TRUE(n->send("mavo_cmd: get_cm_nodes_ads\n"));
    ASSERT_TRUE(n->recv_cmd("get_cm_nodes_ads", std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE(cm->session_status_saved());

    // The first list's write is the one waiting in the pipe: read it, the last one follows.
    const std::string first = drain.read_all();
    ASSERT_TRUE(pelor_test::wait_until([&] { return cm->session_status_saved(); }));
    // The pipe took the list handed over first, which is renamed into place as any; what came
    // while it waited is written after it (unless the writer began late and took all at once).
    ASSERT_NE(std::string::npos, first.find("|d1|")) << first;
    std::string last = first;
    if (first.find("|d3|") == std::string::npos) {
        struct stat st {};
        ASSERT_EQ(0, stat(sessions_file().c_str(), &st));
        ASSERT_TRUE(S_ISREG(st.st_mode)) << "the lists handed over while the first waited were not written";
        last = pelor_test::read_file(sessions_file());
    } else {
        unlink(sessions_file().c_str());
    }
    for (const char* d : {"|d1|", "|d2|", "|d3|"})
        EXPECT_NE(std::string::npos, last.find(d)) << last;
}

TEST_F(Node_link, SessionsFileLoginMarkersAndExits)
{
    auto n = join("127.0.0.5", "u5");
    auto m = join("127.0.0.6", "u6");
    const std::string rich = "computer_name: pc1\nmacaddr: 52:54:00:00:00:01\nstart_time: 4102444800\nprotocol: 2\n"
                             "memsize: 2097152\nvcpus: 2\nbridge: br0\ntap: tap1\nvlan: 7\nstorage_location: st1\n"
                             "rds_users: username: r1;uid: 5;start_time: 100;protocol: 5;broker_refcnt: 1|username: r2;"
                             "start_time: 200\n";
    ASSERT_TRUE(m->send("mavo_cmd: desktop_status\n" + record("zed#org-2", "w10", 4)));
    ASSERT_TRUE(m->send("mavo_cmd: get_cm_nodes_ads\n"));
    ASSERT_TRUE(m->recv_cmd("get_cm_nodes_ads"));
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\n" + record("bob", "srv", 14, rich) + record("alice", "d1", 2) +
                        record("pool-mgr", "pool1/3", 8) + record("../evil", "d9", 2)));
    ASSERT_TRUE(n->send("mavo_cmd: session_exit\nusername: ../evil\ndesktop: d9\n"));
    ASSERT_TRUE(n->send("mavo_cmd: session_exit\nusername: nobody\ndesktop: d0\n"));
    ASSERT_TRUE(n->send("mavo_cmd: get_cm_nodes_ads\n"));
    ASSERT_TRUE(n->recv_cmd("get_cm_nodes_ads"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "desktops:session_exit:erase : ../evil:d9"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "session exit: no session nobody:d0 on 0#127.0.0.5"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return cm->session_status_saved(); }));
    EXPECT_EQ(pelor_test::read_file(std::string(PELOR_TEST_DATA_DIR) + "/cluster-master/sessions.status"),
              pelor_test::read_file(sessions_file()));
    for (const char* user : {"alice", "bob", "zed#org-2"}) {
        struct stat st {};
        EXPECT_EQ(0, stat((std::string("/var/lib/mavo/login.log/") + user).c_str(), &st)) << user;
        EXPECT_EQ(0644u, st.st_mode & 0777) << user;
    }
    EXPECT_NE(0, access("/var/lib/mavo/login.log/pool-mgr", F_OK));
    EXPECT_NE(0, access("/var/lib/mavo/evil", F_OK));
}

TEST_F(Node_link, RefusedStartIsLoggedOncePerDesktopWithTheNodeAndTheDisk)
{
    auto n = join("127.0.0.5", "u5");
    for (const char* desktop : {"d1", "d2"})
        ASSERT_TRUE(n->send(std::string("mavo_route: cm\nmavo_cmd: session_refused\nusername:alice\ndesktop:") +
                            desktop + "\nimage:/home/s/alice/" + desktop + "/USER.IMG\n"));
    ASSERT_TRUE(n->send("mavo_cmd: get_cm_nodes_ads\n"));
    ASSERT_TRUE(n->recv_cmd("get_cm_nodes_ads"));
    for (const char* desktop : {"d1", "d2"})
        EXPECT_EQ(1, log.count(PELOR_LOG_ERR, std::string("alice:") + desktop + " was not started on 127.0.0.5: /home/s/alice/" +
                                                  desktop + "/USER.IMG is written by another running copy of the desktop"))
            << desktop;
    EXPECT_EQ(2, log.count(PELOR_LOG_ERR, "switch that node off, then start the desktop again"));
}

TEST_F(Node_link, ReservationsExpireAfterMoreThan300Seconds)
{
    auto n = join("127.0.0.5", "u5");
    time_t now = time(nullptr);
    on_main([&] {
        Node& node = *cm->get_node(0);
        node.reservations["u:r300"].time = now - 300;
        node.reservations["u:r301"].time = now - 301;
        node.reservations["u:seen"].time = now;
        return 0;
    });
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\n" + record("u", "seen", 2)));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "reservation:desktop_status:erase : u:seen") == 1; }));
    std::string left = on_main([&] {
        cm->check_all_node_reservations_at(now);
        std::string keys;
        for (auto& [k, r] : cm->get_node(0)->reservations)
            keys += k + " ";
        return keys;
    });
    EXPECT_EQ("u:r300 ", left);
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "127.0.0.5 reservation:check_all_node_reservations:erase : u:r301"));
}

TEST_F(Node_link, SilentNodeIsMarkedLostAndHighAvailabilityAsked)
{
    auto local = join("127.0.0.1", "local");
    auto n = join("127.0.0.5", "u5");
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\n" + record("a", "d1", 2) + record("pool-mgr", "p/1", 8)));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "127.0.0.5 is now ready") == 1; }));
    // Within the timeout (5 s here) nothing happens; past it, the reachable node is offline.
    on_main([&] {
        cm->get_node(0)->last_report_time = MAVO::Sys::time_monotonic() + 60;  // the local node reports on
        cm->check_unresponsive_servers_at(MAVO::Sys::time_monotonic(), time(nullptr));
        cm->check_unresponsive_servers_at(MAVO::Sys::time_monotonic() + 60, time(nullptr));
        return 0;
    });
    // The registration events, then the offline one, then the request went to the local node.
    expect_u5_offline_and_ha_asked(*local, log, 4);
    // The pool instance goes by its pool's rules; the plain desktop stays listed as last reported.
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "erasing unreported desktop pool-mgr:p/1"));
    EXPECT_EQ(0, log.count(PELOR_LOG_INFO, "erasing unreported desktop a:d1"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "1#127.0.0.5: node lost, listing its 1 desktop(s) as last reported"));
    on_main([&] {
        Node& node = *cm->get_node(1);
        EXPECT_FALSE(node.ready);
        EXPECT_FALSE(node.online);
        EXPECT_TRUE(node.terminating);
        EXPECT_TRUE(node.lost);
        EXPECT_EQ(1u, node.desktops.size());
        EXPECT_EQ(1u, node.desktops.count("a:d1"));
        return 0;
    });
    // Its link stays: the node that speaks again is ready again, its full report settling.
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\nis_full: true\n" + record("a", "d2", 3)));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "127.0.0.5 is now ready") == 2; }));
    on_main([&] {
        Node& node = *cm->get_node(1);
        EXPECT_FALSE(node.lost);
        EXPECT_EQ(1u, node.desktops.size());
        EXPECT_EQ(1u, node.desktops.count("a:d2"));
        return 0;
    });
}

// A node that registered and fell silent before its first desktop status (switched off while it
// read its gold images) is watched as a ready one: offline, lost, high availability asked, no
// longer counted online. One that reports without a status yet is left alone.
TEST_F(Node_link, SilentNodeThatNeverBecameReadyIsMarkedLost)
{
    auto local = join("127.0.0.1", "local");
    auto silent = join("127.0.0.5", "u5");
    auto fresh = join("127.0.0.6", "u6");
    auto online = [&] { return on_main([&] { return cm->cluster_counts().online; }); };
    EXPECT_EQ(3, online());
    // All three registered a minute ago; the local node and 127.0.0.6 have reported since.
    on_main([&] {
        for (Slot_t s : {0, 1, 2})
            cm->get_node(s)->last_report_time -= 60;
        cm->get_node(0)->last_report_time += 60;
        return 0;
    });
    ASSERT_TRUE(fresh->send("mavo_cmd: server_update\nmax_sessions: 10\nloadavg: 0.5\n"));
    // Served in order: the update has been taken once this is answered.
    ASSERT_TRUE(fresh->send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"));
    ASSERT_TRUE(fresh->recv_cmd("get_cm_nodes_ads"));
    // The slots whose network the check tests.
    auto check = [&] {
        return on_main([&] {
            EXPECT_FALSE(cm->get_node(2)->ready);
            cm->check_unresponsive_servers_at(MAVO::Sys::time_monotonic(), time(nullptr));
            return std::vector<int>(cm->network_checks().begin(), cm->network_checks().end());
        });
    };
    EXPECT_EQ(check(), std::vector<int>{1});
    expect_u5_offline_and_ha_asked(*local, log, 6);
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "1#127.0.0.5: node lost"));
    EXPECT_EQ(2, online());
    // The lost node is not tested again, the one that reports still not.
    EXPECT_EQ(check(), std::vector<int>{});
    EXPECT_EQ(0, log.count(PELOR_LOG_WARN, "127.0.0.6 has not reported in since"));
    on_main([&] {
        EXPECT_TRUE(cm->get_node(1)->lost);
        EXPECT_FALSE(cm->get_node(1)->online);
        EXPECT_FALSE(cm->get_node(2)->lost);
        EXPECT_TRUE(cm->get_node(2)->online);
        return 0;
    });
}

TEST_F(Node_link, SwitchedOffTest)
{
    // No route to 10.255.255.1 in the test's own network namespace: the ping fails at once.
    const std::string off = "10.255.255.1";
    EXPECT_FALSE(Cm::check_node_network_off("127.0.0.5"));
    // A test instance's node: its real address answers.
    EXPECT_FALSE(Cm::check_node_network_off("mavo-stress-3.127.0.0.5"));
    EXPECT_TRUE(Cm::check_node_network_off(off));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "mavo-common-cli.sh not exist, and getting 10.255.255.1 storage ip failure"));
    pelor_test::write_file("/usr/lib/mavo/bin/mavo-common-cli.sh",
                           pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/mavo-common-cli.sh"), 0755);
    EXPECT_TRUE(Cm::check_node_network_off(off));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "10.255.255.1 storage ip is null"));
    pelor_test::write_file("/var/lib/mavo/fake-storage-ip/" + off, "127.0.0.9\nsecond line\n");
    EXPECT_FALSE(Cm::check_node_network_off(off));
    pelor_test::write_file("/var/lib/mavo/fake-storage-ip/" + off, "10.255.255.2\n");
    EXPECT_TRUE(Cm::check_node_network_off(off));
    // The storage helper is asked for the real address of a test instance's node.
    pelor_test::write_file("/var/lib/mavo/fake-storage-ip/" + off, "127.0.0.9\n");
    EXPECT_FALSE(Cm::check_node_network_off("mavo-stress-3." + off));
    // Not an address: never handed to a program.
    EXPECT_TRUE(Cm::check_node_network_off("-c9;reboot"));
}

// The reply to one "exec" request: its mavo_error (0 when absent) and its data.
struct Exec_reply {
    int error;
    std::string data;
    bool has_data;
};

// 127.0.0.5 is the cluster's isolated gateway.
class Gateways : public Node_link {
protected:
    Gateways() { node_settings = "MAVOCMD_ISOLATED_GATEWAYS=127.0.0.5\n"; }
};

TEST_F(Gateways, ExecRunsOnlyAllowedProgramsForIsolatedGateways)
{
    // An allowed name whose script records each run, echoes its input and arguments and exits
    // 0 for "ok", else 3.
    pelor_test::write_file("/usr/lib/mavo/bin/mavo-session-list",
                           "#!/bin/sh\necho run >> /var/lib/mavo/exec-ran\ncat\necho \"args:$*\"\n"
                           "[ \"$1\" = ok ] && exit 0\nexit 3\n",
                           0755);
    pelor_test::write_file("/usr/lib/mavo/bin/not-listed", "#!/bin/sh\necho run >> /var/lib/mavo/exec-ran\n", 0755);
    unlink("/var/lib/mavo/exec-ran");
    auto gw = join("127.0.0.5", "gw", "is_isolated_gateway: true\n");
    auto plain = join("127.0.0.6", "plain");
    // A gateway by its own word only: a plain node.
    auto self_declared = join("127.0.0.7", "self", "is_isolated_gateway: true\n");
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "new_server from 127.0.0.7 declares an isolated gateway, which "
                                           "MAVOCMD_ISOLATED_GATEWAYS does not list: registered as a plain node"));
    on_main([&] {
        EXPECT_TRUE(cm->get_node_by_ipaddr("127.0.0.5")->isolated_gateway);
        EXPECT_FALSE(cm->get_node_by_ipaddr("127.0.0.7")->isolated_gateway);
        return 0;
    });
    auto exec = [](Test_node& n, const std::string& keys, const std::string& data = "") -> Exec_reply {
        static int id = 0;
        std::string svc = std::to_string(++id);
        n.send("mavo_cmd: exec\nsvc_id: " + svc + "\n" + keys + (data.empty() ? "" : "__DATA__\n" + data));
        auto r = n.recv_cmd("exec");
        if (!r)
            return {-999, "", false};
        EXPECT_EQ(svc, (*r)["svc_id"]);
        EXPECT_EQ("true", (*r)["mavo_response"]);
        return {r->as_int("mavo_error"), r->data(), r->str().find("__DATA__") != std::string::npos};
    };
    auto ran = [] { return pelor_test::try_read_file("/var/lib/mavo/exec-ran").value_or(""); };

    struct Refused {
        const char* keys;
        int error;
    } refused[] = {
        {"args: 2\narg0: /bin/sh\narg1: -c\n", -85},
        {"args: 1\narg0: not-listed\n", -85},
        {"args: 0\narg0: mavo-session-list\n", -85},
        {"arg0: mavo-session-list\n", -85},
        {"args: 255\narg0: mavo-session-list\n", -85},
        {"args: -1\narg0: mavo-session-list\n", -85},
    };
    for (auto& c : refused) {
        SCOPED_TRACE(c.keys);
        Exec_reply r = exec(*gw, c.keys);
        EXPECT_EQ(c.error, r.error);
        EXPECT_FALSE(r.has_data);
    }
    // Not an isolated gateway of the settings: refused whatever it asks.
    for (auto* n : {plain.get(), self_declared.get()}) {
        Exec_reply r = exec(*n, "args: 4\narg0: mavompc-start\narg1: -u\narg2: alice\narg3: ok\n");
        EXPECT_EQ(-97, r.error);
        EXPECT_FALSE(r.has_data);
    }
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "exec refused: 127.0.0.6 is not an isolated gateway of MAVOCMD_ISOLATED_GATEWAYS"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "exec refused: 127.0.0.7 is not an isolated gateway of MAVOCMD_ISOLATED_GATEWAYS"));
    Exec_reply r = exec(*plain, "args: 2\narg0: mavo-session-list\narg1: ok\n");
    EXPECT_EQ(-97, r.error);
    EXPECT_EQ("", ran()) << "a refused exec ran a program";

    r = exec(*gw, "args: 3\narg0: mavo-session-list\narg1: ok\narg2: two words\n", "input\n");
    EXPECT_EQ(0, r.error);
    EXPECT_EQ("input\nargs:ok two words\n", r.data);
    r = exec(*gw, "args: 2\narg0: mavo-session-list\narg1: fail\n", "x\n");
    EXPECT_EQ(-3, r.error);
    EXPECT_FALSE(r.has_data);
    r = exec(*gw, "args: 2\narg0: mavo-session-list\narg1: --authenticate\n", "secret\n");
    EXPECT_EQ(-3, r.error);
    EXPECT_EQ("secret\nargs:--authenticate\n", r.data);
    EXPECT_EQ("run\nrun\nrun\n", ran());
}

TEST_F(Node_link, LogRequestAppendsToTheDaysFile)
{
    auto n = join("127.0.0.5", "u5");
    // The day's file of the moment the request is served, which may be past midnight.
    auto days_file = [](time_t t) {
        struct tm lt;
        localtime_r(&t, &lt);
        char name[64];
        strftime(name, sizeof(name), "/logs/pelor_warn_error.log.%Y-%m-%d", &lt);
        return pelor_test::service_home() + name;
    };
    const std::string sent_on = days_file(time(nullptr));
    ASSERT_TRUE(n->send("mavo_cmd: log_request\n__DATA__\nfirst line\n\nsecond line\n"));
    std::string text;
    ASSERT_TRUE(pelor_test::wait_until([&] {
        for (const std::string& path : {sent_on, days_file(time(nullptr))}) {
            text = pelor_test::try_read_file(path).value_or("");
            if (count_of(text, "\n") == 2)
                return true;
        }
        return false;
    }));
    EXPECT_NE(std::string::npos, text.find(" first line\n"));
    EXPECT_NE(std::string::npos, text.find(" second line\n"));
}

TEST_F(Node_link, LinkServedRequestsNeedARegisteredLink)
{
    Test_node n("127.0.0.5", "127.0.0.1", port);
    ASSERT_TRUE(n.send("mavo_cmd: exec\nargs: 1\narg0: sync\n"));
    ASSERT_TRUE(n.send("mavo_cmd: log_request\n__DATA__\nforged\n"));
    ASSERT_TRUE(pelor_test::wait_until([&] {
        return log.count(PELOR_LOG_NOTE, "discarding message for disconnected server, id 3001: exec") == 1 &&
               log.count(PELOR_LOG_NOTE, "discarding message for disconnected server, id 3001: log_request") == 1;
    }));
    EXPECT_FALSE(n.recv(200ms));
}

TEST(Node_msg_text, ValuesWithLineBreaksOrNulAreRefused)
{
    pelor_test::Locked_log_capture log;
    for (std::string bad : {std::string("a\nmavo_cmd: x"), std::string("a\rb"), std::string("a\0b", 3)}) {
        Node_msg_text m;
        m << "mavo_cmd: queue_event\n";
        m.kv("event", bad);
        EXPECT_TRUE(m.refused());
        EXPECT_EQ("mavo_cmd: queue_event\n", m.text());
    }
    Node_msg_text ok;
    ok.kv("event", "a|b c").kv("n", 5);
    EXPECT_FALSE(ok.refused());
    EXPECT_EQ("event: a|b c\nn: 5\n", ok.text());
    EXPECT_EQ(3, log.count(PELOR_LOG_ERR, "refusing a value with a line break or NUL for \"event\""));
}

TEST_F(Node_link, SwitchedOffNodeIsKeptLostAfterHighAvailabilityIsAsked)
{
    // The node's address on a veth of its own; "switched off" = the address gone from it (in
    // this one network namespace a local address answers even with its link down), so neither
    // it nor (no storage answer) a storage network answers a ping.
    ip({"link", "del", "node0"});
    ASSERT_TRUE(ip({"link", "add", "node0", "type", "veth", "peer", "name", "node1"}));
    ASSERT_TRUE(ip({"addr", "add", "10.77.1.2/24", "dev", "node0"}));
    ASSERT_TRUE(ip({"link", "set", "node0", "up"}));
    ASSERT_TRUE(ip({"link", "set", "node1", "up"}));
    pelor_test::write_file("/usr/lib/mavo/bin/mavo-common-cli.sh",
                           pelor_test::read_file(std::string(PELOR_TEST_FAKES_SRC) + "/mavo-common-cli.sh"), 0755);
    auto local = join("127.0.0.1", "local");
    auto n = join("10.77.1.2", "u-off");
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\n" + record("a", "d1", 2)));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "10.77.1.2 is now ready") == 1; }));
    ASSERT_TRUE(ip({"addr", "del", "10.77.1.2/24", "dev", "node0"}));
    on_main([&] {
        cm->get_node(0)->last_report_time = MAVO::Sys::time_monotonic() + 60;  // the local node reports on
        cm->check_unresponsive_servers_at(MAVO::Sys::time_monotonic() + 60, time(nullptr));
        return 0;
    });
    auto ha = local->recv_cmd("start_ha");
    ASSERT_TRUE(ha);
    EXPECT_EQ("10.77.1.2", (*ha)["pubaddr"]);
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "10.77.1.2 netword unreachable, considered node already power off"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "10.77.1.2 storage ip is null"));
    // Its link was closed: only the local node's is left; its record and its desktop stay, lost.
    EXPECT_TRUE(pelor_test::wait_until([&] { return nodes->session_count() == 1; }));
    EXPECT_TRUE(registered("10.77.1.2"));
    on_main([&] {
        Node& node = *cm->get_node_by_ipaddr("10.77.1.2");
        EXPECT_TRUE(node.lost);
        EXPECT_TRUE(node.link_lost);
        EXPECT_FALSE(node.online);
        EXPECT_EQ(1u, node.desktops.count("a:d1"));
        return 0;
    });
    EXPECT_EQ(0, log.count(PELOR_LOG_WARN, "10.77.1.2: abrupt disconnect"));
    // Back again: the same record, which its registration and full report settle.
    ASSERT_TRUE(ip({"addr", "add", "10.77.1.2/24", "dev", "node0"}));
    n = join("10.77.1.2", "u-off");
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "u-off with ip 10.77.1.2 has reconnected"));
    EXPECT_EQ(2u, on_main([&] { return cm->nodes().size(); }));
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\nis_full: true\n"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_INFO, "erasing unreported desktop a:d1") == 1; }));
    EXPECT_FALSE(on_main([&] { return cm->get_node_by_ipaddr("10.77.1.2")->lost; }));
    ip({"link", "del", "node0"});
}

// ---- GPU reports

// Returns once the node's earlier requests have been served: the main thread serves a node's
// requests in order and answers this one.
void processed(Test_node& n)
{
    ASSERT_TRUE(n.send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"));
    ASSERT_TRUE(n.recv_cmd("get_cm_nodes_ads"));
}


// One node's reports in order, each followed by what its inventories answer; the overheating
// ones reach the local node as events, the others file none.
TEST_F(Node_link, GpuReportsFillTheInventories)
{
    auto local = join("127.0.0.1", "local");
    auto n = join("127.0.0.5", "u5");
    const std::string vgpu_two = json_report(
        "vgpu_update", R"({"pgpu":[)" + pgpu_json("0000:3b:00.0", "90", "90", vtype_json("A", 1, 4) + "," + vtype_json("B", 2, 2)) +
                           "," + pgpu_json("0000:3c:00.0", "90.5", "90", vtype_json("A", 3, 8)) + "]}");
    struct Case {
        const char* what;
        std::string report;
        std::function<void(Node&)> check;
        const char* log_line;  // an ERR or WARN line the report must leave, once
    } cases[] = {
        {"second GPU without info keeps the first",
         json_report("vgpu_update", R"({"pgpu":[)" + pgpu_json("0000:3b:00.0", "40", "90", vtype_json("A", 0, 4)) +
                                        R"(,{"supported":[],"vgpu":[]}]})"),
         [](Node& node) {
             ASSERT_EQ(1u, node.vgpu_resource.pgpus.size());
             EXPECT_EQ("0000:3b:00.0", node.vgpu_resource.pgpus[0].dbdf);
             EXPECT_EQ((std::vector<std::string>{"A16-2Q", "A16-4Q"}), node.vgpu_resource.pgpus[0].supported);
             EXPECT_EQ("16x", node.vgpu_resource.pgpus[0].max_link_width);
         },
         "ptree_bad_path: No such node (info)"},
        {"90 of 90 and 90.5 of 90; densities over each entry's own maximum", vgpu_two,
         [](Node& node) {
             const VGPU_Resource& v = node.vgpu_resource;
             ASSERT_EQ(2u, v.pgpus.size());
             EXPECT_FLOAT_EQ(90.5f, v.pgpus[1].current_temperature);
             EXPECT_EQ("nvidia-1", v.pgpus[1].vgpu[0].mdev_type);
             EXPECT_EQ(2880u, v.pgpus[1].vgpu[0].resolutiony);
             EXPECT_EQ(7500, v.min_density_weight("A"));
             EXPECT_EQ(3750, v.max_density_weight("A"));
             EXPECT_FALSE(v.resource_issatify("B"));  // full
         },
         "vgpu_update: the temperature of 0000:3c:00.0 at node 127.0.0.5 is overheating 90.5, exceeds the threshold 90"},
        {"a value that is not a number",
         json_report("vgpu_update", R"({"pgpu":[)" + pgpu_json("0000:3b:00.0", "\"hot\"", "90", "") + "]}"),
         [](Node& node) { EXPECT_TRUE(node.vgpu_resource.empty()); }, "ptree_bad_data: "},
        {"an object where the GPU array belongs",
         json_report("vgpu_update", R"({"pgpu":{"x":)" + pgpu_json("0000:3b:00.0", "40", "90", "") + "}}"),
         [](Node& node) { EXPECT_TRUE(node.vgpu_resource.empty()); }, "ptree_error: malformed array pgpu: member x"},
        {"text that is not JSON", json_report("vgpu_update", "{\"pgpu\":["),
         [](Node& node) { EXPECT_TRUE(node.vgpu_resource.empty()); }, "ptree_error: "},
        {"MxGPU at 85 and 85.1",
         json_report("mxgpu_update", R"({"pf":[)" + pf_json("0000:03:00.0", "85", 1, 4) + "," +
                                         pf_json("0000:04:00.0", "85.1", 4, 4) + R"(],"vf_num":4})"),
         [](Node& node) {
             const MXGPU_Resource& m = node.mxgpu_resource;
             ASSERT_EQ(2u, m.pfs.size());
             EXPECT_EQ(4u, m.vf_num);
             EXPECT_EQ(4096u, m.pfs[0].vf[0].fb);
             EXPECT_EQ(7u, m.pfs[1].dpmcap);
             EXPECT_TRUE(m.resource_issatify(4));
             EXPECT_FALSE(m.resource_issatify(2));
             EXPECT_EQ(0u, m.get_max_density(2));
             EXPECT_EQ(0, m.max_density_weight(2));
             EXPECT_EQ(10000 - 2147483647, m.min_density_weight(2));
         },
         "mxgpu_update: the temperature of 0000:04:00.0 at node 127.0.0.5 is overheating 85.1, exceeds the threshold 85"},
        {"a failed MxGPU report keeps vf_num",
         json_report("mxgpu_update", R"({"pf":[)" + pf_json("0000:03:00.0", "40", 0, 8) + R"(,{"model":"x"}],"vf_num":8})"),
         [](Node& node) {
             EXPECT_EQ(1u, node.mxgpu_resource.pfs.size());
             EXPECT_EQ(4u, node.mxgpu_resource.vf_num);
         },
         "ptree_bad_path: No such node (bdf)"},
        {"passthrough: busy, free, and records past total",
         "mavo_cmd: gpu_resource_update\ntotal: 2\n__SPLIT__0\nbusid: 0000:5e:00.0\nvid: 0x10DE\npid: 1eb8\nmodel: "
         "T4\nstatus: 1\n__SPLIT__0\nbusid: 0000:5f:00.0\nvid:  10de\npid: 1eb9x\nswitch: on\nsvendor: 10de\n"
         "__SPLIT__0\nvid: 10de\npid: 1eba\nstatus: 0\n",
         [](Node& node) {
             const GPU_Resource& g = node.gpu_resource;
             ASSERT_EQ(3u, g.items.size());
             EXPECT_EQ(2u, g.GetTotal());
             EXPECT_FALSE(g.QueryGpuResources(0x10de, 0x1eb8));  // busy
             EXPECT_TRUE(g.QueryGpuResources(0x10de, 0x1eb9));   // status missing: free
             EXPECT_FALSE(g.QueryGpuResources(0x10de, 0x1eba));  // past total
             EXPECT_EQ("on", g.items[1].switch_);
             EXPECT_EQ("T4", g.items[0].model);
         },
         nullptr},
        {"passthrough: total above the records sent",
         "mavo_cmd: gpu_resource_update\ntotal: 4\n__SPLIT__0\nvid: zz\npid: 1\n",
         [](Node& node) {
             EXPECT_EQ(1u, node.gpu_resource.counted());
             EXPECT_TRUE(node.gpu_resource.QueryGpuResources(0, 1));
         },
         "gpu_resource_update: 127.0.0.5 reported total 4 with 1 records, using those"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int before = c.log_line ? log.count_any(c.log_line) : 0;
        ASSERT_TRUE(n->send(c.report));
        processed(*n);
        on_main([&] {
            c.check(*cm->get_node_by_ipaddr("127.0.0.5"));
            return 0;
        });
        if (c.log_line) {
            EXPECT_EQ(before + 1, log.count_any(c.log_line)) << log.all();
        }
    }
    // Everything filed so far is before this marker.
    on_main([&] { return cm->events().put("Server Status", "info", "marker"); });
    std::vector<std::string> alarms;
    for (;;) {
        auto e = local->recv_cmd("queue_event");
        ASSERT_TRUE(e);
        const std::string& text = (*e)["event"];
        if (text.find("marker") != std::string::npos)
            break;
        if (text.rfind("gpu temperature alarm|", 0) == 0) {
            EXPECT_NE(std::string::npos, text.find("|warn|host_uuid=")) << text;
            alarms.push_back(text.substr(text.find("host_uuid=")));
        }
    }
    EXPECT_EQ((std::vector<std::string>{
                  "host_uuid=u5|dbdf=0000:3c:00.0|temperature=90.500000|message=alarm.vgpu_overheating",
                  "host_uuid=u5|bdf=0000:04:00.0|temperature=85.099998|message=alarm.mxgpu_overheating"}),
              alarms);
}

// ---- Affinity groups

std::string affinity_file() { return pelor_test::service_home() + "/.mavo/settings.affinegroup"; }

// Writes the group file with the given modification time (the loader compares whole seconds).
void write_groups(const std::string& text, time_t mtime)
{
    pelor_test::write_file(affinity_file(), text);
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, affinity_file().c_str(), times, 0));
}

class Affinity : public Node_link {
protected:
    // Six nodes in slots 0-5: virtual servers vm1 on slot 2 and vm2 on slot 5, vm10 on slot 3;
    // slot 1 runs a user desktop named vm2, which is no member of anything.
    void SetUp() override
    {
        Node_link::SetUp();
        for (int i = 0; i < 6; ++i)
            links.push_back(join("127.0.0." + std::to_string(10 + i), "a" + std::to_string(i)));
        const char* servers[][2] = {{"2", "vm1"}, {"5", "vm2"}, {"3", "vm10"}};
        for (auto& [slot, name] : servers)
            ASSERT_TRUE(links[atoi(slot)]->send("mavo_cmd: desktop_status\n" + record("svc", name, 2, "is_server: 1\n")));
        ASSERT_TRUE(links[1]->send("mavo_cmd: desktop_status\n" + record("bob", "vm2", 2)));
        for (auto& l : links)
            processed(*l);
    }
    struct Placement {
        size_t filters, compares;
        std::vector<int> passed;  // slots
        int best;                 // the ranking's pick, starting from slot 5
    };
    // The rules the group of desktop adds, run over the cluster.
    Placement place(const std::string& desktop)
    {
        return on_main([&] {
            Placement p{};
            FilterList filters;
            CompareList compares;
            std::string line = cm->get_affinegroup_by_vmuuid(desktop);
            std::vector<std::string> fields;
            MAVO::Util::split(fields, line, ':');
            MAVO::Session session(MAVO::Mc_user::get(), desktop, false);
            cm->add_server_affinegroup_filter_compare(filters, compares, session, desktop, fields);
            p.filters = filters.size();
            p.compares = compares.comparators().size();
            Node* best = cm->get_node(5);
            for (auto& [slot, node] : cm->nodes()) {
                Node& n = *cm->get_node(slot);
                if (filters.is_satify(n) == 0) {
                    p.passed.push_back(slot);
                    if (compares.Compare(*best, n))
                        best = &n;
                }
            }
            p.best = best->id;
            return p;
        });
    }
    std::vector<std::string> members(const std::string& id)
    {
        return on_main([&] {
            std::vector<std::string> a;
            cm->get_addrlist_by_affinegroupid(id, a);
            return a;
        });
    }
    bool load(bool force)
    {
        return on_main([&] { return cm->load_affinegroup(force); });
    }

    std::vector<std::unique_ptr<Test_node>> links;
};

TEST_F(Affinity, ModesOverMembersOnTwoNodes)
{
    EXPECT_EQ((std::vector<std::string>{}), members("grp"));
    struct Case {
        const char* line;
        size_t filters, compares;
        std::vector<int> passed;
        int best;
    } cases[] = {
        {"grp:1:0:vm1 vm2 vm3", 1, 0, {2, 5}, 5},             // keep together
        {"grp:1:2:vm1 vm2 vm3", 1, 0, {0, 1, 3, 4}, 5},       // keep apart (best stays the start)
        {"grp:1:1:vm1 vm2 vm3", 0, 1, {0, 1, 2, 3, 4, 5}, 5}, // prefer together: members tie, 5 stays
        {"grp:1:3:vm1 vm2 vm3", 0, 1, {0, 1, 2, 3, 4, 5}, 0}, // prefer apart: the first non-member
        {"grp:0:0:vm1 vm2 vm3", 0, 0, {0, 1, 2, 3, 4, 5}, 5}, // not in force
        {"grp:1:7:vm1 vm2 vm3", 0, 0, {0, 1, 2, 3, 4, 5}, 5}, // no such mode
        {"grp:1:0:vm7 vm8 vm3", 0, 0, {0, 1, 2, 3, 4, 5}, 5}, // members run nowhere yet
    };
    time_t mtime = 1700000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write_groups(std::string(c.line) + "\n", ++mtime);
        ASSERT_TRUE(load(false));
        Placement p = place("vm3");
        EXPECT_EQ(c.filters, p.filters);
        EXPECT_EQ(c.compares, p.compares);
        EXPECT_EQ(c.passed, p.passed);
        EXPECT_EQ(c.best, p.best);
    }
    write_groups("grp:1:0:vm2 vm1\n", ++mtime);
    ASSERT_TRUE(load(false));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.12", "127.0.0.15"}), members("grp"));  // in slot order
}

TEST_F(Affinity, NamesCountOnlyWholeAndOnlyAsMembers)
{
    // "vm1" stands inside "vm10", inside the id "vm1x" and as the id "vm1"; only group "c"
    // names it as a member, with its own separator.
    write_groups("a:1:0:vm10\nvm1:1:0:vm5\nvm1x:1:2:vm9\nc:1:2:vm9;vm1;vm.1\n", 1700000100);
    ASSERT_TRUE(load(false));
    EXPECT_EQ("c:1:2:vm9;vm1;vm.1", on_main([&] { return cm->get_affinegroup_by_vmuuid("vm1"); }));
    EXPECT_EQ("a:1:0:vm10", on_main([&] { return cm->get_affinegroup_by_vmuuid("vm10"); }));
    EXPECT_EQ("", on_main([&] { return cm->get_affinegroup_by_vmuuid("vm"); }));
    // Slot 3 runs vm10 and slot 1 a user desktop vm2: neither is a member of "c" or of "b".
    EXPECT_EQ((std::vector<std::string>{"127.0.0.12"}), members("c"));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.13"}), members("a"));
    write_groups("b:1:0:vm2\n", 1700000101);
    ASSERT_TRUE(load(false));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.15"}), members("b"));
}

TEST_F(Affinity, FileReloadsOnNewTimeAndSurvivesItsRemoval)
{
    auto ids = [&] {
        return on_main([&] {
            std::vector<std::string> out;
            for (auto& [id, line] : cm->affinegroups())
                out.push_back(id);
            return out;
        });
    };
    EXPECT_FALSE(load(false));  // no file yet
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, affinity_file() + " does not exist, cannot load affinegroup settings"));
    // Bad lines are skipped; a line too long for the reader is skipped whole and reading goes on;
    // of two lines with one id the first stays.
    write_groups("g1:1:0:vm1\nshort:1:0\nfive:1:0:vm1:x\nlong:1:0:" + std::string(1100, 'v') + "\ng2:1:2:vm2\n" +
                     "g1:1:2:other\n",
                 1700000200);
    EXPECT_TRUE(load(false));
    EXPECT_EQ((std::vector<std::string>{"g1", "g2"}), ids());
    EXPECT_EQ("g1:1:0:vm1", on_main([&] { return cm->affinegroups().at("g1"); }));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "line of 1109 characters skipped (at most 1023)"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "reload settings.affinegroup,affinegroup count :2,modify time:1700000200"));
    // The same time: not read again unless forced.
    write_groups("g3:1:0:vm3\n", 1700000200);
    EXPECT_TRUE(load(false));
    EXPECT_EQ((std::vector<std::string>{"g1", "g2"}), ids());
    EXPECT_TRUE(load(true));
    EXPECT_EQ((std::vector<std::string>{"g3"}), ids());
    // A new time replaces every group.
    write_groups("g4:1:0:vm4\ng5:1:0:vm5\n", 1700000300);
    EXPECT_TRUE(load(false));
    EXPECT_EQ((std::vector<std::string>{"g4", "g5"}), ids());
    // Removed or unreadable: the groups loaded last stay in force.
    ASSERT_EQ(0, chmod(affinity_file().c_str(), 0));
    if (access(affinity_file().c_str(), R_OK) != 0) {  // root reads anyway
        EXPECT_FALSE(load(true));
        EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "open " + affinity_file() + " failed, cannot load affinegroup settings"));
    }
    ASSERT_EQ(0, unlink(affinity_file().c_str()));
    EXPECT_FALSE(load(false));
    EXPECT_EQ((std::vector<std::string>{"g4", "g5"}), ids());
}

}  // namespace
