// The symbolic link pass on real files, as root, with the real /bin/mv, /bin/rm and /bin/cp. The
// profile is the fixed "/etc/.stayconf.ini", given to this test program alone by an overlay
// over /etc in the sandbox's private mount namespace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "overlay.h"
#include "sandbox.h"
#include "stayconf.h"

using pelor_test::read_file;
using pelor_test::Temp_dir;
using pelor_test::write_file;

namespace {

const std::string kProfile = BP_PROFILE_PATH;

struct Output {
    std::string out;
    std::string err;
    int status;  // the child's exit status
};

// Runs fn in a child with its standard output and error captured, as the pass runs as its
// own process.
Output run_captured(const std::function<int()>& fn)
{
    Temp_dir logs("symlink-pass-logs");
    const std::string out = logs / "out", err = logs / "err";
    const int status = pelor_test::run_in_child([&] {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0)
            return 2;
        dup2(o, 1);
        dup2(e, 2);
        const int rc = fn();
        std::fflush(stdout);
        std::fflush(stderr);
        return rc;
    });
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return {read_file(out), read_file(err), WEXITSTATUS(status)};
}

Output run_pass()
{
    return run_captured([] {
        main_save_symbolic_dir();
        return 0;
    });
}

bool is_link_to(const std::string& path, const std::string& content)
{
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n >= 0 && std::string(buf, static_cast<size_t>(n)) == content;
}

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
    if (!d)
        return names;
    while (const char* n = g_dir_read_name(d))
        names.insert(n);
    g_dir_close(d);
    return names;
}

bool exists_nofollow(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class SymlinkPass : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pelor_test::overlay_dir("/etc", "/var/run/mavo/etc-overlay", {"passwd", "group", "hosts"});
    }
    void TearDown() override { unlink(kProfile.c_str()); }

    // One symbolic definition: the link path `link` is to point to the storage path `store`.
    void profile_with(const std::string& lines) { write_file(kProfile, lines); }

    Temp_dir t{"symlink-pass"};
};

}  // namespace

TEST_F(SymlinkPass, MissingLinkPathGetsItsParentsAndTheLink)
{
    const std::string store = t / "store", link = t / "a/b/link";
    write_file(store + "/kept", "k");
    const std::string profile = "version,3\nlnk,dir," + store + "," + link + ",symbolic\nrut,del,yes\n";
    profile_with(profile);
    const Output o = run_pass();
    EXPECT_NE(o.out.find("source file [" + link + "] is not exists \n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("symlink " + link + " ok"), std::string::npos) << o.out;
    EXPECT_TRUE(is_link_to(link, store));
    EXPECT_EQ(read_file(link + "/kept"), "k");
    EXPECT_EQ(read_file(kProfile), profile);
}

TEST_F(SymlinkPass, DirectoryMovesOntoStorageAndTheStoragePathsContentIsKept)
{
    const std::string store = t / "store", link = t / "link";
    write_file(link + "/one", "1");
    write_file(link + "/sub/two", "2");
    write_file(store + "/old", "former");
    profile_with("lnk,dir," + store + "," + link + ",symbolic\n");

    const Output first = run_pass();
    EXPECT_NE(first.out.find("move force  " + link + ".bak_0  to " + store + " \n"), std::string::npos)
        << first.out << first.err;
    EXPECT_TRUE(is_link_to(link, store));
    EXPECT_EQ(read_file(store + "/one"), "1");
    EXPECT_EQ(read_file(store + "/sub/two"), "2");
    // What stood at the storage path is set aside, not removed.
    EXPECT_EQ(read_file(store + ".bak_0/old"), "former");
    EXPECT_FALSE(exists_nofollow(link + ".bak_0"));
    const std::set<std::string> after_first = names_in(t.path());
    EXPECT_EQ(after_first, (std::set<std::string>{"link", "store", "store.bak_0"}));

    const Output second = run_pass();
    EXPECT_NE(second.out.find(link + " is  already a symlink ,the target is " + store + " .\n"), std::string::npos)
        << second.out;
    EXPECT_EQ(names_in(t.path()), after_first);
    EXPECT_EQ(names_in(store), (std::set<std::string>{"one", "sub"}));
}

TEST_F(SymlinkPass, RegularFileMovesOntoStorage)
{
    const std::string store = t / "store.conf", link = t / "etc/app.conf";
    write_file(link, "settings");
    profile_with("lnk,file," + store + "," + link + ",symbolic");
    run_pass();
    EXPECT_TRUE(is_link_to(link, store));
    EXPECT_EQ(read_file(store), "settings");
    EXPECT_FALSE(exists_nofollow(store + ".bak_0"));
}

TEST_F(SymlinkPass, LinkToAnotherPlaceIsReplaced)
{
    const std::string store = t / "store", link = t / "link", other = t / "other";
    write_file(other + "/x", "x");
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    profile_with("lnk,dir," + store + "," + link + ",symbolic\n");
    run_pass();
    EXPECT_TRUE(is_link_to(link, store));
    EXPECT_EQ(read_file(other + "/x"), "x");
}

TEST_F(SymlinkPass, NamedPipeIsReportedAndLeftAlone)
{
    const std::string store = t / "store", link = t / "pipe";
    ASSERT_EQ(mkfifo(link.c_str(), 0644), 0);
    profile_with("lnk,file," + store + "," + link + ",symbolic\n");
    const Output o = run_pass();
    EXPECT_NE(o.err.find("unknow file type,cat not  build symlink \n"), std::string::npos) << o.err;
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(names_in(t.path()), (std::set<std::string>{"pipe"}));
}

TEST_F(SymlinkPass, AllSetAsideNamesTakenMovesNothing)
{
    const std::string store = t / "store", link = t / "data";
    write_file(link, "payload");
    for (int n = 0; n < 1000; ++n)
        write_file(link + ".bak_" + std::to_string(n), "");
    profile_with("lnk,file," + store + "," + link + ",symbolic\n");
    const Output o = run_pass();
    EXPECT_NE(o.err.find("can not  assign  a temp name for  " + link + " \n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("symlink " + link + " failed , the return code is -1 .\n"), std::string::npos) << o.err;
    EXPECT_EQ(read_file(link), "payload");
    EXPECT_FALSE(exists_nofollow(store));
}

TEST_F(SymlinkPass, DeletedLinesAreCarriedOutAndDropped)
{
    const std::string store = t / "store", link = t / "link";
    write_file(store + "/doc/a.txt", "A");
    ASSERT_EQ(symlink(store.c_str(), link.c_str()), 0);
    const std::string kept_link = t / "kept-link";
    ASSERT_EQ(symlink(store.c_str(), kept_link.c_str()), 0);
    profile_with("version,4\n"
                 "lnk,dir," + store + "," + link + ",symbolic|deleted\n"
                 "lnk,file,/opt/x,/opt/y,update|deleted,true,0\n"
                 "lnk,file," + store + "," + kept_link + ",symbolic,true\n"
                 "rut,del,no\n"
                 "# kept as it is\n"
                 "lnk,file,/opt/u,/opt/v,overwrite|deleted\n"
                 "shl,/a,/b,update\n");
    const Output o = run_pass();
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << o.err;
    EXPECT_EQ(read_file(link + "/doc/a.txt"), "A");
    EXPECT_EQ(read_file(store + "/doc/a.txt"), "A");
    EXPECT_NE(o.err.find("execute  ["), std::string::npos);
    EXPECT_NE(o.err.find("return code 0 \n"), std::string::npos) << o.err;
    // A six-field line gives no item: kept, and its link left as it was.
    EXPECT_TRUE(is_link_to(kept_link, store));
    EXPECT_EQ(read_file(kProfile), "version,4\n"
                                   "lnk,file," + store + "," + kept_link + ",symbolic,true\n"
                                   "rut,del,no\n"
                                   "# kept as it is\n"
                                   "shl,/a,/b,update\n");

    // The deletion is carried out once: the next pass finds nothing to do.
    const Output again = run_pass();
    EXPECT_EQ(again.err, "");
}

TEST_F(SymlinkPass, DeletedLinkWithMissingTargetOrNoLinkChangesNothing)
{
    const std::string dangling = t / "dangling", real = t / "real";
    ASSERT_EQ(symlink((t / "gone").c_str(), dangling.c_str()), 0);
    write_file(real + "/f", "f");
    profile_with("lnk,dir,/s," + dangling + ",symbolic|deleted\nlnk,dir,/s," + real + ",symbolic|deleted\n");
    const Output o = run_pass();
    EXPECT_NE(o.err.find("symlink " + dangling + " is not exist \n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("file " + real + " is not symlink \n"), std::string::npos) << o.err;
    EXPECT_TRUE(exists_nofollow(dangling));
    EXPECT_EQ(read_file(real + "/f"), "f");
    EXPECT_EQ(read_file(kProfile), "");
}

TEST_F(SymlinkPass, MissingProfileIsReported)
{
    const Output o = run_pass();
    EXPECT_EQ(o.out, "open file  [" + kProfile + "] is not exist \n");
    EXPECT_FALSE(exists_nofollow(kProfile));
}

TEST_F(SymlinkPass, RootAndEmptyPathsAreRefusedBeforeAnyCommand)
{
    const std::string victim = t / "victim";
    write_file(victim + "/f", "f");
    struct Case {
        const char* name;
        std::function<bool()> call;  // true when the call reported success
    };
    const Case cases[] = {
        {"move onto /", [&] { return main_move_file_force(victim.c_str(), "/"); }},
        {"move onto //", [&] { return main_move_file_force(victim.c_str(), "//"); }},
        {"move onto /.", [&] { return main_move_file_force(victim.c_str(), "/."); }},
        {"move onto /a/..", [&] { return main_move_file_force(victim.c_str(), "/a/.."); }},
        {"move from empty", [&] { return main_move_file_force("", victim.c_str()); }},
        {"move from /", [&] { return main_move_file_force("/", victim.c_str()); }},
        {"backup /", [] { return !main_backup_file("/").empty(); }},
        {"backup /usr/..", [] { return !main_backup_file("/usr/..").empty(); }},
        {"backup empty", [] { return !main_backup_file("").empty(); }},
        {"backup . from /", [] { return chdir("/") == 0 && !main_backup_file(".").empty(); }},
        {"restore //.", [] { main_restore_del_symlink("//."); return false; }},
        {"restore empty", [] { main_restore_del_symlink(""); return false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Output o = run_captured([&] { return c.call() ? 3 : 0; });
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.err.find("refusing the path"), std::string::npos) << o.err;
        EXPECT_EQ(read_file(victim + "/f"), "f");
    }
    EXPECT_TRUE(exists_nofollow("/usr"));
    EXPECT_TRUE(exists_nofollow("/etc/passwd"));
}

TEST_F(SymlinkPass, MoveForceSetsAsideWhatStoodAtTheTarget)
{
    const std::string from = t / "from/", to = t / "to";
    write_file(t / "from/new", "n");
    write_file(to + "/old", "o");
    const Output o = run_captured([&] { return main_move_file_force(from.c_str(), (to + "/").c_str()) ? 0 : 3; });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(to + "/new"), "n");
    EXPECT_EQ(read_file(to + ".bak_0/old"), "o");
    EXPECT_FALSE(exists_nofollow(t / "from"));
}

TEST_F(SymlinkPass, DeletedRelativeLinkIsCopiedFromWhereItPoints)
{
    // The pass runs from wherever sudo started it; a relative link points from its own
    // directory.
    write_file(t / "store/a.txt", "A");
    const std::string link = t / "rel";
    ASSERT_EQ(symlink("store", link.c_str()), 0);
    profile_with("lnk,dir,store," + link + ",symbolic|deleted\n");
    const Output o = run_captured([] {
        if (chdir("/") != 0)
            return 2;
        main_save_symbolic_dir();
        return 0;
    });
    EXPECT_EQ(o.status, 0);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << o.err;
    EXPECT_EQ(read_file(link + "/a.txt"), "A");
}
