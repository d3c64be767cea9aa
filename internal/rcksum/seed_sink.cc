#include "internal/rcksum/seed_sink.h"

#include <algorithm>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace deltamend::rcksum {

namespace {
const Error kErrNoFile = Error::New("no file descriptor in RcksumState");
}  // namespace

Error RcksumState::writeBlocks(std::span<const uint8_t> data, BlockID first, BlockID last) {
  if (fd_ == nullptr) return kErrNoFile;
  const int64_t want = (int64_t{last} - first + 1) << blockShift_;
  if (static_cast<int64_t>(data.size()) != want) {
    Panic(Sprintf("missized data block; len=%zu written for %d-%d", data.size(), first, last));
  }
  if (Error err = fd_->WriteAt(data, int64_t{first} << blockShift_)) return err;
  for (int64_t x = first; x <= last; x++) knownBlocks_.addToRanges(static_cast<BlockID>(x));
  return Error();
}

Result<int64_t> RcksumState::checkChecksumsOnHashChain(std::span<const BlockID> chain,
                                                       const uint8_t* data, RSum r0, RSum r1) {
  const size_t bs = static_cast<size_t>(blockSize_);
  StrongChecksum sums[2];
  bool computed[2] = {false, false};
  int64_t got = 0;
  // The chain lives in the index; writeBlocks leaves the index alone and
  // pruning comes after the loop, so the span stays valid throughout.
  for (BlockID id : chain) {
    stats_.HashHit++;
    if (!weakMatches(id, r0, r1)) {
      stats_.HashFalsePositive++;
      continue;
    }
    stats_.WeakHit++;
    bool equal = true;
    for (int64_t j = 0; j < seqMatches_ && equal; j++) {
      if (!computed[j]) {
        sums[j] = CalcChecksum({data + j * bs, bs}, strongHash_);
        computed[j] = true;
        stats_.Checksummed++;
      }
      equal = std::memcmp(sums[j].bytes, strongChecksums_[id + j].bytes, checksumBytes_) == 0;
    }
    if (!equal) continue;
    stats_.StrongHit += seqMatches_;
    // Write only the blocks that share id's known-state.
    int64_t next = knownBlocks_.nextContainedAfter(id);
    if (next == -1) next = blocks_;
    const int64_t num = next < id + seqMatches_ ? next - id : seqMatches_;
    if (Error err = writeBlocks({data, static_cast<size_t>(num) << blockShift_}, id,
                                static_cast<BlockID>(id + num - 1))) {
      return {got, err};
    }
    got += num;
  }
  if (got > 0) removeFromHash(r0, r1);
  return {got, Error()};
}

Result<int64_t> RcksumState::checkLastBlockAlone(const uint8_t* data, RSum r0) {
  if (!indexBuilt_ || seqMatches_ < 2 || blocks_ < 1) return {0, Error()};
  const BlockID id = blocks_ - 1;
  if (knownBlocks_.contains(id)) return {0, Error()};
  // Counted like a chain of one entry that covers one block.
  stats_.HashHit++;
  const RSum& t = rsums_[id];
  if (t.A != (r0.A & rsumAMask_) || ((t.B ^ r0.B) & rsumBMask_) != 0) {
    stats_.HashFalsePositive++;
    return {0, Error()};
  }
  stats_.WeakHit++;
  const size_t bs = static_cast<size_t>(blockSize_);
  StrongChecksum sum = CalcChecksum({data, bs}, strongHash_);
  stats_.Checksummed++;
  if (std::memcmp(sum.bytes, strongChecksums_[id].bytes, checksumBytes_) != 0) return {0, Error()};
  stats_.StrongHit++;
  if (Error err = writeBlocks({data, bs}, id, id)) return {0, err};
  return {1, Error()};
}

std::unique_ptr<SeedSink> RcksumState::NewSeedSink(std::function<void(int64_t)> progress) {
  return std::make_unique<SeedSink>(this, std::move(progress));
}

SeedSink::SeedSink(RcksumState* rs, std::function<void(int64_t)> progress)
    : rs_(rs),
      context_(rs->blockSize() * rs->seqMatches()),
      bufLen_(16 * rs->blockSize()),
      progressFn_(std::move(progress)) {}

void SeedSink::shiftBuffer() {
  if (pos_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + pos_, static_cast<size_t>(fill_ - pos_));
  fill_ -= pos_;
  pos_ = 0;
}

Result<int64_t> SeedSink::ReadFrom(Reader& r) {
  int64_t total = 0;
  if (buf_.data() == nullptr) {
    Result<ZeroedBuffer> b = ZeroedBuffer::New(static_cast<size_t>(bufLen_ + context_));
    if (b.err) return {0, b.err};
    buf_ = std::move(b.value);
  }
  for (;;) {
    shiftBuffer();
    ReadResult rr = r.Read({buf_.data() + fill_, static_cast<size_t>(bufLen_ - fill_)});
    fill_ += static_cast<int64_t>(rr.n);
    total += static_cast<int64_t>(rr.n);
    highWater_ = std::max(highWater_, fill_);
    if (rr.err.Is(ErrEOF)) {
      // Only what was ever written needs zeroing; the rest never left zero.
      std::memset(buf_.data() + fill_, 0, static_cast<size_t>(highWater_ - fill_));
      Error err = scan(true);
      if (progressFn_) progressFn_(total);
      return {total, err};
    }
    if (rr.err) return {total, rr.err};
    if (fill_ == bufLen_) {
      if (Error err = scan(false)) return {total, err};
      if (pos_ == 0) Panic("current position did not advance");
    }
    if (progressFn_) progressFn_(total);
  }
}

Error SeedSink::scan(bool final) {
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  const bool pairs = rs_->seqMatches_ > 1;
  if (!final) {
    return pairs ? scanRange<2>(fill_ - context_, kNever) : scanRange<1>(fill_ - context_, kNever);
  }
  // At the end of the stream every window that starts on a data byte is
  // examined; the zeros behind the data pad the last (short) block the way
  // its checksums describe it. A window whose second block holds no data
  // can only be the last block, which is tested alone there.
  if (!pairs) return scanRange<1>(fill_, kNever);
  return scanRange<2>(fill_, fill_ - rs_->blockSize_);
}

namespace {

// The window's weak sums in 32 bits: only their low 16 bits are ever used,
// and those wrap the same way.
struct Sums {
  uint32_t a0 = 0, b0 = 0, a1 = 0, b1 = 0;
};

// What the scan loop reads, gathered once per scan.
struct Scanner {
  const uint8_t* buf;
  int64_t bs;
  // 2^blockShift modulo 2^32: out * mul is out shifted left by blockShift,
  // and a multiplication is cheaper than a shift by a variable count.
  uint32_t mul;
  uint32_t shift;
  uint32_t aMask, bMask;
  const uint64_t* filter;
  uint32_t filterMask;
  const uint64_t* keyFilter;
  uint32_t keyFilterMul;
  uint32_t keyFilterShift;
};

template <int kSeq>
inline uint32_t keyOf(const Sums& w, uint32_t aMask, uint32_t bMask) {
  if constexpr (kSeq == 1) {
    return (w.b0 & bMask) ^ ((w.a0 & aMask) << 16);
  } else {
    return (w.b0 & bMask) ^ ((w.b1 & bMask) << 16);
  }
}

inline bool hasBit(const uint64_t* filter, uint32_t bit) {
  return (filter[bit >> 6] >> (bit & 63)) & 1;
}

// Moves the window at p one byte on.
template <int kSeq>
inline void roll(const uint8_t* p, int64_t bs, uint32_t mul, Sums& w) {
  const uint32_t out0 = p[0];
  const uint32_t in0 = p[bs];
  w.a0 += in0;
  w.a0 -= out0;
  w.b0 += w.a0;
  w.b0 -= out0 * mul;
  if constexpr (kSeq == 2) {
    const uint32_t in1 = p[2 * bs];
    w.a1 += in1;
    w.a1 -= in0;
    w.b1 += w.a1;
    w.b1 -= in0 * mul;
  }
}

#ifdef __SSE2__
// Running sums over the eight 16-bit lanes: lane k gets lanes 0..k added.
inline __m128i prefixSum(__m128i v) {
  v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
  v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
  return _mm_add_epi16(v, _mm_slli_si128(v, 8));
}

inline __m128i bytesAt(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

// The sums of the eight windows at p + 1 ... p + 8, given the sums w of the
// window at p, one window per 16-bit lane (the sums are 16-bit, so the lanes
// wrap exactly as they must). Rolling one byte adds in - out to A and then
// the new A less out shifted by blockShift to B, so over eight steps A and B
// are running sums of those terms. Writes the keys and the lanes' sums.
template <int kSeq>
inline void eightWindows(const uint8_t* p, int64_t bs, __m128i shift, __m128i aMask, __m128i bMask,
                         const Sums& w, uint32_t keys[8], uint16_t lanes[4][8]) {
  const __m128i out0 = bytesAt(p);
  const __m128i in0 = bytesAt(p + bs);
  const __m128i a0 = _mm_add_epi16(prefixSum(_mm_sub_epi16(in0, out0)),
                                   _mm_set1_epi16(static_cast<int16_t>(w.a0)));
  const __m128i b0 = _mm_add_epi16(prefixSum(_mm_sub_epi16(a0, _mm_sll_epi16(out0, shift))),
                                   _mm_set1_epi16(static_cast<int16_t>(w.b0)));
  __m128i lo = _mm_and_si128(b0, bMask);
  __m128i hi;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[0]), a0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[1]), b0);
  if constexpr (kSeq == 1) {
    hi = _mm_and_si128(a0, aMask);
  } else {
    const __m128i in1 = bytesAt(p + 2 * bs);
    const __m128i a1 = _mm_add_epi16(prefixSum(_mm_sub_epi16(in1, in0)),
                                     _mm_set1_epi16(static_cast<int16_t>(w.a1)));
    const __m128i b1 = _mm_add_epi16(prefixSum(_mm_sub_epi16(a1, _mm_sll_epi16(in0, shift))),
                                     _mm_set1_epi16(static_cast<int16_t>(w.b1)));
    hi = _mm_and_si128(b1, bMask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[2]), a1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[3]), b1);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(keys), _mm_unpacklo_epi16(lo, hi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + 4), _mm_unpackhi_epi16(lo, hi));
}
#endif

// The hot loop: rolls the window from x on until its key passes both
// filters or x reaches end, and returns that x with w holding its sums.
// Windows that pass the first filter only are counted in bithash and rolled
// past. Where SSE2 is at hand, eight windows at a time get their sums and
// keys in vector lanes, and only the filter tests remain per window.
template <int kSeq>
[[gnu::noinline]] int64_t rollToCandidate(const Scanner& sc, int64_t x, int64_t end, Sums& sums,
                                          int64_t& bithash) {
  if (x >= end) return x;
  Sums w = sums;
  int64_t hits = 0;
  const uint8_t* p = sc.buf + x;
  const uint8_t* const stop = sc.buf + end;
  const int64_t bs = sc.bs;
  const uint32_t mul = sc.mul, aMask = sc.aMask, bMask = sc.bMask, filterMask = sc.filterMask;
  const uint32_t keyFilterMul = sc.keyFilterMul, keyFilterShift = sc.keyFilterShift;
  const uint64_t* const filter = sc.filter;
  const uint64_t* const keyFilter = sc.keyFilter;
  auto passes = [&](uint32_t key) {
    if (!hasBit(filter, key & filterMask)) [[likely]] {
      return false;
    }
    hits++;
    return hasBit(keyFilter, (key * keyFilterMul) >> keyFilterShift);
  };
#ifdef __SSE2__
  const __m128i shiftV = _mm_cvtsi32_si128(static_cast<int>(sc.shift));
  const __m128i aMaskV = _mm_set1_epi16(static_cast<int16_t>(aMask));
  const __m128i bMaskV = _mm_set1_epi16(static_cast<int16_t>(bMask));
#endif
  // The window at p is tested first; from then on the one at p has been.
  bool found = passes(keyOf<kSeq>(w, aMask, bMask));
#ifdef __SSE2__
  // Batches of eight windows: the filter words of the next batch are loaded
  // while the current one is tested, so the tests seldom wait for memory.
  struct Batch {
    uint32_t keys[8];
    uint64_t words[8];
    uint16_t lanes[4][8];
    Sums at(int k) const {
      return Sums{lanes[0][k], lanes[1][k], kSeq == 2 ? lanes[2][k] : 0u,
                  kSeq == 2 ? lanes[3][k] : 0u};
    }
  };
  Batch batches[2];
  Batch* cur = &batches[0];
  Batch* next = &batches[1];
  auto fill = [&](const uint8_t* at, const Sums& from, Batch* b) {
    eightWindows<kSeq>(at, bs, shiftV, aMaskV, bMaskV, from, b->keys, b->lanes);
    for (int k = 0; k < 8; k++) b->words[k] = filter[(b->keys[k] & filterMask) >> 6];
  };
  bool haveCur = false;
  while (!found && stop - p > 8) {
    if (!haveCur) fill(p, w, cur);
    const bool haveNext = stop - p > 16;
    if (haveNext) fill(p + 8, cur->at(7), next);
    int k = 0;
    for (; k < 8; k++) {
      const uint32_t key = cur->keys[k];
      if ((cur->words[k] >> (key & filterMask & 63)) & 1) [[unlikely]] {
        hits++;
        if (hasBit(keyFilter, (key * keyFilterMul) >> keyFilterShift)) break;
      }
    }
    found = k < 8;
    const int last = found ? k : 7;
    w = cur->at(last);
    p += last + 1;
    std::swap(cur, next);
    haveCur = haveNext;
  }
#endif
  while (!found) {
    roll<kSeq>(p, bs, mul, w);
    p++;
    if (p >= stop) break;
    found = passes(keyOf<kSeq>(w, aMask, bMask));
  }
  sums = w;
  bithash += hits;
  return p - sc.buf;
}

}  // namespace

template <int kSeq>
Error SeedSink::scanRange(int64_t limit, int64_t tailFrom) {
  RcksumState& rs = *rs_;
  // Without an index no window can match: an empty filter rejects all.
  static const uint64_t kNoFilter[1] = {0};
  const Scanner sc{
      .buf = buf_.data(),
      .bs = rs.blockSize_,
      .mul = static_cast<uint32_t>(uint64_t{1} << rs.blockShift_),
      .shift = static_cast<uint32_t>(rs.blockShift_),
      .aMask = rs.rsumAMask_,
      .bMask = rs.rsumBMask_,
      .filter = rs.indexBuilt_ ? rs.bitHash_.data() : kNoFilter,
      .filterMask = rs.indexBuilt_ ? rs.bitHashMask_ : 0,
      .keyFilter = rs.indexBuilt_ ? rs.keyFilter_.data() : kNoFilter,
      .keyFilterMul = RcksumState::kKeyFilterMul,
      .keyFilterShift = rs.indexBuilt_ ? rs.keyFilterShift_ : 31,
  };
  const uint8_t* buf = sc.buf;
  const int64_t bs = sc.bs;

  int64_t x = pos_;
  Sums w{windowSums_[0].A, windowSums_[0].B, windowSums_[1].A, windowSums_[1].B};
  auto sumsAt = [&](int64_t at) {
    RSum r0 = CalcRsumBlock({buf + at, static_cast<size_t>(bs)});
    RSum r1;
    if constexpr (kSeq == 2) r1 = CalcRsumBlock({buf + at + bs, static_cast<size_t>(bs)});
    return Sums{r0.A, r0.B, r1.A, r1.B};
  };
  if (x < limit && recalcSums_) {
    w = sumsAt(x);
    recalcSums_ = false;
  }
  const int64_t hotEnd = std::min(limit, tailFrom);

  while (x < limit) {
    const bool inTail = x >= hotEnd;
    if (!inTail) {
      // Counts its own filter hits, the one at the x it stops at included.
      x = rollToCandidate<kSeq>(sc, x, hotEnd, w, rs.stats_.BithashHit);
      if (x >= hotEnd) continue;
    }
    // A window that passed the filters, or one in the tail, which is also
    // tested against the last block alone.
    const uint32_t key = keyOf<kSeq>(w, sc.aMask, sc.bMask);
    const RSum r0{static_cast<uint16_t>(w.a0), static_cast<uint16_t>(w.b0)};
    const RSum r1{static_cast<uint16_t>(w.a1), static_cast<uint16_t>(w.b1)};
    Result<int64_t> got{0, Error()};
    const bool passes = hasBit(sc.filter, key & sc.filterMask);
    if (inTail && passes) rs.stats_.BithashHit++;
    if (passes) {
      std::span<const BlockID> chain = rs.chainFor(key);
      if (!chain.empty()) got = rs.checkChecksumsOnHashChain(chain, buf + x, r0, r1);
    }
    if (!got.err && got.value == 0 && inTail) {
      got = rs.checkLastBlockAlone(buf + x, r0);
    }
    if (got.err) {
      pos_ = x;
      windowSums_[0] = r0;
      windowSums_[1] = r1;
      return got.err;
    }
    if (got.value > 0) {
      // Move on by a whole window, however many blocks were written.
      x += context_;
      if (x >= limit) {
        recalcSums_ = true;
        break;
      }
      w = sumsAt(x);
      continue;
    }
    roll<kSeq>(buf + x, bs, sc.mul, w);
    x++;
  }
  pos_ = x;
  if (!recalcSums_) {
    windowSums_[0] = RSum{static_cast<uint16_t>(w.a0), static_cast<uint16_t>(w.b0)};
    windowSums_[1] = RSum{static_cast<uint16_t>(w.a1), static_cast<uint16_t>(w.b1)};
  }
  return Error();
}

}  // namespace deltamend::rcksum
