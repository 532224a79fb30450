#include "mavo/qcow2.h"

#include <gtest/gtest.h>

#include <sstream>

#include "image_test_util.h"
#include "mavo/map.h"
#include "sandbox.h"

namespace {

using image_test::Capture;
using pelor_test::write_file;

class Qcow2Test : public ::testing::Test {
protected:
  pelor_test::Temp_dir tmp{"qcow2"};
  std::string dir = tmp.path();
  void gold(const std::string& text) { write_file(dir + "/mavo.gold", text); }
  void layer(const std::string& name) { write_file(dir + "/" + name, "layer"); }
};

TEST_F(Qcow2Test, ExistsFollowsMetadataAndHeadLayer) {
  struct Case {
    const char* name;
    const char* gold;  // null: no mavo.gold
    std::vector<std::string> layers;
    bool exists;
    int version;
    const char* message;  // ERR line, with @ for the directory
  };
  const Case cases[] = {
      {"head present", "type=qcow2\nversion=3\nmerge=30-3-2\n", {"GUEST-3.IMG"}, true, 3, nullptr},
      {"head missing", "type=qcow2\nversion=3\n", {"GUEST.IMG", "GUEST-2.IMG"}, false, 3,
       "@ is missing @/GUEST-3.IMG"},
      {"checked out needs no layer", "version=3\nchecked_out=true\n", {}, true, 3, nullptr},
      {"provisioned below version", "version=4\nprovisioned_version=2\n", {"GUEST-2.IMG"}, true, 2,
       nullptr},
      {"provisioned above version", "version=4\nprovisioned_version=6\n", {"GUEST-4.IMG"}, true, 4,
       "ignoring provisioned version 6, larger than 4"},
      {"no version", "type=qcow2\n", {"GUEST.IMG"}, false, -1, "@ no version or no mavo.gold"},
      {"version 0 is no image", "type=qcow2\nversion=0\n", {"GUEST.IMG"}, false, 0, nullptr},
      {"no mavo.gold", nullptr, {"GUEST.IMG"}, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelor_test::Temp_dir d("qcow2-case");
    dir = d.path();
    if (c.gold) gold(c.gold);
    for (const auto& l : c.layers) layer(l);
    Capture cap;
    MAVO::Qcow2 q(dir, dir);
    EXPECT_EQ(q.exists(), c.exists);
    EXPECT_EQ(q.version(), c.version);
    if (c.message) {
      std::string m = c.message;
      for (size_t p; (p = m.find('@')) != std::string::npos;) m.replace(p, 1, dir);
      EXPECT_TRUE(cap.has(PELOR_LOG_ERR, m)) << m;
    }
  }
}

TEST_F(Qcow2Test, AnswerIsCachedForTheObjectsLife) {
  gold("type=qcow2\nversion=2\n");
  MAVO::Qcow2 q(dir, dir);
  EXPECT_FALSE(q.exists());
  layer("GUEST-2.IMG");
  EXPECT_FALSE(q.exists());
  EXPECT_TRUE(MAVO::Qcow2(dir, dir).exists());
}

TEST_F(Qcow2Test, MergeMarkRecordsAndGoldVersion) {
  gold("type=qcow2\nversion=3\nmerge=30-3-2\n");
  layer("GUEST-3.IMG");
  MAVO::Qcow2 q(dir, dir);
  ASSERT_TRUE(q.exists());
  EXPECT_EQ(q.version_merge(), "30-3-2");
  EXPECT_EQ(q.gold_version().str(), "3:0+0");
  std::ostringstream rec, env;
  q.serialize(rec);
  q.to_env(env);
  EXPECT_EQ(rec.str(), "type: qcow2\nversion: 3\n");
  EXPECT_EQ(env.str(), "type=qcow2\nversion=3\n");

  MAVO::Qcow2 from_msg;
  MAVO::Util::Map m;
  m.parse("type: qcow2\nversion: 7\n");
  from_msg.deserialize(m);
  EXPECT_EQ(from_msg.version(), 7);
  EXPECT_EQ(from_msg.dir(), "uninitialized");
}

TEST_F(Qcow2Test, VirtualSizeFromTheHeaderField) {
  std::string f = dir + "/GUEST.IMG";
  std::string header(32, '\0');
  header.replace(24, 8, std::string("\x00\x00\x00\x05\x00\x00\x00\x00", 8));
  write_file(f, header);
  EXPECT_EQ(MAVO::Disk_image::obtain_virtual_size(f), 21474836480LL);

  Capture cap;
  write_file(f, std::string(20, '\0'));
  EXPECT_EQ(MAVO::Disk_image::obtain_virtual_size(f), -1);
  EXPECT_EQ(MAVO::Disk_image::obtain_virtual_size(dir + "/missing"), -1);
  EXPECT_TRUE(cap.contains("[obtain_virtual_size] open file " + dir + "/missing failed: "));
}

}  // namespace
