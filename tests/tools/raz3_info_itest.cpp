// The RAZ3 inspector on real sparse images, run as its own process.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../image/image_test_util.h"
#include "sandbox.h"

namespace {

using namespace MAVO::Zur;
using image_test::map_block;
using image_test::patch_word;
using image_test::run_tool;

// The full path matters beyond starting the tool: the short usage line on stderr repeats it, and
// ReportFailures compares that line exactly.
const std::string TOOL = std::string(PELOR_TEST_BINARY_DIR) + "/src/tools/pelor-raz3-info";

// The data of `slot`: 64 KiB of `fill`.
void write_slot(const std::string& path, uint32_t slot, char fill) {
  // There is no O_CREAT, so the image must already exist. Only data is written here: the map entry
  // and the allocated count stay as they are, and callers set those with map_block and
  // set_allocated.
  int fd = ::open(path.c_str(), O_WRONLY);
  std::string data(BLOCK_BYTES, fill);
  // A failed ASSERT returns from this helper only. The calling test carries on, but is still
  // marked as failed.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(raz3_slot_offset(slot))),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// The WORD constants are indexes of 32-bit words and patch_word takes a byte offset, hence the
// factor 4.
void set_allocated(const std::string& path, uint32_t n) { patch_word(path, 4 * WORD_ALLOCATED, n); }
void set_carry(const std::string& path, uint32_t c) { patch_word(path, 4 * RAZ3_WORD_CARRY, c); }

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Raz3InfoTest : public ::testing::Test {
protected:
  // tmp must stay declared before a and b, because members are initialised in declaration order
  // and both paths are built from it. The paths name no file until a test creates one.
  pelor_test::Temp_dir tmp{"raz3-info"};
  std::string a = tmp / "a.img";
  std::string b = tmp / "b.img";
};

TEST_F(Raz3InfoTest, ReportCountsBlocksNewerThanTheGivenVersion) {
  // With 64 KiB blocks, 32768 blocks make 2048 MB and 1000 make 62.50 MB. Block 5 is the last one
  // mapped and is reported as 6, so the figure is an index plus one. The version joins the carry 3
  // with the highest mapped version, 18.
  image_test::make_raz3(a, 32768);
  set_allocated(a, 1000);
  set_carry(a, 3);
  map_block(a, 0, 0, 17);
  map_block(a, 1, 1, 18);
  map_block(a, 5, 2, 5);
  patch_word(a, 4 * (RAZ3_WORD_VERSIONS + 9), 99);  // unmapped: never counted

  // Since 3:17 only block 1, at version 18, is newer; block 0 at exactly 17 is not. One of 1000
  // allocated blocks gives 0.10%.
  auto r = run_tool({TOOL, a, "3:17"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "      filename: " + a + "\n"
            "     signature: A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF\n"
            "          size: 32768 blocks (2048.00 MB)\n"
            "     allocated: 1000 blocks (62.50 MB)\n"
            " highest block: 6\n"
            "       version: 3:18\n"
            "blocks changed: 1 blocks (0.06 MB)\n"
            "     % changed: 0.10% (since 3:17)\n");

  struct Case {
    const char* since;  // nullptr: none given
    const char* changed;
  };
  // The carry is compared before the version: 3:5 is newer than 2:100, so all three blocks count,
  // and none is newer than 4:0. A lone number has carry 0, and unreadable text is taken as 0:0.
  // Three blocks are 0.1875 MB, printed as 0.19.
  const Case cases[] = {
      {nullptr, "blocks changed: 3 blocks (0.19 MB)\n     % changed: 0.30% (since 0:0)\n"},
      {"2:100", "blocks changed: 3 blocks (0.19 MB)\n     % changed: 0.30% (since 2:100)\n"},
      {"4:0", "blocks changed: 0 blocks (0.00 MB)\n     % changed: 0.00% (since 4:0)\n"},
      {"17", "blocks changed: 3 blocks (0.19 MB)\n     % changed: 0.30% (since 0:17)\n"},
      {"x:y", "blocks changed: 3 blocks (0.19 MB)\n     % changed: 0.30% (since 0:0)\n"},
  };
  for (const Case& c : cases) {
    // The trace needs a real string, so the null that stands for no argument is replaced first.
    SCOPED_TRACE(c.since ? c.since : "none");
    auto rc = c.since ? run_tool({TOOL, a, c.since}) : run_tool({TOOL, a});
    EXPECT_EQ(rc.status, 0);
    EXPECT_NE(rc.out.find(c.changed), std::string::npos) << rc.out;
  }
}

TEST_F(Raz3InfoTest, ReportFailures) {
  image_test::make_raz3(a, 64);
  auto empty = run_tool({TOOL, a});
  EXPECT_EQ(empty.status, 0);
  EXPECT_NE(empty.out.find("     % changed: "), std::string::npos);
  // Zero divided by zero may print as "nan" or "-nan", so the label and the value are searched for
  // separately.
  EXPECT_NE(empty.out.find("nan%"), std::string::npos) << empty.out;  // 0 of 0 allocated

  // A file that cannot be opened brings the long usage text on stdout, whereas a wrong set of
  // arguments, tested below, brings one line on stderr.
  auto missing = run_tool({TOOL, tmp / "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "Usage: pelor-raz3-info <options>\n\noptions:\n"
            "<file> [[<carry>:]<version>] - display internal RAZ3 information about file\n"
            "-cmp  <file1> <file2>        - looks for differences between two RAZ3 files\n"
            "-cmp_data  <file1> <file2>   - same as -cmp, but also shows some contents for differing blocks\n"
            "-diff <file1> <file2>        - verifies RAZ3 header and map information is consistent with file differences\n");

  // The file exists but does not start as a RAZ3 image, so the failure is reported by name on
  // stderr. The explicit length 4 fixes how many bytes of the literal are taken.
  pelor_test::write_file(b, std::string("QFI\xfb", 4) + std::string(100, '\0'));
  auto other = run_tool({TOOL, b});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("failed to load info from " + b + "\n"), std::string::npos);

  // The first element spells out its type because the loop deduces the list's element type from
  // it; the bare braces after it could not supply one. The three cases are no argument, one too
  // many, and an unknown mode.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{TOOL}, {TOOL, a, "1", "2"}, {TOOL, "-x", a, b}}) {
    auto u = run_tool(args);
    EXPECT_EQ(u.status, 1);
    // An exact match means that nothing else, such as the log banner of a compare run, may reach
    // stderr here.
    EXPECT_EQ(u.err, "usage: " + TOOL + " <file> [[<carry>:]<version>]\n");
  }
}

// Two 64-block images with blocks 0..4 mapped to slots 0..4, equal data.
void make_images(const std::string& a, const std::string& b) {
  for (const std::string& p : {a, b}) {
    image_test::make_raz3(p, 64);
    // map_block leaves the allocated count alone, so it is set by hand to agree with the five
    // blocks mapped below.
    set_allocated(p, 5);
    for (uint32_t i = 0; i < 5; ++i) {
      // With the carry untouched, version 2 on each block puts both images at 0:2, the baseline
      // that the -diff test expects.
      map_block(p, i, i, 2);
      write_slot(p, i, 'a');
    }
  }
}

TEST_F(Raz3InfoTest, CompareListsDifferingBlocks) {
  make_images(a, b);
  // Only slot data changes, so headers and maps still match and the tool gets as far as comparing
  // contents.
  for (uint32_t i : {1u, 3u, 4u}) write_slot(b, i, 'z');
  auto r = run_tool({TOOL, "-cmp", a, b});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(r.out, " differs, offsets are "), 3);
  // Both offsets are the same because both images keep block 3 in slot 3.
  EXPECT_NE(r.out.find("block 3 differs, offsets are " + std::to_string(raz3_slot_offset(3)) + " " +
                       std::to_string(raz3_slot_offset(3)) + "\n"),
            std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.out.rfind("Comparing " + a + " and " + b + "\nHeaders match, will now compare maps\n"
                        "Maps match,    will now compare 64 blocks\n", 0), 0u);
  // Each of the five mapped blocks gets a progress mark, the differing ones included. The escape
  // sequence moves the cursor up one line.
  EXPECT_EQ(count(r.out, " done\033[1A"), 5);
  EXPECT_TRUE(r.out.ends_with("\nimages match      \n")) << r.out;
  EXPECT_NE(r.err.find("pelor-raz3-info"), std::string::npos);  // the log banner

  // A block only the second image maps is named, not read.
  map_block(b, 7, 40, 3);
  // The allocated count of b is still 5, so the header check passes and the tool reaches the extra
  // map entry. An added block does not change the exit status.
  auto added = run_tool({TOOL, "-cmp", a, b});
  EXPECT_EQ(added.status, 0);
  EXPECT_NE(added.out.find(b + " added block: 7\n"), std::string::npos);
}

TEST_F(Raz3InfoTest, CompareRefusesDifferentHeaders) {
  struct Case {
    const char* name;
    // The change is stored as a callable and runs inside the loop, after the images for that case
    // have been built.
    std::function<void()> change;
    const char* mode;
    int status;
    const char* line;
  };
  // Every header difference stops -cmp, -cmp_data or -diff with status 1, with one exception:
  // -diff accepts differing allocated counts, since a later image may well hold more blocks than
  // its baseline.
  const Case cases[] = {
      {"size", [&] { patch_word(b, 4 * WORD_SIZE, 65); }, "-cmp", 1, "Sizes differ\n"},
      {"signature", [&] { image_test::make_raz3(b, 64, 0x10); }, "-diff", 1, "Signatures differ\n"},
      {"allocated", [&] { set_allocated(b, 6); }, "-cmp", 1, "allocated differ\n"},
      {"carry", [&] { set_carry(b, 1); }, "-cmp_data", 1, "carries differ\n"},
      {"allocated, diff mode", [&] { set_allocated(b, 6); }, "-diff", 0, "Headers match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding both images for each case keeps one case's header change out of the next.
    make_images(a, b);
    c.change();
    auto r = run_tool({TOOL, c.mode, a, b});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    if (c.status != 0) {
      // A refused pair must stop at the header, before any line about block 0 appears.
      EXPECT_EQ(r.out.find("block 0"), std::string::npos);
    }
  }
  auto missing = run_tool({TOOL, "-cmp", a, tmp / "nope"});
  EXPECT_EQ(missing.status, 1);
}

TEST_F(Raz3InfoTest, DiffWantsNewerVersionsForChangedBlocks) {
  make_images(a, b);
  // Block 1 gets new data and version 3, above the baseline's 2, so -diff accepts it. Block 2 gets
  // new data but keeps version 2, which yields the single ERROR line.
  write_slot(b, 1, 'z');
  map_block(b, 1, 1, 3);  // newer than the baseline's 0:2
  write_slot(b, 2, 'z');  // changed, same version
  auto r = run_tool({TOOL, "-diff", a, b});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Baseline " + a + " is at version 0:2\n"), std::string::npos);
  EXPECT_EQ(count(r.out, "ERROR: "), 1);
  EXPECT_NE(r.out.find("ERROR: block 2 differs, but version in " + b + " not greater\n"), std::string::npos);
  // In this mode a changed block with a newer version is expected, so the "differs, offsets" lines
  // of -cmp must not appear.
  EXPECT_EQ(r.out.find(" differs, offsets"), std::string::npos);
  EXPECT_EQ(count(r.out, " done\033[1A"), 4);  // none after the error
  EXPECT_EQ(r.out.find("images match"), std::string::npos);

  // A block the baseline maps and the other does not ends the comparison.
  map_block(b, 4, UNMAPPED, 0);
  // Block 4 is now unmapped in b but still mapped in a, so there is no data to compare it with and
  // the run ends with status 1.
  auto cut = run_tool({TOOL, "-diff", a, b});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("failed to seek to block 4 in " + b + "\n"), std::string::npos);
}

}  // namespace
