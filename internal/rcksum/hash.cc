// The weak-sum hash index: a bit filter that rejects most seed windows with
// one bit test, and behind it the chains of target blocks per key.

#include <algorithm>
#include <bit>
#include <string_view>
#include <unordered_set>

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
  chainKeys_ = {};
  chainIds_ = {};
  bitHash_ = {};
  bitHashMask_ = 0;
  bucketBits_ = 0;
}

uint32_t RcksumState::bucketOf(uint32_t key) const {
  // Multiplicative hashing: keys made of B alone (narrow weak checksums)
  // still spread over every bucket.
  return (key * 2654435761u) >> (32 - bucketBits_);
}

void RcksumState::buildHash() {
  dropHash();

  // 8 to 16 filter bits per block. From 2^28 blocks on that would take 2^32
  // bits or more, which a 32-bit key cannot index: the filter then covers
  // the whole key space (2^32 bits, 512 MiB), so every key of the table
  // still passes its own bit.
  int bits = log2(static_cast<uint32_t>(blocks_)) + 4;
  if (bits > 32) bits = 32;
  bitHashMask_ = bits == 32 ? 0xFFFFFFFFu : (uint32_t{1} << bits) - 1;
  bitHash_.assign(size_t{1} << (bits - 3), 0);

  // With seqMatches 2 the last block heads no chain: it is found only as the
  // second block of the window that the block before it heads.
  const int64_t n = std::max<int64_t>(0, int64_t{blocks_} + 1 - seqMatches_);
  bucketBits_ = std::clamp(log2(static_cast<uint32_t>(n)), 1, 31);
  const size_t nb = size_t{1} << bucketBits_;
  bucketStart_.assign(nb + 1, 0);
  chainKeys_.resize(static_cast<size_t>(n));
  chainIds_.resize(static_cast<size_t>(n));

  auto keyOf = [&](BlockID id) {
    return calcRhashFromRSums(rsums_[id], seqMatches_ > 1 ? rsums_[id + 1] : RSum{});
  };
  // Counting sort by bucket; ids are placed in ascending order, so each
  // bucket starts out ascending by id.
  for (BlockID id = 0; id < n; id++) {
    const uint32_t key = keyOf(id);
    bucketStart_[bucketOf(key) + 1]++;
    const uint32_t bit = key & bitHashMask_;
    bitHash_[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
  }
  for (size_t b = 1; b <= nb; b++) bucketStart_[b] += bucketStart_[b - 1];
  for (BlockID id = 0; id < n; id++) {
    const uint32_t key = keyOf(id);
    const uint32_t at = bucketStart_[bucketOf(key)]++;
    chainKeys_[at] = key;
    chainIds_[at] = id;
  }
  // Each cursor now holds its bucket's end: shift them back to starts.
  for (size_t b = nb; b > 0; b--) bucketStart_[b] = bucketStart_[b - 1];
  bucketStart_[0] = 0;

  // Within a bucket, order by key and keep ids ascending, so a key's chain
  // is one ascending run.
  std::vector<uint64_t> scratch;
  for (size_t b = 0; b < nb; b++) {
    const uint32_t s = bucketStart_[b];
    const uint32_t e = bucketStart_[b + 1];
    if (e - s < 2) continue;
    if (e - s <= 32) {
      for (uint32_t i = s + 1; i < e; i++) {
        const uint32_t k = chainKeys_[i];
        const BlockID id = chainIds_[i];
        uint32_t j = i;
        for (; j > s && chainKeys_[j - 1] > k; j--) {
          chainKeys_[j] = chainKeys_[j - 1];
          chainIds_[j] = chainIds_[j - 1];
        }
        chainKeys_[j] = k;
        chainIds_[j] = id;
      }
      continue;
    }
    scratch.clear();
    for (uint32_t i = s; i < e; i++) {
      scratch.push_back(uint64_t{chainKeys_[i]} << 32 | static_cast<uint32_t>(chainIds_[i]));
    }
    std::sort(scratch.begin(), scratch.end());
    for (uint32_t i = s; i < e; i++) {
      chainKeys_[i] = static_cast<uint32_t>(scratch[i - s] >> 32);
      chainIds_[i] = static_cast<BlockID>(scratch[i - s] & 0xFFFFFFFFu);
    }
  }
  indexBuilt_ = true;
}

std::span<const BlockID> RcksumState::chainFor(uint32_t key) const {
  if (!indexBuilt_) return {};
  const uint32_t b = bucketOf(key);
  uint32_t i = bucketStart_[b];
  const uint32_t e = bucketStart_[b + 1];
  for (; i < e && chainKeys_[i] < key; i++) {
  }
  if (i == e || chainKeys_[i] != key) return {};
  uint32_t j = i;
  while (j < e && chainKeys_[j] == key && chainIds_[j] >= 0) j++;
  return {chainIds_.data() + i, j - i};
}

std::span<const BlockID> RcksumState::hashLookup(RSum r0, RSum r1) {
  if (!indexBuilt_) return {};
  const uint32_t key = calcRhashFromRSums(r0, r1);
  const uint32_t bit = key & bitHashMask_;
  if ((bitHash_[bit >> 3] & (1u << (bit & 7))) == 0) return {};
  stats_.BithashHit++;
  return chainFor(key);
}

void RcksumState::removeFromHash(RSum r0, RSum r1) {
  std::span<const BlockID> chain = chainFor(calcRhashFromRSums(r0, r1));
  // The first entry always stays, so a chain of one is left as it is.
  if (chain.size() < 2) return;
  BlockID* ids = chainIds_.data() + (chain.data() - chainIds_.data());
  std::unordered_set<std::string_view> seen;
  size_t w = 0;
  for (size_t r = 0; r < chain.size(); r++) {
    const BlockID id = ids[r];
    bool keep = true;
    if (knownBlocks_.contains(id)) {
      const StrongChecksum& sum = strongChecksums_[id];
      keep =
          seen.insert(std::string_view(reinterpret_cast<const char*>(sum.bytes), sizeof(sum.bytes)))
              .second;
    }
    if (keep) ids[w++] = id;
  }
  for (; w < chain.size(); w++) ids[w] = -1;
}

bool RcksumState::weakMatches(BlockID id, RSum r0, RSum r1) const {
  const RSum& t0 = rsums_[id];
  if (t0.A != (r0.A & rsumAMask_) || ((t0.B ^ r0.B) & rsumBMask_) != 0) return false;
  if (seqMatches_ > 1) {
    const RSum& t1 = rsums_[id + 1];
    if (t1.A != (r1.A & rsumAMask_) || ((t1.B ^ r1.B) & rsumBMask_) != 0) return false;
  }
  return true;
}

}  // namespace deltamend::rcksum
