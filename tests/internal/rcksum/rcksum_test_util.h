// Helpers shared by the engine's tests: a state built from a target's bytes
// the way a control file would describe it, a private working file, and a
// peer that reaches the engine's internals; the shared bytes and readers.
#ifndef DELTAMEND_TESTS_INTERNAL_RCKSUM_RCKSUM_TEST_UTIL_H_
#define DELTAMEND_TESTS_INTERNAL_RCKSUM_RCKSUM_TEST_UTIL_H_

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/io.h"
#include "internal/digest/digest.h"
#include "internal/rcksum/rcksum.h"
#include "internal/rcksum/seed_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_readers.h"

namespace deltamend::rcksum {

class RcksumTestPeer {
 public:
  static std::vector<BlockID> Lookup(RcksumState& rs, RSum r0, RSum r1 = {}) {
    MutexLock lock(rs.mu_);
    std::span<const BlockID> c = rs.hashLookup(r0, r1);
    return {c.begin(), c.end()};
  }
  static void Remove(RcksumState& rs, RSum r0, RSum r1 = {}) {
    MutexLock lock(rs.mu_);
    rs.removeFromHash(r0, r1);
  }
  static uint32_t Key(const RcksumState& rs, RSum r0, RSum r1 = {}) {
    return rs.calcRhashFromRSums(r0, r1);
  }
  static std::vector<BlockID> ChainOfKey(const RcksumState& rs, uint32_t key) {
    MutexLock lock(rs.mu_);
    std::span<const BlockID> c = rs.chainFor(key);
    return {c.begin(), c.end()};
  }
  static bool IndexBuilt(const RcksumState& rs) { return rs.indexBuilt_; }
  // The filter's size in bytes as a byte array would hold it.
  static size_t BitHashBytes(const RcksumState& rs) {
    const size_t bytes = (uint64_t{rs.bitHashMask_} + 1) / 8;
    EXPECT_GE(rs.bitHash_.size() * 8, bytes);
    return bytes;
  }
  static uint32_t BitHashMask(const RcksumState& rs) { return rs.bitHashMask_; }
  // Every block id that the index holds, in index order.
  static std::vector<BlockID> IndexedIds(const RcksumState& rs) {
    std::vector<BlockID> out;
    for (BlockID id : rs.chainIds_) {
      if (id >= 0) out.push_back(id);
    }
    return out;
  }
  static RSum StoredRsum(const RcksumState& rs, BlockID id) { return rs.rsums_[id]; }
  static size_t TableCapacity(const RcksumState& rs) { return rs.rsums_.capacity(); }
  static void MarkKnown(RcksumState& rs, BlockID id) {
    MutexLock lock(rs.mu_);
    rs.knownBlocks_.addToRanges(id);
  }
  static Error WriteBlocks(RcksumState& rs, std::span<const uint8_t> data, BlockID first,
                           BlockID last) {
    MutexLock lock(rs.mu_);
    return rs.writeBlocks(data, first, last);
  }
};

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// How a control file describes a target.
struct TargetShape {
  int64_t blockSize = 64;
  int64_t seqMatches = 1;
  int rsumBytes = 4;
  uint64_t checksumBytes = 16;
  uint64_t hash = digest::kMD4;
};

inline int64_t BlockCount(size_t length, int64_t blockSize) {
  return (static_cast<int64_t>(length) + blockSize - 1) / blockSize;
}

// Block b of target, zero-padded to the block size.
inline std::string PaddedBlock(std::string_view target, int64_t b, int64_t blockSize) {
  std::string block(static_cast<size_t>(blockSize), '\0');
  size_t off = static_cast<size_t>(b * blockSize);
  size_t n = std::min(block.size(), target.size() - off);
  std::memcpy(block.data(), target.data() + off, n);
  return block;
}

// The per-block checksums a control file would list: the weak sums cut to
// the last rsumBytes bytes of A * 65536 + B, the strong checksum to its first
// checksumBytes bytes.
inline void RecordFor(std::string_view block, const TargetShape& shape, RSum* rsum,
                      StrongChecksum* strong) {
  RSum full = CalcRsumBlock(Bytes(block));
  uint32_t v = uint32_t{full.A} << 16 | full.B;
  if (shape.rsumBytes < 4) v &= (uint32_t{1} << (8 * shape.rsumBytes)) - 1;
  *rsum = RSum{static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)};
  StrongChecksum s = CalcChecksum(Bytes(block), shape.hash);
  *strong = StrongChecksum{};
  std::memcpy(strong->bytes, s.bytes, shape.checksumBytes);
}

// A state for target with every block loaded; the working file is attached
// and the index built when file is given.
inline std::unique_ptr<RcksumState> StateFor(std::string_view target, const TargetShape& shape,
                                             File* file) {
  const int64_t blocks = BlockCount(target.size(), shape.blockSize);
  auto made = RcksumState::New(static_cast<BlockID>(blocks), shape.blockSize, shape.hash,
                               shape.rsumBytes, shape.checksumBytes, shape.seqMatches);
  EXPECT_FALSE(made.err) << made.err.message();
  for (int64_t b = 0; b < blocks; b++) {
    RSum rsum;
    StrongChecksum strong;
    RecordFor(PaddedBlock(target, b, shape.blockSize), shape, &rsum, &strong);
    made.value->AddTargetBlock(static_cast<BlockID>(b), rsum, strong);
  }
  if (file != nullptr) {
    made.value->SetTargetFile(file);
    made.value->Prepare();
  }
  return std::move(made.value);
}

// A private working file in a folder of its own, removed at the end of the
// test.
class TempFile {
 public:
  TempFile() : path_(dir_.Join("work")) {
    auto f = File::Open(path_, O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_FALSE(f.err) << f.err.message();
    file_ = std::move(f.value);
  }
  File* file() { return &file_; }
  const std::string& path() const { return path_; }
  std::string Contents() const { return testing::ReadFileOrDie(path_); }

 private:
  testing::TempDir dir_;
  std::string path_;
  File file_;
};

using testing::ChunkReader;
using testing::RandomBytes;
using testing::ScriptedReader;

inline std::string Describe(const std::vector<blockIDPair>& ranges) {
  std::string s;
  for (const blockIDPair& r : ranges)
    s += std::to_string(r.Start) + "-" + std::to_string(r.End) + " ";
  return s;
}

}  // namespace deltamend::rcksum

#endif  // DELTAMEND_TESTS_INTERNAL_RCKSUM_RCKSUM_TEST_UTIL_H_
