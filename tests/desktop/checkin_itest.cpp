// Desktop checkin on real directories and qcow2 layers: whole-directory checkins with their
// backups and the user's disks, the incremental path and its question to the cluster master
// (through the stand-in node service), directory moves, and failures that must put
// everything back.
#include "mavo/checkin.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "../image/chain_fixture.h"
#include "../libpelorpro/svc_test_util.h"
#include "mavo/disk_image.h"
#include "mavo/raz3.h"
#include "mavo/env.h"
#include "mavo/pelorprod.h"
#include "mavo/pubaddr.h"
#include "mavo/session.h"
#include "mavo/vuser.h"
#include "sandbox.h"

namespace {

using namespace chain_fixture;
using MAVO::Disk_image;
using MAVO::Session;
using pelor_test::read_file;
using pelor_test::write_file;

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DesktopCheckin : public ::testing::Test {
public:
  void SetUp() override {
    unsetenv("MAVO_KVM_VER");
    unsetenv("PELOR_QEMU_IMG_FAIL");
    unsetenv("PELOR_CREATE_TORRENT_FAIL");
    write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=" + pelor_test::service_user() + "\n");
    write_file("/etc/hosts", "127.0.0.1 localhost\n127.0.0.2 managenode1\n");
    pelor_test::install_fake("create_torrent");
    setenv("PELOR_CREATE_TORRENT_LOG", (tmp / "torrent.log").c_str(), 1);
    MAVO::Env::set_multi_tenant_separation(false);
    MAVO::Mc_user::get();
    std::filesystem::remove_all(tdir);
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(desk);
  }
  void TearDown() override {
    unsetenv("MAVO_KVM_VER");
    unsetenv("PELOR_QEMU_IMG_FAIL");
    unsetenv("PELOR_CREATE_TORRENT_FAIL");
    unsetenv("PELOR_CREATE_TORRENT_LOG");
    MAVO::Env::set_multi_tenant_separation(true);
    MAVO::Svc::client.silent_disconnect();
  }

  // A desktop of one layer (pattern 1, no pair) with its files and the user's own disks.
  void make_desktop(bool voi) {
    run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", layer(desk, 1), "4M"});
    write_pattern(layer(desk, 1), 1);
    write_file(desk + "/mavo.gold", "type=qcow2\nversion=1\n");
    write_file(desk + "/mavo.gold.gpu", std::string("is_voi=\"") + (voi ? "yes" : "no") + "\"\n");
    write_file(desk + "/.session-info", "desktop info\n");
    write_file(desk + "/settings.local", "PELOR_LIMIT_TIME=2\n");
    write_file(desk + "/installpelor.log", "install log\n");
    write_file(desk + "/USER.IMG", "user data\n");
    write_file(desk + "/DISK1.IMG", "data disk\n");
    write_file(desk + "/sub/deeper/file", "kept\n");
    snapshot(layer(desk, 1), tmp / "desk.raw");
  }
  // An existing gold G1 of one version (pattern 7) with its own description.
  void make_old_gold() {
    std::filesystem::create_directories(gold);
    run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", layer(gold, 1), "4M"});
    write_pattern(layer(gold, 1), 7);
    put_pair(layer(gold, 1), uuid(0, 'b'), uuid(1, 'b'));
    write_file(gold + "/mavo.gold", "type=qcow2\nversion=1\n");
    write_file(gold + "/.session-info", "gold info\n");
    snapshot(layer(gold, 1), tmp / "gold.raw");
  }
  int checkin(int limit = 0) { return Session::checkin(root, desk, desk, "G1", &MAVO::mc_user, limit); }

  pelor_test::Temp_dir tmp{"desk-checkin"};
  // On the file system of the user's home, where the user's disks are parked.
  std::string base = pelor_test::service_home() + "/ci-test";
  std::string root = base + "/gold";
  std::string gold = root + "/G1";
  std::string desk = base + "/users/alice/d1";
  std::string tdir = pelor_test::service_home() + "/torrent/G1";
};

TEST(DirRename, MovesATreeByRenames) {
  pelor_test::Temp_dir tmp{"dir-rename"};
  write_file(tmp / "a/x", "x");
  write_file(tmp / "a/installpelor.log", "log");
  write_file(tmp / "a/b/c/y", "y");
  symlink("x", (tmp / "a/link").c_str());
  ASSERT_EQ(0, MAVO::dir_rename(tmp / "a", tmp / "to/z", 0));
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));
  EXPECT_EQ("y", read_file(tmp / "to/z/b/c/y"));
  EXPECT_EQ((std::vector<std::string>{"b", "link", "x"}), listing(tmp / "to/z")) << "the install log stays behind";
  EXPECT_EQ("x", std::filesystem::read_symlink(tmp / "to/z/link").string());

  // An existing destination, and a tree deeper than 10 levels: nothing is removed.
  write_file(tmp / "b/f", "f");
  EXPECT_EQ(-85, MAVO::dir_rename(tmp / "b", tmp / "to/z", 0));
  EXPECT_EQ("f", read_file(tmp / "b/f"));
  std::string deep = tmp / "deep";
  for (int i = 0; i < 12; ++i) deep += "/d";
  write_file(deep + "/leaf", "leaf");
  svc_test::Log_capture cap;
  EXPECT_EQ(-85, MAVO::dir_rename(tmp / "deep", tmp / "deep-to", 0));
  EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "reached 10 directory nesting level, giving up"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "deep"));
}

// A checkin as root moves trees in the service account's directories: a link the account
// planted there, at the tree moved or above the place it goes, takes nothing elsewhere, and
// what the link points at keeps its files.
TEST(DirRename, TakesNoLinkTheServiceAccountPlanted) {
  pelor_test::Temp_dir tmp{"dir-rename-link"};
  const std::string account = tmp / "account", elsewhere = tmp / "elsewhere";
  write_file(elsewhere + "/precious", "root only");
  write_file(tmp / "src/x", "x");
  std::filesystem::create_directories(account);
  ASSERT_EQ(0, chown(account.c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (account + "/link").c_str()));
  struct Case {
    const char* what;
    std::string from, to;
  };
  for (const Case& c : {Case{"the tree moved", account + "/link", tmp / "to1"},
                        Case{"above the destination", tmp / "src", account + "/link/z"}}) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(0, MAVO::dir_rename(c.from, c.to, 0));
    EXPECT_EQ((std::vector<std::string>{"precious"}), listing(elsewhere));
    EXPECT_EQ("x", read_file(tmp / "src/x"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "to1/precious"));
  }
}

TEST(DirRename, SameFileSystem) {
  pelor_test::Temp_dir tmp{"same-fs"};
  std::filesystem::create_directories(tmp / "a");
  std::filesystem::create_directories(tmp / "m");
  ASSERT_EQ(0, mount("tmpfs", (tmp / "m").c_str(), "tmpfs", 0, "size=1m"));
  EXPECT_TRUE(MAVO::Sys::on_same_file_system(tmp / "a", tmp.path()));
  EXPECT_FALSE(MAVO::Sys::on_same_file_system(tmp / "a", tmp / "m"));
  EXPECT_FALSE(MAVO::Sys::on_same_file_system(tmp / "a", tmp / "missing"));
  // A checkin onto another device is refused before anything changes.
  EXPECT_EQ(-71, Session::checkin(tmp / "m", tmp / "a", tmp / "a", "G1", nullptr, 0));
  umount((tmp / "m").c_str());
}

TEST_F(DesktopCheckin, FirstCheckinMovesTheDesktopAndKeepsTheUsersDisks) {
  make_desktop(true);
  write_file(tdir + "/1_old.torrent", "old\n");
  ASSERT_EQ(0, checkin());
  EXPECT_EQ((std::vector<std::string>{".session-info", "GUEST.IMG", "mavo.gold", "mavo.gold.gpu", "settings.local",
                                      "sub"}),
            listing(gold));
  EXPECT_EQ("desktop info\n", read_file(gold + "/.session-info"));
  EXPECT_EQ("kept\n", read_file(gold + "/sub/deeper/file"));
  EXPECT_EQ((std::vector<std::string>{"DISK1.IMG", "USER.IMG"}), listing(desk)) << "only the user's disks remain";
  EXPECT_EQ("user data\n", read_file(desk + "/USER.IMG"));
  EXPECT_TRUE(same_data(layer(gold, 1), tmp / "desk.raw"));
  std::string pair = pair_bytes(layer(gold, 1));
  std::string s = pair.substr(0, 36);
  EXPECT_EQ('_', pair[36]);
  Disk_image image(gold);
  ASSERT_TRUE(image.valid());
  image.init_uuid_chain();
  EXPECT_EQ(pair, image.uuid_chain());
  EXPECT_EQ((std::vector<std::string>{"1_" + s.substr(0, 8) + ".torrent"}), listing(tdir));
}

TEST_F(DesktopCheckin, ARaz3DesktopReplacesTheGoldUnchanged) {
  image_test::make_raz3(desk + "/GUEST.IMG", 64);
  write_file(desk + "/mavo.gold", "type=raz3\n");
  write_file(desk + "/.session-info", "desktop info\n");
  std::string bytes = read_file(desk + "/GUEST.IMG");
  make_old_gold();
  {
    Disk_image image(desk);
    ASSERT_TRUE(image.valid());
    EXPECT_EQ(0, image.checkout(tmp / "x", tmp / "x", true)) << "RAZ3 has no versions to check out";
    EXPECT_EQ(0, image.checkin(gold, 2));
    EXPECT_FALSE(std::filesystem::exists(tmp / "x"));
  }
  ASSERT_EQ(0, checkin());
  EXPECT_EQ(bytes, read_file(gold + "/GUEST.IMG"));
  EXPECT_EQ("type=raz3\n", read_file(gold + "/mavo.gold"));
  EXPECT_EQ("gold info\n", read_file(gold + "/.session-info"));
  EXPECT_TRUE(std::filesystem::exists(root + "/,0,G1/GUEST.IMG"));
}

TEST_F(DesktopCheckin, GoldNamesMustBeNames) {
  make_desktop(false);
  for (const char* name : {"../G1", "a/b", ",0,G1", "..", ""})
    EXPECT_EQ(-20, Session::checkin(root, desk, desk, name, &MAVO::mc_user, 0)) << name;
  EXPECT_EQ(std::vector<std::string>{}, listing(root));
  EXPECT_TRUE(MAVO::file_exists(desk + "/USER.IMG"));
}

TEST_F(DesktopCheckin, ReplacingAGoldSetsTheOldVersionAside) {
  make_desktop(false);
  make_old_gold();
  std::filesystem::create_directories(root + "/,0,G1");
  std::filesystem::create_directories(root + "/,1,G1");
  ASSERT_EQ(0, checkin());
  std::string backup = root + "/,2,G1";
  EXPECT_EQ((std::vector<std::string>{".session-info", "GUEST.IMG", "mavo.gold"}), listing(backup))
      << "no do_not_cleanup: the clean-up may take it";
  EXPECT_TRUE(same_data(layer(backup, 1), tmp / "gold.raw"));
  EXPECT_EQ("gold info\n", read_file(gold + "/.session-info")) << "the gold keeps its description";
  EXPECT_TRUE(same_data(layer(gold, 1), tmp / "desk.raw"));
  EXPECT_EQ((std::vector<std::string>{"DISK1.IMG", "USER.IMG"}), listing(desk));
}

TEST_F(DesktopCheckin, AWorkingCopyOfSeveralLayersIsFlattened) {
  // A copy checked out from another gold at version 2: its chain becomes version 1 of G1.
  std::string other = tmp / "other";
  std::filesystem::create_directories(other);
  make_gold(other, 2);
  std::filesystem::remove_all(desk);
  std::filesystem::create_directories(desk);
  ASSERT_EQ(0, Disk_image(other).checkout(desk, desk, true));
  write_pattern(layer(desk, 3), 3);
  write_file(desk + "/settings.local", "\n");
  snapshot(layer(desk, 3), tmp / "copy.raw");
  // The flattened layer gets its uuid pair after its metadata is in place: held there, and the
  // pair is written a second later.
  Hold_at_line hold("[checkin] need fill qcow2 head, ver is 1", gold + "/mavo.gold", {layer(gold, 1)});
  ASSERT_EQ(0, checkin());
  EXPECT_EQ((std::vector<std::string>{"GUEST.IMG", "mavo.gold", "mavo.gold.gpu", "settings.local"}), listing(gold));
  EXPECT_TRUE(same_data(layer(gold, 1), tmp / "copy.raw"));
  EXPECT_EQ("", backing_name(layer(gold, 1)));
  Disk_image image(gold);
  ASSERT_TRUE(image.valid());
  EXPECT_EQ(1, image.version());
  ASSERT_TRUE(hold.held);
  const std::string meta = read_file(gold + "/mavo.gold");
  EXPECT_EQ("type=qcow2\nversion=1\ndetails=" + details_of(gold, 1) + "\nmtime=" + std::to_string(hold.times[0]) + "\n",
            meta);
  EXPECT_EQ(meta, hold.kept);
  EXPECT_GT(mtime_of(layer(gold, 1)), hold.times[0]) << "the pair is written after the metadata";
}

TEST_F(DesktopCheckin, AFailedWholeCheckinPutsEverythingBack) {
  struct Case {
    const char* name;
    bool voi;
    int layers;  // of the desktop
    bool with_gold;
    void (*inject)(DesktopCheckin&);
  };
  const Case cases[] = {
      {"torrent maker fails", true, 1, true, [](DesktopCheckin&) { setenv("PELOR_CREATE_TORRENT_FAIL", "1", 1); }},
      {"no management node", true, 1, true, [](DesktopCheckin&) { write_file("/etc/hosts", "127.0.0.1 localhost\n"); }},
      {"flattening fails", false, 2, false,
       [](DesktopCheckin& t) {
         pelor_test::install_fake("qemu-img-fail", "qemu-img");
         setenv("MAVO_KVM_VER", "999", 1);
         setenv("PELOR_QEMU_IMG_FAIL", "convert:1", 1);
         setenv("PELOR_QEMU_IMG_FAIL_COUNT", (t.tmp / "count").c_str(), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_desktop(c.voi);
    if (c.layers == 2) {
      run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b", "GUEST.IMG", "-F", "qcow2", layer(desk, 2), "4M"});
      write_file(desk + "/mavo.gold", "type=qcow2\nversion=2\ndetails=1-2\nmtime=1-2\n");
    }
    if (c.with_gold) make_old_gold();
    write_file(tdir + "/1_old.torrent", "old\n");
    auto before = listing(desk);
    std::string meta = read_file(desk + "/mavo.gold");
    c.inject(*this);
    EXPECT_EQ(-85, checkin());
    unsetenv("PELOR_CREATE_TORRENT_FAIL");
    unsetenv("PELOR_QEMU_IMG_FAIL");
    unsetenv("MAVO_KVM_VER");

    EXPECT_EQ(before, listing(desk));
    EXPECT_EQ("desktop info\n", read_file(desk + "/.session-info"));
    EXPECT_EQ(meta, read_file(desk + "/mavo.gold"));
    EXPECT_EQ("user data\n", read_file(desk + "/USER.IMG"));
    EXPECT_EQ("install log\n", read_file(desk + "/installpelor.log"));
    EXPECT_TRUE(same_data(layer(desk, 1), tmp / "desk.raw"));
    EXPECT_EQ(std::string(73, '\0'), pair_bytes(layer(desk, 1)));
    if (c.with_gold) {
      EXPECT_EQ((std::vector<std::string>{".session-info", "GUEST.IMG", "mavo.gold"}), listing(gold));
      EXPECT_TRUE(same_data(layer(gold, 1), tmp / "gold.raw"));
    }
    // No backup left behind, no half-made gold.
    EXPECT_EQ(c.with_gold ? std::vector<std::string>{"G1"} : std::vector<std::string>{}, listing(root));
    EXPECT_EQ((std::vector<std::string>{"1_old.torrent"}), listing(tdir));
    for (const auto& n : listing(MAVO::mc_user.home()))
      EXPECT_EQ(std::string::npos, n.find("img.G1.")) << "parking file left: " << n;
  }
}

class IncrementalCheckin : public DesktopCheckin {
public:
  void SetUp() override {
    DesktopCheckin::SetUp();
    std::filesystem::create_directories(gold);
    make_gold(gold, 3);
    write_file(gold + "/.session-info", "gold info\n");
    ASSERT_EQ(0, Disk_image(gold).checkout(desk, desk, true));
    write_pattern(layer(desk, 4), 4);
    write_file(desk + "/settings.local", "PELOR_LIMIT_TIME=2\n");
    write_file(desk + "/.session-info", "desktop info\n");
  }
  std::unique_ptr<svc_test::Fake_service> start(bool session_runs_g1) {
    std::filesystem::create_directories(tmp / "sessions");
    std::filesystem::create_directories(tmp / "record");
    std::filesystem::create_directories(tmp / "cm");
    if (session_runs_g1) write_file(tmp / "sessions/1", "username: alice\ndesktop: G1\n");
    write_file(tmp / "sessions/2", "username: bob\ndesktop: G10\n");
    auto svc = std::make_unique<svc_test::Fake_service>(
        MAVO::Svc::get_socket(41), std::vector<std::string>{"-record", tmp / "record", "-cm-fixture", tmp / "cm",
                                                            "-sessions", tmp / "sessions"},
        tmp / "svc.log");
    EXPECT_TRUE(svc->ready());
    EXPECT_EQ(0, MAVO::Svc::client.connect("checkin-itest", 41));
    return svc;
  }
  // The first message of that command the stand-in received (waiting for it a while).
  std::string recorded(const std::string& cmd) {
    std::string text;
    pelor_test::wait_until([&] {
      for (const auto& n : listing(tmp / "record"))
        if (n.find("-" + cmd + ".txt") != std::string::npos) {
          text = read_file(tmp / "record/" + n);
          return true;
        }
      return false;
    });
    return text;
  }
};

TEST_F(IncrementalCheckin, AsksTheClusterWhetherItMayMerge) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "a session runs G1" : "no session of G1");
    std::filesystem::remove_all(tmp / "sessions");
    std::filesystem::remove_all(tmp / "record");
    SetUp();
    auto svc = start(running);
    EXPECT_EQ(running ? false : true, Session::can_merge("G1"));
    ASSERT_EQ(0, checkin(2));
    EXPECT_EQ(running ? 4 : 2, Disk_image(gold).version()) << "no merge while the gold is in use";
    EXPECT_EQ("mavo_route: cm\nmavo_cmd: can_merge\nrsvp: true\ndesktop:G1\n", recorded("can_merge").substr(0, 58));
    EXPECT_EQ((std::vector<std::string>{"mavo.gold.gpu", "settings.local"}), listing(desk))
        << "the desktop's head, metadata and description went";
    MAVO::Svc::client.silent_disconnect();
  }
}

TEST_F(IncrementalCheckin, AFailureBringsTheDesktopsDescriptionBack) {
  auto svc = start(false);
  write_file("/etc/hosts", "127.0.0.1 localhost\n");
  write_file(gold + "/mavo.gold.gpu", "is_voi=\"yes\"\n");
  write_file(desk + "/mavo.gold.gpu", "is_voi=\"yes\"\n");
  EXPECT_EQ(-85, checkin(2));
  EXPECT_EQ("desktop info\n", read_file(desk + "/.session-info"));
  EXPECT_FALSE(MAVO::file_exists(desk + "/.session-info.ci-keep"));
  EXPECT_TRUE(MAVO::file_exists(layer(desk, 4)));
  EXPECT_EQ(3, Disk_image(gold).version());
}

}  // namespace

namespace {

// Merge requests and checkin on gold desktops of the service account (organisations kept apart).
class GoldDesktop : public IncrementalCheckin {
public:
  void SetUp() override {
    DesktopCheckin::SetUp();
    MAVO::Env::set_multi_tenant_separation(true);
    H = pelor_test::service_home();
    for (const char* d : {"/mavo-orgs", "/.mavo", "/.mavo-users"}) ASSERT_EQ(MAVO::mkdir_p(H + d, nullptr), 0);
    write_file(H + "/.mavo/imagetab", "G1=\"" + H + "\"\n");
    gdir = H + "/mavo-orgs/org-0/gold/G1";
    std::filesystem::remove_all(gdir);
    std::filesystem::create_directories(gdir);
    make_gold(gdir, 4, true);
    for (int v = 1; v <= 4; ++v) snapshot(layer(gdir, v), tmp / ("g" + std::to_string(v) + ".raw"));
    gold = std::make_unique<Session>(MAVO::Mc_user::get(), "G1", false);
    ASSERT_EQ(gdir, gold->dir());
    ASSERT_EQ(0, gold->update_gold_flags(PELOR_SFLG_GOLD | PELOR_SFLG_PUBLISHED, ""));
    ASSERT_EQ(0, gold->load());
    ASSERT_EQ(gdir + "/settings.local", gold->settings_local());
  }
  std::string H, gdir;
  std::unique_ptr<Session> gold;
};

TEST_F(GoldDesktop, CommitMergeRepairsPairsAndTorrents) {
  auto svc = start(false);
  ASSERT_EQ(0, gold->commit_merge(2));
  EXPECT_EQ(3, Disk_image(gdir).version());
  EXPECT_TRUE(same_data(layer(gdir, 2), tmp / "g3.raw"));
  EXPECT_TRUE(same_data(layer(gdir, 3), tmp / "g4.raw"));
  // The merged layer spans from the old start of version 2 to the old end of version 3.
  EXPECT_EQ(uuid(0) + "_" + uuid(1), pair_bytes(layer(gdir, 1)));
  EXPECT_EQ(uuid(1) + "_" + uuid(3), pair_bytes(layer(gdir, 2)));
  EXPECT_EQ(uuid(3) + "_" + uuid(4), pair_bytes(layer(gdir, 3)));
  EXPECT_EQ((std::vector<std::string>{"2_a0000001.torrent", "3_a0000003.torrent"}), listing(tdir));
  EXPECT_EQ("mavo_cmd: report_gold_images\n", recorded("report_gold_images").substr(0, 29));
  EXPECT_EQ(-57, gold->commit_merge(3));
}

TEST_F(GoldDesktop, ConvertMergeFollowsTheVersionLimit) {
  struct Case {
    const char* settings;  // null: no settings.local
    int version_after;
  };
  const Case cases[] = {{nullptr, 4}, {"PELOR_LIMIT_TIME=0\n", 4}, {"PELOR_LIMIT_TIME=4\n", 4}, {"PELOR_LIMIT_TIME=3\n", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "none");
    SetUp();
    if (c.settings)
      write_file(gold->settings_local(), c.settings);
    else
      std::filesystem::remove(gold->settings_local());
    EXPECT_EQ(0, gold->convert_merge());
    EXPECT_EQ(c.version_after, Disk_image(gdir).version());
    EXPECT_TRUE(same_data(layer(gdir, c.version_after), tmp / "g4.raw"));
  }
}

TEST_F(GoldDesktop, ADesktopChecksInAndTheNodeHearsOfIt) {
  auto svc = start(false);
  MAVO::Composite_user alice("alice", false);
  Session dsk(alice, "d1", false);
  ASSERT_TRUE(dsk.name_ok());
  std::filesystem::remove_all(dsk.dir());
  std::filesystem::create_directories(dsk.dir());
  ASSERT_EQ(0, Disk_image(gdir).checkout(dsk.dir(), dsk.imgdir(), true));
  write_pattern(layer(dsk.imgdir(), 5), 5);
  write_file(dsk.dir() + "/settings.local", "PELOR_LIMIT_TIME=0\n");
  write_file(dsk.dir() + "/.session-info", "PELOR_SI_TYPE=0\n");
  ASSERT_EQ(0, dsk.checkin(*gold));
  EXPECT_EQ(5, Disk_image(gdir).version());
  EXPECT_EQ("mavo_cmd: report_gold_images\n", recorded("report_gold_images").substr(0, 29));
}

}  // namespace
