/*
 * Checks the text form and the ordering of mavo_gold_t, whose three numbers print as
 * carry:version+changed. Each test walks a table of cases, and SCOPED_TRACE names the failing row.
 * A text that parses must print back unchanged, and each pair of values is put through >, <, ==
 * and != together.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "mavo/disk_image.h"

namespace {

mavo_gold_t gold(uint32_t carry, uint32_t version, uint32_t changed) {
  mavo_gold_t g;
  g.carry = carry;
  g.version = version;
  g.changed_since_ver = changed;
  return g;
}

TEST(MavoGold, ParseAndPrint) {
  struct Case {
    const char* text;
    int result;
    uint32_t carry, version, changed;
  };
  const Case cases[] = {
      {"1:2+3", 0, 1, 2, 3},
      {"0:0+0", 0, 0, 0, 0},
      {"4294967295:4294967295+4294967295", 0, 4294967295u, 4294967295u, 4294967295u},
      {"1:2", -1, 9, 9, 9},
      {"", -1, 9, 9, 9},
      {"1-2+3", -1, 9, 9, 9},
      {"1:2+3x", -1, 9, 9, 9},
      {"-1:2+3", -1, 9, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The 9s show that a failed parse leaves the target alone: "1:2+3x" starts with three good
    // numbers, yet the result must still be 9, 9, 9.
    mavo_gold_t g = gold(9, 9, 9);
    EXPECT_EQ(g.parse(c.text), c.result);
    EXPECT_EQ(g.carry, c.carry);
    EXPECT_EQ(g.version, c.version);
    EXPECT_EQ(g.changed_since_ver, c.changed);
    if (c.result == 0) {
      std::ostringstream out;
      out << g;
      EXPECT_EQ(out.str(), c.text);
    }
  }
  // carry first: a RAZ3 image at carry 2, version 7 with 15 changed blocks, a qcow2 at layer 3
  EXPECT_EQ(gold(2, 7, 15).str(), "2:7+15");
  EXPECT_EQ(gold(3, 0, 0).str(), "3:0+0");
  EXPECT_EQ(mavo_gold_t().str(), "0:0+0");
}

TEST(MavoGold, OrdersByCarryThenVersionThenChanged) {
  struct Case {
    mavo_gold_t a, b;
    bool greater, equal;
  };
  const Case cases[] = {
      {gold(2, 0, 0), gold(1, 9, 9), true, false},
      {gold(1, 3, 0), gold(1, 2, 9), true, false},
      {gold(1, 2, 4), gold(1, 2, 3), true, false},
      {gold(1, 2, 3), gold(1, 2, 3), false, true},
      {gold(0, 4294967295u, 0), gold(1, 0, 0), false, false},  // unsigned, carry dominates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.str() + " vs " + c.b.str());
    EXPECT_EQ(c.a > c.b, c.greater);
    EXPECT_EQ(c.b < c.a, c.greater);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    // For an equal pair both a > b and b > a are false, so the mirrored check holds for unequal
    // pairs only.
    if (!c.equal) {
      EXPECT_EQ(c.b > c.a, !c.greater);
    }
  }
}

}  // namespace
