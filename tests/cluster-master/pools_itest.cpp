// Desktop pools over real node links from test-side nodes, with pool tables and golds in the
// sandbox's service home deployed by the library: replenishment, the instance states the
// nodes' reports drive, changes of the tables and settings files, referrals into pools and the
// "pools" command. Passes run with a given monotonic time, so pacing is exact.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <regex>
#include <string>

#include "../desktop/deploy_fixture.h"
#include "cm_inproc.h"
#include "node_link_fixture.h"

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
        for (const char* d : {"/mavo-orgs", "/.mavo-pools", "/.mavo-users"})
            ASSERT_EQ(0, MAVO::mkdir_p(H + d, nullptr));
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
        deploy_test::make_gold(H, "gold1");
        write_file(H + "/.mavo/nics/nic.p1", "[]");
        write_file(H + "/.mavo/provtab", "*\tpool1\t\tpooled\t-\t-\t-\t0\t0\t" + H + "\n*\trds\t\tpooled\t-\t-\t-\t0\t0\t" +
                                             H + "\n");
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
        write_file(H + "/.mavo/pooltab", pooltab);
        utimbuf t{stamp, stamp};
        ++stamp;
        utime((H + "/.mavo/pooltab").c_str(), &t);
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
    // The node's earlier requests have been served (one link's requests run in order).
    static void served(Test_node& n)
    {
        ASSERT_TRUE(n.send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"));
        ASSERT_TRUE(n.recv_cmd("get_cm_nodes_ads"));
    }
    void send(Test_node& n, const std::string& text)
    {
        ASSERT_TRUE(n.send(text));
        served(n);
    }
    // One pool pass at t seconds after the replenish delay ran out.
    void pass(int64_t t)
    {
        on_main([&] {
            cm->pool_updates_at(due + t);
            return 0;
        });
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
            auto launch = n.recv_cmd("launch_desktop");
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
        auto r = from.recv_cmd("get_referral");
        EXPECT_TRUE(r);
        return r ? *r : MAVO::Util::Map();
    }

    static std::string pool_dir() { return MAVO::Pooled_session("pool1").dir(); }

    const std::string H = pelor_test::service_home();
    time_t stamp = 1700000000;
    int64_t due = 0;
    std::unique_ptr<Test_node> a, b;
};

TEST_F(Pools, ReplenishesOneInstancePerIntervalAfterTheDelay)
{
    // Within the delay nothing is launched, and the listing says how long it lasts.
    pass(-3);
    EXPECT_EQ("", states());
    EXPECT_NE(std::string::npos, command("pools").find("\nwill replenish pools in ")) << command("pools");
    EXPECT_NE(std::string::npos, command("pools").find(" second/s\n"));

    pass(0);
    auto launch = a->recv_cmd("launch_desktop");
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
        launch = a->recv_cmd("launch_desktop");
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
    launch = a->recv_cmd("launch_desktop");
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
    EXPECT_TRUE(a->recv_cmd("launch_desktop"));
    EXPECT_EQ("1.600:Starting@127.0.0.5", states());
}

}  // namespace
