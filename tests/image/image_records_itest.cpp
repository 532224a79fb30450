// Image records, measurements, the chain check, removal of an image, and the layer uuid chain
// with its administrator-side repair, on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "../libpelorpro/svc_test_util.h"
#include "chain_fixture.h"
#include "image_test_util.h"
#include "mavo/disk_image.h"
#include "mavo/env.h"
#include "mavo/map.h"
#include "sandbox.h"

namespace {

using namespace chain_fixture;
using MAVO::Disk_image;
using pelor_test::write_file;

// Builds the map that deserialize() takes from "key: value" lines, so the text written by
// serialize() can be fed straight back in.
MAVO::Util::Map record(const std::string& text) {
  MAVO::Util::Map m;
  m.parse(text, '0');
  return m;
}

// Gives each test its own temporary directory and clears MAVO_KVM_VER first, so a value from the
// environment or an earlier test cannot leak in.
class Records : public ::testing::Test {
protected:
  void SetUp() override { unsetenv("MAVO_KVM_VER"); }
  pelor_test::Temp_dir tmp{"records"};
};

TEST_F(Records, BuildsAndUpdatesImagesFromRecords) {
  Disk_image q;
  ASSERT_EQ(0, q.deserialize(record("type: qcow2\nversion: 3\ndetails: 1-2-3\n")));
  EXPECT_TRUE(q.valid());
  EXPECT_EQ("initialized from msg", q.dir());
  EXPECT_EQ(3, q.version());
  EXPECT_EQ("1-2-3", q.details());

  Disk_image r;
  // This record has neither a type nor a "version" key: a RAZ3 record carries its version under
  // "ver", where the qcow2 one above uses "version".
  ASSERT_EQ(0, r.deserialize(record("size: 100\nver: 7\nsignature: " + std::string(64, 'a') + "\n")));
  EXPECT_EQ("raz3", r.type()) << "no type means RAZ3";
  // Another signature, or another format, leaves the image as it was.
  EXPECT_EQ(-85, r.deserialize(record("type: raz3\nsize: 100\nver: 8\nsignature: " + std::string(64, 'b') + "\n")));
  EXPECT_EQ(-85, r.deserialize(record("type: qcow2\nversion: 2\n")));
  EXPECT_EQ(7u, r.gold_version().version);
  EXPECT_EQ(-85, q.deserialize(record("type: raz3\n")));
  EXPECT_EQ(3, q.version());

  // A checked-out image survives the trip through its record.
  std::string dir = tmp / "co";
  std::filesystem::create_directories(dir);
  // Only the head layer exists here. Its 1000 bytes are measured and appended to master_details,
  // so "5-6" becomes "5-6-1000"; the mtime "100-200" is likewise master_mtime followed by
  // checkout_mtime.
  write_file(dir + "/GUEST-3.IMG", std::string(1000, 'x'));
  write_file(dir + "/mavo.gold", "type=qcow2\nversion=3\nchecked_out=true\nmaster_details=5-6\nmaster_mtime=100\n"
                                 "checkout_mtime=200\ndistro=win10\n");
  write_file(dir + "/mavo.gold.gpu", "gpu_model=M60\n");
  Disk_image co(dir);
  ASSERT_TRUE(co.valid());
  std::ostringstream out;
  co.serialize(out);
  EXPECT_EQ("type: qcow2\nversion: 3\ndetails: 5-6-1000\nmtime: 100-200\ngpu_model:M60\nuuid_chain:\n"
            "master_details: 5-6\nmaster_mtime: 100\ncheckout_mtime: 200\nchecked_out: true\ndistro: win10\n",
            out.str());
  Disk_image back;
  ASSERT_EQ(0, back.deserialize(record(out.str())));
  EXPECT_TRUE(back.is_checked_out());
  EXPECT_EQ("5-6-1000", back.details());
  EXPECT_EQ("100-200", back.mtime());
  EXPECT_EQ("5-6", back.master_details());
  EXPECT_EQ("100", back.master_mtime());
  EXPECT_EQ("200", back.checkout_mtime());
  EXPECT_EQ("win10", back.distro());
  EXPECT_TRUE(back == co);
  EXPECT_EQ("5-6-1000", co.co_details());
  EXPECT_EQ(dir + "/mavo.gold", co.tracked_path());
  // An image that was never loaded can still be serialized; its text must begin with a comment
  // line, which rfind(..., 0) == 0 checks as a prefix match.
  Disk_image unloaded;
  std::ostringstream none;
  unloaded.serialize(none);
  EXPECT_EQ(0u, none.str().rfind("# impl not initialized\n", 0));
}

TEST_F(Records, MeasuresLayersAndDownloads) {
  std::string dir = tmp / "m";
  write_file(dir + "/GUEST.IMG", std::string(10, 'a'));
  // Layer 2 is present only as a download, while the metadata still says version 1. The sizes 10
  // and 4096 differ so that each result shows which file was measured.
  write_file(dir + "/GUEST-2.IMG.dl", std::string(4096, 'b'));
  write_file(dir + "/mavo.gold", "type=qcow2\nversion=1\n");
  Disk_image image(dir);
  ASSERT_TRUE(image.valid());
  EXPECT_EQ(10, image.layer_size(1, ""));
  EXPECT_EQ(4096, image.layer_size(2, "")) << "a layer being downloaded counts through its .dl file";
  EXPECT_EQ(0, image.layer_size(3, ""));
  EXPECT_EQ(0, image.layer_time(3, ""));
  EXPECT_EQ("0", image.location_size(1, tmp / "elsewhere"));
  // The directory passed in does not hold layer 2, so the 4096 can only come from the image's own
  // directory; location_size() above looks just where it is told and gives "0".
  EXPECT_EQ(4096, image.layer_size_rud(tmp / "elsewhere", 2));
  EXPECT_EQ("10", image.head_size());
  // Starting at -1 shows that the output is written on failure too: up to version 2 the call
  // returns -1 and sets 0, since a .dl file is no finished layer here. Up to version 1 it returns
  // 0 and sets 10.
  int64_t size = -1;
  EXPECT_EQ(-1, image.guest_size_rud(size, 2));
  EXPECT_EQ(0, size);
  EXPECT_EQ(0, image.guest_size_rud(size, 1));
  EXPECT_EQ(10, size);
}

TEST_F(Records, DeleteAllStopsAtTheFirstGap) {
  std::string dir = tmp / "d";
  // GUEST-3.IMG is left out on purpose. Deletion goes up the layer numbers and ends at the first
  // missing one, so layers 1 and 2, the .dl file and the metadata go, while GUEST-4.IMG stays.
  for (const char* f : {"mavo.gold", "GUEST.IMG", "GUEST-2.IMG", "GUEST-2.IMG.dl", "GUEST-4.IMG"}) write_file(dir + "/" + f, "x");
  Disk_image::delete_all(dir);
  EXPECT_EQ((std::vector<bool>{false, false, false, false, true}),
            (std::vector<bool>{MAVO::file_exists(dir + "/mavo.gold"), MAVO::file_exists(dir + "/GUEST.IMG"),
                               MAVO::file_exists(dir + "/GUEST-2.IMG"), MAVO::file_exists(dir + "/GUEST-2.IMG.dl"),
                               MAVO::file_exists(dir + "/GUEST-4.IMG")}));
}

TEST_F(Records, VerifiesTheChainAgainstTheDetails) {
  std::string dir = tmp / "v";
  std::filesystem::create_directories(dir);
  make_gold(dir, 3);
  Disk_image image(dir);
  ASSERT_TRUE(image.valid());
  std::ostringstream out;
  EXPECT_TRUE(image.verify(out));
  // The walk starts at the head and goes down: version 3 names GUEST-2.IMG, which names GUEST.IMG,
  // and the base names nothing. The details computed from the files follow as the last line.
  EXPECT_EQ("backing file:       " + dir + "/GUEST-2.IMG\nbacking file:       " + dir +
                "/GUEST.IMG\ncomputed details:   " + details_of(dir, 3) + "\n",
            out.str());
  int64_t size = 0;
  EXPECT_EQ(0, image.guest_size(size));
  EXPECT_EQ(size_of(layer(dir, 1)) + size_of(layer(dir, 2)) + size_of(layer(dir, 3)), size);

  // A recorded list that differs is only a warning; a missing backing file fails.
  write_file(dir + "/mavo.gold", "type=qcow2\nversion=3\ndetails=1-2-3\n");
  // Loaded while the chain is still complete, so that after layer 1 is moved away below it is
  // verify() itself that must notice the gap, not the constructor.
  Disk_image wrong(dir);
  svc_test::Log_capture cap;
  std::ostringstream out2;
  EXPECT_TRUE(wrong.verify(out2));
  EXPECT_EQ(1, cap.count(PELOR_LOG_WARN, "mismatch: 1-2-3, computed " + details_of(dir, 3)));
  std::filesystem::rename(layer(dir, 1), tmp / "away");
  std::ostringstream out3;
  EXPECT_FALSE(wrong.verify(out3));
  EXPECT_EQ(1, cap.count(PELOR_LOG_ERR, "does not exist"));
}

TEST_F(Records, UuidChainAndItsRepair) {
  std::string gold = tmp / "gold", one = tmp / "one", copy = tmp / "copy";
  for (const auto& d : {gold, one, copy}) std::filesystem::create_directories(d);
  make_gold(gold, 3);
  Disk_image g(gold);
  g.init_uuid_chain();
  // Each layer's pair is its start and end uuid, and a layer starts where the one below ends.
  // Joined without the repeats, three layers give four uuids, 0 to 3.
  EXPECT_EQ(uuid(0) + "_" + uuid(1) + "_" + uuid(2) + "_" + uuid(3), g.uuid_chain());
  std::ostringstream rec;
  g.serialize(rec);
  EXPECT_NE(std::string::npos, rec.str().find("uuid_chain:" + g.uuid_chain() + "\n"));

  // One version without a pair gets a new one.
  run_ok({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", layer(one, 1), "4M"});
  write_file(one + "/mavo.gold", "type=qcow2\nversion=1\n");
  Disk_image o(one);
  o.init_uuid_chain_admin_one_ver();
  // Two uuids of 36 characters and the underscore between them make 73.
  ASSERT_EQ(73u, o.uuid_chain().size());
  EXPECT_EQ(o.uuid_chain(), pair_bytes(layer(one, 1)));
  // The general repair works on two versions or more. With one it logs a warning and leaves the
  // chain empty, even though the call above had just filled it.
  svc_test::Log_capture cap;
  o.init_uuid_chain_admin();
  EXPECT_EQ("", o.uuid_chain());
  EXPECT_EQ(1, cap.count(PELOR_LOG_WARN, "[init_uuid_chain_admin] 1 is < 2"));

  // A working copy whose head starts elsewhere keeps its end uuid and continues the gold.
  ASSERT_EQ(0, g.checkout(copy, copy, true));
  // The gold ends in uuid(3), so a head that starts at uuid(9, 'f') breaks the chain. The repair
  // must rewrite that start in the layer file and leave the end, uuid(4, 'e'), which then becomes
  // the fifth uuid of the chain.
  put_pair(layer(copy, 4), uuid(9, 'f'), uuid(4, 'e'));
  Disk_image c(copy);
  c.init_uuid_chain_admin();
  EXPECT_EQ(uuid(3) + "_" + uuid(4, 'e'), pair_bytes(layer(copy, 4)));
  EXPECT_EQ(g.uuid_chain() + "_" + uuid(4, 'e'), c.uuid_chain());
}

}  // namespace
