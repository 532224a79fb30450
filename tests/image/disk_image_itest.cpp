// Image directories on real files: "mavo.gold" fixtures beside layer chains made by the real
// qemu-img, and the metadata writers byte for byte.
#include "mavo/disk_image.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "image_test_util.h"
#include "mavo/env.h"
#include "mavo/err.h"
#include "mavo/raz3.h"
#include "sandbox.h"

namespace {

using image_test::Capture;
using pelor_test::read_file;
using pelor_test::write_file;

std::string golden(const std::string& name) {
  return read_file(std::string(PELOR_TEST_DATA_DIR) + "/image/" + name);
}

// The -1 for a missing file cannot be mistaken for a real size.
off_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Sets access and modification time to whole seconds, so that expected files can contain them.
void set_mtime(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) throw std::runtime_error("utimensat");
}

// A real qcow2 chain GUEST.IMG <- GUEST-2.IMG <- ... of `n` layers (1 MiB virtual disks).
void make_chain(const std::string& dir, int n) {
  // The first layer gets an empty backing name. Each later one names the layer below by its full
  // path, so the chain has to be made from the bottom up.
  for (int v = 1; v <= n; ++v) {
    std::string backing = v == 1 ? "" : dir + "/" + MAVO::Disk_image::layer_name(v - 1);
    ASSERT_EQ(MAVO::Disk_image::create(dir + "/" + MAVO::Disk_image::layer_name(v), "1M", "qcow2",
                                       backing),
              0);
  }
}

class DiskImageTest : public ::testing::Test {
protected:
  // A value inherited from the caller's environment or left by another test must not affect these.
  void SetUp() override { unsetenv("MAVO_KVM_VER"); }
  pelor_test::Temp_dir tmp{"disk-image"};
  std::string dir = tmp.path();
};

TEST_F(DiskImageTest, LoadsMetadataBesideRealChains) {
  // Each case is a metadata text, the layers beside it and what the loaded object must then
  // report. Invalid cases give "No info" for the lists, whatever the text says.
  struct Case {
    const char* name;
    const char* gold;        // null: no mavo.gold
    int chain;               // layers made by qemu-img
    std::vector<std::pair<std::string, size_t>> plain;  // plain layer files and their sizes
    bool valid;
    int version;
    std::string details;     // "@N" stands for the size of layer N
    std::string mtime;
    bool checked_out;
    bool merging;
  };
  // In a checked-out copy the master's lists are extended by the copy's own layer: "5-6" and a
  // file of 1000 bytes give "5-6-1000", "100" and checkout time 200 give "100-200". Without master
  // lists only the copy's own value remains. Otherwise a missing details line is made up for by
  // the head layer's size alone, and a missing mtime line leaves an empty list.
  const Case cases[] = {
      {"qcow2 with lists", "type=qcow2\nversion=3\ndetails=10-20-30\nmtime=1-2-3\n", 3, {}, true, 3,
       "10-20-30", "1-2-3", false, false},
      {"details from the head layer", "type=qcow2\nversion=2\n", 2, {}, true, 2, "@2", "", false,
       false},
      {"checked out, lists from master", "type=qcow2\nversion=3\nchecked_out=true\n"
       "master_details=5-6\nmaster_mtime=100\ncheckout_mtime=200\n", 0, {{"GUEST-3.IMG", 1000}},
       true, 3, "5-6-1000", "100-200", true, false},
      {"checked out without master mtime", "type=qcow2\nversion=3\nchecked_out=true\n"
       "checkout_mtime=200\n", 0, {{"GUEST-3.IMG", 1000}}, true, 3, "1000", "200", true, false},
      {"master values ignored unless checked out", "type=qcow2\nversion=1\nmaster_details=5-6\n"
       "master_mtime=100\n", 1, {}, true, 1, "@1", "", false, false},
      {"head layer missing", "type=qcow2\nversion=3\ndetails=1-2-3\n", 2, {}, false, 0, "No info",
       "No info", false, false},
      {"version 0", "type=qcow2\nversion=0\n", 1, {}, false, 0, "No info", "No info", false, false},
      {"unknown type falls back to qcow2", "type=vmdk\nversion=1\ndetails=7\n", 1, {}, true, 1, "7",
       "", false, false},
      {"only the merge metadata", nullptr, 2, {}, false, 0, "No info", "No info", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, since a layer left from the one before could make a missing
    // head look present.
    pelor_test::Temp_dir d("disk-image-case");
    make_chain(d.path(), c.chain);
    // Loading looks at the size of such a layer and not at its content, so filler bytes will do.
    for (const auto& [name, size] : c.plain) write_file(d / name, std::string(size, 'x'));
    if (c.gold)
      write_file(d / "mavo.gold", c.gold);
    else
      write_file(d / "mavo.gold.merge", "type=qcow2\nversion=2\n");
    MAVO::Disk_image img(d.path());
    EXPECT_EQ(img.valid(), c.valid);
    EXPECT_EQ(img.invalid(), !c.valid);
    EXPECT_EQ(img.is_checked_out(), c.checked_out);
    EXPECT_EQ(img.is_merging(), c.merging);
    std::string details = c.details;
    // "@2" becomes the size of GUEST-2.IMG, measured here because qemu-img decides it. The form
    // allows for one digit only.
    if (details.size() == 2 && details[0] == '@')
      details = std::to_string(file_size(d / MAVO::Disk_image::layer_name(details[1] - '0')));
    EXPECT_EQ(img.details(), details);
    EXPECT_EQ(img.mtime(), c.valid ? c.mtime : "No info");
    if (c.valid) {
      EXPECT_EQ(img.type(), "qcow2");
      EXPECT_EQ(img.version(), c.version);
      EXPECT_EQ(img.head(), d / MAVO::Disk_image::layer_name(c.version));
      // The chain stays empty on loading; init_uuid_chain fills it.
      EXPECT_EQ(img.uuid_chain(), "");
    } else {
      EXPECT_EQ(img.impl(), nullptr);
      EXPECT_EQ(img.uuid_chain(), "No info");
    }
  }
}

TEST_F(DiskImageTest, MissingDirectoriesAndSeparateLayerDirectory) {
  // Has to exist before the objects whose messages it is to catch, and at INFO, the level at which
  // a missing directory is logged.
  Capture cap(PELOR_LOG_INFO);
  MAVO::Disk_image gone(dir + "/nope");
  EXPECT_TRUE(gone.invalid());
  EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "directory " + dir + "/nope does not exist"));

  std::string meta = dir + "/meta", layers = dir + "/layers";
  ASSERT_EQ(::mkdir(meta.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(layers.c_str(), 0755), 0);
  // The first argument is the directory of the layers, the second that of the metadata. Here only
  // the second is missing.
  MAVO::Disk_image no_meta_dir(layers, dir + "/other");
  EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "directory " + dir + "/other does not exist"));

  make_chain(layers, 2);
  write_file(meta + "/mavo.gold", "type=qcow2\nversion=2\n");
  MAVO::Disk_image img(layers, meta);
  ASSERT_TRUE(img.valid());
  // dir() follows the metadata and imgdir() the layers, while the head and its size come from the
  // layers' directory.
  EXPECT_EQ(img.dir(), meta);
  EXPECT_EQ(img.imgdir(), layers);
  EXPECT_EQ(img.head(), layers + "/GUEST-2.IMG");
  EXPECT_EQ(img.details(), std::to_string(file_size(layers + "/GUEST-2.IMG")));
  // Version 0 counts as present while an image is loaded, though no layer has that number.
  // layer_name would end the process for 0 and for -2, so these answers have to be found without
  // it.
  EXPECT_TRUE(img.version_exists(0));
  EXPECT_TRUE(img.version_exists(1));
  EXPECT_FALSE(img.version_exists(3));
  EXPECT_FALSE(img.version_exists(-2));

  // Reloading starts from scratch: the old directory's values do not survive.
  EXPECT_EQ(img.from_disk(dir + "/nope", dir + "/nope"), -1);
  EXPECT_FALSE(img.valid());
  EXPECT_FALSE(img.version_exists(0));
  EXPECT_EQ(img.details(), "No info");
}

TEST_F(DiskImageTest, Raz3DirectoryShowsItsGoldVersion) {
  image_test::make_raz3(dir + "/GUEST.IMG", 16384);
  image_test::map_block(dir + "/GUEST.IMG", 3, 0, 7);
  ASSERT_EQ(MAVO::Disk_image::create_new_mavo_gold(dir, "raz3"), 0);
  EXPECT_EQ(read_file(dir + "/mavo.gold"), "type=raz3\nversion=1\n");
  MAVO::Disk_image img(dir);
  ASSERT_TRUE(img.valid());
  EXPECT_EQ(img.type(), "raz3");
  EXPECT_EQ(img.version(), 1);
  // mavo.gold has neither list for this type, so both getters show the version read from the image
  // file.
  EXPECT_EQ(img.details(), "0:7+1");
  EXPECT_EQ(img.mtime(), "0:7+1");
  EXPECT_EQ(img.gold_version().str(), "0:7+1");
  std::ostringstream env;
  img.to_env(env);
  // The stream gets the lists as stored, which are empty, and not the version string that the
  // getters show.
  EXPECT_EQ(env.str(), "type=raz3\ndetails=\nmtime=\n");

  // Not a RAZ3 file: the directory does not load.
  write_file(dir + "/GUEST.IMG", "short");
  EXPECT_FALSE(MAVO::Disk_image(dir).valid());
}

TEST_F(DiskImageTest, GpuMarks) {
  make_chain(dir, 1);
  write_file(dir + "/mavo.gold", "type=qcow2\nversion=1\n");
  {
    // A missing mavo.gold.gpu is no error: the image loads, the marks read as false and a line is
    // logged at INFO.
    Capture cap(PELOR_LOG_INFO);
    MAVO::Disk_image img(dir);
    EXPECT_FALSE(img.is_gpu());
    EXPECT_FALSE(img.is_voi());
    EXPECT_TRUE(cap.has(PELOR_LOG_INFO, "mavo_gold_gpu:" + dir + "/mavo.gold.gpu is not exists!"));
  }
  write_file(dir + "/mavo.gold.gpu",
             "is_rud=\"yes\"\nis_gpu=\"yes\"\nis_voi=\"Yes\"\ngpu_model=T4\ngpu_vid=\"\"\n");
  MAVO::Disk_image img(dir);
  EXPECT_TRUE(img.is_rud());
  EXPECT_TRUE(img.is_gpu());
  EXPECT_FALSE(img.is_voi());  // exactly "yes"
  // The file has no line for this mark, which counts the same as "no".
  EXPECT_FALSE(img.is_uefi());
  EXPECT_EQ(img.gpu_model(), "T4");
  std::ostringstream out;
  img.write_mavo_gold_gpu(out);
  EXPECT_EQ(out.str(), golden("mavo.gold.gpu.written"));

  ASSERT_EQ(img.create_new_mavo_gold_gpu(dir, "no", "yes"), 0);
  // The file is replaced, not updated: the marks for voi and the GPU model are gone, and the
  // values are now written without quotes.
  EXPECT_EQ(read_file(dir + "/mavo.gold.gpu"), "is_rud=no\nis_gpu=yes\n");
  // The same object said true above, so writing the file also renews the marks it holds.
  EXPECT_FALSE(img.is_rud());
}

TEST_F(DiskImageTest, WriteMavoGoldMergeMarks) {
  // One chain serves all cases: only the metadata changes, and version 3 loads only while
  // GUEST-3.IMG is there.
  make_chain(dir, 3);
  struct Case {
    const char* name;
    const char* gold;
    // Empty strings keep the lists that were loaded; only the last case passes new ones.
    std::string details, mtime;
    int merged;
    const char* file;
  };
  const Case cases[] = {
      {"merged twice, no mark", "type=qcow2\nversion=3\ndetails=10-20-30\nmtime=1-2-3\n", "", "", 2,
       "write_mavo_gold.merged"},
      {"merged once onto a mark", "type=qcow2\nversion=3\ndetails=10-20-30\nmtime=1-2-3\n"
       "distro=win10\nmerge=30-3-2\n", "", "", 1, "write_mavo_gold.remerged"},
      {"unchanged keeps the mark", "type=qcow2\nversion=3\ndetails=10-20-30\nmtime=1-2-3\n"
       "merge=30-3-2\n", "", "", 0, "write_mavo_gold.kept"},
      {"new lists drop the mark", "type=qcow2\nversion=3\ndetails=10-20-30\nmtime=1-2-3\n"
       "merge=30-3-2\n", "10-20-31", "1-2-4", 0, "write_mavo_gold.lists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir + "/mavo.gold", c.gold);
    MAVO::Disk_image img(dir);
    ASSERT_TRUE(img.valid());
    std::ostringstream out;
    img.write_mavo_gold(out, c.details, c.mtime, c.merged);
    EXPECT_EQ(out.str(), golden(c.file));
  }
}

// The metadata has no checkout_mtime, so the writer has to take it from the layer file and
// remember it in the object.
TEST_F(DiskImageTest, CreateMavoGoldOfAWorkingCopy) {
  write_file(dir + "/GUEST-4.IMG", std::string(1000, 'x'));
  // A fixed time, as it becomes part of the expected file.
  set_mtime(dir + "/GUEST-4.IMG", 1234567);
  write_file(dir + "/mavo.gold", "type=qcow2\nversion=4\nchecked_out=true\nmaster_details=5-6-7\n"
                                 "master_mtime=100-101-102\ndistro=linux\n");
  MAVO::Disk_image img(dir);
  ASSERT_TRUE(img.valid());
  // With a path the text goes there; without one, as further down, it replaces the mavo.gold of
  // the image's own directory.
  ASSERT_EQ(img.create_mavo_gold(dir + "/mavo.gold.ci"), 0);
  EXPECT_EQ(read_file(dir + "/mavo.gold.ci"), golden("create_mavo_gold.ci"));
  EXPECT_EQ(img.checkout_mtime(), "1234567");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/mavo.gold.ci").c_str(), &st), 0);
  // The mask covers the set-id and sticky bits too, so the mode has to be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A layer still being downloaded is measured through its ".dl" file.
  ASSERT_EQ(::rename((dir + "/GUEST-4.IMG").c_str(), (dir + "/GUEST-4.IMG.dl").c_str()), 0);
  // Renaming changes neither size nor modification time, so the result must match the same
  // expected file.
  ASSERT_EQ(img.create_mavo_gold(), 0);
  EXPECT_EQ(read_file(dir + "/mavo.gold"), golden("create_mavo_gold.ci"));

  std::ostringstream env;
  img.to_env(env);
  ASSERT_EQ(img.store_mavo_gold(dir + "/stored"), 0);
  EXPECT_EQ(read_file(dir + "/stored"), env.str());
  EXPECT_EQ(env.str(), golden("store_mavo_gold.checked_out"));
}

TEST_F(DiskImageTest, CreateNewMavoGoldForAFreshDesktop) {
  // The file records the second in which it was written. The clock may tick during the call, so
  // every second from `before` to `after` is tried: with 100 and 101, either one is accepted.
  time_t before = time(nullptr);
  ASSERT_EQ(MAVO::Disk_image::create_new_mavo_gold(dir, "qcow2"), 0);
  time_t after = time(nullptr);
  std::string text = read_file(dir + "/mavo.gold");
  std::string expect = golden("create_new_mavo_gold.qcow2");
  size_t at = expect.find("@NOW@");
  // Without the placeholder the replace below would be given a position outside the text.
  ASSERT_NE(at, std::string::npos);
  bool matched = false;
  for (time_t t = before; t <= after; ++t) {
    std::string e = expect;
    e.replace(at, 5, std::to_string(t));
    matched = matched || text == e;
  }
  EXPECT_TRUE(matched) << text;

  Capture cap;
  EXPECT_EQ(MAVO::Disk_image::create_new_mavo_gold(dir + "/missing", "qcow2"), -85);
  EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "ofstream " + dir + "/missing/mavo.gold failed"));
}

TEST_F(DiskImageTest, FullDiskLeavesTheOldMetadataWhole) {
  std::string small = dir + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  // Mounting needs privileges; where they are missing the test is skipped rather than failed.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  const std::string old_gold = "type=qcow2\nversion=1\ndetails=5\nmtime=6\n";
  write_file(small + "/mavo.gold", old_gold);
  write_file(small + "/GUEST.IMG", "x");
  // Loaded while there is still room, so that the failures below come from writing alone.
  MAVO::Disk_image img(small);
  ASSERT_TRUE(img.valid());
  // Fill the file system to the last byte.
  {
    FILE* f = fopen((small + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string chunk(4096, 'f');
    // Flushing after each chunk brings the full disk to light at once instead of leaving data in
    // the stdio buffer. The second file then takes single bytes until nothing fits; it may not
    // even open, hence the checks of f.
    while (fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && fflush(f) == 0) {
    }
    fclose(f);
    f = fopen((small + "/filler2").c_str(), "w");
    while (f && fputc('f', f) != EOF && fflush(f) == 0) {
    }
    if (f) fclose(f);
  }
  Capture cap;
  EXPECT_EQ(img.create_mavo_gold(), -85);
  EXPECT_EQ(MAVO::Disk_image::create_new_mavo_gold(small, "qcow2"), -85);
  EXPECT_EQ(img.create_new_mavo_gold_gpu(small, "yes", "yes"), -85);
  // A write that failed must not leave its "yes" in the object.
  EXPECT_FALSE(img.is_rud());
  EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "ofstream " + small + "/mavo.gold failed"));
  // Opening the file itself for writing would have emptied it before the lack of space showed, so
  // the old text survives only if the new one is first written elsewhere.
  EXPECT_EQ(read_file(small + "/mavo.gold"), old_gold);
  EXPECT_FALSE(MAVO::file_exists(small + "/mavo.gold.gpu"));
  for (const auto& e : std::filesystem::directory_iterator(small))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  // Detached even if something still has a file open there, so that the temporary directory can be
  // removed.
  umount2(small.c_str(), MNT_DETACH);
}

// Root writes a desktop's metadata in the service account's directories: a link the account
// planted above the desktop's directory takes the file nowhere else.
TEST_F(DiskImageTest, MetadataIsNeverWrittenThroughALinkOfTheServiceAccount) {
  const std::string home = dir + "/home", elsewhere = dir + "/elsewhere";
  // Parents come first, since mkdir makes one level at a time. elsewhere/desk exists so that a
  // write which followed the link would succeed and be seen there.
  for (const std::string& d : {home, home + "/desk", elsewhere, elsewhere + "/desk"})
    ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d;
  ASSERT_EQ(0, chown(home.c_str(), pelor_test::service_uid(), pelor_test::service_gid()));
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (home + "/users").c_str()));
  // lchown changes the owner of the link itself; chown would follow it to the target.
  ASSERT_EQ(0, lchown((home + "/users").c_str(), pelor_test::service_uid(), pelor_test::service_gid()));

  EXPECT_EQ(-PELOR_ERR_SYSTEM, MAVO::Disk_image::write_metadata_file(home + "/users/desk/mavo.gold", "version=9\n"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere + "/desk"));

  // The same account's directory reached without a link is accepted, so the refusal above is due
  // to the link and not to the owner.
  ASSERT_EQ(0, MAVO::Disk_image::write_metadata_file(home + "/desk/mavo.gold", "version=2\n"));
  EXPECT_EQ("version=2\n", read_file(home + "/desk/mavo.gold"));
  struct stat st {};
  ASSERT_EQ(0, stat((home + "/desk/mavo.gold").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  // Only the file itself: no scratch is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home + "/desk")) ++entries;
  EXPECT_EQ(1u, entries);
}

TEST(DiskImageLayerName, NamesAndFatalVersions) {
  EXPECT_EQ(MAVO::Disk_image::layer_name(1), "GUEST.IMG");
  EXPECT_EQ(MAVO::Disk_image::layer_name(2), "GUEST-2.IMG");
  EXPECT_EQ(MAVO::Disk_image::layer_name(12), "GUEST-12.IMG");
  // The call runs in a child process, because a version below 1 ends the process with status 85
  // instead of returning a name.
  EXPECT_EXIT(MAVO::Disk_image::layer_name(0), ::testing::ExitedWithCode(85),
              "In .*layer_name.*: layer name with version 0");
  EXPECT_EXIT(MAVO::Disk_image::layer_name(-3), ::testing::ExitedWithCode(85),
              "layer name with version -3");
}

TEST(DiskImageUnloaded, DefaultsAndMissingFormatIsFatal) {
  MAVO::Disk_image img;
  EXPECT_EQ(img.dir(), "/u/n/i/n/i/t/i/a/l/i/z/e/d");
  EXPECT_FALSE(img.valid());
  EXPECT_TRUE(img.invalid());
  EXPECT_FALSE(img.is_checked_out());
  EXPECT_EQ(img.details(), "No info");
  // Unlike the lists, which answer "No info", asking an unloaded image for its version ends the
  // process.
  EXPECT_EXIT(img.version(), ::testing::ExitedWithCode(85), "");
  // Nothing is loaded from this path; its text alone decides the answer.
  EXPECT_TRUE(MAVO::Disk_image("/x/tevo/y").is_from_tevo());
}

TEST(DiskImageRud, MtimeOfTheGlobalGoldImage) {
  write_file("/var/lib/mavo/settings.node", "PELOR_MC_USER=" + pelor_test::service_user() + "\n");
  std::string gold = pelor_test::service_home() + "/mavo-orgs/org-0/gold/win10";
  // No layer lies beside the metadata, so the time list has to come from the text alone.
  write_file(gold + "/mavo.gold", "type=qcow2\nversion=2\nmtime=11-22\n");
  EXPECT_EQ(MAVO::Disk_image::mtime_of_rud("win10"), "11-22");
  EXPECT_EQ(MAVO::Disk_image::mtime_of_rud("win7"), "No info");
  // This path leads to the very directory that was found above, so "No info" shows that a name
  // with path parts is refused and not merely missing.
  EXPECT_EQ(MAVO::Disk_image::mtime_of_rud("../gold/win10"), "No info");
}

}  // namespace
