// Version merging on real qcow2 chains whose layers hold distinct patterns: every version that
// survives a merge reads the same guest data before and after, layers are named relatively,
// pairs survive the rebases, the metadata is exact, and a failure half-way leaves the
// directory as it was.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "chain_fixture.h"
#include "image_test_util.h"
#include "mavo/env.h"
#include "mavo/disk_image.h"
#include "sandbox.h"

namespace {

using namespace chain_fixture;
using MAVO::Disk_image;
using pelor_test::read_file;

// Names in dir, sorted because readdir() gives no fixed order. Names starting with a dot are
// skipped, and a directory that cannot be opened gives an empty list.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a gold, keeps an independent record of what it held, and compares the directory with that
// record after a merge or a failed one. Call gold() before expect_untouched(), which relies on the
// versions, pairs and reference files it stores.
class MergeTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    unsetenv("MAVO_KVM_VER");
    unsetenv("PELOR_QEMU_IMG_FAIL");
    unsetenv("PELOR_QEMU_IMG_FAIL_COUNT");
  }
  // The variables belong to the whole process, so a failure set up by one test would otherwise
  // reach the next one.
  void TearDown() override {
    unsetenv("MAVO_KVM_VER");
    unsetenv("PELOR_QEMU_IMG_FAIL");
    unsetenv("PELOR_QEMU_IMG_FAIL_COUNT");
  }

  // A gold of n versions in dir, the guest view of every version in refs/<v>.raw and every
  // layer's pair remembered.
  void gold(int n) {
    versions = n;
    make_gold(dir, n);
    for (int v = 1; v <= n; ++v) {
      // Taken before any merge, so the reference no longer depends on the layers that the merge
      // will rewrite or delete.
      snapshot(layer(dir, v), ref(v));
      pairs[v] = pair_bytes(layer(dir, v));
    }
  }
  std::string ref(int v) { return tmp / ("ref-" + std::to_string(v) + ".raw"); }

  // Failing stand-in for the n-th call of a qemu-img subcommand.
  void fail_nth(const std::string& what) {
    // The argument is "subcommand:n", so "rebase:2" lets the first rebase through and fails the
    // second. The calls are counted in a file, which outlives the image object; a test that
    // injects a second failure has to remove that file first.
    pelor_test::install_fake("qemu-img-fail", "qemu-img");
    setenv("MAVO_KVM_VER", "999", 1);
    setenv("PELOR_QEMU_IMG_FAIL", what.c_str(), 1);
    setenv("PELOR_QEMU_IMG_FAIL_COUNT", (tmp / "count").c_str(), 1);
  }

  // The directory exactly as gold(n) made it: data, names, pairs, metadata.
  void expect_untouched(const std::string& meta) {
    for (int v = 1; v <= versions; ++v) {
      SCOPED_TRACE("version " + std::to_string(v));
      // Only the head's data must match. A commit that succeeded before the failure has written a
      // layer into its backing file, so a lower version read by itself may differ while the head
      // still reads the same. Tests that need more compare the lower versions themselves.
      EXPECT_TRUE(same_data(layer(dir, v), ref(v)) || v < versions) << "the head must read as before";
      EXPECT_EQ(v == 1 ? "" : Disk_image::layer_name(v - 1), backing_name(layer(dir, v)));
      EXPECT_EQ(pairs[v], pair_bytes(layer(dir, v)));
    }
    EXPECT_EQ(meta, read_file(dir + "/mavo.gold"));
    // A layer name must end in .IMG: in GUEST-2.IMG it is found at 7, which is 11 - 4, but a
    // leftover GUEST-2.IMG.merge-old has it at 7 and not at 17, and fails.
    for (const auto& name : listing(dir))
      EXPECT_TRUE(name.rfind("GUEST", 0) != 0 || name.find(".IMG") == name.size() - 4) << name;
    EXPECT_FALSE(MAVO::file_exists(dir + "/mavo.gold.merge"));
    EXPECT_FALSE(MAVO::file_exists(dir + "/GUEST.IMG.merge"));
    // A fresh load shows that the files on disk still form a valid image, whatever the object used
    // for the merge holds in memory.
    Disk_image again(dir);
    EXPECT_TRUE(again.valid());
    EXPECT_EQ(versions, again.version());
  }

  // Must stay declared before dir, whose initializer uses it.
  pelor_test::Temp_dir tmp{"merge"};
  std::string dir = tmp / "gold";
  int versions = 0;
  std::map<int, std::string> pairs;
};

TEST_F(MergeTest, CommitMergeFoldsOneVersionAndRenumbersTheRest) {
  // new version j reads as old version old_of(j)
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE("commit_merge(" + std::to_string(n) + ") of 4");
    std::filesystem::remove_all(tmp.path());
    std::filesystem::create_directories(dir);
    gold(4);
    // Read before the merge, because entries below n must be carried over unchanged and the last
    // entry reappears in the merge= line.
    std::string old_details = Disk_image(dir).details(), old_mtime = Disk_image(dir).mtime();
    Disk_image image(dir);
    ASSERT_EQ(0, image.commit_merge(n));

    // Version n + 1 is folded into n, so the old view of n is lost. For n = 2 of 4, new 1, 2, 3
    // read as old 1, 3, 4. The pairs shift one step later: new 2 has the data of old 3 but still
    // the pair of old 2, the file it was folded into.
    auto old_of = [n](int j) { return j < n ? j : j + 1; };
    for (int j = 1; j <= 3; ++j) {
      SCOPED_TRACE("new version " + std::to_string(j));
      EXPECT_TRUE(same_data(layer(dir, j), ref(old_of(j))));
      EXPECT_EQ(j == 1 ? "" : Disk_image::layer_name(j - 1), backing_name(layer(dir, j)));
      // Rebased layers keep their own pair; the folded base keeps its own.
      EXPECT_EQ(pairs[j <= n ? j : j + 1], pair_bytes(layer(dir, j)));
    }
    EXPECT_FALSE(MAVO::file_exists(layer(dir, 4)));
    std::vector<std::string> d = {}, m = {};
    auto od = std::vector<std::string>(), om = std::vector<std::string>();
    // Splits at the dashes. The comma expression sets q and keeps the loop going, so the break
    // comes only after the last piece, which has no dash behind it, has been stored.
    for (size_t p = 0, q; (q = old_details.find('-', p)), true; p = q + 1) {
      od.push_back(old_details.substr(p, q == std::string::npos ? q : q - p));
      if (q == std::string::npos) break;
    }
    for (size_t p = 0, q; (q = old_mtime.find('-', p)), true; p = q + 1) {
      om.push_back(old_mtime.substr(p, q == std::string::npos ? q : q - p));
      if (q == std::string::npos) break;
    }
    std::string details, mtime;
    for (int j = 1; j <= 3; ++j) {
      // Layers from n upwards were committed into or rebased, so their size and time must come
      // from the files; the layers below were not touched and keep their recorded entries.
      bool measured = j >= n;
      details += (j > 1 ? "-" : "") + (measured ? std::to_string(size_of(layer(dir, j))) : od[j - 1]);
      mtime += (j > 1 ? "-" : "") + (measured ? std::to_string(mtime_of(layer(dir, j))) : om[j - 1]);
    }
    EXPECT_EQ("type=qcow2\nversion=3\ndetails=" + details + "\nmtime=" + mtime + "\nmerge=" + od[3] + "-" +
                  om[3] + "-" + std::to_string(n),
              read_file(dir + "/mavo.gold"));
    EXPECT_EQ((std::vector<std::string>{"GUEST-2.IMG", "GUEST-3.IMG", "GUEST.IMG", "mavo.gold", "mavo.gold.gpu",
                                        "settings.local"}),
              listing(dir));
  }
}

TEST_F(MergeTest, CommitMergeRefusesOutOfRangeAndBrokenLists) {
  gold(3);
  std::string meta = read_file(dir + "/mavo.gold");
  // Folding n needs a version n + 1, so with three versions only 1 and 2 are valid; the head
  // itself, 3, is refused like 0 and -1.
  for (int n : {0, 3, -1}) {
    Disk_image image(dir);
    EXPECT_EQ(-57, image.commit_merge(n)) << n;
  }
  expect_untouched(meta);
  // A list that does not cover every version is refused before the commit changes a layer.
  std::string shortened = "type=qcow2\nversion=3\ndetails=1-2\nmtime=1-2-3\n";
  pelor_test::write_file(dir + "/mavo.gold", shortened);
  Disk_image image(dir);
  EXPECT_EQ(-85, image.commit_merge(1));
  expect_untouched(shortened);
}

TEST_F(MergeTest, ConvertMergeFlattensIntoTheImageDirectory) {
  // Metadata and layers in different directories: the flattened base belongs beside the layers.
  gold(3);
  std::string meta_dir = tmp / "meta";
  std::filesystem::create_directories(meta_dir);
  std::filesystem::rename(dir + "/mavo.gold", meta_dir + "/mavo.gold");
  // The extra key shows that lines the merge does not compute are carried into the new metadata.
  pelor_test::write_file(meta_dir + "/mavo.gold",
                         read_file(meta_dir + "/mavo.gold") + "distro=win10\n");
  Disk_image image(dir, meta_dir);
  ASSERT_TRUE(image.valid());
  // Without arguments the result replaces mavo.gold itself; the call with a directory, tested
  // next, writes a separate file and leaves mavo.gold alone.
  ASSERT_EQ(0, image.convert_merge());
  EXPECT_TRUE(same_data(layer(dir, 1), ref(3)));
  EXPECT_EQ("", backing_name(layer(dir, 1)));
  EXPECT_EQ(uuid(0) + "_" + uuid(3), pair_bytes(layer(dir, 1))) << "the base spans versions 1 to 3";
  EXPECT_EQ("type=qcow2\nversion=1\ndetails=" + std::to_string(size_of(layer(dir, 1))) +
                "\nmtime=" + std::to_string(mtime_of(layer(dir, 1))) + "\ndistro=win10\n",
            read_file(meta_dir + "/mavo.gold"));
  EXPECT_EQ((std::vector<std::string>{"GUEST.IMG", "mavo.gold.gpu", "settings.local"}), listing(dir));
  EXPECT_EQ((std::vector<std::string>{"mavo.gold"}), listing(meta_dir));
}

TEST_F(MergeTest, ConvertMergeKeepsTheNewestVersions) {
  struct Case {
    int versions, limit;
    const char* meta;  // file that receives the metadata
    int kept;          // versions afterwards
  };
  // A limit is the number of versions to keep, while -1 flattens everything into one version and
  // writes to the .import file instead.
  const Case cases[] = {{5, 2, "mavo.gold.merge", 2}, {5, 4, "mavo.gold.merge", 4}, {3, -1, "mavo.gold.import", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.versions) + " limit " + std::to_string(c.limit));
    std::filesystem::remove_all(tmp.path());
    std::filesystem::create_directories(dir);
    gold(c.versions);
    std::string meta = read_file(dir + "/mavo.gold");
    Disk_image image(dir);
    ASSERT_EQ(0, image.convert_merge(dir, c.limit));
    // The number of versions dropped. For 5 with limit 2 it is 3, so new 1 and 2 read as old 4 and
    // 5, and the base, now spanning versions 1 to 4, has the pair uuid(0)_uuid(4).
    int k = c.versions - c.kept;
    std::string details, mtime;
    for (int j = 1; j <= c.kept; ++j) {
      SCOPED_TRACE("new version " + std::to_string(j));
      EXPECT_TRUE(same_data(layer(dir, j), ref(j + k)));
      EXPECT_EQ(j == 1 ? "" : Disk_image::layer_name(j - 1), backing_name(layer(dir, j)));
      EXPECT_EQ(j == 1 ? uuid(0) + "_" + uuid(k + 1) : pairs[j + k], pair_bytes(layer(dir, j)));
      details += (j > 1 ? "-" : "") + std::to_string(size_of(layer(dir, j)));
      mtime += (j > 1 ? "-" : "") + std::to_string(mtime_of(layer(dir, j)));
    }
    EXPECT_FALSE(MAVO::file_exists(layer(dir, c.kept + 1)));
    EXPECT_EQ("type=qcow2\nversion=" + std::to_string(c.kept) + "\ndetails=" + details + "\nmtime=" + mtime + "\n",
              read_file(dir + "/" + c.meta));
    EXPECT_EQ(meta, read_file(dir + "/mavo.gold")) << "the caller installs the result";
    for (const auto& name : listing(dir)) EXPECT_EQ(std::string::npos, name.find(".merge-old")) << name;
  }
}

TEST_F(MergeTest, DirectoryMergesRefuseBadInputsWithoutChanges) {
  gold(3);
  std::string meta = read_file(dir + "/mavo.gold");
  // With three versions, a limit of 3 or 4 leaves nothing to fold, and 0 or -2 would keep nothing.
  // The value -1 is absent because convert_merge() accepts it as a full flatten.
  for (int limit : {3, 4, 0, -2}) {
    Disk_image image(dir);
    EXPECT_EQ(-1, image.convert_merge(dir, limit)) << limit;
    EXPECT_EQ(-1, image.merge(dir, limit)) << limit;
  }
  expect_untouched(meta);
  // A kept layer missing (loaded with its head, then gone): nothing is converted.
  Disk_image image(dir);
  ASSERT_TRUE(image.valid());
  std::filesystem::rename(layer(dir, 3), tmp / "away");
  EXPECT_EQ(-1, image.convert_merge(dir, 1));
  EXPECT_EQ(-1, image.merge(dir, 1));
  // The layer goes back first, since expect_untouched() examines the whole chain.
  std::filesystem::rename(tmp / "away", layer(dir, 3));
  expect_untouched(meta);
}

TEST_F(MergeTest, CommitDirectoryMergeReportsALateFailure) {
  gold(4);
  std::string meta = read_file(dir + "/mavo.gold");
  {
    Disk_image image(dir);
    fail_nth("commit:1");
    EXPECT_EQ(-1, image.merge(dir, 1)) << "the first commit changed nothing";
    expect_untouched(meta);
  }
  // Restarts the call count, so that "commit:2" below means the second commit of the new merge.
  std::filesystem::remove(tmp / "count");
  {
    Disk_image image(dir);
    fail_nth("commit:2");
    // The two codes tell the caller how far it got: -1 when the first commit failed, -2 when an
    // earlier commit had already gone through. In both cases the head, names, pairs and metadata
    // must be as before.
    EXPECT_EQ(-2, image.merge(dir, 1)) << "a later failure is never success";
    expect_untouched(meta);
  }
}

TEST_F(MergeTest, CommitDirectoryMergeKeepsTheNewest) {
  gold(4);
  Disk_image image(dir);
  // Old 3 becomes the base and old 4 the head. The base takes the start of version 1 and the end
  // of version 3, and the head keeps its own pair although it was renamed and rebased.
  ASSERT_EQ(0, image.merge(dir, 2));
  EXPECT_TRUE(same_data(layer(dir, 1), ref(3)));
  EXPECT_TRUE(same_data(layer(dir, 2), ref(4)));
  EXPECT_EQ("GUEST.IMG", backing_name(layer(dir, 2)));
  EXPECT_EQ(uuid(0) + "_" + uuid(3), pair_bytes(layer(dir, 1)));
  EXPECT_EQ(pairs[4], pair_bytes(layer(dir, 2)));
  EXPECT_FALSE(MAVO::file_exists(layer(dir, 3)));
  EXPECT_EQ("type=qcow2\nversion=2\ndetails=" + details_of(dir, 2) + "\nmtime=" + mtimes_of(dir, 2) + "\n",
            read_file(dir + "/mavo.gold.merge"));
}

TEST_F(MergeTest, AFailureInTheRenumberingPutsEverythingBack) {
  gold(5);
  std::string meta = read_file(dir + "/mavo.gold");
  {
    // limit 3: layers 4 and 5 are renamed and rebased; the second rebase fails.
    fail_nth("rebase:2");
    Disk_image image(dir);
    EXPECT_EQ(-1, image.convert_merge(dir, 3));
    // Ends the injected failure before the directory is examined.
    unsetenv("PELOR_QEMU_IMG_FAIL");
    expect_untouched(meta);
    // Stricter than expect_untouched(): here the lower versions must read as before too, not just
    // the head.
    for (int v = 1; v <= 5; ++v) EXPECT_TRUE(same_data(layer(dir, v), ref(v))) << v;
  }
  std::filesystem::remove(tmp / "count");
  {
    // commit_merge(2): layers 4 and 5 move down; the second rebase fails after the commit.
    fail_nth("rebase:2");
    Disk_image image(dir);
    // By now version 3 has been committed into layer 2, so version 2 alone may read differently
    // and only the head's data is compared; names, pairs and metadata must still be put back.
    EXPECT_EQ(-85, image.commit_merge(2));
    unsetenv("PELOR_QEMU_IMG_FAIL");
    expect_untouched(meta);
  }
}

}  // namespace
