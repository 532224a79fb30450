// The distributor's text and file helpers.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "p2p.h"
#include "sandbox.h"

namespace {

TEST(P2PText, PathAppendJoinsWithOneSlash)
{
    struct { const char *l, *r, *want; } cases[] = {
        {"/a/", "b", "/a/b"}, {"/a", "b", "/a/b"}, {".", "b", "b"}, {"", "b", "b"},
        {"/a", "", "/a"},     {"/a", ".", "/a"},   {"a", "b/c", "a/b/c"},
    };
    for (auto& c : cases)
        EXPECT_EQ(path_append(c.l, c.r), c.want) << c.l << " + " << c.r;
}

TEST(P2PText, AddSuffixScalesToUnitsAndBlanksTinyValues)
{
    struct { float v; const char* suffix; const char* want; } cases[] = {
        {0, "/s", "        "},        {0, nullptr, "      "},     {-5, nullptr, "      "},
        {1500, "/s", " 1.5kB/s"},     {500, nullptr, " 0.5kB"},   {123456789.f, nullptr, " 123MB"},
        {2e15f, nullptr, " 2.0PB"},   {5e18f, nullptr, "5000PB"}, {99999, nullptr, " 100kB"},
    };
    for (auto& c : cases)
        EXPECT_EQ(add_suffix(c.v, c.suffix), c.want) << c.v;
}

TEST(P2PText, TorrentStateNamesStateFlagsAndProgress)
{
    using F = lt::torrent_flags_t;
    auto status = [](lt::torrent_status::state_t st, F flags, int ppm) {
        lt::torrent_status s;
        s.state = st;
        s.flags = flags;
        s.progress_ppm = ppm;
        return s;
    };
    const F managed = lt::torrent_flags::auto_managed, paused = lt::torrent_flags::paused;
    struct { lt::torrent_status s; const char* want; } cases[] = {
        {status(lt::torrent_status::downloading, managed, 500000), "downloading (50.0%)"},
        {status(lt::torrent_status::seeding, managed, 1000000), "seeding (100.0%)"},
        {status(lt::torrent_status::checking_files, managed | paused, 0), "queued checking (0.0%)"},
        {status(lt::torrent_status::downloading, paused, 123400), "paused (12.3%)"},
        {status(lt::torrent_status::finished, {}, 1000000), "finished [F] (100.0%)"},
        {status(lt::torrent_status::downloading, managed | lt::torrent_flags::upload_mode, 0), "upload mode (0.0%)"},
        {status(lt::torrent_status::checking_resume_data, managed, 0), "checking (r) (0.0%)"},
    };
    for (auto& c : cases)
        EXPECT_EQ(torrent_state(c.s), c.want);
    lt::torrent_status broken = status(lt::torrent_status::downloading, managed, 10);
    broken.errc = lt::error_code(ENOSPC, boost::system::system_category());
    EXPECT_EQ(torrent_state(broken), broken.errc.message());
}

TEST(P2PText, NameFiltersLookAtTheLastDotOfTheLastComponent)
{
    struct { const char* name; bool torrent, resume, resume_file; } cases[] = {
        {"a.torrent", true, false, false},
        {"a.torrentx", true, false, false},
        {"a.b.torrent", true, false, false},
        {"a.torrent.bak", false, false, false},
        {"torrent", false, false, false},
        {"dir.torrent/a", false, false, false},
        {".resume", false, true, false},
        {"0123456789abcdef0123456789abcdef01234567.resume", false, true, true},
        {"0123456789ABCDEF0123456789abcdef01234567.resume", false, true, false},
        {"0123456789abcdef0123456789abcdef0123456.resume", false, true, false},
        {"0123456789abcdef0123456789abcdef012345678.resume", false, true, false},
        {"0123456789abcdef0123456789abcdef0123456g.resume", false, true, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(filter_fun(c.name), c.torrent) << c.name;
        EXPECT_EQ(filter_fun_resume(c.name), c.resume) << c.name;
        EXPECT_EQ(is_resume_file(c.name), c.resume_file) << c.name;
    }
}

TEST(P2PFiles, LoadFileHonoursItsLimitAndSaveFileReplacesWhole)
{
    pelor_test::Temp_dir tmp("p2p-files");
    std::vector<char> out{'x'};
    pelor_test::write_file(tmp / "empty", "");
    EXPECT_TRUE(load_file(tmp / "empty", out, 0));
    EXPECT_TRUE(out.empty());
    pelor_test::write_file(tmp / "ten", "0123456789");
    EXPECT_TRUE(load_file(tmp / "ten", out, 10));
    EXPECT_EQ(std::string(out.begin(), out.end()), "0123456789");
    EXPECT_FALSE(load_file(tmp / "ten", out, 9));
    EXPECT_FALSE(load_file(tmp / "missing", out, 100));

    std::vector<char> bytes = {'n', 'e', 'w'};
    EXPECT_EQ(save_file(tmp / "ten", bytes), 0);
    EXPECT_EQ(pelor_test::read_file(tmp / "ten"), "new");
    EXPECT_FALSE(std::filesystem::exists(tmp / "ten.tmp"));
    EXPECT_EQ(save_file(tmp / "no/such/dir/f", bytes), -1);
}

TEST(P2PFiles, SaveFileOnAFullDiskLeavesTheOldFile)
{
    pelor_test::Temp_dir tmp("p2p-full");
    std::string mnt = tmp / "small";
    std::filesystem::create_directories(mnt);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0);
    pelor_test::write_file(mnt + "/state", "old");
    std::vector<char> big(256 * 1024, 'x');
    int r = save_file(mnt + "/state", big);
    EXPECT_TRUE(r == -3 || r == -1) << r;
    EXPECT_EQ(pelor_test::read_file(mnt + "/state"), "old");
    EXPECT_FALSE(std::filesystem::exists(mnt + "/state.tmp"));
    umount(mnt.c_str());
}

TEST(P2PFiles, ListDirSkipsDirectoriesAndReportsErrors)
{
    pelor_test::Temp_dir tmp("p2p-list");
    pelor_test::write_file(tmp / "a.torrent", "");
    pelor_test::write_file(tmp / "b.txt", "");
    std::filesystem::create_directories(tmp / "x.torrent");
    std::error_code ec;
    EXPECT_EQ(list_dir(tmp.path() + "/", filter_fun, ec), std::vector<std::string>{"a.torrent"});
    EXPECT_FALSE(ec);
    EXPECT_TRUE(list_dir(tmp / "gone", filter_fun, ec).empty());
    EXPECT_EQ(ec.value(), ENOENT);
}

TEST(P2PFiles, StateFilesLiveInTheHostDirectory)
{
    char host[128] = {};
    gethostname(host, sizeof(host) - 1);
    std::string h = host;
    EXPECT_EQ(file_save_path("/t/"), "/t//" + h);
    EXPECT_EQ(resume_file("/t", "ab"), "/t/" + h + "/.resume/ab.resume");
    EXPECT_EQ(session_state_file("/t"), "/t/" + h + "/.session_state");
    pelor_test::Temp_dir tmp("p2p-state");
    mkdir_state_save(tmp.path());
    EXPECT_TRUE(std::filesystem::is_directory(tmp / (h + "/.resume")));
}

TEST(P2PSet, GoldListKeepsEmptyNames)
{
    set_gold_list("a||b");
    EXPECT_EQ(g_gold_autoupdate, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(is_gold_autoupdate(""));
    EXPECT_FALSE(is_gold_autoupdate("c"));
    EXPECT_FALSE(torrent_is_change("nothing", "ab"));
    EXPECT_TRUE(g_fullpath_to_info.empty());
}

}  // namespace
