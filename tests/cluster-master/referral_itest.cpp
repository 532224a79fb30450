// "get_referral" as a node service relays it, over real node links from test-side nodes, for
// desktops deployed with the library in the sandbox's service home, with the stand-in console
// answering the extra session information: the node that runs the desktop or the best one
// with a reservation there, the refusals, the selection among equal nodes, the strategies.
#include <gtest/gtest.h>

#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../desktop/deploy_fixture.h"
#include "cm_inproc.h"
#include "compare.h"
#include "filter.h"
#include "mavo/err.h"
#include "fake_mc.h"
#include "node_link_fixture.h"
#include "placement_requirements.h"
#include "stalled_file.h"

using namespace cm_test;
using namespace std::chrono_literals;
using pelor_test::Fake_mc;
using pelor_test::write_file;

namespace {

class Referral : public Inproc_cm {
protected:
    static constexpr int port = 48594;
    Referral() : Inproc_cm(port) {}
    void SetUp() override
    {
        setenv("PELOR_HTTPS_CA_FILE", Fake_mc::ca_file().c_str(), 1);
        setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
        setenv("MAVO_ORG_SETTINGS_FILES", "acme", 1);
        unsetenv("MAVO_DBG_NO_SSL_TO_MC");
        console("{}");
        start();
        for (const char* d : {"/mavo-orgs", "/.mavo-pools", "/.mavo-users"})
            ASSERT_EQ(0, MAVO::mkdir_p(H + d, nullptr));
        MAVO::Mc_user::get();
        MAVO::Env::set_multi_tenant_separation(true);
        deploy("win", "alice", "win");
        deploy("win#acme", "bob#acme", "win#acme");
        organisation(-1);
        a = join("127.0.0.5", "ua");
        b = join("127.0.0.6", "ub");
        status(*a, 2.0, 10);
        status(*b, 0.1, 10);
    }
    void TearDown() override
    {
        Inproc_cm::TearDown();
        for (const char* v : {"PELOR_HTTPS_CA_FILE", "PELOR_TOMCAT_PORT", "MAVO_ORG_SETTINGS_FILES"})
            unsetenv(v);
        for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-pools", "/.mavo-users"})
            MAVO::Sys::rmdir(H + d, false);
    }
    // A desktop of owner made from a gold, on the service home's storage, with policy p1.
    void deploy(const std::string& gold_name, const std::string& owner, const std::string& name, bool new_gold = true)
    {
        if (new_gold)
            deploy_test::make_gold(H, gold_name);
        MAVO::Session gold(MAVO::Mc_user::get(), gold_name, false);
        ASSERT_TRUE(gold.exists());
        MAVO::Composite_user user(owner, false);
        MAVO::Session d(user, name, false);
        d.update_storage_location(H);
        ASSERT_EQ(0, gold.deploy(d, "p1", PELOR_SFLG_PROVISIONED_FOR_VDI, "-", "-", "-", 0, "0", "0", "-"));
    }
    void console(const std::string& json)
    {
        mc.set_reply("/mc/mavo/getExtraSessionInfo.reply", "HTTP/1.0 200 OK\n\n" + json);
    }
    void organisation(int limit)
    {
        write_file(H + "/.mavo/settings.acme", "<organization mavoId=\"acme\" webName=\"acme\" id=\"1\" name=\"Acme\">"
                                               "<maxConcurrentSessions>" +
                                                   std::to_string(limit) + "</maxConcurrentSessions></organization>");
        on_main([&] {
            cm->reload_all_organization_info(true);
            return 0;
        });
    }
    // A ready node with the service home's storage, its load and its session slots; returns
    // once the node's reports are in.
    void status(Test_node& n, double loadavg, int max_sessions, int mem_util = 10)
    {
        const std::string report = "mavo_cmd: server_update\nloadavg: " + std::to_string(loadavg) +
                                   "\nmax_sessions: " + std::to_string(max_sessions) +
                                   "\nmem_threshold: 90\nmem_util: " + std::to_string(mem_util) + "\nmem_total: 1000\nmem_used: 100\n";
        // The score is computed before the new slot count is taken: twice settles it.
        ASSERT_TRUE(n.send(report));
        ASSERT_TRUE(n.send(report));
        ASSERT_TRUE(n.send("mavo_cmd: storage_info_update\nstorage_info: Local|online|ZUzozozo#\n"));
        ASSERT_TRUE(n.send("mavo_cmd: desktop_status\nis_full: true\n"));
        served(n);
    }
    // The node's earlier requests have been served (one link's requests run in order).
    static void served(Test_node& n)
    {
        ASSERT_TRUE(n.send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"));
        ASSERT_TRUE(n.recv_cmd("get_cm_nodes_ads"));
    }
    // The answer to a relayed referral.
    MAVO::Util::Map referral(Test_node& from, const std::string& user, const std::string& desktop,
                             const std::string& extra = "protocol: SPICE\n")
    {
        EXPECT_TRUE(from.send("mavo_route: cm\nmavo_cmd: get_referral\nrsvp: true\nsvc_id: 77\nsvc_ipaddr: 127.0.0.5\n"
                              "username: " +
                              user + "\ndesktop: " + desktop + "\nclient_ip: 10.1.1.1\n" + extra));
        auto r = from.recv_cmd("get_referral");
        EXPECT_TRUE(r);
        if (!r)
            return {};
        EXPECT_EQ("77", (*r)["svc_id"]);
        EXPECT_EQ("127.0.0.5", (*r)["svc_ipaddr"]);
        EXPECT_TRUE(r->as_bool("mavo_response"));
        EXPECT_FALSE(r->has("instance"));
        return *r;
    }
    int reservations(const std::string& node)
    {
        return on_main([&] { return int(cm->get_node_by_ipaddr(node)->reservations.size()); });
    }
    int events_with(const std::string& part)
    {
        return on_main([&] {
            int c = 0;
            for (auto& e : cm->pending_events())
                c += e.find(part) != std::string::npos;
            return c;
        });
    }

    // B's link drops and it stays silent past the time-out (the others report on, `later` seconds on).
    void lose_b(int64_t later)
    {
        const int lost_before = log.count(PELOR_LOG_WARN, "1#127.0.0.6: node lost");
        const int cut_before = log.count(PELOR_LOG_WARN, "1#127.0.0.6: link lost");
        b->close();
        ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "1#127.0.0.6: link lost") > cut_before; }));
        on_main([&] {
            const int64_t t = MAVO::Sys::time_monotonic() + later;
            for (const auto& [slot, node] : cm->nodes())
                if (slot != 1)
                    cm->get_node(slot)->last_report_time = t;
            cm->check_unresponsive_servers_at(t, time(nullptr));
            return 0;
        });
        ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "1#127.0.0.6: node lost") > lost_before; }, 20s));
    }
    // A referral asked through from's node service, answered now or later (answers).
    static void ask(Test_node& from, const std::string& user, const std::string& desktop, const std::string& how)
    {
        ASSERT_TRUE(from.send("mavo_route: cm\nmavo_cmd: get_referral\nrsvp: true\nsvc_id: 77\nusername: " + user +
                              "\ndesktop: " + desktop + "\n" + how));
    }
    // The referral answers that from has got since the last look (placements whose desktop's
    // files are still being read are waited for: they are answered when the read ends).
    std::vector<MAVO::Util::Map> answers(Test_node& from)
    {
        // The first round trip makes sure the master has taken every request sent before it (a
        // referral's files are then being read, or it waits, or it is answered); the second
        // collects what was answered once the reads are done.
        std::vector<std::string> frames = from.frames_so_far();
        EXPECT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return cm->referral_looks(); }) == 0; }));
        for (std::string& f : from.frames_so_far())
            frames.push_back(std::move(f));
        std::vector<MAVO::Util::Map> got;
        for (const std::string& f : frames) {
            MAVO::Util::Map m;
            m.parse(f);
            if (m["mavo_cmd"] == "get_referral" && m.as_bool("mavo_response"))
                got.push_back(m);
        }
        return got;
    }
    size_t waiting() { return on_main([&] { return cm->waiting_starts(); }); }
    // The one-second timer's look at the waiting starts, `later` seconds on; a start it places
    // anew is answered once its desktop's files are read.
    void settle(int64_t later = 0) { settle_at(MAVO::Sys::time_monotonic() + later); }
    // The same at monotonic time t.
    void settle_at(int64_t t)
    {
        on_main([&] {
            cm->settle_waiting_starts(t);
            return 0;
        });
        EXPECT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return cm->referral_looks(); }) == 0; }));
    }
    // A and B off-line; node 127.0.0.8 registers with `registration` and is asked for its
    // storages.
    void join_incomplete_node(const std::string& registration, const char* why_asked, std::unique_ptr<Test_node>& d)
    {
        on_main([&] {
            cm->get_node_by_ipaddr("127.0.0.5")->online = false;
            cm->get_node_by_ipaddr("127.0.0.6")->online = false;
            return 0;
        });
        d = std::make_unique<Test_node>("127.0.0.8", "127.0.0.1", port);
        ASSERT_TRUE(d->send(registration));
        ASSERT_TRUE(d->recv_cmd("send_desktop_status"));
        ASSERT_TRUE(d->recv_cmd("send_storage_info")) << why_asked;
    }
    // alice's start waits for node 127.0.0.8's reports with the note that names `reason`; past
    // the wait it fails as it did (A and B off-line).
    void expect_start_waits_then_fails(const std::string& reason)
    {
        ask(*a, "alice", "win", ha_restart);
        EXPECT_TRUE(answers(*a).empty()) << "not refused for want of the node's reports";
        EXPECT_EQ(1u, waiting());
        EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "alice:win is not placed yet: 2#127.0.0.8 registered "));
        EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "s ago and " + reason + "; this start waits"));
        settle(Cm::longest_report_wait + 1);
        auto got = answers(*a);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(-PELOR_ERR_ALL_SERVER_OFFLINE, got[0].as_int("mavo_error"));
        EXPECT_EQ(0u, waiting());
    }
    // The start tool as high availability runs it, as the demo's user runs it, and a viewer.
    const std::string ha_restart = "protocol: SPICE\nstart_only: true\nclient_ip: \n";
    const std::string own_start = "protocol: VNC\nstart_only: true\nclient_ip: \n";
    const std::string viewer = "protocol: SPICE\nclient_ip: 10.1.1.1\n";

    const std::string H = pelor_test::service_home();
    Fake_mc mc;
    std::unique_ptr<Test_node> a, b;
};

// A node whose link drops unannounced keeps its desktops in the master's view, marked: a start of
// one of them waits for the node's registration (its broker ends and comes back with its worker)
// and goes to that node (never a second copy elsewhere, which the image lock would refuse), at the
// latest after 30 s; no new desktop is placed there until it registers again.
TEST_F(Referral, ALostNodesDesktopsStayAndTheirStartsGoToIt)
{
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\n" + record("alice", "win", 8)));
    served(*b);
    b->close();
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "1#127.0.0.6: link lost, keeping its 1 desktop(s)") == 1; }));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "127.0.0.6: abrupt disconnect"));
    // Taken before the start is asked: 29 s after it is within the start's 30 s, whenever the
    // clock's second turns.
    const int64_t before_ask = MAVO::Sys::time_monotonic();
    ask(*a, "alice", "win", viewer);
    EXPECT_TRUE(answers(*a).empty());
    EXPECT_EQ(1u, waiting());
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "alice:win is listed on 1#127.0.0.6, whose link is lost: this start waits up to 30 s"));
    settle_at(before_ask + 29);
    EXPECT_TRUE(answers(*a).empty());
    settle(31);
    auto got = answers(*a);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("127.0.0.6", got[0]["pubaddr"]);
    EXPECT_EQ(0u, waiting());
    ask(*a, "alice", "win", own_start);
    EXPECT_TRUE(answers(*a).empty());
    EXPECT_EQ(1u, waiting());
    auto verbose_servers = [&] {
        static_cast<Command_messenger&>(*command_conn).set_verbose(true);
        std::string out = command("servers");
        static_cast<Command_messenger&>(*command_conn).set_verbose(false);
        return out;
    };
    const std::string listed = verbose_servers();
    EXPECT_NE(std::string::npos, listed.find("ready, link lost (desktops as last reported)")) << listed;
    // B is the less loaded, yet a new desktop goes to A.
    auto r = referral(*a, "bob#acme", "win#acme");
    EXPECT_FALSE(r.has("mavo_error"));
    EXPECT_FALSE(r.has("pubaddr")) << "A itself";
    EXPECT_EQ(1, reservations("127.0.0.5"));

    // B registers again: the same record, its desktop still there until its full report says;
    // the waiting start goes to it.
    b = join("127.0.0.6", "ub");
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "ub with ip 127.0.0.6 has reconnected"));
    settle();
    got = answers(*a);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("127.0.0.6", got[0]["pubaddr"]);
    EXPECT_EQ(0u, waiting());
    EXPECT_EQ(1, on_main([&] { return int(cm->get_node_by_ipaddr("127.0.0.6")->desktops.size()); }));
    EXPECT_EQ(std::string::npos, verbose_servers().find("link lost"));
}

// A master that takes the role lists, from the sessions file its predecessor kept, the desktops
// of the nodes that have not registered with it yet, as last known with their link lost: a
// start of one waits for its node and goes there, never to another node; the node's
// registration and full report replace them. Remote-desktop users' lines, pool instances and
// the nodes that did register are not taken from the file.
TEST_F(Referral, AMasterThatTakesTheRoleListsTheDesktopsOfNodesNotRegisteredYet)
{
    auto line = [](const std::string& node, const std::string& user, const std::string& name, int flags) {
        Desktop d(user, name);
        MAVO::Util::Map r;
        r.parse("username: " + user + "\ndesktop: " + name + "\nflags: " + std::to_string(flags) +
                "\nipv4addr: 10.0.0.9\nstorage_location: /home/marun-mavo\n");
        d.deserialize(r);
        std::string out = node + "|";
        d.append_terse(out);
        return out + "\n";
    };
    const std::string file = line("127.0.0.5", "carol", "win", 8) + line("127.0.0.7", "alice", "win", 8) +
                             "1700000000|win|0|10|rdsuser|c|10.0.0.9|m|2|0|0|0|0|0|0|0|0|0|0||br|tap|0|0|0|0|0|0|0||\n" +
                             line("127.0.0.7", "bob#acme", "win#acme", 8) + line("127.0.0.7", "pool-mgr", "pool/3", 8) +
                             "not a line\n";
    EXPECT_EQ(1u, on_main([&] { return cm->adopt_last_known(file, MAVO::Sys::time_monotonic()); }));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "2#127.0.0.7: not registered yet, listing its 2 desktop(s) as last known"));
    auto listed = [&](const std::string& node) {
        return on_main([&] {
            std::string keys;
            if (Node* n = cm->get_node_by_ipaddr(node))
                for (auto& [key, d] : n->desktops)
                    keys += key + (n->link_lost ? " (link lost)" : "") + ";";
            return keys;
        });
    };
    EXPECT_EQ("alice:win (link lost);bob#acme:win#acme (link lost);", listed("127.0.0.7"));
    EXPECT_EQ("", listed("127.0.0.5")) << "a node that registered reports for itself";

    // High availability's restart of it is not referred to that node, whose address this master
    // does not know yet (the asking broker would start it on its own node): it fails, and high
    // availability tries again. A user's start past its wait for the node fails alike.
    ask(*a, "alice", "win", ha_restart);
    auto refused = answers(*a);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(-PELOR_ERR_OFFLINE, refused[0].as_int("mavo_error"));
    EXPECT_FALSE(refused[0].has("pubaddr"));
    ask(*a, "bob#acme", "win#acme", own_start);
    EXPECT_TRUE(answers(*a).empty());
    settle(31);
    refused = answers(*a);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(-PELOR_ERR_OFFLINE, refused[0].as_int("mavo_error"));
    EXPECT_EQ(0, reservations("127.0.0.5") + reservations("127.0.0.6"));

    // A start of alice's desktop is not placed on A or B: it waits for its node.
    ask(*a, "alice", "win", own_start);
    EXPECT_TRUE(answers(*a).empty());
    EXPECT_EQ(1u, waiting());
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "alice:win is listed on 2#127.0.0.7, whose link is lost: this start waits"));
    EXPECT_EQ(0, reservations("127.0.0.5") + reservations("127.0.0.6"));

    // The node registers and reports: the start goes to it; what it no longer runs goes.
    auto c = join("127.0.0.7", "uc");
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "uc with ip 127.0.0.7 has reconnected"));
    ASSERT_TRUE(c->send("mavo_cmd: desktop_status\nis_full: true\n" + record("alice", "win", 8)));
    served(*c);
    settle();
    auto got = answers(*a);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("127.0.0.7", got[0]["pubaddr"]);
    EXPECT_EQ("alice:win;", listed("127.0.0.7"));
}

// Past the time-out the node is lost (offline, high availability asked), yet its desktops stay
// listed as last reported, marked. A start goes elsewhere once (high availability's restart, the
// image lock the fence); once the lock refused it, the desktop runs on there and its starts get
// a clear error. A copy another node reports, an operator's stop or the node's own report ends
// the listing.
TEST_F(Referral, DesktopsOfANodePastItsTimeOutStayListedUntilSettled)
{
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\n" + record("alice", "win", 8) + record("bob#acme", "win#acme", 8)));
    served(*b);
    b->close();
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "1#127.0.0.6: link lost, keeping its 2 desktop(s)") == 1; }));
    on_main([&] {
        const int64_t later = MAVO::Sys::time_monotonic() + 600;
        cm->get_node(0)->last_report_time = later;  // A reports on
        cm->check_unresponsive_servers_at(later, time(nullptr));
        return 0;
    });
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "1#127.0.0.6: node lost, listing its 2 desktop(s)") == 1; }, 20s));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "127.0.0.6 has not reported in since"));
    auto listing = [&](const std::string& line, bool verbose) {
        static_cast<Command_messenger&>(*command_conn).set_verbose(verbose);
        std::string out = command(line);
        static_cast<Command_messenger&>(*command_conn).set_verbose(false);
        return out;
    };
    // The operator finds both where they run, marked.
    for (const char* who : {"alice", "bob#acme"})
        EXPECT_NE(std::string::npos, listing(std::string("desktopsessions ") + who, false).find("|127.0.0.6|")) << who;
    EXPECT_NE(std::string::npos, listing("desktopsessions alice", true).find("server status:              node lost, as last reported"));
    EXPECT_NE(std::string::npos, listing("servers", true).find("OFFLINE, not ready, node lost (desktops as last reported)"))
        << listing("servers", true);
    EXPECT_NE(std::string::npos, command("hello").find("sessions: 2")) << command("hello");

    // Bob's start goes elsewhere; once A runs it, B no longer lists it.
    auto r = referral(*a, "bob#acme", "win#acme");
    EXPECT_FALSE(r.has("mavo_error"));
    EXPECT_FALSE(r.has("pubaddr")) << "A itself";
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "bob#acme:win#acme is listed on lost node 1#127.0.0.6: placed elsewhere"));
    EXPECT_FALSE(referral(*a, "bob#acme", "win#acme").has("pubaddr")) << "its reservation on A holds";
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("bob#acme", "win#acme", 8)));
    served(*a);
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "bob#acme:win#acme now runs on 0#127.0.0.5: no longer listed on lost node 1#127.0.0.6"));
    EXPECT_EQ(std::string::npos, listing("desktopsessions bob#acme", false).find("|127.0.0.6|"));

    // Alice's start elsewhere is reported starting, then refused by the image lock: she is
    // listed where her copy runs again, and her next start is told, not retried.
    EXPECT_FALSE(referral(*a, "alice", "win").has("mavo_error"));
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("alice", "win", 2)));
    served(*a);
    EXPECT_EQ(std::string::npos, listing("desktopsessions alice", false).find("|127.0.0.6|"));
    ASSERT_TRUE(a->send("mavo_route: cm\nmavo_cmd: session_refused\nusername:alice\ndesktop:win\nimage:/s/USER.IMG\n"));
    ASSERT_TRUE(a->send("mavo_cmd: session_exit\nusername: alice\ndesktop: win\n"));
    served(*a);
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "alice:win listed again on lost node 1#127.0.0.6: its copy there runs on"));
    EXPECT_EQ(-PELOR_ERR_OFFLINE, referral(*a, "alice", "win").as_int("mavo_error"));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "alice:win is not started: it still runs on lost node 1#127.0.0.6"));
    EXPECT_EQ(0, reservations("127.0.0.5"));
    EXPECT_NE(std::string::npos, listing("desktopsessions alice", false).find("|127.0.0.6|"));

    // B registers again: its own report holds, and its desktops take starts again.
    b = join("127.0.0.6", "ub");
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\nis_full: true\n" + record("alice", "win", 8)));
    served(*b);
    EXPECT_EQ("127.0.0.6", referral(*a, "alice", "win")["pubaddr"]);
    EXPECT_EQ(std::string::npos, listing("servers", true).find("lost"));

    // Lost once more, the operator's stop ends its listing.
    b->close();
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "1#127.0.0.6: link lost, keeping its 1 desktop(s)") == 1; }));
    on_main([&] {
        const int64_t later = MAVO::Sys::time_monotonic() + 1200;
        cm->get_node(0)->last_report_time = later;
        cm->check_unresponsive_servers_at(later, time(nullptr));
        return 0;
    });
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "1#127.0.0.6: node lost, listing its 1 desktop(s)") == 1; }, 20s));
    EXPECT_NE(std::string::npos, command("abortsession alice win").find("node 127.0.0.6 is lost, the desktop is no longer listed"));
    EXPECT_EQ(std::string::npos, listing("desktopsessions alice", false).find("alice"));
}

// How a start reads to the master: high availability's restart is the start tool's request
// exactly as that restarter runs it; anything else is someone's own start.
TEST(Lost_node_starts, HighAvailabilitysRestartIsTheStartToolsBareSpiceStart)
{
    struct Case {
        const char* who;
        const char* request;
        bool ha;
    } cases[] = {
        {"the restarter", "protocol: SPICE\nstart_only: true\nclient_ip: \n", true},
        {"the start tool with another protocol", "protocol: VNC\nstart_only: true\nclient_ip: \n", false},
        {"the console's start", "protocol: SPICE\nstart_only: true\nop_id: op-9\n", false},
        {"a viewer", "protocol: SPICE\nclient_ip: 10.1.1.1\n", false},
        {"a viewer of an old header", "protocol: SPICE\nclient_ip: \n", false},
        {"the start tool for a client", "protocol: SPICE\nstart_only: true\nclient_ip: 10.1.1.1\n", false},
    };
    for (const Case& c : cases) {
        MAVO::Util::Map m;
        m.parse(std::string("mavo_cmd: get_referral\nusername: alice\ndesktop: win\n") + c.request);
        EXPECT_EQ(c.ha, ::Cm::is_ha_restart(m)) << c.who;
    }
}

// Past the time-out, with high availability asked: the node's own restart of its desktops is
// placed at once (the image lock is the fence), while users' starts wait for what it shows: the
// copy that runs elsewhere, or the image lock's refusal, which tells the user that the lost node
// runs it on. A start answered late still reaches its broker.
// A lost node whose desktops high availability started elsewhere comes back before its own
// copies have ended (their runtimes end them once they find the image locks taken): its reports
// still name them, yet starts go where the desktops now run. Its copy is the desktop again
// only when the other node's is refused or ends.
TEST_F(Referral, ANodeBackFromLossDoesNotTakeBackTheDesktopsRunningElsewhere)
{
    auto on_b = [&] {
        return on_main([&] {
            std::string keys;
            for (auto& [key, d] : cm->get_node_by_ipaddr("127.0.0.6")->desktops)
                keys += key + ";";
            return keys;
        });
    };
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\n" + record("alice", "win", 8) + record("bob#acme", "win#acme", 8)));
    served(*b);
    lose_b(600);
    // The restarts go to A: alice's copy runs there, bob's is starting.
    for (const char* who : {"alice", "bob#acme"}) {
        const std::string desktop = who == std::string("alice") ? "win" : "win#acme";
        EXPECT_FALSE(referral(*a, who, desktop).has("pubaddr")) << who;
    }
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("alice", "win", 8) + record("bob#acme", "win#acme", 2)));
    served(*a);
    ASSERT_EQ("", on_b());

    // B registers again while both its copies still run: its full report and the next ones
    // list neither there.
    b = join("127.0.0.6", "ub");
    for (const char* full : {"is_full: true\n", ""}) {
        ASSERT_TRUE(b->send(std::string("mavo_cmd: desktop_status\n") + full + record("alice", "win", 8) +
                            record("bob#acme", "win#acme", 8)));
        served(*b);
        EXPECT_EQ("", on_b()) << full;
        EXPECT_FALSE(referral(*a, "alice", "win").has("pubaddr")) << "A runs it";
    }
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "alice:win reported by 1#127.0.0.6 is not listed there: 0#127.0.0.5 runs it in its place"));

    // The image lock refuses A's start of bob's: B's copy is the one.
    ASSERT_TRUE(a->send("mavo_route: cm\nmavo_cmd: session_refused\nusername:bob#acme\ndesktop:win#acme\nimage:/s/USER.IMG\n"));
    ASSERT_TRUE(a->send("mavo_cmd: session_exit\nusername: bob#acme\ndesktop: win#acme\n"));
    served(*a);
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "bob#acme:win#acme listed again on node 1#127.0.0.6: its copy there runs on"));
    EXPECT_EQ("bob#acme:win#acme;", on_b());
    EXPECT_EQ("127.0.0.6", referral(*a, "bob#acme", "win#acme")["pubaddr"]);

    // A's copy of alice's ends: B's next report of its copy lists it there again.
    ASSERT_TRUE(a->send("mavo_cmd: session_exit\nusername: alice\ndesktop: win\n"));
    served(*a);
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\n" + record("alice", "win", 8)));
    served(*b);
    EXPECT_EQ("alice:win;bob#acme:win#acme;", on_b());
    EXPECT_EQ("127.0.0.6", referral(*a, "alice", "win")["pubaddr"]);
}

// The copy that the restart replaced ends on the node that came back: a later refusal of the
// restarted copy does not list the desktop there again.
TEST_F(Referral, AReplacedCopyThatEndedIsNotListedAgain)
{
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\n" + record("alice", "win", 8)));
    served(*b);
    lose_b(600);
    EXPECT_FALSE(referral(*a, "alice", "win").has("pubaddr"));
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("alice", "win", 2)));
    served(*a);
    b = join("127.0.0.6", "ub");
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\nis_full: true\n" + record("alice", "win", 8)));
    ASSERT_TRUE(b->send("mavo_cmd: session_exit\nusername: alice\ndesktop: win\n"));
    served(*b);
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "session exit: alice:win on 1#127.0.0.6 was the copy that another node's start replaced"));
    ASSERT_TRUE(a->send("mavo_route: cm\nmavo_cmd: session_refused\nusername:alice\ndesktop:win\nimage:/s/USER.IMG\n"));
    ASSERT_TRUE(a->send("mavo_cmd: session_exit\nusername: alice\ndesktop: win\n"));
    served(*a);
    EXPECT_EQ(0, log.count(PELOR_LOG_NOTE, "alice:win listed again"));
    EXPECT_EQ(0u, on_main([&] { return cm->get_node_by_ipaddr("127.0.0.6")->desktops.size(); }));
}

TEST_F(Referral, UsersStartsOfALostNodesDesktopsWaitForItsHighAvailabilityRestart)
{
    auto local = join("127.0.0.1", "local");  // the master's own node service: HA is asked there
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\n" + record("alice", "win", 8) + record("bob#acme", "win#acme", 8)));
    served(*b);
    lose_b(600);
    auto ha = local->recv_cmd("start_ha");
    ASSERT_TRUE(ha);
    EXPECT_EQ("ub", (*ha)["uuid"]);
    // Logged once the request for it is sent: it may come a moment after the request arrives.
    EXPECT_TRUE(pelor_test::wait_until(
        [&] { return log.count(PELOR_LOG_NOTE, "1#127.0.0.6: its high-availability restart is due within 125 s") == 1; }));

    // Alice's start tool (-w -P 5) and bob's viewer: neither is answered yet.
    ask(*local, "alice", "win", own_start);
    ask(*local, "bob#acme", "win#acme", viewer);
    EXPECT_TRUE(answers(*local).empty());
    EXPECT_EQ(2u, waiting());
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "alice:win is listed on lost node 1#127.0.0.6: this start waits up to"));

    // The restart of alice's desktop is placed on A at once; it starts there (the forwarded
    // start from A goes on), and is refused by the image lock: alice is told now.
    ask(*local, "alice", "win", ha_restart);
    auto got = answers(*local);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("alice", got[0]["username"]);
    EXPECT_EQ("127.0.0.5", got[0]["pubaddr"]);
    settle();
    EXPECT_TRUE(answers(*local).empty()) << "only reserved on A";
    ask(*a, "alice", "win", own_start);
    got = answers(*a);
    ASSERT_EQ(1u, got.size());
    EXPECT_FALSE(got[0].has("mavo_error"));
    EXPECT_FALSE(got[0].has("pubaddr")) << "A itself";
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("alice", "win", 2)));
    served(*a);
    EXPECT_TRUE(answers(*local).empty()) << "still starting on A";
    ASSERT_TRUE(a->send("mavo_route: cm\nmavo_cmd: session_refused\nusername:alice\ndesktop:win\nimage:/s/USER.IMG\n"));
    served(*a);
    got = answers(*local);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("alice", got[0]["username"]);
    EXPECT_EQ(-PELOR_ERR_OFFLINE, got[0].as_int("mavo_error"));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "alice:win is not started: it still runs on lost node 1#127.0.0.6"));

    // Bob's restart runs on A: his viewer is sent there.
    ask(*local, "bob#acme", "win#acme", ha_restart);
    ASSERT_EQ(1u, answers(*local).size());
    settle();
    EXPECT_TRUE(answers(*local).empty()) << "only reserved on A";
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("bob#acme", "win#acme", 2)));
    served(*a);
    EXPECT_TRUE(answers(*local).empty()) << "still starting on A";
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("bob#acme", "win#acme", 8)));
    served(*a);
    got = answers(*local);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("bob#acme", got[0]["username"]);
    EXPECT_FALSE(got[0].has("mavo_error"));
    EXPECT_EQ("127.0.0.5", got[0]["pubaddr"]);
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "the start of bob#acme:win#acme waited"));
    EXPECT_EQ(0u, waiting());
}

// A waiting start ends with the lost node's return, or when the restart's window has passed
// without one (no restart protects the desktop): then it is placed as before, the image lock
// the fence.
TEST_F(Referral, AWaitingStartEndsWithTheNodesReturnOrTheRestartsWindow)
{
    auto local = join("127.0.0.1", "local");
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\n" + record("alice", "win", 8)));
    served(*b);
    lose_b(600);
    ASSERT_TRUE(local->recv_cmd("start_ha"));
    ask(*local, "alice", "win", own_start);
    EXPECT_TRUE(answers(*local).empty());

    b = join("127.0.0.6", "ub");
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\nis_full: true\n" + record("alice", "win", 8)));
    served(*b);
    auto got = answers(*local);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("127.0.0.6", got[0]["pubaddr"]);

    lose_b(1200);
    ASSERT_TRUE(local->recv_cmd("start_ha"));
    ask(*local, "alice", "win", viewer);
    EXPECT_TRUE(answers(*local).empty());
    settle(130);
    got = answers(*local);
    ASSERT_EQ(1u, got.size());
    EXPECT_FALSE(got[0].has("mavo_error"));
    EXPECT_EQ("127.0.0.5", got[0]["pubaddr"]);
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "alice:win is listed on lost node 1#127.0.0.6: placed elsewhere"));
    EXPECT_EQ(1, reservations("127.0.0.5"));
}

// A node that has just registered (with a master that has just taken the role, every node) is
// asked for its storages when its registration had none; a start that finds no node meanwhile
// waits for its reports instead of failing for want of the master's table, and is placed once
// they are in. Past the wait it fails as before.
TEST_F(Referral, AStartWaitsForTheReportsOfAJustRegisteredNode)
{
    // Registered without storages (the node's storage check had not run yet).
    std::string text = Test_node::new_server("127.0.0.8", "ud");
    const size_t at = text.find("storage_info: ");
    text.erase(at, text.find('\n', at) + 1 - at);
    std::unique_ptr<Test_node> d;
    ASSERT_NO_FATAL_FAILURE(join_incomplete_node(text, "a registration without storages is asked for them", d));
    ASSERT_NO_FATAL_FAILURE(expect_start_waits_then_fails("has not reported its storages"));

    // Another start waits again, and is placed on the node once its reports are in.
    ask(*a, "bob#acme", "win#acme", ha_restart);
    EXPECT_TRUE(answers(*a).empty());
    status(*d, 0.1, 10);
    ASSERT_TRUE(pelor_test::wait_until([&] { return waiting() == 0; }));
    auto got = answers(*a);
    ASSERT_EQ(1u, got.size());
    EXPECT_FALSE(got[0].has("mavo_error"));
    EXPECT_EQ("127.0.0.8", got[0]["pubaddr"]);

    // A registration that carries its storages is not asked for them.
    auto e = join("127.0.0.9", "ue");
    EXPECT_FALSE(e->recv_cmd("send_storage_info", std::chrono::milliseconds(500)));
}

// A registration whose storage reads not online (a reading the node may have taken minutes
// before, while a lost peer held the volume's answers) is asked for a fresh one; a start that
// finds no node meanwhile waits instead of being refused, and goes as soon as the node reports
// its storage online. Past the wait it is refused as before.
TEST_F(Referral, AStartWaitsForAFreshReportOfAStorageRegisteredNotOnline)
{
    std::string text = Test_node::new_server("127.0.0.8", "ud");
    const std::string online = "storage_info: Local|online|ZUzozozo#\n";
    text.replace(text.find(online), online.size(), "storage_info: GlusterFS|offline|ZUzozozo#\n");
    std::unique_ptr<Test_node> d;
    ASSERT_NO_FATAL_FAILURE(join_incomplete_node(text, "a registration with a storage not online is asked again", d));
    // Its load and desktops are in: only the storage's reading stands in the way.
    const std::string load = "mavo_cmd: server_update\nloadavg: 0.1\nmax_sessions: 10\nmem_threshold: 90\n"
                             "mem_util: 10\nmem_total: 1000\nmem_used: 100\n";
    ASSERT_TRUE(d->send(load));
    ASSERT_TRUE(d->send(load));
    ASSERT_TRUE(d->send("mavo_cmd: desktop_status\nis_full: true\n"));
    served(*d);
    // Past the wait, without a fresh report, the start is refused as it was.
    ASSERT_NO_FATAL_FAILURE(expect_start_waits_then_fails("has reported its storages not online"));

    // Another start waits, and the node's online report places it at once (no timer's look).
    ask(*a, "bob#acme", "win#acme", ha_restart);
    EXPECT_TRUE(answers(*a).empty());
    EXPECT_EQ(1u, waiting());
    ASSERT_TRUE(d->send("mavo_cmd: storage_info_update\nstorage_info: GlusterFS|online|ZUzozozo#\n"));
    served(*d);
    auto got = answers(*a);
    ASSERT_EQ(1u, got.size());
    EXPECT_FALSE(got[0].has("mavo_error")) << got[0]["mavo_error"];
    EXPECT_EQ("127.0.0.8", got[0]["pubaddr"]);
    EXPECT_EQ(0u, waiting());
}

TEST_F(Referral, TheRoadOfANewSession)
{
    auto r = referral(*a, "alice", "win");
    EXPECT_FALSE(r.has("mavo_error"));
    EXPECT_EQ("127.0.0.6", r["pubaddr"]) << "B's user address: B is the less loaded";
    EXPECT_EQ(1, reservations("127.0.0.6"));
    EXPECT_NE(std::string::npos, command("hello").find("reservations: 1 ")) << command("hello");
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "reservation:get_referral_helper:insert : alice:win"));
    EXPECT_EQ(1, log.count(PELOR_LOG_NOTE, "referring alice:win to 1#127.0.0.6"));
    // The console was asked for the desktop's NICs with the desktop's policy.
    EXPECT_NE(std::string::npos, mc.last_request().find("imagename=win&username=alice&policyuuid=p1"));

    // Asked again before B reports it: the same node, no second reservation.
    EXPECT_EQ("127.0.0.6", referral(*a, "alice", "win")["pubaddr"]);
    EXPECT_EQ(1, reservations("127.0.0.6"));

    // B's status makes it a session; then even a full cluster refers to it.
    ASSERT_TRUE(b->send("mavo_cmd: desktop_status\n" + record("alice", "win", 8)));
    served(*b);
    EXPECT_EQ(0, reservations("127.0.0.6"));
    status(*a, 0.1, 0);
    status(*b, 0.1, 1);
    EXPECT_EQ("127.0.0.6", referral(*a, "alice", "win")["pubaddr"]);
    EXPECT_EQ(-211, referral(*a, "bob#acme", "win#acme").as_int("mavo_error"));

    // The requesting node itself, or a client device, is named by no address.
    status(*a, 0.1, 10);
    r = referral(*a, "bob#acme", "win#acme");
    EXPECT_FALSE(r.has("mavo_error"));
    EXPECT_FALSE(r.has("pubaddr"));
    EXPECT_EQ(1, reservations("127.0.0.5"));
    EXPECT_NE(std::string::npos, mc.last_request().find("imagename=win%23acme&username=bob%23acme&policyuuid=p1"))
        << mc.last_request();
    auto device = join("127.0.0.7", "uc", "role: tevo_desktop\n");
    ASSERT_TRUE(device->send("mavo_cmd: desktop_status\n" + record("carol", "laptop", 8)));
    served(*device);
    r = referral(*a, "carol", "laptop");
    EXPECT_FALSE(r.has("mavo_error"));
    EXPECT_FALSE(r.has("pubaddr"));
}

// A new session's referral reads the desktop's files off the main thread: while the volume
// does not answer, the master's commands and other nodes' requests are served at once; the
// stuck referral is answered with its time-out error and reserves nothing, also when its read
// ends later; once the volume answers, the desktop is placed as usual.
TEST_F(Referral, AStalledVolumeHoldsUpOnlyTheReferralThatReadsIt)
{
    setenv("MAVO_CM_REQUEST_TIMEOUT", "3", 1);
    Stalled_file table(H + "/.mavo/recycletab");
    ASSERT_TRUE(table.ok());
    const auto asked = std::chrono::steady_clock::now();
    ask(*a, "alice", "win", viewer);
    ASSERT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return cm->referral_looks(); }) == 1; }));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(std::string::npos, command("hello").find("reservations: 0 "));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "a command while the referral's files are read";
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(b->send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"));
    EXPECT_TRUE(b->recv_cmd("get_cm_nodes_ads", 1s)) << "another node's request";
    status(*b, 0.1, 10);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "another node's reports";

    auto r = a->recv_cmd("get_referral", 20s);
    ASSERT_TRUE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(-PELOR_ERR_TIMEOUT, r->as_int("mavo_error"));
    EXPECT_EQ("77", (*r)["svc_id"]);
    EXPECT_FALSE(r->has("pubaddr"));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "referral for alice:win not placed within 3 s"));
    EXPECT_EQ(0, on_main([&] { return cm->referral_looks(); }));

    table.release();
    EXPECT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_NOTE, "past its time-out: nothing is placed") > 0; }));
    EXPECT_EQ(0, reservations("127.0.0.5") + reservations("127.0.0.6"));
    EXPECT_EQ(0, log.count_any("reservation:get_referral_helper:insert"));

    unsetenv("MAVO_CM_REQUEST_TIMEOUT");
    r = referral(*a, "alice", "win");
    EXPECT_FALSE(r->has("mavo_error"));
    EXPECT_EQ("127.0.0.6", (*r)["pubaddr"]);
    EXPECT_EQ(1, reservations("127.0.0.6"));
}

// Starts of one desktop whose files are read at the same time are decided on the tables as they
// are when each read ends: the first reserves, the second goes to the same node; a start whose
// asking node went meanwhile is dropped.
TEST_F(Referral, StartsReadAtOnceArePlacedOnce)
{
    Stalled_file table(H + "/.mavo/recycletab");
    ASSERT_TRUE(table.ok());
    ask(*a, "alice", "win", viewer);
    ask(*b, "alice", "win", viewer);
    ASSERT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return cm->referral_looks(); }) == 2; }));
    table.release();
    auto first = a->recv_cmd("get_referral");
    auto second = b->recv_cmd("get_referral");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->has("mavo_error"));
    EXPECT_FALSE(second->has("mavo_error"));
    EXPECT_EQ("127.0.0.6", (*first)["pubaddr"]);
    EXPECT_FALSE(second->has("pubaddr")) << "B is asked to start what is reserved on B itself";
    EXPECT_EQ(1, reservations("127.0.0.6"));
    EXPECT_EQ(1, log.count_any("reservation:get_referral_helper:insert : alice:win"));

    deploy("win", "alice", "w2", false);
    Stalled_file again(H + "/.mavo/recycletab");
    ASSERT_TRUE(again.ok());
    ask(*a, "alice", "w2", viewer);
    ASSERT_TRUE(pelor_test::wait_until([&] { return on_main([&] { return cm->referral_looks(); }) == 1; }));
    a->close();
    ASSERT_TRUE(pelor_test::wait_until([&] { return log.count(PELOR_LOG_WARN, "127.0.0.5: link lost") > 0; }));
    again.release();
    EXPECT_TRUE(pelor_test::wait_until([&] { return log.count_any("referral of alice:w2 dropped: the node that asked for it is gone") > 0; }));
    EXPECT_EQ(0, log.count_any("reservation:get_referral_helper:insert : alice:w2"));
}

TEST_F(Referral, Refusals)
{
    const std::string gold = H + "/mavo-orgs/org-0/gold/win";
    struct Case {
        const char* what;
        std::string user, desktop, extra;
        std::function<void()> setup, undo;
        int code;
        const char* event;  // the session error filed, or nullptr
    } cases[] = {
        {"an auxiliary channel for a desktop that runs nowhere", "alice", "win", "protocol: USB_DATA\n", [] {}, [] {},
         -85, nullptr},
        {"no such user", "a#b@c", "win", "", [] {}, [] {}, -21, nullptr},
        {"a user name that would leave the homes", "../alice", "win", "", [] {}, [] {}, -21, nullptr},
        {"no such desktop", "alice", "nope", "", [] {}, [] {}, -103, nullptr},
        {"a desktop name that would leave the home", "alice", "../win", "", [] {}, [] {}, -103, nullptr},
        {"launching suspended", "alice", "win", "", [&] { command("branch-update 1"); },
         [&] { command("branch-update 0"); }, -105, "session.error.launch_suspended"},
        {"organisation at its limit", "bob#acme", "win#acme", "", [&] { organisation(0); },
         [&] { organisation(-1); }, -106, "session.error.org_session_limit"},
        {"in the recycle bin", "alice", "win", "",
         [&] { write_file(H + "/.mavo/recycletab", "alice:win:" + H + "=1\n"); },
         [&] { ::unlink((H + "/.mavo/recycletab").c_str()); }, -97, "session.error.recycled"},
        {"its gold is merging", "alice", "win", "",
         [&] { ASSERT_EQ(0, ::rename((gold + "/mavo.gold").c_str(), (gold + "/mavo.gold.merge").c_str())); },
         [&] { ASSERT_EQ(0, ::rename((gold + "/mavo.gold.merge").c_str(), (gold + "/mavo.gold").c_str())); }, -112,
         "session.error.gold_merging"},
        {"no room anywhere", "alice", "win", "",
         [&] {
             status(*a, 0.1, 0);
             status(*b, 0.1, 0);
         },
         [&] {
             status(*a, 2.0, 10);
             status(*b, 0.1, 10);
         },
         -211, "session.error.at_session_capacity"},
        {"a network no node has", "alice", "win", "", [&] { console(R"({"niclist":[{"bridge":"br9"}]})"); },
         [&] { console("{}"); }, -230, "NETWORK:br9"},
        {"no node caches the gold", "alice", "win", "",
         [&] {
             pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=VERBOSE\nMAVO_CACHEIO_ENABLE=yes\n");
         },
         [&] { pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=VERBOSE\n"); }, -104, nullptr},
        {"no node keeps the memory reserve", "alice", "win", "",
         [&] {
             pelor_test::write_service_settings(
                 "PELOR_DBG_MOD_ALL=VERBOSE\nRESOURCE_RESERVATION_ENABLE=yes\nRESOURCE_RESERVATION_THRESHOLD=4096\n");
         },
         [&] { pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=VERBOSE\n"); }, -PELOR_ERR_AT_RESOURCE_CAPACITY_MEM,
         "session.error.no_mem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        const int before = c.event ? events_with(c.event) : 0;
        auto r = referral(*a, c.user, c.desktop, c.extra);
        EXPECT_EQ(c.code, r.as_int("mavo_error"));
        EXPECT_FALSE(r.has("pubaddr"));
        if (c.event) {
            // Filed once the desktop's uuid is read.
            EXPECT_TRUE(pelor_test::wait_until([&] { return events_with(c.event) == before + 1; }));
        }
        EXPECT_EQ(0, reservations("127.0.0.5") + reservations("127.0.0.6"));
        c.undo();
    }
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "referral for bob#acme:win#acme failed: organisation session limit reached"));
    // Limit -1 never refuses.
    EXPECT_FALSE(referral(*a, "bob#acme", "win#acme").has("mavo_error"));
}

// A virtual server of alice without tags or switches, on the service home's storage.
void make_server(const std::string& H, const std::string& name)
{
    MAVO::Composite_user alice("alice", false);
    MAVO::Session s(alice, name, false);
    s.update_storage_location(H);
    write_file(s.dir() + "/.session-info", "PELOR_SI_TYPE=\"4\"\nPELOR_STORAGE_LOCATION=\"" + H + "\"\n");
    write_file(s.dir() + "/settings.local", "PELOR_TITLE=\"" + name + "\"\n");
    write_file(s.imgdir() + "/GUEST.IMG", "");
    MAVO::Session check(alice, name, false);
    ASSERT_TRUE(check.exists());
    ASSERT_TRUE(check.is_server());
}

TEST_F(Referral, VirtualServersNeverGoToClientDevices)
{
    make_server(H, "srv");
    auto device = join("127.0.0.7", "uc", "role: tevo_desktop\n");
    status(*device, 0.0, 40);
    status(*a, 3.0, 10);
    status(*b, 3.0, 10);
    auto r = referral(*a, "alice", "srv");
    EXPECT_FALSE(r.has("mavo_error"));
    EXPECT_EQ(0, reservations("127.0.0.7"));
    EXPECT_EQ(1, reservations("127.0.0.5") + reservations("127.0.0.6"));
    // With the servers full the client device still takes none.
    on_main([&] {
        for (const char* n : {"127.0.0.5", "127.0.0.6"})
            cm->get_node_by_ipaddr(n)->reservations.clear();
        return 0;
    });
    status(*a, 3.0, 0);
    status(*b, 3.0, 0);
    EXPECT_NE(0, referral(*a, "alice", "srv").as_int("mavo_error"));
    EXPECT_EQ(0, reservations("127.0.0.7"));
}

TEST_F(Referral, MigrationListings)
{
    auto device = join("127.0.0.7", "uc", "role: tevo_desktop\n");
    status(*device, 0.0, 40);
    status(*b, 0.1, 0);
    MAVO::map<int, _FilterNode> all;
    MAVO::map<int, Node> passing;
    auto listed = [&](const std::string& user, const std::string& desktop, auto& out) {
        return on_main([&] {
            Listing_look look = look_listing(user, desktop, cm->look_context(), true);
            if constexpr (std::is_same_v<std::decay_t<decltype(out)>, MAVO::map<int, Node>>)
                return cm->get_filter_nodes(look, desktop, out);
            else
                return cm->filter_all_nodes(look, desktop, out);
        });
    };
    ASSERT_EQ(0, listed("alice", "win", all));
    ASSERT_EQ(2u, all.size()) << "client devices are not listed";
    EXPECT_EQ("127.0.0.5", all.at(0).address);
    EXPECT_EQ(0, all.at(0).code);
    EXPECT_EQ(5, all.at(1).code) << "exceed_sessions";
    ASSERT_EQ(0, listed("alice", "win", passing));
    ASSERT_EQ(1u, passing.size());
    EXPECT_EQ("127.0.0.5", passing.at(0).management_address);
    EXPECT_EQ(0, reservations("127.0.0.5")) << "a listing reserves nothing";
    EXPECT_EQ(-1, listed("../x", "win", passing));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "Can not find user  ../x"));
    EXPECT_EQ(-1, listed("alice", "nope", all));
    EXPECT_EQ(1, log.count(PELOR_LOG_ERR, "Can not find session nope"));
}

// The migration commands' listings: the filters' verdicts for every node but the source.
TEST_F(Referral, MigrationCandidatesByThePlacementFilters)
{
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("alice", "win", 2)));
    served(*a);
    EXPECT_EQ("this desktop alice:win is running on another host, cannot migrate\n",
              command("get_migrate_server2 alice win 127.0.0.6"));
    EXPECT_EQ("no such desktop alice:nope are running, cannot migrate\n", command("filter_migrate_server alice nope ua"));
    EXPECT_EQ(0u, command("get_migrate_server2 alice win 127.0.0.5").find("1|127.0.0.6|10|0|"));
    EXPECT_EQ("1|127.0.0.6|0|<success>\n", command("filter_migrate_server alice win 127.0.0.5"));
    status(*b, 0.1, 0);
    EXPECT_EQ("", command("get_migrate_server2 alice win 127.0.0.5"));
    EXPECT_EQ("1|127.0.0.6|5|exceed_sessions\n", command("filter_migrate_server alice win ua"));
    EXPECT_EQ(0, reservations("127.0.0.6")) << "a listing reserves nothing";
}

// A migration listing reads the desktop's files where only its command waits: while its policy
// file does not answer, other nodes' requests are served at once; past its time-out the command
// gets the listing's empty answer, and once the volume answers the nodes are listed as usual.
TEST_F(Referral, AStalledVolumeHoldsUpOnlyItsMigrationListing)
{
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("alice", "win", 2)));
    served(*a);
    MAVO::Composite_user alice("alice", false);
    // The desktop's policy: its own file, or its session information.
    const MAVO::Session desktop_files(alice, "win", false);
    std::string policy = desktop_files.policy_path();
    if (access(policy.c_str(), F_OK) != 0)
        policy = desktop_files.dir() + "/.session-info";
    ASSERT_EQ(0, ::rename(policy.c_str(), (policy + ".off").c_str()));
    setenv("MAVO_CM_REQUEST_TIMEOUT", "2", 1);
    {
        Stalled_file stalled(policy);
        ASSERT_TRUE(stalled.ok());
        const auto asked = std::chrono::steady_clock::now();
        auto listing = std::async(std::launch::async, [&] { return command("filter_migrate_server alice win 127.0.0.5"); });
        ASSERT_TRUE(b->send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"));
        EXPECT_TRUE(b->recv_cmd("get_cm_nodes_ads", 1s)) << "another node's request";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        EXPECT_EQ("", listing.get());
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 2s);
        EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "cannot list where alice:win may go: its files were not read in time"));
    }
    unsetenv("MAVO_CM_REQUEST_TIMEOUT");
    ASSERT_EQ(0, ::rename((policy + ".off").c_str(), policy.c_str()));
    EXPECT_EQ("1|127.0.0.6|0|<success>\n", command("filter_migrate_server alice win 127.0.0.5"));
}

TEST_F(Referral, EqualNodesGiveTheLowestId)
{
    status(*a, 0.5, 10);
    status(*b, 0.5, 10);
    const std::string users[] = {"alice", "bob#acme"};
    const std::string desktops[] = {"win", "win#acme"};
    int i = 0;
    for (const char* weights : {"", "foo:5", "cpu:3,session:2"}) {
        SCOPED_TRACE(weights);
        // Both nodes hold one reservation each time, so they stay equal.
        auto r = referral(*b, users[i % 2], desktops[i % 2], std::string("schedule_weight: ") + weights + "\n");
        EXPECT_FALSE(r.has("mavo_error"));
        EXPECT_EQ("127.0.0.5", r["pubaddr"]);
        on_main([&] {
            for (auto* n : {cm->get_node_by_ipaddr("127.0.0.5"), cm->get_node_by_ipaddr("127.0.0.6")}) {
                n->reservations.clear();
                n->update_load_score();
            }
            return 0;
        });
        ++i;
    }
}

// Starts at once, before any node reports again: each reservation weighs in the load score as
// the desktop will, so a burst is shared out rather than all sent to the node that was best
// before it.
TEST_F(Referral, BurstOfStartsSpreadsOverTheNodes)
{
    status(*a, 0.5, 10);
    status(*b, 0.5, 10);
    // A runs one desktop: its score is one slot above B's.
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("amy", "d2", 8)));
    ASSERT_TRUE(a->send("mavo_cmd: server_update\nloadavg: 0.5\nmax_sessions: 10\nmem_threshold: 90\nmem_util: 10\n"
                        "mem_total: 1000\nmem_used: 100\n"));
    served(*a);
    const int before = on_main([&] { return int(cm->get_node_by_ipaddr("127.0.0.5")->load_score); });
    EXPECT_EQ(11000, before);
    for (int i = 2; i <= 5; ++i)
        deploy("win", "alice", "w" + std::to_string(i), false);
    std::string placed;
    for (int i = 2; i <= 5; ++i) {
        const int on_a = reservations("127.0.0.5"), on_b = reservations("127.0.0.6");
        EXPECT_FALSE(referral(*a, "alice", "w" + std::to_string(i)).has("mavo_error"));
        placed += reservations("127.0.0.5") > on_a ? "a" : reservations("127.0.0.6") > on_b ? "b" : "-";
    }
    // B first (the lower score), then alternately: on equal scores and equal slots in use the
    // lower id wins.
    EXPECT_EQ("baba", placed);
    EXPECT_EQ(13000, on_main([&] { return int(cm->get_node_by_ipaddr("127.0.0.5")->load_score); }));
    EXPECT_EQ(12000, on_main([&] { return int(cm->get_node_by_ipaddr("127.0.0.6")->load_score); }));
}

TEST_F(Referral, OrganisationSessionsCountReservations)
{
    ASSERT_TRUE(a->send("mavo_cmd: desktop_status\n" + record("zed#acme", "d1", 8) + record("amy", "d2", 8)));
    served(*a);
    EXPECT_EQ(1, on_main([&] { return cm->count_org_sessions("acme"); }));
    EXPECT_FALSE(referral(*a, "bob#acme", "win#acme").has("mavo_error"));
    EXPECT_EQ(2, on_main([&] { return cm->count_org_sessions("acme"); }));
    // With a limit of 2 the reservation fills it.
    deploy("win#acme", "bob#acme", "win2#acme", false);
    organisation(2);
    EXPECT_EQ(-106, referral(*a, "bob#acme", "win2#acme").as_int("mavo_error"));
}

TEST_F(Referral, PoolCapacityCheck)
{
    struct Case {
        const char* what;
        double loadavg;
        int max_sessions;
        int mem_util;
        bool result;
        const char* warning;
    } cases[] = {
        {"no slots", 0.1, 0, 10, false, "Node.max_sessions=0"},
        {"no memory", 0.1, 4, 95, false, "No memory! Node=1Node.memutil=95, node.memthreshold=90"},
        {"full", 0.1, 1, 10, false, "No sessions! Node=1Node.max_sessions=1, capacity_in_use=1"},
        {"room", 0.1, 3, 10, true, nullptr},
    };
    status(*a, 0.1, 0);
    on_main([&] {
        cm->get_node_by_ipaddr("127.0.0.6")->reservations["x:y"].time = time(nullptr);
        return 0;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        status(*b, c.loadavg, c.max_sessions, c.mem_util);
        EXPECT_EQ(c.result, on_main([&] { return cm->some_servers_can_taken_on_desktops(); }));
        if (c.warning) {
            EXPECT_TRUE(log.count(PELOR_LOG_WARN, c.warning) > 0);
        }
    }
    EXPECT_TRUE(log.count(PELOR_LOG_WARN, "No servers are ready to take on desktops") > 0);
}

TEST_F(Referral, StrategyCommandAndSetting)
{
    EXPECT_EQ("avgload_optimal", on_main([&] { return cm->avgload_strategy(); }));
    EXPECT_EQ("", command("avgload_strategy avgload_mem"));
    EXPECT_EQ("avgload_mem", on_main([&] { return cm->avgload_strategy(); }));
    EXPECT_EQ("", command("avgload_strategy"));
    EXPECT_EQ("avgload_mem", on_main([&] { return cm->avgload_strategy(); }));
    pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=VERBOSE\nMAVO_AVGLOAD_STRATEGY=avgload_disk\n");
    on_main([&] {
        cm->load_avgload_strategy();
        return 0;
    });
    EXPECT_EQ("avgload_disk", on_main([&] { return cm->avgload_strategy(); }));
}

// Each strategy's pair of comparators: the first decides, the second breaks its ties.
TEST(Strategies, ComparatorPairs)
{
    auto node = [](double loadavg, int score, uint32_t mem, int reserved, double disk) {
        Node n;
        n.loadavg = loadavg;
        n.load_score = score;
        n.mem_util = mem;
        n.mem_threshold = 90;
        n.max_sessions = 10;
        for (int i = 0; i < reserved; ++i)
            n.reservations["u:" + std::to_string(i)].time = 1;
        n.disk_io_sum = disk;
        return n;
    };
    struct Case {
        const char* strategy;
        Node first_a, first_b;    // the first comparator prefers b
        Node second_a, second_b;  // a tie on the first, the second prefers b
    } cases[] = {
        {"avgload_cpu", node(2, 1, 10, 0, 0), node(1, 5, 10, 0, 0), node(1, 5, 10, 0, 0), node(1, 3, 10, 0, 0)},
        {"avgload_mem", node(1, 1, 80, 0, 0), node(2, 5, 10, 0, 0), node(2, 1, 10, 0, 0), node(1, 5, 10, 0, 0)},
        {"avgload_desktop", node(1, 1, 10, 5, 0), node(2, 5, 10, 0, 0), node(2, 1, 10, 1, 0), node(1, 5, 10, 1, 0)},
        {"avgload_disk", node(1, 1, 10, 0, 5), node(2, 5, 10, 0, 1), node(2, 1, 10, 0, 1), node(1, 5, 10, 0, 1)},
        {"avgload_optimal", node(1, 5, 10, 0, 0), node(2, 3, 10, 5, 0), node(1, 3, 10, 5, 0), node(2, 3, 10, 0, 0)},
        {"avgload_storage", node(1, 5, 10, 0, 0), node(2, 3, 10, 5, 0), node(1, 3, 10, 5, 0), node(2, 3, 10, 0, 0)},
        {"no_such_strategy", node(1, 5, 10, 0, 0), node(2, 3, 10, 5, 0), node(1, 3, 10, 5, 0), node(2, 3, 10, 0, 0)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.strategy);
        CompareList list;
        add_strategy_compares(list, c.strategy);
        ASSERT_EQ(2u, list.comparators().size());
        EXPECT_TRUE(list.Compare(c.first_a, c.first_b));
        EXPECT_FALSE(list.Compare(c.first_b, c.first_a));
        EXPECT_TRUE(list.Compare(c.second_a, c.second_b));
        EXPECT_FALSE(list.Compare(c.second_b, c.second_a));
    }
    // With schedule weights the default pair is load average, then free session share.
    CompareList weighted("cpu:1");
    add_strategy_compares(weighted, "avgload_optimal");
    ASSERT_EQ(2u, weighted.comparators().size());
    EXPECT_STREQ("cpu", weighted.comparators()[0].first->Name());
    EXPECT_STREQ("session", weighted.comparators()[1].first->Name());
}

}  // namespace
