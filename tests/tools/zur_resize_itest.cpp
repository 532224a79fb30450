// The resize tool on real sparse images, run as its own process.
#include <gtest/gtest.h>

#include <string>

#include "../image/image_test_util.h"
#include "sandbox.h"

namespace {

using namespace MAVO::Zur;
using image_test::get_word;
using image_test::patch_word;
using image_test::run_tool;

const std::string TOOL = std::string(PELOR_TEST_BINARY_DIR) + "/src/tools/pelor-zur-resize";

// A header of the given revision (sparse file), size word `blocks`.
void make_zur(const std::string& path, const char (&magic)[4], size_t header_len, uint32_t blocks) {
  pelor_test::write_file(path, std::string(magic, 4));
  if (truncate(path.c_str(), static_cast<off_t>(header_len)) != 0) throw std::runtime_error("truncate");
  patch_word(path, 4, blocks);
}

TEST(ZurResize, ChecksSizesPerRevision) {
  pelor_test::Temp_dir tmp("zur-resize");
  struct Case {
    const char* name;
    const char (&magic)[4];
    size_t header_len;
    uint32_t blocks;
    const char* gigs;
    int status;
    std::string out, err;
    uint32_t blocks_after;
  };
  const Case cases[] = {
      {"raz3 not larger", MAGIC_RAZ3, RAZ3_HEADER_LEN, 1638400, "100", 1, "",
       "pelor-zur-resize: new size must be larger than current size of 100GB\n", 1638400},
      {"raz3 to maximum", MAGIC_RAZ3, RAZ3_HEADER_LEN, 1638400, "256", 0,
       "resized image to 256GB (from 100GB)\n", "", 4194304},
      {"raz3 above maximum", MAGIC_RAZ3, RAZ3_HEADER_LEN, 1638400, "257", 1, "",
       "pelor-zur-resize: new size must not exceed 256GB\n", 1638400},
      {"zur1 above maximum", MAGIC_ZUR1, ZUR1_HEADER_LEN, 16384, "65", 1, "",
       "pelor-zur-resize: new size must not exceed 64GB\n", 16384},
      {"zur2 grows", MAGIC_ZUR2, ZUR2_HEADER_LEN, 16384, "2", 0,
       "resized image to 2GB (from 1GB)\n", "", 32768},
      {"partial GB counts down", MAGIC_RAZ3, RAZ3_HEADER_LEN, 16384 + 100, "1", 1, "",
       "pelor-zur-resize: new size must be larger than current size of 1GB\n", 16484},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string img = tmp / "GUEST.IMG";
    make_zur(img, c.magic, c.header_len, c.blocks);
    const std::string before = pelor_test::read_file(img);
    auto r = run_tool({TOOL, img, c.gigs});
    EXPECT_EQ(r.status, c.status);
    // A refused run writes nothing; a good one changes the size word and nothing else.
    std::string after = pelor_test::read_file(img);
    if (c.status != 0) {
      EXPECT_TRUE(after == before);
    } else {
      ASSERT_EQ(after.size(), before.size());
      after.replace(4, 4, before, 4, 4);
      EXPECT_TRUE(after == before);
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(get_word(img, 4), c.blocks_after);
    EXPECT_EQ(image_test::get_bytes(img, 0, 4), std::string(c.magic, 4));
  }
}

TEST(ZurResize, RefusesOtherFilesAndBadArguments) {
  pelor_test::Temp_dir tmp("zur-resize");
  std::string qcow = tmp / "GUEST.IMG";
  pelor_test::write_file(qcow, std::string("QFI\xfb", 4) + std::string(100, '\0'));
  const std::string usage = "usage: pelor-zur-resize <GUEST.IMG-path> <size-in-GB>\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{TOOL, qcow, "10"}, "pelor-zur-resize: unknown disk image type\n"},
      {{TOOL, qcow, "0"}, usage},
      {{TOOL, qcow, "ten"}, usage},
      {{TOOL, qcow}, usage},
      {{TOOL, qcow, "1", "2"}, usage},
  };
  const std::string before = pelor_test::read_file(qcow);
  for (const Case& c : cases) {
    auto r = run_tool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(pelor_test::read_file(qcow), before);
  auto missing = run_tool({TOOL, tmp / "nope", "10"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("pelor-zur-resize: failed to open "), std::string::npos);
}

}  // namespace
