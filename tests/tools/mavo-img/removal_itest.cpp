// Removal of desktops by the image tool on real directories: delete, abort, delete-gold,
// delete_server with and without the real shred program, the sweeps of a removed user's image
// files with their start counters, and the undo list of operations that create files.
#include <gtest/gtest.h>

#include <fstream>

#include "img_fixture.h"
#include "mavo/org.h"
#include "markers.h"
#include "removal.h"

namespace {

using namespace img_test;

std::string golden_path(const std::string& name) { return std::string(PELOR_TEST_DATA_DIR) + "/mavo-img/" + name; }

void expect_golden(const std::string& name, const std::string& text)
{
    if (getenv("PELOR_UPDATE_GOLDEN"))
        std::ofstream(golden_path(name)) << text;
    EXPECT_EQ(text, read_file(golden_path(name))) << "golden " << name;
}

class Removal : public Img_env {
protected:
    std::unique_ptr<MAVO::Composite_user> alice;
    const std::string loc = "/var/lib/mavo/stor";

    void SetUp() override
    {
        Img_env::SetUp();
        alice = std::make_unique<MAVO::Composite_user>("alice", false);
        start_service();
    }
    void TearDown() override
    {
        std::filesystem::remove_all(loc);
        Img_env::TearDown();
    }
    void markers(const std::string& home, const std::string& desktop)
    {
        write_file(home + "/,failed-" + desktop + "/x", "x");
        write_file(home + "/,install-" + desktop + "/y", "y");
        chown_tree(home);
    }
};

TEST_F(Removal, DeleteTakesBothDirectoriesMarkersAndTheGoldsTorrents)
{
    const std::string dir = make_desktop(*alice, "d1", PELOR_SFLG_GOLD, loc);
    MAVO::Session d1(*alice, "d1", false);
    ASSERT_TRUE(d1.exists());
    ASSERT_TRUE(d1.stor_is_sep());
    const std::string imgdir = d1.imgdir();
    write_file(imgdir + "/GUEST-2.IMG", "layer");
    const std::string data_home = MAVO::Util::assembly_path(loc, alice->data_home());
    markers(alice->home(), "d1");
    markers(data_home, "d1");
    write_file(alice->home() + "/,failed-d2", "a file, not a marker");
    chown_tree(loc);

    // Running: nothing changes.
    set_running("alice", "d1");
    const auto before = tree(H);
    Img_run r = img({"-o", "delete", "-u", "alice", "-d", "d1"});
    EXPECT_EQ(43, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("cannot operate on running desktop"));
    EXPECT_EQ(before, tree(H));
    EXPECT_TRUE(exists(imgdir + "/GUEST-2.IMG"));

    std::filesystem::remove(tmp / "sessions/alice-d1");
    r = img({"-o", "delete", "-u", "alice", "-d", "d1"});
    ASSERT_EQ(0, r.status) << r.err;
    for (const std::string& p : {dir, imgdir, alice->home() + "/,failed-d1", alice->home() + "/,install-d1",
                                 data_home + "/,failed-d1", data_home + "/,install-d1"})
        EXPECT_FALSE(exists(p)) << p;
    EXPECT_TRUE(exists(alice->home() + "/,failed-d2"));
    EXPECT_TRUE(pelor_test::wait_until([&] { return !recorded_text("report_gold_images").empty(); }));

    // A gold of the service account also loses its torrent file and its torrent directory.
    write_file(H + "/.mavo/imagetab", "g2=\"" + H + "\"\n");
    make_desktop(MAVO::Mc_user::get(), "g2", PELOR_SFLG_GOLD);
    write_file(H + "/torrent/g2.torrent", "t");
    write_file(H + "/torrent/g2/1_aa.torrent", "t");
    write_file(H + "/torrent/g3/1_bb.torrent", "t");
    chown_tree(H);
    r = img({"-o", "delete", "-d", "g2"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(exists(H + "/torrent/g2.torrent"));
    EXPECT_FALSE(exists(H + "/torrent/g2"));
    EXPECT_TRUE(exists(H + "/torrent/g3/1_bb.torrent"));
    EXPECT_FALSE(exists(H + "/mavo-orgs/org-0/gold/g2"));

    // A desktop that is not there: leftovers of its name go, and the delete succeeds.
    write_file(alice->home() + "/gone/junk", "j");
    markers(alice->home(), "gone");
    r = img({"-o", "delete", "-u", "alice", "-d", "gone"});
    EXPECT_EQ(0, r.status) << r.err;
    // With no storage location of its own there is no data home to look into: nothing is made,
    // at the file system's root least of all.
    EXPECT_EQ(std::string::npos, r.err.find("mkdir(")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find(" E ")) << r.err;
    EXPECT_FALSE(exists(alice->home() + "/gone"));
    EXPECT_FALSE(exists(alice->home() + "/,failed-gone"));
}

TEST_F(Removal, AbortKeepsTheDirectoryAndLayers)
{
    const std::string dir = make_desktop(*alice, "d1", PELOR_SFLG_GOLD | PELOR_SFLG_INSTALLATION_IN_PROGRESS);
    for (const char* f : {"GUEST-2.IMG", "macaddr", "screenshot.jpg", "log.smbd.txt", "pelor.txt", "mavo.last_boot",
                          "settings.local.policy", ".ticket", "notes"})
        write_file(dir + "/" + f, f);
    markers(alice->home(), "d1");
    chown_tree(H);
    Img_run r = img({"-o", "abort", "-u", "alice", "-d", "d1"});
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"GUEST-2.IMG", "mavo.gold", "notes"}), left);
    EXPECT_FALSE(exists(alice->home() + "/,install-d1"));

    // delete-gold needs the storage location it acts on.
    write_file(H + "/.mavo/imagetab", "g1=\"" + H + "\"\n");
    make_desktop(MAVO::Mc_user::get(), "g1", PELOR_SFLG_GOLD);
    r = img({"-o", "delete-gold", "-d", "g1"});
    EXPECT_EQ(20, r.status);
    EXPECT_NE(std::string::npos, r.err.find("error: operation requires --storage-location"));
}

TEST_F(Removal, DeleteServerShredsOnlyWithFlagOne)
{
    struct Case {
        const char* flag;
        bool shredded;
    };
    for (const Case c : {Case{"isshred", false}, Case{"1", true}}) {
        SCOPED_TRACE(c.flag);
        const std::string dir = make_desktop(*alice, "s1", PELOR_SFLG_SERVER);
        write_file(dir + "/sub/DISK1.IMG", "secret data");
        markers(alice->home(), "s1");
        chown_tree(H);
        // A second name of the disk outside the tree shows what became of its bytes.
        const std::string outside = H + "/.mavo/kept-link";
        std::filesystem::remove(outside);
        ASSERT_EQ(0, link((dir + "/sub/DISK1.IMG").c_str(), outside.c_str()));
        Img_run r = img({"-o", "delete_server", "-u", "alice", "-d", "s1", "--delete-flag", c.flag});
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_FALSE(exists(dir));
        EXPECT_FALSE(exists(alice->home() + "/,failed-s1"));
        // shred overwrites the disk's bytes with zeros and truncates it before the unlink.
        const std::string left = read_file(outside);
        if (c.shredded)
            EXPECT_EQ(std::string::npos, left.find_first_not_of('\0')) << left;
        else
            EXPECT_EQ("secret data", left);
        EXPECT_EQ(c.shredded, r.err.find("shred -u -z " + dir + "/sub/DISK1.IMG") != std::string::npos) << r.err;
    }
}

TEST_F(Removal, PolicyAndUserFileSweepsResetStartCounters)
{
    // Image files of two removed users on the storage location, their counters in the service tree.
    const std::string rel_a = "/mavo-orgs/org-0/users/0local/a/pd";
    const std::string rel_b = "/mavo-orgs/org-0/users/corp/b/pd";
    for (const std::string& rel : {rel_a, rel_b}) {
        write_file(loc + rel + "/GUEST.IMG", "g");
        write_file(loc + rel + "/deep/USER.IMG.bak", "u");
        write_file(loc + rel + "/keep.txt", "k");
        write_file(H + rel + "/mavo.last_boot", "spice_security=\"on\"\nhost_uuid=\"h1\"\nstart_count=\"7\"\n");
    }
    std::filesystem::create_directories(loc + rel_a + "/dir.IMG");
    chown_tree(loc);
    chown_tree(H);
    Img_run r = img({"-o", "delete-policy-file", "-d", "pd", "-l", loc, "--delete-user", "a|b@corp"});
    ASSERT_EQ(0, r.status) << r.err;
    for (const std::string& rel : {rel_a, rel_b}) {
        EXPECT_FALSE(exists(loc + rel + "/GUEST.IMG"));
        EXPECT_FALSE(exists(loc + rel + "/deep/USER.IMG.bak"));
        EXPECT_TRUE(exists(loc + rel + "/keep.txt"));
        EXPECT_EQ("spice_security=\"on\"\nhost_uuid=\"h1\"\nstart_count=\"0\"\n", read_file(H + rel + "/mavo.last_boot"));
    }
    EXPECT_TRUE(exists(loc + rel_a + "/dir.IMG")) << "a directory is swept, not unlinked";
    EXPECT_NE(std::string::npos, r.err.find("failed"));

    // The organisation of --user chooses the tree.
    write_file(loc + "/mavo-orgs/sales/users/0local/a/pd/GUEST.IMG", "g");
    chown_tree(loc);
    r = img({"-o", "delete-policy-file", "-u", "x#sales", "-d", "pd", "-l", loc, "--delete-user", "a"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(exists(loc + "/mavo-orgs/sales/users/0local/a/pd/GUEST.IMG"));

    // delete-user-file sweeps the user's whole tree in the service account's home.
    write_file(H + "/mavo-orgs/org-0/users/0local/a/x/GUEST.IMG", "g");
    write_file(H + "/mavo-orgs/org-0/users/0local/a/x/settings.local", "s");
    chown_tree(H);
    r = img({"-o", "delete-user-file", "--delete-user", "a"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(exists(H + "/mavo-orgs/org-0/users/0local/a/x/GUEST.IMG"));
    EXPECT_TRUE(exists(H + "/mavo-orgs/org-0/users/0local/a/x/settings.local"));
    EXPECT_EQ(1, img({"-o", "delete-user-file"}).status) << "no user is -1";
    EXPECT_EQ(1, img({"-o", "delete-user-file", "--delete-user", "nobody"}).status);
}

TEST(StartCounter, RewritesTheLastBootFile)
{
    pelor_test::Temp_dir tmp{"last-boot"};
    struct Case {
        const char* name;
        const char* before;
    };
    const Case cases[] = {
        {"last_boot_spice.txt", "spice_security=\"tls\"\nhost_uuid=\"abc\"\nstart_count=\"12\"\nother=\"1\"\n"},
        {"last_boot_no_spice.txt", "start_count=\"3\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp / "mavo.last_boot";
        write_file(path, c.before, 0640);
        reset_start_count(path);
        expect_golden(c.name, read_file(path));
        struct stat st;
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 0777) << "the file keeps its mode";
        EXPECT_EQ(1u, std::distance(std::filesystem::directory_iterator(tmp.path()), {})) << "no scratch file left";
    }
    reset_start_count(tmp / "missing");
    EXPECT_FALSE(exists(tmp / "missing"));
}

TEST(PathCleanup, RemovesFilesThenTheirDirectory)
{
    pelor_test::Temp_dir tmp{"path-cleanup"};
    const std::string dir = tmp / "new";
    {
        Path_cleanup undo;
        write_file(dir + "/a", "a");
        write_file(dir + "/b", "b");
        undo.push_back(dir);
        undo.push_front(dir + "/b");
        undo.push_front(dir + "/a");
        undo.push_back(tmp / "never-made");
    }
    EXPECT_FALSE(exists(dir));
    {
        Path_cleanup kept;
        write_file(dir + "/c", "c");
        kept.push_back(dir + "/c");
        kept.clear();
    }
    EXPECT_TRUE(exists(dir + "/c"));
}

}  // namespace
