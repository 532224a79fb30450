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

#include "cm.h"
#include "cm_test_util.h"
#include "log_capture.h"
#include "mavo/sys.h"
#include "test_node.h"

using namespace cm_test;
using namespace std::chrono_literals;

namespace {

constexpr int port = 48596;

class Node_link : public ::testing::Test {
protected:
    void SetUp() override
    {
        pelor_test::write_service_settings("MAVOCMD_SERVER_TIMEOUT=5\nPELOR_DBG_MOD_ALL=VERBOSE\n");
        mkdir((pelor_test::service_home() + "/.mavo").c_str(), 0755);
        mkdir((pelor_test::service_home() + "/logs").c_str(), 0755);
        mkdir("/var/lib/mavo/login.log", 0755);
        cm = std::make_unique<Cm>(addr, main_ios, tcp_ios, unix_ios, mc_ios, timer_ios);
        nodes = std::make_unique<Tcp_server>(*cm, tcp_ios, "127.0.0.1", std::to_string(port));
        cm->set_node_server(nodes.get());
        pelor_set_paths();
        MAVO::log.set_level(PELOR_LOG_INFO);
        for (auto* ios : {&tcp_ios, &tcp_ios, &main_ios})
            threads.emplace_back([ios] { ios->run(); });
    }
    void TearDown() override
    {
        for (auto* ios : {&tcp_ios, &main_ios})
            ios->stop();
        for (auto& t : threads)
            t.join();
        nodes.reset();
        cm.reset();
        MAVO::log.set_level(saved_level);
    }
    // Runs fn on the main thread (where Cm's state lives) and hands back its result.
    template <class F>
    auto on_main(F fn) -> decltype(fn())
    {
        std::packaged_task<decltype(fn())()> task(fn);
        auto result = task.get_future();
        boost::asio::post(main_ios, [&task] { task(); });
        return result.get();
    }
    bool registered(const std::string& pubaddr)
    {
        return on_main([&] { return cm->get_node_by_ipaddr(pubaddr) != nullptr; });
    }
    // A node that registered (its "send_desktop_status" has arrived).
    std::unique_ptr<Test_node> join(const std::string& source, const std::string& uuid, const std::string& extra = "")
    {
        auto n = std::make_unique<Test_node>(source, "127.0.0.1", port);
        EXPECT_TRUE(n->ok());
        EXPECT_TRUE(n->send(Test_node::new_server(source, uuid, extra)));
        EXPECT_TRUE(n->recv_cmd("send_desktop_status")) << source;
        return n;
    }
    int pending_with(const std::string& part)
    {
        return on_main([&] {
            int c = 0;
            for (auto& e : cm->pending_events())
                c += e.find(part) != std::string::npos;
            return c;
        });
    }

    pelor_log_level_t saved_level = MAVO::log.level();
    pelor_test::Locked_log_capture log;
    std::string addr = "127.0.0.1";
    boost::asio::io_context main_ios, tcp_ios, unix_ios, mc_ios, timer_ios;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{main_ios.get_executor()};
    std::unique_ptr<Cm> cm;
    std::unique_ptr<Tcp_server> nodes;
    std::vector<std::thread> threads;
};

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
    } cases[] = {
        // The length is looked at once a byte of the body is there.
        {header("mavocm\0\0", MAVO::Cm::cm_reader_max_body + 1) + "x", "unexpected header.len 204801, discarding"},
        {header("mavocm\0\0", 0) + "x", "unexpected header.len 0, discarding"},
        {header("mavoXX\0\0", 5) + "hello", "unexpected header.magic mavoXX, discarding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Test_node n("127.0.0.5", "127.0.0.1", port);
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
    // The first node's address with the second's uuid: the second record goes too.
    auto a3 = join("127.0.0.8", "ub");
    EXPECT_TRUE(b->closed());
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "uuid also names 1#127.0.0.9"));
    on_main([&] {
        EXPECT_EQ(1u, cm->nodes().size());
        EXPECT_EQ(0, cm->find_node("ub"));
        EXPECT_EQ(nullptr, cm->get_node_by_ipaddr("127.0.0.9"));
        return 0;
    });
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

// A desktop record of a desktop status report.
std::string record(const std::string& user, const std::string& desktop, int flags, const std::string& extra = "")
{
    return "__SPLIT__0\nusername: " + user + "\ndesktop: " + desktop + "\nflags: " + std::to_string(flags) +
           "\nipv4addr: 10.0.0." + std::to_string(flags) + "\n" + extra;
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
    EXPECT_EQ("127.0.0.5|0|d1|0|2|a||10.0.0.2||0|0|0|0|0|0|0|0|0|0|0||||0|0|0|0|0|0|0|||||||\n",
              pelor_test::read_file(sessions_file()));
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

TEST_F(Node_link, SilentNodeIsMarkedOfflineAndHighAvailabilityAsked)
{
    auto local = join("127.0.0.1", "local");
    auto n = join("127.0.0.5", "u5");
    ASSERT_TRUE(n->send("mavo_cmd: desktop_status\n" + record("a", "d1", 2) + record("pool-mgr", "p/1", 8)));
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "127.0.0.5 is now ready") == 1; }));
    // Within the timeout (5 s here) nothing happens; past it, the reachable node is offline.
    on_main([&] {
        cm->check_unresponsive_servers_at(MAVO::Sys::time_monotonic(), time(nullptr));
        cm->check_unresponsive_servers_at(MAVO::Sys::time_monotonic() + 60, time(nullptr));
        return 0;
    });
    // The registration events, then the offline one, then the request went to the local node.
    bool offline = false;
    for (int i = 0; i < 4 && !offline; ++i) {
        auto e = local->recv_cmd("queue_event", 5s);
        offline = e && (*e)["event"].find("Server Offline|") == 0 &&
                  (*e)["event"].find("|warn|host_uuid=u5|message=offline_automatically") != std::string::npos;
    }
    EXPECT_TRUE(offline);
    auto ha = local->recv_cmd("start_ha");
    ASSERT_TRUE(ha);
    EXPECT_EQ("127.0.0.5", (*ha)["pubaddr"]);
    EXPECT_EQ("u5", (*ha)["uuid"]);
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "127.0.0.5 has not reported in since"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "erasing unreported desktop pool-mgr:p/1"));
    on_main([&] {
        Node& node = *cm->get_node(1);
        EXPECT_FALSE(node.ready);
        EXPECT_FALSE(node.online);
        EXPECT_TRUE(node.terminating);
        EXPECT_TRUE(node.desktops.empty());
        return 0;
    });
}

TEST_F(Node_link, SwitchedOffTest)
{
    // No route to 10.255.255.1 in the test's own network namespace: the ping fails at once.
    const std::string off = "10.255.255.1";
    EXPECT_FALSE(Cm::check_node_network_off("127.0.0.5"));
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
    // Not an address: never handed to a program.
    EXPECT_TRUE(Cm::check_node_network_off("-c9;reboot"));
}

// The reply to one "exec" request: its mavo_error (0 when absent) and its data.
struct Exec_reply {
    int error;
    std::string data;
    bool has_data;
};

TEST_F(Node_link, ExecRunsOnlyAllowedProgramsForIsolatedGateways)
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
    // Not an isolated gateway: refused whatever it asks.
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
    ASSERT_TRUE(n->send("mavo_cmd: log_request\n__DATA__\nfirst line\n\nsecond line\n"));
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    char name[64];
    strftime(name, sizeof(name), "/logs/pelor_warn_error.log.%Y-%m-%d", &lt);
    std::string path = pelor_test::service_home() + name;
    std::string text;
    ASSERT_TRUE(pelor_test::wait_until([&] {
        text = pelor_test::try_read_file(path).value_or("");
        return count_of(text, "\n") == 2;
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

bool ip(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"/usr/sbin/ip"};
    all.insert(all.end(), args.begin(), args.end());
    int st = pelor_test::run_in_child([&]() -> int {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        exec_args(all);
    });
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST_F(Node_link, SwitchedOffNodeIsErasedAfterHighAvailabilityIsAsked)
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
        cm->check_unresponsive_servers_at(MAVO::Sys::time_monotonic() + 60, time(nullptr));
        return 0;
    });
    auto ha = local->recv_cmd("start_ha");
    ASSERT_TRUE(ha);
    EXPECT_EQ("10.77.1.2", (*ha)["pubaddr"]);
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "10.77.1.2 netword unreachable, considered node already power off"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "10.77.1.2 storage ip is null"));
    EXPECT_FALSE(registered("10.77.1.2"));
    EXPECT_EQ(1u, on_main([&] { return cm->nodes().size(); }));
    // Its link was closed: only the local node's is left.
    EXPECT_TRUE(pelor_test::wait_until([&] { return nodes->session_count() == 1; }));
    ip({"link", "del", "node0"});
}

}  // namespace
