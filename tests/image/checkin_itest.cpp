// Checkout and checkin of working copies on real qcow2 chains: the gold's files, pairs and
// chain afterwards, the torrent maker's arguments, and failures injected at each step after
// which the gold still loads at its old version and the working copy still has its head.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "chain_fixture.h"
#include "image_test_util.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "sandbox.h"

namespace {

using namespace chain_fixture;
using MAVO::Disk_image;
using pelor_test::read_file;
using pelor_test::write_file;

// Names the management nodes a check-in needs: with only the localhost line left in /etc/hosts it
// fails, so the failure test puts this text back after each case.
const char* const HOSTS = "127.0.0.1 localhost\n127.0.0.2 managenode1\n127.0.0.3 managenode2 extra\n";

// Sorted, because readdir promises no order and the tests compare whole lists. Dot files are
// included, and a directory that cannot be opened gives an empty list.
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

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty string is found at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size()) text.replace(p, from.size(), to);
  return text;
}

// A gold of three versions and a working copy checked out from it, whose own layer 4 has been
// written to. Raw copies of all four versions are kept as references, so a test can tell which
// version's data a layer holds even after a merge has renumbered the layers.
class CheckinTest : public ::testing::Test {
public:
  // Some tests call this again for each of their cases, so it clears the environment and the
  // directories of the round before instead of relying on a new fixture.
  void SetUp() override {
    unsetenv("MAVO_KVM_VER");
    unsetenv("PELOR_QEMU_IMG_FAIL");
    unsetenv("PELOR_CREATE_TORRENT_FAIL");
    write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=" + pelor_test::service_user() + "\n");
    write_file("/etc/hosts", HOSTS);
    pelor_test::install_fake("create_torrent");
    setenv("PELOR_CREATE_TORRENT_LOG", (tmp / "torrent.log").c_str(), 1);
    for (const auto& d : {tdir, gold_dir, work}) std::filesystem::remove_all(d);
    std::filesystem::create_directories(gold_dir);
    std::filesystem::create_directories(work);
    make_gold(gold_dir, 3, true);
    // Taken before any check-in can touch the layers; a merged base, for instance, is later
    // compared with ref(3).
    for (int v = 1; v <= 3; ++v) snapshot(layer(gold_dir, v), ref(v));
    // One torrent for the version about to be checked in and one for a version that an unmerged
    // check-in leaves alone. Their names and contents show which ones were replaced.
    write_file(tdir + "/4_old.torrent", "old 4\n");
    write_file(tdir + "/1_keep.torrent", "old 1\n");
    Disk_image gold(gold_dir);
    ASSERT_EQ(0, gold.checkout(work, work, true));
    // Puts byte 4 over 64 KiB at offset 4 * 65536 = 262144 and byte 104 over the first 4 KiB, so
    // version 4 reads differently from version 3.
    write_pattern(layer(work, 4), 4);
    snapshot(layer(work, 4), ref(4));
    // Differs from the gold's "PELOR_LIMIT_TIME=0", which shows whether a check-in carried the
    // file over or a rollback left the gold's own in place.
    write_file(work + "/settings.local", "PELOR_LIMIT_TIME=2\nFROM=desktop\n");
    write_file(work + "/hints-text.txt", "hint\n");
    write_file(work + "/.session-info", "desktop info\n");
    remember();
  }
  void TearDown() override {
    unsetenv("MAVO_KVM_VER");
    unsetenv("PELOR_QEMU_IMG_FAIL");
    unsetenv("PELOR_CREATE_TORRENT_FAIL");
    unsetenv("PELOR_CREATE_TORRENT_LOG");
  }

  // Records what expect_rolled_back compares with, so it has to run after the checkout and after
  // the old torrents are written. Layer 4 has no entry in `pairs`: its pair is still 73 zero bytes
  // then.
  void remember() {
    gold_meta = read_file(gold_dir + "/mavo.gold");
    work_meta = read_file(work + "/mavo.gold");
    for (int v = 1; v <= 3; ++v) pairs[v] = pair_bytes(layer(gold_dir, v));
    torrents_before = listing(tdir);
  }
  std::string ref(int v) { return tmp / ("ref-" + std::to_string(v) + ".raw"); }
  // The expected files hold @GOLD@ and @HOME@ where the paths depend on the temporary directory
  // and on the service account.
  std::string golden(const std::string& name) {
    return replace_all(replace_all(read_file(std::string(PELOR_TEST_DATA_DIR) + "/checkin/" + name), "@GOLD@",
                                   gold_dir),
                       "@HOME@", pelor_test::service_home());
  }

  // Gold at version 3 as before, working copy with its head as before.
  void expect_rolled_back() {
    EXPECT_EQ(gold_meta, read_file(gold_dir + "/mavo.gold"));
    Disk_image gold(gold_dir);
    EXPECT_TRUE(gold.valid());
    EXPECT_EQ(3, gold.version());
    for (int v = 1; v <= 3; ++v) {
      SCOPED_TRACE("gold version " + std::to_string(v));
      EXPECT_TRUE(same_data(layer(gold_dir, v), ref(v)));
      EXPECT_EQ(pairs[v], pair_bytes(layer(gold_dir, v)));
    }
    // Names a check-in or merge uses on its way: the new layer, the staged metadata and settings,
    // and the flattened base. None may outlive a failure.
    for (const char* stray : {"GUEST-4.IMG", "mavo.gold.ci", "mavo.gold.merge", "settings.local.ci", "GUEST.IMG.merge"})
      EXPECT_FALSE(MAVO::file_exists(gold_dir + "/" + stray)) << stray;
    for (const auto& n : listing(gold_dir)) EXPECT_EQ(std::string::npos, n.find(".merge-old")) << n;
    EXPECT_EQ("PELOR_LIMIT_TIME=0\n", read_file(gold_dir + "/settings.local"));
    EXPECT_EQ(work_meta, read_file(work + "/mavo.gold"));
    EXPECT_TRUE(same_data(layer(work, 4), ref(4)));
    // A check-in gives the layer the relative name "GUEST-3.IMG", which would not resolve in the
    // working copy's directory, so a rollback has to restore the full path.
    EXPECT_EQ(gold_dir + "/GUEST-3.IMG", backing_name(layer(work, 4))) << "the old backing name comes back";
    // 73 bytes are two uuids of 36 characters and the "_" between them; zeros mean that no pair is
    // left from the failed attempt.
    EXPECT_EQ(std::string(73, '\0'), pair_bytes(layer(work, 4)));
    Disk_image copy(work);
    EXPECT_TRUE(copy.valid());
    EXPECT_EQ(torrents_before, listing(tdir));
    EXPECT_EQ("old 4\n", read_file(tdir + "/4_old.torrent"));
  }

  // Has to stay ahead of gold_dir and work: members are initialised in the order of declaration,
  // and both are built from this path.
  pelor_test::Temp_dir tmp{"checkin"};
  std::string gold_dir = tmp / "golds/G1";
  std::string work = tmp / "desk";
  std::string tdir = pelor_test::service_home() + "/torrent/G1";
  std::string gold_meta, work_meta;
  std::map<int, std::string> pairs;
  std::vector<std::string> torrents_before;
};

TEST_F(CheckinTest, CheckoutWritesTheWorkingCopy) {
  // SetUp checked out version 3 with a new layer.
  EXPECT_EQ(gold_dir + "/GUEST-3.IMG", backing_name(layer(work, 4)));
  Disk_image gold(gold_dir);
  std::string expected = "type=qcow2\nversion=4\n#details and mtime not known yet\nchecked_out=true\nmaster_details=" +
                         gold.details() + "\nmaster_mtime=" + gold.mtime() + "\ncheckout_mtime=";
  // The checkout time differs from run to run, so it is taken from the file itself and only the
  // text in front of it is fixed.
  EXPECT_EQ(expected + work_meta.substr(expected.size()), work_meta);
  EXPECT_EQ(work_meta.substr(expected.size()), read_file(work + "/mavo.gold").substr(expected.size()));
  EXPECT_EQ(read_file(gold_dir + "/mavo.gold.gpu"), read_file(work + "/mavo.gold.gpu"));

  // Without a new layer: still the next version, checkout time 0.
  std::string other = tmp / "other";
  std::filesystem::create_directories(other);
  ASSERT_EQ(0, gold.checkout(other, other, false));
  EXPECT_EQ(expected + "0\n", read_file(other + "/mavo.gold"));
  EXPECT_FALSE(MAVO::file_exists(layer(other, 4)));
  // No gold metadata: nothing is written.
  std::filesystem::remove(gold_dir + "/mavo.gold.gpu");
  std::filesystem::rename(gold_dir + "/mavo.gold", tmp / "held");
  // `gold` was loaded while its metadata was still there; the checkout has to notice that the file
  // has gone since.
  EXPECT_EQ(-85, gold.checkout(tmp / "other", tmp / "other", true));
  std::filesystem::rename(tmp / "held", gold_dir + "/mavo.gold");
}

// Golds checked in before every check-in recorded its layers' times list fewer times than
// layers (the first version none, each later one its own): a checkout gives the lowest layers
// their files' times, so that the next version lists a time for every layer.
TEST_F(CheckinTest, CheckoutGivesAShortTimeListEveryLayersTime) {
  // One time per layer, such as "100-101-102". Cutting behind the first dash gives "101-102", the
  // list of a gold whose lowest layer has no recorded time.
  const std::string full = mtimes_of(gold_dir, 3);
  struct Case {
    const char* name;
    std::string listed;
  } cases[] = {
      {"none", ""},
      {"top two", full.substr(full.find('-') + 1)},
      {"all", full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(gold_dir + "/mavo.gold",
               "type=qcow2\nversion=3\ndetails=" + details_of(gold_dir, 3) + "\nmtime=" + c.listed + "\n");
    std::string other = tmp / "short";
    std::filesystem::remove_all(other);
    std::filesystem::create_directories(other);
    ASSERT_EQ(0, Disk_image(gold_dir).checkout(other, other, false));
    // The line breaks on both sides pin the whole line, so a list with an extra time would not
    // match.
    EXPECT_NE(std::string::npos, read_file(other + "/mavo.gold").find("\nmaster_mtime=" + full + "\n"))
        << read_file(other + "/mavo.gold");
  }
  // A layer file that is not there leaves the list as it was.
  EXPECT_EQ("7", Disk_image::complete_mtime("10-20", "7", tmp / "nowhere"));
  // Two sizes and two times: nothing is missing, so the list comes back as it is.
  EXPECT_EQ("7-8", Disk_image::complete_mtime("10-20", "7-8", tmp / "nowhere"));
}

TEST_F(CheckinTest, IncrementalCheckinWithoutMerge) {
  // The last entry of the copy's list, "200" in "100-101-102-200". It is read now because the
  // check-in takes mavo.gold out of the working copy.
  std::string checkout_mtime = Disk_image(work).mtime().substr(Disk_image(work).mtime().rfind('-') + 1);
  Disk_image copy(work);
  ASSERT_EQ(0, copy.checkin(gold_dir, 0));

  // Sizes are those of the files after the check-in, but the new layer's time is the recorded
  // checkout time and not the time of its file.
  EXPECT_EQ("type=qcow2\nversion=4\ndetails=" + Disk_image(gold_dir).details().substr(0, 0) +
                details_of(gold_dir, 3) + "-" + std::to_string(size_of(layer(gold_dir, 4))) +
                "\nmtime=" + mtimes_of(gold_dir, 3) + "-" + checkout_mtime + "\n",
            read_file(gold_dir + "/mavo.gold"));
  EXPECT_EQ("GUEST-3.IMG", backing_name(layer(gold_dir, 4)));
  EXPECT_TRUE(same_data(layer(gold_dir, 4), ref(4)));
  std::string pair = pair_bytes(layer(gold_dir, 4));
  // The first 37 characters are version 3's uuid and the "_", which tie the layer to the one
  // below. The second uuid is new in each check-in, so the chain check takes it from the file.
  EXPECT_EQ(uuid(3) + "_", pair.substr(0, 37));
  Disk_image gold(gold_dir);
  ASSERT_TRUE(gold.valid());
  // Loading alone leaves the chain empty. Neighbouring pairs share a uuid, so four layers give
  // five of them.
  gold.init_uuid_chain();
  EXPECT_EQ(uuid(0) + "_" + uuid(1) + "_" + uuid(2) + "_" + uuid(3) + "_" + pair.substr(37), gold.uuid_chain());
  for (int v = 1; v <= 3; ++v) EXPECT_EQ(pairs[v], pair_bytes(layer(gold_dir, v)));

  EXPECT_EQ("PELOR_LIMIT_TIME=2\nFROM=desktop\n", read_file(gold_dir + "/settings.local"));
  EXPECT_EQ("hint\n", read_file(gold_dir + "/hints-text.txt"));
  // The layer, mavo.gold and .session-info have left the working copy, and .session-info does not
  // turn up in the gold either.
  EXPECT_EQ((std::vector<std::string>{"hints-text.txt", "mavo.gold.gpu", "settings.local"}), listing(work));
  EXPECT_EQ((std::vector<std::string>{"GUEST-2.IMG", "GUEST-3.IMG", "GUEST-4.IMG", "GUEST.IMG", "hints-text.txt",
                                      "mavo.gold", "mavo.gold.gpu", "settings.local"}),
            listing(gold_dir));

  EXPECT_EQ(golden("torrent_args.txt"), read_file(tmp / "torrent.log"));
  // A torrent is named by its version and the first eight characters of the layer's first uuid,
  // here those of uuid(3).
  EXPECT_EQ((std::vector<std::string>{"1_keep.torrent", "4_a0000003.torrent"}), listing(tdir)) << "the old 4_ is gone";
}

TEST_F(CheckinTest, IncrementalCheckinWithMerge) {
  // Held where the first uuid pair is about to be written, the merged metadata staged.
  Hold_at_line hold("[checkin] need fill qcow2 head, ver is 1", gold_dir + "/mavo.gold.ci",
                    {layer(gold_dir, 1), layer(gold_dir, 2)});
  Disk_image copy(work);
  // With a limit of 2 the four versions end up as two; with 0 nothing is merged.
  ASSERT_EQ(0, copy.checkin(gold_dir, 2));
  // Versions 1-3 became the base; the new layer is version 2.
  EXPECT_TRUE(same_data(layer(gold_dir, 1), ref(3)));
  EXPECT_TRUE(same_data(layer(gold_dir, 2), ref(4)));
  EXPECT_FALSE(MAVO::file_exists(layer(gold_dir, 3)));
  EXPECT_EQ("GUEST.IMG", backing_name(layer(gold_dir, 2)));
  // The base takes the first uuid of version 1 and the last of version 3, so the new layer's pair,
  // which starts with uuid(3), still fits on top of it.
  EXPECT_EQ(uuid(0) + "_" + uuid(3), pair_bytes(layer(gold_dir, 1)));
  std::string top = pair_bytes(layer(gold_dir, 2));
  EXPECT_EQ(uuid(3) + "_", top.substr(0, 37));
  // The merged metadata is complete before the pairs are written and is installed unchanged:
  // it records the layers' times from before the pair writes, which come a second later.
  ASSERT_TRUE(hold.held);
  const std::string meta = read_file(gold_dir + "/mavo.gold");
  EXPECT_EQ("type=qcow2\nversion=2\ndetails=" + details_of(gold_dir, 2) + "\nmtime=" +
                std::to_string(hold.times[0]) + "-" + std::to_string(hold.times[1]) + "\n",
            meta);
  EXPECT_EQ(meta, hold.kept);
  // Shows that the pairs really were written in a later second; otherwise recorded times equal to
  // the held ones would prove nothing.
  EXPECT_GT(mtime_of(layer(gold_dir, 1)), hold.times[0]);
  EXPECT_GT(mtime_of(layer(gold_dir, 2)), hold.times[1]);
  Disk_image gold(gold_dir);
  ASSERT_TRUE(gold.valid());
  gold.init_uuid_chain();
  EXPECT_EQ(uuid(0) + "_" + uuid(3) + "_" + top.substr(37), gold.uuid_chain());
  EXPECT_EQ(golden("torrent_args_merged.txt"), read_file(tmp / "torrent.log"));
  // Versions 1 and 2 got new torrents in place of any old ones. Number 4 is not written by this
  // check-in, so its old torrent stays.
  EXPECT_EQ((std::vector<std::string>{"1_a0000000.torrent", "2_a0000003.torrent", "4_old.torrent"}), listing(tdir));
  for (const auto& n : listing(gold_dir)) EXPECT_EQ(std::string::npos, n.find("merge")) << n;
}

TEST_F(CheckinTest, AMergeThatChangesNothingStillChecksIn) {
  // The flattening fails (convert), or its renumbering fails and is undone (second rebase):
  // the version goes in unmerged, with its pair and torrent.
  for (const char* what : {"convert:1", "rebase:2"}) {
    SCOPED_TRACE(what);
    // Each round needs an unmerged gold and a fresh working copy. The variables below are set
    // afterwards because SetUp clears them.
    SetUp();
    pelor_test::install_fake("qemu-img-fail", "qemu-img");
    setenv("MAVO_KVM_VER", "999", 1);
    setenv("PELOR_QEMU_IMG_FAIL", what, 1);
    // A count file for each case, so that calls counted in one do not carry over to the next.
    setenv("PELOR_QEMU_IMG_FAIL_COUNT", (tmp / ("count-" + std::string(what))).c_str(), 1);
    Disk_image copy(work);
    ASSERT_EQ(0, copy.checkin(gold_dir, 2));
    unsetenv("PELOR_QEMU_IMG_FAIL");
    Disk_image gold(gold_dir);
    EXPECT_EQ(4, gold.version());
    for (int v = 1; v <= 4; ++v) EXPECT_TRUE(same_data(layer(gold_dir, v), ref(v))) << v;
    EXPECT_EQ(uuid(3) + "_", pair_bytes(layer(gold_dir, 4)).substr(0, 37));
    EXPECT_TRUE(MAVO::file_exists(tdir + "/4_a0000003.torrent"));
    EXPECT_FALSE(MAVO::file_exists(gold_dir + "/mavo.gold.merge"));
    TearDown();
  }
}

TEST_F(CheckinTest, FailuresLeaveGoldAndWorkingCopyAsTheyWere) {
  struct Case {
    const char* name;
    int limit;
    std::function<void(CheckinTest&)> inject;
    std::function<void(CheckinTest&)> undo;
  };
  // The returned function keeps a copy of the pointer `what`, which stays good because the callers
  // pass string literals.
  auto fail_qemu = [](const char* what) {
    return [what](CheckinTest& t) {
      pelor_test::install_fake("qemu-img-fail", "qemu-img");
      setenv("MAVO_KVM_VER", "999", 1);
      setenv("PELOR_QEMU_IMG_FAIL", what, 1);
      setenv("PELOR_QEMU_IMG_FAIL_COUNT", (t.tmp / ("count-" + std::string(what))).c_str(), 1);
    };
  };
  auto nothing = [](CheckinTest&) {};
  const Case cases[] = {
      {"read-only gold", 0,
       [](CheckinTest& t) {
         // A bind mount takes the read-only flag only in a second, remounting call. Permission
         // bits would not do, as they do not stop root.
         ASSERT_EQ(0, mount(t.gold_dir.c_str(), t.gold_dir.c_str(), nullptr, MS_BIND, nullptr));
         ASSERT_EQ(0, mount(nullptr, t.gold_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
       },
       [](CheckinTest& t) { umount(t.gold_dir.c_str()); }},
      {"no management node", 0, [](CheckinTest&) { write_file("/etc/hosts", "127.0.0.1 localhost\n"); }, nothing},
      {"no settings.local", 0, [](CheckinTest& t) { std::filesystem::remove(t.work + "/settings.local"); },
       [](CheckinTest& t) { write_file(t.work + "/settings.local", "PELOR_LIMIT_TIME=2\nFROM=desktop\n"); }},
      {"failing torrent maker", 0, [](CheckinTest&) { setenv("PELOR_CREATE_TORRENT_FAIL", "1", 1); }, nothing},
      {"failing torrent maker after a merge", 2, [](CheckinTest&) { setenv("PELOR_CREATE_TORRENT_FAIL", "1", 1); },
       nothing},
      {"rebase of the new layer fails", 0, fail_qemu("rebase:1"), nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.inject(*this);
    {
      // The block ends this object's life, so the retry below loads the working copy anew from
      // what the failed check-in left on disk.
      Disk_image copy(work);
      ASSERT_TRUE(copy.valid());
      EXPECT_EQ(-85, copy.checkin(gold_dir, c.limit));
    }
    // The fault is lifted before the comparison because the same copy is checked in again
    // afterwards, and because the next SetUp could not clear a gold directory that is still
    // mounted read-only.
    unsetenv("PELOR_QEMU_IMG_FAIL");
    unsetenv("MAVO_KVM_VER");
    unsetenv("PELOR_CREATE_TORRENT_FAIL");
    c.undo(*this);
    write_file("/etc/hosts", HOSTS);
    expect_rolled_back();
    // And the same copy checks in once the fault is gone.
    Disk_image copy(work);
    EXPECT_EQ(0, copy.checkin(gold_dir, c.limit));
    EXPECT_EQ(c.limit ? 2 : 4, Disk_image(gold_dir).version());
  }
}

TEST_F(CheckinTest, FirstCheckinCopiesWhatExistsAndRemovesTheDesktop) {
  std::string desk = tmp / "first", target = tmp / "target";
  std::filesystem::create_directories(target);
  std::filesystem::create_directories(desk);
  make_gold(desk, 1);
  // Files a desktop may or may not have. There is no hints-text.txt here, and the check-in has to
  // succeed without it.
  write_file(desk + "/.session-info", "info\n");
  write_file(desk + "/hints-text-close.txt", "bye\n");
  write_file(desk + "/OVMF_VARS-pure-efi.fd", "vars\n");
  Disk_image image(desk);
  ASSERT_TRUE(image.valid());
  ASSERT_EQ(0, image.first_checkin(target));
  EXPECT_EQ((std::vector<std::string>{".session-info", "OVMF_VARS-pure-efi.fd", "hints-text-close.txt", "mavo.gold",
                                      "mavo.gold.gpu", "settings.local"}),
            listing(target));
  EXPECT_FALSE(std::filesystem::exists(desk));
}

}  // namespace

namespace {

TEST_F(CheckinTest, AClientDevicesLayerCannotPointTheGoldElsewhere) {
  // A client device's copy names its own backing file; in the gold it must name layer 3.
  std::string tevo = tmp / "tevo-copy";
  std::filesystem::create_directories(tevo);
  for (const char* f : {"mavo.gold", "settings.local"}) std::filesystem::copy(work + "/" + f, tevo + "/" + f);
  std::filesystem::rename(layer(work, 4), layer(tevo, 4));
  // With -u only the recorded name changes: the data stays, and the named file need not exist.
  run_ok({"/usr/bin/qemu-img", "rebase", "-u", "-F", "qcow2", "-b", "/etc/elsewhere.img", layer(tevo, 4)});
  // Written after the rebase, which rewrites the image's header area. The tag 'c' makes the second
  // uuid recognisable, so a newly made one could not pass for it.
  put_pair(layer(tevo, 4), uuid(3), uuid(4, 'c'));
  Disk_image copy(tevo);
  ASSERT_TRUE(copy.is_from_tevo());
  ASSERT_EQ(0, copy.checkin(gold_dir, 0));
  EXPECT_EQ("GUEST-3.IMG", backing_name(layer(gold_dir, 4)));
  EXPECT_EQ(uuid(3) + "_" + uuid(4, 'c'), pair_bytes(layer(gold_dir, 4))) << "a matching pair is kept";
  EXPECT_TRUE(same_data(layer(gold_dir, 4), ref(4)));
}

}  // namespace
