// The HTTP(S) client against the stand-in console: real sockets, real TLS with a test CA.
#include "mavo/http_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_mc.h"
#include "mavo/err.h"
#include "mc_test_util.h"

namespace {

using pelor_test::Fake_mc;

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        mc_test::write_settings();
        setenv("PELOR_HTTPS_CA_FILE", Fake_mc::ca_file().c_str(), 1);
        unsetenv("MAVO_DBG_VERBOSE_HTTP");
        MAVO::log.set_level(PELOR_LOG_VERBOSE);
    }
    void TearDown() override
    {
        unsetenv("PELOR_HTTPS_CA_FILE");
        unsetenv("MAVO_DBG_VERBOSE_HTTP");
        MAVO::log.set_level(PELOR_LOG_INFO);
    }
};

Fake_mc::Options plain()
{
    Fake_mc::Options o;
    o.tls = false;
    return o;
}

TEST_F(HttpClient, VerifiesTheServerCertificate)
{
    struct Case {
        const char* cert;
        bool trust_test_ca;
        int rc;
    } cases[] = {
        {"server", true, 0},
        {"selfsigned", true, -PELOR_ERR_SYSTEM},
        {"wronghost", true, -PELOR_ERR_SYSTEM},
        {"server", false, -PELOR_ERR_SYSTEM},  // the system store does not know the test CA
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + (c.trust_test_ca ? "" : " without the test CA"));
        Fake_mc::Options o;
        o.cert = c.cert;
        Fake_mc mc(o);
        ASSERT_TRUE(mc.ready());
        mc.set_reply("/x.reply", "HTTP/1.0 200 OK\n\nhello");
        if (!c.trust_test_ca)
            unsetenv("PELOR_HTTPS_CA_FILE");
        mc_test::Log_lines lines;
        MAVO::Http::Client client("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
        client.set_ssl();
        std::string body;
        EXPECT_EQ(c.rc, client.get("/x", body));
        if (c.rc == 0) {
            EXPECT_EQ("hello", body);
            EXPECT_EQ(0, lines.count_any("SSL connect error"));
        } else {
            EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "SSL connect error"));
            EXPECT_TRUE(mc.requests().empty());
        }
        setenv("PELOR_HTTPS_CA_FILE", Fake_mc::ca_file().c_str(), 1);
    }
}

TEST_F(HttpClient, RequestBytes)
{
    Fake_mc mc(plain());
    ASSERT_TRUE(mc.ready());
    const std::string host = "Host: 127.0.0.1:" + mc.port_text() + "\r\n";
    std::string body;

    MAVO::Http::Client c1("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    c1.add_property("Authorization", "abc");
    c1.add_property("Source", "branch");
    c1.get("/mc/a?x=1", body);
    EXPECT_EQ("GET /mc/a?x=1 HTTP/1.0\r\n" + host +
                  "Accept: */*\r\nAuthorization: abc\r\nSource: branch\r\nContent-type: plain/text\r\n"
                  "Connection: close\r\n\r\n",
              mc.last_request());

    MAVO::Http::Client c2("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    c2.post("/mc/p", "<a>\xc3\xbc</a>", body);
    EXPECT_EQ("POST /mc/p HTTP/1.0\r\n" + host +
                  "Accept: */*\r\nContent-type: plain/text\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                  "<a>\xc3\xbc</a>",
              mc.last_request());

    // "Content-type" replaces the default line; "Content-Type" is another name to the client.
    MAVO::Http::Client c3("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    c3.add_property("Content-type", "text/xml");
    c3.get("/a", body);
    EXPECT_EQ("GET /a HTTP/1.0\r\n" + host + "Accept: */*\r\nContent-type: text/xml\r\nConnection: close\r\n\r\n",
              mc.last_request());
    MAVO::Http::Client c4("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    c4.add_property("Content-Type", "text/xml");
    c4.get("/a", body);
    EXPECT_EQ("GET /a HTTP/1.0\r\n" + host +
                  "Accept: */*\r\nContent-Type: text/xml\r\nContent-type: plain/text\r\nConnection: close\r\n\r\n",
              mc.last_request());

    // A POST without a body is sent as a GET.
    mc_test::Log_lines lines;
    MAVO::Http::Client c5("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    c5.post("/a", "", body);
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "can't POST with empty body, will GET instead"));
    EXPECT_EQ(0u, mc.last_request().find("GET /a HTTP/1.0\r\n"));

    // http_request: the caller's lines replace the default content type; no body, no length.
    MAVO::Http::Client c6("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    c6.http_request("DELETE", "/v1/x", body, "", "");
    EXPECT_EQ("DELETE /v1/x HTTP/1.0\r\n" + host + "Accept: */*\r\nConnection: close\r\n\r\n", mc.last_request());
    c6.http_request("PUT", "/v1/x", body, "Content-Type: application/json\r\n", "{}");
    EXPECT_EQ("PUT /v1/x HTTP/1.0\r\n" + host +
                  "Accept: */*\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
              mc.last_request());
}

TEST_F(HttpClient, HostLineAlwaysCarriesThePort)
{
    for (int port : {80, 443}) {
        Fake_mc::Options o = plain();
        o.port = port;
        Fake_mc mc(o);
        ASSERT_TRUE(mc.ready());
        MAVO::Http::Client c("127.0.0.1", std::to_string(port), PELOR_LOG_INFO);
        std::string body;
        c.get("/", body);
        EXPECT_NE(std::string::npos, mc.last_request().find("\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
    }
}

struct Reply_case {
    const char* name;
    const char* reply;  // sent byte for byte
    int rc;
    const char* response;
    const char* err_line;  // an ERR line expected, or null
};

const Reply_case reply_cases[] = {
    {"ok", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, "hello", nullptr},
    {"ok-lf-only", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 0, "hi", nullptr},
    {"401-empty", "HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", -23, "-23", nullptr},
    {"401-body", "HTTP/1.0 401 Unauthorized\r\nContent-Length: 3\r\n\r\n101", -23, "101", nullptr},
    {"422-empty", "HTTP/1.0 422 Unprocessable\r\nContent-Length: 0\r\n\r\n", -23, "-23", nullptr},
    {"500-empty", "HTTP/1.0 500 Oops\r\nContent-Length: 0\r\n\r\n", -32, "-32", nullptr},
    {"500-mavo-status",
     "HTTP/1.0 500 Oops\r\nX-Mavo-Status: 7\r\nX-Mavo-Message: no such user\r\nContent-Length: 0\r\n\r\n", -32,
     "-7,no such user", nullptr},
    {"200-mavo-status-only", "HTTP/1.0 200 OK\r\nX-Mavo-Status: 3\r\nContent-Length: 0\r\n\r\n", 0, "-3", nullptr},
    {"204", "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\n\r\n", -32, "-32", nullptr},
    {"302-not-followed", "HTTP/1.0 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", -32, "-32", nullptr},
    {"no-length-to-eof", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nline one\nline two\n", 0, "line one\nline two\n",
     "recv empty, may connection shutdown"},
    {"chunked-kept", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
     "5\r\nhello\r\n0\r\n\r\n", nullptr},
    {"bad-status-line", "SPDY 200 OK\r\nContent-Length: 2\r\n\r\nhi", -32, "hi", ": invalid response"},
    {"no-answer", "", -32, "", ": invalid response"},
    {"short-body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", -85, "abc", "recv empty"},
    {"negative-length", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nabc", -32, "", "refusing Content-Length -5"},
    {"absurd-length", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", -32, "",
     "refusing Content-Length"},
    {"garbage-length", "HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\nabc", -32, "", "refusing Content-Length"},
};

TEST_F(HttpClient, ReplyTable)
{
    Fake_mc mc(plain());
    ASSERT_TRUE(mc.ready());
    for (const Reply_case& c : reply_cases) {
        SCOPED_TRACE(c.name);
        mc.set_reply(std::string("/") + c.name + ".raw", c.reply);
        mc_test::Log_lines lines;
        MAVO::Http::Client client("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
        std::string body = "left over";
        EXPECT_EQ(c.rc, client.get(std::string("/") + c.name, body));
        EXPECT_EQ(c.response, body);
        if (c.err_line) {
            EXPECT_LE(1, lines.count(PELOR_LOG_ERR, c.err_line)) << lines.all();
        }
    }
}

TEST_F(HttpClient, ReplyTableOverTls)
{
    Fake_mc mc;
    ASSERT_TRUE(mc.ready());
    // The TLS read path: a clean end of stream, and a body cut short by it.
    mc.set_reply("/eof.raw", "HTTP/1.0 200 OK\r\n\r\nuntil the end");
    mc.set_reply("/short.raw", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    mc.set_reply("/big.reply", "HTTP/1.0 200 OK\n\n" + std::string(300000, 'z'));
    MAVO::Http::Client client("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    client.set_ssl();
    std::string body;
    EXPECT_EQ(0, client.get("/eof", body));
    EXPECT_EQ("until the end", body);
    mc_test::Log_lines lines;
    EXPECT_EQ(-PELOR_ERR_SYSTEM, client.get("/short", body));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "ended after 3 of 100 byte/s"));
    EXPECT_EQ(0, client.get("/big", body));
    EXPECT_EQ(std::string(300000, 'z'), body);
}

TEST_F(HttpClient, StatusLineLoggedUnlessQuiet)
{
    Fake_mc mc(plain());
    ASSERT_TRUE(mc.ready());
    mc.set_reply("/s.reply", "HTTP/1.0 404 Not Here\n\n");
    MAVO::Http::Client client("127.0.0.1", mc.port_text(), PELOR_LOG_NOTE);
    client.set_display_url("/shown");
    std::string body;
    {
        mc_test::Log_lines lines;
        EXPECT_EQ(-32, client.get("/s?secret=1", body));
        EXPECT_EQ(1, lines.count(PELOR_LOG_NOTE, "GET 127.0.0.1:" + mc.port_text() +
                                                     " /shown, response code: 404, status_message: Not Here"));
        EXPECT_EQ(0, lines.count_any("secret"));
    }
    {
        mc_test::Log_lines lines;
        EXPECT_EQ(-32, client.get("/s", body, true));
        EXPECT_EQ(0, lines.count_any("response code"));
    }
}

TEST_F(HttpClient, HeadersCollectAcrossRequests)
{
    Fake_mc mc(plain());
    ASSERT_TRUE(mc.ready());
    mc.set_reply("/one.reply", "HTTP/1.0 200 OK\nX-One: 1\nX-Both: first\nEmpty:\nno colon here\n\n");
    mc.set_reply("/two.reply", "HTTP/1.0 200 OK\nX-Two:   2\nX-Both: second\n\n");
    MAVO::Http::Client client("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    std::string body;
    mc_test::Log_lines lines;
    client.get("/one", body);
    client.get("/two", body);
    auto& h = client.headers();
    EXPECT_EQ("1", h["X-One"]);
    EXPECT_EQ("2", h["X-Two"]);
    EXPECT_EQ("second", h["X-Both"]);
    EXPECT_EQ(0u, h.count("Empty"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_WARN, "expected colon not found in no colon here"));
}

TEST_F(HttpClient, OverlongHeaderLineEndsTheHeader)
{
    Fake_mc mc(plain());
    ASSERT_TRUE(mc.ready());
    mc.set_reply("/long.raw", "HTTP/1.0 401 No\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n");
    MAVO::Http::Client client("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    std::string body;
    mc_test::Log_lines lines;
    EXPECT_EQ(-23, client.get("/long", body));  // the status read before the header broke off decides
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "header line is longer than 1023"));
}

TEST_F(HttpClient, GetToFile)
{
    Fake_mc mc(plain());
    ASSERT_TRUE(mc.ready());
    pelor_test::Temp_dir dir;
    mc.set_reply("/f.reply", std::string("HTTP/1.0 200 OK\n\nbin\0ary", 24));
    mc.set_reply("/e.reply", "HTTP/1.0 200 OK\n\n");
    mc.set_reply("/short.raw", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    mc.set_reply("/denied.reply", "HTTP/1.0 403 Forbidden\n\n");
    MAVO::Http::Client client("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    EXPECT_EQ(0, client.get_to_file("/f", dir / "f"));
    EXPECT_EQ(std::string("bin\0ary", 7), pelor_test::read_file(dir / "f"));
    EXPECT_EQ(0, client.get_to_file("/e", dir / "e"));
    EXPECT_EQ("", pelor_test::read_file(dir / "e"));

    struct stat st;
    EXPECT_EQ(-PELOR_ERR_SYSTEM, client.get_to_file("/short", dir / "short"));
    EXPECT_NE(0, stat((dir / "short").c_str(), &st));
    EXPECT_EQ(-PELOR_ERR_MC, client.get_to_file("/denied", dir / "denied"));
    EXPECT_NE(0, stat((dir / "denied").c_str(), &st));
    mc_test::Log_lines lines;
    EXPECT_EQ(-1, client.get_to_file("/f", dir / "no/such/dir/f"));
    EXPECT_EQ(1, lines.count(PELOR_LOG_ERR, "no/such/dir/f"));
}

TEST_F(HttpClient, RefusesLineBreaksBeforeConnecting)
{
    Fake_mc mc(plain());
    ASSERT_TRUE(mc.ready());
    const std::string nul("a\0b", 3);
    struct Case {
        const char* name;
        std::string prop_name, prop_value, url, req_head;
    } cases[] = {
        {"name CR", "X-A\r", "v", "/", ""},
        {"value LF", "X-A", "v\nX-Injected: 1", "/", ""},
        {"value NUL", "X-A", nul, "/", ""},
        {"target CRLF", "X-A", "v", "/a HTTP/1.0\r\nX-Injected: 1\r\n\r\n", ""},
        {"target NUL", "X-A", "v", "/a" + nul, ""},
        {"empty target", "X-A", "v", "", ""},
        {"head without CRLF", "X-A", "v", "/", "Content-Type: text/plain"},
        {"head bare LF", "X-A", "v", "/", "A: 1\nB: 2\r\n"},
        {"head empty line", "X-A", "v", "/", "A: 1\r\n\r\nGET /other HTTP/1.0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MAVO::Http::Client client("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
        client.add_property(c.prop_name, c.prop_value);
        std::string body;
        int rc = c.req_head.empty() ? client.get(c.url, body) : client.http_request("POST", c.url, body, c.req_head, "x");
        EXPECT_EQ(-PELOR_ERR_BAD_VALUE, rc);
    }
    EXPECT_TRUE(mc.requests().empty());
}

TEST_F(HttpClient, TransportFailures)
{
    std::string body;
    Fake_mc mc(plain());
    ASSERT_TRUE(mc.ready());
    int port = mc.port();
    mc.stop();
    MAVO::Http::Client refused("127.0.0.1", std::to_string(port), PELOR_LOG_INFO);
    EXPECT_EQ(-PELOR_ERR_REFUSED, refused.get("/", body));
    MAVO::Http::Client unresolved("no-such-host.invalid", "80", PELOR_LOG_INFO);
    EXPECT_EQ(-PELOR_ERR_UNRESOLVED, unresolved.get("/", body));
}

TEST_F(HttpClient, DeadlineBoundsTheWholeRequest)
{
    struct Case {
        bool tls;
        int delay_ms;
        long deadline_ms;
        int rc;
        const char* body;
    } cases[] = {
        {false, 60000, 500, -PELOR_ERR_TIMEOUT, ""},
        {true, 60000, 500, -PELOR_ERR_TIMEOUT, ""},
        {true, 100, 20000, 0, "late but in time"},
        {false, 0, 0, 0, "late but in time"},  // no deadline
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay_ms) + (c.tls ? " tls" : " plain"));
        Fake_mc::Options o;
        o.tls = c.tls;
        Fake_mc mc(o);
        ASSERT_TRUE(mc.ready());
        mc.set_reply("/slow.reply",
                     "HTTP/1.0 200 OK\nFake-Delay-Ms: " + std::to_string(c.delay_ms) + "\n\nlate but in time");
        MAVO::Http::Client client("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
        if (c.tls)
            client.set_ssl();
        client.set_deadline_ms(c.deadline_ms);
        mc_test::Log_lines lines;
        std::string body = "old";
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.rc, client.get("/slow", body));
        // Far below the stand-in's delay: the request did not wait for the answer.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        EXPECT_EQ(c.body, body);
        EXPECT_EQ(c.rc ? 1 : 0, lines.count(PELOR_LOG_WARN, "/slow on 127.0.0.1:" + mc.port_text() + " took longer than"));
    }
}

TEST_F(HttpClient, VerboseDumpHidesCredentials)
{
    Fake_mc mc;
    ASSERT_TRUE(mc.ready());
    setenv("MAVO_DBG_VERBOSE_HTTP", "", 1);
    MAVO::Http::Client client("127.0.0.1", mc.port_text(), PELOR_LOG_INFO);
    client.set_ssl();
    client.add_property("Authorization", MAVO::Http::basic_auth("branch", "s3cr3t-pw"));
    client.set_display_url("/mc/login?password=<hidden>");
    std::string body;
    testing::internal::CaptureStderr();
    mc_test::Log_lines lines;
    client.get("/mc/login?password=s3cr3t-pw", body);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Sending HTTP request"));
    EXPECT_NE(std::string::npos, err.find("GET /mc/login?password=<hidden>")) << err;
    EXPECT_NE(std::string::npos, err.find("Authorization: <hidden>"));
    EXPECT_EQ(std::string::npos, err.find("s3cr3t"));
    EXPECT_EQ(std::string::npos, err.find(MAVO::Http::basic_auth("branch", "s3cr3t-pw").substr(6)));
    EXPECT_EQ(0, lines.count_any("s3cr3t"));
    // What went out is the real thing.
    EXPECT_NE(std::string::npos, mc.last_request().find("GET /mc/login?password=s3cr3t-pw HTTP/1.0"));
}

TEST(HttpHelpers, UrlEncode)
{
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"a b", "a+b"},
        {"a&b=c/d", "a%26b%3dc%2fd"},
        {"\xc3\xbc", "%c3%bc"},
        {"AZaz09-._~", "AZaz09-._~"},
        {std::string("\0\x7f\xff", 3), "%00%7f%ff"},
        {"", ""},
    };
    for (auto& c : cases) {
        std::string out = "keep:";
        MAVO::Http::url_encode(c.plain, out);
        EXPECT_EQ("keep:" + c.encoded, out);
    }
}

TEST(HttpHelpers, BasicAuth)
{
    EXPECT_EQ("Basic dXNlcjpwYXNz", MAVO::Http::basic_auth("user", "pass"));
    EXPECT_EQ("Basic dXNlcjo=", MAVO::Http::basic_auth("user", ""));
}

}  // namespace
