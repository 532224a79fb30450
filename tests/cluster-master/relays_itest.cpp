// Nodes' console requests relayed by an in-process cluster master to the stand-in console over
// real TLS, from test-side nodes on real node links: the answers, event acknowledgements, the
// requests that get no call or no answer, sequential relays, and slow consoles next to links.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "cm_inproc.h"
#include "fake_mc.h"
#include "mavo/err.h"

using namespace cm_test;
using namespace std::chrono_literals;
using pelor_test::Fake_mc;

namespace {

class Relays : public Inproc_cm {
protected:
    explicit Relays(int delay_ms = 0) : Inproc_cm(48594), mc(options(delay_ms)) {}
    static Fake_mc::Options options(int delay_ms)
    {
        Fake_mc::Options o;
        o.delay_ms = delay_ms;
        return o;
    }
    void SetUp() override
    {
        setenv("PELOR_HTTPS_CA_FILE", Fake_mc::ca_file().c_str(), 1);
        setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
        setenv("MAVO_CLUSTER_UUID", "c-uuid-2", 1);
        start();
        node = join("127.0.0.11", "n11");
    }
    void TearDown() override
    {
        Inproc_cm::TearDown();
        for (const char* v : {"PELOR_HTTPS_CA_FILE", "PELOR_TOMCAT_PORT", "MAVO_CLUSTER_UUID"})
            unsetenv(v);
    }
    static std::string request(const std::string& cmd, const std::string& url, const std::string& extra = "")
    {
        return "mavo_cmd: " + cmd + "\nrsvp: true\nsvc_ipaddr: 127.0.0.11\nsvc_id: 9\nurl: " + url + "\n" + extra;
    }
    // Nothing arrives on the link for a while (an answer that should not come).
    static bool silent(Test_node& n) { return !n.recv(1500ms); }

    Fake_mc mc;
    std::unique_ptr<Test_node> node;
};

TEST_F(Relays, AnswersEchoTheRequest)
{
    struct Case {
        const char* status;
        std::string extra;
        int code;
        const char* method;
    } cases[] = {
        {"200 OK", "", 0, "GET"},
        {"200 OK", "method: post\ndbg.comment: keep me\n__DATA__\n<e>1</e>\n", 0, "POST"},
        {"401 Unauthorized", "", -PELOR_ERR_USER_UNAUTHORIZED, "GET"},
        {"422 Unprocessable", "", -PELOR_ERR_USER_UNAUTHORIZED, "GET"},
        {"503 Busy", "", -PELOR_ERR_MC, "GET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.method);
        mc.set_reply("/mc/mavo/getX.reply", std::string("HTTP/1.0 ") + c.status + "\n\nanswer\nline 2");
        std::string req = request("mc_request", "/mc/mavo/getX?u=1", c.extra);
        ASSERT_TRUE(node->send(req));
        auto body = node->recv();
        ASSERT_TRUE(body);
        std::string head = req.substr(0, req.find("__DATA__\n"));
        EXPECT_EQ("mc_response_code: " + std::to_string(c.code) + "\n" + head + "mavo_response: true\n__DATA__\nanswer\nline 2",
                  *body);
        EXPECT_EQ(0u, mc.last_request().find(std::string(c.method) + " /mc/mavo/getX?u=1 HTTP/1.0"));
    }
}

TEST_F(Relays, EventBatchesAreAcknowledged)
{
    struct Case {
        const char* cmd;
        const char* status;
        std::string rsvp;
        const char* ack;
        const char* uid;  // null: no uid line
    } cases[] = {
        {"mc_request", "200 OK", "true", "ack_events", "4711"},
        {"mc_request", "200 OK", "false", "ack_events", "4711"},  // answered without rsvp
        {"mc_request", "500 No", "true", "ack_events", nullptr},
        {"mc_request_branch", "200 OK", "true", "ack_events_branch", "4711"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.status + " rsvp " + c.rsvp);
        mc.set_reply("/mc/mavo/addEvents.POST.reply",
                     std::string("HTTP/1.0 ") + c.status + "\nX-Event-Ack-Uid: 4711\n\n<errors/>");
        ASSERT_TRUE(node->send("mavo_cmd: " + std::string(c.cmd) + "\nrsvp: " + c.rsvp +
                               "\nsvc_ipaddr: 127.0.0.11\nurl: /mc/mavo/addEvents\nmethod: post\nhighest: 12\n"
                               "__DATA__\n<list><event uid='12'>x</event></list>\n"));
        auto a = node->recv_cmd(c.ack);
        ASSERT_TRUE(a);
        EXPECT_EQ(c.status[0] == '2' ? "0" : std::to_string(-PELOR_ERR_MC), (*a)["mc_response_code"]);
        EXPECT_EQ("127.0.0.11", (*a)["svc_ipaddr"]);
        EXPECT_EQ(c.uid != nullptr, a->has("uid"));
        if (c.uid) {
            EXPECT_EQ(c.uid, (*a)["uid"]);
        }
        EXPECT_FALSE(a->has("highest")) << "nothing of the request is echoed";
    }
}

TEST_F(Relays, OwnEventPathAnswersWithoutTheConsole)
{
    ASSERT_TRUE(node->send("mavo_cmd: mc_request1\nrsvp: true\nsvc_ipaddr: 127.0.0.11\nurl: /mc/mavo/addEvents\n"
                           "highest: 99\n__DATA__\nSession Start|1|info|a\n\nSession End|2|info|b\n"));
    auto a = node->recv_cmd("ack_events");
    ASSERT_TRUE(a);
    EXPECT_EQ("0", (*a)["mc_response_code"]);
    EXPECT_EQ("99", (*a)["uid"]);
    EXPECT_TRUE(mc.requests().empty());
    // Two events wait for the local node; the blank line and the final newline gave none.
    std::vector<std::string> pending;
    ASSERT_TRUE(pelor_test::wait_until([&] {
        pending.clear();
        for (auto& e : on_main([&] { return cm->pending_events(); }))
            if (e.find("Server Online") == std::string::npos)
                pending.push_back(e);
        return pending.size() >= 2;
    }));
    ASSERT_EQ(2u, pending.size());
    EXPECT_EQ("Session Start|1|info|a", pending[0]);
    EXPECT_EQ("Session End|2|info|b", pending[1]);

    // Any other url: the request's lines and an empty data part.
    std::string req = "mavo_cmd: mc_request1\nrsvp: true\nsvc_ipaddr: 127.0.0.11\nsvc_id: 4\nurl: /mc/mavo/x\n";
    ASSERT_TRUE(node->send(req + "__DATA__\n"));
    auto body = node->recv();
    ASSERT_TRUE(body);
    EXPECT_EQ("mc_response_code: 0\n" + req + "mavo_response: true\n__DATA__\n", *body);
}

TEST_F(Relays, RequestsWithoutCallOrAnswer)
{
    mc.set_reply("/mc/mavo/x.reply", "HTTP/1.0 200 OK\n\nok");
    // rsvp without an address: dropped, logged.
    {
        pelor_test::Stderr_capture err;
        ASSERT_TRUE(node->send("mavo_cmd: mc_request\nrsvp: true\nurl: /mc/mavo/x\n"));
        EXPECT_TRUE(silent(*node));
        EXPECT_TRUE(mc.requests().empty());
        EXPECT_EQ(1, err.count("svc_ipaddr is empty")) << err.text();
    }
    // No rsvp: the call is made, nothing is answered.
    ASSERT_TRUE(node->send("mavo_cmd: mc_request\nrsvp: false\nsvc_ipaddr: 127.0.0.11\nurl: /mc/mavo/x\n"));
    ASSERT_TRUE(pelor_test::wait_until([&] { return mc.requests().size() == 1; }));
    EXPECT_TRUE(silent(*node));
    // Targets that could bend the request line: -85, no call.
    for (const char* url : {"mc/mavo/x", "/mc/mavo/x y", "/mc/mavo/x\tHTTP/1.1", "http://elsewhere/x"}) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(node->send(request("mc_request", url)));
        auto a = node->recv_cmd("mc_request");
        ASSERT_TRUE(a);
        EXPECT_EQ(std::to_string(-PELOR_ERR_SYSTEM), (*a)["mc_response_code"]);
    }
    EXPECT_EQ(1u, mc.requests().size());
}

TEST_F(Relays, AnswerGoesBackOnTheAskingLink)
{
    auto other = join("127.0.0.12", "n12");
    mc.set_reply("/mc/mavo/x.reply", "HTTP/1.0 200 OK\n\nok");
    // Node 12 names node 11's address: the answer still goes to 12, with a warning.
    ASSERT_TRUE(other->send(request("mc_request", "/mc/mavo/x")));
    auto a = other->recv_cmd("mc_request");
    ASSERT_TRUE(a);
    EXPECT_EQ("0", (*a)["mc_response_code"]);
    EXPECT_TRUE(silent(*node));
    EXPECT_EQ(1, log.count(PELOR_LOG_WARN, "relay answer for svc_ipaddr 127.0.0.11 goes to"));
}

class Slow_relays : public Relays {
protected:
    Slow_relays() : Relays(1500) {}
};

TEST_F(Slow_relays, SequentialOnesNeverOverlap)
{
    mc.set_reply("/mc/mavo/s.reply", "HTTP/1.0 200 OK\n\nok");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(node->send(request("mc_request", "/mc/mavo/s?i=" + std::to_string(i), "sequential: true\n")));
    for (int i = 0; i < 3; ++i) {
        auto a = node->recv_cmd("mc_request", 60s);
        ASSERT_TRUE(a) << i;
        EXPECT_EQ("/mc/mavo/s?i=" + std::to_string(i), (*a)["url"]) << "in arrival order";
    }
    EXPECT_EQ(1, mc.max_active());
}

class Stalled_console : public Relays {
protected:
    Stalled_console() : Relays(60000) {}
};

TEST_F(Stalled_console, LinksKeepServing)
{
    // One relay per link thread and more: none of them may hold a link thread.
    auto n12 = join("127.0.0.12", "n12");
    auto n13 = join("127.0.0.13", "n13");
    for (Test_node* n : {node.get(), n12.get(), n13.get()})
        ASSERT_TRUE(n->send(request("mc_request", "/mc/mavo/slow")));
    ASSERT_TRUE(pelor_test::wait_until([&] { return mc.max_active() == 3; }));
    auto n14 = join("127.0.0.14", "n14");
    ASSERT_TRUE(n14->send("mavo_cmd: get_cm_nodes_ads\nsvc_id: 1\n"));
    EXPECT_TRUE(n14->recv_cmd("get_cm_nodes_ads"));
    EXPECT_EQ(3, mc.max_active()) << "the relays are still waiting";
    mc.stop();  // ends the waiting relays
}

TEST_F(Stalled_console, OneLinksRelaysWithoutSequentialRunSideBySide)
{
    // The console answers none of them, so they can only be seen together if none waits for another.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(node->send(request("mc_request", "/mc/mavo/p?i=" + std::to_string(i))));
    EXPECT_TRUE(pelor_test::wait_until([&] { return mc.max_active() == 3; }, 60s)) << mc.max_active();
    mc.stop();
}

}  // namespace
