// The flat desktop directory backup on real trees in the sandbox: where each file lands with
// and without a data home, cleaning, the delta image, exclusions, a failing copy and the
// required options.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <gtest/gtest.h>

#include "util_fixture.h"

using namespace util_test;
namespace fs = std::filesystem;

namespace {

// The names of the regular files directly in dir.
std::set<std::string> files_in(const std::string& dir)
{
    // A path that cannot be opened gives an empty set instead of an exception, because the
    // error_code form of directory_iterator then yields an iterator at its end. A missing
    // destination therefore shows up as a set mismatch in the caller's check.
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file())
            out.insert(e.path().filename());
    return out;
}

// Each test gets its own source and destination directory. make_desktop fills the source, args
// builds the tool's command line from it, and files_in reads back what arrived.
class Backup : public Util_test {
protected:
    void make_desktop()
    {
        // Each file's content holds its own name, so a later read can tell a fresh copy from an
        // old file or from a copy of another one.
        for (const char* n : {"GUEST.IMG", "USER.IMG", "DELTA.IMG", "DELTA_SNAPSHOT.IMG", "USER_SNAPSHOT.IMG",
                              "settings.pelor", "pelor.txt", "pelor.txt.1"})
            write_file(m_src / std::string(n), std::string("content of ") + n);
        // A file one level down shows that the backup does not descend: the first test checks that
        // no sub directory appears in the destination.
        write_file(m_src / "sub/inner.txt", "not copied");
    }
    // The three yes/no choices are passed as plain text, so a test can also hand over a word that
    // is neither.
    std::vector<std::string> args(const std::string& dest, const std::string& combine, const std::string& clean,
                                  const std::string& delta, const std::string& exclude = "")
    {
        std::vector<std::string> a = {"--backup-vm-directory", "--sourcepath", m_src.path(), "--destinationpath", dest,
                                      "--needcombine", combine, "--needclean", clean, "--needdelta", delta};
        // An empty exclude leaves the switch out altogether; the tool is not given an empty value.
        if (!exclude.empty())
            a.insert(a.end(), {"--excludeFiles", exclude});
        return a;
    }
    pelor_test::Temp_dir m_src{"backup-src"};
    pelor_test::Temp_dir m_dest{"backup-dest"};
};

TEST_F(Backup, FilesLandFlatWhereTheirKindBelongs)
{
    make_desktop();
    // The two snapshot images are in no expected set of this file, so they must stay behind even
    // when the delta image is asked for.
    const std::set<std::string> all_but_delta = {"GUEST.IMG", "USER.IMG", "settings.pelor", "pelor.txt", "pelor.txt.1"};
    struct Case {
        const char* what;
        const char* delta;
        const char* exclude;
        std::set<std::string> want;
    } cases[] = {
        {"no delta", "no", "", all_but_delta},
        {"delta", "yes", "", {"GUEST.IMG", "USER.IMG", "DELTA.IMG", "settings.pelor", "pelor.txt", "pelor.txt.1"}},
        {"excluded with its comma", "no", "settings.pelor,USER.IMG,", {"GUEST.IMG", "pelor.txt", "pelor.txt.1"}},
        {"a name without its comma excludes nothing", "no", "USER.IMG", all_but_delta},
    };
    // Every case writes to a directory of its own, d0, d1 and so on. With a shared one, files left
    // by an earlier case would be counted in the next set.
    int n = 0;
    for (auto& c : cases) {
        const std::string dest = m_dest / ("d" + std::to_string(n++));
        Util_run r = util(args(dest, "no", "no", c.delta, c.exclude));
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        // The whole set is compared, so an extra file fails the case just as a missing one does.
        EXPECT_EQ(files_in(dest), c.want) << c.what;
        EXPECT_FALSE(fs::exists(dest + "/sub")) << c.what;
        // GUEST.IMG is in every expected set, which makes it the one file whose content can be
        // checked in all cases.
        EXPECT_EQ(read_file(dest + "/GUEST.IMG"), "content of GUEST.IMG");
    }
    // An exclusion is also reported on standard error, naming the file that was passed over.
    Util_run r = util(args(m_dest / "x", "no", "no", "no", "USER.IMG,"));
    EXPECT_TRUE(has(r.err, "will not copy backup file USER.IMG")) << r.err;
}

TEST_F(Backup, CombineSendsTheUsersDataToTheDataHome)
{
    make_desktop();
    const std::string home = pelor_test::service_home();
    // The data home is a sibling of the service home: the last path component is cut off and
    // replaced. A home of /x/home gives /x/userdata, which matches the bare name userdata in the
    // settings below.
    const std::string data_home = home.substr(0, home.rfind('/')) + "/userdata";
    for (bool log_as_data : {false, true}) {
        // The settings are written anew in each pass and before the tool starts, so the second
        // pass differs from the first only by the log switch.
        pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=INFO\nPELOR_USER_DATA_HOME=userdata\n" +
                                           std::string(log_as_data ? "PELOR_USER_LOG_AS_DATA=yes\n" : ""));
        // With combine on, the destination is taken relative to a home even though it starts with
        // a slash: /bk is looked for as home + /bk below. The two passes use different names so
        // that their files do not mix.
        const std::string dest = log_as_data ? "/bk-log" : "/bk";
        Util_run r = util(args(dest, "yes", "no", "yes"));
        ASSERT_EQ(r.status, 0) << r.err;
        // Only the log files change sides. With the log switch on, the data home expects four
        // files and the home two; with it off, two and four.
        std::set<std::string> data = {"USER.IMG", "DELTA.IMG"}, rest = {"GUEST.IMG", "settings.pelor"};
        (log_as_data ? data : rest).insert({"pelor.txt", "pelor.txt.1"});
        // Exact sets on both sides also prove that no file is copied to both places.
        EXPECT_EQ(files_in(data_home + dest), data) << log_as_data;
        EXPECT_EQ(files_in(home + dest), rest) << log_as_data;
    }
    // Without a data home everything goes under the home.
    pelor_test::write_service_settings("PELOR_DBG_MOD_ALL=INFO\n");
    Util_run r = util(args("/bk-flat", "yes", "no", "no"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The delta image is absent here because this run passes no for it, not because the data home
    // is gone.
    EXPECT_EQ(files_in(home + "/bk-flat"),
              (std::set<std::string>{"GUEST.IMG", "USER.IMG", "settings.pelor", "pelor.txt", "pelor.txt.1"}));
}

TEST_F(Backup, CleanRemovesOldFilesButKeepsBackupsInProgressAndDirectories)
{
    make_desktop();
    const std::string dest = m_dest / "clean";
    // Three kinds of old file: one with no counterpart in the source, one with .tmpbackup. in its
    // name, and one that the backup itself will write again.
    for (const char* n : {"old.img", "x.tmpbackup.part", "GUEST.IMG"})
        write_file(dest + "/" + n, "old");
    write_file(dest + "/keep/inner", "old");
    // The link points to a file outside the destination, so cleaning has to remove the link itself
    // and leave its target alone.
    symlink("/etc/passwd", (dest + "/link").c_str());
    // Without clean the old files stay and the copies overwrite theirs.
    Util_run keep = util(args(dest, "no", "maybe", "no"));
    // The clean value was "maybe" in this run: a word other than yes must not trigger the
    // cleaning.
    ASSERT_EQ(keep.status, 0) << keep.err;
    EXPECT_TRUE(fs::exists(dest + "/old.img"));
    EXPECT_EQ(read_file(dest + "/GUEST.IMG"), "content of GUEST.IMG");

    // This run works on the directory as the first one left it, so the old files are still there
    // to be cleaned.
    Util_run r = util(args(dest, "no", "yes", "no"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dest + "/old.img"));
    // is_symlink looks at the link itself and does not follow it to its target.
    EXPECT_FALSE(fs::is_symlink(dest + "/link"));
    EXPECT_TRUE(fs::exists(dest + "/x.tmpbackup.part"));
    EXPECT_TRUE(fs::exists(dest + "/keep/inner"));
    EXPECT_TRUE(has(r.err, "will unlink file " + dest + "/old.img")) << r.err;
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(Backup, AFailingCopyStopsWithEarlierCopiesKept)
{
    write_file(m_src / "a.img", "a");
    write_file(m_src / "b.img", "b");
    // A directory in the way of one target makes exactly that copy fail.
    const std::string dest = m_dest / "fail";
    // A run without the obstacle comes first, so the later failure can only be due to the
    // directory put in the way.
    Util_run first = util(args(dest, "no", "no", "no"));
    ASSERT_EQ(first.status, 0) << first.err;
    fs::remove_all(dest);
    // This also creates the destination again after remove_all. The blocker inside keeps b.img
    // from being an empty directory that a simple rmdir could clear away.
    fs::create_directories(dest + "/b.img/blocker");
    Util_run r = util(args(dest, "no", "no", "no"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "failed to copy backup file " + m_src.path() + "/b.img")) << r.err;
    // Directory order decides what came before: whatever was copied first is still there.
    if (has(r.err, "copied backup file " + m_src.path() + "/a.img")) {
        // This check is conditional because b.img may be reached first, and then a.img need not
        // have been copied at all.
        EXPECT_EQ(read_file(dest + "/a.img"), "a");
    }

    Util_run missing_source = util({"--backup-vm-directory", "--sourcepath", "/nonexistent", "--destinationpath",
                                    dest, "--needcombine", "no", "--needclean", "no", "--needdelta", "no"});
    // A source that cannot be opened gives 1, like a failed copy; 20 is kept for a missing option.
    EXPECT_EQ(missing_source.status, 1);
    EXPECT_TRUE(has(missing_source.err, "failed to open directory /nonexistent"));
}

TEST_F(Backup, MissingOptionsAreNamedInOrder)
{
    const std::vector<std::pair<std::string, std::string>> all = {
        {"--sourcepath", m_src.path()}, {"--destinationpath", m_dest / "m"}, {"--needcombine", "no"},
        {"--needclean", "no"},          {"--needdelta", "no"}};
    // Each pass leaves out exactly one option and passes the other four. With missing at 2, for
    // example, everything but --needcombine is given and the message must name --needcombine.
    for (size_t missing = 0; missing < all.size(); ++missing) {
        std::vector<std::string> a = {"--backup-vm-directory"};
        for (size_t i = 0; i < all.size(); ++i)
            if (i != missing)
                a.insert(a.end(), {all[i].first, all[i].second});
        Util_run r = util(a);
        EXPECT_EQ(r.status, 20) << all[missing].first;
        EXPECT_TRUE(has(r.err, "error: operation requires " + all[missing].first)) << r.err;
    }
    // Four of the five runs did name this destination, so its absence shows that the options are
    // checked before anything is created.
    EXPECT_FALSE(fs::exists(m_dest / "m"));
}

}  // namespace
