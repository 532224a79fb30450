// The incremental request parser, percent-decoding, reply serialisation and stock replies.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <string>
#include <vector>

#include "mavo/http_request.h"

using MAVO::Reply;
using MAVO::Request;
using MAVO::Request_parser;

namespace {

// Feeds literal request texts to Request_parser and compares the verdict, the number of bytes used
// and the Request that was filled in, then checks uri_decode and the exact bytes a Reply
// serialises to. Two helpers drive the parser, one handing over the text in a single call and the
// other a byte per call, and both turn the parser's three-valued result into an Answer that
// compares with plain equality. They start from a new parser and a new Request each time, so no
// state passes from one case to the next. The reply tests join the scattered output buffers into
// one string before comparing.
enum Answer { yes, no, more };

// An indeterminate tribool counts as false in a condition, and so does its negation, so it falls
// through both tests to more.
Answer answer_of(boost::tribool t) { return t ? yes : (!t ? no : more); }

struct Parsed {
    Answer answer;
    // Counted from the start of the text, up to and including the byte that settled the verdict.
    std::size_t consumed;
    Request request;
};

Parsed parse_whole(const std::string& text) {
    Parsed p{more, 0, Request()};
    Request_parser parser;
    boost::tribool result;
    const char* end;
    std::tie(result, end) = parser.parse(p.request, text.data(), text.data() + text.size());
    p.answer = answer_of(result);
    // The parser returns the position where it stopped, and the distance from the start gives the
    // count.
    p.consumed = static_cast<std::size_t>(end - text.data());
    return p;
}

// One parser serves all the calls, so whatever it has recognised so far must survive from one call
// to the next. The loop ends at the first verdict other than more. Empty text never enters the
// loop and keeps the initial more.
Parsed parse_bytewise(const std::string& text) {
    Parsed p{more, 0, Request()};
    Request_parser parser;
    for (std::size_t i = 0; i < text.size() && p.answer == more; ++i) {
        boost::tribool result;
        std::tie(result, std::ignore) = parser.parse(p.request, &text[i], &text[i] + 1);
        p.answer = answer_of(result);
        p.consumed = i + 1;
    }
    return p;
}

// A const_buffer holds a pointer and a size, not the bytes, so the Reply behind the buffers must
// still exist here. The tests keep it in a named variable for that reason.
std::string flatten(const std::vector<boost::asio::const_buffer>& buffers) {
    std::string out;
    for (const auto& b : buffers)
        out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

}  // namespace

TEST(RequestParser, CompleteRequest) {
    const std::string text = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nBODY";
    Parsed p = parse_whole(text);
    ASSERT_EQ(p.answer, yes);
    // The text is 32 bytes: 17 for the request line, 9 for the header, 2 for the blank line and 4
    // for BODY. The parser must stop at 28 and leave the body to its caller.
    EXPECT_EQ(p.consumed, text.size() - 4) << "stops right after the header block";
    EXPECT_EQ(p.request.method, "GET");
    EXPECT_EQ(p.request.uri, "/a");
    EXPECT_EQ(p.request.version_major, 1);
    EXPECT_EQ(p.request.version_minor, 1);
    // An assertion rather than an expectation, because the next lines index the first header.
    ASSERT_EQ(p.request.headers.size(), 1u);
    EXPECT_EQ(p.request.headers[0].name, "Host");
    EXPECT_EQ(p.request.headers[0].value, "x");
    EXPECT_EQ(p.request.content, "");
}

TEST(RequestParser, AnswerTable) {
    struct Case {
        // A C string, so no row can contain a zero byte.
        const char* text;
        Answer answer;
    } cases[] = {
        {"GET /a HTTP/1.0\r\n\r\n", yes},
        {"POST /x?q=1 HTTP/10.23\r\nA: b\r\nC: d\r\n\r\n", yes},
        {"GET  /a HTTP/1.1\r\n\r\n", no},           // two blanks: no token byte
        {"GET /a HTTP/1.1\r\nHost:x\r\n\r\n", no},   // no blank after the colon
        {"GET /a HTTP/1.1\r\nHost:  x\r\n\r\n", yes},  // a second blank is value
        {"GET /a HTTX/1.1\r\n\r\n", no},
        {"GET /a HTTP/1.\r\n\r\n", no},
        {"GET /a HTTP/.1\r\n\r\n", no},
        {"GET /a HTTP/1.1\n\r\n", no},              // bare line feed
        {"GET /a HTTP/1.1\r\n\r\r", no},            // the last byte must be a line feed
        {"GET /a HTTP/1.1\r\n \r\n\r\n", no},         // continuation before any header
        {"G(T /a HTTP/1.1\r\n\r\n", no},            // separator in the method
        {"GET /a\x01 HTTP/1.1\r\n\r\n", no},        // control character in the target
        {"GET /a HTTP/1.1\r\nBad Name: x\r\n\r\n", no},
        {"GET /a HTTP/1.1\r\nX: a\x7f\r\n\r\n", no},
        {"GET /a HTTP/99999999999999999999.1\r\n\r\n", no},  // absurd version: refused, not overflowed
        {"GET /a HTTP/1.99999999999999999999\r\n\r\n", no},
        {"GET /a HTTP/1.1\r\nHost: x\r\n", more},
        {"GET /a HT", more},
        {"", more},
    };
    // Each text runs both ways, so a verdict cannot depend on how the input was cut up.
    for (const Case& c : cases) {
        EXPECT_EQ(parse_whole(c.text).answer, c.answer) << c.text;
        EXPECT_EQ(parse_bytewise(c.text).answer, c.answer) << c.text;
    }
}

TEST(RequestParser, VersionContinuationAndTargetBytes) {
    Parsed p = parse_whole(
        "PUT /p%20q/\xc3\xa9 HTTP/10.23\r\nX-Long: first\r\n \t second\r\nY: y\r\n\r\n");
    ASSERT_EQ(p.answer, yes);
    EXPECT_EQ(p.request.uri, "/p%20q/\xc3\xa9") << "non-ASCII target bytes are kept";
    // Digits accumulate: 10 and 23 come out as whole numbers, not as their first or last digit.
    EXPECT_EQ(p.request.version_major, 10);
    EXPECT_EQ(p.request.version_minor, 23);
    ASSERT_EQ(p.request.headers.size(), 2u);
    // The blanks that open the continuation line are dropped and nothing is put in their place, so
    // the two parts join directly.
    EXPECT_EQ(p.request.headers[0].value, "firstsecond");
    EXPECT_EQ(p.request.headers[1].name, "Y");
}

TEST(RequestParser, BytewiseFeedingGivesTheSameRequest) {
    const std::string text =
        "POST /submit?a=1&b=%41 HTTP/1.1\r\nHost: 127.0.0.1:48602\r\nContent-Length: 3\r\n"
        "X-Folded: one\r\n\ttwo\r\nAccept: */*\r\n\r\n";
    Parsed whole = parse_whole(text);
    Parsed bytewise = parse_bytewise(text);
    ASSERT_EQ(whole.answer, yes);
    ASSERT_EQ(bytewise.answer, yes);
    EXPECT_EQ(bytewise.consumed, whole.consumed);
    EXPECT_EQ(bytewise.request.method, whole.request.method);
    EXPECT_EQ(bytewise.request.uri, whole.request.uri);
    EXPECT_EQ(bytewise.request.version_major, whole.request.version_major);
    EXPECT_EQ(bytewise.request.version_minor, whole.request.version_minor);
    // The sizes have to agree before the loop uses one index for both lists.
    ASSERT_EQ(bytewise.request.headers.size(), whole.request.headers.size());
    for (std::size_t i = 0; i < whole.request.headers.size(); ++i) {
        EXPECT_EQ(bytewise.request.headers[i].name, whole.request.headers[i].name);
        EXPECT_EQ(bytewise.request.headers[i].value, whole.request.headers[i].value);
    }
}

TEST(RequestParser, HeaderBlockIsBounded) {
    std::string endless = "GET / HTTP/1.1\r\nX: ";
    // The opening text is already 19 bytes, so adding a full limit's worth of value bytes passes
    // the bound by 19.
    endless.append(Request_parser::default_max_header_bytes, 'a');
    Parsed p = parse_whole(endless);
    EXPECT_EQ(p.answer, no);
    // The limit itself is still accepted; the first byte beyond it brings the refusal.
    EXPECT_EQ(p.consumed, Request_parser::default_max_header_bytes + 1);

    Request req;
    Request_parser small(32);
    const std::string fits = "GET / HTTP/1.1\r\nA: b\r\n\r\n";  // 24 bytes
    boost::tribool result;
    std::tie(result, std::ignore) = small.parse(req, fits.begin(), fits.end());
    // Converting to bool gives true for a definite yes alone, so an unfinished parse would fail
    // here too.
    EXPECT_TRUE(bool(result));
}

TEST(RequestUri, Decode) {
    struct Case {
        const char* uri;
        bool ok;
        // A std::string, since the %00 row expects a zero byte inside its five bytes.
        std::string out;
    } cases[] = {
        {"/a%20b+c", true, "/a b c"},
        {"/plain", true, "/plain"},
        {"/%41%4a%4B", true, "/AJK"},
        {"/%7", false, ""},        // a percent sign and one more byte
        {"/x%", false, ""},
        {"/%zz", false, ""},       // two non-hexadecimal bytes
        {"/%4z", true, "/\x04"},   // the leading hexadecimal digits count
        {"/%00end", true, std::string("/\0end", 5)},
    };
    for (const Case& c : cases) {
        Request r;
        r.uri = c.uri;
        // Old content shows that a successful decode replaces the output instead of appending to
        // it.
        std::string out = "stale";
        EXPECT_EQ(r.uri_decode(out), c.ok) << c.uri;
        // What a failed decode leaves in the output is not part of the check.
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.uri;
        }
    }
}

TEST(Reply, StockReplyBytes) {
    Reply r = Reply::stock_reply(Reply::not_found);
    const std::string page =
        "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>";
    EXPECT_EQ(flatten(r.to_buffers()), "HTTP/1.0 404 Not Found\r\nContent-Length: " +
                                           std::to_string(page.size()) +
                                           "\r\nContent-Type: text/html\r\n\r\n" + page);

    EXPECT_EQ(Reply::stock_reply(Reply::no_content).content,
              "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>");
    Reply ok = Reply::stock_reply(Reply::ok);
    // An ok reply has an empty body but still carries both headers.
    EXPECT_EQ(flatten(ok.to_buffers()),
              "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n");
    Reply unknown = Reply::stock_reply(418);
    // An unlisted code stays in status, while the page falls back to the 500 text.
    EXPECT_EQ(unknown.status, 418);
    EXPECT_NE(unknown.content.find("<h1>500 Internal Server Error</h1>"), std::string::npos);
}

TEST(Reply, StatusLinesAndNoAddedHeaders) {
    const std::vector<std::pair<int, std::string>> lines = {
        {200, "200 OK"}, {201, "201 Created"}, {202, "202 Accepted"}, {204, "204 No Content"},
        {300, "300 Multiple Choices"}, {301, "301 Moved Permanently"},
        {302, "302 Moved Temporarily"}, {304, "304 Not Modified"}, {400, "400 Bad Request"},
        {401, "401 Unauthorized"}, {403, "403 Forbidden"}, {404, "404 Not Found"},
        {500, "500 Internal Server Error"}, {501, "501 Not Implemented"},
        {502, "502 Bad Gateway"}, {503, "503 Service Unavailable"},
        {418, "500 Internal Server Error"}, {0, "500 Internal Server Error"}};
    // Headers go out in the order they were added, and no Content-Length appears for the four-byte
    // body. The last two rows show that unlisted codes get the 500 status line.
    for (const auto& [status, line] : lines) {
        Reply r;
        r.status = status;
        r.headers.push_back({"X-A", "1"});
        r.headers.push_back({"X-B", "2"});
        r.content = "body";
        EXPECT_EQ(flatten(r.to_buffers()),
                  "HTTP/1.0 " + line + "\r\nX-A: 1\r\nX-B: 2\r\n\r\nbody")
            << status;
    }
}

TEST(Reply, ExtensionTypes) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"css", "text/css"},   {"gif", "text/gif"},    {"htm", "text/html"},
        {"html", "text/html"}, {"ico", "image/x-icon"}, {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"}, {"png", "text/png"},    {"PNG", "text/plain"},
        {"js", "text/plain"},  {"", "text/plain"}};
    // The lookup is case-sensitive, so PNG misses the png entry and gets text/plain, as do
    // unlisted and empty extensions.
    for (const auto& [ext, type] : table)
        EXPECT_EQ(Reply::extension_to_type(ext), type) << ext;
}
