/*
 * Tests the hash index that RcksumState builds over its target blocks' weak sums: the filter's
 * size and mask, how a key is formed from one or two weak sums, and the order and contents of the
 * chains a lookup returns. Each test builds a state through WithSums, which adds every block and
 * then calls Prepare, and reads the internals through RcksumTestPeer. Several tests also check the
 * BithashHit counter, which counts lookups that pass the filter.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/rcksum/rcksum.h"
#include "tests/internal/rcksum/rcksum_test_util.h"

namespace deltamend::rcksum {
namespace {

using Ids = std::vector<BlockID>;

// A state whose blocks have the given weak sums (and checksums, when given),
// prepared, with no working file.
std::unique_ptr<RcksumState> WithSums(const std::vector<RSum>& sums, int64_t seqMatches = 1,
                                      int rsumBytes = 4,
                                      const std::vector<StrongChecksum>& strong = {}) {
  // Only the block count, the weak-sum width and seqMatches vary between tests; the block size
  // stays at 64 and the digest at MD4.
  auto made = RcksumState::New(static_cast<BlockID>(sums.size()), 64, digest::kMD4, rsumBytes, 16,
                               seqMatches);
  EXPECT_FALSE(made.err) << made.err.message();
  for (size_t i = 0; i < sums.size(); i++) {
    // Blocks past the end of strong get a default-constructed checksum, so a test that passes no
    // strong sums gives every block the same one.
    made.value->AddTargetBlock(static_cast<BlockID>(i), sums[i],
                               i < strong.size() ? strong[i] : StrongChecksum{});
  }
  // Prepare builds the index; without it, lookups return nothing (see NoIndexGivesNoChain).
  made.value->Prepare();
  return std::move(made.value);
}

// Only the first byte is set; the pruning test varies it to make blocks' checksums match or
// differ.
StrongChecksum Sum(uint8_t v) {
  StrongChecksum s;
  s.bytes[0] = v;
  return s;
}

// log2 rounds down, and 0 gives 0 just as 1 does.
TEST(HashTest, Log2) {
  const std::pair<uint32_t, int> cases[] = {{0, 0},    {1, 0},     {2, 1},          {3, 1},
                                            {1000, 9}, {1024, 10}, {0xFFFFFFFF, 31}};
  for (auto [x, want] : cases) EXPECT_EQ(log2(x), want) << x;
}

TEST(HashTest, FilterSize) {
  struct Case {
    BlockID blocks;
    size_t bytes;
    uint32_t mask;
  };
  // Expected bytes are 2^(log2(blocks)+1), with 2 as the floor, and the mask is the bit count
  // minus one: 1000 blocks give log2 9, so 1024 bytes, 8192 bits and mask 0x1FFF.
  const Case cases[] = {
      {0, 2, 0xF},  {1, 2, 0xF},          {2, 4, 0x1F},
      {3, 4, 0x1F}, {1000, 1024, 0x1FFF}, {1024, 2048, 0x3FFF},
  };
  for (const Case& c : cases) {
    auto rs = WithSums(std::vector<RSum>(static_cast<size_t>(c.blocks)));
    EXPECT_EQ(RcksumTestPeer::BitHashBytes(*rs), c.bytes) << c.blocks;
    EXPECT_EQ(RcksumTestPeer::BitHashMask(*rs), c.mask) << c.blocks;
  }
}

TEST(HashTest, Keys) {
  struct Case {
    int64_t seqMatches;
    int rsumBytes;
    RSum r0, r1;
    uint32_t want;
  };
  // With seqMatches 1 the key is A<<16|B, with A and B cut to the weak-sum bytes. With seqMatches
  // 2 it is r1.B<<16|r0.B, so 0x5555 and 0x1234 drop out, and one byte keeps only each B's low
  // byte: 0x0066, 0x00EF.
  const Case cases[] = {
      {1, 4, {0x1234, 0xBEEF}, {0x5555, 0x6666}, 0x1234BEEF},
      {1, 3, {0x1234, 0xBEEF}, {}, 0x0034BEEF},
      {1, 2, {0x1234, 0xBEEF}, {}, 0x0000BEEF},
      // One byte of weak checksum holds only B's low byte: the key keeps that.
      {1, 1, {0x1234, 0xBEEF}, {}, 0x000000EF},
      {2, 4, {0x1234, 0xBEEF}, {0x5555, 0x6666}, 0x6666BEEF},
      {2, 2, {0x1234, 0xBEEF}, {0x5555, 0x6666}, 0x6666BEEF},
      {2, 1, {0x1234, 0xBEEF}, {0x5555, 0x6666}, 0x006600EF},
  };
  for (const Case& c : cases) {
    auto rs = WithSums({}, c.seqMatches, c.rsumBytes);
    EXPECT_EQ(RcksumTestPeer::Key(*rs, c.r0, c.r1), c.want) << c.seqMatches << "/" << c.rsumBytes;
  }
}

TEST(HashTest, ChainsHoldEveryHeadAscending) {
  // Many blocks over few keys, so buckets hold long runs and the ordering
  // inside a bucket matters.
  std::vector<RSum> sums;
  std::map<uint32_t, Ids> want;
  // A takes only the values 0..2 and B 0..4, so 1000 blocks share at most 15 keys.
  for (BlockID i = 0; i < 1000; i++) {
    RSum r{static_cast<uint16_t>(i % 3), static_cast<uint16_t>((i * 7) % 5)};
    sums.push_back(r);
    want[uint32_t{r.A} << 16 | r.B].push_back(i);
  }
  // A few unique keys between them.
  for (BlockID i = 1000; i < 1100; i++) {
    // A is at least 1000 here, so these keys never meet the first group's.
    RSum r{static_cast<uint16_t>(i), static_cast<uint16_t>(i * 31)};
    sums.push_back(r);
    want[uint32_t{r.A} << 16 | r.B].push_back(i);
  }
  auto rs = WithSums(sums);
  for (const auto& [key, ids] : want) {
    // The query can be rebuilt from the key because, with seqMatches 1 and four weak-sum bytes,
    // the key is exactly A<<16|B.
    const RSum r{static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key)};
    EXPECT_EQ(RcksumTestPeer::Lookup(*rs, r), ids) << std::hex << key;
  }
  // Each distinct key is looked up once and always has a chain, so every lookup counts one filter
  // hit.
  EXPECT_EQ(rs->GetStats().BithashHit, static_cast<int64_t>(want.size()));
  // With seqMatches 1 every block heads a chain entry.
  EXPECT_EQ(RcksumTestPeer::IndexedIds(*rs).size(), 1100u);
}

TEST(HashTest, ChainShapes) {
  struct Case {
    const char* name;
    std::vector<RSum> sums;
    int64_t seqMatches;
    int rsumBytes;
    RSum q0, q1;
    Ids want;
    size_t indexed;
  };
  // In the pairs case the query's B values 9 and 10 form the key of block 8 followed by block 9.
  // Block 9 has no successor, so only 9 of the 10 blocks are indexed.
  const Case cases[] = {
      {"equal weak sums share one chain", {{1, 2}, {3, 4}, {1, 2}}, 1, 4, {1, 2}, {}, {0, 2}, 3},
      {"A masked away: blocks differing only in A share a chain",
       {{1, 2}, {7, 2}, {9, 3}},
       1,
       2,
       {0xABCD, 2},
       {},
       {0, 1},
       3},
      {"pairs: the last block heads no chain",
       {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 10}},
       2,
       4,
       {0, 9},
       {0, 10},
       {8},
       9},
      {"pairs: a single block heads nothing", {{1, 1}}, 2, 4, {1, 1}, {0, 0}, {}, 0},
  };
  for (const Case& c : cases) {
    auto rs = WithSums(c.sums, c.seqMatches, c.rsumBytes);
    EXPECT_EQ(RcksumTestPeer::Lookup(*rs, c.q0, c.q1), c.want) << c.name;
    Ids indexed = RcksumTestPeer::IndexedIds(*rs);
    EXPECT_EQ(indexed.size(), c.indexed) << c.name;
    // With seqMatches 2 a block is keyed with its successor's sum, so the last block can never be
    // indexed.
    if (c.seqMatches == 2) {
      for (BlockID id : indexed) EXPECT_LT(id, static_cast<BlockID>(c.sums.size()) - 1) << c.name;
    }
  }
}

TEST(HashTest, LookupCountsFilterHitsOnly) {
  // 4 blocks: a 64-bit filter, mask 0x3F.
  auto rs = WithSums({{0, 5}, {0, 6}, {0, 7}, {0, 8}});
  struct Case {
    const char* name;
    RSum q;
    Ids want;
    int64_t bithash;
  };
  // 0x10006 & 0x3F is 6, the bit set by block 1's key 6, so the filter passes but no chain
  // matches.
  const Case cases[] = {
      {"key with a chain", {0, 6}, {1}, 1},
      {"filter bit clear", {0, 9}, {}, 0},
      {"bit set by another key", {1, 6}, {}, 1},  // key 0x10006 shares bit 6
  };
  for (const Case& c : cases) {
    // BithashHit is cumulative over the state's life, so each case checks only the difference.
    const int64_t before = rs->GetStats().BithashHit;
    EXPECT_EQ(RcksumTestPeer::Lookup(*rs, c.q), c.want) << c.name;
    EXPECT_EQ(rs->GetStats().BithashHit - before, c.bithash) << c.name;
  }
}

TEST(HashTest, NoIndexGivesNoChain) {
  auto made = RcksumState::New(2, 64, digest::kMD4, 4, 16, 1);
  ASSERT_FALSE(made.err);
  RcksumState& rs = *made.value;
  rs.AddTargetBlock(0, RSum{1, 2}, StrongChecksum{});
  EXPECT_EQ(RcksumTestPeer::Lookup(rs, RSum{1, 2}), Ids{}) << "before Prepare";
  rs.Prepare();
  EXPECT_EQ(RcksumTestPeer::Lookup(rs, RSum{1, 2}), Ids{0});
  rs.AddTargetBlock(1, RSum{1, 2}, StrongChecksum{});
  // Adding a block drops the built index, so lookups again find nothing until the next Prepare.
  EXPECT_FALSE(RcksumTestPeer::IndexBuilt(rs));
  EXPECT_EQ(RcksumTestPeer::Lookup(rs, RSum{1, 2}), Ids{}) << "after a new block";
  rs.Prepare();
  EXPECT_EQ(RcksumTestPeer::Lookup(rs, RSum{1, 2}), (Ids{0, 1}));
  // Only the two lookups made with an index built count as filter hits.
  EXPECT_EQ(rs.GetStats().BithashHit, 2);

  // Zero blocks still get the smallest filter, 2 bytes with mask 0xF.
  auto empty = WithSums({});
  EXPECT_EQ(RcksumTestPeer::BitHashMask(*empty), 0xFu);
  EXPECT_EQ(RcksumTestPeer::Lookup(*empty, RSum{0, 0}), Ids{});
  EXPECT_EQ(empty->GetStats().BithashHit, 0);
}

TEST(HashTest, PruningKeepsMissingBlocksAndFirstOfEachKnownChecksum) {
  struct Case {
    const char* name;
    std::vector<BlockID> known;
    uint8_t sum5, sum9;  // block 3 has checksum 1
    Ids want;
  };
  // Remove keeps every block not marked known, and a known block only when no earlier known block
  // in its chain has the same checksum. In the first case 3 and 9 are known with checksum 1, so 9
  // goes and the unknown 5 stays: {3, 5}.
  const Case cases[] = {
      {"3 and 9 known, equal", {3, 9}, 2, 1, {3, 5}},
      {"all known, equal", {3, 5, 9}, 1, 1, {3}},
      {"all known, 5 differs", {3, 5, 9}, 2, 1, {3, 5}},
      {"3 and 9 known, different", {3, 9}, 2, 3, {3, 5, 9}},
      {"none known", {}, 1, 1, {3, 5, 9}},
  };
  for (const Case& c : cases) {
    // Blocks 3, 5 and 9 share a key; the others have keys of their own.
    std::vector<RSum> sums;
    std::vector<StrongChecksum> strong;
    for (uint16_t i = 0; i < 12; i++) {
      const bool shared = i == 3 || i == 5 || i == 9;
      sums.push_back(shared ? RSum{7, 7} : RSum{i, static_cast<uint16_t>(100 + i)});
      // All other blocks get checksum 50, but each sits under its own key, so none is pruned.
      strong.push_back(Sum(i == 3 ? 1 : i == 5 ? c.sum5 : i == 9 ? c.sum9 : 50));
    }
    auto rs = WithSums(sums, 1, 4, strong);
    for (BlockID b : c.known) RcksumTestPeer::MarkKnown(*rs, b);
    RcksumTestPeer::Remove(*rs, RSum{7, 7});
    const int64_t before = rs->GetStats().BithashHit;
    EXPECT_EQ(RcksumTestPeer::Lookup(*rs, RSum{7, 7}), c.want) << c.name;
    // Pruning leaves the key's filter bit set, so the lookup still counts a hit.
    EXPECT_EQ(rs->GetStats().BithashHit - before, 1) << c.name << ": still passes the filter";
    // Pruning one chain leaves the others whole.
    EXPECT_EQ(RcksumTestPeer::Lookup(*rs, RSum{4, 104}), Ids{4}) << c.name;
    // Pruning again changes nothing more.
    RcksumTestPeer::Remove(*rs, RSum{7, 7});
    EXPECT_EQ(RcksumTestPeer::Lookup(*rs, RSum{7, 7}), c.want) << c.name;
  }
}

}  // namespace
}  // namespace deltamend::rcksum
