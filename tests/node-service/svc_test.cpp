// The node service's pieces in-process: command line, restart limit, daemons by role, and the
// request server driven over socket pairs (relayed answers, sequential cluster-master
// requests, the peer-credential policy), brokers, the state file and the reaper.
#include <gtest/gtest.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "mavo/cm_msg.h"
#include "mavo/debug.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/pelorprod.h"
#include "mavo/sys.h"
#include "log_capture.h"
#include "sandbox.h"
#include "supervisor.h"
#include "svc.h"
#include "svc_server.h"
#include "desktop_fixture.h"

namespace {

// Every Svc here reads the node settings (the service account names the service home).
class Node_settings : public ::testing::Environment {
public:
    // Runs once before the first test, so tests that build a Svc without the Server fixture
    // (roles, state file, daemon restart) find the settings too.
    void SetUp() override { pelor_test::write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=marun-mavo\n"); }
};
// googletest takes ownership of the environment and deletes it, so the pointer must not be deleted
// here. The registration happens during static initialisation, ahead of the test run.
const auto* const node_settings = ::testing::AddGlobalTestEnvironment(new Node_settings);

// The returned pointers lead into the strings of args, so args has to outlive the result and must
// not be resized or changed while it is in use. That is why it is taken by reference and not by
// value.
std::vector<char*> argv_of(std::vector<std::string>& args)
{
    std::vector<char*> v;
    for (auto& a : args)
        v.push_back(a.data());
    // C requires argv[argc] to be null. The vector is therefore one longer than args, and callers
    // pass args.size() as argc, not the size of this vector.
    v.push_back(nullptr);
    return v;
}

}  // namespace

// An argument may be any prefix of an option, and when several options match, the first in the
// parser's order wins: "-no" could begin -nod, -nol or -nor and acts as -nod. Text longer than the
// option, as "-testing", or without the dash, as "nod", is no match and gives 20. "-test" without
// its number gives 85.
TEST(SvcOptions, PrefixMatchingAndErrors)
{
    // The flags and the instance are compared only where rc is 0, so their values in the rows with
    // 85 or 20 are mere fillers. The row "-nol", "-l" shows that options apply from left to right:
    // the second switches the launch on again.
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
        // Keeps what the parser prints out of the test's own output. Each capture has to be ended
        // by GetCapturedStdout before the next round starts another one.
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
    // With this variable in the environment, restart_daemons turns false although no option was
    // given. It is removed again below because the environment belongs to the whole process and
    // later tests would inherit it.
    setenv("PELOR_DBG_USE_NM", "", 1);
    std::vector<std::string> args = {"pelorprod"};
    auto argv = argv_of(args);
    Svc_options o;
    EXPECT_EQ(parse_svc_options(1, argv.data(), o), 0);
    EXPECT_FALSE(o.restart_daemons);
    unsetenv("PELOR_DBG_USE_NM");
}

// The limiter gives up at the fourth failure when the last four lie within 119 s. 1000 to 1119 is
// 119 s and ends it; 1000 to 1120 is 120 s and does not.
TEST(SvcOptions, RestartLimiter)
{
    // In the sliding row the fourth failure, at 1200, is 200 s after the first and passes, but the
    // fifth, at 1210, is 110 s after the second and ends it at index 4. When the clock falls back
    // from 1002 to 500 the earlier failures stop counting: 500, 501 and 502 are three, and 503, at
    // index 6, is the fourth.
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
        // The loop stops at the first refusal, so at holds the earliest index, and the limiter is
        // not asked again after it has given up.
        for (size_t i = 0; i < c.failures.size() && at < 0; ++i)
            if (lim.give_up(c.failures[i]))
                at = int(i);
        EXPECT_EQ(at, c.give_up_at) << c.name;
    }
}

// The lists are compared as vectors, so the order of the daemons matters as well as their
// arguments.
TEST(SvcRoles, DaemonsByRole)
{
    pelor_set_paths();
    const std::string b = std::string(BINPATH) + "/";
    const std::vector<std::string> dhcpd = {b + "dhcpd", "-d", "-cf", "/var/run/mavo/dhcpd.conf", "-lf",
                                            "/var/run/mavo/dhcpd.leases", "mavoinat0"};
    typedef std::vector<std::vector<std::string>> L;
    // The rows vary one thing at a time. Among the cluster-master roles the p2p client appears
    // with arch 0 and 1 and is absent with 2 and 3. An isolated gateway loses mavosmartd. A
    // non-zero instance reduces the list to mavompcd, which gets "-test" and the instance number.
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
    // The wrapper's own arguments come before the daemon's command line, which follows unchanged.
    // The log name carries the daemon's name and the instance, so two wrapped daemons do not write
    // to one log. Instance 3 leaves mavompcd as the only entry.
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
    // The last argument is the connection the request was relayed to, and answers are checked
    // against it. The second is the asker, to whom the accepted answer is passed on.
    svc.pending.push(60, asker, "mavo_cmd: monitor_cmd\n", "asker monitor_cmd", Pending::DESKTOP, runtime);

    // The forger is connected with uid 0, connect()'s default, so its answer is turned down for
    // coming from the wrong socket and not for lack of privilege.
    send(forger, "mavo_response: true\nsvc_id: 60\nresult: forged\n");
    EXPECT_FALSE(answer(asker));
    EXPECT_TRUE(svc.pending.count(60)) << "the forged answer leaves the request waiting";
    // A request that went to the cluster master is recorded with peer 0, the number under which
    // the master's own messages are handled. No local client has that number, so the runtime's
    // answer to 61 does not match.
    svc.pending.push(61, asker, "x", "asker x", Pending::CM, 0);
    send(runtime, "mavo_response: true\nsvc_id: 61\nresult: forged\n");
    EXPECT_FALSE(answer(asker)) << "a local client cannot answer for the cluster master";

    // The right peer's answer reaches the asker byte for byte, its mavo_error line included, and
    // uses up the pending entry, so a second answer with the same svc_id would find nothing.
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

// A sequential request goes out only when no earlier one is waiting for its reply; awaiting_svc_id
// names the one in flight and pending_mc_requests holds the rest in order of arrival.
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
    // The service puts its two lines in front and leaves the client's text as it was. Ids start at
    // 50 in a new Svc, so the exact number can be expected here.
    EXPECT_EQ(*f, "svc_id: 50\nsvc_ipaddr: 10.1.2.3\nmavo_cmd: mc_request\nmavo_route: cm\nrsvp: true\nsequential: true\nurl: /a\n");
    EXPECT_EQ(svc.awaiting_svc_id, 50);

    send(b, "mavo_cmd: mc_request\nmavo_route: cm\nrsvp: true\nsequential: true\nurl: /b\n");
    send(c, "mavo_cmd: mc_request\nmavo_route: cm\nrsvp: true\nsequential: true\nurl: /c\n");
    // cm_frame() waits 100 ms for a frame before it gives up, so this check also covers a frame
    // that is merely slow to arrive.
    EXPECT_FALSE(cm_frame()) << "queued behind the first";
    EXPECT_EQ(svc.pending_mc_requests.size(), 2u);
    // b goes away: its queued request is dropped.
    svc.release_sfd(b, true);
    EXPECT_EQ(svc.pending_mc_requests.size(), 1u);

    // A non-sequential request is not held back.
    send(a, "mavo_cmd: other\nmavo_route: cm\nrsvp: true\n");
    f = cm_frame();
    ASSERT_TRUE(f);
    // The id after 50 is 51 although two requests are queued: a request gets its svc_id when it is
    // sent, not when it is queued.
    EXPECT_EQ(f->substr(0, 11), "svc_id: 51\n");

    std::string reply = "mavo_response: true\nsvc_id: 50\nmavo_cmd: mc_request\n";
    // One reply has two effects: it is passed to a, which asked, and it lets the next queued
    // request go. With b's entry dropped that is c's, which takes the next free id, 52, and
    // becomes the one awaited.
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
    // The fixture's destructor closes the client ends and the service's connections, but not the
    // cluster master's end, so the test closes it.
    close(cm_end);
}

// Root and the service account may send any of the requests tried here; other accounts are held to
// a short list. The decision can depend on a field as well as on the command: is_cm_enabled is
// allowed with block false and refused with block true.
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
        // request_allowed does more than decide: on a refusal it sends the error answer itself, so
        // its caller has nothing left to send. On approval it stays silent, because the handler's
        // answer is still to come.
        EXPECT_EQ(svc.request_allowed(sfd, req), c.allowed) << c.uid << " " << c.request;
        auto a = answer(sfd);
        if (c.allowed)
            EXPECT_FALSE(a) << c.request;
        else
            EXPECT_EQ(a.value_or("none"), "mavo_error: -97\n") << c.request;
    }
    // A refused request never reaches its handler.
    int sfd = connect(1000);
    // This goes the whole way through proc_sfd, which send() expects to return 0: a refusal is an
    // ordinary answer and not a failure of the connection. The empty tevo_user shows that the
    // handler did not run.
    send(sfd, "mavo_cmd: set_tevo_info\nusername: mallory\npassword: x\n");
    EXPECT_EQ(svc.tevo_user, "");
    EXPECT_EQ(answer(sfd).value_or(""), "mavo_error: -97\n");

    // Extra allowances come from the setting.
    svc.extra_unprivileged_requests = {"show"};
    MAVO::Util::Map req;
    req.parse("mavo_cmd: show\n");
    EXPECT_TRUE(svc.request_allowed(connect(1000), req));
}

// Several tables are keyed by, or point to, a client's socket number. The kernel hands out freed
// descriptor numbers again, so an entry left behind would be taken for one of a later client that
// gets the same number.
TEST_F(Server, ClientLeavesEverythingCleanedUp)
{
    int a = connect();
    send(a, "mavo_cmd: set_peer_status\nid: mavo-util/9\n");
    auto reg = answer(a);
    ASSERT_TRUE(reg);
    // The answer repeats the request and adds the peer's pid. That is the test's own pid, because
    // this process made both ends of the socket pair.
    EXPECT_EQ(*reg, "mavo_cmd: set_peer_status\nid: mavo-util/9\npid: " + std::to_string(getpid()) + "\n");
    EXPECT_EQ(svc.peer(a), "sfd=" + std::to_string(a) + " mavo-util/9");
    // Plants one entry for this client in each of four further tables; the single release below
    // has to find and remove them all.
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

// Two brokers serve the same connection, and the events follow the count of them: one connect
// event when the first arrives, one disconnect event when the last leaves, nothing in between.
TEST_F(Server, BrokersCountedPerDesktop)
{
    // Just one row expects a deadline after the last broker has gone: a pool instance used by an
    // ordinary user. The pool manager's own instance, a personal desktop and an RDS host stay
    // without one.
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
        // The session is put into the registry by hand, without a registration request, so that
        // the test chooses the sid the brokers will name.
        MAVO::Session_records::State state(rec);
        state.init(++sid, 1);
        svc.sessions[rt] = state;
        auto& st = svc.sessions[rt];
        // Counts the events of one kind for this case's desktop. All cases share one event ring,
        // so without the desktop in the match the counts would grow from case to case.
        auto ring = [&](const std::string& kind) {
            int n = 0;
            std::uint64_t last = 0;
            std::ostringstream out;
            svc.events.serialize(out, true, last);
            std::istringstream in(out.str());
            std::string line;
            // The comparison yields 0 or 1 and is added to n. The kind must stand at the start of
            // the line with its separator, so that no longer event name beginning the same way is
            // counted.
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
        // An RDS host has many users at once, so its brokers are counted under the connection of
        // the user named in the request, and the host itself does not show as display-connected.
        // Other desktops have the one user_conn().
        EXPECT_EQ(st.display_connected(), !c.rds);
        auto& conn = c.rds ? st.rds_conn(c.user) : st.user_conn();
        EXPECT_EQ(conn.broker_refcnt, 2);
        svc.release_sfd(b1, true);
        clients.erase(b1);
        // The count has gone from 2 to 1, so somebody is still looking at the desktop and no event
        // is due yet.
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
    // The broker's own record is kept even so, with the sid it named; it is the sessions and the
    // events that stay untouched.
    EXPECT_EQ(svc.brokers[b].sid, 4242);
}

TEST_F(Server, StaleSequentialRequestIsWarnedAbout)
{
    pelor_test::Locked_log_capture log;
    int a = connect();
    time_t now = time(nullptr);
    // The entry is placed by hand with a start time 121 s in the past, so nothing has to wait.
    // awaiting_svc_id must name it as well, since the check is about the sequential request in
    // flight.
    svc.pending.emplace(55, Pending(now - 121, a, "t", "sfd=9 tool mc_request", Pending::CM, 0));
    svc.awaiting_svc_id = 55;
    // The current time is an argument, so one entry can be tested at two ages: now - 2 makes it
    // 119 s old and quiet, now makes it 121 s old and warned about.
    svc.check_stale_sequential(now - 2);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "sequential mc request svc_id 55"), 0) << "119 s is not too old";
    svc.check_stale_sequential(now);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "sequential mc request svc_id 55 for sfd=9 tool mc_request unanswered for 121 s"), 1);
}

// cm_monitor holds the connection of the process that has the cluster-master role, or -1. Losing
// that connection means giving the role up, so the release also clears the wait for the node's own
// master and files the event.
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

// Launch times noted by the old clock cannot be compared with times of the new one, so a step
// backwards discards them.
TEST_F(Server, BackwardsClockEmptiesTheLaunchTimes)
{
    pelor_test::Locked_log_capture log;
    svc.daemon_launch_times["/usr/lib/mavo/bin/mavompcd"] = {1000, 1001, 1002};
    svc.last_update_time = 999;
    // A step forward, from 999 to 2000, keeps the entries and becomes the new reference. It is
    // against this 2000 that the 1500 below counts as backwards.
    svc.do_periodical_ops(2000);
    EXPECT_EQ(svc.daemon_launch_times.size(), 1u);
    svc.do_periodical_ops(1500);
    EXPECT_EQ(log.count(PELOR_LOG_WARN, "backwards time change detected"), 1);
    EXPECT_TRUE(svc.daemon_launch_times.empty());
    // Back at 0, the reference is set anew by a later round, so one jump is reported once.
    EXPECT_EQ(svc.last_update_time, 0);
}

TEST_F(Server, ANewWorkerWaitsForTheDaemonsOfAKilledOne)
{
    // The killed worker's broker has not noticed yet: it ends once the test lets it. Another
    // program's pid named in a daemon's pid file is no copy of that daemon.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    // Forks a child that shows the given name in /proc and then blocks on the gate. Nothing is
    // ever written to the pipe: the read returns 0 when the last write end is closed, and the
    // child exits with 0.
    const auto named = [&](const char* name) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, name);
            // The child has to drop its own copy of the write end. While it held one, the pipe
            // would stay open and its read would not return.
            close(gate[1]);
            char c;
            ssize_t n = read(gate[0], &c, 1);
            _exit(n < 0 ? 1 : 0);
        }
        return pid;
    };
    pid_t old_broker = named("mavompcd"), stranger = named("sleeper");
    close(gate[0]);
    const auto comm = [](pid_t pid) { return pelor_test::try_read_file("/proc/" + std::to_string(pid) + "/comm").value_or(""); };
    // The new name shows only after the child has run prctl; until then it carries the test
    // program's name. Without this wait the service could take the old broker for a stranger and
    // not wait for it. The kernel ends the name with a newline in comm.
    ASSERT_TRUE(pelor_test::wait_until([&] { return comm(old_broker) == "mavompcd\n" && comm(stranger) == "sleeper\n"; }));
    // 20 is the instance the fixture gives its Svc, and the pid file's path depends on it, so both
    // files are written for the same instance.
    pelor_test::write_file(MAVO::pid_file_path("mavompcd", 20), std::to_string(old_broker) + "\n");
    pelor_test::write_file(MAVO::pid_file_path("mavosmartd", 20), std::to_string(stranger) + "\n");

    pelor_test::Locked_log_capture log;
    // await_previous_daemons blocks this thread, so a second one has to open the gate. It does so
    // only after the note has been logged, which proves that the service found the old broker
    // alive and began to wait.
    std::thread ender([&] {
        pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "waiting for the previous mavompcd") > 0; });
        close(gate[1]);
    });
    // Full command lines go in, and the daemon's name is the last part of the program's path;
    // further arguments such as "-x" play no part.
    svc.await_previous_daemons({{"/usr/lib/mavo/bin/mavompcd"}, {"/usr/lib/mavo/bin/mavosmartd", "-x"}});
    ender.join();
    EXPECT_EQ(log.count(PELOR_LOG_NOTE, "waiting for the previous mavompcd, pid " + std::to_string(old_broker) + ", to end"), 1);
    EXPECT_EQ(log.count_any("still runs"), 0);
    EXPECT_EQ(log.count_any("previous mavosmartd"), 0);
    int st = 0;
    // With WNOHANG this returns the pid only if the child has already ended. The child stayed a
    // zombie up to here, since its parent is the test, so the service has to count a zombie as
    // ended: kill() with signal 0 would still find it.
    EXPECT_EQ(waitpid(old_broker, &st, WNOHANG), old_broker) << "the wait ended before the old copy did";
    waitpid(stranger, &st, 0);
    // Removed so that no later test with instance 20 meets the pids of these ended processes.
    unlink(MAVO::pid_file_path("mavompcd", 20).c_str());
    unlink(MAVO::pid_file_path("mavosmartd", 20).c_str());
}

// A link that was up and dropped is tried again 1, 3, 7, 15 and 31 seconds after the loss (the
// period's own attempts go on beside); a link made again ends the series.
TEST_F(Server, LostCmLinkIsTriedAgainBeforeThePeriod)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    const std::string retry = "reconnecting to CM after the lost link";
    // An open descriptor in cm_fd is what the service takes for an established link, so the read
    // end of a pipe will do. cm_disconnect then runs the same path as the loss of a real one.
    auto drop_link = [&] {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        close(p[1]);
        svc.cm_fd = p[0];
        svc.cm_disconnect(true);
    };
    svc.do_periodical_ops(1000);
    EXPECT_EQ(log.count(PELOR_LOG_NOTE, retry), 0) << "a link that never was up is the period's";
    drop_link();
    std::vector<time_t> tried;
    // One round per second. The series counts from 1001, the first round after the drop: 1, 3, 7,
    // 15 and 31 seconds later are 1002, 1004, 1008, 1016 and 1032, and the remaining rounds up to
    // 1070 show that no sixth attempt follows.
    for (time_t now = 1001; now <= 1070; ++now) {
        int before = log.count(PELOR_LOG_NOTE, retry);
        svc.do_periodical_ops(now);
        if (log.count(PELOR_LOG_NOTE, retry) > before)
            tried.push_back(now);
    }
    EXPECT_EQ(tried, (std::vector<time_t>{1002, 1004, 1008, 1016, 1032}));

    // Lost again; up again before the second attempt: no more attempts of the series.
    drop_link();
    svc.do_periodical_ops(1071);
    svc.do_periodical_ops(1072);
    // Five attempts from the first series and one from the second: the loss counts from 1071, so
    // its first attempt falls at 1072.
    EXPECT_EQ(log.count(PELOR_LOG_NOTE, retry), 6);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    svc.cm_fd = p[0];
    // Had the series gone on, attempts would have come at 1074, 1078, 1086 and 1102, all within
    // this range. The count staying at 6 shows that a link in place ends it.
    for (time_t now = 1073; now <= 1110; ++now)
        svc.retry_cm_link(now);
    EXPECT_EQ(log.count(PELOR_LOG_NOTE, retry), 6);
    // Taken away from the service before the descriptors are closed, so that it does not hold a
    // number that may soon belong to something else.
    svc.cm_fd = -1;
    close(p[0]);
    close(p[1]);
}

// The series of attempts beside the 30-second period, each attempt failing: after a loss it
// starts a second later, after a new address in the address file at once; its gaps double up
// to 16 s and it ends there.
TEST(CmRetry, SeriesAfterALossAndAfterANewAddress)
{
    // The start is a pointer to the member function, so both ways in run through the same loop.
    // Starting at 1000, after_loss is first due at 1001 and at_once at 1000 itself; the gaps
    // between attempts then double up to 16 s.
    struct Case {
        const char* what;
        void (Cm_retry_series::*start)(time_t);
        std::vector<time_t> attempts;
    } cases[] = {
        {"after a loss", &Cm_retry_series::after_loss, {1001, 1003, 1007, 1015, 1031}},
        {"at once", &Cm_retry_series::at_once, {1000, 1001, 1003, 1007, 1015, 1031}},
    };
    for (auto& c : cases) {
        Cm_retry_series series;
        EXPECT_FALSE(series.running());
        (series.*c.start)(1000);
        std::vector<time_t> made;
        for (time_t now = 1000; now <= 1100; ++now) {
            // The caller has to report each failure, since failed() is what sets the time of the
            // next attempt. After the attempt at 1031, which followed the longest gap, it ends the
            // series instead, and running() turns false.
            if (series.due(now)) {
                made.push_back(now);
                series.failed(now);
            }
        }
        EXPECT_EQ(made, c.attempts) << c.what;
        EXPECT_FALSE(series.running()) << c.what;
    }
}

// While the link is down, an address file that names a master anew (written again by the
// monitor that took the role: another inode or another text) starts a series at once, within
// the 5 s between two looks; the file's heartbeat, its removal and a restarted worker's
// postponed period do not.
TEST_F(Server, NewMasterInTheAddressFileIsTriedAtOnce)
{
    pelor_test::Log_capture log(PELOR_LOG_INFO);
    const std::string attempt = "reconnecting to CM named anew by the address file";
    svc.dbaddress = tmp / "dbaddress";
    // The file names this node, which holds no role: every attempt stops before the network.
    svc.our_public_ipaddr = "10.1.2.3";
    const std::string ours = "PELOR_MAVO_CMADDR=\"10.1.2.3\"\nUUID=u-2\n";
    // Plays the seconds from and to, both included, and returns those in which the log gained an
    // attempt. The service keeps its state between calls, so the ranges must go forward in time.
    auto attempts_in = [&](time_t from, time_t to) {
        std::vector<time_t> made;
        for (time_t now = from; now <= to; ++now) {
            int before = log.count(PELOR_LOG_NOTE, attempt);
            svc.retry_cm_link(now);
            if (log.count(PELOR_LOG_NOTE, attempt) > before)
                made.push_back(now);
        }
        return made;
    };
    EXPECT_EQ(attempts_in(1000, 1011), std::vector<time_t>{}) << "no file: nothing to try";
    pelor_test::write_file(svc.dbaddress, ours);
    // The file is looked at every 5 s, here at 1000, 1005, 1010 and 1015, so a file written after
    // 1011 is noticed at 1015. The series starts in that same second and goes on 1, 3, 7, 15 and
    // 31 s later.
    EXPECT_EQ(attempts_in(1012, 1050), (std::vector<time_t>{1015, 1016, 1018, 1022, 1030, 1046}));
    EXPECT_EQ(log.count(PELOR_LOG_NOTE, "the cluster master's address file " + svc.dbaddress + " changed"), 1);

    // The heartbeat touches it; then it is removed: no new series.
    utimes(svc.dbaddress.c_str(), nullptr);
    EXPECT_EQ(attempts_in(1051, 1060), std::vector<time_t>{});
    unlink(svc.dbaddress.c_str());
    EXPECT_EQ(attempts_in(1061, 1070), std::vector<time_t>{});
    // Written again, same text: a new election took the role.
    pelor_test::write_file(svc.dbaddress, ours);
    // Noticed at the look of 1075 although the text is the old one, because the file had been
    // missing in between. The range ends before the third attempt, which would come at 1078.
    EXPECT_EQ(attempts_in(1071, 1076), (std::vector<time_t>{1075, 1076}));

    // A restarted worker's first period is left out, whatever the file does meanwhile.
    svc.cm_retry.end();
    svc.cm_postponed_until = 1110;
    std::string moved = tmp / "dbaddress.new";
    pelor_test::write_file(moved, "PELOR_MAVO_CMADDR=\"10.1.2.3\"\nUUID=u-3\n");
    // Renaming puts another inode with another text in place in one step, a change that would
    // otherwise start a series. The range below stops at 1109, one second before the postponement
    // ends.
    rename(moved.c_str(), svc.dbaddress.c_str());
    EXPECT_EQ(attempts_in(1100, 1109), std::vector<time_t>{});
}

// A node without a link to a master for MAVO_CM_ABSENT_NOTICE seconds tells the operator once,
// in one ERR line and a console event, what it finds in the address file and what to run; and
// notes the master's return.
TEST_F(Server, LongAbsenceOfAMasterIsToldOnceWithWhatToRun)
{
    const time_t t = time(nullptr);
    svc.dbaddress = tmp / "dbaddress";
    svc.our_public_ipaddr = "10.1.2.3";
    svc.cm_absent_notice = 120;
    // A gateway role leaves the address file unwatched: no attempt reaches for these addresses.
    svc.role = "gateway";
    // The file as it is when the operator is told (at t + 120), last touched AGE seconds before.
    auto file = [&](const std::string& text, time_t age) {
        pelor_test::write_file(svc.dbaddress, text);
        // The service is later called with t + 120 as the current time, so the file's time is set
        // relative to that, up to two minutes ahead of the real clock. It has to follow the write,
        // which sets the time to now.
        struct timeval tv[2] = {{t + 120 - age, 0}, {t + 120 - age, 0}};
        utimes(svc.dbaddress.c_str(), tv);
    };
    // Each row puts the address file into one state and gives the words the operator must read for
    // it. A file last touched 220 s ago means that nobody keeps it up any more; one touched 1 s
    // ago is kept up, so the fault lies with the master it names.
    struct Case {
        std::function<void()> state;
        std::string reason;
    } cases[] = {
        {[&] { unlink(svc.dbaddress.c_str()); }, "does not exist: no node holds the role, and no election took it"},
        {[&] { file("PELOR_MAVO_CMADDR=\"\"\n", 0); }, "names no cluster master"},
        {[&] { file("PELOR_MAVO_CMADDR=\"10.0.0.9\"\nUUID=u-9\n", 220); },
         "names 10.0.0.9, last touched 220 s ago: that master's role monitor is gone"},
        {[&] { file("PELOR_MAVO_CMADDR=\"10.0.0.9\"\nUUID=u-9\n", 1); },
         "names 10.0.0.9 and is kept fresh, but no cluster master answers there"},
        {[&] { file("PELOR_MAVO_CMADDR=\"10.1.2.3\"\nUUID=u-2\n", 0); }, "names this node, which does not hold the role"},
    };
    const std::string run = "run \"mavo-util --promote --force\" on a node that can hold the cluster-master role";
    std::uint64_t last = 0;
    for (auto& c : cases) {
        c.state();
        pelor_test::Log_capture log(PELOR_LOG_INFO);
        // The first call starts the absence. At 119 s nothing is said yet, at 120 s it is told,
        // and at 500 s it is not told again.
        svc.retry_cm_link(t);
        svc.retry_cm_link(t + 119);
        EXPECT_EQ(log.count(PELOR_LOG_ERR, ""), 0) << c.reason;
        svc.retry_cm_link(t + 120);
        svc.retry_cm_link(t + 500);
        EXPECT_EQ(log.count(PELOR_LOG_ERR, ""), 1) << c.reason;
        EXPECT_EQ(log.count(PELOR_LOG_ERR, "no cluster master for 120 s: the address file " + svc.dbaddress + " " + c.reason), 1);
        EXPECT_EQ(log.count(PELOR_LOG_ERR, run), 1) << c.reason;
        // The ring holds every case's event so far: one more, with this case's reason.
        std::ostringstream out;
        svc.events.serialize(out, true, last);
        const std::string events = out.str();
        size_t told = 0;
        for (size_t at = events.find("CM Absent|"); at != std::string::npos; at = events.find("CM Absent|", at + 1))
            ++told;
        // c is a reference into the array, so the pointer difference is the index of the case. The
        // ring is not emptied between cases, so the case with index 2 must find three events.
        EXPECT_EQ(told, size_t(&c - cases) + 1) << events;
        EXPECT_NE(events.find("|message=no cluster master for 120 s: the address file " + svc.dbaddress + " " + c.reason),
                  std::string::npos) << events;

        // The link is back: noted, and the next absence is told again.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        svc.cm_fd = p[0];
        // Seeing the link up ends the absence and re-arms the message. Without this step the next
        // case would be silent, because its absence would count as already told.
        svc.retry_cm_link(t + 501);
        EXPECT_EQ(log.count(PELOR_LOG_NOTE, "a cluster master again"), 1);
        svc.cm_fd = -1;
        close(p[0]);
        close(p[1]);
        svc.cm_link_lost = false;
    }
    // Told never with 0.
    svc.cm_absent_notice = 0;
    pelor_test::Log_capture log;
    svc.retry_cm_link(t);
    svc.retry_cm_link(t + 10000);
    EXPECT_EQ(log.count(PELOR_LOG_ERR, ""), 0);
}

// Uses two Svc objects on one path, the first to write and the second to read, as a worker and its
// successor would.
TEST(SvcState, PersistentStateThroughScratchFile)
{
    pelor_test::Temp_dir tmp("svc-state");
    Svc svc(1, 0, true);
    svc.state_file = tmp / "svc.state.txt";
    svc.online = false;
    svc.store_persistent_state();
    EXPECT_EQ(pelor_test::read_file(svc.state_file), "online=\"false\"\n");
    // The text is written under the scratch name and then moved over the real one, so a reader
    // finds either the old file or the complete new one, and no scratch file remains.
    EXPECT_FALSE(pelor_test::try_read_file(svc.state_file + ".tmp"));
    struct stat st{};
    ASSERT_EQ(stat(svc.state_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    Svc other(1, 0, true);
    other.state_file = svc.state_file;
    // The default is true, so the false read after the load can only have come from the file.
    EXPECT_TRUE(other.online);
    other.load_persistent_state();
    EXPECT_FALSE(other.online);
    // The directory is the service account's: a link it planted at the scratch name is not
    // written through.
    const std::string secret = tmp / "secret";
    pelor_test::write_file(secret, "root only\n", 0600);
    // A link waits at the scratch name. The store has to replace it with a file of its own;
    // opening it as it stands would overwrite the target with root's rights. The content and the
    // mode of the target are both compared, since a chmod through the link would do harm as well.
    ASSERT_EQ(symlink(secret.c_str(), (svc.state_file + ".tmp").c_str()), 0);
    svc.online = true;
    svc.store_persistent_state();
    EXPECT_EQ(pelor_test::read_file(svc.state_file), "online=\"true\"\n");
    EXPECT_EQ(pelor_test::read_file(secret), "root only\n");
    ASSERT_EQ(lstat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // An unwritable place leaves the old file alone.
    svc.state_file = tmp / "missing-dir/svc.state.txt";
    svc.store_persistent_state();
    EXPECT_FALSE(pelor_test::try_read_file(svc.state_file));
}

// A daemon's end is noticed in reap_child_processes, which decides on the relaunch. The test lets
// one daemon end twice, once in normal running and once after terminating is set.
TEST(SvcDaemons, NoRestartWhileTerminating)
{
    pelor_test::Temp_dir tmp("svc-reap");
    Svc svc(1, 0, true);
    svc.events.set_path(tmp / "events.dat");
    ASSERT_EQ(svc.events.open_write(), 0);
    // Reaps again and again until no daemon is left in the table. It could not succeed while ended
    // daemons are still relaunched, so it is used after terminating is set.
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
    // Waits for the restart event and not for an empty table, because the relaunched copy takes
    // the place of the ended one at once.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        svc.reap_child_processes();
        return restarts();
    }));
    // Set while the second copy is still in its 0.3 s sleep, so its end is the first that the
    // service sees as a terminating one.
    svc.terminating = true;
    ASSERT_TRUE(reap_all());
    // Two launch times: the one made by launch_one_daemon and the relaunch. A third would mean
    // that the end during termination was answered with another start.
    EXPECT_EQ(svc.daemon_launch_times["/bin/sh"].size(), 2u) << "relaunched once, then left down";
}

// ---- Desktop sessions in-process: the registry, protocol waits, relays and the small
// requests, driven over socket pairs with real processes standing in for runtimes and QEMU.

using svc_test::Desktops;
using svc_test::Family;
using svc_test::Held_port;

// Sids count up from 1000, while the VNC index is the lowest one free, judged both by the
// registered desktops and by a probe of port 5900 plus the index.
TEST_F(Desktops, RegistrationHandsOutSidsAndFreeVncIndexes)
{
    Family a, b, c, d;
    int ra = runtime_conn(a), rb = runtime_conn(b), rc = runtime_conn(c), rd = runtime_conn(d);
    EXPECT_EQ(register_desktop(ra, a, "alice", "win10"), "host_ipaddr: \nsid: 1000\nvnc_port: 0\n");
    std::string second;
    {
        // The port is held only within this block. Index 1 is thus skipped for the second desktop,
        // which gets 2, and is free again for the third.
        Held_port held(5901);
        second = register_desktop(rb, b, "bob", "win10");
    }
    EXPECT_EQ(second, "host_ipaddr: \nsid: 1001\nvnc_port: 2\n") << "a held 5901 is skipped";
    EXPECT_EQ(register_desktop(rc, c, "carol", "win7"), "host_ipaddr: \nsid: 1002\nvnc_port: 1\n")
        << "0 and 2 in use give 1";
    auto start = ring("Session Start");
    ASSERT_EQ(start.size(), 3u);
    // (The organisation depends on the process's separation mode, decided on first use.)
    EXPECT_NE(start[0].find("|info|user=alice|user_org="), std::string::npos) << start[0];
    std::string tail = "|dbg.gold=win10|gold_uuid=|host_uuid=test-0020-mavo-stress-20|desktopname=win10|disklist=";
    // The min keeps substr from throwing when the line is shorter than the expected tail; the
    // comparison then simply fails and prints the line.
    EXPECT_EQ(start[0].substr(start[0].size() - std::min(start[0].size(), tail.size())), tail) << start[0];

    // The same user and desktop again, from another runtime: refused, no entry.
    EXPECT_EQ(register_desktop(rd, d, "alice", "win10"), "host_ipaddr: \nmavo_error: -50\n");
    EXPECT_FALSE(svc.sessions.count(rd));

    // A report whose r_pid is not the peer's own pid is refused and nothing is kept of it.
    int forger = runtime_conn(d);
    // The connection belongs to family d, but the report names the runtime of family a. The
    // service compares r_pid with the peer's credentials, so one process cannot register in the
    // name of another.
    send(forger, "mavo_cmd: register_new_session\nusername: eve\ndesktop: x\nr_pid: " + std::to_string(a.runtime) +
                     "\nv_pid: " + std::to_string(a.qemu) + "\n");
    EXPECT_EQ(answer(forger).value_or(""), "host_ipaddr: \nmavo_error: -97\n");
    EXPECT_FALSE(svc.sessions.count(forger));

    // No capacity left.
    svc.max_sessions = 0;
    EXPECT_EQ(register_desktop(rd, d, "dave", "win10"), "host_ipaddr: \nmavo_error: -101\n");
    // Still the number after the three successful registrations 1000 to 1002: a refused one uses
    // up no sid.
    EXPECT_EQ(svc.next_session_id, 1003);
}

TEST_F(Desktops, ARuntimeThatOutlivedItsWorkerIsTakenOverWithItsDisplay)
{
    // The runtime's QEMU serves display 4 (here a held port stands for it): the display stays
    // the desktop's, and the runtime becomes one a viewer can wait for.
    Family a, b, c;
    int ra = runtime_conn(a), rb = runtime_conn(b), rc = runtime_conn(c);
    {
        Held_port qemu_display(5904);
        // A held port is normally skipped, but here it is the reported display itself that holds
        // it. The probe must not apply to it, or the desktop would be given an index its running
        // QEMU does not serve.
        EXPECT_EQ(register_desktop(ra, a, "alice", "win10", "pmask: 36\nvnc_display: 4\n"),
                  "host_ipaddr: \nsid: 1000\nvnc_port: 4\n");
    }
    ASSERT_TRUE(svc.observers.count(a.runtime));
    // Adopted marks a runtime that is not this worker's child. The record is created at the
    // registration, since no launch by this worker has made one.
    EXPECT_TRUE(svc.observers[a.runtime].adopted());
    EXPECT_EQ(svc.observers[a.runtime].username(), "alice");
    int viewer = connect();
    send(viewer, "mavo_cmd: wait_for_protocol_availability\nusername: alice\ndesktop: win10\nprotocol: VNC\npid: " +
                     std::to_string(a.runtime) + "\n");
    EXPECT_EQ(answer(viewer).value_or(""), "dbg.comment: protocol is available\n");

    // A display that another desktop holds, or a value that is no display, is chosen anew.
    EXPECT_EQ(register_desktop(rb, b, "bob", "win10", "vnc_display: 4\n"), "host_ipaddr: \nsid: 1001\nvnc_port: 0\n");
    EXPECT_EQ(register_desktop(rc, c, "carol", "win10", "vnc_display: 5x\n"), "host_ipaddr: \nsid: 1002\nvnc_port: 1\n");

    // Its end ends the adopted record (no reaping of a child will); a launched desktop's record
    // waits for the reaping.
    svc.observers[c.runtime].adopted() = false;
    svc.release_sfd(ra, true);
    clients.erase(ra);
    svc.release_sfd(rc, true);
    clients.erase(rc);
    EXPECT_FALSE(svc.observers.count(a.runtime));
    EXPECT_TRUE(svc.observers.count(c.runtime));
}

namespace {
// A signal handler takes no argument of the test's, so the descriptor it writes to has to be a
// global.
int usr1_pipe = -1;
// Only calls write(), which is allowed in a signal handler, and turns the signal into a byte that
// poll() can wait for.
void note_usr1(int)
{
    char c = 1;
    ssize_t n = write(usr1_pipe, &c, 1);
    (void)n;
}
}  // namespace

// A new worker finds the runtimes of its predecessor by the pids noted at their registration: it
// tells those that still run (and are runtimes) to register again at once, drops the other
// entries, and holds its first full report to the cluster master until they have registered.
TEST_F(Desktops, ANewWorkerWakesTheRuntimesThatStillRunAndHoldsItsReportForThem)
{
    const std::string dir = svc.runtimes_dir();
    // Each registered runtime is noted as a file in this directory whose name is the pid, so a
    // later worker can find it without any other state.
    auto noted = [&](pid_t pid) { return access((dir + "/" + std::to_string(pid)).c_str(), F_OK) == 0; };
    Family a;
    int ra = runtime_conn(a);
    ASSERT_EQ(register_desktop(ra, a, "alice", "win10"), "host_ipaddr: \nsid: 1000\nvnc_port: 0\n");
    EXPECT_TRUE(noted(a.runtime)) << "noted at registration";
    end_session(ra);
    clients.erase(ra);
    EXPECT_FALSE(noted(a.runtime)) << "forgotten at its end";

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Set before the fork, because the child's handler uses the child's copy of the variable.
    usr1_pipe = p[1];
    pid_t runtime = fork();
    if (runtime == 0) {
        // The handler first: once the name shows, the signal is caught.
        signal(SIGUSR1, note_usr1);
        prctl(PR_SET_NAME, "pelor-runtime");
        for (;;)
            pause();
    }
    close(p[1]);
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    // Reaped at once, so the pid belongs to no process any more when the service looks it up.
    waitpid(gone, nullptr, 0);
    Family other;  // alive, but no runtime
    // Leaves the notes of an earlier worker: one for a live runtime, one for an ended process and
    // one for a live process that is no runtime.
    for (pid_t pid : {runtime, gone, other.runtime})
        std::ofstream(dir + "/" + std::to_string(pid));
    // Until the name shows, the child is still called like the test program and wake_runtimes
    // would drop it as no runtime.
    ASSERT_TRUE(pelor_test::wait_until([&] {
        std::ifstream comm("/proc/" + std::to_string(runtime) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "pelor-runtime";
    }));

    svc.wake_runtimes();
    pollfd pfd{p[0], POLLIN, 0};
    EXPECT_EQ(1, poll(&pfd, 1, 5000)) << "the runtime got SIGUSR1";
    // Only the woken runtime is awaited. The notes of the other two are gone, so they cannot delay
    // the report.
    EXPECT_EQ(std::set<pid_t>{runtime}, svc.awaited_runtimes);
    EXPECT_TRUE(noted(runtime));
    EXPECT_FALSE(noted(gone));
    EXPECT_FALSE(noted(other.runtime));
    EXPECT_EQ(0, kill(other.runtime, 0));

    EXPECT_TRUE(svc.hold_desktop_status());
    EXPECT_TRUE(svc.desktop_status_held);
    // Marks one awaited runtime as back. It was the last of them, so the held report is released
    // and a further hold is refused.
    svc.note_runtime(runtime);  // it registered again
    EXPECT_FALSE(svc.desktop_status_held);
    EXPECT_FALSE(svc.hold_desktop_status());
    // A runtime that never comes back holds the report for the wait only.
    svc.awaited_runtimes = {runtime};
    // Puts the deadline one second into the past. The hold then gives up and also empties the set,
    // so the missing runtime is not waited for again.
    svc.awaited_until = MAVO::Sys::time_monotonic() - 1;
    EXPECT_FALSE(svc.hold_desktop_status());
    EXPECT_TRUE(svc.awaited_runtimes.empty());

    kill(runtime, SIGKILL);
    waitpid(runtime, nullptr, 0);
    close(p[0]);
    usr1_pipe = -1;
}

TEST_F(Desktops, VncIndexSearchEndsAtItsLimit)
{
    svc.max_vnc_index = 2;
    // The limit is inclusive: with a limit of 2 the indexes 0, 1 and 2 are tried, so three ports
    // have to be held for the search to fail.
    Held_port p0(5900), p1(5901), p2(5902);
    Family a;
    int ra = runtime_conn(a);
    pelor_test::Log_capture log;
    EXPECT_EQ(register_desktop(ra, a, "alice", "win10"), "host_ipaddr: \nmavo_error: -101\n");
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "no free VNC display index up to 2"));
    EXPECT_FALSE(svc.sessions.count(ra));

    // No descriptor left for a probe socket: -85.
    svc.max_vnc_index = 10;
    // Uses up the descriptors in a child process, so the test program itself keeps its own. The
    // result comes back as the exit status.
    int st = pelor_test::run_in_child([&] {
        std::vector<int> fds;
        // Duplicates descriptor 0 until the limit is reached and dup fails. The copies are closed
        // again once the registration has been answered.
        for (int fd; (fd = dup(0)) >= 0;)
            fds.push_back(fd);
        std::string answer = register_desktop(ra, a, "alice", "win10");
        for (int fd : fds)
            close(fd);
        return answer == "host_ipaddr: \nmavo_error: -85\n" ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(Desktops, LookupAndQuery)
{
    Family a, b, n;
    int ra = runtime_conn(a), rb = runtime_conn(b), rn = runtime_conn(n);
    register_desktop(ra, a, "alice", "win10");
    register_desktop(rb, b, "bob#org-2", "pool#org-2/3", "id: 3\n");
    // uid 65534 usually bears the name nobody, so this is the desktop that the queries from that
    // uid further down may see.
    register_desktop(rn, n, "nobody", "linux");
    int sfd = -1;
    // A pool user may name the pool without the instance: bob's "pool#org-2" leads to his instance
    // "pool#org-2/3". The full instance name is found whoever asks, but the bare pool name does
    // not lead alice to bob's instance.
    struct Case {
        std::string user, desktop;
        int sid;
    } cases[] = {
        {"alice", "win10", 1000},         {"bob", "win10", -1},
        {"bob#org-2", "pool#org-2", 1001}, {"anyone", "pool#org-2/3", 1001},
        {"alice", "pool#org-2", -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(svc.session_lookup(c.user, c.desktop, sfd), c.sid) << c.user << ":" << c.desktop;

    // The last three rows ask from an ordinary account: "all" shrinks to its own desktop, and
    // another user's sid gives the same -7 as a sid that does not exist, so the answer does not
    // reveal that the session is there.
    struct Query {
        long uid;
        std::string lines;
        int error;
        int records;
    } queries[] = {
        {0, "all: true\n", 0, 3},
        {0, "username: alice\ndesktop: win10\n", 0, 1},
        {0, "username: alice\ndesktop: nope\nsid: 5\n", -7, 0},
        {0, "sid: 1001\n", 0, 1},  // a sid alone finds its session
        {0, "sid: 999\n", -7, 0},
        {0, "", -85, 0},
        // An account other than root and the service's sees its own desktops only.
        {65534, "all: true\n", 0, 1},
        {65534, "sid: 1000\n", -7, 0},
        {65534, "sid: 1002\n", 0, 1},
    };
    for (auto& q : queries) {
        int c = connect(q.uid);
        std::string req = "mavo_cmd: query_sessions\n" + q.lines;
        send(c, req);
        std::string got = answer(c).value_or("<none>");
        EXPECT_EQ(got.compare(0, req.size(), req), 0) << got;
        int records = 0;
        // Each record in the answer begins with this separator line, so counting the separators
        // counts the records.
        for (size_t at = got.find("__SPLIT__0\n"); at != std::string::npos; at = got.find("__SPLIT__0\n", at + 1))
            ++records;
        EXPECT_EQ(records, q.records) << q.lines;
        bool has_error = got.find("mavo_error: " + std::to_string(q.error) + "\n") != std::string::npos;
        EXPECT_EQ(has_error, q.error != 0) << q.lines << got;
    }
}

TEST_F(Desktops, ProtocolWaits)
{
    // No observer for the pid, and an observer whose process is gone.
    int w0 = connect();
    send(w0, "mavo_cmd: wait_for_protocol_availability\nusername: alice\ndesktop: win10\nprotocol: SPICE\npid: 77777\n");
    EXPECT_EQ(answer(w0).value_or(""), "mavo_error: -85\n");
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    svc.observers[gone].set("alice", "win10", "");
    send(w0, "mavo_cmd: wait_for_protocol_availability\nusername: alice\ndesktop: win10\nprotocol: SPICE\npid: " +
                 std::to_string(gone) + "\n");
    EXPECT_EQ(answer(w0).value_or(""), "mavo_error: -7\n");

    Family f;
    svc.observers[f.runtime].set("alice", "win10", "");
    // Ends with the field name alone, so each waiter below adds just the protocol it wants.
    std::string wait = "mavo_cmd: wait_for_protocol_availability\nusername: alice\ndesktop: win10\npid: " +
                       std::to_string(f.runtime) + "\nprotocol: ";
    int spice = connect(), vnc = connect(), leaver = connect();
    send(spice, wait + "SPICE\n");
    send(vnc, wait + "VNC\n");
    send(leaver, wait + "SPICE\n");
    EXPECT_FALSE(answer(spice));
    svc.release_sfd(leaver, true);
    clients.erase(leaver);
    // Three waited and one left. If its entry stayed, the later answer would go to a closed socket
    // or to a new client with the same number.
    ASSERT_EQ(svc.observers[f.runtime].proto_observers().size(), 2u) << "the leaver's wait is dropped";

    // A report with the SPICE bit answers the SPICE waiter only.
    int rt = runtime_conn(f);
    register_desktop(rt, f, "alice", "win10", "pmask: 4\n");
    EXPECT_EQ(answer(spice).value_or(""), "dbg.comment: protocol is available\n");
    EXPECT_FALSE(answer(vnc));

    // Already up: answered at once, nobody added.
    int late = connect();
    send(late, wait + "SPICE\n");
    EXPECT_EQ(answer(late).value_or(""), "dbg.comment: protocol is available\n");
    // The one left is the VNC waiter: the SPICE waiter was removed when it was answered, and the
    // late one was not added.
    EXPECT_EQ(svc.observers[f.runtime].proto_observers().size(), 1u);

    // The runtime leaves: the VNC waiter hears that its protocol will not come.
    svc.release_sfd(rt, true);
    clients.erase(rt);
    EXPECT_EQ(answer(vnc).value_or(""), "dbg.comment: protocol won't be available\nmavo_error: -7\n");
    EXPECT_TRUE(svc.observers[f.runtime].cm_notified_on_exit());
    EXPECT_TRUE(svc.observers[f.runtime].proto_observers().empty());
}

// The release asks QEMU to end, and monitor_terminating_sessions, meant to be called once a
// second, follows it up. The session stays in terminating_sessions until its QEMU is gone.
TEST_F(Desktops, CleanUpStopsQemuThroughSigtermThenSigkill)
{
    // Gives the test a /dev/shm of its own, so the file below meets none of the machine's. It
    // needs root and is taken away again at the end.
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    Family f(true);
    int rt = runtime_conn(f);
    register_desktop(rt, f, "alice", "win10", "message: E disk failed\n");
    std::string shm = "/dev/shm/spice." + std::to_string(f.qemu);
    pelor_test::write_file(shm, "x");
    pelor_test::Log_capture log;
    svc.release_sfd(rt, true);
    clients.erase(rt);
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "sending SIGTERM to qemu_kvm pid=" + std::to_string(f.qemu)));
    ASSERT_EQ(svc.terminating_sessions.size(), 1u);
    // The calls stand for seconds: three rounds leave the process alone, and the fourth, made
    // below, kills it. The shared memory file stays as long, because a living QEMU may still use
    // it.
    for (int i = 0; i < 3; ++i)
        svc.monitor_terminating_sessions();
    EXPECT_TRUE(f.qemu_alive()) << "SIGTERM is ignored; SIGKILL waits for the fourth second";
    EXPECT_TRUE(pelor_test::try_read_file(shm));
    svc.monitor_terminating_sessions();
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "killing qemu_kvm pid=" + std::to_string(f.qemu) + ", still alive after 3 seconds"));
    EXPECT_TRUE(pelor_test::wait_until([&] { return !f.qemu_alive(); }));
    EXPECT_FALSE(pelor_test::try_read_file(shm));
    EXPECT_TRUE(svc.terminating_sessions.empty());
    auto end = ring("Session Termination");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_NE(end[0].find("|error|user=alice|"), std::string::npos) << end[0];
    // 20 is the length of "|message=disk failed". The leading "E " of the reported message is not
    // shown; it has become the level "error".
    EXPECT_EQ(end[0].substr(end[0].size() - 20), "|message=disk failed") << end[0];
    umount("/dev/shm");
}

// A killed runtime cannot tidy up, so the service does it, guided by the vnc_socket path from the
// registration. That path comes from the client, so it limits what may be removed.
TEST_F(Desktops, TheEndOfAKilledRuntimeRemovesWhatItsExitWouldHave)
{
    const auto make_socket = [](const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // bind() fails when the path exists, so a leftover goes first. Closing the socket
        // afterwards leaves its file in place, which is just what a killed process leaves behind.
        unlink(path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << path;
        close(fd);
    };
    const auto there = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    pelor_test::Temp_dir outside{"left-sockets"};
    const std::string users = "/var/run/mavo/users/";
    // Only alice's files meet the conditions. Bob's lie outside the users' directory, carol's are
    // plain files and not sockets, and dave's path climbs through ".." into another user's
    // directory. The qmp socket is not reported; it is found beside the vnc one.
    struct Case {
        std::string user, vnc, qmp;
        bool socket, removed;
    } cases[] = {
        {"alice", users + "alice/win10/vnc.socket", users + "alice/win10/qmp.socket", true, true},
        {"bob", outside.path() + "/vnc.socket", outside.path() + "/qmp.socket", true, false},
        {"carol", users + "carol/win10/vnc.socket", users + "carol/win10/qmp.socket", false, false},
        {"dave", users + "dave/../alice/x/vnc.socket", users + "alice/x/qmp.socket", true, false},
    };
    for (auto& c : cases) {
        if (c.socket) {
            make_socket(c.vnc);
            make_socket(c.qmp);
        } else {
            std::filesystem::create_directories(std::filesystem::path(c.vnc).parent_path());
            pelor_test::write_file(c.vnc, "");
            pelor_test::write_file(c.qmp, "");
        }
        Family f;
        int rt = runtime_conn(f);
        register_desktop(rt, f, c.user, "win10", "vnc_socket: " + c.vnc + "\n");
        svc.release_sfd(rt, true);
        clients.erase(rt);
        // Four rounds carry the clean-up to its end even if a process has to be killed in the last
        // one.
        for (int i = 0; i < 4; ++i)
            svc.monitor_terminating_sessions();
        EXPECT_TRUE(svc.terminating_sessions.empty());
        EXPECT_EQ(there(c.vnc), !c.removed) << c.vnc;
        EXPECT_EQ(there(c.qmp), !c.removed) << c.qmp;
    }

    // All of a killed runtime's leftovers go: every socket, the disk key, the share directories;
    // its other files stay, and nothing is followed through a link.
    {
        const std::string dir = users + "frank/win10";
        make_socket(dir + "/vnc.socket");
        for (const char* sock : {"qmp.socket", "spice.socket", "usb.socket"})
            make_socket(dir + "/" + sock);
        pelor_test::write_file(dir + "/sec0.key", "");
        std::filesystem::create_directories(dir + "/smbd/private");
        pelor_test::write_file(dir + "/smbd/smb.conf", "[global]\n");
        std::filesystem::create_directories(dir + "/vprint");
        pelor_test::write_file(dir + "/usbfilter.txt", "keep");
        pelor_test::write_file(outside.path() + "/precious", "keep");
        std::filesystem::create_directory_symlink(outside.path(), dir + "/apps.runtime");
        Family f;
        int rt = runtime_conn(f);
        register_desktop(rt, f, "frank", "win10", "vnc_socket: " + dir + "/vnc.socket\n");
        svc.release_sfd(rt, true);
        clients.erase(rt);
        for (int i = 0; i < 4; ++i)
            svc.monitor_terminating_sessions();
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            left.push_back(e.path().filename());
        // The order of a directory listing is not defined, so it is sorted before the comparison.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"apps.runtime", "usbfilter.txt"}));
        EXPECT_TRUE(there(outside.path() + "/precious"));
        // A share directory that is a link elsewhere is no share directory of the desktop's.
        std::filesystem::remove(dir + "/apps.runtime");
        std::filesystem::create_directory_symlink(outside.path(), dir + "/smbd");
        rt = runtime_conn(f);
        register_desktop(rt, f, "frank", "win10", "vnc_socket: " + dir + "/vnc.socket\n");
        svc.release_sfd(rt, true);
        clients.erase(rt);
        for (int i = 0; i < 4; ++i)
            svc.monitor_terminating_sessions();
        EXPECT_TRUE(there(outside.path() + "/precious"));
        EXPECT_TRUE(there(dir + "/smbd"));
    }

    // The desktop started again before the clean-up: its new QEMU's sockets stay.
    make_socket(users + "erin/win10/vnc.socket");
    Family old_copy, new_copy;
    int rt = runtime_conn(old_copy);
    register_desktop(rt, old_copy, "erin", "win10", "vnc_socket: " + users + "erin/win10/vnc.socket\n");
    svc.release_sfd(rt, true);
    clients.erase(rt);
    // The new runtime registers the same path while the old session is still being cleaned up.
    // Removing the sockets now would cut the running desktop off, so the clean-up has to notice
    // that the path is in use again.
    int again = runtime_conn(new_copy);
    register_desktop(again, new_copy, "erin", "win10", "vnc_socket: " + users + "erin/win10/vnc.socket\n");
    for (int i = 0; i < 4; ++i)
        svc.monitor_terminating_sessions();
    EXPECT_TRUE(there(users + "erin/win10/vnc.socket"));
}

TEST_F(Desktops, TerminationEventLevelFromTheLastMessage)
{
    // A leading capital letter and a space give the level and are cut off: "W low memory" becomes
    // warn with "low memory". A message without such a prefix stays whole and counts as info.
    struct Case {
        std::string message, level, tail;
    } cases[] = {
        {"W low memory", "warn", "|message=low memory"}, {"N note", "info", "|message=note"},
        {"I fine", "info", "|message=fine"}, {"no prefix", "info", "|message=no prefix"},
        {"", "info", "|host_uuid=test-0020-mavo-stress-20"},
    };
    for (auto& c : cases) {
        int sfd = connect();
        MAVO::Util::Map rec;
        rec.parse("username: bob\ndesktop: d\nmessage: " + c.message + "\n");
        // Put into the table without a registration and without pids, so clean_session has no
        // process to signal.
        svc.sessions[sfd] = MAVO::Session_records::State(rec);
        svc.clean_session(sfd);
        auto end = ring("Session Termination");
        ASSERT_FALSE(end.empty());
        EXPECT_NE(end.back().find("|" + c.level + "|user=bob|"), std::string::npos) << c.message << ": " << end.back();
        EXPECT_EQ(end.back().substr(end.back().size() - c.tail.size()), c.tail) << c.message;
    }
    // One for each case: sessions pile up here because nothing has called the monitor yet. One
    // round then clears them all.
    EXPECT_EQ(svc.terminating_sessions.size(), 5u);
    svc.monitor_terminating_sessions();
    EXPECT_TRUE(svc.terminating_sessions.empty()) << "no QEMU to wait for";
}

// The service runs with root's rights, so a pid from a report is believed only if it fits the
// reporting runtime's own process tree.
TEST_F(Desktops, ForeignPidsAreNeverSignalled)
{
    Family own, other;
    int rt = runtime_conn(own);
    pelor_test::Log_capture log;
    // The reported QEMU is another runtime's child: not taken.
    send(rt, "mavo_cmd: register_new_session\nusername: alice\ndesktop: win10\nuuid: ../x\nr_pid: " +
                 std::to_string(own.runtime) + "\nv_pid: " + std::to_string(other.qemu) + "\n");
    EXPECT_EQ(answer(rt).value_or(""), "host_ipaddr: \nsid: 1000\nvnc_port: 0\n");
    // The registration itself succeeds; only the pid is left out, with 0 for "not known".
    EXPECT_EQ(svc.sessions[rt].run().v_pid, 0);
    EXPECT_TRUE(log.has(PELOR_LOG_WARN, "v_pid " + std::to_string(other.qemu) + " is not a child of r_pid"));
    // v_pid equal to r_pid asks for libvirt's pid file, which a uuid like "../x" cannot name.
    send(rt, "mavo_cmd: update_session\nusername: alice\ndesktop: win10\nuuid: ../x\nr_pid: " +
                 std::to_string(own.runtime) + "\nv_pid: " + std::to_string(own.runtime) + "\n");
    EXPECT_TRUE(log.has(PELOR_LOG_WARN, "not reading a qemu pid file for uuid '../x'"));
    EXPECT_EQ(svc.sessions[rt].run().v_pid, 0);
    // With v_pid 0 this must signal nobody: kill() with pid 0 would reach the service's whole
    // process group, here the test itself.
    svc.signal_session_vms(SIGKILL);
    svc.release_sfd(rt, true);
    clients.erase(rt);
    for (int i = 0; i < 2; ++i)
        svc.monitor_terminating_sessions();
    EXPECT_FALSE(log.has("sending SIGTERM to qemu_kvm"));
    EXPECT_TRUE(other.qemu_alive());
    EXPECT_TRUE(own.qemu_alive());
}

TEST_F(Desktops, RelayedRequestsQueueAndArePulledOldestFirst)
{
    Family f, p;
    int rt = runtime_conn(f), pool = runtime_conn(p);
    register_desktop(rt, f, "alice", "win10", "max_shutdown_secs: 120\n");
    register_desktop(pool, p, "pool-mgr", "pool/3", "id: 5\n");
    int cm = connect();
    const std::string m1 = "mavo_cmd: message_push\nusername: alice\ndesktop: win10\nmessageContent: hi\n";
    const std::string m2 = "mavo_cmd: monitor_cmd\nusername: alice\ndesktop: win10\ncmdstr: info\n";
    send(cm, m1);
    send(cm, m2);
    send(cm, "mavo_cmd: qmp_cmd\nusername: nobody\ndesktop: win10\n");  // not up: dropped
    // Requests for a desktop wait in its queue until its runtime asks, one for each get_message.
    // The third pull finds the queue empty and gets the error, which shows that the request for
    // "nobody" was not queued here.
    for (const std::string& expected : {m1, m2, std::string("mavo_error: -7\n")}) {
        send(rt, "mavo_cmd: get_message\n");
        EXPECT_EQ(answer(rt).value_or(""), expected);
    }

    // A pool instance request naming another instance id is dropped; without an id it goes.
    pelor_test::Log_capture log;
    send(cm, "mavo_cmd: password_rewrite\nusername: x\ndesktop: pool/3\nid: 4\n");
    EXPECT_TRUE(log.has(PELOR_LOG_WARN, "will not passwdrewrite x:pool/3.4: id mismatch - 5"));
    EXPECT_TRUE(svc.desktop_messages[pool].empty());
    send(cm, "mavo_cmd: password_rewrite\nusername: x\ndesktop: pool/3\n");
    EXPECT_EQ(svc.desktop_messages[pool].size(), 1u);

    // A shutdown arms the runtime's own deadline and stops idle shut-downs.
    const std::string shutdown = "mavo_cmd: session_terminate\nusername: alice\ndesktop: win10\noperation: shutdown\n";
    send(cm, shutdown);
    auto& s = svc.sessions[rt];
    // The shutdown sets a deadline from the 120 s given at registration. The lower bound leaves
    // two seconds for the time the test itself takes.
    int64_t left = s.expiration() - MAVO::Sys::time_monotonic(false);
    EXPECT_TRUE(left >= 118 && left <= 120) << left;
    EXPECT_TRUE(svc.peers[rt].disconnecting);
    EXPECT_EQ(svc.desktop_messages[rt].back(), shutdown);
    s.run().idleoff = 1;
    // An idle limit of one second is long exceeded 100 s later, but the desktop is already
    // shutting down and must not be asked a second time.
    EXPECT_FALSE(s.need_idle_shutdown(MAVO::Sys::time_monotonic(false) + 100));

    // A routed request with rsvp for the pool manager's instance: found through the second
    // lookup, queued with its svc_id, and the runtime's answer goes back to the asker.
    int asker = connect();
    send(asker, "mavo_cmd: vm_info\nmavo_route: desktop\nrsvp: true\nusername: alice\ndesktop: pool\n");
    EXPECT_FALSE(answer(asker));
    // The second entry; the first is the password_rewrite accepted above. The desktop is
    // registered to pool-mgr as "pool/3", so alice's request for "pool" finds it through the pool
    // manager.
    ASSERT_EQ(svc.desktop_messages[pool].size(), 2u);
    EXPECT_EQ(svc.desktop_messages[pool].back(),
              "svc_id: 50\nmavo_cmd: vm_info\nmavo_route: desktop\nrsvp: true\nusername: alice\ndesktop: pool\n");
    send(pool, "svc_id: 50\nmavo_cmd: vm_info\nmavo_response: true\nstate: running\n");
    EXPECT_EQ(answer(asker).value_or(""), "svc_id: 50\nmavo_cmd: vm_info\nmavo_response: true\nstate: running\n");
    send(asker, "mavo_cmd: vm_info\nmavo_route: desktop\nusername: zed\ndesktop: none\n");
    // No desktop matches, so the request comes back with an error line added. This happens without
    // rsvp too, so the asker need not wait for an answer that cannot come.
    EXPECT_EQ(answer(asker).value_or(""), "mavo_cmd: vm_info\nmavo_route: desktop\nusername: zed\ndesktop: none\nmavo_error: -85\n");

    // Release closes the runtime's connection at once and ends its session.
    send(cm, "mavo_cmd: session_terminate\nusername: alice\ndesktop: win10\noperation: release\n");
    EXPECT_FALSE(svc.sessions.count(rt));
    EXPECT_FALSE(svc.connections.count(rt));
    char c;
    // recv returns 0 when the other end is closed. Were it still open, MSG_DONTWAIT would give -1
    // instead of hanging the test.
    EXPECT_EQ(recv(clients[rt], &c, 1, MSG_DONTWAIT), 0) << "the runtime sees its connection closed";
    clients.erase(rt);
}

TEST_F(Desktops, AbortKillsALaunchThatNeverRegistered)
{
    pid_t launcher = fork();
    if (launcher == 0) {
        for (;;)
            pause();
    }
    // Only the observer record knows this launch, as no session exists for it. An abort has to
    // find the pid through that record.
    svc.observers[launcher].set("alice", "win7", "");
    int cm = connect();
    pelor_test::Log_capture log;
    send(cm, "mavo_cmd: session_terminate\nusername: alice\ndesktop: win10\noperation: abort\n");
    EXPECT_TRUE(log.has(PELOR_LOG_WARN, "Cannot abort alice:win10, win10 not in m_dt_observers"));
    send(cm, "mavo_cmd: session_terminate\nusername: alice\ndesktop: win7\noperation: abort\n");
    int st = 0;
    // A blocking wait: the test hangs here if the abort does not kill the launcher, which
    // otherwise pauses for ever.
    ASSERT_EQ(waitpid(launcher, &st, 0), launcher);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

    // A registered desktop is aborted through pelor-shutdown.
    Family f;
    int rt = runtime_conn(f);
    register_desktop(rt, f, "alice", "win10");
    svc.shutdown_path = pelor_test::install_fake("pelor-shutdown");
    mkdir("/var/log/mavo/fake", 0777);
    // Clears the log of an earlier run, so the line found below comes from this abort.
    unlink("/var/log/mavo/fake/pelor-shutdown.log");
    send(cm, "mavo_cmd: session_terminate\nusername: alice\ndesktop: win10\noperation: abort\n");
    // The stand-in creates its log before it writes the line: wait for the whole line.
    EXPECT_TRUE(pelor_test::wait_until([] {
        return pelor_test::try_read_file("/var/log/mavo/fake/pelor-shutdown.log").value_or("").ends_with("\n");
    }));
    EXPECT_EQ(pelor_test::read_file("/var/log/mavo/fake/pelor-shutdown.log"),
              "start uid=0 args=-a " + std::to_string(f.runtime) + " -c alice:win10\n");
    // Noted so that the service knows this pid is already being ended by the external program.
    EXPECT_TRUE(svc.terminating_pids.count(f.runtime));
    EXPECT_TRUE(svc.desktop_messages[rt].empty()) << "an abort without op_id is not queued";
}

TEST_F(Desktops, GlobalSettingsStayInTheServiceHome)
{
    std::string home = pelor_test::service_home();
    int cm = connect();
    // One request carries several files, each begun by a separator, its path and a data marker.
    // The two paths that leave the home are skipped, and the files before them are written all the
    // same.
    send(cm, "mavo_cmd: global_settings\n__SPLIT__0\npath: .mavo/settings.global.mc\n__DATA__\nA=1\n"
             "__SPLIT__0\npath: .mavo/sub/b.conf\n__DATA__\nB=2\nC=3\n__SPLIT__0\npath: ../x\n__DATA__\nevil\n"
             "__SPLIT__0\npath: /etc/x\n__DATA__\nevil\n");
    EXPECT_EQ(pelor_test::try_read_file(home + "/.mavo/settings.global.mc").value_or(""), "A=1\n");
    EXPECT_EQ(pelor_test::try_read_file(home + "/.mavo/sub/b.conf").value_or(""), "B=2\nC=3\n");
    struct stat st{};
    ASSERT_EQ(stat((home + "/.mavo/sub/b.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, pelor_test::service_uid());
    // The settings hold passwords: the service account's alone, with the usual umask, and a
    // file found open to others is tightened.
    const std::string cluster = home + "/.mavo-local/settings.cluster";
    pelor_test::write_file(cluster, "OLD=1\n", 0644);
    // The mode given at creation is reduced by the umask, so it is set again to be sure that the
    // file starts out readable by others.
    chmod(cluster.c_str(), 0644);
    // The directory and the file are handed to the service account, because the service writes
    // with that account's rights and not with root's.
    ASSERT_EQ(chown((home + "/.mavo-local").c_str(), pelor_test::service_uid(), pelor_test::service_uid()), 0);
    ASSERT_EQ(chown(cluster.c_str(), pelor_test::service_uid(), pelor_test::service_uid()), 0);
    const mode_t old_mask = umask(022);
    send(cm, "mavo_cmd: global_settings\n__SPLIT__0\npath: .mavo-local/settings.cluster\n__DATA__\nPW=s\n");
    umask(old_mask);
    EXPECT_EQ(pelor_test::try_read_file(cluster).value_or(""), "PW=s\n");
    for (const std::string& f : {home + "/.mavo/settings.global.mc", cluster}) {
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        EXPECT_EQ(st.st_uid, pelor_test::service_uid()) << f;
    }
    // Where "../x" would have landed, seen from a home directory under /home.
    EXPECT_FALSE(pelor_test::try_read_file("/home/x"));
    EXPECT_FALSE(pelor_test::try_read_file(home + "/.mavo/sub/b.conf.tmp"));
    // The service is back to root after writing as the service account. Were it not, later
    // requests that need root would fail.
    EXPECT_EQ(geteuid(), 0u);
}

TEST_F(Desktops, NtpTaskLines)
{
    svc.ntp_task_path = tmp / "mavo-ntp";
    struct Case {
        std::string lines;
        int rc;
        std::string file;
    } cases[] = {
        {"period: 0\nserver: ntp.example\n", 0, "0 0 * * * root /usr/sbin/ntpdate ntp.example\n"},
        {"period: 24\nserver: 10.0.0.1\n", 0, "0 0 * * * root /usr/sbin/ntpdate 10.0.0.1\n"},
        {"period: 23\nserver: fe80::1\n", 0, "0 */23 * * * root /usr/sbin/ntpdate fe80::1\n"},
        {"period: -1\nserver: a;b\n", 0, "\n"},
        {"period: 5\nserver: a;b\n", -1, "\n"},
        {"period: 5\nserver: $(reboot)\n", -1, "\n"},
    };
    for (auto& c : cases) {
        MAVO::Util::Map req;
        req.parse("mavo_cmd: set_ntp_task\n" + c.lines);
        EXPECT_EQ(svc.set_ntp_task(0, req), c.rc) << c.lines;
        EXPECT_EQ(pelor_test::try_read_file(svc.ntp_task_path).value_or("<none>"), c.file) << c.lines;
    }
    svc.ntp_task_path = tmp / "missing/mavo-ntp";
    MAVO::Util::Map req;
    req.parse("period: 1\nserver: x\n");
    EXPECT_EQ(svc.set_ntp_task(0, req), -1);
}

TEST_F(Desktops, PrioritiesAndBandwidth)
{
    Family f, rds;
    int rt = runtime_conn(f, 4321), rr = runtime_conn(rds);
    svc.service_uid = 4321;
    register_desktop(rt, f, "alice", "win10");
    register_desktop(rr, rds, "srv", "rds1", "is_rds: true\n");
    int broker = connect();
    // The value is kept for each broker pid, and a new report replaces the old one: pid 11 goes
    // from 100 to 120, and with 250 from pid 12 that makes 370, not 470.
    for (auto& [pid, kbps] : std::vector<std::pair<int, int>>{{11, 100}, {12, 250}, {11, 120}})
        send(broker, "mavo_cmd: set_disp_kbps\nsid: 1000\npid: " + std::to_string(pid) + "\nkbps: " +
                         std::to_string(kbps) + "\n");
    EXPECT_EQ(svc.sessions[rt].user_conn().disp_kbps, 370u) << "two broker processes of one connection add up";
    // On an RDS host the user name chooses the connection that gets the value, and user_conn()
    // stays at 0.
    send(broker, "mavo_cmd: set_disp_kbps\nsid: 1001\nusername: u1\npid: 13\nkbps: 40\n");
    EXPECT_EQ(svc.sessions[rr].rds_conn("u1").disp_kbps, 40u);
    EXPECT_EQ(svc.sessions[rr].user_conn().disp_kbps, 0u);

    pelor_test::Log_capture log(PELOR_LOG_INFO);
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    send(broker, "mavo_cmd: renice_pid\npid: " + std::to_string(gone) + "\nniceval: 5\n");
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, " setpriority " + std::to_string(gone) + " failed: No such process"));

    // A runtime (not root) may renice itself and its QEMU, nothing else.
    send(rt, "mavo_cmd: renice_pid\npid: " + std::to_string(f.qemu) + "\nniceval: 3\n");
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(f.qemu)), 3);
    send(rt, "mavo_cmd: renice_pid\npid: " + std::to_string(rds.qemu) + "\nniceval: 4\n");
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(rds.qemu)), 0);
    EXPECT_TRUE(log.has(PELOR_LOG_WARN, "refusing to renice pid " + std::to_string(rds.qemu)));
    MAVO::Util::Map group;
    group.parse("pid: " + std::to_string(getpid()) + "\nniceval: 0\n");
    // The test's own pid belongs to no desktop of this runtime. The next request names its QEMU,
    // which already has the wanted value of 3, so it succeeds without setting anything.
    EXPECT_EQ(svc.renice_process_group(rt, group), -1);
    group.parse("pid: " + std::to_string(f.qemu) + "\nniceval: 3\n");
    EXPECT_EQ(svc.renice_process_group(rt, group), 0);
    EXPECT_TRUE(log.has(PELOR_LOG_INFO, "pid " + std::to_string(f.qemu) + " has an equal nice 3 and niceval 3, so skip set nice"));
}

TEST_F(Desktops, IdleDesktopIsAskedToShutDownOnce)
{
    Family f;
    int rt = runtime_conn(f);
    register_desktop(rt, f, "alice", "win10", "idleoff: 1\nmax_shutdown_secs: 60\n");
    // The idle period starts at the first check that finds the desktop idle.
    EXPECT_TRUE(pelor_test::wait_until(
        [&] {
            svc.shutdown_idle_sessions();
            return !svc.desktop_messages[rt].empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100)));
    // It names no user or desktop, because it lies in the queue of this one runtime.
    EXPECT_EQ(svc.desktop_messages[rt].front(), "mavo_cmd: session_terminate\noperation: shutdown\nreason: idle session\n");
    int64_t left = svc.sessions[rt].expiration() - MAVO::Sys::time_monotonic(false);
    EXPECT_TRUE(left >= 58 && left <= 60) << left;
    svc.shutdown_idle_sessions();
    EXPECT_EQ(svc.desktop_messages[rt].size(), 1u) << "a requested shutdown is not asked again";
}

TEST_F(Desktops, UpdatesPinQemuAndAssignPoolInstances)
{
    mkdir((pelor_test::service_home() + "/.mavo-pools").c_str(), 0755);
    link_cm();
    // Frames of the cluster-master link with that mavo_cmd, in order.
    auto frames = [&](const std::string& cmd) {
        std::vector<std::string> out;
        while (auto f = cm_frame())
            if (f->rfind("mavo_cmd: " + cmd + "\n", 0) == 0)
                out.push_back(*f);
        return out;
    };
    svc.cpus = 4;
    // Set up by hand for four CPUs, whatever the machine has. The size must be computed from the
    // same count as the allocation, since the CPU_*_S macros rely on it.
    svc.cpu_affinity_set = CPU_ALLOC(4);
    svc.cpu_affinity_size = CPU_ALLOC_SIZE(4);
    Family f;
    int rt = runtime_conn(f);
    const std::string pids = "r_pid: " + std::to_string(f.runtime) + "\n";
    send(rt, "mavo_cmd: register_new_session\nusername: pool-mgr\ndesktop: pool/3\nid: 3\n" + pids + "v_pid: 0\n");
    EXPECT_EQ(answer(rt).value_or(""), "host_ipaddr: \nsid: 1000\nvnc_port: 0\n");
    frames("");
    EXPECT_EQ(svc.sessions[rt].expiration(), 0) << "the pool manager's own instance has no deadline";

    // The instance becomes available and is handed to a user who is not connected yet; its QEMU
    // is pinned round-robin (one desktop: CPU 1).
    send(rt, "mavo_cmd: update_session\nusername: alice\ndesktop: pool/3\nid: 3\nflags: 8\n" + pids +
                 "v_pid: " + std::to_string(f.qemu) + "\n");
    EXPECT_EQ(frames("set_pool_instance_state"),
              std::vector<std::string>{"mavo_cmd: set_pool_instance_state\ndesktop: pool/3\nid: 3\nstate: available\n"});
    // The user has been given the instance but is not connected, so it gets a deadline about 300 s
    // ahead; the pool manager's instance above had none.
    int64_t left = svc.sessions[rt].expiration() - MAVO::Sys::time_monotonic(false);
    EXPECT_TRUE(left >= 298 && left <= 300) << left;
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(f.qemu, sizeof(set), &set), 0);
    EXPECT_EQ(CPU_COUNT(&set), 1);
    EXPECT_TRUE(CPU_ISSET(1, &set));
    EXPECT_EQ(svc.sessions[rt].run().v_pid, f.qemu);

    // Reported again while available: no second state message.
    send(rt, "mavo_cmd: update_session\nusername: alice\ndesktop: pool/3\nid: 3\nflags: 8\n" + pids +
                 "v_pid: " + std::to_string(f.runtime) + "\n");
    // The flags are the same as in the report before, so the state has not changed and the cluster
    // master is not told again.
    EXPECT_TRUE(frames("set_pool_instance_state").empty());
    EXPECT_EQ(svc.sessions[rt].run().v_pid, f.qemu) << "v_pid equal to r_pid keeps the known QEMU";
    close(svc.cm_fd);
    svc.cm_fd = -1;
}
