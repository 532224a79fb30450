/*
 * Writes alert files into a temporary home, an image directory and the product's alert directory,
 * then checks which one gets loaded and what is logged on the way. The tests go from the parser of
 * the sized format, through the search by name and language, to the hint files chosen by a number.
 * Caption and text start with old values in every test, so a failed load can be shown to leave
 * both alone. The product directory is a fixed system path that the fixture empties, so the tests
 * depend on running inside the sandbox.
 */
#include "mavo/alert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mavo/debug.h"
#include "mavo/sys.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

using pelor_test::write_file;

// The shared capture at info level unless told; has() matches a whole line.
struct Capture : pelor_test::Log_capture {
    explicit Capture(pelor_log_level_t level = PELOR_LOG_INFO) : pelor_test::Log_capture(level) {}
    bool has(pelor_log_level_t level, const std::string& text) const { return exact(level, text) > 0; }
};

// Builds the file format: a line with the byte counts of caption and text, then the caption, a
// newline and the text. For "cap" and "fallback" the first line is "3 8".
std::string alert(const std::string& caption, const std::string& text) {
    return std::to_string(caption.size()) + " " + std::to_string(text.size()) + "\n" + caption + "\n" + text;
}

class AlertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The variable has to go before the paths are set, so that a developer's prefix cannot
        // move them. SetUp then expects the installed location.
        unsetenv("PELOR_PREFIX_DEV");
        pelor_set_paths();
    }
    void SetUp() override {
        // Both asserts stand before remove_all on purpose: a fatal failure leaves SetUp at once,
        // so nothing is deleted outside the sandbox or under an unexpected path.
        ASSERT_TRUE(pelor_test::in_sandbox());
        etc = std::string(ETCPATH);
        ASSERT_EQ(etc, "/usr/lib/mavo/etc");
        std::filesystem::remove_all(etc + "/alerts");  // inside the sandbox's tmpfs
    }
    std::string etc;
    pelor_test::Temp_dir home;
    // These marker values let a test tell "left alone" from "cleared" after a failed load.
    std::string caption = "old caption";
    std::string text = "old text";
};

TEST_F(AlertTest, ReadsSizedCaptionAndText) {
    std::string path = home / "a.txt";
    write_file(path, "5 11\nHello\nHello world");
    ASSERT_EQ(MAVO::Alerts::read_alert_file(path, caption, text), 0);
    EXPECT_EQ(caption, "Hello");
    EXPECT_EQ(text, "Hello world");

    // Any bytes, newlines and leading blanks included; what follows the text is ignored.
    const std::string body("\n b\0dy", 6);
    // The first line becomes "10 6", so the reader must count bytes. Splitting at newlines would
    // cut the caption after " two", and treating the text as a C string would lose everything
    // after the NUL.
    write_file(path, alert(" two\nlines", body) + "trailing");
    ASSERT_EQ(MAVO::Alerts::read_alert_file(path, caption, text), 0);
    EXPECT_EQ(caption, " two\nlines");
    EXPECT_EQ(text, body);
}

TEST_F(AlertTest, RefusesShortOrBadFiles) {
    std::string path = home / "a.txt";
    struct Case {
        std::string content;
        std::string logged;
    };
    // "Hello world" has 11 bytes, so a size of 12 is one too many. Huge and negative sizes are
    // reported as a failed read of the part they belong to. In "5\nHello" the first number is read
    // and the second stops at the 'H', hence "got 1 instead of 2".
    const Case cases[] = {
        {"5 12\nHello\nHello world", "failed to read text from " + path},
        {"6 11\nHello", "failed to read caption from " + path},
        {"999999999999 1\nHello\nx", "failed to read caption from " + path},
        {"5 999999999999\nHello\nx", "failed to read text from " + path},
        {"-1 3\nabc", "failed to read caption from " + path},
        {"1 -3\na\nabc", "failed to read text from " + path},
        {"five 11\nHello\nHello world", "failed to read caption, text sizes from " + path + ": got 0 instead of 2"},
        {"5\nHello\nHello world", "failed to read caption, text sizes from " + path + ": got 1 instead of 2"},
        {"", "failed to read caption, text sizes from " + path + ": got 0 instead of 2"},
    };
    for (const Case& c : cases) {
        write_file(path, c.content);
        // A fresh capture for each case keeps a message of an earlier case from satisfying the
        // check.
        Capture cap;
        EXPECT_EQ(MAVO::Alerts::read_alert_file(path, caption, text), -1) << c.content;
        EXPECT_TRUE(cap.has(PELOR_LOG_ERR, c.logged)) << c.content;
        // This also holds when the caption was read and only the text failed, as with "5 12".
        // Neither output may change until both parts are complete.
        EXPECT_EQ(caption, "old caption");
        EXPECT_EQ(text, "old text");
    }

    Capture cap;
    EXPECT_EQ(MAVO::Alerts::read_alert_file(home / "missing.txt", caption, text), -1);
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "fopen " + home / "missing.txt" + " failed: No such file or directory"));
}

TEST_F(AlertTest, NamedAlertLookupOrder) {
    // Candidates for en_US: home en_US, product en_US, home en, product en; then product zh_CN.
    const std::string names[] = {
        home / ".mavo/alerts/en_US/quota.txt",
        etc + "/alerts/en_US/quota.txt",
        home / ".mavo/alerts/en/quota.txt",
        etc + "/alerts/en/quota.txt",
    };
    // The numbers index the list of names above: the files to create, and the one that must win.
    struct Case {
        std::vector<int> present;
        int read;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, 0}, {{1, 2, 3}, 1}, {{2, 3}, 2}, {{3}, 3}, {{1, 3}, 1}, {{0, 3}, 0},
    };
    for (const Case& c : cases) {
        // Files of the previous case would otherwise remain and win the search. Each file's text
        // carries its index, so with 2 and 3 present the loaded text must be "from 2".
        std::filesystem::remove_all(home / ".mavo");
        std::filesystem::remove_all(etc + "/alerts");
        for (int i : c.present) write_file(names[i], alert("cap", "from " + std::to_string(i)));
        ASSERT_EQ(MAVO::Alerts::load_alert("quota", "en_US", caption, text, home.path()), 0);
        EXPECT_EQ(text, "from " + std::to_string(c.read));
    }

    // Without a home only the product's directories count.
    EXPECT_EQ(MAVO::Alerts::load_alert("quota", "en_US", caption, text, ""), 0);
    // The last case left files 0 and 3 in place. Number 0 lies in the home and is skipped, so the
    // product's "en" file is read.
    EXPECT_EQ(text, "from 3");
}

TEST_F(AlertTest, NamedAlertLogsMissingCandidatesAndFallsBackToChinese) {
    write_file(etc + "/alerts/zh_CN/quota.txt", alert("cap", "fallback"));
    Capture cap;
    ASSERT_EQ(MAVO::Alerts::load_alert("quota", "fr_FR", caption, text, home.path()), 0);
    EXPECT_EQ(text, "fallback");
    for (const std::string& p : {home / ".mavo/alerts/fr_FR/quota.txt", etc + "/alerts/fr_FR/quota.txt",
                                 home / ".mavo/alerts/fr/quota.txt", etc + "/alerts/fr/quota.txt"})
        EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "Alert file " + p + " does not exist")) << p;
    // The error is logged although the call succeeds: it reports that the wanted language had no
    // file, before zh_CN steps in.
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "No alert file found for quota in fr_FR"));

    // A two-character language has no shorter fallback: straight to zh_CN.
    ASSERT_EQ(MAVO::Alerts::load_alert("quota", "de", caption, text, home.path()), 0);
    EXPECT_EQ(text, "fallback");

    // Nothing anywhere, not even zh_CN.
    caption = "old caption";
    text = "old text";
    EXPECT_EQ(MAVO::Alerts::load_alert("absent", "de", caption, text, home.path()), -1);
    EXPECT_EQ(caption, "old caption");
    EXPECT_EQ(text, "old text");
}

TEST_F(AlertTest, UnreadableFirstCandidateStopsTheSearch) {
    // The search moves on only past files that do not exist. One that exists but cannot be parsed
    // ends it with -1, even though the next candidate is good.
    write_file(home / ".mavo/alerts/en_US/quota.txt", "garbage");
    write_file(etc + "/alerts/en_US/quota.txt", alert("cap", "never read"));
    EXPECT_EQ(MAVO::Alerts::load_alert("quota", "en_US", caption, text, home.path()), -1);
    EXPECT_EQ(text, "old text");
}

TEST_F(AlertTest, HintFilesByKind) {
    pelor_test::Temp_dir image;
    write_file(image / "hints-text.txt", alert("Changed", "image changed"));
    write_file(image / "hints-text-close.txt", alert("Rolled back", "image rolled back"));
    write_file(image / "hints-text-message.txt", alert("Admin", "hello from admin"));
    // Kind 1 selects the close file and kind 2 the message file. The other values tried here, 7
    // and -1 included, fall back to the same file as 0.
    const std::pair<int, const char*> cases[] = {
        {0, "image changed"}, {1, "image rolled back"}, {2, "hello from admin"}, {7, "image changed"}, {-1, "image changed"},
    };
    for (const auto& [kind, want] : cases) {
        ASSERT_EQ(MAVO::Alerts::load_alert(image.path().c_str(), caption, text, kind), 0) << kind;
        EXPECT_EQ(text, want) << kind;
    }
}

TEST_F(AlertTest, MissingHints) {
    pelor_test::Temp_dir image;
    // These two kinds have no substitute text, so a missing file means -1 and a warning.
    for (int kind : {1, 2}) {
        std::string path = image / (kind == 1 ? "hints-text-close.txt" : "hints-text-message.txt");
        Capture cap;
        EXPECT_EQ(MAVO::Alerts::load_alert(image.path().c_str(), caption, text, kind), -1);
        EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "Alert file " + path + " does not exist")) << kind;
    }

    // A missing image-change hint shows the product's restart text instead.
    write_file(etc + "/alerts/zh_CN/mavo-restart.txt", alert("Restart", "please restart"));
    Capture cap;
    ASSERT_EQ(MAVO::Alerts::load_alert(image.path().c_str(), caption, text, 7), 0);
    EXPECT_EQ(caption, "Restart");
    EXPECT_EQ(text, "please restart");
    // For this kind the missing file is logged as an error, not a warning, even though the call
    // returns 0 with the substitute.
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "Alert file " + image / "hints-text.txt" + " does not exist"));
}

}  // namespace
