// qemu-img operations: exact argument vectors through the logging stand-in, and real results
// of Debian's qemu-img on small real images.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "image_test_util.h"
#include "mavo/disk_image.h"
#include "mavo/qcow2.h"
#include "mavo/raz3.h"
#include "mavo/sys.h"
#include "sandbox.h"

namespace {

using image_test::Capture;
using pelor_test::read_file;
using pelor_test::write_file;
using MAVO::Disk_image;

std::string golden(const std::string& name) {
  return read_file(std::string(PELOR_TEST_DATA_DIR) + "/image/" + name);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size())
    text.replace(p, from.size(), to);
  return text;
}

class QemuImgTest : public ::testing::Test {
protected:
  void SetUp() override { unsetenv("MAVO_KVM_VER"); }
  void TearDown() override {
    unsetenv("MAVO_KVM_VER");
    unsetenv("PELOR_QEMU_IMG_LOG");
    unsetenv("PELOR_QEMU_IMG_NEXT");
  }
  pelor_test::Temp_dir tmp{"qemu-img"};
  std::string dir = tmp.path();
  std::string p(const std::string& name) const { return dir + "/" + name; }
};

TEST_F(QemuImgTest, ProgramFollowsKvmVersion) {
  if (!PRODPATH) pelor_set_paths();
  const std::string bin = std::string(BINPATH) + "/qemu-img";
  const std::string gpl = std::string(PRODPATH) + "/GPL/bin/qemu-img";
  struct Case {
    const char* ver;  // null: unset
    std::string program;
  };
  const Case cases[] = {
      {nullptr, "/usr/bin/qemu-img"},
      {"210", "/usr/bin/qemu-img"},
      {"410", "/usr/bin/qemu-img"},
      {"520", bin},
      {"", "/usr/bin/qemu-img"},  // empty counts as unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ver ? c.ver : "unset");
    if (c.ver)
      setenv("MAVO_KVM_VER", c.ver, 1);
    else
      unsetenv("MAVO_KVM_VER");
    EXPECT_EQ(Disk_image::get_qemu_img_file(), c.program);
  }
  setenv("MAVO_KVM_VER", "520", 1);
  write_file(gpl, "", 0755);
  EXPECT_EQ(Disk_image::get_qemu_img_file(), gpl);
  ::unlink(gpl.c_str());
}

TEST_F(QemuImgTest, ArgumentVectorsMatchTheGoldenFile) {
  pelor_test::install_fake("qemu-img-log", "qemu-img");
  setenv("MAVO_KVM_VER", "999", 1);
  std::string log = p("calls.log");
  setenv("PELOR_QEMU_IMG_LOG", log.c_str(), 1);

  // Each call also runs for real, so the chain below is a working one.
  EXPECT_EQ(Disk_image::create(p("GUEST.IMG"), 20, "M", "qcow2"), 0);
  EXPECT_EQ(Disk_image::create(p("GUEST-2.IMG"), 20, "M", "qcow2", p("GUEST.IMG")), 0);
  EXPECT_EQ(Disk_image::create(p("GUEST-3.IMG"), "20M", "qcow2", p("GUEST-2.IMG")), 0);
  EXPECT_EQ(Disk_image::create_option(p("opt.img"), 8, "M", "qcow2", "cluster_size=65536", ""), 0);
  EXPECT_EQ(Disk_image::create_option(p("opt2.img"), 8, "M", "qcow2", "", p("GUEST.IMG")), 0);
  EXPECT_EQ(Disk_image::change_backing_store(p("GUEST-3.IMG"), "GUEST-2.IMG"), 0);
  EXPECT_EQ(Disk_image::commit_to_backing_file(p("GUEST-3.IMG"), p("GUEST-2.IMG")), 0);
  EXPECT_EQ(Disk_image::convert_to_qcow2(p("GUEST-2.IMG"), p("flat.img")), 0);
  EXPECT_EQ(Disk_image::convert_to_qcow2_option(p("GUEST-2.IMG"), p("flat2.img"), "compat=1.1"), 0);
  EXPECT_EQ(Disk_image::convert_to_qcow2_option(p("GUEST-2.IMG"), p("flat3.img"), ""), 0);
  EXPECT_EQ(Disk_image::resize(p("flat.img"), 1), 0);
  int gigs = 0;
  EXPECT_EQ(Disk_image::query_size(p("flat.img"), gigs), 0);
  EXPECT_EQ(Disk_image::check_wholeness(p("flat.img")), 0);

  EXPECT_EQ(replace_all(read_file(log), dir, "@DIR@"), golden("qemu_img_args.txt"));
}

TEST_F(QemuImgTest, RealChainOperations) {
  // create with backing file and format
  ASSERT_EQ(Disk_image::create(p("GUEST.IMG"), 64, "M", "qcow2"), 0);
  ASSERT_EQ(Disk_image::create(p("GUEST-2.IMG"), 64, "M", "qcow2", p("GUEST.IMG")), 0);
  std::string value;
  ASSERT_EQ(Disk_image::query(p("GUEST-2.IMG"), "format", value), 0);
  EXPECT_EQ(value, "qcow2");
  std::string backing;
  ASSERT_EQ(Disk_image::query_backing_file(p("GUEST-2.IMG"), backing), 0);
  EXPECT_EQ(backing, p("GUEST.IMG"));
  EXPECT_EQ(Disk_image::query_backing_file(p("GUEST.IMG"), backing), -7);

  // rebase -u onto a relative name: qemu-img then reports the name and the actual path
  ASSERT_EQ(Disk_image::change_backing_store(p("GUEST-2.IMG"), "GUEST.IMG"), 0);
  ASSERT_EQ(Disk_image::query(p("GUEST-2.IMG"), "backing file", value), 0);
  EXPECT_EQ(value, "GUEST.IMG (actual path: " + p("GUEST.IMG") + ")");
  ASSERT_EQ(Disk_image::query_backing_file(p("GUEST-2.IMG"), backing), 0);
  EXPECT_EQ(backing, p("GUEST.IMG"));

  // data written into the top layer
  {
    auto r = image_test::run_tool({"/usr/bin/qemu-io", "-c", "write -P 0x5a 0 64k", p("GUEST-2.IMG")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // commit the top layer into its base: the data is then in GUEST.IMG alone
  ASSERT_EQ(Disk_image::commit_to_backing_file(p("GUEST-2.IMG"), p("GUEST.IMG")), 0);
  {
    auto r = image_test::run_tool({"/usr/bin/qemu-io", "-r", "-c", "read -P 0x5a 0 64k", p("GUEST.IMG")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Pattern verification failed"), std::string::npos) << r.out;
  }
  // convert flattens a chain into one file
  ASSERT_EQ(Disk_image::convert_to_qcow2(p("GUEST-2.IMG"), p("flat.img")), 0);
  EXPECT_EQ(Disk_image::query_backing_file(p("flat.img"), backing), -7);
  EXPECT_EQ(Disk_image::check_wholeness(p("flat.img")), 0);

  // resize and the size query (whole GiB, rounded up)
  int gigs = -1;
  ASSERT_EQ(Disk_image::query_size(p("flat.img"), gigs), 0);
  EXPECT_EQ(gigs, 1);  // 64 MiB is not 64 GB, and not 0 either
  ASSERT_EQ(Disk_image::resize(p("flat.img"), "3"), 0);
  ASSERT_EQ(Disk_image::query_size(p("flat.img"), gigs), 0);
  EXPECT_EQ(gigs, 3);
  EXPECT_EQ(Disk_image::obtain_virtual_size(p("flat.img")), 3LL << 30);
  EXPECT_FALSE(Disk_image::query_img_encrypt(p("flat.img")));

  // failures
  Capture cap;
  EXPECT_EQ(Disk_image::create(p("nodir/x.img"), 1, "M", "qcow2"), -85);
  EXPECT_EQ(Disk_image::resize(p("missing.img"), 2), -85);
  EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "failed to resize " + p("missing.img")));
  EXPECT_EQ(Disk_image::query_size(p("missing.img"), gigs), -7);
  EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "did not find size for " + p("missing.img")));
  EXPECT_NE(Disk_image::check_wholeness(p("missing.img")), 0);
}

TEST_F(QemuImgTest, SizeValuesAsQemuImgPrintsThem) {
  // A stand-in "qemu-img" that prints a fixed info text shows how each value is read.
  setenv("MAVO_KVM_VER", "999", 1);
  if (!PRODPATH) pelor_set_paths();
  std::string fake = std::string(BINPATH) + "/qemu-img";
  struct Case {
    const char* line;
    int result;
    int gigs;
    int64_t bytes;  // the exact query's answer
  };
  const Case cases[] = {
      {"virtual size: 20 GiB (21474836480 bytes)", 0, 20, 21474836480},
      {"virtual size: 20G (21474836480 bytes)", 0, 20, 21474836480},
      {"virtual size: 512 MiB (536870912 bytes)", 0, 1, 536870912},
      {"virtual size: 1.5 GiB (1610612736 bytes)", 0, 2, 1610612736},
      {"virtual size: 1 TiB (1099511627776 bytes)", 0, 1024, 1099511627776},
      {"virtual size: 1 TiB", 0, 1024, 1099511627776},
      {"virtual size: 20G", 0, 20, 21474836480},
      {"virtual size: lots", -85, -1, -1},
      {"format: raw", -7, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write_file(fake, std::string("#!/bin/sh\necho 'image: x'\necho '") + c.line + "'\n", 0755);
    int gigs = -1;
    EXPECT_EQ(Disk_image::query_size("/any.img", gigs), c.result);
    EXPECT_EQ(gigs, c.gigs);
    int64_t bytes = -1;
    EXPECT_EQ(Disk_image::query_size_bytes("/any.img", bytes), c.result);
    EXPECT_EQ(bytes, c.bytes);
  }
  write_file(fake, "#!/bin/sh\necho 'backing file: GUEST.IMG (actual path: /a/b/GUEST.IMG)'\n", 0755);
  std::string backing;
  ASSERT_EQ(Disk_image::query_backing_file("/any.img", backing), 0);
  EXPECT_EQ(backing, "/a/b/GUEST.IMG");
  write_file(fake, "#!/bin/sh\necho 'backing file: GUEST.IMG (actual path'\n", 0755);
  EXPECT_EQ(Disk_image::query_backing_file("/any.img", backing), -7);
  write_file(fake, "#!/bin/sh\necho 'encrypted: yes'\n", 0755);
  EXPECT_TRUE(Disk_image::query_img_encrypt("/any.img"));
  ::unlink(fake.c_str());
  // a qemu-img that cannot be run
  Capture cap;
  std::string value;
  EXPECT_EQ(Disk_image::query("/any.img", "format", value), -79);
  EXPECT_TRUE(cap.contains("open " + fake + " info -U /any.img failed: "));
}

TEST_F(QemuImgTest, EncryptionQueryOnRealImages) {
  // qcow2's own AES format: for a LUKS image qemu-img first times its key derivation by the
  // thread's CPU usage, and gives up ("Unable to get accurate CPU usage") when a round measures
  // as no time at all, as it did on a loaded machine.
  auto r = image_test::run_tool({"/usr/bin/qemu-img", "create", "-f", "qcow2", "--object",
                                 "secret,id=sec0,data=abc", "-o",
                                 "encrypt.format=aes,encrypt.key-secret=sec0", p("enc.img"), "16M"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Disk_image::create(p("plain.img"), 16, "M", "qcow2"), 0);
  EXPECT_TRUE(Disk_image::query_img_encrypt(p("enc.img")));
  EXPECT_FALSE(Disk_image::query_img_encrypt(p("plain.img")));
  EXPECT_FALSE(Disk_image::query_img_encrypt(p("missing.img")));
}

TEST_F(QemuImgTest, UnknownQueryFieldIsFatal) {
  std::string value;
  EXPECT_EXIT(Disk_image::query(p("x"), "owner", value), ::testing::ExitedWithCode(85),
              "can't query field owner");
}

TEST_F(QemuImgTest, FailedSizeQueryIsAnErrorNotAGuess) {
  write_file(p("mavo.gold"), "type=qcow2\nversion=1\n");
  write_file(p("GUEST.IMG"), "");
  Disk_image img(dir);
  ASSERT_TRUE(img.valid());
  // An empty file has no size worth the name; a vanished one none at all.
  Capture cap0;
  EXPECT_EQ(img.impl()->size_in_gigs(), -85);
  ::unlink(p("GUEST.IMG").c_str());
  Capture cap;
  EXPECT_EQ(img.impl()->size_in_gigs(), -85);
  EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "failed to query size of " + p("GUEST.IMG")));

  ASSERT_EQ(Disk_image::create(p("GUEST.IMG"), 2, "G", "qcow2"), 0);
  Disk_image real(dir);
  EXPECT_EQ(real.impl()->size_in_gigs(), 2);
}

TEST_F(QemuImgTest, ProductCopyCreatesRaz3AndPassesTheRestOn) {
  pelor_test::install_fake("qemu-img");
  setenv("MAVO_KVM_VER", "520", 1);
  ASSERT_EQ(Disk_image::create(p("GUEST.IMG"), 2, "G", "raz3"), 0);
  MAVO::Raz3 r(p("GUEST.IMG"));
  ASSERT_TRUE(r.is_valid());
  EXPECT_EQ(r.size(), 2u * 16384);
  EXPECT_EQ(r.highest_allocated(), 1u);
  EXPECT_EQ(r.signature().size(), 64u);
  EXPECT_NE(MAVO::Raz3(p("GUEST.IMG")).signature(), std::string(64, '0'));
  // Block transfers read version 1 as "never written": every block of a fresh image has it.
  {
    MAVO::Raz3 opened;
    ASSERT_EQ(opened.open(p("GUEST.IMG"), MAVO::Raz3::MODE_READ), 0);
    const uint32_t* v = opened.version_block(0);
    EXPECT_EQ(std::count(v, v + MAVO::Zur::RAZ3_MAX_BLOCKS, 1u), MAVO::Zur::RAZ3_MAX_BLOCKS);
  }

  ASSERT_EQ(Disk_image::create_new_mavo_gold(dir, "raz3"), 0);
  Disk_image img(dir);
  ASSERT_TRUE(img.valid());
  EXPECT_EQ(img.type(), "raz3");

  // the rest reaches the real qemu-img
  ASSERT_EQ(Disk_image::create(p("other.img"), 16, "M", "qcow2"), 0);
  std::string value;
  ASSERT_EQ(Disk_image::query(p("other.img"), "format", value), 0);
  EXPECT_EQ(value, "qcow2");
  EXPECT_EQ(Disk_image::create(p("big.img"), 257, "G", "raz3"), -85);
}

TEST_F(QemuImgTest, ImageResizePicksTheFormatsOwnTool) {
  image_test::install_zur_resize();
  image_test::make_raz3(p("GUEST.IMG"), 16384);
  ASSERT_EQ(Disk_image::create_new_mavo_gold(dir, "raz3"), 0);
  Disk_image raz(dir);
  ASSERT_TRUE(raz.valid());
  EXPECT_EQ(raz.resize(4), 0);
  EXPECT_EQ(MAVO::Raz3(p("GUEST.IMG")).size(), 4u * 16384);

  pelor_test::Temp_dir q("qemu-img-q");
  ASSERT_EQ(Disk_image::create(q / "GUEST.IMG", 1, "G", "qcow2"), 0);
  write_file(q / "mavo.gold", "type=qcow2\nversion=1\n");
  Disk_image qc(q.path());
  ASSERT_TRUE(qc.valid());
  EXPECT_EQ(qc.resize("2"), 0);
  int gigs = 0;
  ASSERT_EQ(Disk_image::query_size(q / "GUEST.IMG", gigs), 0);
  EXPECT_EQ(gigs, 2);
}

}  // namespace
