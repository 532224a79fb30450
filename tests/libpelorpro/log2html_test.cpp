#include "mavo/log2html.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::write_file;

const std::string k_data = std::string(PELOR_TEST_DATA_DIR) + "/log2html/";

using Capture = pelor_test::Log_capture;

std::string page_of(const std::string& path, const std::string& level, const std::string& css = "",
                    int* result = nullptr) {
    std::ostringstream out;
    int rc = filter_log_to_html(path, css, level, out);
    if (result) *result = rc;
    return out.str();
}

// Just the lines between the page's head and tail.
std::string body_of(const std::string& page) {
    const std::string open = "<div class=\"session-log\">\n<pre>\n";
    const std::string close = "</pre>\n</div>\n</body>\n</html>\n";
    size_t b = page.find(open);
    if (b == std::string::npos || page.size() < close.size() ||
        page.compare(page.size() - close.size(), close.size(), close) != 0)
        return "<malformed page>";
    b += open.size();
    return page.substr(b, page.size() - close.size() - b);
}

TEST(LogToHtml, WholePageMatchesGolden) {
    // Every line: the head, classed spans, escaping, colour removal, the tail.
    int rc = -1;
    EXPECT_EQ(page_of(k_data + "sample.log", "", "", &rc), read_file(k_data + "sample.all.html"));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(page_of(k_data + "sample.log", "err", "/css/my.css", &rc), read_file(k_data + "sample.err.html"));
    EXPECT_EQ(rc, 0);
}

TEST(LogToHtml, FiltersByLevelName) {
    pelor_test::Temp_dir dir;
    std::string path = dir / "x.log";
    write_file(path,
               "Dec 17 09:32:15 E e\n"
               "Dec 17 09:32:15 W w\n"
               "Dec 17 09:32:15 N n\n"
               "Dec 17 09:32:15 I i\n"
               "Dec 17 09:32:15 D d\n"
               "Dec 17 09:32:15 Q q\n"
               "Dec-17 09:32:15:0001 [1] D layout of the log writer\n"
               "Dec-17 09:32:15:0002 [1] W a warning of the log writer\n"
               "Dec-17 09:32:15:0003 [1] io bytes\n");
    // Which lines remain, by their last character; unclassified lines (the IO line, which
    // carries no level letter) always stay; the log writer's own lines are classified too.
    const std::pair<const char*, const char*> cases[] = {
        {"err", "es"}, {"warn", "ewrs"}, {"note", "ewnqrs"}, {"info", "ewniqrs"}, {"", "ewnidqrrs"},
    };
    for (const auto& [level, want] : cases) {
        std::string kept;
        std::istringstream body(body_of(page_of(path, level)));
        for (std::string line; std::getline(body, line);) {
            size_t end = line.find("</pre></span>");
            std::string text = line.substr(0, end);
            if (!text.empty()) kept += text.back();
        }
        EXPECT_EQ(kept, want) << "level '" << level << "'";
    }
}

TEST(LogToHtml, RefusesUnknownLevelsAndMissingFiles) {
    pelor_test::Temp_dir dir;
    write_file(dir / "x.log", "Dec 17 09:32:15 E e\n");
    for (const char* level : {"debug", "verbose", "INFO", "error", " info"}) {
        Capture cap(PELOR_LOG_INFO);
        int rc = 0;
        EXPECT_EQ(page_of(dir / "x.log", level, "", &rc), "") << level;
        EXPECT_EQ(rc, -PELOR_ERR_USAGE) << level;
        ASSERT_FALSE(cap.lines.empty());
        EXPECT_EQ(cap.lines.back().first, PELOR_LOG_ERR);
        EXPECT_EQ(cap.lines.back().second, std::string("unrecognized log level ") + level);
    }

    Capture cap(PELOR_LOG_INFO);
    int rc = 0;
    EXPECT_EQ(page_of(dir / "none.log", "info", "", &rc), "");
    EXPECT_EQ(rc, -PELOR_ERR_NOT_FOUND);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].second, dir / "none.log" + " does not exist");

    // A directory exists but is no log.
    EXPECT_EQ(page_of(dir.path(), "info", "", &rc), "");
    EXPECT_EQ(rc, -PELOR_ERR_OPEN);
}

TEST(LogToHtml, EndsOfFileAndLongLines) {
    pelor_test::Temp_dir dir;
    const std::string a2047(2047, 'a');
    struct Case {
        std::string content;
        std::string body;
    };
    const Case cases[] = {
        {"", "\n"},                        // the empty read at end of file is one empty line
        {"one\n", "one\n\n"},
        {"one", "one\n"},                  // no final newline: no extra line
        {"x<y\r\n", "x&lt;y\r\n\n"},
        {a2047 + "\nnext\n", a2047 + "\nnext\n\n"},       // 2047 characters still fit
        {a2047 + "b\nnever\n", a2047 + "\n"},             // longer: cut there and reading ends
        {a2047, a2047 + "\n"},
    };
    for (const Case& c : cases) {
        write_file(dir / "x.log", c.content);
        EXPECT_EQ(body_of(page_of(dir / "x.log", "")), c.body) << c.content.substr(0, 20);
    }
}

TEST(LogToHtml, LongLinesAcrossReadChunks) {
    // Lines that straddle the reader's internal chunks come out whole.
    pelor_test::Temp_dir dir;
    std::string content, want;
    for (int i = 0; i < 3000; ++i) {
        std::string line = "Dec 17 09:32:15 N " + std::string(static_cast<size_t>(i % 700), 'x') + std::to_string(i);
        content += line + "\n";
        want += line + "\n";
    }
    write_file(dir / "x.log", content);
    EXPECT_EQ(body_of(page_of(dir / "x.log", "info")), want + "\n");
}

TEST(LogToHtml, StyleSheetPathIsEscapedInItsAttribute) {
    pelor_test::Temp_dir dir;
    write_file(dir / "x.log", "");
    std::string page = page_of(dir / "x.log", "", "/a\"><script>x&y</script>.css");
    EXPECT_NE(page.find("<link rel=\"stylesheet\" type=\"text/css\" "
                        "href=\"/a&quot;&gt;&lt;script&gt;x&amp;y&lt;/script&gt;.css\"/>\n"),
              std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(StripAnsiColours, RemovesAtMostTwo) {
    struct Case {
        std::string in;
        std::string out;
        int result;
    };
    const Case cases[] = {
        {"plain", "plain", -1},
        {"\033[1mbold", "bold", -1},                       // one removed, the second search fails
        {"\033[31ma\033[mb", "ab", 2},
        {"\033[31ma\033[mb\033[32mc", "ab\033[32mc", 2},   // the third stays
        {"x\033[31", "x", -1},                             // no "m": to the end of the line
        {"\033x[m", "\033x[m", -1},                        // escape not followed by "["
        {"m\033[0m\033[0m", "m", 2},                       // the "m" searched is the one after the escape
    };
    for (const Case& c : cases) {
        std::string line = c.in;
        EXPECT_EQ(strip_ansi_colours(line), c.result);
        EXPECT_EQ(line, c.out);
    }
}

}  // namespace
