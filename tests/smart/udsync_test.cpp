// The records and the local side of a sync run: backup generations and conflict copies when a
// document is replaced, the walk over the documents directory, the detailed log's rotation and
// writers, and the names on the wire.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "log_capture.h"
#include "mavo/file.h"
#include "mavo/host.h"
#include "mavo/smart_socket.h"
#include "mavo/smart_udsync.h"
#include "sandbox.h"

using namespace MAVO::Smart::User_data;

namespace {

// A documents directory "docs" inside a fresh directory, the current directory meanwhile.
class UdsyncEndpoint : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((m_dir / "docs").c_str(), 0755), 0);
        ASSERT_EQ(chdir((m_dir / "docs").c_str()), 0);
        m_endpoint.m_backup_copies = 2;
    }
    // A complete received file beside the documents directory.
    std::string received(const std::string& content)
    {
        std::string path = m_dir / ("upl." + std::to_string(++m_n));
        pelor_test::write_file(path, content);
        return path;
    }
    std::string at(const std::string& rel) { return pelor_test::try_read_file(m_dir / rel).value_or("<none>"); }

    pelor_test::Temp_dir m_dir{"udsync"};
    MAVO::Sys::Save_current_directory m_cwd;
    MAVO::Smart::Socket m_socket;
    Endpoint m_endpoint{m_socket};
    int m_n = 0;
};

TEST_F(UdsyncEndpoint, ReplacementsShiftBackupGenerations)
{
    ASSERT_EQ(mkdir("a", 0755), 0);
    for (const char* v : {"A", "B", "C", "D"})
        ASSERT_EQ(m_endpoint.replace(received(v), "a/x.doc", false, 1700000000), 0) << v;
    EXPECT_EQ(at("docs/a/x.doc"), "D");
    EXPECT_EQ(at("Sync.1/a/x.doc"), "C");
    EXPECT_EQ(at("Sync.2/a/x.doc"), "B");
    EXPECT_EQ(at("Sync.3/a/x.doc"), "<none>");
    struct stat st;
    ASSERT_EQ(::stat("a/x.doc", &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);

    // No copies kept: the old version is simply gone.
    m_endpoint.m_backup_copies = 0;
    ASSERT_EQ(m_endpoint.replace(received("E"), "a/x.doc", false, 1700000000), 0);
    EXPECT_EQ(at("docs/a/x.doc"), "E");
    EXPECT_EQ(at("Sync.1/a/x.doc"), "C");
}

TEST_F(UdsyncEndpoint, ConflictsMoveThePresentCopyAsideWithoutAGeneration)
{
    pelor_test::write_file("x.doc", "mine");
    ASSERT_EQ(m_endpoint.replace(received("theirs"), "x.doc", true, 1700000000), 0);
    EXPECT_EQ(at("docs/x.doc"), "theirs");
    EXPECT_EQ(at("Sync.conflict/x.doc"), "mine");
    EXPECT_EQ(at("Sync.1/x.doc"), "<none>");
    // A later conflict overwrites the earlier copy.
    ASSERT_EQ(m_endpoint.replace(received("third"), "x.doc", true, 1700000000), 0);
    EXPECT_EQ(at("Sync.conflict/x.doc"), "theirs");
    // A conflict for a document that is not here (yet) just places it.
    ASSERT_EQ(m_endpoint.replace(received("new"), "n.doc", true, 1700000000), 0);
    EXPECT_EQ(at("docs/n.doc"), "new");
}

TEST_F(UdsyncEndpoint, ReplaceWithoutTimeAndFailures)
{
    pelor_test::Log_capture log;
    time_t before = time(nullptr);
    ASSERT_EQ(m_endpoint.replace(received("v"), "x.doc", false, 0), 0);
    struct stat st;
    ASSERT_EQ(::stat("x.doc", &st), 0);
    EXPECT_GE(st.st_mtime, before - 1);
    EXPECT_EQ(log.count(PELOR_LOG_ERR, "ts is 0 in int MAVO::Smart::User_data::Endpoint::replace(const std::string&, "
                                       "const std::string&, bool, time_t)"),
              1);

    // The received file cannot be placed: -1, it stays for its owner to remove.
    std::string r = received("w");
    ASSERT_EQ(mkdir("dir.doc", 0755), 0);
    pelor_test::write_file("dir.doc/inner", "i");
    m_endpoint.m_backup_copies = 0;
    EXPECT_EQ(m_endpoint.replace(r, "dir.doc", false, 1), -1);
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "rename(" + r + ", dir.doc failed: "));
    EXPECT_EQ(access(r.c_str(), F_OK), 0);
}

TEST_F(UdsyncEndpoint, WalkSkipsLinksAndHandsDirectoryPartsToTheRules)
{
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("a/b", 0755), 0);
    ASSERT_EQ(mkdir((m_dir / "outside").c_str(), 0755), 0);
    pelor_test::write_file(m_dir / "outside/secret", "s");
    pelor_test::write_file("top.doc", "t");
    pelor_test::write_file("a/b/deep.doc", "dd");
    pelor_test::write_file("a/b/skip.tmp", "x");
    ASSERT_EQ(symlink((m_dir / "outside").c_str(), "a/out"), 0);
    ASSERT_EQ(symlink("top.doc", "link.doc"), 0);
    ASSERT_EQ(mkfifo("pipe", 0644), 0);

    std::string log_path = m_dir / "log.txt";
    ASSERT_EQ(m_endpoint.log_init("alice", "docs", log_path, 1), 0);
    Filter rules("exclude|*|*.tmp|*", m_endpoint.get_fp());
    std::vector<std::string> paths;
    EXPECT_EQ(m_endpoint.enumerate_user_files("Server", paths, rules), 0);
    m_endpoint.log_close();
    // A directory's files come before its subdirectories.
    EXPECT_EQ(paths, (std::vector<std::string>{"top.doc", "a/b/deep.doc"}));
    std::string text = pelor_test::read_file(log_path);
    EXPECT_NE(text.find("\nServer enumerates local files:\n"
                        "* include .///top.doc size=1 based on implicit inclusion\n"
                        "* include a/b///deep.doc size=2 based on implicit inclusion\n"
                        "* exclude a/b///skip.tmp size=1 based on rule='Exclude | * | *.tmp | any size ||'\n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

// The client takes its walk while the server works and judges it afterwards: the same files,
// the same detailed lines, and lstat's answers for paths the walk did or did not reach.
TEST_F(UdsyncEndpoint, WalkTakenEarlyJudgesLikeTheWalk)
{
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("a/b", 0755), 0);
    ASSERT_EQ(mkdir("z", 0755), 0);
    ASSERT_EQ(mkdir((m_dir / "outside").c_str(), 0755), 0);
    pelor_test::write_file(m_dir / "outside/secret", "s");
    for (const char* f : {"top.doc", "a/one.doc", "a/b/deep.doc", "a/b/skip.tmp", "z/last.doc", "~lock"})
        pelor_test::write_file(f, f);
    ASSERT_EQ(symlink((m_dir / "outside").c_str(), "a/out"), 0);
    ASSERT_EQ(symlink("top.doc", "link.doc"), 0);
    ASSERT_EQ(mkfifo("pipe", 0644), 0);

    auto walk = [&](const std::string& log_path, bool early) {
        EXPECT_EQ(m_endpoint.log_init("alice", "docs", log_path, 1), 0);
        Filter rules("exclude|*|*.tmp;~*|*", m_endpoint.get_fp());
        std::vector<std::string> paths;
        if (early) {
            Tree_scan scan;
            scan.scan();
            std::vector<const Tree_scan::Entry*> picked;
            m_endpoint.enumerate_scanned("Client", scan, picked, rules);
            for (auto* e : picked) {
                paths.push_back(e->path);
                EXPECT_EQ(e->stat_errno, 0);
                EXPECT_EQ(e->st.st_size, (off_t)e->path.size()) << e->path;
            }
        } else {
            m_endpoint.enumerate_user_files("Client", paths, rules);
        }
        m_endpoint.log_close();
        std::string text = pelor_test::read_file(log_path);
        // Past the header line, which names the time.
        return std::make_pair(paths, text.substr(text.find('\n')));
    };
    auto plain = walk(m_dir / "plain.txt", false);
    auto early = walk(m_dir / "early.txt", true);
    EXPECT_EQ(early.first, plain.first);
    EXPECT_EQ(early.first, (std::vector<std::string>{"top.doc", "a/one.doc", "a/b/deep.doc", "z/last.doc"}));
    EXPECT_EQ(early.second, plain.second);

    Tree_scan scan;
    scan.scan();
    ASSERT_EQ(unlink("z/last.doc"), 0);
    struct Case {
        const char* path;
        bool exists;
    } cases[] = {{"top.doc", true}, {"a/b", true}, {"link.doc", true}, {"pipe", true},
                 {"z/last.doc", true},      // as the walk found it
                 {"a/out/secret", true},    // behind a link: not walked, asked
                 {"a/gone.doc", false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(scan.exists(c.path), c.exists) << c.path;
}

TEST_F(UdsyncEndpoint, DetailedLogRotationModeAndTee)
{
    std::string path = m_dir / "mavo-udsync.txt";
    pelor_test::Log_capture log;
    // Disabled: no file, a note.
    EXPECT_EQ(m_endpoint.log_init("alice", "docs", path, 0), 0);
    EXPECT_EQ(m_endpoint.get_fp(), nullptr);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    EXPECT_TRUE(log.has(PELOR_LOG_NOTE, "detailed logs are disabled"));
    m_endpoint.print("nowhere");  // nothing open: nothing happens

    // One copy: the earlier log becomes ".1", nothing else remains.
    for (const char* run : {"first", "second", "third"}) {
        ASSERT_EQ(m_endpoint.log_init("alice", "/home/alice/Shares", path, 1), 0);
        m_endpoint.print("%s", run);
        MAVO::log.printf(PELOR_LOG_NOTE, "note of the %s run", run);
        MAVO::log.printf(PELOR_LOG_INFO, "info of the %s run", run);
        m_endpoint.log_close();
    }
    MAVO::log.printf(PELOR_LOG_NOTE, "after the runs");
    std::string now = pelor_test::read_file(path);
    EXPECT_EQ(now.find("******* User data sync for alice started at "), 0u) << now;
    EXPECT_NE(now.find(" in /home/alice/Shares *******\n\nthird\n"), std::string::npos) << now;
    EXPECT_NE(now.find("note of the third run"), std::string::npos);
    EXPECT_EQ(now.find("info of the third run"), std::string::npos);
    EXPECT_EQ(now.find("after the runs"), std::string::npos);
    EXPECT_NE(pelor_test::read_file(path + ".1").find("\nsecond\n"), std::string::npos);
    EXPECT_EQ(access((path + ".2").c_str(), F_OK), -1);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Three copies keep the three earlier logs in order.
    for (const char* run : {"r1", "r2", "r3", "r4", "r5"}) {
        ASSERT_EQ(m_endpoint.log_init("alice", "docs", path, 3), 0);
        m_endpoint.print("%s", run);
        m_endpoint.log_close();
    }
    EXPECT_NE(pelor_test::read_file(path).find("\nr5\n"), std::string::npos);
    EXPECT_NE(pelor_test::read_file(path + ".1").find("\nr4\n"), std::string::npos);
    EXPECT_NE(pelor_test::read_file(path + ".3").find("\nr2\n"), std::string::npos);
    EXPECT_EQ(access((path + ".4").c_str(), F_OK), -1);

    // A log that cannot be opened.
    EXPECT_EQ(m_endpoint.log_init("alice", "docs", m_dir / "no/such/log", 1), -1);
    EXPECT_TRUE(log.has(PELOR_LOG_ERR, "fopen " + (m_dir / "no/such/log") + " failed: "));
}

TEST_F(UdsyncEndpoint, LogWriters)
{
    std::string path = m_dir / "log.txt";
    std::string copied = m_dir / "manifest";
    pelor_test::write_file(copied, "one\n" + std::string(300, 'x') + "\nnever\n");
    std::string ends_nl = m_dir / "short";
    pelor_test::write_file(ends_nl, "a\nb\n");
    ASSERT_EQ(m_endpoint.log_init("alice", "docs", path, 1), 0);
    m_endpoint.append_to_log("Long:", copied.c_str());
    m_endpoint.append_to_log("Short:", ends_nl.c_str());
    std::string no_nl = m_dir / "no-newline";
    pelor_test::write_file(no_nl, "c\nd");
    m_endpoint.append_to_log("Tail:", no_nl.c_str());
    m_endpoint.append_to_log("Missing:", (m_dir / "no-such-file").c_str());
    Files files;
    m_endpoint.dump_files("Empty", files);
    add_file(files, "b.doc", 7, 3).set_state(State::MODIFIED_BY_CLIENT);
    add_file(files, "a.doc", 5, 9);
    add_file(files, "a.doc", 99, 99);  // the first record of a path stays
    m_endpoint.dump_files("Modified", files);
    m_endpoint.print("%s", std::string(9000, 'y').c_str());
    // Entries whose times repeat, change and come back: each line shows its own.
    const time_t entry_times[][2] = {{1000, 2000}, {1000, 2000}, {1000, 3000}, {4000, 2000}, {1000, 2000}};
    for (auto& [m, c] : entry_times) {
        struct stat st{};
        st.st_mtime = m;
        st.st_ctime = c;
        m_endpoint.print_entry("e.doc", st);
    }
    m_endpoint.log_close();
    std::string text = pelor_test::read_file(path);
    size_t body = text.find("\n\n") + 2;
    char line[200];
    snprintf(line, sizeof line, "%15ld %15ld %-40s %s\n", 5L, 9L, "a.doc", "NONE");
    std::string expect = "Long:\none\n" + std::string(255, 'x') + "\nShort:\na\nb\n\nTail:\nc\nd\nMissing:\nModified:\n" + line;
    snprintf(line, sizeof line, "%15ld %15ld %-40s %s\n", 7L, 3L, "b.doc", "MODIFIED_BY_CLIENT");
    expect += line + std::string(8191, 'y') + "\n";
    for (auto& [m, c] : entry_times)
        expect += "* considering    mtime=" + MAVO::Sys::time_to_str_full(m) + " (" + std::to_string(m) + ")   ctime=" +
                  MAVO::Sys::time_to_str_full(c) + " (" + std::to_string(c) + ")   e.doc\n";
    EXPECT_EQ(text.substr(body), expect);
}

// Entries of more seconds than the texts kept for them, in an order that keeps coming back to
// earlier ones: each line still shows its own times.
TEST_F(UdsyncEndpoint, ConsideredEntriesShowTheirOwnTimesAcrossManySeconds)
{
    std::string path = m_dir / "log.txt";
    ASSERT_EQ(m_endpoint.log_init("alice", "docs", path, 1), 0);
    std::string expect;
    for (int i = 0; i < 40; i++) {
        struct stat st{};
        st.st_mtime = 1700000000 + (i * 7) % 13;
        st.st_ctime = 1700000000 + (i * 5) % 11 + 20;
        m_endpoint.print_entry("d/e" + std::to_string(i) + ".doc", st);
        expect += "* considering    mtime=" + MAVO::Sys::time_to_str_full(st.st_mtime) + " (" +
                  std::to_string(st.st_mtime) + ")   ctime=" + MAVO::Sys::time_to_str_full(st.st_ctime) + " (" +
                  std::to_string(st.st_ctime) + ")   d/e" + std::to_string(i) + ".doc\n";
    }
    m_endpoint.print("  a fixed text");
    expect += "  a fixed text\n";
    m_endpoint.log_close();
    std::string text = pelor_test::read_file(path);
    EXPECT_EQ(text.substr(text.find("\n\n") + 2), expect);
}

// A list line keeps the columns of "%15ld %15ld %-40s %s": figures wider than their column,
// negative ones, sizes beyond a long, paths of 40 characters and more.
TEST(UdsyncRecords, ListLinesKeepTheirColumns)
{
    struct Case {
        int64_t mtime;
        uint64_t size;
        std::string path;
        State state;
    };
    const Case cases[] = {
        {0, 0, "a", State::NONE},
        {-5, 9, std::string(39, 'p'), State::MODIFIED_BY_CLIENT},
        {123456789012345, 999999999999999, std::string(40, 'q'), State::MODIFIED_BY_BOTH},
        {1234567890123456789, 1ull << 63, std::string(41, 'r') + "/s.doc", State::DELETED_BY_SERVER},
        {INT64_MIN, UINT64_MAX, "", State::DELETED_BY_CLIENT},
    };
    for (const Case& c : cases) {
        File f(c.path, c.mtime, c.size);
        f.set_state(c.state);
        char expect[256];
        snprintf(expect, sizeof expect, "%15ld %15ld %-40s %s\n", (long)c.mtime, (long)c.size, c.path.c_str(),
                 (const char*)c.state);
        std::string line = "before|";
        f.show(line);
        EXPECT_EQ(line, "before|" + std::string(expect)) << c.path;
        char* buf = nullptr;
        size_t len = 0;
        FILE* fp = open_memstream(&buf, &len);
        ASSERT_NE(fp, nullptr);
        f.show(fp);
        fclose(fp);
        EXPECT_EQ(std::string(buf, len), expect) << c.path;
        free(buf);
    }
}

TEST(UdsyncRecords, NamesPathsAndConflicts)
{
    const char* errors[] = {"NONE",         "CLIENT_READ",        "SERVER_READ",        "CLIENT_WRITE",
                            "SERVER_WRITE", "CLIENT_PATH_CREATE", "SERVER_PATH_CREATE", "CONNECTION"};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(Error::from_str(errors[i]), i);
        EXPECT_STREQ(Error(i).to_str(), errors[i]);
    }
    EXPECT_EQ(Error::from_str("server_read"), 8);
    EXPECT_EQ(Error::from_str(""), 8);
    EXPECT_STREQ(Error(8).to_str(), "unknown");
    EXPECT_STREQ(Error(8).description(), "unknown");
    EXPECT_STREQ(Error(2).description(), "Failed to read server file");
    EXPECT_STREQ((const char*)State(5), "DELETED_BY_SERVER");
    EXPECT_STREQ((const char*)State(6), "unknown");

    const std::pair<const char*, bool> paths[] = {
        {"a/b.doc", true}, {"a..b/..c", true}, {".hidden", true}, {"/etc/x", false},  {"./a", false},
        {"../a", false},   {"a/../../x", false}, {"a/..", false}, {"..", false},      {"", false},
    };
    for (auto& [p, ok] : paths)
        EXPECT_EQ(is_safe_sync_path(p), ok) << p;

    // Equal times favour the client; strictly newer on the server wins there.
    MAVO::Smart::Socket socket;
    Endpoint ep(socket);
    File tie("x", 100, 1), newer("y", 101, 1), other("z", 1, 1);
    tie.set_modified_by_both(100);
    newer.set_modified_by_both(100);
    tie.resolve_conflicts(ep);
    newer.resolve_conflicts(ep);
    other.set_state(State::DELETED_BY_CLIENT);
    other.resolve_conflicts(ep);
    EXPECT_EQ((int)tie.get_state(), State::MODIFIED_BY_CLIENT);
    EXPECT_EQ((int)newer.get_state(), State::MODIFIED_BY_SERVER);
    EXPECT_TRUE(tie.is_conflict() && newer.is_conflict());
    EXPECT_EQ((int)other.get_state(), State::DELETED_BY_CLIENT);
    EXPECT_FALSE(other.is_conflict());
    EXPECT_EQ(tie.get_sync_size(), 1u);
    EXPECT_EQ(other.get_sync_size(), 0u);
}

TEST(UdsyncRecords, LinkedDirectoriesAreFoundWithoutFollowing)
{
    pelor_test::Temp_dir dir{"udsync-links"};
    MAVO::Sys::Save_current_directory cwd;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(mkdir("real", 0755), 0);
    ASSERT_EQ(mkdir("real/sub", 0755), 0);
    ASSERT_EQ(symlink("/etc", "real/sub/etc"), 0);
    ASSERT_EQ(symlink("real", "alias"), 0);
    EXPECT_FALSE(has_linked_directory("real/sub/file"));
    EXPECT_FALSE(has_linked_directory("new/dir/file"));
    EXPECT_FALSE(has_linked_directory("alias"));  // the last component is not a directory on the way
    EXPECT_TRUE(has_linked_directory("alias/sub/file"));
    EXPECT_TRUE(has_linked_directory("real/sub/etc/passwd"));
}

// The upload skips making directories on this answer: it must say "all there" only when every
// parent is a directory, never for a missing one, a file or a link on the way.
TEST(UdsyncRecords, ParentsAreDirectoriesOnlyWhenEveryOneIs)
{
    pelor_test::Temp_dir dir{"udsync-parents"};
    MAVO::Sys::Save_current_directory cwd;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("a/b", 0755), 0);
    pelor_test::write_file("a/plain", "x");
    ASSERT_EQ(symlink("a", "alias"), 0);
    struct Case {
        const char* path;
        bool linked, parents;
    } cases[] = {
        {"top.doc", false, true},        {"a/b/f.doc", false, true},   {"a/missing/f.doc", false, false},
        {"new/b/f.doc", false, false},   {"a/plain/f.doc", false, false}, {"alias/b/f.doc", true, false},
    };
    for (const Case& c : cases) {
        bool parents = !c.parents;
        EXPECT_EQ(has_linked_directory(c.path, &parents), c.linked) << c.path;
        EXPECT_EQ(parents, c.parents) << c.path;
    }
}

TEST(UdsyncRecords, StatusText)
{
    Sync s;
    std::ostringstream out;
    s.show(out, false);
    s.set_state(Sync::CONNECTION_LOST);
    s.get_monitor().update(MAVO::DL_DOWNLOAD_STARTED, 4096);
    s.get_monitor().update(MAVO::DL_PROGRESS, 1024);
    s.show(out, true);
    EXPECT_EQ(out.str(),
              "user data sync state : idle\nuser data sync issues: n/a\n"
              "user data sync state : connection lost\n"
              "      total to download:   4096\n      bytes downloaded:    1024\n"
              "user data sync issues: n/a\n");
}

}  // namespace
