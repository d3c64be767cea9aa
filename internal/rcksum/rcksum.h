// The rolling-checksum engine: the target's per-block weak and strong
// checksums, the record of blocks already present in the working file, and
// verified placement of block data into that file.
//
// Calling order: New; AddTargetBlock for blocks 0, 1, 2 ... ascending;
// SetTargetFile; Prepare; seed scanning (SeedSink, seed_sink.h); then
// SubmitBlocks from the download. See the Concurrency notes on each call:
// the seed path and NeededBlockRanges/Stats take no lock and rely on nothing
// else using the state while they run.
#ifndef DELTAMEND_INTERNAL_RCKSUM_RCKSUM_H_
#define DELTAMEND_INTERNAL_RCKSUM_RCKSUM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/rcksum/ranges.h"

namespace deltamend::rcksum {

// A block number, counted from 0.
using BlockID = int32_t;

// Weak checksum of one block: A = sum of bytes, B = sum of (L - i) * d_i,
// both modulo 65536.
struct RSum {
  uint16_t A = 0;
  uint16_t B = 0;
  friend bool operator==(const RSum&, const RSum&) = default;
};

// A block digest, or its leading checksumBytes bytes, zero-filled behind.
struct StrongChecksum {
  uint8_t bytes[28] = {};
  friend bool operator==(const StrongChecksum&, const StrongChecksum&) = default;
};

// Seed-matching counters (downloaded blocks count in none). The test of a
// seed's last window against the last block alone (seqMatches 2, see
// checkLastBlockAlone) counts as a chain of one entry covering one block.
struct Stats {
  int64_t BithashHit = 0;
  int64_t HashHit = 0;
  int64_t HashFalsePositive = 0;
  int64_t WeakHit = 0;
  int64_t StrongHit = 0;
  int64_t Checksummed = 0;
};

// "downloaded target data does not match zsync file"
extern const Error ErrDataMismatch;

class SeedSink;

class RcksumState {
 public:
  // Fails with "block size must be a power of two, got %d" or
  // "unsupported strong hash algorithm: %d"; refuses values outside the
  // limits the control-file reader keeps (blocks >= 0, block size <= 2^31,
  // rsumBytes 1-4, checksumBytes 1..min(digest size, 28), seqMatches 1-2)
  // with "... out of range: %d". Reserves no per-block memory: the tables
  // grow with the blocks added.
  static Result<std::unique_ptr<RcksumState>> New(BlockID blocks, int64_t blockSize,
                                                  uint64_t strongHash, int rsumBytes,
                                                  uint64_t checksumBytes, int64_t seqMatches);

  RcksumState(const RcksumState&) = delete;
  RcksumState& operator=(const RcksumState&) = delete;

  // Stores block id's checksums (A masked to the weak-checksum width) and
  // drops the hash index. Ids at or above blocks() (or negative) are
  // ignored. Blocks come in ascending order; an id beyond the ones added so
  // far leaves the blocks between as zeros. Takes mu.
  void AddTargetBlock(BlockID id, RSum rsum, const StrongChecksum& checksum);
  // The working file that blocks are written into; not owned, never closed.
  void SetTargetFile(File* file);
  // Fills the tables up to blocks() (blocks never added read as zero
  // checksums) and builds the hash index. Takes mu.
  void Prepare();
  // Blocks not yet known. Takes mu.
  int64_t BlocksTodo();
  // Verifies blocks first..last (inclusive) of data, exactly
  // (last - first + 1) * blockSize bytes, and writes the passing prefix.
  // ErrDataMismatch at the first block that fails. Takes mu for the call.
  Error SubmitBlocks(std::span<const uint8_t> data, BlockID first, BlockID last);
  // SubmitBlocks for blocks whose strong checksums the caller has worked out
  // already (sums[i] is CalcChecksum of block first + i of data under
  // strongHash()), so that only comparing and writing happen under mu. data
  // holds sums.size() blocks. The blocks in front of the first that differs
  // go into the file with one positioned write. The result is the number of
  // blocks written and known, with ErrDataMismatch for the block behind them,
  // or with a failed write's error for the block whose write failed (as if
  // the blocks had been submitted one at a time). Takes mu for the call.
  Result<int64_t> SubmitBlocksWithChecksums(std::span<const uint8_t> data, BlockID first,
                                            std::span<const StrongChecksum> sums);
  // Missing runs in [first, last], ascending. No lock.
  std::vector<blockIDPair> NeededBlockRanges(BlockID first, BlockID last) const;
  // Copy of the counters. No lock.
  Stats GetStats() const { return stats_; }

  // A scanner for one seed stream; progress (bytes read so far) may be empty.
  std::unique_ptr<SeedSink> NewSeedSink(std::function<void(int64_t)> progress);

  BlockID blocks() const { return blocks_; }
  int64_t blockSize() const { return blockSize_; }
  int64_t blockShift() const { return blockShift_; }
  uint16_t rsumAMask() const { return rsumAMask_; }
  uint64_t checksumBytes() const { return checksumBytes_; }
  int64_t seqMatches() const { return seqMatches_; }
  uint64_t strongHash() const { return strongHash_; }

 private:
  friend class SeedSink;
  friend class RcksumTestPeer;
  RcksumState() = default;

  // Writes blocks first..last from data at their offsets and records them
  // known. No lock (the seed path runs alone; SubmitBlocks holds mu).
  Error writeBlocks(std::span<const uint8_t> data, BlockID first, BlockID last);

  // Per-block tables grow with the blocks actually added, so a block count
  // claimed by a control file costs nothing until its table arrives; Prepare
  // fills them up to blocks. Blocks never added read as all-zero checksums.
  void growTables(size_t n);
  const StrongChecksum& strongAt(BlockID id) const;

  // Hash index (hash.cc).
  uint32_t calcRhashFromRSums(RSum r0, RSum r1) const;
  void buildHash();
  void dropHash();
  // Index of the bucket that holds the chain of key.
  uint32_t bucketOf(uint32_t key) const;
  // The key of the window that block id heads.
  uint32_t keyOfBlock(BlockID id) const;
  // Bit number of key in the second filter.
  uint32_t keyFilterBit(uint32_t key) const { return (key * kKeyFilterMul) >> keyFilterShift_; }
  static constexpr uint32_t kKeyFilterMul = 0x85EBCA77u;
  // The chain of key (no filter test, no counter), empty when it has none.
  std::span<const BlockID> chainFor(uint32_t key) const;
  // The chain for a window's sums, empty when there is none.
  std::span<const BlockID> hashLookup(RSum r0, RSum r1);
  void removeFromHash(RSum r0, RSum r1);
  // Whether the weak sums of target block id (and id + 1 with seqMatches 2)
  // equal a window's, compared at the stored widths.
  bool weakMatches(BlockID id, RSum r0, RSum r1) const;
  // Seed matching (seed_sink.cc): blocks written and an error.
  Result<int64_t> checkChecksumsOnHashChain(std::span<const BlockID> chain, const uint8_t* data,
                                            RSum r0, RSum r1);
  // With seqMatches 2, the last block can pair with nothing: at the end of a
  // seed a window whose second block lies wholly behind the data is tested
  // against the last block alone. Blocks written and an error.
  Result<int64_t> checkLastBlockAlone(const uint8_t* data, RSum r0);

  BlockID blocks_ = 0;
  int64_t blockSize_ = 0;
  int64_t blockShift_ = 0;
  uint16_t rsumAMask_ = 0;
  // A rsumBytes of 1 stores only the low byte of B: keys and weak tests use
  // B at that width so such targets can match at all.
  uint16_t rsumBMask_ = 0xFFFF;
  uint64_t checksumBytes_ = 0;
  int64_t seqMatches_ = 0;
  std::vector<StrongChecksum> strongChecksums_;
  uint64_t strongHash_ = 0;
  std::vector<RSum> rsums_;

  // The weak-sum index: a map from key to an ascending list of BlockID, kept
  // compact as arrays over buckets (about 12 bytes per block with both
  // filters). The ids of bucket b sit in chainIds_ from bucketStart_[b] to
  // bucketStart_[b + 1], ordered by key and then id, so a key's chain is one
  // contiguous run; keys are not stored but worked out from rsums_. Pruning
  // moves the survivors of a chain to the front of its run and marks the
  // rest with id -1.
  std::vector<uint32_t> bucketStart_;
  std::vector<BlockID> chainIds_;
  uint32_t bucketBits_ = 0;
  // The bit filter: bit i in word i / 64 at bit i % 64, which is the layout
  // of a little-endian byte array, read a word at a time.
  std::vector<uint64_t> bitHash_;
  bool indexBuilt_ = false;
  uint32_t bitHashMask_ = 0;
  // A second filter of the same size over a hash of the whole key. A key
  // that passes the first filter but not this one has no chain, so most
  // filter hits of unrelated data end here without touching the chains. It
  // changes no counter.
  std::vector<uint64_t> keyFilter_;
  uint32_t keyFilterShift_ = 0;

  blockRanges knownBlocks_;
  Stats stats_;
  File* fd_ = nullptr;
  std::mutex mu_;
};

// Strong checksum of data under digest id (first min(size, 28) bytes).
StrongChecksum CalcChecksum(std::span<const uint8_t> data, uint64_t digestId);
// Weak checksum of data.
RSum CalcRsumBlock(std::span<const uint8_t> data);
// Rolls r forward one byte in a window of 2^blockShift bytes.
inline void updateRsum(RSum& r, uint8_t out, uint8_t in, int64_t blockShift) {
  r.A = static_cast<uint16_t>(r.A + in - out);
  r.B = static_cast<uint16_t>(r.B + r.A - (static_cast<uint32_t>(out) << blockShift));
}

// Floor of the base-2 logarithm of x; 0 for 0.
int log2(uint32_t x);

}  // namespace deltamend::rcksum

#endif  // DELTAMEND_INTERNAL_RCKSUM_RCKSUM_H_
