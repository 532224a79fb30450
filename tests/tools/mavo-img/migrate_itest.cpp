// migrate: a gold image copied to another storage location, over real qcow2 chains and files
// of the service account; torrents through the stand-in torrent maker.
#include <gtest/gtest.h>

#include "../../image/chain_fixture.h"
#include "../../image/image_test_util.h"
#include "img_fixture.h"

namespace {

using namespace img_test;

class Migrate : public Img_env {
protected:
    std::string G;      // the gold's image directory in the home
    std::string store;  // the second location
    std::string D;      // the gold's image directory there

    void SetUp() override
    {
        Img_env::SetUp();
        start_service();
        store = tmp / "store";
        std::filesystem::create_directories(store);
        write_file(H + "/.mavo/imagetab", "g1=\"" + H + "\"\n");
        G = H + "/mavo-orgs/org-0/gold/g1";
        std::filesystem::create_directories(G);
        MAVO::Session there(MAVO::Mc_user::get(), "g1", false);
        there.update_storage_location(store);
        D = there.imgdir();
        pelor_test::install_fake("create_torrent");
        setenv("PELOR_CREATE_TORRENT_LOG", (tmp / "torrent.log").c_str(), 1);
    }
    void flag_gold()
    {
        MAVO::Session gold(MAVO::Mc_user::get(), "g1", false);
        ASSERT_EQ(0, gold.update_gold_flags(PELOR_SFLG_GOLD, ""));
        chown_tree(H);
        chown_tree(store);
    }
    Img_run migrate(const std::string& user = "") {
        std::vector<std::string> args = {"-o", "migrate", "-d", "g1", "--storage-location", store};
        if (!user.empty())
            args.insert(args.end(), {"-u", user});
        return img(args);
    }
};

TEST_F(Migrate, VoiGoldCopiesFilesAndRemakesOlderTorrents)
{
    chain_fixture::make_gold(G, 3, true);
    write_file(G + "/hints-text.txt", "hint");
    std::filesystem::create_directories(G + "/sub");
    write_file(G + "/sub/inner", "x");
    write_file(tmp / "outside.txt", "linked");
    std::filesystem::create_symlink(tmp / "outside.txt", G + "/link.txt");
    const std::string T = H + "/torrent/g1";
    write_file(T + "/1_old.torrent", "old");
    write_file(T + "/2_old.torrent", "old");
    write_file(T + "/3_keep.torrent", "keep");
    // An earlier destination and two backups of it.
    write_file(D + "/GUEST.IMG", "older copy");
    std::filesystem::create_directories(D + "_0");
    std::filesystem::create_directories(D + "_1");
    flag_gold();
    const auto source_before = tree(G);

    Img_run r = migrate();
    ASSERT_EQ(0, r.status) << r.err;
    for (const char* f : {"GUEST.IMG", "GUEST-2.IMG", "GUEST-3.IMG", "mavo.gold", "mavo.gold.gpu", "settings.local",
                          "hints-text.txt"})
        EXPECT_EQ(0, image_test::run_tool({"/usr/bin/cmp", G + "/" + f, D + "/" + f}).status) << f;
    EXPECT_EQ("linked", read_file(D + "/link.txt"));
    EXPECT_FALSE(std::filesystem::is_symlink(D + "/link.txt"));
    EXPECT_FALSE(exists(D + "/sub"));
    const std::string info = read_file(D + "/.session-info");
    EXPECT_NE(std::string::npos, info.find("PELOR_STORAGE_LOCATION=\"" + store + "\"")) << info;
    EXPECT_EQ("older copy", read_file(D + "_2/GUEST.IMG"));
    EXPECT_EQ(source_before, tree(G));

    const std::string first1 = chain_fixture::uuid(0).substr(0, chain_fixture::uuid(0).find('-'));
    const std::string first2 = chain_fixture::uuid(1).substr(0, chain_fixture::uuid(1).find('-'));
    EXPECT_TRUE(exists(T + "/1_" + first1 + ".torrent"));
    EXPECT_TRUE(exists(T + "/2_" + first2 + ".torrent"));
    EXPECT_FALSE(exists(T + "/1_old.torrent"));
    EXPECT_FALSE(exists(T + "/2_old.torrent"));
    EXPECT_TRUE(exists(T + "/3_keep.torrent"));
    const std::string made = read_file(tmp / "torrent.log");
    EXPECT_NE(std::string::npos, made.find(D + "/GUEST-2.IMG")) << made;
    EXPECT_EQ(std::string::npos, made.find("GUEST-3.IMG")) << made;
}

TEST_F(Migrate, RefusalsAndRollback)
{
    chain_fixture::make_gold(G, 1);
    flag_gold();

    // Not the service account's image.
    MAVO::Composite_user alice("alice", false);
    make_desktop(alice, "g1", PELOR_SFLG_GOLD);
    EXPECT_EQ(1, migrate("alice").status);
    EXPECT_FALSE(exists(D));

    set_running(svc_name, "g1");
    EXPECT_EQ(43, migrate().status);
    EXPECT_FALSE(exists(D));
    std::filesystem::remove(tmp / ("sessions/" + svc_name + "-g1"));

    // Its own location: nothing may move.
    Img_run self = img({"-o", "migrate", "-d", "g1", "--storage-location", H});
    EXPECT_EQ(20, self.status) << self.err;
    EXPECT_NE(std::string::npos, self.err.find(G + " is the image directory of g1 already")) << self.err;
    EXPECT_TRUE(exists(G + "/GUEST.IMG"));
    EXPECT_FALSE(exists(G + "_0"));

    // A file that cannot be read: the copy goes, the backup stays.
    std::filesystem::create_directories(D);
    write_file(D + "/mark", "backup");
    write_file(G + "/secret.bin", "x", 0000);
    chown_tree(store);
    Img_run bad = migrate();
    EXPECT_EQ(1, bad.status) << bad.err;
    EXPECT_NE(std::string::npos, bad.err.find("Copy " + G + "/secret.bin to " + D + "/secret.bin failed!")) << bad.err;
    EXPECT_FALSE(exists(D));
    EXPECT_EQ("backup", read_file(D + "_0/mark"));
}

TEST_F(Migrate, Raz3GoldGetsNoTorrentWork)
{
    image_test::make_raz3(G + "/GUEST.IMG", 16);
    ASSERT_EQ(0, MAVO::Disk_image::create_new_mavo_gold(G, "raz3"));
    write_file(G + "/settings.local", "PELOR_TITLE=\"r\"\n");
    flag_gold();
    Img_run r = migrate();
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0, image_test::run_tool({"/usr/bin/cmp", G + "/GUEST.IMG", D + "/GUEST.IMG"}).status);
    EXPECT_FALSE(exists(tmp / "torrent.log"));
    EXPECT_FALSE(exists(H + "/torrent/g1"));
}

}  // namespace
