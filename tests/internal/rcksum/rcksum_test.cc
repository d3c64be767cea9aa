/*
 * Tests the rsync-style checksum state: how it is built and checked, how target block checksums
 * are loaded, the weak rolling sum and strong digests, and the writing of downloaded blocks. Most
 * tests build a state with StateFor from random target bytes. They attach a temporary working
 * file, then call SubmitBlocks, SubmitBlocksWithChecksums or WriteBlocks. Then they compare the
 * file's bytes, NeededBlockRanges, BlocksTodo and the Stats counters with what the calls should
 * have left. The order AddTargetBlock, SetTargetFile, then Prepare comes before any submission.
 * The last tests check the prefix watcher, which is called as the run of known blocks from block 0
 * grows.
 */
#include "internal/rcksum/rcksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/internal/rcksum/rcksum_test_util.h"

namespace deltamend::rcksum {
namespace {

// Turns each byte into two lowercase hex digits, high nibble first, so byte 0xA4 becomes "a4"; the
// output is always 2 * n characters.
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

TEST(NewTest, DerivedSettings) {
  struct Case {
    BlockID blocks;
    int64_t blockSize;
    int rsumBytes;
    int64_t shift;
    uint16_t aMask;
  };
  // The shift is log2 of the block size: 4096 gives 12, 1 gives 0, 2^31 gives 31. The A mask keeps
  // all 16 bits of A for 4-byte weak sums, only the low byte for 3, and none for 2 or 1, where the
  // stored sum holds B alone. Zero blocks is accepted.
  const Case cases[] = {
      {10, 4096, 4, 12, 0xFFFF}, {10, 4096, 3, 12, 0x00FF}, {10, 4096, 2, 12, 0x0000},
      {10, 4096, 1, 12, 0x0000}, {1, 1, 4, 0, 0xFFFF},      {1, int64_t{1} << 31, 4, 31, 0xFFFF},
      {0, 2048, 4, 11, 0xFFFF},
  };
  for (const Case& c : cases) {
    auto made = RcksumState::New(c.blocks, c.blockSize, digest::kMD4, c.rsumBytes, 16, 1);
    ASSERT_FALSE(made.err) << made.err.message();
    RcksumState& rs = *made.value;
    EXPECT_EQ(rs.blockShift(), c.shift) << c.blockSize;
    EXPECT_EQ(rs.rsumAMask(), c.aMask) << c.rsumBytes;
    EXPECT_EQ(rs.BlocksTodo(), c.blocks);
    // With zero blocks the last id would be -1, so the range query is only checked when blocks
    // exist.
    if (c.blocks > 0) {
      EXPECT_EQ(rs.NeededBlockRanges(0, c.blocks - 1),
                (std::vector<blockIDPair>{{0, c.blocks - 1}}));
    }
    // A freshly built state has done no lookups or checksums, so every counter sums to zero.
    const Stats s = rs.GetStats();
    EXPECT_EQ(
        s.BithashHit + s.HashHit + s.HashFalsePositive + s.WeakHit + s.StrongHit + s.Checksummed,
        0);
  }
}

TEST(NewTest, Errors) {
  struct Case {
    int64_t blockSize;
    uint64_t hash;
    int rsumBytes;
    uint64_t checksumBytes;
    int64_t seqMatches;
    BlockID blocks;
    const char* want;
  };
  // Each case breaks exactly one limit. The expected message shows which check fires first when
  // two fail together, as in the 3000 with hash 0 case.
  const Case cases[] = {
      {3000, digest::kMD4, 4, 16, 1, 10, "block size must be a power of two, got 3000"},
      // The block size is tested before the algorithm.
      {3000, 0, 4, 16, 1, 10, "block size must be a power of two, got 3000"},
      {0, digest::kMD4, 4, 16, 1, 10, "block size must be a power of two, got 0"},
      {-2048, digest::kMD4, 4, 16, 1, 10, "block size must be a power of two, got -2048"},
      {2048, 0, 4, 16, 1, 10, "unsupported strong hash algorithm: 0"},
      {2048, 99, 4, 16, 1, 10, "unsupported strong hash algorithm: 99"},
      // Limits the control-file reader keeps; a caller that breaks them is refused.
      {int64_t{1} << 32, digest::kMD4, 4, 16, 1, 10, "block size out of range: 4294967296"},
      {2048, digest::kMD4, 4, 16, 1, -1, "number of blocks out of range: -1"},
      {2048, digest::kMD4, 0, 16, 1, 10, "weak checksum length out of range: 0"},
      {2048, digest::kMD4, 5, 16, 1, 10, "weak checksum length out of range: 5"},
      {2048, digest::kMD4, 4, 17, 1, 10, "strong checksum length out of range: 17"},
      {2048, digest::kSHA224, 4, 29, 1, 10, "strong checksum length out of range: 29"},
      {2048, digest::kMD4, 4, 0, 1, 10, "strong checksum length out of range: 0"},
      {2048, digest::kMD4, 4, 16, 3, 10, "sequential matches out of range: 3"},
      {2048, digest::kMD4, 4, 16, 0, 10, "sequential matches out of range: 0"},
  };
  for (const Case& c : cases) {
    auto made =
        RcksumState::New(c.blocks, c.blockSize, c.hash, c.rsumBytes, c.checksumBytes, c.seqMatches);
    // A refused construction hands back no state at all, only the error.
    EXPECT_EQ(made.value, nullptr) << c.want;
    EXPECT_EQ(made.err.message(), c.want);
  }
}

// A control file may claim far more blocks than its table holds; the state
// must not reserve memory for the claim before the blocks arrive.
TEST(NewTest, ClaimedBlockCountCostsNothingUntilBlocksArrive) {
  // INT32_MAX blocks claimed; at 16 or more bytes a block, reserving the table up front would take
  // gigabytes.
  const BlockID claimed = INT32_MAX;
  auto made = RcksumState::New(claimed, 2048, digest::kMD4, 4, 16, 1);
  ASSERT_FALSE(made.err);
  RcksumState& rs = *made.value;
  for (BlockID b = 0; b < 3; b++) rs.AddTargetBlock(b, RSum{1, 2}, StrongChecksum{});
  // Three blocks were added, so a capacity of at most 1024 shows the table grows with the ids
  // actually loaded, not with the claim.
  EXPECT_LE(RcksumTestPeer::TableCapacity(rs), 1024u);
  EXPECT_EQ(RcksumTestPeer::StoredRsum(rs, 2), (RSum{1, 2}));
  // Nothing arrived yet, so every claimed block is still to do and the single missing range spans
  // them all.
  EXPECT_EQ(rs.BlocksTodo(), claimed);
  EXPECT_EQ(rs.NeededBlockRanges(0, claimed - 1), (std::vector<blockIDPair>{{0, claimed - 1}}));
}

TEST(AddTargetBlockTest, MasksAAndIgnoresIdsOutOfRange) {
  // rsumBytes 3 keeps only the low byte of A, so 0x1234 is stored as 0x0034 while B is kept whole.
  auto made = RcksumState::New(4, 64, digest::kMD4, 3, 16, 1);
  ASSERT_FALSE(made.err);
  RcksumState& rs = *made.value;
  rs.AddTargetBlock(0, RSum{0x1234, 0xBEEF}, StrongChecksum{});
  EXPECT_EQ(RcksumTestPeer::StoredRsum(rs, 0), (RSum{0x0034, 0xBEEF}));
  // A block loaded twice keeps the later values.
  rs.AddTargetBlock(0, RSum{0x00AB, 0x0001}, StrongChecksum{});
  EXPECT_EQ(RcksumTestPeer::StoredRsum(rs, 0), (RSum{0x00AB, 0x0001}));
  // Ids 4, 1000 and -1 fall outside 0..3 and are dropped without error; BlocksTodo still counts 4
  // below.
  rs.AddTargetBlock(4, RSum{1, 1}, StrongChecksum{});
  rs.AddTargetBlock(1000, RSum{1, 1}, StrongChecksum{});
  rs.AddTargetBlock(-1, RSum{1, 1}, StrongChecksum{});
  // Block 3 was never added: it reads as zeros once prepared.
  rs.Prepare();
  EXPECT_EQ(RcksumTestPeer::StoredRsum(rs, 3), (RSum{0, 0}));
  EXPECT_EQ(rs.BlocksTodo(), 4);
}

TEST(WeakSumTest, BlockAndRolling) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  // A is the byte sum and B the sum of the running A: bytes 1,2,3,4 give A = 10 and B = 1+3+6+10 =
  // 20.
  EXPECT_EQ(CalcRsumBlock({data, 4}), (RSum{10, 20}));
  RSum r = CalcRsumBlock({data, 4});
  // Rolling one byte with shift 2 (block size 4): A = 10 - 1 + 5 = 14, B = 20 - 4*1 + 14 = 30, the
  // same as summing bytes 2..5 afresh.
  updateRsum(r, 1, 5, 2);
  EXPECT_EQ(r, (RSum{14, 30}));
  EXPECT_EQ(r, CalcRsumBlock({data + 1, 4}));

  std::vector<uint8_t> ff(65536, 255);
  // Both halves wrap mod 65536: A = 65536*255 ≡ 0, and B = 255 * 65536*65537/2 ≡ 32768. An empty
  // block gives zeros.
  EXPECT_EQ(CalcRsumBlock(ff), (RSum{0, 32768}));
  EXPECT_EQ(CalcRsumBlock({}), (RSum{0, 0}));
}

// The block sums against the byte-by-byte definition, for lengths around the
// 16-byte pieces the computation works in.
TEST(WeakSumTest, BlockSumsFollowTheDefinition) {
  const std::string data = RandomBytes(5000, 17);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 100, 2048, 4095, 5000}) {
    for (size_t off : {0, 3}) {
      if (off + len > data.size()) continue;
      // The reference sums wrap at 16 bits, just as the RSum halves do.
      uint16_t a = 0, b = 0;
      for (size_t i = 0; i < len; i++) {
        a = static_cast<uint16_t>(a + p[off + i]);
        b = static_cast<uint16_t>(b + a);
      }
      EXPECT_EQ(CalcRsumBlock({p + off, len}), (RSum{a, b})) << "length " << len << " at " << off;
    }
  }
}

// Rolling across a whole stream agrees with computing every window afresh,
// also where out * blockSize wraps (block sizes of 2^16 and more).
TEST(WeakSumTest, RollingMatchesFreshSumsForEveryShift) {
  // Shifts 16 and 17 make out * blockSize a multiple of 65536, so the outgoing byte drops out of
  // B; the rolling update must still agree.
  for (int64_t shift : {0, 1, 5, 11, 15, 16, 17}) {
    const size_t bs = size_t{1} << shift;
    const std::string data = RandomBytes(bs + 300, static_cast<uint32_t>(shift));
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    RSum r = CalcRsumBlock({p, bs});
    // Each step drops p[x] and adds p[x + bs]; the loop stops when the incoming byte would lie
    // past the data.
    for (size_t x = 0; x + bs < data.size(); x++) {
      updateRsum(r, p[x], p[x + bs], shift);
      ASSERT_EQ(r, CalcRsumBlock({p + x + 1, bs})) << "shift " << shift << " at " << x;
    }
  }
}

TEST(StrongChecksumTest, DigestsFillFromTheFront) {
  struct Case {
    uint64_t id;
    // MD4 and MD5 digests are 16 bytes, so the last 12 of the 28 stay zero; SHA-224 fills all 28.
    const char* want;  // all 28 bytes, hex
  };
  const Case cases[] = {
      {digest::kMD4, "a448017aaf21d8525fc10ae87aa6729d000000000000000000000000"},
      {digest::kMD5, "900150983cd24fb0d6963f7d28e17f72000000000000000000000000"},
      {digest::kSHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
  };
  for (const Case& c : cases) {
    StrongChecksum s = CalcChecksum(Bytes("abc"), c.id);
    EXPECT_EQ(Hex(s.bytes, sizeof(s.bytes)), c.want) << c.id;
  }
}

class SubmitBlocksTest : public ::testing::Test {
 protected:
  // Block size 64; the target is exactly ten blocks, so no block is short.
  static constexpr int64_t kBs = 64;
  void SetUp() override {
    target_ = RandomBytes(10 * kBs, 7);
    // StateFor loads every block's checksums and, since a file is given, attaches it and prepares
    // the state.
    rs_ = StateFor(target_, TargetShape{.blockSize = kBs}, tmp_.file());
  }
  std::string Block(int64_t b) const { return target_.substr(b * kBs, kBs); }

  TempFile tmp_;
  std::string target_;
  std::unique_ptr<RcksumState> rs_;
};

TEST_F(SubmitBlocksTest, GoodBlockIsWrittenAtItsOffsetOnce) {
  ASSERT_FALSE(rs_->SubmitBlocks(Bytes(Block(3)), 3, 3));
  EXPECT_EQ(rs_->BlocksTodo(), 9);
  // The write lands at 3 * 64; the bytes in front read back as zeros.
  EXPECT_EQ(tmp_.Contents(), std::string(3 * kBs, '\0') + Block(3));
  // Again: written again, counted once.
  ASSERT_FALSE(rs_->SubmitBlocks(Bytes(Block(3)), 3, 3));
  EXPECT_EQ(rs_->BlocksTodo(), 9);
  // The repeated block is still counted once: 9 to do, and only block 3 missing from the ranges.
  EXPECT_EQ(rs_->NeededBlockRanges(0, 9), (std::vector<blockIDPair>{{0, 2}, {4, 9}}));
  const Stats s = rs_->GetStats();
  // Direct submissions run none of the seed-scan lookups, so those counters stay zero.
  EXPECT_EQ(s.HashHit + s.StrongHit + s.Checksummed + s.BithashHit, 0);
}

TEST_F(SubmitBlocksTest, MismatchStopsAtTheFailingBlock) {
  std::string bad = Block(5);
  // Flipping one bit of block 5 keeps its length but breaks its strong checksum.
  bad[10] ^= 1;
  struct Case {
    std::string data;
    BlockID first, last;
    bool mismatch;
    std::string file;
    std::vector<blockIDPair> missing;
  };
  // Blocks are checked in order and each good one is written before the next is tested. So block 4
  // is written, block 6 is not, though it is good. Empty data with last below first is a
  // successful no-op.
  const Case cases[] = {
      {bad, 5, 5, true, "", {{0, 9}}},
      {Block(4) + bad + Block(6),
       4,
       6,
       true,
       std::string(4 * kBs, '\0') + Block(4),
       {{0, 3}, {5, 9}}},
      {Block(0) + Block(1), 0, 1, false, Block(0) + Block(1), {{2, 9}}},
      {"", 5, 4, false, "", {{0, 9}}},
  };
  for (const Case& c : cases) {
    TempFile tmp;
    auto rs = StateFor(target_, TargetShape{.blockSize = kBs}, tmp.file());
    Error err = rs->SubmitBlocks(Bytes(c.data), c.first, c.last);
    EXPECT_EQ(err == ErrDataMismatch, c.mismatch) << c.first << "-" << c.last;
    if (!c.mismatch) {
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_EQ(tmp.Contents(), c.file) << c.first << "-" << c.last;
    EXPECT_EQ(rs->NeededBlockRanges(0, 9), c.missing) << c.first << "-" << c.last;
  }
  EXPECT_EQ(ErrDataMismatch.message(), "downloaded target data does not match zsync file");
}

TEST(SubmitBlocksChecksumBytesTest, OnlyLeadingChecksumBytesAreCompared) {
  const std::string block = RandomBytes(64, 3);
  // Only 5 strong checksum bytes are kept per block, so scrambling bytes 5 onward of the stored
  // MD5 must not cause a mismatch.
  auto made = RcksumState::New(1, 64, digest::kMD5, 4, 5, 1);
  ASSERT_FALSE(made.err);
  StrongChecksum stored = CalcChecksum(Bytes(block), digest::kMD5);
  for (size_t i = 5; i < sizeof(stored.bytes); i++) stored.bytes[i] ^= 0x5A;
  made.value->AddTargetBlock(0, CalcRsumBlock(Bytes(block)), stored);
  TempFile tmp;
  made.value->SetTargetFile(tmp.file());
  made.value->Prepare();
  EXPECT_FALSE(made.value->SubmitBlocks(Bytes(block), 0, 0));
  EXPECT_EQ(made.value->BlocksTodo(), 0);
}

TEST(SubmitBlocksFailureTest, WriteFailuresLeaveBlocksUnrecorded) {
  const std::string target = RandomBytes(4 * 64, 9);
  TempFile tmp;
  auto readOnly = File::Open(tmp.path(), O_RDONLY);
  ASSERT_FALSE(readOnly.err);
  struct Case {
    const char* name;
    File* file;
    std::string want;
  };
  const Case cases[] = {
      {"no file", nullptr, "no file descriptor in RcksumState"},
      {"read-only file", &readOnly.value, "write " + tmp.path() + ": Bad file descriptor"},
  };
  for (const Case& c : cases) {
    // Built without a file so that the case's file, or none, can be attached before Prepare.
    auto rs = StateFor(target, TargetShape{}, nullptr);
    rs->SetTargetFile(c.file);
    rs->Prepare();
    // The second block is bad: the write error still wins.
    const std::string data = target.substr(0, 64) + std::string(64, 'x');
    Error err = rs->SubmitBlocks(Bytes(data), 0, 1);
    EXPECT_EQ(err.message(), c.want) << c.name;
    // Block 0 passed its check, yet nothing is recorded: a failed write marks no block as known.
    EXPECT_EQ(rs->BlocksTodo(), 4) << c.name;
    EXPECT_EQ(rs->NeededBlockRanges(0, 3), (std::vector<blockIDPair>{{0, 3}})) << c.name;
  }
}

// The checksums as a download worker would hand them in.
std::vector<StrongChecksum> SumsOf(const std::string& data, int64_t blockSize) {
  // One MD4 digest per block-sized slice, in order, which is what SubmitBlocksWithChecksums
  // compares with the stored sums.
  std::vector<StrongChecksum> sums;
  for (size_t off = 0; off < data.size(); off += static_cast<size_t>(blockSize)) {
    sums.push_back(CalcChecksum(Bytes(data).subspan(off, blockSize), digest::kMD4));
  }
  return sums;
}

TEST_F(SubmitBlocksTest, WithChecksumsStopsAtTheFailingBlock) {
  std::string bad = Block(5);
  bad[10] ^= 1;
  struct Case {
    const char* name;
    std::string data;
    BlockID first;
    int64_t written;
    bool mismatch;
    std::vector<blockIDPair> missing;
  };
  const Case cases[] = {
      {"all good", Block(2) + Block(3) + Block(4), 2, 3, false, {{0, 1}, {5, 9}}},
      {"bad in the middle", Block(4) + bad + Block(6), 4, 1, true, {{0, 3}, {5, 9}}},
      {"bad first", bad + Block(6), 5, 0, true, {{0, 9}}},
      {"bad last", Block(3) + Block(4) + bad, 3, 2, true, {{0, 2}, {5, 9}}},
      {"nothing", "", 5, 0, false, {{0, 9}}},
  };
  for (const Case& c : cases) {
    TempFile tmp;
    auto rs = StateFor(target_, TargetShape{.blockSize = kBs}, tmp.file());
    Result<int64_t> r = rs->SubmitBlocksWithChecksums(Bytes(c.data), c.first, SumsOf(c.data, kBs));
    // The value counts the leading blocks that passed and were written. For "bad last" that is 2,
    // and the failing block and any after it are left out.
    EXPECT_EQ(r.value, c.written) << c.name;
    EXPECT_EQ(r.err == ErrDataMismatch, c.mismatch) << c.name;
    if (!c.mismatch) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
    }
    EXPECT_EQ(rs->NeededBlockRanges(0, 9), c.missing) << c.name;
    // Only the passing blocks reach the file, at their offsets.
    const size_t n = static_cast<size_t>(c.written * kBs);
    // Passing blocks sit at their offsets behind a zero-filled gap; when none passed the file
    // stays empty.
    const std::string want = n == 0 ? "" : std::string(c.first * kBs, '\0') + c.data.substr(0, n);
    EXPECT_EQ(tmp.Contents(), want) << c.name;
  }
}

// A write that fails part of the way through a run: the blocks in front of
// the one whose write fails are written and known, as one block per call
// would leave them.
TEST(SubmitBlocksWithChecksumsTest, FailedWriteOfARunFindsTheFailingBlock) {
  const std::string target = RandomBytes(6 * 64, 5);
  TempFile tmp;
  auto rs = StateFor(target, TargetShape{}, tmp.file());
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit limit = old;
  // 3 * 64 + 10 lets blocks 0-2 be written in full but stops block 3 ten bytes in.
  limit.rlim_cur = 3 * 64 + 10;  // inside block 3
  // Ignoring SIGXFSZ makes an oversized write fail with an error instead of ending the process.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  Result<int64_t> r = rs->SubmitBlocksWithChecksums(Bytes(target), 0, SumsOf(target, 64));
  // The old limit and handler are restored before any expectation runs, so a failing check cannot
  // leave later tests limited.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  // Three whole blocks reached the file, so three are reported and only 3-5 stay missing.
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(r.err.message(), "write " + tmp.path() + ": File too large");
  EXPECT_EQ(rs->NeededBlockRanges(0, 5), (std::vector<blockIDPair>{{3, 5}}));
}

TEST(WriteBlocksDeathTest, MissizedDataStopsTheProcess) {
  const std::string target = RandomBytes(4 * 64, 9);
  TempFile tmp;
  auto rs = StateFor(target, TargetShape{}, tmp.file());
  // Blocks 1-2 need 128 bytes; 100 bytes breaks the size rule, and the process aborts with that
  // message.
  EXPECT_DEATH(RcksumTestPeer::WriteBlocks(*rs, Bytes(target.substr(0, 100)), 1, 2),
               "missized data block; len=100 written for 1-2");
}

TEST(WriteBlocksTest, WritesRunAndRecordsEachBlock) {
  const std::string target = RandomBytes(6 * 64, 4);
  TempFile tmp;
  auto rs = StateFor(target, TargetShape{}, tmp.file());
  // 192 bytes from offset 128 are exactly blocks 2, 3 and 4.
  ASSERT_FALSE(RcksumTestPeer::WriteBlocks(*rs, Bytes(target.substr(128, 192)), 2, 4));
  EXPECT_EQ(tmp.Contents(), std::string(128, '\0') + target.substr(128, 192));
  EXPECT_EQ(rs->NeededBlockRanges(0, 5), (std::vector<blockIDPair>{{0, 1}, {5, 5}}));
  EXPECT_EQ(rs->BlocksTodo(), 3);
}

}  // namespace
}  // namespace deltamend::rcksum

namespace deltamend::rcksum {
namespace {

// The prefix watcher hears every growth of the run of blocks known from
// block 0, and -1 before a block known already is written again (what a
// reader of the known part relies on to read it anew).
TEST(PrefixWatcherTest, HearsThePrefixGrowAndBlocksWrittenAgain) {
  const TargetShape shape;
  // 10 * 64 - 9 bytes makes ten blocks with a short last one; PaddedBlock fills it with zeros so
  // its checksum matches.
  const std::string target = RandomBytes(10 * 64 - 9, 5);
  struct Step {
    BlockID first, last;
    std::vector<BlockID> heard;
  };
  // Step by step: blocks 2-3 leave no prefix. Block 0 makes it 1, and block 1 joins 2-3 for 4.
  // Rewriting block 3 gives -1. Blocks 5-9 sit behind the gap at 4. Block 4 completes 10.
  // Rewriting 0-1 gives one -1 for the call, and so does rewriting 9.
  const Step steps[] = {
      {2, 3, {}}, {0, 0, {1}},  {1, 1, {4}},  {3, 3, {-1}},
      {5, 9, {}}, {4, 4, {10}}, {0, 1, {-1}}, {9, 9, {-1}},
  };
  TempFile work;
  auto rs = StateFor(target, shape, work.file());
  std::vector<BlockID> heard;
  rs->SetPrefixWatcher([&heard](BlockID n) { heard.push_back(n); });
  for (const Step& s : steps) {
    heard.clear();
    std::string data;
    for (BlockID b = s.first; b <= s.last; b++) data += PaddedBlock(target, b, shape.blockSize);
    // An empty message means the submission succeeded.
    ASSERT_EQ(rs->SubmitBlocks(Bytes(data), s.first, s.last).message(), "");
    EXPECT_EQ(heard, s.heard) << "blocks " << s.first << "-" << s.last;
  }
}

// Seeds scanned by one thread or several: the prefix heard only grows and
// ends at every block; nothing is written twice.
TEST(PrefixWatcherTest, SeedScansReportAGrowingPrefix) {
  const TargetShape shape;
  // 4000 full blocks plus a 10-byte short one, scanned with 16 KiB chunks and 4096-byte buffers.
  const std::string target = RandomBytes(4000 * 64 + 10, 6);
  for (int threads : {1, 4}) {
    TempFile work;
    auto rs = StateFor(target, shape, work.file());
    std::vector<BlockID> heard;
    rs->SetPrefixWatcher([&heard](BlockID n) { heard.push_back(n); });
    TempFile seed;
    ASSERT_EQ(seed.file()->WriteAt(Bytes(target), 0).message(), "");
    auto sink = rs->NewSeedSink(nullptr);
    auto got = sink->ReadFile(*seed.file(), {threads, 16 * 1024, 4096});
    ASSERT_EQ(got.err.message(), "") << threads;
    ASSERT_FALSE(heard.empty()) << threads;
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end())) << threads;
    // Block 0 is found before the first report, so no report is zero; the last report equals the
    // whole block count.
    EXPECT_GT(heard.front(), 0) << threads;
    EXPECT_EQ(heard.back(), rs->blocks()) << threads;
  }
}

}  // namespace
}  // namespace deltamend::rcksum
