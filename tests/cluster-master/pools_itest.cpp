// Desktop pools over real node links from test-side nodes, with pool tables and a gold (a real
// qcow2 layer) in the sandbox's service home deployed by the library: replenishment, the
// instance states the nodes' reports drive, changes of the tables and settings files,
// referrals into pools and the "pools" command. Passes run with a given monotonic time, so
// pacing is exact.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <map>
#include <optional>
#include <regex>
#include <string>

#include "cm_inproc.h"
#include "node_link_fixture.h"
#include "pool_home.h"
#include "stalled_dir.h"
#include "stalled_file.h"

using namespace cm_test;
using pelor_test::write_file;

namespace {

class Pools : public Inproc_cm {
protected:
    Pools() : Inproc_cm(48591) {}
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        start("MAVO_POOL_REPLENISH_DELAY=5\n");
        MAVO::log.set_level(PELOR_LOG_DBG);
        MAVO::Env::set_multi_tenant_separation(true);
        make_pool_home(H);
        tables("pool1\tgold1\tp1\t-\t3\t0\t-\n");
        due = on_main([&] { return cm->pool_replenish_due(); });
        a = join("127.0.0.5", "ua", "iter: 1\n");
        b = join("127.0.0.6", "ub", "iter: 1\n");
        ready(*a, 0.1, 10);
        ready(*b, 2.0, 10);
        pass(-5);  // the start-up pass reads the tables
    }
    void TearDown() override
    {
        Inproc_cm::TearDown();
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            MAVO::Sys::rmdir(H + d, false);
    }
    // The pool table, with a modification time of its own (changes are seen by time first).
    void tables(const std::string& pooltab)
    {
        write_pooltab(H, pooltab, stamp++);
    }
    void ready(Test_node& n, double loadavg, int max_sessions, const std::string& storage = "ZUzozozo")
    {
        const std::string report = "mavo_cmd: server_update\nloadavg: " + std::to_string(loadavg) +
                                   "\nmax_sessions: " + std::to_string(max_sessions) +
                                   "\nmem_threshold: 90\nmem_util: 10\nmem_total: 1000\nmem_used: 100\n";
        ASSERT_TRUE(n.send(report));
        ASSERT_TRUE(n.send(report));
        ASSERT_TRUE(n.send("mavo_cmd: storage_info_update\nstorage_info: Local|online|" + storage + "#\n"));
        ASSERT_TRUE(n.send("mavo_cmd: desktop_status\nis_full: true\n"));
        served(n);
    }
    // The node's earlier requests have been served (one link's requests run in order); what
    // came before the answer is kept for next().
    void served(Test_node& n)
    {
        ASSERT_TRUE(n.send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"));
        ASSERT_TRUE(next(n, "get_cm_nodes_ads"));
    }
    // The next message with mavo_cmd cmd that the node received (others are kept).
    std::optional<MAVO::Util::Map> next(Test_node& n, const std::string& cmd)
    {
        auto& kept = inbox[&n];
        for (auto at = kept.begin(); at != kept.end(); ++at) {
            if ((*at)["mavo_cmd"] == cmd) {
                MAVO::Util::Map m = *at;
                kept.erase(at);
                return m;
            }
        }
        while (auto body = n.recv()) {
            MAVO::Util::Map m;
            m.parse(*body);
            if (m["mavo_cmd"] == cmd)
                return m;
            kept.push_back(m);
        }
        return std::nullopt;
    }
    void send(Test_node& n, const std::string& text)
    {
        ASSERT_TRUE(n.send(text));
        served(n);
    }
    // One pool pass at t seconds after the replenish delay ran out, with the launch it makes
    // once its pool's desktop is read.
    void pass(int64_t t)
    {
        on_main([&] {
            cm->pool_updates_at(due + t);
            return 0;
        });
        ASSERT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return !cm->pools_looking(); }); }));
    }
    // The pool's instances in list order: "<n>.<id>:<state>@<node address>[+user...]".
    std::string states(const std::string& pool = "pool1")
    {
        return on_main([&] {
            std::string out;
            auto at = cm->pools().find(pool);
            if (at == cm->pools().end())
                return std::string("(none)");
            for (const auto& i : at->second.instances) {
                out += (out.empty() ? "" : " ") + std::to_string(i.get_n()) + "." + std::to_string(i.id) + ":" +
                       Pool_instance::to_str(i.state) + "@" + (cm->node_exists(i.slot) ? **cm->get_node(i.slot) : "?");
                for (const auto& [user, yes] : i.assignee_names())
                    out += "+" + user;
            }
            return out;
        });
    }
    // Launches until the pool holds count instances on node n; each reported available.
    void fill(Test_node& n, int count, int64_t& t, const std::string& pool = "pool1")
    {
        for (int k = 0; k < count; ++k, t += 3) {
            pass(t);
            auto launch = next(n, "launch_desktop");
            ASSERT_TRUE(launch);
            const std::string dt = pool + "/" + (*launch)["pool_instance"];
            send(n, "mavo_cmd: desktop_status\n" + record("pool-mgr", dt, 8, "id: " + (*launch)["id"] + "\n"));
        }
    }
    // A "get_referral" as a node relays it; the answer.
    MAVO::Util::Map referral(Test_node& from, const std::string& user, const std::string& desktop)
    {
        EXPECT_TRUE(from.send("mavo_route: cm\nmavo_cmd: get_referral\nrsvp: true\nsvc_id: 77\nusername: " + user +
                              "\ndesktop: " + desktop + "\nprotocol: SPICE\n"));
        auto r = next(from, "get_referral");
        EXPECT_TRUE(r);
        return r ? *r : MAVO::Util::Map();
    }

    static std::string pool_dir() { return MAVO::Pooled_session("pool1").dir(); }

    const std::string H = pelor_test::service_home();
    time_t stamp = 1700000000;
    int64_t due = 0;
    std::unique_ptr<Test_node> a, b;
    std::map<Test_node*, std::vector<MAVO::Util::Map>> inbox;
};

TEST_F(Pools, ReplenishesOneInstancePerIntervalAfterTheDelay)
{
    // Within the delay nothing is launched, and the listing says how long it lasts.
    pass(-3);
    EXPECT_EQ("", states());
    EXPECT_NE(std::string::npos, command("pools").find("\nwill replenish pools in ")) << command("pools");
    EXPECT_NE(std::string::npos, command("pools").find(" second/s\n"));

    pass(0);
    auto launch = next(*a, "launch_desktop");
    ASSERT_TRUE(launch);
    EXPECT_EQ("pool-mgr", (*launch)["username"]);
    EXPECT_EQ(MAVO::Pool_mgr::get().home(), (*launch)["home"]);
    EXPECT_EQ("pool1", (*launch)["desktop"]);
    EXPECT_EQ("600", (*launch)["id"]);
    EXPECT_EQ("1", (*launch)["pool_instance"]);
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/1.600 (new) --> Starting on 127.0.0.5"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "notifying 127.0.0.5 to start pool1/1.600"));
    EXPECT_EQ(1, on_main([&] { return int(cm->get_node_by_ipaddr("127.0.0.5")->reservations.count("pool-mgr:pool1/1")); }));
    EXPECT_EQ(std::string::npos, command("pools").find("will replenish")) << "the delay is over";

    // The interval (3 s by default) paces the launches: none at 1 and 2, the next at 3.
    pass(1);
    pass(2);
    EXPECT_EQ("1.600:Starting@127.0.0.5", states());
    pass(3);
    pass(6);
    pass(9);
    EXPECT_EQ("1.600:Starting@127.0.0.5 2.601:Starting@127.0.0.5 3.602:Starting@127.0.0.5", states());
    for (const char* n : {"2", "3"}) {
        launch = next(*a, "launch_desktop");
        ASSERT_TRUE(launch);
        EXPECT_EQ(n, (*launch)["pool_instance"]);
    }

    // Instance 2 ends: it is gone at the next pass, and the gap is filled an interval later.
    send(*a, "mavo_cmd: session_exit\nusername: pool-mgr\ndesktop: pool1/2\nid: 601\n");
    EXPECT_EQ("1.600:Starting@127.0.0.5 2.601:Terminated@127.0.0.5 3.602:Starting@127.0.0.5", states());
    pass(20);
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/2.601 Terminated --> (gone)"));
    pass(22);
    EXPECT_EQ("1.600:Starting@127.0.0.5 3.602:Starting@127.0.0.5", states());
    pass(23);
    launch = next(*a, "launch_desktop");
    ASSERT_TRUE(launch);
    EXPECT_EQ("2", (*launch)["pool_instance"]);
    EXPECT_EQ("603", (*launch)["id"]);
}

TEST_F(Pools, LaunchesNothingWhileNoNodeCanTakeIt)
{
    struct Case {
        const char* what;
        std::function<void()> setup, undo;
        pelor_log_level_t level;
        const char* line;  // logged on each try
    } cases[] = {
        {"no node has a free slot",
         [&] {
             ready(*a, 0.1, 0);
             ready(*b, 0.1, 0);
         },
         [&] {
             ready(*a, 0.1, 10);
             ready(*b, 2.0, 10);
         },
         PELOR_LOG_WARN, "No servers are ready to take on desktops"},
        {"no node has the pool's storage",
         [&] {
             ready(*a, 0.1, 10, "Elsewhere");
             ready(*b, 2.0, 10, "Elsewhere");
         },
         [&] {
             ready(*a, 0.1, 10);
             ready(*b, 2.0, 10);
         },
         PELOR_LOG_INFO, "failed to place pool1/1, will retry later"},
        {"launches are suspended", [&] { command("branch-update 1"); }, [&] { command("branch-update 0"); },
         PELOR_LOG_WARN, "not launching pool1:1, launchs are suspended"},
        {"the pool's desktop is missing",
         [&] { ASSERT_EQ(0, ::rename(pool_dir().c_str(), (pool_dir() + ".off").c_str())); },
         [&] { ASSERT_EQ(0, ::rename((pool_dir() + ".off").c_str(), pool_dir().c_str())); },
         PELOR_LOG_ERR, "invalid pooled desktop session pool1"},
    };
    int64_t t = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        const int before = log.count(c.level, c.line);
        pass(t++);
        pass(t++);
        EXPECT_EQ(before + 2, log.count(c.level, c.line)) << "every pass tries again";
        EXPECT_EQ("", states());
        c.undo();
    }
    // Once the obstacles are gone, the very next pass launches: failures set no pacing.
    pass(t);
    EXPECT_TRUE(next(*a, "launch_desktop"));
    EXPECT_EQ("1.600:Starting@127.0.0.5", states());
}

TEST_F(Pools, InstanceStatesFollowTheNodesReports)
{
    int64_t t = 0;
    pass(t);
    auto launch = next(*a, "launch_desktop");
    ASSERT_TRUE(launch);
    const std::string status = "mavo_cmd: desktop_status\n", exit = "mavo_cmd: session_exit\nid: 600\n";
    const std::string state = "mavo_cmd: set_pool_instance_state\nid: 600\ndesktop: pool1/1\nstate: ";
    struct Case {
        std::string report;
        const char* states;
        const char* line;  // an INFO line the report gives, or nullptr for none
    } cases[] = {
        {status + record("pool-mgr", "pool1/1", 0, "id: 600\n"), "1.600:Started@127.0.0.5",
         "pool1/1.600 Starting --> Started"},
        {status + record("pool-mgr", "pool1/1", 8, "id: 600\n"), "1.600:Available@127.0.0.5",
         "pool1/1.600 Started --> Available"},
        {state + "available\n", "1.600:Available@127.0.0.5", nullptr},
        {status + record("alice", "pool1/1", 8, "id: 600\n"), "1.600:Assigned@127.0.0.5",
         "pool1/1.600 Available --> Assigned"},
        {status + record("pool-mgr", "pool1/1", 8, "id: 600\n"), "1.600:Assigned@127.0.0.5", nullptr},
        {status + record("pool-mgr", "pool1/1", 0, "id: 600\n"), "1.600:Started@127.0.0.5",
         "pool1/1.600 Assigned --> (reset)"},
        {exit + "username: pool-mgr\ndesktop: pool1/1\n", "1.600:Terminated@127.0.0.5",
         "pool1/1.600 Started --> Terminated"},
        {status + record("pool-mgr", "pool1/1", 0, "id: 600\n"), "1.600:Started@127.0.0.5",
         "pool1/1.600 (reset) --> Started"},
        {state + "bogus\n", "1.600:Started@127.0.0.5", nullptr},
        {state + "terminated\n", "1.600:Terminated@127.0.0.5", "pool1/1.600 Started --> Terminated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        const int lines = c.line ? log.count(PELOR_LOG_INFO, c.line) : 0;
        send(*a, c.report);
        EXPECT_EQ(c.states, states());
        if (c.line) {
            EXPECT_EQ(lines + 1, log.count(PELOR_LOG_INFO, c.line));
        }
    }
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "don't know what to do with pool instance state bogus"));
    pass(t + 1);
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/1.600 Terminated --> (gone)"));
    EXPECT_EQ("", states());
    // News of a pool that does not exist changes nothing.
    send(*a, status + record("pool-mgr", "nopool/1", 8));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "got an instance update for non-existing pool nopool"));
}

TEST_F(Pools, AbortsRestartsAndLostNodes)
{
    int64_t t = 0;
    fill(*a, 3, t);
    tables("pool1\tgold1\tp1\t-\t1\t0\t-\n");
    pass(t);
    // Shrinking to 1 aborts the first two, with the abort operation at their node.
    for (const char* dt : {"pool1/1", "pool1/2"}) {
        auto abort = next(*a, "session_terminate");
        ASSERT_TRUE(abort);
        EXPECT_EQ(dt, (*abort)["desktop"]);
        EXPECT_EQ("abort", (*abort)["operation"]);
        EXPECT_EQ("0", (*abort)["timeout"]);
        EXPECT_EQ("pool resized", (*abort)["reason"]);
        EXPECT_EQ("pool-mgr", (*abort)["username"]);
    }
    EXPECT_EQ("1.600:Abort_initiated@127.0.0.5 2.601:Abort_initiated@127.0.0.5 3.602:Available@127.0.0.5", states());

    // The same node iteration reports it running: ignored.
    send(*a, "mavo_cmd: desktop_status\n" + record("pool-mgr", "pool1/1", 0, "id: 600\n"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/1.600 is aborting, ignoring update to state Started"));

    // The node service restarts (iteration 2) and reports 1 and 3 in full: 1 is aborted again,
    // 2, aborted under the old iteration, has ended with it.
    auto again = std::make_unique<Test_node>("127.0.0.5", "127.0.0.1", 48591);
    ASSERT_TRUE(again->send(Test_node::new_server("127.0.0.5", "ua", "iter: 2\n")));
    ASSERT_TRUE(again->recv_cmd("send_desktop_status"));
    send(*again, "mavo_cmd: desktop_status\nis_full: true\n" + record("pool-mgr", "pool1/1", 0, "id: 600\n") +
                     record("pool-mgr", "pool1/3", 8, "id: 602\n"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "re-aborting pool1/1.600, iter was 1, is now 2"));
    auto abort = next(*again, "session_terminate");
    ASSERT_TRUE(abort);
    EXPECT_EQ("pool1/1", (*abort)["desktop"]);
    EXPECT_EQ("re-aborting", (*abort)["reason"]);
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/2.601 Abort_initiated --> Terminated, node reconnected"));
    EXPECT_EQ("1.600:Abort_initiated@127.0.0.5 2.601:Terminated@127.0.0.5 3.602:Available@127.0.0.5", states());

    // A duplicate of 3 from B: the lower state goes, A's on a tie.
    send(*b, "mavo_cmd: desktop_status\n" + record("pool-mgr", "pool1/3", 8, "id: 777\n"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/3.777 (reporting) --> Available on 127.0.0.6"));
    abort = next(*again, "session_terminate");
    ASSERT_TRUE(abort);
    EXPECT_EQ("pool1/3", (*abort)["desktop"]);
    EXPECT_EQ("eliminating dup", (*abort)["reason"]);
    EXPECT_EQ("1.600:Abort_initiated@127.0.0.5 2.601:Terminated@127.0.0.5 3.602:Abort_initiated@127.0.0.5 "
              "3.777:Available@127.0.0.6",
              states());

    // The node says it ends, then its link goes: its instances go at once.
    send(*again, "mavo_cmd: server_terminating\n");
    again->close();
    for (int i = 0; i < 400 && states() != "3.777:Available@127.0.0.6"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ("3.777:Available@127.0.0.6", states());
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/1.600 Abort_initiated --> Disconnected"));
}

// A node whose link drops unannounced (its service killed, its link cut) may still run its
// instances: they stay, nothing replaces them and no new user gets one, until the node comes
// back or stays silent past the time-out; a replacement then takes numbers of its own, as the
// silent node's copies may run on in their directories, until that node registers again.
TEST_F(Pools, InstancesOfANodeThatLostItsLinkWaitForItsReturnOrItsTimeOut)
{
    int64_t t = 0;
    fill(*a, 3, t);
    ASSERT_EQ("1.600:Available@127.0.0.5 2.601:Available@127.0.0.5 3.602:Available@127.0.0.5", states());
    a->close();
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "0#127.0.0.5: link lost, keeping its 3 desktop(s)") == 1; }));
    for (int k = 0; k < 3; ++k, t += 10)
        pass(t);
    EXPECT_FALSE(next(*b, "launch_desktop"));
    EXPECT_EQ("1.600:Available@127.0.0.5 2.601:Available@127.0.0.5 3.602:Available@127.0.0.5", states());
    auto refused = referral(*b, "u1", "pool1");
    EXPECT_EQ(-228, refused.as_int("mavo_error")) << refused.str();

    // It comes back (its service restarted) with two of them: the third ended meanwhile.
    a = std::make_unique<Test_node>("127.0.0.5", "127.0.0.1", 48591);
    ASSERT_TRUE(a->send(Test_node::new_server("127.0.0.5", "ua", "iter: 2\n")));
    ASSERT_TRUE(a->recv_cmd("send_desktop_status"));
    send(*a, "mavo_cmd: server_update\nloadavg: 0.1\nmax_sessions: 10\nmem_threshold: 90\nmem_util: 10\n"
             "mem_total: 1000\nmem_used: 100\n");
    send(*a, "mavo_cmd: desktop_status\nis_full: true\n" + record("pool-mgr", "pool1/1", 8, "id: 600\n") +
                 record("pool-mgr", "pool1/2", 8, "id: 601\n"));
    EXPECT_EQ("1.600:Available@127.0.0.5 2.601:Available@127.0.0.5 3.602:Terminated@127.0.0.5", states());
    EXPECT_EQ(0, log.count_any("--> Disconnected"));

    // Cut again, and silent past the time-out while it answers pings: its instances end in the
    // pool, and the replacements take 3, 4 and 5, not the numbers its copies may hold.
    a->close();
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "0#127.0.0.5: link lost, keeping its 2 desktop(s)") == 1; }));
    on_main([&] {
        const int64_t later = MAVO::Sys::time_monotonic() + 600;
        cm->get_node(1)->last_report_time = later;  // B reports on
        cm->check_unresponsive_servers_at(later, time(nullptr));
        return 0;
    });
    ASSERT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return cm->get_node(0)->lost; }); }, 20s));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "127.0.0.5 has not reported in since"));
    std::string numbers;
    for (int k = 0; k < 3; ++k, t += 10) {
        pass(t);
        auto launch = next(*b, "launch_desktop");
        ASSERT_TRUE(launch);
        numbers += (*launch)["pool_instance"];
        send(*b, "mavo_cmd: desktop_status\n" +
                     record("pool-mgr", "pool1/" + (*launch)["pool_instance"], 8, "id: " + (*launch)["id"] + "\n"));
    }
    EXPECT_EQ("345", numbers);
    // Once it registers again, its report settles what it runs: the numbers are free again.
    a = join("127.0.0.5", "ua", "iter: 3\n");
    EXPECT_TRUE(on_main([&] { return cm->pools().at("pool1").held.empty(); }));
}

// An instance handed to a user whose viewer never took it over goes back to the pool after the
// reservation time; one its node reports as the user's stays that user's. Only then may a
// shrink that waited for it end it.
TEST_F(Pools, AHandOverNotTakenUpReturnsTheInstance)
{
    int64_t t = 0;
    fill(*a, 2, t);
    EXPECT_EQ("1", referral(*b, "alice", "pool1")["instance"]);
    EXPECT_EQ("2", referral(*b, "bob", "pool1")["instance"]);
    send(*a, "mavo_cmd: desktop_status\n" + record("bob", "pool1/2", 8, "id: 601\n"));
    tables("pool1\tgold1\tp1\t-\t1\t0\t-\n");
    pass(200);
    EXPECT_EQ("1.600:Assigned@127.0.0.5+alice 2.601:Assigned@127.0.0.5+bob", states());

    pass(1000);
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/1.600 Assigned --> Available, not taken up by alice within 300 s"));
    auto abort = next(*a, "session_terminate");
    ASSERT_TRUE(abort);
    EXPECT_EQ("pool1/1", (*abort)["desktop"]);
    EXPECT_EQ("pool resized", (*abort)["reason"]);
    EXPECT_EQ("1.600:Abort_initiated@127.0.0.5 2.601:Assigned@127.0.0.5+bob", states());
}

// Returned to the pool, an instance is anyone's again.
TEST_F(Pools, AReturnedInstanceServesTheNextUser)
{
    tables("pool1\tgold1\tp1\t-\t1\t0\t-\n");
    pass(0);
    int64_t t = 3;
    fill(*a, 1, t);
    EXPECT_EQ("1", referral(*b, "alice", "pool1")["instance"]);
    EXPECT_EQ(-228, referral(*b, "carol", "pool1").as_int("mavo_error"));
    pass(1000);
    EXPECT_EQ("1", referral(*b, "carol", "pool1")["instance"]);
    EXPECT_EQ("1.600:Assigned@127.0.0.5+carol", states());
}

// A node whose link is in doubt gets no new user: one a broker could not reach for a hand-out
// (until it reports again) or one whose link is being reconnected; a node quieter than its
// reports usually are is used only when no other node has a free instance. The hand-out that
// could not be delivered goes back to the pool and the user is handed another at once.
TEST_F(Pools, AHandOutToANodeInDoubtGoesToAnotherNode)
{
    int64_t t = 0;
    fill(*a, 2, t);
    ready(*a, 5.0, 10);
    ready(*b, 0.1, 10);
    fill(*b, 1, t);
    ASSERT_EQ("1.600:Available@127.0.0.5 2.601:Available@127.0.0.5 3.602:Available@127.0.0.6", states());

    // carol is handed A's first; her broker cannot reach A and says so asking again.
    EXPECT_EQ("1", referral(*b, "carol", "pool1")["instance"]);
    ASSERT_TRUE(b->send("mavo_route: cm\nmavo_cmd: get_referral\nrsvp: true\nsvc_id: 78\nusername: carol\n"
                        "desktop: pool1\nprotocol: SPICE\nunreachable_instance: 1\n"));
    auto again = next(*b, "get_referral");
    ASSERT_TRUE(again);
    EXPECT_EQ(0, again->as_int("mavo_error")) << again->str();
    EXPECT_EQ("3", (*again)["instance"]);
    EXPECT_EQ("", (*again)["pubaddr"]);  // B's own
    EXPECT_EQ("1.600:Available@127.0.0.5 2.601:Available@127.0.0.5 3.602:Assigned@127.0.0.6+carol", states());
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "0#127.0.0.5: carol's broker could not reach it for pool1/1.600"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/1.600 Assigned --> Available, its node could not be reached for carol"));

    // Nobody else is sent to A while it stays silent, though two of its instances are free.
    EXPECT_EQ(-228, referral(*b, "dave", "pool1").as_int("mavo_error"));
    // A's next report clears the doubt.
    send(*a, "mavo_cmd: server_update\nloadavg: 5.0\nmax_sessions: 10\nmem_threshold: 90\nmem_util: 10\n"
             "mem_total: 1000\nmem_used: 100\n");
    EXPECT_EQ("1", referral(*b, "dave", "pool1")["instance"]);

    // carol asking again keeps hers; a note naming an instance that is not hers changes nothing.
    ASSERT_TRUE(b->send("mavo_route: cm\nmavo_cmd: get_referral\nrsvp: true\nsvc_id: 79\nusername: carol\n"
                        "desktop: pool1\nprotocol: SPICE\nunreachable_instance: 2\n"));
    again = next(*b, "get_referral");
    ASSERT_TRUE(again);
    EXPECT_EQ("3", (*again)["instance"]);
    EXPECT_EQ("1.600:Assigned@127.0.0.5+dave 2.601:Available@127.0.0.5 3.602:Assigned@127.0.0.6+carol", states());
    EXPECT_EQ(0, on_main([&] { return int(cm->get_node(0)->unreachable_at); }));

    // A quiet node's instance is still handed out when it is the only one free.
    on_main([&] {
        cm->get_node(0)->last_report_time -= 1000;
        return 0;
    });
    EXPECT_EQ("2", referral(*b, "erin", "pool1")["instance"]);
    EXPECT_EQ(1, log.count_any("pool1/2.601 held back: 0#127.0.0.5 has not reported for "));
}

// Of two free instances, the one on a node that keeps reporting goes first, though listed
// after the quiet node's (a link being reconnected
// gives none, as InstancesOfANodeThatLostItsLinkWaitForItsReturnOrItsTimeOut shows).
TEST_F(Pools, AQuietNodesInstanceGoesLast)
{
    int64_t t = 0;
    fill(*a, 1, t);
    ready(*a, 5.0, 10);
    ready(*b, 0.1, 10);
    fill(*b, 1, t);
    ASSERT_EQ("1.600:Available@127.0.0.5 2.601:Available@127.0.0.6", states());
    on_main([&] {
        cm->get_node(0)->last_report_time -= 1000;
        return 0;
    });
    EXPECT_EQ("2", referral(*b, "u1", "pool1")["instance"]);
    EXPECT_EQ("1", referral(*b, "u2", "pool1")["instance"]);
    EXPECT_EQ("1.600:Assigned@127.0.0.5+u2 2.601:Assigned@127.0.0.6+u1", states());
}

// Instances on their way out are no excess: a duplicate's abort does not cost the pool a
// healthy instance listed before it.
TEST_F(Pools, AbortingInstancesDoNotCountForAShrink)
{
    tables("pool1\tgold1\tp1\t-\t2\t0\t-\n");
    pass(0);
    int64_t t = 3;
    fill(*a, 2, t);
    send(*b, "mavo_cmd: desktop_status\n" + record("pool-mgr", "pool1/2", 8, "id: 700\n"));
    EXPECT_EQ("1.600:Available@127.0.0.5 2.601:Abort_initiated@127.0.0.5 2.700:Available@127.0.0.6", states());
    auto abort = next(*a, "session_terminate");
    ASSERT_TRUE(abort);
    EXPECT_EQ("pool1/2", (*abort)["desktop"]);
    EXPECT_EQ("eliminating dup", (*abort)["reason"]);
}

// A master that took office while its nodes run instances an earlier one launched: it launches
// nothing until every registered node has said which desktops it runs, and its launch ids
// follow the ones reported.
TEST_F(Pools, AfterATakeOverNothingIsLaunchedBeforeEveryNodeReported)
{
    auto c = join("127.0.0.7", "uc", "iter: 1\n");
    send(*a, "mavo_cmd: desktop_status\nis_full: true\n" + record("pool-mgr", "pool1/1", 8, "id: 600\n") +
                 record("pool-mgr", "pool1/2", 8, "id: 601\n"));
    pass(0);
    pass(3);
    EXPECT_EQ("1.600:Available@127.0.0.5 2.601:Available@127.0.0.5", states());
    EXPECT_EQ(2, log.count(PELOR_LOG_DBG, "no pool launch before 127.0.0.7 reports its desktops"));

    ready(*c, 0.5, 10);
    send(*c, "mavo_cmd: desktop_status\n" + record("pool-mgr", "pool1/3", 8, "id: 640\n"));
    pass(6);
    EXPECT_EQ("1.600:Available@127.0.0.5 2.601:Available@127.0.0.5 3.640:Available@127.0.0.7", states());

    send(*c, "mavo_cmd: set_pool_instance_state\ndesktop: pool1/3\nstate: terminated\nid: 640\n");
    pass(9);
    pass(12);
    EXPECT_NE(std::string::npos, states().find(" 3.641:Starting@")) << states();
}

// A pool whose policy has no NIC file cannot start: the listing says why, the log says it once,
// and the pool starts as soon as the file is there.
TEST_F(Pools, APoolThatCannotLaunchSaysWhy)
{
    const std::string nic = H + "/.mavo/nics/nic.p1";
    ASSERT_EQ(0, ::rename(nic.c_str(), (nic + ".off").c_str()));
    pass(0);
    pass(1);
    EXPECT_EQ("", states());
    const std::string why = "the policy's NIC file " + nic + " is missing";
    EXPECT_NE(std::string::npos, command("pools").find(" cannot launch:           " + why + "\n"));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "pool pool1 cannot launch: " + why));
    EXPECT_EQ(0, log.count_any("failed to open :"));

    ASSERT_EQ(0, ::rename((nic + ".off").c_str(), nic.c_str()));
    pass(2);
    EXPECT_TRUE(next(*a, "launch_desktop"));
    EXPECT_EQ(std::string::npos, command("pools").find("cannot launch"));
}

// A launch reads the pool's desktop on a look thread: while its policy file does not answer,
// the pass returns at once and the nodes are served; once the volume answers, the pool launches.
TEST_F(Pools, AStalledDesktopHoldsUpOnlyItsLaunch)
{
    // The desktop's policy: its own file, or its session information.
    const MAVO::Pooled_session desktop_files("pool1");
    std::string policy = desktop_files.policy_path();
    if (access(policy.c_str(), F_OK) != 0)
        policy = desktop_files.dir() + "/.session-info";
    ASSERT_EQ(0, ::rename(policy.c_str(), (policy + ".off").c_str()));
    {
        cm_test::Stalled_file stalled(policy);
        ASSERT_TRUE(stalled.ok());
        const auto asked = std::chrono::steady_clock::now();
        on_main([&] {
            cm->pool_updates_at(due);
            return 0;
        });
        ASSERT_TRUE(b->send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"));
        EXPECT_TRUE(b->recv_cmd("get_cm_nodes_ads", std::chrono::seconds(1))) << "another node's request";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        EXPECT_TRUE(on_main([&] { return cm->pools_looking(); }));
        EXPECT_EQ("", states());
        // A pass meanwhile launches nothing either.
        on_main([&] {
            cm->pool_updates_at(due + 1);
            return 0;
        });
        EXPECT_EQ("", states());
    }
    ASSERT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return !cm->pools_looking(); }); }));
    ASSERT_EQ(0, ::rename((policy + ".off").c_str(), policy.c_str()));
    pass(2);
    EXPECT_TRUE(next(*a, "launch_desktop"));
    EXPECT_EQ("1.600:Starting@127.0.0.5", states());
}

// A pass looks at the tables on a look thread: while the pooltab does not answer even a look at
// whether it is there, the main thread answers at once; when it answers (it is gone), the pass
// ends the pools as ever.
TEST_F(Pools, AStalledTableHoldsUpNoRequest)
{
    ASSERT_EQ("", states()) << "the pool is there";
    const std::string pooltab = H + "/.mavo/pooltab";
    ASSERT_EQ(0, ::unlink(pooltab.c_str()));
    cm_test::Stalled_dir stalled;
    ASSERT_TRUE(stalled.ok());
    ASSERT_EQ(0, ::symlink(stalled.path("pooltab").c_str(), pooltab.c_str()));
    boost::asio::post(main_ios, [this] { cm->pool_updates_at(due + 1); });
    ASSERT_TRUE(pelor_test::wait_until([&] { return stalled.waiting() > 0; }));
    EXPECT_TRUE(answers_hello_within(std::chrono::seconds(1), [&] { stalled.release(); }));
    ASSERT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return !cm->pools_looking(); }); }));
    EXPECT_EQ("(none)", states()) << "a pooltab that is not there ends the pools";
    ::unlink(pooltab.c_str());
}

TEST_F(Pools, TableAndSettingsChanges)
{
    int64_t t = 0;
    tables("pool1\tgold1\tp1\t-\t4\t0\t-\n");
    pass(t++);
    fill(*a, 4, t);
    EXPECT_EQ(0, referral(*b, "alice", "pool1").as_int("mavo_error"));
    // Shrinking from 4 to 2: the first two that are not assigned.
    tables("pool1\tgold1\tp1\t-\t2\t0\t-\n");
    pass(t++);
    EXPECT_EQ("1.600:Assigned@127.0.0.5+alice 2.601:Abort_initiated@127.0.0.5 3.602:Abort_initiated@127.0.0.5 "
              "4.603:Available@127.0.0.5",
              states());
    for (const char* dt : {"pool1/2", "pool1/3"}) {
        auto abort = next(*a, "session_terminate");
        ASSERT_TRUE(abort);
        EXPECT_EQ(dt, (*abort)["desktop"]);
    }

    // A changed settings file replaces the instances that are not assigned.
    write_file(H + "/.mavo/settings.p1", "MAVO_POOL_NOTE=\"x\"\n");
    pass(t++);
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "policy changed for pool1"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/4.603 Available --> Abort_initiated, policy or gold changed"));
    pass(t++);
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "policy changed for pool1")) << "the new state is the reference";

    // Out of the table: everything is aborted, assigned ones too, and the pool stays listed
    // with size 0 while instances are left.
    tables("");
    pass(t++);
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/1.600 Assigned --> Abort_initiated, pool no longer needed"));
    EXPECT_NE(std::string::npos, command("pools").find(" pool size:               0\n")) << command("pools");
    for (int n = 1; n <= 4; ++n)
        send(*a, "mavo_cmd: session_exit\nusername: pool-mgr\ndesktop: pool1/" + std::to_string(n) + "\n");
    pass(t++);
    EXPECT_EQ("", states()) << "emptied, not refilled";
    EXPECT_NE(std::string::npos, command("pools").find("pool1: \n"));

    // Without pooltab every pool ends on every pass.
    ::unlink((H + "/.mavo/pooltab").c_str());
    pass(t++);
    EXPECT_EQ("(none)", states());
    EXPECT_EQ("No pools have been enabled\n", command("pools"));
}

// A pooltab that the volume cannot show (a lost brick, no quorum: ENOTCONN, EIO) ends no
// pool: only one that is gone does. A symbolic link loop stands for the unreadable file.
TEST_F(Pools, AnUnexaminablePooltabEndsNoPool)
{
    int64_t t = 0;
    tables("pool1\tgold1\tp1\t-\t2\t0\t-\n");
    pass(t++);
    fill(*a, 2, t);
    EXPECT_EQ(0, referral(*b, "alice", "pool1").as_int("mavo_error"));
    const std::string assigned = states();
    const std::string pooltab = H + "/.mavo/pooltab";
    ASSERT_EQ(0, ::rename(pooltab.c_str(), (pooltab + ".kept").c_str()));
    ASSERT_EQ(0, ::symlink("pooltab", pooltab.c_str()));
    for (int i = 0; i < 70; ++i)  // past the failed read's sixty passes
        pass(t++);
    EXPECT_EQ(assigned, states());
    EXPECT_EQ(0, log.count(PELOR_LOG_INFO, "pool no longer needed"));
    EXPECT_NE(std::string::npos, command("pools").find(" pool size:               2\n")) << command("pools");

    // Readable again and unchanged: the pool runs on as it was.
    ASSERT_EQ(0, ::rename((pooltab + ".kept").c_str(), pooltab.c_str()));
    for (int i = 0; i < 61; ++i)
        pass(t++);
    EXPECT_EQ(assigned, states());

    // Gone: the pool ends.
    ::unlink(pooltab.c_str());
    pass(t++);
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "pool1/1.600 Assigned --> Abort_initiated, pool no longer needed"));
}

// The console writes provtab, then pooltab: a pass that reads the tables while pooltab is
// replaced reads it again on the next pass.
TEST_F(Pools, ATableReplacedWhileAPassReadsItIsReadOnTheNextPass)
{
    // Replaces pooltab once, while the pass goes through what it read (the pool's DBG line),
    // and hands every line on to the fixture's capture.
    struct Console_write : MAVO::Log::Observer {
        Console_write(MAVO::Log::Observer& next, std::string home, time_t stamp) : next(next), home(std::move(home)), stamp(stamp) {}
        void line(pelor_log_level_t level, const char* message) override
        {
            if (!done && std::string(message).find("pool is used: pool1") != std::string::npos) {
                done = true;
                write_pooltab(home, "pool1\tgold1\tp1\t-\t5\t0\t-\n", stamp);
            }
            next.line(level, message);
        }
        MAVO::Log::Observer& next;
        std::string home;
        time_t stamp;
        bool done = false;
    } console{log, H, stamp++};
    int64_t t = 0;
    tables("pool1\tgold1\tp1\t-\t4\t0\t-\n");
    MAVO::log.set_observer(&console);
    pass(t++);
    MAVO::log.set_observer(&log);
    ASSERT_TRUE(console.done);
    EXPECT_NE(std::string::npos, command("pools").find(" pool size:               4\n")) << command("pools");
    pass(t++);
    EXPECT_NE(std::string::npos, command("pools").find(" pool size:               5\n")) << command("pools");
}

TEST_F(Pools, AFailedReadIsTriedAgainEverySixtyPasses)
{
    int64_t t = 0;
    tables("pool1\tnogold\tp1\t-\t3\t0\t-\n");
    pass(t++);
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "reading the pool tables failed (-85"));
    for (int i = 0; i < 59; ++i)
        pass(t++);
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "reading the pool tables failed"));
    EXPECT_EQ(0, log.count(PELOR_LOG_NOTE, "provtab or pooltab changed") - 2) << "the first read and the failed one";
    pass(t++);
    EXPECT_EQ(2, log.count(PELOR_LOG_WARN, "reading the pool tables failed")) << "the sixtieth pass tries again";
    // Mended in between: the next try reads it, with the pool's old spec kept until then.
    tables("pool1\tgold1\tp1\t-\t5\t0\t-\n");
    for (int i = 0; i < 60; ++i)
        pass(t++);
    EXPECT_NE(std::string::npos, command("pools").find(" pool size:               5\n")) << command("pools");
}

TEST_F(Pools, Referrals)
{
    // Carol's own pooled desktop, which her session errors name.
    MAVO::Composite_user carol("carol", false);
    MAVO::Session mine(carol, "pool1", false);
    ASSERT_EQ(0, MAVO::Pooled_session("pool1").deploy(mine, "-", "-", "0", "0"));
    int64_t t = 0;
    fill(*a, 2, t);
    struct Case {
        const char* user;
        int error;
        const char* instance;
        const char* line;
    } cases[] = {
        {"alice", 0, "1", "assigned pool1/1.600 to alice"},
        {"alice", 0, "1", "pool1/1.600 is already assigned to alice"},
        {"bob", 0, "2", "assigned pool1/2.601 to bob"},
        {"carol", -228, nullptr, "pool referral for carol:pool1 failed: no instances are available"},
        {"pool-mgr", -97, nullptr, "should not be used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const int lines = log.count_any(c.line);
        auto r = referral(*b, c.user, "pool1");
        EXPECT_EQ(c.error, r.as_int("mavo_error"));
        EXPECT_EQ(c.instance ? c.instance : "", r["instance"]);
        EXPECT_EQ(c.instance ? "127.0.0.5" : "", r["pubaddr"]);
        EXPECT_EQ(lines + 1, log.count_any(c.line));
    }
    // Filed once the desktop's uuid is read.
    EXPECT_TRUE(pelor_test::wait_until([&] {
        return on_main([&] {
            int n = 0;
            for (auto& e : cm->pending_events())
                n += e.find("session.error.no_pool_instances") != std::string::npos;
            return n == 1;
        });
    }));

    // The user's desktop is found as its instance; the node relays lookups.
    EXPECT_EQ("0 pool1/2", on_main([&] {
                  mavo_dt_t dt("pool1");
                  const Slot_t slot = cm->get_node_by_user_dt("bob", dt);
                  return std::to_string(slot) + " " + dt.str();
              }));
    EXPECT_EQ(-1, on_main([&] {
                  Pool_instance* instance = nullptr;
                  return cm->get_pool_instance_by_user_dt("bob", "pool1/2", instance);
              }));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "unexpected desktop name pool1/2 in "));
    for (auto [user, instance] : {std::pair{"bob", "2"}, std::pair{"carol", ""}}) {
        ASSERT_TRUE(b->send("mavo_route: cm\nmavo_cmd: pool_instance_lookup\nrsvp: true\nsvc_id: 9\nusername: " +
                            std::string(user) + "\ndesktop: pool1\n"));
        auto r = next(*b, "pool_instance_lookup");
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->as_bool("mavo_response"));
        EXPECT_EQ("9", (*r)["svc_id"]);
        EXPECT_EQ(instance, (*r)["instance"]);
    }

    // Alice's instance is reset to Started, then Available: still hers alone.
    send(*a, "mavo_cmd: desktop_status\n" + record("pool-mgr", "pool1/1", 0, "id: 600\n"));
    send(*a, "mavo_cmd: desktop_status\n" + record("pool-mgr", "pool1/1", 8, "id: 600\n"));
    EXPECT_EQ("1.600:Available@127.0.0.5+alice 2.601:Assigned@127.0.0.5+bob", states());
    EXPECT_EQ(-228, referral(*b, "carol", "pool1").as_int("mavo_error"));
    auto r = referral(*b, "alice", "pool1");
    EXPECT_EQ("1", r["instance"]);
    EXPECT_EQ("1.600:Assigned@127.0.0.5+alice 2.601:Assigned@127.0.0.5+bob", states());
}

TEST_F(Pools, RdsInstancesServeTheirSlots)
{
    int64_t t = 0;
    tables("rds\tgold1\tp1\t-\t2\t0\t-\t2\n");
    pass(t++);
    fill(*a, 2, t, "rds");
    for (auto [user, instance] : {std::pair{"alice", "1"}, std::pair{"bob", "1"}, std::pair{"carol", "2"},
                                  std::pair{"dave", "2"}, std::pair{"alice", "1"}}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(instance, referral(*b, user, "rds")["instance"]);
    }
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "assigned a slot in rds/1.600 to bob"));
    EXPECT_EQ(-228, referral(*b, "eve", "rds").as_int("mavo_error"));
    EXPECT_EQ("1.600:Assigned@127.0.0.5+alice+bob 2.601:Assigned@127.0.0.5+carol+dave", states("rds"));

    // Bob logs off instance 1: his slot is free again.
    send(*a, "mavo_cmd: desktop_status\n" +
                 record("pool-mgr", "rds/1", 8, "id: 600\nrds_users: username: alice|username: bob\n"));
    send(*a, "mavo_cmd: desktop_status\n" + record("pool-mgr", "rds/1", 8, "id: 600\nrds_users: username: alice\n"));
    EXPECT_EQ(1, log.count(PELOR_LOG_INFO, "user bob unassigned from rds/1"));
    EXPECT_EQ("1", referral(*b, "eve", "rds")["instance"]);
}

// "pools" against golden files: both pools, the instances' states, and the instances themselves
// when the connection is verbose.
TEST_F(Pools, Listing)
{
    write_file(H + "/.mavo/settings.p1", "MAVO_POOL_NOTE=\"x\"\n");
    utimbuf stamp_p1{1700000500, 1700000500};
    utime((H + "/.mavo/settings.p1").c_str(), &stamp_p1);
    tables("pool1\tgold1\tp1\tapp-a/1\t3\t0\t-\nrds\tgold1\tp1\t-\t2\t5\tShared desktops\t2\n");
    int64_t t = 0;
    pass(t++);
    for (int k = 0; k < 2; ++k, t += 5) {
        pass(t);
        for (int p = 0; p < 2; ++p) {
            auto launch = next(*a, "launch_desktop");
            ASSERT_TRUE(launch);
            send(*a, "mavo_cmd: desktop_status\n" + record("pool-mgr", (*launch)["desktop"] + "/" + (*launch)["pool_instance"],
                                                           k == 0 ? 8 : 0, "id: " + (*launch)["id"] + "\n"));
        }
    }
    EXPECT_EQ("1", referral(*b, "alice", "pool1")["instance"]);
    EXPECT_EQ("1", referral(*b, "bob", "rds")["instance"]);
    auto listing = [&] {
        std::string text = std::regex_replace(command("pools"), std::regex(H), "~");
        return std::regex_replace(text, std::regex("assigned at [0-9:]+"), "assigned at <time>");
    };
    const std::string data = std::string(PELOR_TEST_DATA_DIR) + "/cluster-master/";
    if (getenv("PELOR_UPDATE_GOLDEN"))
        write_file(data + "pools.txt", listing());
    EXPECT_EQ(pelor_test::read_file(data + "pools.txt"), listing());
    command("verbose on");
    if (getenv("PELOR_UPDATE_GOLDEN"))
        write_file(data + "pools-verbose.txt", listing());
    EXPECT_EQ(pelor_test::read_file(data + "pools-verbose.txt"), listing());
    EXPECT_EQ("usage: pools\n", command("help pools"));
}

}  // namespace
