// The weak-sum hash index: a bit filter that rejects most seed windows with
// one bit test, and behind it the chains of target blocks per key.

#include <algorithm>
#include <atomic>
#include <bit>
#include <new>
#include <string_view>
#include <unordered_set>

#include "internal/rcksum/filter_bits.h"
#include "internal/rcksum/rcksum.h"

namespace deltamend::rcksum {

int log2(uint32_t x) { return x == 0 ? 0 : 31 - std::countl_zero(x); }

uint32_t RcksumState::calcRhashFromRSums(RSum r0, RSum r1) const {
  const uint32_t key = r0.B & rsumBMask_;
  if (seqMatches_ > 1) return key ^ (static_cast<uint32_t>(r1.B & rsumBMask_) << 16);
  return key ^ (static_cast<uint32_t>(r0.A & rsumAMask_) << 16);
}

void RcksumState::dropHash() {
  indexBuilt_ = false;
  bucketStart_ = {};
  chainIds_ = {};
  bitHash_ = {};
  keyFilter_ = {};
  bitHashMask_ = 0;
  bucketBits_ = 0;
  keyFilterShift_ = 0;
}

uint32_t RcksumState::bucketOf(uint32_t key) const {
  // Multiplicative hashing: keys made of B alone (narrow weak checksums)
  // still spread over every bucket.
  return (key * 2654435761u) >> (32 - bucketBits_);
}

uint32_t RcksumState::keyOfBlock(BlockID id) const {
  return calcRhashFromRSums(rsums_[id], seqMatches_ > 1 ? rsums_[id + 1] : RSum{});
}

Error RcksumState::buildHash() {
  dropHash();
  try {
    buildHashTables();
  } catch (const std::bad_alloc&) {
    // The index is sized by the control file's block count; under a memory
    // limit it is an ordinary failure of the run, and nothing of it stays.
    dropHash();
    return Error::Wrap(
        Sprintf("cannot allocate the hash index for %lld blocks", static_cast<long long>(blocks_)),
        ErrOutOfMemory);
  }
  return Error();
}

void RcksumState::buildHashTables() {
  // 8 to 16 filter bits per block. From 2^28 blocks on that would take 2^32
  // bits or more, which a 32-bit key cannot index: the filter then covers
  // the whole key space (2^32 bits, 512 MiB), so every key of the table
  // still passes its own bit.
  int bits = log2(static_cast<uint32_t>(blocks_)) + 4;
  if (bits > 32) bits = 32;
  bitHashMask_ = bits == 32 ? 0xFFFFFFFFu : (uint32_t{1} << bits) - 1;
  const size_t words = std::max<size_t>(1, (uint64_t{bitHashMask_} + 1) / 64);
  bitHash_.assign(words, 0);
  // The second filter has twice the bits (up to the whole key space), which
  // halves the chain lookups that random data gets through both.
  const int keyBits = std::min(bits + 1, 32);
  keyFilter_.assign(std::max<size_t>(1, (uint64_t{1} << keyBits) / 64), 0);
  keyFilterShift_ = static_cast<uint32_t>(32 - keyBits);

  // With seqMatches 2 the last block heads no chain: it is found only as the
  // second block of the window that the block before it heads.
  const int64_t n = std::max<int64_t>(0, int64_t{blocks_} + 1 - seqMatches_);
  bucketBits_ = static_cast<uint32_t>(std::clamp(log2(static_cast<uint32_t>(n)), 1, 31));
  const size_t nb = size_t{1} << bucketBits_;
  bucketStart_.assign(nb + 1, 0);
  chainIds_.resize(static_cast<size_t>(n));

  // Counting sort by bucket; ids are placed in ascending order, so each
  // bucket starts out ascending by id.
  for (BlockID id = 0; id < n; id++) {
    const uint32_t key = keyOfBlock(id);
    bucketStart_[bucketOf(key) + 1]++;
    setBit(bitHash_.data(), key & bitHashMask_);
    setBit(keyFilter_.data(), keyFilterBit(key));
  }
  for (size_t b = 1; b <= nb; b++) bucketStart_[b] += bucketStart_[b - 1];
  for (BlockID id = 0; id < n; id++) chainIds_[bucketStart_[bucketOf(keyOfBlock(id))]++] = id;
  // Each cursor now holds its bucket's end: shift them back to starts.
  for (size_t b = nb; b > 0; b--) bucketStart_[b] = bucketStart_[b - 1];
  bucketStart_[0] = 0;

  // Within a bucket, order by key and keep ids ascending, so a key's chain
  // is one ascending run. Sorted in place: a bucket holds every block of a
  // target of equal blocks, and a copy of it would cost memory by content.
  auto before = [this](BlockID x, BlockID y) {
    const uint32_t kx = keyOfBlock(x);
    const uint32_t ky = keyOfBlock(y);
    return kx != ky ? kx < ky : x < y;
  };
  for (size_t b = 0; b < nb; b++) {
    BlockID* const s = chainIds_.data() + bucketStart_[b];
    BlockID* const e = chainIds_.data() + bucketStart_[b + 1];
    if (e - s < 2 || std::is_sorted(s, e, before)) continue;
    std::sort(s, e, before);
  }
  indexBuilt_ = true;
}

int64_t RcksumState::chainStart(uint32_t key) const {
  if (!indexBuilt_ || !hasBit(keyFilter_.data(), keyFilterBit(key))) return -1;
  // May run beside pruning on other threads (hasChain), so entries are
  // loaded atomically. Pruning rewrites entries only inside a chain, never
  // its first entry, and puts no id of one key into another key's run: the
  // walk sees the runs in key order, some entries as -1, and key's first
  // entry as it was built.
  const uint32_t b = bucketOf(key);
  const uint32_t e = bucketStart_[b + 1];
  for (uint32_t i = bucketStart_[b]; i < e; i++) {
    const BlockID id = std::atomic_ref<BlockID>(const_cast<BlockID&>(chainIds_[i]))
                           .load(std::memory_order_relaxed);
    // Entries pruned away (-1) have no key.
    if (id < 0) continue;
    const uint32_t k = keyOfBlock(id);
    if (k == key) return i;
    if (k > key) return -1;
  }
  return -1;
}

bool RcksumState::hasChain(uint32_t key) const { return chainStart(key) >= 0; }

std::span<const BlockID> RcksumState::chainFor(uint32_t key) const {
  const int64_t start = chainStart(key);
  if (start < 0) return {};
  const uint32_t i = static_cast<uint32_t>(start);
  const uint32_t e = bucketStart_[bucketOf(key) + 1];
  uint32_t j = i + 1;
  while (j < e && chainIds_[j] >= 0 && keyOfBlock(chainIds_[j]) == key) j++;
  return {chainIds_.data() + i, j - i};
}

std::span<const BlockID> RcksumState::hashLookup(RSum r0, RSum r1) {
  if (!indexBuilt_) return {};
  const uint32_t key = calcRhashFromRSums(r0, r1);
  if (!hasBit(bitHash_.data(), key & bitHashMask_)) return {};
  stats_.BithashHit++;
  return chainFor(key);
}

void RcksumState::removeFromHash(RSum r0, RSum r1) {
  std::span<const BlockID> chain = chainFor(calcRhashFromRSums(r0, r1));
  // The first entry always stays, so a chain of one is left as it is.
  if (chain.size() < 2) return;
  BlockID* ids = chainIds_.data() + (chain.data() - chainIds_.data());
  // Stored atomically: scanners test for chains without mu (hasChain).
  auto store = [](BlockID& slot, BlockID id) {
    std::atomic_ref<BlockID>(slot).store(id, std::memory_order_relaxed);
  };
  std::unordered_set<std::string_view> seen;
  size_t w = 0;
  for (size_t r = 0; r < chain.size(); r++) {
    const BlockID id = ids[r];
    bool keep = true;
    // A claimed block is being written by a scanner: it counts as known.
    if (claimedOrKnown(id)) {
      const StrongChecksum& sum = strongChecksums_[id];
      keep =
          seen.insert(std::string_view(reinterpret_cast<const char*>(sum.bytes), sizeof(sum.bytes)))
              .second;
    }
    if (keep) {
      if (w != r) store(ids[w], id);
      w++;
    }
  }
  for (; w < chain.size(); w++) store(ids[w], -1);
}

bool RcksumState::weakEqual(BlockID id, RSum r) const {
  const RSum& t = rsums_[id];
  return t.A == (r.A & rsumAMask_) && ((t.B ^ r.B) & rsumBMask_) == 0;
}

bool RcksumState::weakMatches(BlockID id, RSum r0, RSum r1) const {
  return weakEqual(id, r0) && (seqMatches_ < 2 || weakEqual(id + 1, r1));
}

RcksumState::ScanView RcksumState::scanView() const {
  // Without an index no window can match: an empty filter rejects all.
  static const uint64_t kNoFilter[1] = {0};
  return ScanView{
      .filter = indexBuilt_ ? bitHash_.data() : kNoFilter,
      .filterMask = indexBuilt_ ? bitHashMask_ : 0,
      .keyFilter = indexBuilt_ ? keyFilter_.data() : kNoFilter,
      .keyFilterShift = indexBuilt_ ? keyFilterShift_ : 31,
      .keyFilterMul = kKeyFilterMul,
      .aMask = rsumAMask_,
      .bMask = rsumBMask_,
  };
}

}  // namespace deltamend::rcksum
