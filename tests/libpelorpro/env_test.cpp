// Settings grammar, typed getters, one-shot readers, the provider base and the line rewrite.
#include "mavo/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <climits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mavo/debug.h"
#include "mavo/err.h"
#include "log_capture.h"
#include "sandbox.h"

namespace {

using pelor_test::read_file;
using pelor_test::Temp_dir;
using pelor_test::write_file;

using pelor_test::Log_capture;

// Keeps an unset key (nullopt) apart from a key set to nothing (an empty string), which the table
// needs: "J=" must give "" while "#F=1" must give no value. Copying into a std::string also makes
// the comparison one of text, not of pointers.
std::optional<std::string> value_of(MAVO::Environment& e, const char* key)
{
    const char* v = e.get(key);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// One settings text and the answer for one key in it; expected is nullopt where the lookup must
// return null.
struct Grammar_case {
    const char* name;
    std::string text;
    const char* key;
    std::optional<std::string> expected;
};

// With "O=" in front the line has 5000 characters. Cut to 4095, it keeps 4095 - 2 = 4093 of the
// x's, which is the length the last row expects. It must stay above grammar_cases, since globals
// of one file are initialised in order and the table copies from it.
const std::string long_value(4998, 'x');

// Each row looks at a single key, so a rule with two sides takes two rows: "\tH=1" is found under
// the key with its tab and not under the bare "H". An over-long line also ends the reading, so P
// on the line after it has no value.
const Grammar_case grammar_cases[] = {
    {"first occurrence wins", "A=1\nA=2\n", "A", "1"},
    {"blanks around key and value", "  B  =  spaced out  \n", "B", "spaced out"},
    {"one pair of quotes removed", "C=\"quoted\"\n", "C", "quoted"},
    {"single quote character kept", "D=\"\n", "D", "\""},
    {"inner quotes stay", "E=\"a\"b\"\n", "E", "a\"b"},
    {"quoted empty value", "K= \"\" \n", "K", ""},
    {"empty value", "J=\n", "J", ""},
    {"hash comment", "#F=1\n", "F", std::nullopt},
    {"colon comment", ":G=1\n", "G", std::nullopt},
    {"tab stays in the key", "\tH=1\n", "\tH", "1"},
    {"tab key is not the bare key", "\tH=1\n", "H", std::nullopt},
    {"tab stays in the value", "T=\tv\n", "T", "\tv"},
    {"line without equals", "I\nI2=ok\n", "I", std::nullopt},
    {"value holds equals", "L=a=b\n", "L", "a=b"},
    {"carriage return stays", "M=x\r\n", "M", "x\r"},
    {"last line without newline", "N=last", "N", "last"},
    {"nothing after an over-long line", std::string(5000, 'y') + "\nP=1\n", "P", std::nullopt},
    {"over-long line cut to 4095 characters", "O=" + long_value + "\n", "O", long_value.substr(0, 4093)},
};

class EnvGrammar : public ::testing::TestWithParam<Grammar_case> {};

// Runs each row through both the in-memory reader and the file reader, so a change to the grammar
// in only one of them fails here.
TEST_P(EnvGrammar, TextAndFileReadAlike)
{
    const Grammar_case& c = GetParam();
    MAVO::Env::String text(c.text.c_str());
    const std::optional<std::string>& expected = c.expected;
    EXPECT_EQ(value_of(text, c.key), expected) << c.name;

    Temp_dir dir;
    write_file(dir / "settings", c.text);
    // The file has to be written before this object is made, because File reads it on construction
    // and does not look again on a lookup.
    MAVO::Env::File file(dir / "settings");
    EXPECT_TRUE(file.exists());
    EXPECT_EQ(value_of(file, c.key), expected) << c.name;
}

// Cases are named by index because gtest allows only letters, digits and underscores in a
// parameter name, and the row names hold blanks. The row's own name appears in the failure message
// instead.
INSTANTIATE_TEST_SUITE_P(Cases, EnvGrammar, ::testing::ValuesIn(grammar_cases),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(EnvFile, MissingFileLogsEachLookupAndEmptyPathIsFatal)
{
    // Has to be in place before the lookup whose error line is counted below.
    Log_capture cap(PELOR_LOG_NOTE);
    MAVO::Env::File missing("/nonexistent/t3-settings");
    EXPECT_FALSE(missing.exists());
    EXPECT_EQ(missing.get("K"), nullptr);
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "cannot look up K, /nonexistent/t3-settings does not exist"), 1);

    // An empty path ends the process inside the constructor, so it is tried in a child. Reaching
    // the return would give status 0 and fail the check for 85.
    int st = pelor_test::run_in_child([] {
        MAVO::Env::File empty("");
        return 0;
    });
    // The exit status means something only after a normal exit; a child killed by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 85);
}

// Whether a file is there comes from its open: a directory is there (with no values), a name
// below a plain file or a link to nothing is not.
TEST(EnvFile, ThereAsItsOpenFindsIt)
{
    Temp_dir dir;
    const std::string file = dir / "settings";
    write_file(file, "A=1\n");
    // The target is never created. symlink() succeeds all the same, which leaves a link that is
    // present by name but cannot be opened.
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    // Presence and value are separate columns because a directory counts as there while holding no
    // settings.
    const struct {
        std::string path;
        bool there;
        std::optional<std::string> a;
    } cases[] = {
        {file, true, "1"},
        {dir.path(), true, std::nullopt},
        {file + "/below", false, std::nullopt},
        {dir / "dangling", false, std::nullopt},
        {dir / "absent", false, std::nullopt},
    };
    for (const auto& c : cases) {
        MAVO::Env::File f(c.path);
        EXPECT_EQ(f.exists(), c.there) << c.path;
        EXPECT_EQ(value_of(f, "A"), c.a) << c.path;
    }
}

// Sets a file's times ten seconds back: a stamp of it then proves it unchanged.
void backdate(const std::string& path)
{
    const timespec t{::time(nullptr) - 10, 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Follows one path through three states: read long after its last write, read right after a write,
// and gone. Only the first can report the file as unchanged.
TEST(EnvFile, KnowsWhetherTheFileItReadChanged)
{
    Temp_dir dir;
    const std::string path = dir / "settings";
    write_file(path, "A=1\n");
    // Without this the file would be less than a second old when read, and unchanged() would
    // answer false even though nobody touched it.
    backdate(path);
    MAVO::Env::File read(path);
    EXPECT_TRUE(read.stamp().valid);
    EXPECT_TRUE(read.unchanged());
    // Both texts are four bytes long, so size cannot reveal the rewrite; the modification time
    // moves from ten seconds ago to now.
    write_file(path, "A=2\n");  // same size: the new stamp alone tells it
    EXPECT_FALSE(read.unchanged());
    // Noticing the change does not reload anything: the object goes on answering from what it read
    // at construction.
    EXPECT_EQ(value_of(read, "A"), "1");

    // A file read within a second of its last write proves nothing yet.
    MAVO::Env::File fresh(path);
    EXPECT_EQ(value_of(fresh, "A"), "2");
    EXPECT_FALSE(fresh.unchanged());

    ::unlink(path.c_str());
    // With no file there is no valid stamp to compare, so a missing file never counts as
    // unchanged, even while it stays missing.
    MAVO::Env::File missing(path);
    EXPECT_FALSE(missing.stamp().valid);
    EXPECT_FALSE(missing.unchanged());
}

// A source with fixed answers, for the getters of the base class.
class Fixed_env : public MAVO::Environment {
public:
    explicit Fixed_env(std::map<std::string, std::string> values) : m_values(std::move(values)) {}
    const char* get(const char* key) override
    {
        // find() instead of operator[], so that asking for an unset key returns null and does not
        // add an empty entry. The returned pointer lives as long as the map entry, which is never
        // altered after construction.
        auto it = m_values.find(key);
        return it == m_values.end() ? nullptr : it->second.c_str();
    }
    void show(std::ostream&) override {}

private:
    std::map<std::string, std::string> m_values;
};

TEST(EnvGetters, TypedReads)
{
    Fixed_env e({{"EMPTY", ""},
                 {"NUM", "12abc"},
                 {"WORD", "abc"},
                 {"YES", "yes"},
                 {"CAPS", "Yes"},
                 {"NO", "no"},
                 {"ON", "on"},
                 {"OFF", "off"},
                 {"TRUE", "true"},
                 {"FALSE", "false"},
                 {"HEX", "ff"},
                 {"HEX0X", "0x1f"},
                 {"BADHEX", "zz"},
                 {"S", "text"}});
    // An empty value and an unset key look the same through get_empty and get_def, unlike through
    // get(), which returns "" for the first.
    EXPECT_EQ(e.get_empty("EMPTY"), nullptr);
    EXPECT_EQ(e.get_empty("UNSET"), nullptr);
    EXPECT_STREQ(e.get_empty("S"), "text");
    EXPECT_STREQ(e.get_def("EMPTY", "d"), "d");
    EXPECT_STREQ(e.get_def("UNSET", "d"), "d");
    EXPECT_STREQ(e.get_def("S", "d"), "text");

    // The default stands in only for an unset or empty value. Text that is set but not a number
    // does not fall back: "12abc" gives its leading 12, and "abc" gives 0, not 7.
    struct {
        const char* key;
        int def;
        int expected;
    } ints[] = {{"NUM", 7, 12}, {"WORD", 7, 0}, {"UNSET", 7, 7}, {"EMPTY", -3, -3}};
    for (auto& c : ints)
        EXPECT_EQ(e.get_int(c.key, c.def), c.expected) << c.key;

    EXPECT_EQ(e.get_str("UNSET"), "");
    EXPECT_EQ(e.get_str("EMPTY"), "");
    EXPECT_EQ(e["S"], "text");
    EXPECT_EQ(e["UNSET"], "");

    // 1 for the first word, 0 for the second and -1 for anything else. Case matters, so "Yes" is
    // neither word.
    EXPECT_EQ(e.get_3state("YES", "yes", "no"), 1);
    EXPECT_EQ(e.get_3state("NO", "yes", "no"), 0);
    EXPECT_EQ(e.get_3state("CAPS", "yes", "no"), -1);
    EXPECT_EQ(e.get_3state("UNSET", "yes", "no"), -1);

    // Each getter knows one pair of words and returns the default for everything else. "no" with
    // default true is false for get_yn, but true for get_oo and get_tf, to which the word means
    // nothing. Each default is the opposite of what the key's own word says, so a right answer
    // cannot come from the default by accident.
    struct {
        const char* key;
        bool def;
        bool yn, oo, tf;
    } bools[] = {
        {"YES", false, true, false, false},   {"CAPS", false, false, false, false}, {"NO", true, false, true, true},
        {"ON", false, false, true, false},    {"OFF", true, true, false, true},     {"TRUE", false, false, false, true},
        {"FALSE", true, true, true, false},   {"UNSET", true, true, true, true},
    };
    for (auto& c : bools) {
        EXPECT_EQ(e.get_yn(c.key, c.def), c.yn) << c.key;
        EXPECT_EQ(e.get_oo(c.key, c.def), c.oo) << c.key;
        EXPECT_EQ(e.get_tf(c.key, c.def), c.tf) << c.key;
    }

    // The 0x prefix is optional. Unlike get_int, an empty value gives 0 here and not the default;
    // only an unset key gives 5.
    EXPECT_EQ(e.get_hex("HEX", 5), 255u);
    EXPECT_EQ(e.get_hex("HEX0X", 5), 31u);
    EXPECT_EQ(e.get_hex("BADHEX", 5), 0u);
    EXPECT_EQ(e.get_hex("EMPTY", 5), 0u);
    EXPECT_EQ(e.get_hex("UNSET", 5), 5u);
}

TEST(EnvString, ShowsKeysOnlyAtInfo)
{
    MAVO::Env::String s("B=2\nA=\"x\"\n");
    // Two streams, each filled under its own capture level, so the same object is shown once below
    // info and once at info.
    std::ostringstream quiet, info;
    {
        Log_capture cap(PELOR_LOG_NOTE);
        s.show(quiet);
    }
    {
        Log_capture cap(PELOR_LOG_INFO);
        s.show(info);
    }
    EXPECT_EQ(quiet.str(), "");
    // Output is ordered by key, not by position in the text, and every value is put in quotes
    // whether or not it had them.
    EXPECT_EQ(info.str(), "A=\"x\"\nB=\"2\"\n");
}

// A provider over one fixed file, the way the per-desktop layers use the base class.
class File_provider : public MAVO::Env::Provider {
public:
    File_provider(const char* label, const std::string& path) : Provider(label, false, path) {}
    // The base class decides whether the file has to be read again, so repeated lookups on an
    // unchanged file do not parse it each time.
    int load() override
    {
        if (reload_needed())
            load_internal();
        return 0;
    }
    // An unused provider answers null to lookups and prints nothing in show(), even when its file
    // holds values.
    void mark_unused() { m_unused = true; }
};

TEST(EnvProvider, ShowFormatReadsBackAndNamesSharedFilesOnce)
{
    Temp_dir dir;
    write_file(dir / "a", "Z=last\nQ=\"a \"quoted\" one\"\nSINGLE=\"\n");
    write_file(dir / "empty", "# nothing\n");
    // Two labels over the same path: the second provider must be recognised by its file, not by
    // its label.
    File_provider a("first", dir / "a"), again("second", dir / "a"), empty("third", dir / "empty");
    File_provider unused("fourth", dir / "a");
    unused.mark_unused();

    std::ostringstream out;
    // Shared by all four calls; it is how a later provider learns that its file has already been
    // printed.
    std::set<std::string> shown;
    a.show(out, &shown);
    again.show(out, &shown);
    empty.show(out, &shown);
    unused.show(out, &shown);
    // Values are quoted without escaping. SINGLE holds one quote character and so prints as three;
    // removing one outer pair on reading gives the single quote back. The fourth provider leaves
    // no trace, not even an "already included" line.
    EXPECT_EQ(out.str(), "\n# first cache: " + dir / "a" +
                             "\n"
                             "Q=\"a \"quoted\" one\"\n"
                             "SINGLE=\"\"\"\n"
                             "Z=\"last\"\n"
                             "\n# second cache: " +
                             dir / "a" + " already included\n" + "\n# third cache: empty\n");

    // The output is itself a settings file with the same values.
    MAVO::settings_map_t back;
    // The "# ... cache" header lines read as comments, so only the three settings come back.
    MAVO::Env::parse_settings(out.str(), back);
    EXPECT_EQ(back.size(), 3u);
    EXPECT_EQ(back["Q"], "a \"quoted\" one");
    EXPECT_EQ(back["SINGLE"], "\"");
    EXPECT_EQ(unused.get("Z"), nullptr);
}

TEST(EnvProvider, ReloadsOnChangeKeepsOnLossAndHandedOutValuesStay)
{
    Temp_dir dir;
    std::string path = dir / "f";
    write_file(path, "K=old\n");
    File_provider p("file", path);
    Log_capture cap(PELOR_LOG_INFO);
    // Kept across the reload on purpose, to show that a handed-out pointer outlives the values it
    // came from.
    const char* held = p.get("K");
    ASSERT_STREQ(held, "old");
    EXPECT_GT(p.last_loaded(), 0);

    write_file(path, "K=new\nN=1\n");
    // A fixed time, far from that of the first write, marks the file as changed however quickly
    // the two writes follow each other, and gives last_loaded() an exact number to match. The
    // access time is left alone.
    struct timespec times[2] = {{0, UTIME_OMIT}, {123456789, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_STREQ(p.get("K"), "new");
    EXPECT_STREQ(p.get("N"), "1");
    EXPECT_EQ(p.last_loaded(), 123456789);
    // Two lookups followed the change, but only the first of them reloaded the file.
    EXPECT_EQ(cap.count(PELOR_LOG_INFO, "Reloading " + path), 1);
    EXPECT_STREQ(held, "old");  // still readable after the reload

    unlink(path.c_str());
    EXPECT_STREQ(p.get("K"), "new");  // a vanished file keeps its values
}

struct Replace_case {
    const char* name;
    std::string before;
    std::string key, value;
    int rc;
    std::string after;  // equal to before when rc != 0
};

// A refused row leaves "after" empty, since the file is then compared with "before". Values are
// wrapped in quotes without escaping: x="y" is stored as "x="y"", and a reader removing the outer
// pair gets x="y" back. The NUL row passes its length, because a plain literal would end at the
// NUL.
const Replace_case replace_cases[] = {
    {"replaces the key's line", "A=1\nB=2\n", "B", "x", 0, "A=1\nB=\"x\"\n"},
    {"appends a new key", "A=1\n", "C", "3", 0, "A=1\nC=\"3\"\n"},
    {"appends to an empty file", "", "C", "3", 0, "C=\"3\"\n"},
    {"only the first line of a key", "K=1\nK=2\n", "K", "9", 0, "K=\"9\"\nK=2\n"},
    {"a longer key is another key", "KEYLONG=1\n", "KEY", "v", 0, "KEYLONG=1\nKEY=\"v\"\n"},
    {"the line readers take, blanks and all", "A = 1\nA=2\n", "A", "v", 0, "A=\"v\"\nA=2\n"},
    {"comment lines stay", "#A=1\n", "A", "v", 0, "#A=1\nA=\"v\"\n"},
    {"value may hold quotes and equals", "A=1\n", "A", "x=\"y\"", 0, "A=\"x=\"y\"\"\n"},
    {"last line without newline", "A=1\nB=2", "A", "v", -22, ""},
    {"over-long line", std::string(5000, 'z') + "\n", "A", "v", -22, ""},
    {"value with a line end", "A=1\n", "A", "x\nEVIL=1", -22, ""},
    {"value with a carriage return", "A=1\n", "A", "x\r", -22, ""},
    {"value with NUL", "A=1\n", "A", std::string("x\0y", 3), -22, ""},
    {"empty key", "A=1\n", "", "v", -22, ""},
    {"key with equals", "A=1\n", "A=B", "v", -22, ""},
    {"key with a blank", "A=1\n", "A B", "v", -22, ""},
    {"key with a line end", "A=1\n", "A\nB", "v", -22, ""},
    // The readers take " #K=1" as key "#K", but a line written as "#K=..." is a comment.
    {"key that would start a comment", " #K=1\n", "#K", "v", -22, ""},
    {"key that would start a skipped line", " :K=1\n", ":K", "v", -22, ""},
};

class EnvReplaceInFile : public ::testing::TestWithParam<Replace_case> {};

TEST_P(EnvReplaceInFile, RewritesOneLineOrLeavesTheFile)
{
    const Replace_case& c = GetParam();
    Temp_dir dir;
    std::string path = dir / "settings.local";
    write_file(path, c.before, 0600);
    EXPECT_EQ(MAVO::Env::replace_in_file(path, c.key, c.value), c.rc) << c.name;
    // A refusal must leave the file byte for byte as it was, not partly rewritten.
    EXPECT_EQ(read_file(path), c.rc == 0 ? c.after : c.before) << c.name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;  // the file keeps its permission bits

    // No scratch file is left behind.
    int entries = 0;
    // Skipping names with a leading dot drops the "." and ".." entries, so only settings.local
    // should be counted. If the directory cannot be opened the count stays 0 and the check below
    // fails.
    if (DIR* d = opendir(dir.path().c_str())) {
        while (struct dirent* e = readdir(d))
            entries += e->d_name[0] != '.';
        closedir(d);
    }
    EXPECT_EQ(entries, 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvReplaceInFile, ::testing::ValuesIn(replace_cases),
                         [](const auto& info) { return std::to_string(info.index); });

// Root edits desktops' files in directories the service account can write.
TEST(EnvReplaceInFile, SettingsEndTheOwnersAloneAndLinksAreRefused)
{
    Temp_dir dir;
    const uid_t svc = pelor_test::service_uid();
    struct Case {
        const char* name;
        mode_t before, after;
    } cases[] = {
        {"settings.local", 0644, 0600},         // may hold a user disk's pass phrase
        {"settings.local.policy", 0640, 0600},
        {"settings.local.x", 0600, 0600},
        {".session-info", 0644, 0644},          // no secret: its readers keep their access
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        write_file(path, "A=1\n", c.before);
        // chmod() ignores the umask, so the starting mode is exactly the one in the table.
        ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        // Giving a file to another user needs root, so this test has to run with root's rights, as
        // it does in the sandbox.
        ASSERT_EQ(chown(path.c_str(), svc, svc), 0);
        EXPECT_EQ(MAVO::Env::replace_in_file(path, "A", "2"), 0) << c.name;
        EXPECT_EQ(read_file(path), "A=\"2\"\n") << c.name;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
        // The rewrite runs as root, yet the file must still belong to the service account
        // afterwards, or that account would lose access to a file of mode 0600.
        EXPECT_EQ(st.st_uid, svc) << c.name;
        EXPECT_EQ(st.st_gid, svc) << c.name;
    }

    // A link planted at the name: refused, its target neither read into the file nor changed.
    const std::string secret = dir / "secret";
    write_file(secret, "ROOT_ONLY=1\n", 0600);
    const std::string link = dir / "linked/settings.local";
    ASSERT_EQ(mkdir((dir / "linked").c_str(), 0755), 0);
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    Log_capture cap(PELOR_LOG_NOTE);
    EXPECT_EQ(MAVO::Env::replace_in_file(link, "A", "2"), -PELOR_ERR_SESS_READ);
    EXPECT_EQ(read_file(secret), "ROOT_ONLY=1\n");
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Still root's: neither the owner nor the mode of the link's target was touched by way of the
    // link.
    EXPECT_EQ(st.st_uid, 0u);
    // lstat() looks at the link itself, where stat() would follow it; the refused call must not
    // have put a regular file in its place.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    DIR* d = opendir((dir / "linked").c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (struct dirent* e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 1);  // no scratch left
}

// A file that cannot be opened gives the same error code as a refused link; here the log line
// names the failed open as well.
TEST(EnvReplaceInFile, MissingFileIs41)
{
    Log_capture cap(PELOR_LOG_NOTE);
    EXPECT_EQ(MAVO::Env::replace_in_file("/nonexistent/t3-settings", "A", "1"), -PELOR_ERR_SESS_READ);
    EXPECT_EQ(cap.count(PELOR_LOG_ERR, "fopen /nonexistent/t3-settings failed: "), 1);
}

TEST(EnvVersion, TimesOneHundred)
{
    // Null, text without a number, "nan", zero and negative numbers all give the fallback 450.
    // Parsing stops at the first character that does not fit, so "6.7.1" is read as 6.7 and gives
    // 670. Values too large for an int, such as "4E62" or "inf", are capped at INT_MAX.
    struct {
        const char* text;
        int expected;
    } cases[] = {{nullptr, 450}, {"4.62", 462}, {"5", 500}, {"-1", 450}, {"0", 450}, {"abc", 450}, {"6.7.1", 670},
                 {"4E62", INT_MAX}, {"inf", INT_MAX}, {"nan", 450}};
    // The message needs its own null check, because streaming a null char pointer is undefined.
    for (auto& c : cases)
        EXPECT_EQ(pelor_env_version(c.text), c.expected) << (c.text ? c.text : "null");
}

TEST(EnvHelpers, TextAndFileTests)
{
    EXPECT_TRUE(MAVO::starts_with("r510.3", "r510."));
    EXPECT_FALSE(MAVO::starts_with("r51", "r510."));
    EXPECT_TRUE(MAVO::starts_with("x", ""));
    EXPECT_TRUE(MAVO::file_exists("/"));
    EXPECT_FALSE(MAVO::file_exists("/nonexistent/t3"));
    // Interned values are shared and stable.
    const char* a = MAVO::Env::intern("value");
    // Compares addresses, not text. The second string is put together at run time, so equal
    // literals merged by the compiler cannot make this pass.
    EXPECT_EQ(a, MAVO::Env::intern(std::string("val") + "ue"));
}

}  // namespace
