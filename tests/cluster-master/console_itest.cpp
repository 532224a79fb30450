// The cluster master's console calls against the stand-in console over real TLS (test CA):
// result codes, the request it sends, the console's error lists, secrets kept out of the log,
// plain HTTP on 8080 for debugging, and placement's bounded extra-session-information call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "cm_console.h"
#include "cm_inproc.h"
#include "fake_mc.h"
#include "mavo/err.h"

using namespace cm_test;
using pelor_test::Fake_mc;

namespace {

class Console : public Inproc_cm {
protected:
    Console() : Inproc_cm(48593) {}
    void SetUp() override
    {
        setenv("PELOR_HTTPS_CA_FILE", Fake_mc::ca_file().c_str(), 1);
        // mc is a member and exists before SetUp() runs, so its port is already known here.
        setenv("PELOR_TOMCAT_PORT", mc.port_text().c_str(), 1);
        setenv("MAVO_CLUSTER_UUID", "c-uuid-1", 1);
        unsetenv("MAVO_DBG_NO_SSL_TO_MC");
        start();
    }
    void TearDown() override
    {
        // The base joins the io threads and destroys the Cm first, so nothing of it still runs
        // when the variables go. The list includes those set by single tests, so that none reaches
        // the next test.
        Inproc_cm::TearDown();
        for (const char* v : {"PELOR_HTTPS_CA_FILE", "PELOR_TOMCAT_PORT", "MAVO_CLUSTER_UUID", "MAVO_DBG_NO_SSL_TO_MC",
                              "MAVO_CM_EXTRA_SESSIONINFO_TIMEOUT", "MAVO_DBG_VERBOSE_HTTP"})
            unsetenv(v);
    }
    int call(const std::string& record, std::string& reply, MAVO::Http::Headers_t* headers = nullptr)
    {
        // The record is "key: value" lines, with the request body, if any, after a __DATA__ line.
        MAVO::Util::Map r;
        r.parse(record);
        return Cm::send_request("c-uuid-1", mc.port_text(), r, reply, headers);
    }

    Fake_mc mc;
};

TEST_F(Console, ResultCodesAndTheRequestSent)
{
    struct Case {
        const char* status;
        int rc;
    } cases[] = {
        {"200 OK", 0},
        {"401 Unauthorized", -PELOR_ERR_USER_UNAUTHORIZED},
        {"422 Unprocessable Entity", -PELOR_ERR_USER_UNAUTHORIZED},
        {"404 Not Found", -PELOR_ERR_MC},
        {"500 Internal Server Error", -PELOR_ERR_MC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The reply is stored under the path without its query, so x.reply answers the request for
        // x?a=1.
        mc.set_reply("/mc/mavo/x.reply", std::string("HTTP/1.0 ") + c.status + "\nX-Event-Ack-Uid: 77\n\nbody-" + c.status);
        std::string reply;
        MAVO::Http::Headers_t headers;
        EXPECT_EQ(c.rc, call("url: /mc/mavo/x?a=1\nsvc_id: 5\nrsvp: true\n", reply, &headers));
        // Body and headers reach the caller for failing statuses too, not only for 200.
        EXPECT_EQ(std::string("body-") + c.status, reply);
        EXPECT_EQ("77", headers["X-Event-Ack-Uid"]);
    }
    // The request: GET, the cluster identity, none of the record's own keys.
    std::string req = mc.requests().front();
    // Position 0 means that the request starts with this line.
    EXPECT_EQ(0u, req.find("GET /mc/mavo/x?a=1 HTTP/1.0\r\n")) << req;
    EXPECT_NE(std::string::npos, req.find("\r\nAuthorization: c-uuid-1\r\n")) << req;
    EXPECT_EQ(std::string::npos, req.find("svc_id")) << req;

    // "post" sends the data; an empty one goes out as a GET.
    mc.set_reply("/mc/mavo/x.reply", "HTTP/1.0 200 OK\n\nok");
    // The successful reply stored just above replaces the 500 left by the last round of the loop.
    std::string reply;
    EXPECT_EQ(0, call("url: /mc/mavo/x\nmethod: post\n__DATA__\n<list>x</list>\n", reply));
    req = mc.last_request();
    EXPECT_EQ(0u, req.find("POST /mc/mavo/x HTTP/1.0\r\n")) << req;
    // The 4 skips the "\r\n\r\n" that ends the headers, leaving the body exactly as given after
    // __DATA__.
    EXPECT_EQ("<list>x</list>\n", req.substr(req.find("\r\n\r\n") + 4));
    EXPECT_EQ(0, call("url: /mc/mavo/x\nmethod: post\n", reply));
    EXPECT_EQ(0u, mc.last_request().find("GET /mc/mavo/x HTTP/1.0\r\n"));
}

TEST_F(Console, ErrorListsAreLogged)
{
    struct Case {
        const char* body;
        std::vector<std::string> lines;   // ERR lines expected
        std::vector<std::string> dumps;   // multi-line entries expected (standard error)
    } cases[] = {
        {"<errors><error code=\"12\"><message>no such image</message></error>"
         "<error code=\"13\"><message>bad user</message></error></errors>",
         {"mc error: no such image", "mc error: bad user"}, {}},
        {"<html>not found</html>", {}, {"no '<errors>?'"}},
        {"<errors><warning/></errors>", {}, {"no '<error>?'"}},
        {"<errors><error><message>m</message></error></errors>", {}, {"caught when parsing mc response: "}},
        {"Internal error, no XML here", {}, {"caught when parsing mc response: "}},
    };
    // The request data is dumped only at a detailed level. Inproc_cm::TearDown() puts the saved
    // level back.
    MAVO::log.set_level(PELOR_LOG_VERBOSE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        mc.set_reply("/mc/mavo/y.reply", std::string("HTTP/1.0 500 Oops\n\n") + c.body);
        // Both captures are made anew in each round, so the counts below cover one request only.
        pelor_test::Locked_log_capture lines;
        pelor_test::Stderr_capture err;
        std::string reply;
        EXPECT_EQ(-PELOR_ERR_MC, call("url: /mc/mavo/y\nmethod: post\n__DATA__\npassword: hunter2\n", reply));
        for (auto& l : c.lines)
            EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, l)) << lines.all();
        for (auto& d : c.dumps)
            EXPECT_EQ(1, err.count(d)) << err.text();
        EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "failing request: /mc/mavo/y"));
        // At DBG level the data is shown, masked.
        EXPECT_EQ(1, err.count("failing request data:")) << err.text();
        // A sum of 0 needs both counts to be 0, so the password is in neither the log nor standard
        // error.
        EXPECT_EQ(0, lines.count_any("hunter2") + err.count("hunter2"));
        EXPECT_EQ(0, lines.count_any("c-uuid-1") + err.count("c-uuid-1")) << "the cluster identity is never logged";
    }
    // 401 logs no error list.
    mc.set_reply("/mc/mavo/z.reply", "HTTP/1.0 401 No\n\n<errors><error code=\"1\"><message>m</message></error></errors>");
    pelor_test::Locked_log_capture lines;
    std::string reply;
    EXPECT_EQ(-PELOR_ERR_USER_UNAUTHORIZED, call("url: /mc/mavo/z\n", reply));
    EXPECT_EQ(0, lines.count_any("mc error: ") + lines.count_any("failing request: "));
}

TEST_F(Console, ChangePasswordQueriesStayOutOfTheLog)
{
    // The secret must stay hidden even with this setting on and the log at VERBOSE.
    setenv("MAVO_DBG_VERBOSE_HTTP", "1", 1);
    MAVO::log.set_level(PELOR_LOG_VERBOSE);
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"/mc/mavo/changePassword?user=ann&pw=secret", "/mc/mavo/changePassword?user=ann&<hidden>"},
        {"/mc/mavo/changePassword?pw=secret", "/mc/mavo/&<hidden>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.shown, mc_display_url(c.url));
        // The 500 is needed to make the Cm log a "failing request" line, which is where the url
        // would show.
        mc.set_reply("/mc/mavo/changePassword.reply", "HTTP/1.0 500 Oops\n\n<errors/>");
        pelor_test::Locked_log_capture lines;
        pelor_test::Stderr_capture err;
        std::string reply;
        EXPECT_EQ(-PELOR_ERR_MC, call(std::string("url: ") + c.url + "\n", reply));
        EXPECT_EQ(0, err.count("secret")) << err.text();
        EXPECT_NE(std::string::npos, mc.last_request().find(c.url)) << "the real url is sent";
        EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, std::string("failing request: ") + c.shown)) << lines.all();
        EXPECT_EQ(0, lines.count_any("secret")) << lines.all();
    }
}

TEST_F(Console, DebugSettingSendsPlainHttpTo8080)
{
    Fake_mc::Options o;
    o.tls = false;
    o.port = 8080;
    Fake_mc plain(o);
    ASSERT_TRUE(plain.ready());
    plain.set_reply("/mc/mavo/p.reply", "HTTP/1.0 200 OK\n\nplain");
    setenv("MAVO_DBG_NO_SSL_TO_MC", "", 1);
    std::string reply;
    EXPECT_EQ(0, call("url: /mc/mavo/p\n", reply));  // whatever port the caller gave
    EXPECT_EQ("plain", reply);
    EXPECT_EQ(1u, plain.requests().size());
    // Nothing may have gone to the TLS console as well.
    EXPECT_TRUE(mc.requests().empty());
}

TEST_F(Console, ExtraSessionInfoEncodesItsQueryAndHasADeadline)
{
    mc.set_reply("/mc/mavo/getExtraSessionInfo.reply", "HTTP/1.0 200 OK\n\ntags: gpu");
    std::string reply;
    // The arguments are user, image and policy, while the query has the image first. Each value is
    // encoded on its own: a blank becomes "+", "#" becomes %23, "&" becomes %26 and "/" becomes
    // %2f, so the "&" in "win 10&x" cannot start a new parameter.
    cm->get_extra_sessioninfo(reply, "ann#org a", "win 10&x", "p/1");
    EXPECT_EQ("tags: gpu", reply);
    std::string req = mc.last_request();
    EXPECT_EQ(0u, req.find("GET /mc/mavo/getExtraSessionInfo?imagename=win+10%26x&username=ann%23org+a&policyuuid=p%2f1 "))
        << req;
    EXPECT_NE(std::string::npos, req.find("\r\nAuthorization: c-uuid-1\r\n"));

    // A console that does not answer in time: the answer counts as empty, well before the
    // console would have answered.
    setenv("MAVO_CM_EXTRA_SESSIONINFO_TIMEOUT", "1", 1);
    mc.set_reply("/mc/mavo/getExtraSessionInfo.reply", "HTTP/1.0 200 OK\nFake-Delay-Ms: 60000\n\ntags: late");
    pelor_test::Locked_log_capture lines;
    // Old text in the string shows that a timeout empties the reply instead of leaving it as it
    // was.
    reply = "stale";
    auto t0 = std::chrono::steady_clock::now();
    cm->get_extra_sessioninfo(reply, "ann", "img", "p");
    // The deadline is 1 second and the console answers after 60; 30 lies between them, with room
    // for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ("", reply);
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "no extra session info for ann within 1 s")) << lines.all();
}

TEST_F(Console, BranchDisconnectIsNotifiedOffTheCallersThread)
{
    mc.set_reply("/mc/mavo/notifyBranchDisconnect.reply", "HTTP/1.0 200 OK\n\n");
    // The Cm's state belongs to the main thread, so the report is made there, as in normal
    // running.
    on_main([&] {
        cm->report_branch_disconnect("br#1 x");
        return 0;
    });
    // The report can return before the request is sent, so the test waits for it to arrive;
    // last_request() below needs one to be there.
    ASSERT_TRUE(pelor_test::wait_until([&] { return !mc.requests().empty(); }));
    // An empty POST goes out as a GET.
    EXPECT_EQ(0u, mc.last_request().find("GET /mc/mavo/notifyBranchDisconnect?cluster_uuid=br%231+x HTTP/1.0\r\n"));
}

}  // namespace
