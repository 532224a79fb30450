// Who the node link takes, with real TCP links from test-side nodes: a node's link only from
// an admitted address and a privileged source port (the node service's own), closed unread at
// accept otherwise; a registration never pushes a connected node out with its address or
// uuid; a bound per source that never stands in the way of a node's own reconnection; and a
// log of refusals that stays a few lines however many connections are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "mavo/sys.h"
#include "node_link_fixture.h"

using namespace cm_test;
using namespace std::chrono_literals;

namespace {

// Nodes on addresses that are not this host's (on the loopback interface of the test's own
// network namespace), 10.77.1.0/24 admitted, 10.77.2.9 not.
class Gate : public Node_link {
protected:
    Gate()
    {
        node_settings = "MAVOCMD_ADMITTED_NODES=\"127.0.0.0/8 10.77.1.0/24\"\nMAVOCMD_CONNECTIONS_PER_ADDRESS=3\n";
    }
    void SetUp() override
    {
        for (const char* a : {"10.77.1.5/32", "10.77.1.6/32", "10.77.2.9/32"})
            ASSERT_TRUE(ip({"addr", "add", a, "dev", "lo"})) << a;
        Node_link::SetUp();
    }
    void TearDown() override
    {
        Node_link::TearDown();
        for (const char* a : {"10.77.1.5/32", "10.77.1.6/32", "10.77.2.9/32"})
            ip({"addr", "del", a, "dev", "lo"});
    }
    size_t held(const std::string& addr) { return cm->link_gate().held(addr); }
};

// A peer that is not this host registers only from an admitted address and a privileged
// port; the others are closed at accept, unread, with a line that names address and port.
// This host's own peers (loopback) are judged at registration, where a claim of another
// node still needs the privileged port.
TEST_F(Gate, NodeLinksOnlyFromAdmittedAddressesAndPrivilegedPorts)
{
    struct Case {
        const char* source;
        bool privileged;
        const char* refusal;  // at accept; "" when taken there
        bool registers;
    } cases[] = {
        {"10.77.1.5", true, "", true},
        {"10.77.1.6", false, "at accept: not from a privileged source port, so not the node service's own link", false},
        {"10.77.2.9", true, "at accept: not an admitted node (MAVOCMD_ADMITTED_NODES)", false},
        {"127.0.0.5", false, "", false},
        {"127.0.0.6", true, "", true},
    };
    std::vector<std::unique_ptr<Test_node>> links;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.source);
        links.push_back(std::make_unique<Test_node>(k.source, "127.0.0.1", port, k.privileged));
        Test_node& n = *links.back();
        ASSERT_TRUE(n.ok());
        uint16_t p = n.local_port();
        ASSERT_EQ(k.privileged, p < 1024) << p;
        std::string from = std::string(k.source) + " port " + std::to_string(p);
        if (*k.refusal) {
            // Closed before it sent a byte: nothing of it is read, no session waits for it.
            EXPECT_TRUE(n.closed());
            EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "node link: refused the connection from " + from + " " + k.refusal));
            EXPECT_EQ(0u, held(k.source));
            EXPECT_FALSE(registered(k.source));
            continue;
        }
        ASSERT_TRUE(n.send(Test_node::new_server(k.source, std::string("u-") + k.source)));
        if (k.registers) {
            EXPECT_TRUE(n.recv_cmd("send_desktop_status"));
        } else {
            EXPECT_TRUE(n.closed());
            EXPECT_EQ(1, log.count(PELOR_LOG_ERR, std::string("new_server from ") + k.source + " (pubaddr " + k.source +
                                                      "): refused, " + from +
                                                      " is not a privileged source port, so not the node service's "
                                                      "own link; closing the link"));
        }
        EXPECT_EQ(k.registers, registered(k.source));
    }
    // Nothing but the refusals at accept was said of the refused peers.
    EXPECT_EQ(0, log.count_any("new_server from 10.77.1.6"));
    EXPECT_EQ(0, log.count_any("new_server from 10.77.2.9"));
}

// A registration with the address or uuid of a node whose link is open is refused with a line
// naming both addresses; the connected node keeps its link, slot and desktops. A peer of a
// connected node's own address that claims the local node's uuid pushed the local node out.
TEST_F(Gate, ConnectedNodesAreNeverEvictedByAnotherRegistration)
{
    auto local = join("127.0.0.1", "local");
    auto a = join("127.0.0.5", "u5");
    auto b = join("127.0.0.6", "u6");
    ASSERT_TRUE(local->send("mavo_cmd: desktop_status\n" + record("alice", "d1", 2)));
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("bob", "d2", 2)));
    auto desktops = [&](const std::string& addr) {
        return on_main([&]() -> size_t {
            Node* n = cm->get_node_by_ipaddr(addr);
            return n ? n->desktops.size() : 0;
        });
    };
    ASSERT_TRUE(pelor_test::wait_until([&] { return desktops("127.0.0.1") == 1 && desktops("127.0.0.5") == 1; }));
    struct Case {
        const char* source;
        const char* uuid;
        const char* refusal;
    } cases[] = {
        // From a connected node's address, the local node's uuid (node 2 taking node 1's).
        {"127.0.0.6", "local", "new_server from 127.0.0.6 for 127.0.0.6 refused: uuid local is 0#127.0.0.1's, whose link "
                               "from 127.0.0.1 is open, not registered"},
        // A clone: another address, a connected node's uuid.
        {"127.0.0.7", "u5", "new_server from 127.0.0.7 for 127.0.0.7 refused: the node's link from 127.0.0.5 is still "
                            "open, not registered"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.source);
        Test_node peer(k.source, "127.0.0.1", port);
        ASSERT_TRUE(peer.send(Test_node::new_server(k.source, k.uuid)));
        ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_ERR, k.refusal) == 1; }));
        EXPECT_FALSE(peer.recv_cmd("send_desktop_status", 200ms));
    }
    EXPECT_EQ(0, log.count_any("has reconnected"));
    EXPECT_EQ(0, log.count_any("#127.0.0.1 conn id"));
    EXPECT_EQ(0, log.count_any("#127.0.0.5 conn id"));
    EXPECT_FALSE(local->closed(200ms));
    EXPECT_FALSE(a->closed(200ms));
    EXPECT_FALSE(b->closed(200ms));
    EXPECT_EQ(1u, desktops("127.0.0.1"));
    EXPECT_EQ(1u, desktops("127.0.0.5"));
    on_main([&] {
        EXPECT_EQ(0, cm->find_node("127.0.0.1"));
        EXPECT_EQ(cm->get_node_by_uuid("local"), cm->get_node_by_ipaddr("127.0.0.1"));
        EXPECT_EQ(cm->get_node_by_uuid("u5"), cm->get_node_by_ipaddr("127.0.0.5"));
        EXPECT_EQ(3u, cm->nodes().size());
        return 0;
    });
    // The node's own reconnection (same address and uuid, its old link still open) goes on.
    auto again = join("127.0.0.5", "u5");
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "u5 with ip 127.0.0.5 has reconnected"));
    EXPECT_TRUE(a->closed());
}

// A source holds at most its bound of connections; beyond it they are closed at accept. This
// host's connections from ordinary ports are one source, whatever loopback address they come
// from. What other processes of a host hold never keeps its node service (privileged port)
// out, nor its reconnection while its old link is still open.
TEST_F(Gate, EachSourceIsBoundedAndTheNodeServiceAlwaysGetsIn)
{
    std::vector<std::unique_ptr<Test_node>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Test_node>("127.0.0.8", "127.0.0.1", port, false));
        ASSERT_TRUE(idle.back()->write_raw("m"));
    }
    ASSERT_TRUE(pelor_test::wait_until([&] { return held("127.0.0.8") == 3; }));
    Test_node over("127.0.0.8", "127.0.0.1", port, false);
    EXPECT_TRUE(over.closed());
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "node link: refused the connection from 127.0.0.8 port " +
                                              std::to_string(over.local_port()) +
                                              " at accept: this host's unprivileged processes hold 3 "
                                              "connections (MAVOCMD_CONNECTIONS_PER_ADDRESS)"));
    // Another loopback address is the same host: no way round the bound.
    Test_node elsewhere("127.0.0.9", "127.0.0.1", port, false);
    EXPECT_TRUE(elsewhere.closed());
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "node link: refused the connection from 127.0.0.9 port " +
                                              std::to_string(elsewhere.local_port()) + " at accept: this host's"));
    // The node service, then its reconnection beside its old link.
    auto node = join("127.0.0.8", "u8");
    auto again = join("127.0.0.8", "u8");
    EXPECT_TRUE(node->closed());
    EXPECT_TRUE(registered("127.0.0.8"));
    // A connection that ends makes room for another.
    idle.front()->close();
    ASSERT_TRUE(pelor_test::wait_until([&] { return held("127.0.0.8") == 3; }));
    Test_node next("127.0.0.8", "127.0.0.1", port, false);
    ASSERT_TRUE(next.write_raw("m"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return held("127.0.0.8") == 4; }));
    EXPECT_FALSE(next.closed(200ms));
    // Another source's count is its own.
    Test_node far("10.77.1.5", "127.0.0.1", port);
    ASSERT_TRUE(far.send(Test_node::new_server("10.77.1.5", "u-far")));
    EXPECT_TRUE(far.recv_cmd("send_desktop_status"));
    EXPECT_EQ(1u, held("10.77.1.5"));
}

// However many connections are refused, the log gets the first of each source at once and
// then one count per source and period; so do links closed before they registered at a header
// that is not a frame's (a flood of slow connections through the loopback).
TEST_F(Gate, RefusalsAreLoggedOncePerPeriodWithTheirCount)
{
    cm->link_gate().set_log_period(1500ms);
    const int per_source = 40;
    for (int i = 0; i < per_source; ++i) {
        for (const char* source : {"10.77.2.9", "10.77.1.6"}) {
            Test_node n(source, "127.0.0.1", port, std::string(source) == "10.77.2.9");
            ASSERT_TRUE(n.closed());
        }
        // Taken at accept, then closed at a header that is not a frame's, before registering.
        Test_node junk("127.0.0.20", "127.0.0.1", port, false);
        ASSERT_TRUE(junk.write_raw("MMMMMMMMMMMMMMMMM"));  // a header and a byte
        ASSERT_TRUE(junk.closed());
    }
    // Every refusal is in a first line or a count; the counts come when the period has ended.
    auto told = [&](const std::string& source) {
        std::istringstream all(log.all());
        int refused = 0, lines = 0;
        const std::string first = "refused the connection from " + source + " port ";
        const std::string more = " more connections from " + source + " in the last 1500 ms: ";
        for (std::string line; std::getline(all, line);) {
            size_t at = line.find(more);
            if (line.find(first) != std::string::npos) {
                ++refused;
                ++lines;
            } else if (at != std::string::npos) {
                size_t count = line.rfind(' ', at - 1);
                refused += std::stoi(line.substr(count + 1, at - count - 1));
                ++lines;
            }
        }
        return std::make_pair(refused, lines);
    };
    // The closes at a bad header: the first line as ever, the others counted.
    const std::string bad = "closed unregistered at a frame header that is not the node link's";
    int junk_counted = 0;
    ASSERT_TRUE(pelor_test::wait_until([&] {
        std::istringstream all(log.all());
        junk_counted = 0;
        const std::string more = " more connections from 127.0.0.20 in the last 1500 ms: " + bad;
        for (std::string line; std::getline(all, line);)
            if (size_t at = line.find(more); at != std::string::npos) {
                size_t count = line.rfind(' ', at - 1);
                junk_counted += std::stoi(line.substr(count + 1, at - count - 1));
            }
        return junk_counted + log.count(PELOR_LOG_ERR, "Tcp 127.0.0.20] unexpected header.magic MMMMMMMM, discarding") ==
               per_source;
    }, 20s));
    EXPECT_LE(log.count(PELOR_LOG_ERR, "Tcp 127.0.0.20] unexpected header.magic"), 6);
    ASSERT_TRUE(pelor_test::wait_until([&] { return told("10.77.2.9").first == per_source; }, 20s));
    ASSERT_TRUE(pelor_test::wait_until([&] { return told("10.77.1.6").first == per_source; }, 20s));
    // A line per period at most (a slow machine may spread the connections over several).
    EXPECT_LE(told("10.77.2.9").second, 6);
    EXPECT_LE(told("10.77.1.6").second, 6);
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "more connections from 10.77.2.9 in the last 1500 ms: not an admitted node"));
}

}  // namespace
