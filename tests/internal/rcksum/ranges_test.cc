/*
 * Tests blockRanges, a sorted list of inclusive block ranges with a block count. Adding a block
 * extends or joins neighbouring ranges. The queries report whether a block is held, which gap it
 * falls in, where the next range begins, and which blocks between two bounds are missing.
 */
#include "internal/rcksum/ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace deltamend::rcksum {
namespace {

using Ranges = std::vector<blockIDPair>;

// Adds the blocks one at a time in the given order, so ranges come only from addToRanges joining
// them.
blockRanges Make(const std::vector<int32_t>& blocks) {
  blockRanges r;
  for (int32_t b : blocks) r.addToRanges(b);
  return r;
}

TEST(BlockRangesTest, AddKeepsRangesSortedJoinedAndCounted) {
  struct Step {
    int32_t add;
    Ranges want;
    int64_t count;
  };
  // Each case starts from an empty record and applies its steps in order.
  const std::vector<std::vector<Step>> cases = {
      {{5, {{5, 5}}, 1},
       {6, {{5, 6}}, 2},
       {4, {{4, 6}}, 3},
       {8, {{4, 6}, {8, 8}}, 4},
       {7, {{4, 8}}, 5},
       {5, {{4, 8}}, 5}},
      {{2, {{2, 2}}, 1}, {3, {{2, 3}}, 2}, {0, {{0, 0}, {2, 3}}, 3}, {1, {{0, 3}}, 4}},
      // Out of order, with inserts in front of, between and behind ranges.
      {{10, {{10, 10}}, 1},
       {2, {{2, 2}, {10, 10}}, 2},
       {6, {{2, 2}, {6, 6}, {10, 10}}, 3},
       {20, {{2, 2}, {6, 6}, {10, 10}, {20, 20}}, 4},
       {9, {{2, 2}, {6, 6}, {9, 10}, {20, 20}}, 5},
       {7, {{2, 2}, {6, 7}, {9, 10}, {20, 20}}, 6},
       {8, {{2, 2}, {6, 10}, {20, 20}}, 7},
       {6, {{2, 2}, {6, 10}, {20, 20}}, 7}},
      // The extremes of the block numbers do not wrap.
      {{INT32_MAX - 1, {{INT32_MAX - 1, INT32_MAX - 1}}, 1},
       {0, {{0, 0}, {INT32_MAX - 1, INT32_MAX - 1}}, 2},
       {INT32_MAX, {{0, 0}, {INT32_MAX - 1, INT32_MAX}}, 3}},
  };
  for (size_t c = 0; c < cases.size(); c++) {
    blockRanges r;
    for (const Step& s : cases[c]) {
      r.addToRanges(s.add);
      // The whole list is compared after each step, so a join that leaves a stale range behind
      // fails. Adding a block already held changes neither the list nor the count.
      EXPECT_EQ(r.ranges(), s.want) << "case " << c << " after adding " << s.add;
      EXPECT_EQ(r.gotBlocks(), s.count) << "case " << c << " after adding " << s.add;
    }
  }
}

TEST(BlockRangesTest, Queries) {
  const blockRanges two = Make({4, 5, 6, 7, 8, 12, 13, 14, 15});
  const blockRanges one = Make({4, 5, 6, 7, 8});
  const blockRanges empty;
  struct Case {
    const blockRanges* r;
    int32_t x;
    int64_t before;
    int32_t next;
  };
  // rangeBeforeBlock gives -1 for a held block, otherwise the number of ranges lying wholly before
  // it: 10 sits after {4,8} only, so 1. nextContainedAfter gives the block just past the range
  // holding x (6 gives 9), the start of the next range for a block in a gap (10 gives 12), or -1
  // when no range follows.
  const Case cases[] = {
      {&two, 2, 0, 4},    {&two, 6, -1, 9},  {&two, 8, -1, 9},   {&two, 10, 1, 12},
      {&two, 13, -1, 16}, {&two, 20, 2, -1}, {&two, 4, -1, 9},   {&two, 12, -1, 16},
      {&one, 10, 1, -1},  {&one, 3, 0, 4},   {&empty, 0, 0, -1}, {&empty, 7, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r->rangeBeforeBlock(c.x), c.before) << "x=" << c.x;
    // contains must agree with rangeBeforeBlock returning -1.
    EXPECT_EQ(c.r->contains(c.x), c.before == -1) << "x=" << c.x;
    EXPECT_EQ(c.r->nextContainedAfter(c.x), c.next) << "x=" << c.x;
  }
  EXPECT_TRUE(one.contains(4));
  EXPECT_TRUE(one.contains(8));
  EXPECT_FALSE(one.contains(3));
  EXPECT_FALSE(one.contains(9));
}

TEST(BlockRangesTest, MissingBlocksBetween) {
  struct Case {
    std::vector<int32_t> known;
    int32_t first, last;
    Ranges want;
  };
  // first and last are inclusive, a negative first is raised to 0, and first above last gives
  // nothing. Known {5,6},{10,12} over 0..8 leaves the gaps 0..4 and 7..8, each cut to the span.
  const Case cases[] = {
      {{4, 5, 6, 7, 8}, 0, 9, {{0, 3}, {9, 9}}},
      {{}, 0, 9, {{0, 9}}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 9, {}},
      {{0, 1, 2, 3, 6, 7, 8, 9}, 0, 9, {{4, 5}}},
      {{}, -3, 2, {{0, 2}}},
      {{}, 5, 4, {}},
      {{0, 1, 2, 3, 4, 10, 11, 12}, 0, 2, {}},
      {{5, 6, 10, 11, 12}, 0, 3, {{0, 3}}},
      {{5, 6, 10, 11, 12}, 0, 8, {{0, 4}, {7, 8}}},
      // A span that starts inside a known range.
      {{2, 3, 4, 8}, 3, 9, {{5, 7}, {9, 9}}},
      {{0}, 0, INT32_MAX - 1, {{1, INT32_MAX - 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make(c.known).missingBlocksBetween(c.first, c.last), c.want)
        << c.first << ".." << c.last;
  }
}

}  // namespace
}  // namespace deltamend::rcksum
