// The rolling-checksum engine: the target's per-block weak and strong
// checksums, the record of blocks already present in the working file, and
// verified placement of block data into that file.
//
// Calling order: New; AddTargetBlock for blocks 0, 1, 2 ... ascending;
// SetTargetFile; Prepare; seed scanning (SeedSink, seed_sink.h, which states
// what a scan by several threads guarantees against a single pass); then
// SubmitBlocks from the download. Seed scans (one or several threads) must
// not run beside SubmitBlocks: a block claimed by a scan and a block
// submitted are not kept apart.
#ifndef DELTAMEND_INTERNAL_RCKSUM_RCKSUM_H_
#define DELTAMEND_INTERNAL_RCKSUM_RCKSUM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/mutex.h"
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

// The fixed memory that scanning one seed may take for its buffers, all
// threads together, beside the per-block tables.
inline constexpr int64_t kSeedScanBudget = int64_t{64} << 20;

class SeedSink;

// A run of blocks that a seed window matched and that the scanner that
// matched it must now write: target blocks first .. first + count - 1, whose
// data starts offset bytes into the window and follows block after block,
// or, when repeated, is for each of them the one block at offset (equal
// blocks of the target that one window matched).
struct ClaimedRun {
  BlockID first = 0;
  int32_t count = 0;
  int64_t offset = 0;
  bool repeated = false;
};

// Makes next a part of run when next's blocks go on where run's end and
// their data does too (offsets count from the same place): it follows run's
// block after block, or it is the same one block again, so that equal
// blocks that one window block matched stay one run however many they are.
// False, with run as it was, otherwise (and for an empty run).
bool JoinRuns(ClaimedRun& run, const ClaimedRun& next, int64_t blockShift);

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
  // far leaves the blocks between as zeros. Fails, with ErrOutOfMemory as
  // the cause, when the tables cannot grow (the block is then not stored).
  // Takes mu.
  Error AddTargetBlock(BlockID id, RSum rsum, const StrongChecksum& checksum) DM_EXCLUDES(mu_);
  // The working file that blocks are written into; not owned, never closed.
  void SetTargetFile(File* file);
  // Told, with mu held, the number of blocks known contiguously from block 0
  // each time that number grows, and -1 before a block known already is
  // written again (target data that brings it a second time), so that
  // whoever reads the known part of the file knows when to read it again.
  // Set before any block is written; it must not call into the engine.
  void SetPrefixWatcher(std::function<void(BlockID)> watcher) DM_EXCLUDES(mu_);
  // Fills the tables up to blocks() (blocks never added read as zero
  // checksums) and builds the hash index. Fails, with ErrOutOfMemory as the
  // cause, when the tables or the index cannot be allocated; the index is
  // then unbuilt. Takes mu.
  Error Prepare() DM_EXCLUDES(mu_);
  // Blocks not yet known. Takes mu.
  int64_t BlocksTodo() DM_EXCLUDES(mu_);
  // Verifies blocks first..last (inclusive) of data, exactly
  // (last - first + 1) * blockSize bytes, and writes the passing prefix.
  // ErrDataMismatch at the first block that fails. Takes mu for the call.
  Error SubmitBlocks(std::span<const uint8_t> data, BlockID first, BlockID last) DM_EXCLUDES(mu_);
  // SubmitBlocks for blocks whose strong checksums the caller has worked out
  // already (sums[i] is CalcChecksum of block first + i of data under
  // strongHash()), so that only comparing and writing happen under mu. data
  // holds sums.size() blocks. The blocks in front of the first that differs
  // go into the file with one positioned write. The result is the number of
  // blocks written and known, with ErrDataMismatch for the block behind them,
  // or with a failed write's error for the block whose write failed (as if
  // the blocks had been submitted one at a time). Takes mu for the call.
  Result<int64_t> SubmitBlocksWithChecksums(std::span<const uint8_t> data, BlockID first,
                                            std::span<const StrongChecksum> sums) DM_EXCLUDES(mu_);
  // Missing runs in [first, last], ascending. Takes mu.
  std::vector<blockIDPair> NeededBlockRanges(BlockID first, BlockID last) const DM_EXCLUDES(mu_);
  // Copy of the counters. Takes mu.
  Stats GetStats() const DM_EXCLUDES(mu_);

  // A scanner for seed data; progress (bytes read so far) may be empty.
  std::unique_ptr<SeedSink> NewSeedSink(std::function<void(int64_t)> progress);

  BlockID blocks() const { return blocks_; }
  int64_t blockSize() const { return blockSize_; }
  int64_t blockShift() const { return blockShift_; }
  uint16_t rsumAMask() const { return rsumAMask_; }
  int64_t seqMatches() const { return seqMatches_; }
  uint64_t strongHash() const { return strongHash_; }

  // --- What the seed scanner (seed_sink.cc) uses. ---
  //
  // Scanning threads read the index's filters and tables without a lock:
  // after Prepare they stay fixed while seeds are scanned, except the chain
  // entries that pruning rewrites under mu, which lock-free readers load
  // atomically. Everything that changes (known blocks, claims, counters,
  // pruning) is guarded by mu. Blocks are claimed under mu before they are
  // written, so two threads never write the same block and a block already
  // known is not written again; the writes themselves run without mu.

  // The index as the scan loop reads it; valid from Prepare until the next
  // AddTargetBlock. An unbuilt index has filters that reject every key.
  struct ScanView {
    const uint64_t* filter;
    uint32_t filterMask;
    const uint64_t* keyFilter;
    uint32_t keyFilterShift;
    uint32_t keyFilterMul;
    uint16_t aMask;
    uint16_t bMask;
  };
  ScanView scanView() const;
  // The key of a window (hash.cc).
  uint32_t calcRhashFromRSums(RSum r0, RSum r1) const;
  // Whether key has a chain. No lock; safe beside pruning.
  bool hasChain(uint32_t key) const;
  // Tries the entries of key's chain against the window at data (a whole
  // window, seqMatches blocks): weak sums first, then strong checksums,
  // computed outside mu at most once per window block. For each entry that
  // matches, the blocks of its window that no one has claimed and that are
  // not known yet are claimed and appended to runs; the caller writes them
  // with writeClaimed. Counts into stats (the caller's, merged with
  // addStats). sums holds the strong checksums of the window's blocks worked
  // out so far (the caller may bring block 0's from the window before) and
  // gets those worked out here.
  //
  // A chain is gone through in batches of at most kChainBatch entries, so
  // that what a call copies and claims stays small however many equal
  // blocks the target has. A call starts where cursor stands (a fresh
  // cursor: at the chain's first entry) and returns once runs holds
  // kChainBatch runs or more (fewer than 3 * kChainBatch: a batch adds at
  // most seqMatches runs per entry, and a stretch of equal blocks claimed
  // from one window takes one run) or the chain has ended (cursor.done).
  // Until then the caller writes or queues the runs, empties runs and calls
  // again with the same window and cursor. The call that ends the chain
  // prunes it when any call of the cursor matched. Returns the number of
  // entries that matched in this call. Takes mu.
  struct WindowChecksums {
    StrongChecksum sum[2];
    bool have[2] = {false, false};
  };
  static constexpr size_t kChainBatch = 256;
  struct ChainCursor {
    // The chain's entries in the index as the first call found them;
    // pruning since only moves entries towards begin.
    uint32_t begin = 0;
    uint32_t end = 0;
    BlockID after = -1;   // the last id tried
    int64_t matched = 0;  // entries matched in all calls so far
    bool started = false;
    bool done = false;
  };
  int64_t checkChecksumsOnHashChain(uint32_t key, const uint8_t* data, RSum r0, RSum r1,
                                    WindowChecksums& sums, Stats& stats,
                                    std::vector<ClaimedRun>& runs, ChainCursor& cursor)
      DM_EXCLUDES(mu_);
  // With seqMatches 2, the last block can pair with nothing: at the end of a
  // seed a window whose second block lies wholly behind the data is tested
  // against the last block alone, counted like a chain of one entry. Returns
  // 1 when it matched (and claims it as checkChecksumsOnHashChain does).
  int64_t checkLastBlockAlone(const uint8_t* data, RSum r0, Stats& stats,
                              std::vector<ClaimedRun>& runs) DM_EXCLUDES(mu_);
  // Writes the claimed blocks first..last at their offsets without mu, then
  // records them known under mu. data holds the blocks one after another,
  // or, when repeated, the one block that each of them gets. When a write
  // fails, nothing is recorded and the claims are given up.
  Error writeClaimed(std::span<const uint8_t> data, BlockID first, BlockID last, bool repeated)
      DM_EXCLUDES(mu_);
  // Adds a scanner's counters to the engine's.
  void addStats(const Stats& s) DM_EXCLUDES(mu_);

 private:
  friend class RcksumTestPeer;
  RcksumState() = default;

  // Writes blocks first..last from data at their offsets and records them
  // known.
  Error writeBlocks(std::span<const uint8_t> data, BlockID first, BlockID last) DM_REQUIRES(mu_);
  // The positioned write alone: checks the length, records nothing.
  Error writeAt(std::span<const uint8_t> data, BlockID first, BlockID last) const;

  // Per-block tables grow with the blocks actually added, so a block count
  // claimed by a control file costs nothing until its table arrives; Prepare
  // fills them up to blocks. Blocks never added read as all-zero checksums.
  // On an allocation failure the tables stay as they were.
  Error growTables(size_t n);
  const StrongChecksum& strongAt(BlockID id) const;
  // Claims every block of first..first + count - 1 that is neither claimed
  // nor known, appending the claimed runs (offsets from window).
  void claimBlocks(BlockID first, int32_t count, std::vector<ClaimedRun>& runs) DM_REQUIRES(mu_);
  bool claimedOrKnown(BlockID id) const DM_REQUIRES(mu_);
  // Tells the watcher when the known prefix has grown.
  void reportPrefix() DM_REQUIRES(mu_);

  // Hash index (hash.cc). On an allocation failure the index is unbuilt.
  Error buildHash();
  // buildHash's work; throws std::bad_alloc when a table cannot be had.
  void buildHashTables();
  void dropHash();
  // Index of the bucket that holds the chain of key.
  uint32_t bucketOf(uint32_t key) const;
  // The key of the window that block id heads.
  uint32_t keyOfBlock(BlockID id) const;
  // Bit number of key in the second filter.
  uint32_t keyFilterBit(uint32_t key) const { return (key * kKeyFilterMul) >> keyFilterShift_; }
  static constexpr uint32_t kKeyFilterMul = 0x85EBCA77u;
  // Where key's chain starts in chainIds_, or -1 when it has none. No lock.
  int64_t chainStart(uint32_t key) const;
  // The chain of key (no counter), empty when it has none. Read under mu,
  // where no pruning runs beside it.
  std::span<const BlockID> chainFor(uint32_t key) const DM_REQUIRES(mu_);
  // The chain for a window's sums, empty when there is none; counts a
  // filter hit.
  std::span<const BlockID> hashLookup(RSum r0, RSum r1) DM_REQUIRES(mu_);
  // Keeps, of the chain of the window's key, every block still missing and
  // the first of each strong checksum among the blocks claimed or known.
  void removeFromHash(RSum r0, RSum r1) DM_REQUIRES(mu_);
  // Whether the weak sums of target block id (and id + 1 with seqMatches 2)
  // equal a window's, compared at the stored widths.
  bool weakMatches(BlockID id, RSum r0, RSum r1) const;
  // Whether the weak sums of one target block equal one window block's.
  bool weakEqual(BlockID id, RSum r) const;
  // Whether the leading checksumBytes of two checksums agree.
  bool strongEqual(const StrongChecksum& a, const StrongChecksum& b) const;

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
  // rest with id -1; a chain's first entry never moves, so a lock-free
  // reader always finds whether a key has a chain.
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

  mutable Mutex mu_;
  blockRanges knownBlocks_ DM_GUARDED_BY(mu_);
  // One bit per block: claimed by a seed scanner, which writes it. Set for
  // good once the write succeeds (the block is then known as well).
  std::vector<uint64_t> claimed_ DM_GUARDED_BY(mu_);
  Stats stats_ DM_GUARDED_BY(mu_);
  std::function<void(BlockID)> prefixWatcher_ DM_GUARDED_BY(mu_);
  BlockID reportedPrefix_ DM_GUARDED_BY(mu_) = 0;
  File* file_ = nullptr;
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
