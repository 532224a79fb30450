/*
 * Feeds text records to Map and checks what comes back: the flat "key: value" header, the payload
 * after __DATA__, and nested records behind numbered __SPLIT__ markers. Many tests build a Map
 * through parsed(), which starts at marker level '0', then read its fields and compare the text
 * kept by str(), properties() and data(). Tests of diagnostics start a capture of standard error
 * before the call and search the text afterwards. The last few cover the helpers for splitting,
 * hiding secrets and looking up machine types.
 */
#include "mavo/map.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using MAVO::Util::Map;

namespace {

// Collects what a block of code writes to standard error.
struct Stderr_capture {
    // GoogleTest allows one capture of standard error at a time, and text() is what ends it. Call
    // text() before constructing a second instance; there is no destructor to stop a capture left
    // open.
    Stderr_capture() { testing::internal::CaptureStderr(); }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

// A failed parse is recorded with EXPECT, since the ASSERT macros need a function returning void;
// the test then goes on with whatever the Map holds.
Map parsed(const std::string& text)
{
    Map m;
    EXPECT_EQ(0, m.parse(text, '0'));
    return m;
}

}  // namespace

TEST(Map, HeaderGrammar)
{
    struct Case {
        const char* what;
        std::string text;
        std::string key;
        std::string expected;
    };
    // Two rows parse the same "a : 1" to show both sides of one rule: the key is "a " with its
    // blank, so looking up "a" gives the empty string, as for any absent key here.
    const std::vector<Case> cases = {
        {"last line of a repeated key wins", "a: 1\na: 2\n", "a", "2"},
        {"no blank after the colon", "a:1\n", "a", "1"},
        {"blanks and tabs trimmed", "a: \t x y \t\n", "a", "x y"},
        {"value keeps its colons", "url: http://h:8443/mc/x\n", "url", "http://h:8443/mc/x"},
        {"blank before the colon belongs to the key", "a : 1\n", "a ", "1"},
        {"lookup without that blank misses", "a : 1\n", "a", ""},
        {"blank-only value stores nothing", "a:   \n", "a", ""},
        {"carriage return stays in the value", "a: 1\r\n", "a", "1\r"},
        {"final line without newline", "a: 1\nb: 2", "b", "2"},
        {"comment lines ignored", "#a: 1\n", "#a", ""},
        {"empty lines ignored", "\n\na: 1\n\n", "a", "1"},
    };
    for (const auto& c : cases) {
        Map m = parsed(c.text);
        EXPECT_EQ(c.expected, m.lookup(c.key)) << c.what;
        EXPECT_EQ(c.expected, m[c.key]) << c.what;
    }
}

TEST(Map, PayloadAndProperties)
{
    // The marker line belongs to neither part: properties() stops before it and data() starts
    // after it, while str() still returns all three pieces.
    Map m = parsed("k: v\n__DATA__\nline 1\nline 2\n");
    EXPECT_EQ("v", m["k"]);
    EXPECT_EQ("line 1\nline 2\n", m.data());
    EXPECT_EQ("k: v\n", m.properties());
    EXPECT_EQ("k: v\n__DATA__\nline 1\nline 2\n", m.str());

    // A second marker closes the payload, and what follows it is not read as a field either.
    Map second = parsed("k: v\n__DATA__\npayload\n__DATA__\nlost: yes\n");
    EXPECT_EQ("payload\n", second.data());
    EXPECT_EQ("", second["lost"]);

    Map empty_payload = parsed("k: v\n__DATA__\n");
    EXPECT_EQ("", empty_payload.data());
    EXPECT_EQ("k: v\n", empty_payload.properties());

    // Header lines inside the payload are not fields.
    Map inside = parsed("__DATA__\nk: v\n");
    EXPECT_EQ("", inside["k"]);
    EXPECT_EQ("k: v\n", inside.data());
}

TEST(Map, NestedRecords)
{
    // The level 0 markers cut this into "top: 1", "name: a", an empty piece and "name: b" with its
    // deeper part. The empty piece makes no record, hence two inner ones. __SPLIT__1 stays in the
    // second record's text and is cut one level further down.
    Map m = parsed("top: 1\n__SPLIT__0\nname: a\n__SPLIT__0\n__SPLIT__0\nname: b\n__SPLIT__1\ndeep: yes\n__SPLIT__0\n");
    EXPECT_EQ("1", m["top"]);
    ASSERT_EQ(2u, m.inner().size());
    EXPECT_EQ("a", m.inner()[0]["name"]);
    EXPECT_EQ("b", m.inner()[1]["name"]);
    ASSERT_EQ(1u, m.inner()[1].inner().size());
    EXPECT_EQ("yes", m.inner()[1].inner()[0]["deep"]);
    EXPECT_EQ("top: 1\n", m.properties());
    // Each nested record keeps its own piece of the text.
    EXPECT_EQ("name: a\n", m.inner()[0].str());
    EXPECT_EQ("name: b\n__SPLIT__1\ndeep: yes\n", m.inner()[1].str());
    EXPECT_EQ("name: b\n", m.inner()[1].properties());
    EXPECT_EQ("deep: yes\n", m.inner()[1].inner()[0].properties());

    // A record parsed again from its own text reads the same (and adds its nested records again).
    Map again = parsed("top: 2\n__SPLIT__0\nname: c\n");
    // Nested records are appended while the text is replaced: one "name: c" from the first parse
    // and one from the second make two, and index 1 is the newer.
    again.parse(again.str());
    EXPECT_EQ("2", again["top"]);
    EXPECT_EQ("top: 2\n__SPLIT__0\nname: c\n", again.str());
    ASSERT_EQ(2u, again.inner().size());
    EXPECT_EQ("c", again.inner()[1]["name"]);

    // Without a flat part the whole text is the properties.
    const std::string text = "__SPLIT__0\nname: a\n__SPLIT__0\nname: b\n";
    Map headless = parsed(text);
    EXPECT_TRUE(headless.props().empty());
    EXPECT_EQ(text, headless.properties());
    EXPECT_EQ(2u, headless.inner().size());

    // A deeper marker in a top-level flat part is only a line without a colon.
    Stderr_capture cap;
    // At level '0' the line __SPLIT__1 does not cut, so "b: 2" after it is still a field of the
    // top record.
    Map flat = parsed("a: 1\n__SPLIT__1\nb: 2\n");
    std::string err = cap.text();
    EXPECT_EQ("1", flat["a"]);
    EXPECT_EQ("2", flat["b"]);
    EXPECT_TRUE(flat.inner().empty());
    EXPECT_NE(std::string::npos, err.find("E assignment is missing colon in:"));
}

TEST(Map, ParseOfBufferIncludesBytesAfterNul)
{
    // The array has 12 bytes with the terminator the compiler adds, so sizeof(buf) - 1 passes 11:
    // five for each line and the NUL between them.
    const char buf[] = "a: 1\n\0b: 2\n";
    Map m;
    m.parse(buf, sizeof(buf) - 1, '0');
    EXPECT_EQ("1", m["a"]);
    EXPECT_EQ(std::string("a: 1\n\0b: 2\n", sizeof(buf) - 1), m.str());
}

// One report per text, however many bad lines it holds (nested records included): the count,
// the first bad line and the start of the record, secrets hidden, and one stack trace.
TEST(Map, MissingColonIsReportedOncePerText)
{
    // The last three fields are pieces of the report to find: the number of bad lines, the first
    // of them, and the opening of the record with each newline shown as \x0a.
    struct Case {
        const char* what;
        std::string text;
        std::string count;
        std::string first;
        std::string begins;
    };
    std::string hostile;
    // About 70,000 bytes of bad lines. With "bad" and "bad too" from the nested records the count
    // becomes 2002, yet the whole report must stay under 4000 bytes.
    for (int i = 0; i < 2000; i++)
        hostile += "no colon on this line " + std::to_string(i) + " xxxxxxxx\n";
    const std::vector<Case> cases = {
        {"one bad line", "user: bob\npassword: hunter2\nnot a field\n", "1 line(s)", "first: not a field",
         "record begins: user: bob\\x0apassword: <hidden>\\x0anot a field"},
        {"a secret in the bad line itself", "token=hunter2\nuser: bob\n", "1 line(s)", "first: token=<hidden>",
         "record begins: token=<hidden>\\x0auser: bob"},
        {"thousands of bad lines and nested ones", "user: bob\n" + hostile + "__SPLIT__0\nname: a\nbad\n__SPLIT__0\nbad too\n",
         "2002 line(s)", "first: no colon on this line 0 xxxxxxxx", "record begins: user: bob\\x0ano colon on this line 0"},
    };
    for (const auto& c : cases) {
        Stderr_capture cap;
        Map m = parsed(c.text);
        std::string err = cap.text();
        EXPECT_EQ("bob", m["user"]) << c.what;
        EXPECT_EQ(std::string::npos, err.find("hunter2")) << c.what;
        // The word "assignment" starts two characters after this position, so searching again from
        // at + 3 skips the first report and would find only a second one.
        size_t at = err.find("E assignment is missing colon in: ");
        ASSERT_NE(std::string::npos, at) << c.what << err;
        EXPECT_EQ(std::string::npos, err.find("assignment is missing colon", at + 3)) << c.what;
        EXPECT_NE(std::string::npos, err.find(c.count, at)) << c.what << err;
        EXPECT_NE(std::string::npos, err.find(c.first, at)) << c.what << err;
        EXPECT_NE(std::string::npos, err.find("N " + c.begins)) << c.what << err;
        size_t trace = err.find("Call stack:");
        EXPECT_NE(std::string::npos, trace) << c.what;
        EXPECT_EQ(std::string::npos, err.find("Call stack:", trace + 1)) << c.what;
        EXPECT_LT(err.size(), 4000u) << c.what;
    }
    // A bad line does not stop the nested record from being kept, nor the good line before it.
    Map nested = parsed("user: bob\n__SPLIT__0\nname: a\nbad\n");
    ASSERT_EQ(1u, nested.inner().size());
    EXPECT_EQ("a", nested.inner()[0]["name"]);

    // parse_flat reports the same way.
    Stderr_capture cap;
    Map flat;
    flat.parse_flat("a: 1\nx\ny\n");
    std::string err = cap.text();
    EXPECT_EQ("1", flat["a"]);
    EXPECT_NE(std::string::npos, err.find("E assignment is missing colon in: 2 line(s)"));
}

TEST(Map, TypedGetters)
{
    Map m = parsed("i: 42\nneg: -7\nlead: 12abc\nletter: x1\nu: 4000000000\nbig: 99999999999\n"
                   "ut: 12a\nt: true\nf: false\nT: TRUE\nd: 2.5x\nminus: -\nll: 18446744073709551615\n");
    struct Case {
        const char* key;
        int as_int;
        unsigned as_uint;
        bool logs_int;
        bool logs_uint;
    };
    // as_int takes a leading number quietly, so "12abc" gives 12; as_uint wants the whole value to
    // be digits and gives 0 with a log line. A lone "-" is logged by as_uint alone, and an absent
    // key by neither.
    const std::vector<Case> cases = {
        {"i", 42, 42, false, false},
        {"neg", -7, 0, false, true},
        {"lead", 12, 0, false, true},
        {"letter", 0, 0, true, true},
        {"minus", 0, 0, false, true},
        {"missing", 0, 0, false, false},
    };
    for (const auto& c : cases) {
        Stderr_capture cap;
        EXPECT_EQ(c.as_int, m.as_int(c.key)) << c.key;
        std::string err = cap.text();
        EXPECT_EQ(c.logs_int, err.find("bad int value: ") != std::string::npos) << c.key;
        Stderr_capture cap2;
        EXPECT_EQ(c.as_uint, m.as_uint(c.key)) << c.key;
        err = cap2.text();
        EXPECT_EQ(c.logs_uint, err.find("bad unsigned int value: ") != std::string::npos) << c.key;
    }
    EXPECT_EQ(4000000000u, m.as_uint("u"));
    // 99999999999 does not fit an unsigned int and comes back as the largest one instead of
    // wrapping. The as_long check below needs a 64-bit long.
    EXPECT_EQ(UINT_MAX, m.as_uint("big"));
    EXPECT_EQ(99999999999L, m.as_long("big"));
    EXPECT_EQ(18446744073709551615ULL, m.as_ulong_long("ll"));
    EXPECT_EQ(0ULL, m.as_ulong_long("lead"));
    EXPECT_TRUE(m.as_bool("t"));
    EXPECT_FALSE(m.as_bool("f"));
    {
        Stderr_capture cap;
        EXPECT_FALSE(m.as_bool("T"));
        EXPECT_NE(std::string::npos, cap.text().find("bad bool value: TRUE"));
    }
    {
        Stderr_capture cap;
        EXPECT_FALSE(m.as_bool("missing"));
        EXPECT_EQ("", cap.text());
    }
    EXPECT_DOUBLE_EQ(2.5, m.as_double("d"));
    EXPECT_DOUBLE_EQ(0.0, m.as_double("letter"));
}

TEST(Map, ClearKeepsPayloadAndInner)
{
    // The payload ends at the split marker, so this record has a field, a payload and one nested
    // record, and clear() must drop just the field.
    Map m = parsed("a: 1\n__DATA__\np\n__SPLIT__0\nb: 2\n");
    m.clear();
    EXPECT_EQ("", m["a"]);
    EXPECT_EQ("p\n", m.data());
    EXPECT_EQ(1u, m.inner().size());
}

TEST(Map, Split)
{
    // The old element shows that split replaces the contents of the vector. Empty pieces between
    // separators are kept, but the one after a final separator is not.
    std::vector<std::string> out = {"stale"};
    MAVO::Util::split(out, "a,,b,", ',');
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), out);
    MAVO::Util::split(out, "", ',');
    EXPECT_TRUE(out.empty());
}

TEST(Map, HideSecrets)
{
    // The key decides, not the value: "comment: a token here" stays readable. Separators and
    // blanks are kept as written, and "token:" with nothing after it gets no <hidden>.
    EXPECT_EQ("mavo_cmd: login\npassword: <hidden>\nuser_ticket:<hidden>\nMAVO_SECRET=<hidden>\n"
              "token:\ncomment: a token here\n",
              MAVO::Util::hide_secrets("mavo_cmd: login\npassword: s3cret\nuser_ticket:abc\nMAVO_SECRET=x\n"
                                       "token:\ncomment: a token here\n"));
}

TEST(Map, MachineTypeTable)
{
    // Several codes share one result. Codes without an entry give 0, including those below and
    // above the table's range, such as -1 and 1000.
    const std::vector<std::pair<int, int>> cases = {
        {0, 1}, {10, 1}, {11, 1}, {73, 2}, {76, 2}, {60, 3}, {61, 3}, {70, 4}, {71, 4}, {1, 5}, {9, 5}, {22, 5},
        {80, 6}, {81, 6}, {50, 7}, {51, 8}, {53, 9}, {7, 0}, {52, 0}, {82, 0}, {-1, 0}, {1000, 0},
    };
    for (auto [code, os] : cases)
        EXPECT_EQ(os, pelor_get_machtype_os(code)) << code;
}
