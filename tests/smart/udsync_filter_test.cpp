// Which documents take part in a sync: the rule text as a case table of decisions, the rules
// that are refused, and the text forms that both ends write into their detailed logs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log_capture.h"
#include "mavo/smart_udsync_filter.h"

using MAVO::Smart::User_data::Filter;
using MAVO::Smart::User_data::glob_to_regex;
using MAVO::Smart::User_data::Udsync_filter;
using MAVO::Smart::User_data::Udsync_size;

namespace {

const std::string junk = "exclude|*|*.tmp;~*|*";
const std::string big = "exclude|*|*|>100M";
const std::string mp3 = "include|Music|*.mp3|*||exclude|*|*.mp3|*";

struct Case {
    std::string configured;
    std::string directory;
    std::string name;
    size_t size;
    bool included;
};

TEST(UdsyncFilter, DecisionsOfTheBuiltInAndConfiguredRules)
{
    const Case cases[] = {
        // Recycle bins: at the top and below it, "$RECYCLE.BIN" at any depth.
        {"", "RECYCLER/", "a.doc", 10, false},
        {"", "RECYCLER/sub/", "a.doc", 10, false},
        {"", "$RECYCLE.BIN/", "a.doc", 10, false},
        {"", "a/b/$RECYCLE.BIN/", "x", 10, false},
        {"", "a/b/$RECYCLE.BIN/c/", "x", 10, false},
        {"", "./", "RECYCLER.txt", 10, true},
        {"", "a/RECYCLER/", "x", 10, true},
        {"", "RECYCLERS/", "x", 10, true},
        {"", "./", "plain.doc", 10, true},
        // Junk names in every directory.
        {junk, "./", "x.tmp", 1, false},
        {junk, "a/b/", "~lock.doc", 1, false},
        {junk, "./", "x.tmp.doc", 1, true},
        {junk, "./", "a~b", 1, true},
        // Greater than 100 MiB: 102400 KiB exactly stays in, one KiB above goes.
        {big, "./", "f", 102400ul * 1024, true},
        {big, "./", "f", 102400ul * 1024 + 1023, true},
        {big, "./", "f", 102401ul * 1024, false},
        // Less than 1 KiB: 0 to 1023 bytes.
        {"exclude|*|*|<1K", "./", "f", 0, false},
        {"exclude|*|*|<1K", "./", "f", 1023, false},
        {"exclude|*|*|<1K", "./", "f", 1024, true},
        // An include before an exclude of the same names.
        {mp3, "Music/", "a.mp3", 5, true},
        {mp3, "Music/Live/", "a.mp3", 5, true},
        {mp3, "Other/", "a.mp3", 5, false},
        {mp3, "./", "a.mp3", 5, false},
        {mp3, "MusicBox/", "a.mp3", 5, false},
        {mp3, "Music/", "a.mp3x", 5, true},
        // "?" is a literal question mark, "+" keeps its expression meaning.
        {"exclude|*|report?.doc|*", "./", "report?.doc", 1, false},
        {"exclude|*|report?.doc|*", "./", "report1.doc", 1, true},
        {"exclude|*|reportX.doc|*", "./", "reportXdoc", 1, true},
        {"exclude|*|a+.log|*", "./", "aaa.log", 1, false},
        // A backslash stands for a directory separator.
        {"exclude|a\\b|*|*", "a/b/", "x", 1, false},
        // Configured text ending in "||" makes no empty rule.
        {junk + "||", "./", "x.tmp", 1, false},
    };
    for (const auto& c : cases) {
        pelor_test::Log_capture log;
        Filter rules(c.configured, nullptr);
        EXPECT_EQ(rules.disposition(c.directory, c.name, c.size), c.included)
            << "'" << c.configured << "' " << c.directory << c.name << " " << c.size;
        EXPECT_FALSE(log.has(PELOR_LOG_ERR, "invalid filter")) << c.configured;
    }
}

TEST(UdsyncFilter, InvalidRulesAreLoggedAndDroppedWhileTheOthersStay)
{
    struct Bad {
        std::string rule;
        const char* line;  // the error besides "invalid filter: <rule>"
    } cases[] = {
        {"exclude|*|*.tmp", nullptr},
        {"exclude|*|*|>0M", "invalid size selector '0M'"},
        {"exclude|*|*|>10T", "invalid size argument '>10T'"},
        {"exclude|*|*|=10K", "invalid size selector '=10K'"},
        // 4096 GiB is 2^32 KiB: refused, not wrapped into "any size".
        {"exclude|*|*|>4096G", "invalid size selector '4096G'"},
        {"exclude|*|*|>99999999999999999999K", "invalid size selector '99999999999999999999K'"},
        {"exclude|a{2,1}|*|*", "Failed to compile pattern: [^(a{2,1})/]"},
        // Repetitions of repetitions and large counts would exhaust memory in the compiler.
        {"exclude|*" + std::string(40, '+') + "|*|*", "Failed to compile pattern: [^(.*++++"},
        {"exclude|*|a{2}{3}|*", "Failed to compile pattern: [^(a{2}{3})$]"},
        {"exclude|*|a{300}|*", "Failed to compile pattern: [^(a{300})$]"},
    };
    for (const auto& c : cases) {
        pelor_test::Log_capture log;
        Filter rules(c.rule + "||" + junk, nullptr);
        EXPECT_EQ(log.count(PELOR_LOG_ERR, "invalid filter: " + c.rule), 1) << c.rule;
        if (c.line) {
            EXPECT_TRUE(log.has(PELOR_LOG_ERR, c.line)) << c.rule;
        }
        EXPECT_EQ(rules.size(), 2u) << c.rule;
        EXPECT_FALSE(rules.valid()) << c.rule;
        EXPECT_TRUE(rules.disposition("./", "big", 1ul << 40)) << c.rule;
        EXPECT_FALSE(rules.disposition("./", "x.tmp", 1)) << c.rule;
    }
    // An empty rule between two separators.
    pelor_test::Log_capture log;
    Filter rules(junk + "||||" + big, nullptr);
    EXPECT_EQ(log.exact(PELOR_LOG_ERR, "invalid filter: "), 1);
    EXPECT_EQ(rules.size(), 3u);
    EXPECT_FALSE(rules.valid());
    // Single repetitions stay what they are.
    Filter counted("exclude|*|a{2,3}b+.log|*", nullptr);
    EXPECT_EQ(counted.size(), 2u);
    EXPECT_TRUE(counted.valid());
    EXPECT_FALSE(counted.disposition("./", "aaabbb.log", 1));
    EXPECT_TRUE(counted.disposition("./", "ab.log", 1));
    // Just below the limit: 4095 GiB is a valid selector.
    Udsync_size s;
    EXPECT_EQ(s.parse(">4095G"), 0);
    EXPECT_EQ(std::string(s), ">4293918720KB");
}

TEST(UdsyncFilter, TextFormsAndTheRuleBlock)
{
    const std::pair<std::string, std::string> globs[] = {
        {"*", ".*"},
        {"a\\b", "a/b"},
        {"$(x).<y>?[z]^", "\\$\\(x\\)\\.\\<y\\>\\?\\[z\\]\\^"},
        {"a+{2}|b", "a+{2}|b"},
    };
    for (auto& [glob, re] : globs)
        EXPECT_EQ(glob_to_regex(glob), re) << glob;

    EXPECT_EQ(std::string(Udsync_filter("include|Music;Video|*.mp3;*.ogg|<1K")),
              "Include | Music;Video | *.mp3;*.ogg | <1KB ||");
    EXPECT_EQ(std::string(Udsync_filter("skip|*|*|>2g|ignored")), "Exclude | * | * | >2097152KB ||");
    EXPECT_EQ(std::string(Udsync_filter("exclude|*|*|*")), "Exclude | * | * | any size ||");

    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    {
        Filter rules(big, fp);
        EXPECT_EQ(std::string(rules),
                  "Exclude | RECYCLER;*RECYCLE.BIN | * | any size || || Exclude | * | * | >102400KB || || ");
        rules.show();
        rules.disposition("a/", "f", 5);
        rules.disposition("RECYCLER/", "f", 5);
    }
    fclose(fp);
    EXPECT_EQ(std::string(buf, len),
              "\n----------------------- FILTERS ----------------------------\n"
              "Exclude | RECYCLER;*RECYCLE.BIN | * | any size ||\n"
              "Exclude | * | * | >102400KB ||\n"
              "\n"
              "* include a///f size=5 based on implicit inclusion\n"
              "* exclude RECYCLER///f size=5 based on rule='Exclude | RECYCLER;*RECYCLE.BIN | * | any size ||'\n");
    free(buf);
}

TEST(UdsyncFilter, VerboseMatchLinesNameTheFailedTest)
{
    pelor_test::Log_capture log(PELOR_LOG_VERBOSE);
    Udsync_filter rule("exclude|a|*.tmp|>1K");
    ASSERT_TRUE(rule.is_valid());
    EXPECT_FALSE(rule.matches("b/", "x.tmp", 4096));
    EXPECT_FALSE(rule.matches("a/", "x.doc", 4096));
    EXPECT_FALSE(rule.matches("a/", "x.tmp", 10));
    EXPECT_TRUE(rule.matches("a/", "x.tmp", 4096));
    const std::string text = "Exclude | a | *.tmp | >1KB ||";
    EXPECT_TRUE(log.has("b/x.tmp does not match " + text + ", path mismatch"));
    EXPECT_TRUE(log.has("a/x.doc does not match " + text + ", basename mismatch"));
    EXPECT_TRUE(log.has("a/x.tmp does not match " + text + ", size mismatch"));
    EXPECT_TRUE(log.has("a/x.tmp matches " + text));
    EXPECT_TRUE(log.has(PELOR_LOG_INFO, "compiled pattern: [^(a)/]"));
}

}  // namespace
