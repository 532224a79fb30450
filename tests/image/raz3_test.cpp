#include "mavo/raz3.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "image_test_util.h"
#include "mavo/map.h"
#include "sandbox.h"

namespace {

using namespace MAVO::Zur;
using image_test::Capture;
using image_test::get_bytes;
using image_test::get_word;
using image_test::make_raz3;
using image_test::map_block;
using image_test::patch_word;

class Raz3Test : public ::testing::Test {
protected:
  pelor_test::Temp_dir tmp{"raz3"};
  std::string img = tmp / "GUEST.IMG";
};

TEST_F(Raz3Test, CreatedImageIsMinimalAndSummarisesAsEmpty) {
  make_raz3(img, 16384);
  struct stat st;
  ASSERT_EQ(::stat(img.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), RAZ3_DATA_OFFSET);
  EXPECT_EQ(get_bytes(img, 0, 4), "RAZ3");

  MAVO::Raz3 r(img);
  EXPECT_TRUE(r.is_valid());
  EXPECT_FALSE(r.is_open());  // the path constructor keeps only the summary
  EXPECT_EQ(r.size(), 16384u);
  EXPECT_EQ(r.highest_allocated(), 1u);
  EXPECT_EQ(r.version_number(), 1u);
  EXPECT_EQ(r.get_changed(), 0u);
  EXPECT_EQ(r.carry(), 0u);
  EXPECT_EQ(r.signature(), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
  EXPECT_EQ(r.gold_version().str(), "0:1+0");
}

TEST_F(Raz3Test, WriteBlockLandsAtTheExactOffsetsAndReopenKeepsIt) {
  make_raz3(img, 16384);
  patch_word(img, 4 * WORD_ALLOCATED, 4);
  std::vector<unsigned char> data(BLOCK_BYTES);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  {
    MAVO::Raz3 r;
    ASSERT_EQ(r.open(img, MAVO::Raz3::MODE_READ_WRITE), 0);
    ASSERT_TRUE(r.is_writable());
    ASSERT_EQ(r.write_block(5, data.data(), 9, 3), 0);
  }
  EXPECT_EQ(get_word(img, 4 * WORD_ALLOCATED), 10u);
  EXPECT_EQ(get_word(img, 4 * (WORD_MAP + 5)), 9u);
  EXPECT_EQ(get_word(img, 4 * (RAZ3_WORD_VERSIONS + 5)), 3u);
  EXPECT_EQ(get_bytes(img, 0x2000200 + 9 * 0x10000, BLOCK_BYTES),
            std::string(data.begin(), data.end()));

  MAVO::Raz3 again;
  ASSERT_EQ(again.open(img, MAVO::Raz3::MODE_READ), 0);
  EXPECT_EQ(again.highest_allocated(), 6u);
  EXPECT_EQ(again.version_number(), 3u);
  EXPECT_EQ(again.get_changed(), 1u);
  std::vector<unsigned char> back(BLOCK_BYTES);
  uint32_t slot = 0, version = 0;
  ASSERT_EQ(again.read_block(5, back.data(), slot, version), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(slot, 9u);
  EXPECT_EQ(version, 3u);
}

TEST_F(Raz3Test, SummaryTakesHighestVersionCarryAndChangedCount) {
  make_raz3(img, 16384);
  map_block(img, 0, 0, 0);     // block 0 counts for versions but not for highest_allocated
  map_block(img, 7, 1, 900);
  map_block(img, 12, 2, 4);
  patch_word(img, 4 * 100 + 4 * RAZ3_WORD_VERSIONS, 5000);  // unmapped: its version is ignored
  patch_word(img, 4 * RAZ3_WORD_CARRY, 2);
  MAVO::Raz3 r(img);
  EXPECT_EQ(r.highest_allocated(), 13u);
  EXPECT_EQ(r.version_number(), 900u);
  EXPECT_EQ(r.get_changed(), 2u);
  EXPECT_EQ(r.get_version(), (2ull << 32) + 900);
  EXPECT_EQ(r.gold_version().str(), "2:900+2");
}

TEST_F(Raz3Test, SummaryReachesBothEndsOfTheMap) {
  make_raz3(img, RAZ3_MAX_BLOCKS);
  map_block(img, RAZ3_MAX_BLOCKS - 1, 3, 0xFFFFFFFFu);  // the last word of the map and versions
  map_block(img, 0, 0, 0);
  MAVO::Raz3 r(img);
  EXPECT_EQ(r.highest_allocated(), RAZ3_MAX_BLOCKS);
  EXPECT_EQ(r.version_number(), 0xFFFFFFFFu);
  EXPECT_EQ(r.get_changed(), 1u);

  // Block 0 alone: its version counts, the highest block stays 1.
  make_raz3(img, 16);
  map_block(img, 0, 0, 6);
  MAVO::Raz3 first(img);
  EXPECT_EQ(first.highest_allocated(), 1u);
  EXPECT_EQ(first.version_number(), 6u);
  EXPECT_EQ(first.get_changed(), 1u);
}

TEST_F(Raz3Test, OpenRefusesWhatIsNotARaz3Image) {
  struct Case {
    const char* name;
    uint64_t offset;  // word to patch (or, for a short file, the length)
    uint32_t value;
    bool truncate;
    const char* message;
  };
  const Case cases[] = {
      {"zur2 magic", 0, 0x3252555A /* "ZUR2" */, false, "failed to read header from "},
      {"size above maximum", 4, 0x400001, false, "failed to read header from "},
      {"allocated above size", 8, 16385, false, "failed to read header from "},
      {"short file", RAZ3_DATA_OFFSET - 1, 0, true, " is smaller than 33554944 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_raz3(img, 16384);
    if (c.truncate)
      ASSERT_EQ(truncate(img.c_str(), static_cast<off_t>(c.offset)), 0);
    else
      patch_word(img, c.offset, c.value);
    Capture cap;
    MAVO::Raz3 r;
    EXPECT_EQ(r.open(img, MAVO::Raz3::MODE_READ), -85);
    EXPECT_FALSE(r.is_valid());
    std::string expect = c.truncate ? img + c.message : c.message + img;
    EXPECT_TRUE(cap.has(PELOR_LOG_ERR, expect)) << expect;
    EXPECT_FALSE(MAVO::Raz3(img).is_valid());
  }
  MAVO::Raz3 r;
  EXPECT_EQ(r.open(tmp / "missing", MAVO::Raz3::MODE_READ), -85);
}

TEST_F(Raz3Test, MagicIsTheFourCharactersAtTheStart) {
  make_raz3(img, 16384);
  // The word value that spells other letters in memory must not pass as RAZ3.
  patch_word(img, 0, 0x33574F47);
  MAVO::Raz3 r;
  EXPECT_EQ(r.open(img, MAVO::Raz3::MODE_READ), -85);
}

TEST_F(Raz3Test, BlockIoRefusesNumbersOutsideTheImageAndLeavesTheFileAlone) {
  make_raz3(img, 16);  // 16 blocks: a tiny virtual disk
  map_block(img, 3, 2, 1);
  map_block(img, 4, 0xFFFFFFF0, 1);  // a corrupt map entry far outside the image
  std::string before = get_bytes(img, 0, 64 + 4 * 20);
  std::vector<unsigned char> buf(BLOCK_BYTES, 0x5A);
  uint32_t slot = 0, version = 0;

  MAVO::Raz3 rw;
  ASSERT_EQ(rw.open(img, MAVO::Raz3::MODE_READ_WRITE), 0);
  struct Case {
    const char* name;
    uint64_t block;
    uint64_t slot;
    bool write;
  };
  const Case cases[] = {
      {"read block at size", 16, 0, false},
      {"read block beyond the map", 0x400000, 0, false},
      {"read huge block", 1ull << 40, 0, false},
      {"read unmapped block", 5, 0, false},
      {"read corrupt slot", 4, 0, false},
      {"write block at size", 16, 0, true},
      {"write slot at size", 1, 16, true},
      {"write huge slot", 1, 1ull << 33, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    int r = c.write ? rw.write_block(c.block, buf.data(), c.slot, 1)
                    : rw.read_block(c.block, buf.data(), slot, version);
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(cap.lines.empty());
  }
  // The low-level seek agrees: only a mapped block inside the map has an offset.
  int fd = ::open(img.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pelor_raz3_seek_block(fd, rw.header(), 3), static_cast<off_t>(0x2000200 + 2 * 0x10000));
  EXPECT_EQ(pelor_raz3_seek_block(fd, rw.header(), 5), -1);
  EXPECT_EQ(pelor_raz3_seek_block(fd, rw.header(), 0x400000), -1);
  ::close(fd);
  rw.close();
  EXPECT_EQ(get_bytes(img, 0, 64 + 4 * 20), before);
  struct stat st;
  ASSERT_EQ(::stat(img.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), RAZ3_DATA_OFFSET);

  MAVO::Raz3 ro;
  ASSERT_EQ(ro.open(img, MAVO::Raz3::MODE_READ), 0);
  EXPECT_FALSE(ro.is_writable());
  EXPECT_EQ(ro.write_block(1, buf.data(), 1, 1), -1);
  EXPECT_EQ(get_word(img, 4 * (WORD_MAP + 1)), UNMAPPED);
}

TEST_F(Raz3Test, ClosedSummaryHasNoFileToUse) {
  make_raz3(img, 16);
  MAVO::Raz3 r(img);
  std::vector<unsigned char> buf(BLOCK_BYTES);
  uint32_t slot, version;
  EXPECT_EQ(r.read_block(0, buf.data(), slot, version), -1);
  EXPECT_EQ(r.write_block(0, buf.data(), 0, 1), -1);
  EXPECT_EXIT(r.header(), ::testing::ExitedWithCode(85), "");
}

TEST_F(Raz3Test, BlockIoOnAnInvalidImageIsFatal) {
  MAVO::Raz3 r;
  std::vector<unsigned char> buf(BLOCK_BYTES);
  uint32_t slot, version;
  EXPECT_EXIT(r.read_block(0, buf.data(), slot, version), ::testing::ExitedWithCode(85), "");
  EXPECT_EXIT(r.write_block(0, buf.data(), 0, 1), ::testing::ExitedWithCode(85), "");
  EXPECT_EXIT(r.gold_version(), ::testing::ExitedWithCode(85), "");
}

MAVO::Util::Map record(const std::string& text) {
  MAVO::Util::Map m;
  m.parse(text);
  return m;
}

TEST_F(Raz3Test, RecordRoundTripAndSignatureWarning) {
  make_raz3(img, 16384);
  map_block(img, 9, 0, 4);
  MAVO::Raz3 r(img);
  std::ostringstream out;
  r.serialize(out);
  EXPECT_EQ(out.str(), "# " + img + "\ntype: raz3\nsize: 16384\nhighest_allocated: 10\ncarry: 0\n"
                       "ver: 4\nchanged_since_ver: 1\nsignature: " + r.signature() + "\n");

  MAVO::Raz3 copy;
  ASSERT_EQ(copy.deserialize(record(out.str())), 0);
  EXPECT_TRUE(copy.is_valid());
  EXPECT_EQ(copy.path(), "from message");
  EXPECT_EQ(copy.size(), 16384u);
  EXPECT_EQ(copy.highest_allocated(), 10u);
  EXPECT_EQ(copy.signature(), r.signature());
  EXPECT_EQ(memcmp(copy.raw_signature(), r.raw_signature(), RAZ3_SIGNATURE_LEN), 0);
  EXPECT_TRUE(copy.equals(r));
  EXPECT_TRUE(r.is_compatible_with(copy));

  Capture cap;
  MAVO::Raz3 nosig;
  ASSERT_EQ(nosig.deserialize(record("type: raz3\nver: 2\n")), 0);
  EXPECT_EQ(nosig.signature(), "");
  EXPECT_TRUE(cap.has(PELOR_LOG_WARN, "hex_sig_to_raw: sig size should be 64, is 0"));
  EXPECT_EQ(nosig.size(), 0u);

  std::ostringstream env;
  r.to_env(env);
  EXPECT_EQ(env.str(), "type=raz3\n");
}

TEST_F(Raz3Test, ComparisonsAndCompatibility) {
  auto summary = [](const std::string& fields) {
    auto r = std::make_unique<MAVO::Raz3>();
    r->deserialize(record(fields));
    return r;
  };
  const std::string A(64, 'A'), B(64, 'B');
  auto newer = summary("carry: 1\nver: 2\nchanged_since_ver: 0\nhighest_allocated: 5\nsignature: " + A + "\n");
  auto older = summary("carry: 0\nver: 900\nchanged_since_ver: 50\nhighest_allocated: 5\nsignature: " + A + "\n");
  auto other_sig = summary("carry: 1\nver: 3\nhighest_allocated: 5\nsignature: " + B + "\n");
  auto empty = summary("signature: " + B + "\n");
  auto fewer = summary("carry: 1\nver: 2\nchanged_since_ver: 0\nhighest_allocated: 5\nsignature: " + A + "\n");
  auto more = summary("carry: 1\nver: 2\nchanged_since_ver: 7\nhighest_allocated: 5\nsignature: " + A + "\n");

  EXPECT_GT(newer->get_version(), older->get_version());
  EXPECT_TRUE(older->is_older_than(*newer));
  EXPECT_FALSE(newer->is_older_than(*older));
  EXPECT_TRUE(fewer->is_older_than(*more));
  EXPECT_TRUE(newer->equals(*fewer));
  EXPECT_FALSE(newer->equals(*more));
  EXPECT_TRUE(empty->is_empty());

  Capture cap;
  EXPECT_FALSE(newer->is_compatible_with(*other_sig));
  EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "Signature mismatch: [" + A + "][" + B + "]"));
  EXPECT_TRUE(newer->is_compatible_with(*empty));
  EXPECT_TRUE(older->is_compatible_with(*newer));
  EXPECT_FALSE(newer->is_compatible_with(*older));
  EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "has the image version gone backward? had 4294967298 now got 900"));
}

TEST_F(Raz3Test, UpdateOnDiskTakesSizeCarryAndSignature) {
  make_raz3(img, 16384);
  const std::string C(64, 'C');
  MAVO::Raz3 peer;
  peer.deserialize(record("size: 32768\ncarry: 3\nver: 1\nsignature: " + C + "\n"));
  {
    MAVO::Raz3 r;
    ASSERT_EQ(r.open(img, MAVO::Raz3::MODE_READ_WRITE), 0);
    r.update_on_disk(peer);
    EXPECT_EQ(r.signature(), C);
  }
  MAVO::Raz3 again(img);
  EXPECT_EQ(again.size(), 32768u);
  EXPECT_EQ(again.carry(), 3u);
  EXPECT_EQ(again.signature(), C);

  // A size that the header could not hold never reaches the file.
  MAVO::Raz3 bad;
  bad.deserialize(record("size: 4194305\ncarry: 9\nsignature: " + C + "\n"));
  MAVO::Raz3 r;
  ASSERT_EQ(r.open(img, MAVO::Raz3::MODE_READ_WRITE), 0);
  r.update_on_disk(bad);
  r.close();
  EXPECT_EQ(MAVO::Raz3(img).size(), 32768u);
}

TEST_F(Raz3Test, ResizeRunsTheResizeTool) {
  image_test::install_zur_resize();
  make_raz3(img, 16384);
  MAVO::Raz3 r;
  ASSERT_EQ(r.open(img, MAVO::Raz3::MODE_READ_WRITE), 0);
  EXPECT_EQ(r.resize(img, "3"), 0);
  EXPECT_FALSE(r.is_open());
  EXPECT_EQ(get_word(img, 4), 3u * 16384);

  Capture cap;
  EXPECT_EQ(r.resize(img, "2"), -85);  // not larger
  EXPECT_TRUE(cap.has(PELOR_LOG_ERR, "failed to resize " + img));
  EXPECT_EQ(get_word(img, 4), 3u * 16384);
}

}  // namespace
