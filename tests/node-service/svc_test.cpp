// The node service's pieces in-process: command line, restart limit, daemons by role, and the
// request server driven over socket pairs (relayed answers, sequential cluster-master
// requests, the peer-credential policy), brokers, the state file and the reaper.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "log_capture.h"
#include "sandbox.h"
#include "supervisor.h"
#include "svc.h"
#include "svc_server.h"

namespace {

// Every Svc here reads the node settings (the service account names the service home).
class Node_settings : public ::testing::Environment {
public:
    void SetUp() override { pelor_test::write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=marun-mavo\n"); }
};
const auto* const node_settings = ::testing::AddGlobalTestEnvironment(new Node_settings);

std::vector<char*> argv_of(std::vector<std::string>& args)
{
    std::vector<char*> v;
    for (auto& a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace

TEST(SvcOptions, PrefixMatchingAndErrors)
{
    struct Case {
        std::vector<std::string> args;
        int rc;
        bool daemonize, launch, restart;
        int instance;
    } cases[] = {
        {{}, 0, true, true, true, 0},
        {{"-nod"}, 0, false, true, true, 0},
        {{"-"}, 0, false, true, true, 0},  // a prefix of every option selects the first
        {{"-nol"}, 0, true, false, true, 0},
        {{"-nol", "-l"}, 0, true, true, true, 0},
        {{"-nor"}, 0, true, true, false, 0},
        {{"-no"}, 0, false, true, true, 0},
        {{"-t", "4"}, 0, true, true, true, 4},
        {{"-test"}, 85, true, true, true, 0},
        {{"-testing"}, 20, true, true, true, 0},
        {{"nod"}, 20, true, true, true, 0},
        {{"-x"}, 20, true, true, true, 0},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = {"pelorprod"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto argv = argv_of(args);
        Svc_options o;
        testing::internal::CaptureStdout();
        int rc = parse_svc_options(int(args.size()), argv.data(), o);
        testing::internal::GetCapturedStdout();
        std::string name = c.args.empty() ? "<none>" : c.args[0];
        EXPECT_EQ(rc, c.rc) << name;
        if (rc == 0) {
            EXPECT_EQ(o.daemonize, c.daemonize) << name;
            EXPECT_EQ(o.launch, c.launch) << name;
            EXPECT_EQ(o.restart_daemons, c.restart) << name;
            EXPECT_EQ(o.test_instance, c.instance) << name;
        }
    }
    setenv("PELOR_DBG_USE_NM", "", 1);
    std::vector<std::string> args = {"pelorprod"};
    auto argv = argv_of(args);
    Svc_options o;
    EXPECT_EQ(parse_svc_options(1, argv.data(), o), 0);
    EXPECT_FALSE(o.restart_daemons);
    unsetenv("PELOR_DBG_USE_NM");
}

TEST(SvcOptions, RestartLimiter)
{
    struct Case {
        const char* name;
        std::vector<time_t> failures;
        int give_up_at;  // index of the failure that ends it, -1 for none
    } cases[] = {
        {"four within 119 s", {1000, 1010, 1020, 1119}, 3},
        {"fourth just too late", {1000, 1010, 1020, 1120}, -1},
        {"the window slides", {1000, 1100, 1150, 1200, 1210}, 4},
        {"clock set back restarts the count", {1000, 1001, 1002, 500, 501, 502}, -1},
        {"after the clock jump it counts again", {1000, 1001, 1002, 500, 501, 502, 503}, 6},
    };
    for (auto& c : cases) {
        Restart_limiter lim;
        int at = -1;
        for (size_t i = 0; i < c.failures.size() && at < 0; ++i)
            if (lim.give_up(c.failures[i]))
                at = int(i);
        EXPECT_EQ(at, c.give_up_at) << c.name;
    }
}

TEST(SvcRoles, DaemonsByRole)
{
    pelor_set_paths();
    const std::string b = std::string(BINPATH) + "/";
    const std::vector<std::string> dhcpd = {b + "dhcpd", "-d", "-cf", "/var/run/mavo/dhcpd.conf", "-lf",
                                            "/var/run/mavo/dhcpd.leases", "mavoinat0"};
    typedef std::vector<std::vector<std::string>> L;
    struct Case {
        std::string role;
        bool isolated;
        int arch;
        int instance;
        L expected;
    } cases[] = {
        {"cm", false, 0, 0, {{b + "mavocmd"}, {b + "mavompcd"}, {b + "mavosmartd"}, {b + "pelor-p2pclient", "-cm"}}},
        {"cb_cm_vdi", false, 1, 0,
         {{b + "mavocmd"}, {b + "mavompcd"}, {b + "mavosmartd"}, {b + "mavobranchd"}, dhcpd, {b + "pelor-p2pclient", "-cm"}}},
        {"cm_vdi", false, 2, 0, {{b + "mavocmd"}, {b + "mavompcd"}, {b + "mavosmartd"}, dhcpd}},
        {"cb_cm", false, 3, 0, {{b + "mavocmd"}, {b + "mavompcd"}, {b + "mavosmartd"}, {b + "mavobranchd"}}},
        {"vdi", false, 0, 0, {{b + "mavompcd"}, {b + "mavosmartd"}, dhcpd}},
        {"cb_vdi", false, 0, 0, {{b + "mavompcd"}, {b + "mavosmartd"}, dhcpd}},
        {"gateway", false, 0, 0, {{b + "mavompcd"}, {b + "mavosmartd"}}},
        {"gateway", true, 0, 0, {{b + "mavompcd"}}},
        {"arbiter", false, 0, 0, {{b + "mavompcd"}}},
        {"cb_arbiter", false, 0, 0, {{b + "mavompcd"}}},
        {"tevo_desktop", false, 0, 0, {dhcpd, {b + "pelor-p2pclient"}}},
        {"tevo_drive", false, 2, 0, {dhcpd}},
        {"vdi", false, 0, 7, {{b + "mavompcd", "-test", "7"}}},
    };
    for (auto& c : cases) {
        Svc svc(1, c.instance, true);
        svc.role = c.role;
        svc.is_isolated_gateway = c.isolated;
        svc.arch = c.arch;
        EXPECT_EQ(svc.daemons_for_role(), c.expected) << c.role << " arch " << c.arch;
    }

    // The debugging wrapper goes in front of the product's daemons, never of dhcpd.
    Svc svc(1, 3, true);
    svc.role = "vdi";
    svc.valgrind_args = {"--leak-check=full"};
    EXPECT_EQ(svc.daemons_for_role(),
              (L{{"/usr/bin/valgrind", "--log-file=/var/log/mavo/1/valgrind.mavompcd.3.txt", "--leak-check=full",
                  b + "mavompcd", "-test", "3"}}));
}

using svc_test::Server;

TEST_F(Server, RelayedAnswerOnlyFromThePeerItWentTo)
{
    int asker = connect();
    int runtime = connect();
    int forger = connect();
    svc.pending.push(60, asker, "mavo_cmd: monitor_cmd\n", "asker monitor_cmd", Pending::DESKTOP, runtime);

    send(forger, "mavo_response: true\nsvc_id: 60\nresult: forged\n");
    EXPECT_FALSE(answer(asker));
    EXPECT_TRUE(svc.pending.count(60)) << "the forged answer leaves the request waiting";
    svc.pending.push(61, asker, "x", "asker x", Pending::CM, 0);
    send(runtime, "mavo_response: true\nsvc_id: 61\nresult: forged\n");
    EXPECT_FALSE(answer(asker)) << "a local client cannot answer for the cluster master";

    send(runtime, "mavo_response: true\nsvc_id: 60\nresult: real\nmavo_error: -22\n");
    auto a = answer(asker);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "mavo_response: true\nsvc_id: 60\nresult: real\nmavo_error: -22\n");
    EXPECT_FALSE(svc.pending.count(60));

    // The cluster master's answers come in as socket 0.
    std::string text = "mavo_response: true\nsvc_id: 61\nok: yes\n";
    EXPECT_EQ(svc.handle_text(0, text.data(), text.size()), 0);
    a = answer(asker);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, text);
}

TEST_F(Server, SequentialClusterMasterRequestsOneAtATime)
{
    link_cm();
    svc.our_public_ipaddr = "10.1.2.3";
    int a = connect();
    int b = connect();
    int c = connect();
    send(a, "mavo_cmd: mc_request\nmavo_route: cm\nrsvp: true\nsequential: true\nurl: /a\n");
    auto f = cm_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, "svc_id: 50\nsvc_ipaddr: 10.1.2.3\nmavo_cmd: mc_request\nmavo_route: cm\nrsvp: true\nsequential: true\nurl: /a\n");
    EXPECT_EQ(svc.awaiting_svc_id, 50);

    send(b, "mavo_cmd: mc_request\nmavo_route: cm\nrsvp: true\nsequential: true\nurl: /b\n");
    send(c, "mavo_cmd: mc_request\nmavo_route: cm\nrsvp: true\nsequential: true\nurl: /c\n");
    EXPECT_FALSE(cm_frame()) << "queued behind the first";
    EXPECT_EQ(svc.pending_mc_requests.size(), 2u);
    // b goes away: its queued request is dropped.
    svc.release_sfd(b, true);
    EXPECT_EQ(svc.pending_mc_requests.size(), 1u);

    // A non-sequential request is not held back.
    send(a, "mavo_cmd: other\nmavo_route: cm\nrsvp: true\n");
    f = cm_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->substr(0, 11), "svc_id: 51\n");

    std::string reply = "mavo_response: true\nsvc_id: 50\nmavo_cmd: mc_request\n";
    svc.handle_text(0, reply.data(), reply.size());
    ASSERT_TRUE(answer(a));
    f = cm_frame();
    ASSERT_TRUE(f);
    EXPECT_NE(f->find("url: /c\n"), std::string::npos);
    EXPECT_EQ(svc.awaiting_svc_id, 52);
    EXPECT_TRUE(svc.pending_mc_requests.empty());

    // Without rsvp nothing is recorded and nothing answered.
    send(c, "mavo_cmd: note\nmavo_route: cm\n");
    f = cm_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, "mavo_cmd: note\nmavo_route: cm\n");
    EXPECT_FALSE(answer(c));
    close(cm_end);
}

TEST_F(Server, UnprivilegedAccountsGetTheHarmlessSetOnly)
{
    svc.service_uid = 4321;
    struct Case {
        long uid;
        std::string request;
        bool allowed;
    } cases[] = {
        {0, "mavo_cmd: daemon_restart\ndaemon: nosuchd\n", true},
        {4321, "mavo_cmd: daemon_restart\ndaemon: nosuchd\n", true},
        {1000, "mavo_cmd: daemon_restart\ndaemon: nosuchd\n", false},
        {1000, "mavo_cmd: set_tevo_info\nusername: x\npassword: y\n", false},
        {1000, "mavo_cmd: show\n", false},
        {1000, "mavo_cmd: mc_request\nmavo_route: cm\nrsvp: true\n", false},
        {1000, "mavo_cmd: ping\n", true},
        {1000, "mavo_cmd: set_peer_status\nid: tool/1\n", true},
        {1000, "mavo_cmd: is_cm_enabled\nblock: false\n", true},
        {1000, "mavo_cmd: is_cm_enabled\nblock: true\n", false},
        {1000, "mavo_cmd: queue_event\nevent: x\n", true},
        {1000, "mavo_cmd: get_cm_addr\n", true},
    };
    for (auto& c : cases) {
        int sfd = connect(c.uid);
        MAVO::Util::Map req;
        req.parse(c.request);
        EXPECT_EQ(svc.request_allowed(sfd, req), c.allowed) << c.uid << " " << c.request;
        auto a = answer(sfd);
        if (c.allowed)
            EXPECT_FALSE(a) << c.request;
        else
            EXPECT_EQ(a.value_or("none"), "mavo_error: -97\n") << c.request;
    }
    // A refused request never reaches its handler.
    int sfd = connect(1000);
    send(sfd, "mavo_cmd: set_tevo_info\nusername: mallory\npassword: x\n");
    EXPECT_EQ(svc.tevo_user, "");
    EXPECT_EQ(answer(sfd).value_or(""), "mavo_error: -97\n");

    // Extra allowances come from the setting.
    svc.extra_unprivileged_requests = {"show"};
    MAVO::Util::Map req;
    req.parse("mavo_cmd: show\n");
    EXPECT_TRUE(svc.request_allowed(connect(1000), req));
}

TEST_F(Server, ClientLeavesEverythingCleanedUp)
{
    int a = connect();
    send(a, "mavo_cmd: set_peer_status\nid: mavo-util/9\n");
    auto reg = answer(a);
    ASSERT_TRUE(reg);
    EXPECT_EQ(*reg, "mavo_cmd: set_peer_status\nid: mavo-util/9\npid: " + std::to_string(getpid()) + "\n");
    EXPECT_EQ(svc.peer(a), "sfd=" + std::to_string(a) + " mavo-util/9");
    svc.pending.push(70, a, "t", "d", Pending::CM, 0);
    svc.pending_mc_requests.push_back({a, "mavo_cmd: x\n"});
    svc.desktop_messages[a].push_back("m");
    svc.branches_connected["br1"] = a;
    svc.release_sfd(a, true);
    EXPECT_FALSE(svc.connections.count(a));
    EXPECT_FALSE(svc.peers.count(a));
    EXPECT_FALSE(svc.pending.count(70));
    EXPECT_TRUE(svc.pending_mc_requests.empty());
    EXPECT_FALSE(svc.desktop_messages.count(a));
    EXPECT_TRUE(svc.branches_connected.empty());
    clients.erase(a);
}

TEST_F(Server, BrokersCountedPerDesktop)
{
    struct Case {
        std::string desktop;
        std::string user;
        bool rds;
        bool expiry_on_leave;
    } cases[] = {
        {"win10", "alice", false, false},
        {"poolA/3", "bob#org-2", false, true},
        {"poolA/4", "pool-mgr", false, false},
        {"rds1", "carol", true, false},
    };
    int sid = 1000;
    for (auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        int rt = connect();
        MAVO::Util::Map rec;
        rec.parse("username: " + c.user + "\ndesktop: " + c.desktop + "\nuuid: u-" + c.desktop +
                  "\nflags: 8\nis_rds: " + (c.rds ? "true" : "false") + "\n");
        MAVO::Session_records::State state(rec);
        state.init(++sid, 1);
        svc.sessions[rt] = state;
        auto& st = svc.sessions[rt];
        auto ring = [&](const std::string& kind) {
            int n = 0;
            std::uint64_t last = 0;
            std::ostringstream out;
            svc.events.serialize(out, true, last);
            std::istringstream in(out.str());
            std::string line;
            while (std::getline(in, line))
                n += line.compare(0, kind.size() + 1, kind + "|") == 0 && line.find("|dbg.gold=" + c.desktop + "|") != std::string::npos;
            return n;
        };
        int b1 = connect(), b2 = connect();
        send(b1, "mavo_cmd: set_broker\nsid: " + std::to_string(sid) + "\nusername: " + c.user +
                     "\nclient_ipv4: 10.0.0.9\nclient_mac: aa:bb\n");
        send(b2, "mavo_cmd: set_broker\nsid: " + std::to_string(sid) + "\nusername: " + c.user +
                     "\nclient_ipv4: 10.0.0.8\nclient_mac: cc:dd\n");
        EXPECT_EQ(ring("Session Connect"), 1);
        EXPECT_EQ(st.display_connected(), !c.rds);
        auto& conn = c.rds ? st.rds_conn(c.user) : st.user_conn();
        EXPECT_EQ(conn.broker_refcnt, 2);
        svc.release_sfd(b1, true);
        clients.erase(b1);
        EXPECT_EQ(ring("Session Disconnect"), 0);
        EXPECT_EQ(st.display_connected(), !c.rds);
        svc.release_sfd(b2, true);
        clients.erase(b2);
        EXPECT_EQ(ring("Session Disconnect"), 1);
        EXPECT_FALSE(st.display_connected());
        EXPECT_EQ(st.expiration() != 0, c.expiry_on_leave);
    }
    // A broker for a desktop that is not registered changes nothing.
    int b = connect();
    send(b, "mavo_cmd: set_broker\nsid: 4242\nusername: x\n");
    EXPECT_EQ(svc.brokers[b].sid, 4242);
}

TEST_F(Server, StaleSequentialRequestIsWarnedAbout)
{
    pelor_test::Locked_log_capture log;
    int a = connect();
    time_t now = time(nullptr);
    svc.pending.emplace(55, Pending(now - 121, a, "t", "sfd=9 tool mc_request", Pending::CM, 0));
    svc.awaiting_svc_id = 55;
    svc.check_stale_sequential(now - 2);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "sequential mc request svc_id 55"), 0) << "119 s is not too old";
    svc.check_stale_sequential(now);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "sequential mc request svc_id 55 for sfd=9 tool mc_request unanswered for 121 s"), 1);
}

TEST_F(Server, ReleasingTheRoleHolderFilesCmStandby)
{
    int monitor = connect();
    svc.cm_monitor = monitor;
    svc.awaiting_our_cm = true;
    svc.release_sfd(monitor, true);
    clients.erase(monitor);
    EXPECT_EQ(svc.cm_monitor, -1);
    EXPECT_FALSE(svc.awaiting_our_cm);
    std::uint64_t last = 0;
    std::ostringstream out;
    svc.events.serialize(out, true, last);
    EXPECT_NE(out.str().find("CM Standby|"), std::string::npos);
    EXPECT_NE(out.str().find("|info|host_uuid=" + svc.host_uuid() + "|cluster_uuid=bad-cluster-uuid|message=cm_deactivated"),
              std::string::npos)
        << out.str();
}

TEST_F(Server, BackwardsClockEmptiesTheLaunchTimes)
{
    pelor_test::Locked_log_capture log;
    svc.daemon_launch_times["/usr/lib/mavo/bin/mavompcd"] = {1000, 1001, 1002};
    svc.last_update_time = 999;
    svc.do_periodical_ops(2000);
    EXPECT_EQ(svc.daemon_launch_times.size(), 1u);
    svc.do_periodical_ops(1500);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "backwards time change detected"), 1);
    EXPECT_TRUE(svc.daemon_launch_times.empty());
    EXPECT_EQ(svc.last_update_time, 0);
}

TEST(SvcState, PersistentStateThroughScratchFile)
{
    pelor_test::Temp_dir tmp("svc-state");
    Svc svc(1, 0, true);
    svc.state_file = tmp / "svc.state.txt";
    svc.online = false;
    svc.store_persistent_state();
    EXPECT_EQ(pelor_test::read_file(svc.state_file), "online=\"false\"\n");
    EXPECT_FALSE(pelor_test::try_read_file(svc.state_file + ".tmp"));
    struct stat st{};
    ASSERT_EQ(stat(svc.state_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    Svc other(1, 0, true);
    other.state_file = svc.state_file;
    EXPECT_TRUE(other.online);
    other.load_persistent_state();
    EXPECT_FALSE(other.online);
    // An unwritable place leaves the old file alone.
    svc.state_file = tmp / "missing-dir/svc.state.txt";
    svc.store_persistent_state();
    EXPECT_FALSE(pelor_test::try_read_file(svc.state_file));
}

TEST(SvcDaemons, NoRestartWhileTerminating)
{
    pelor_test::Temp_dir tmp("svc-reap");
    Svc svc(1, 0, true);
    svc.events.set_path(tmp / "events.dat");
    ASSERT_EQ(svc.events.open_write(), 0);
    auto reap_all = [&] {
        return pelor_test::wait_until([&] {
            svc.reap_child_processes();
            return svc.daemons.empty();
        });
    };
    auto restarts = [&] {
        std::uint64_t last = 0;
        std::ostringstream out;
        svc.events.serialize(out, true, last);
        return out.str().find("sh restart|") != std::string::npos;
    };
    // Running: a daemon that exits is launched again, with its event.
    const std::vector<std::string> args = {"/bin/sh", "-c", "sleep 0.3; exit 1"};
    svc.launch_one_daemon(args);
    ASSERT_EQ(svc.daemons.size(), 1u);
    ASSERT_TRUE(pelor_test::wait_until([&] {
        svc.reap_child_processes();
        return restarts();
    }));
    svc.terminating = true;
    ASSERT_TRUE(reap_all());
    EXPECT_EQ(svc.daemon_launch_times["/bin/sh"].size(), 2u) << "relaunched once, then left down";
}
