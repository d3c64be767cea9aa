#include "internal/rcksum/seed_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/base/caught.h"
#include "internal/base/mutex.h"
#include "internal/base/thread.h"
#include "internal/base/zeroed_buffer.h"
#include "internal/rcksum/filter_bits.h"

namespace deltamend::rcksum {

namespace {

constexpr int kMaxScanThreads = 8;
// A file scan's scanners read this much at a time where the budget allows:
// few reads, and little of each chunk read twice.
constexpr int64_t kFileBufferBytes = int64_t{4} << 20;
// Chunks of a file scan: many per thread, so that threads that meet many
// matches do not hold the others up at the end, and small, so that the part
// of the working file known from its start (which the whole-file digest
// follows) lags the scan by little: about threads x chunk bytes.
constexpr int64_t kChunkBytes = int64_t{1} << 20;
// A file scan's scanners tell how far they have got at least every 1/1024 of
// the file, a finer step than any progress display needs, but not more often
// than every 16 KiB: each report writes the blocks found so far and wakes
// the calling thread.
constexpr int64_t kProgressSteps = 1024;
constexpr int64_t kMinProgressBytes = int64_t{16} << 10;
// How far the threads of a file scan may run ahead of the progress that the
// calling thread has reported: a 256th of the file, less than a display
// step of 0.5 %, so that every such step gets a report of its own.
constexpr int64_t kProgressLead = 256;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// The window's weak sums in 32 bits: only their low 16 bits are ever used,
// and those wrap the same way.
struct Sums {
  uint32_t a0 = 0, b0 = 0, a1 = 0, b1 = 0;
};

// What the scan loop reads, gathered once per scan.
struct Scan {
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
[[gnu::noinline]] int64_t rollToCandidate(const Scan& sc, int64_t x, int64_t end, Sums& sums,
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

// Where scanned data comes from: a stream, or a range of a file read by
// offset. A range that ends before the file does is cut: the data behind
// it is not the end of the seed.
class Source {
 public:
  virtual ~Source() = default;
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;
  virtual bool cut() const { return false; }
};

class StreamSource : public Source {
 public:
  explicit StreamSource(Reader& r) : r_(r) {}
  ReadResult Read(std::span<uint8_t> buf) override { return r_.Read(buf); }

 private:
  Reader& r_;
};

class RangeSource : public Source {
 public:
  RangeSource(const File& f, int64_t from, int64_t to, bool cut)
      : file_(f), off_(from), to_(to), cut_(cut) {}
  ReadResult Read(std::span<uint8_t> buf) override {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), to_ - off_));
    if (want == 0) return {0, ErrEOF};
    const ReadResult r = file_.ReadAt(buf.first(want), off_);
    // The file ending early (it shrank) is the seed's end.
    if (r.err.Is(ErrEOF)) cut_ = false;
    off_ += static_cast<int64_t>(r.n);
    return r;
  }
  bool cut() const override { return cut_; }

 private:
  const File& file_;
  int64_t off_;
  int64_t to_;
  bool cut_;
};

// The scanning state of one thread: a buffer of seed data with one window
// of zeros behind it, the window's position and sums, and the blocks that
// matched and wait to be written. Matched blocks that follow each other in
// the target and in the buffer are written with one positioned write at the
// end of each pass over the buffer.
class Scanner {
 public:
  // buf, when given, is the scan buffer: dataLen plus a window's bytes.
  Scanner(RcksumState& rs, int64_t dataLen, ZeroedBuffer buf = {})
      : rs_(rs),
        view_(rs.scanView()),
        bs_(rs.blockSize()),
        shift_(rs.blockShift()),
        seq_(rs.seqMatches()),
        context_(bs_ * seq_),
        dataLen_(dataLen),
        buf_(std::move(buf)) {}
  ~Scanner() { rs_.addStats(stats_); }

  // Scans src from its start, a fresh stream, examining windows that start
  // below stopAt (counted from src's first byte). onRead(total) runs after
  // every read without error, after that read's scan when it filled the
  // buffer, and after the final scan. Returns the bytes read.
  Result<int64_t> Run(Source& src, int64_t stopAt, const std::function<void(int64_t)>& onRead);

  // From the next Run on, calls onScanned(at) each time the scan has got
  // about `every` bytes further, with at the bytes of the stream whose
  // window positions are all examined and whose matched blocks are all
  // written (recorded as known). Unset, nothing is called.
  void SetScanReports(int64_t every, std::function<void(int64_t)> onScanned) {
    reportEvery_ = every;
    onScanned_ = std::move(onScanned);
  }

 private:
  // One pass over the buffer: windows starting below fill - context, or at
  // the end of the seed (final) every window that starts on a data byte,
  // reaching into the zeros behind the data; none at stopAt or beyond.
  Error scan(bool final, int64_t stopAt);
  template <int kSeq>
  Error scanRange(int64_t limit, int64_t tailFrom);
  void shiftBuffer();
  // Queues the claimed runs of the window at x for writing.
  Error queue(int64_t x);
  Error flush();

  RcksumState& rs_;
  const RcksumState::ScanView view_;
  const int64_t bs_;
  const int64_t shift_;
  const int64_t seq_;
  const int64_t context_;
  const int64_t dataLen_;
  ZeroedBuffer buf_;
  // The furthest extent of buf_ ever written: bytes behind it are still zero.
  int64_t highWater_ = 0;
  int64_t pos_ = 0;
  int64_t fill_ = 0;
  int64_t shifted_ = 0;  // bytes of the stream moved out of the buffer
  RSum windowSums_[2];
  bool recalcSums_ = true;
  Stats stats_;
  std::vector<ClaimedRun> claimed_;
  // The run waiting to be written, its offset counted from buf_'s start;
  // none when its count is 0.
  ClaimedRun pend_;
  // Scan reports: the stream offset at which the next one is due.
  int64_t reportEvery_ = kNever;
  int64_t nextReport_ = kNever;
  std::function<void(int64_t)> onScanned_;
};

Result<int64_t> Scanner::Run(Source& src, int64_t stopAt,
                             const std::function<void(int64_t)>& onRead) {
  if (buf_.data() == nullptr) {
    Result<ZeroedBuffer> b = ZeroedBuffer::New(static_cast<size_t>(dataLen_ + context_));
    if (b.err) return {0, b.err};
    buf_ = std::move(b.value);
  }
  pos_ = fill_ = shifted_ = 0;
  recalcSums_ = true;
  nextReport_ = onScanned_ ? reportEvery_ : kNever;
  int64_t total = 0;
  for (;;) {
    shiftBuffer();
    ReadResult rr = src.Read({buf_.data() + fill_, static_cast<size_t>(dataLen_ - fill_)});
    fill_ += static_cast<int64_t>(rr.n);
    total += static_cast<int64_t>(rr.n);
    highWater_ = std::max(highWater_, fill_);
    if (rr.err.Is(ErrEOF)) {
      const bool final = !src.cut();
      // Only what was ever written needs zeroing; the rest never left zero.
      if (final) std::memset(buf_.data() + fill_, 0, static_cast<size_t>(highWater_ - fill_));
      Error err = scan(final, stopAt);
      if (onRead) onRead(total);
      return {total, err};
    }
    if (rr.err) return {total, rr.err};
    if (fill_ == dataLen_) {
      if (Error err = scan(false, stopAt)) return {total, err};
      if (shifted_ + pos_ >= stopAt) {
        if (onRead) onRead(total);
        return {total, Error()};
      }
      if (pos_ == 0) Panic("current position did not advance");
    }
    if (onRead) onRead(total);
  }
}

void Scanner::shiftBuffer() {
  if (pos_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + pos_, static_cast<size_t>(fill_ - pos_));
  fill_ -= pos_;
  shifted_ += pos_;
  pos_ = 0;
}

Error Scanner::scan(bool final, int64_t stopAt) {
  const int64_t stop = stopAt == kNever ? kNever : stopAt - shifted_;
  Error err;
  if (!final) {
    const int64_t limit = std::min(fill_ - context_, stop);
    err = seq_ > 1 ? scanRange<2>(limit, kNever) : scanRange<1>(limit, kNever);
  } else if (seq_ < 2) {
    // At the end of the seed every window that starts on a data byte is
    // examined; the zeros behind the data pad the last (short) block the
    // way its checksums describe it.
    err = scanRange<1>(std::min(fill_, stop), kNever);
  } else {
    // A window whose second block holds no data can only be the last
    // block, which is tested alone there.
    err = scanRange<2>(std::min(fill_, stop), fill_ - bs_);
  }
  // Blocks still waiting are written before the buffer's data moves.
  if (Error ferr = flush(); ferr && !err) err = ferr;
  return err;
}

Error Scanner::queue(int64_t x) {
  for (ClaimedRun run : claimed_) {
    run.offset += x;
    // Blocks that go on where the waiting ones end join them.
    if (JoinRuns(pend_, run, shift_)) continue;
    if (Error err = flush()) {
      claimed_.clear();
      return err;
    }
    pend_ = run;
  }
  claimed_.clear();
  return Error();
}

Error Scanner::flush() {
  if (pend_.count == 0) return Error();
  const ClaimedRun run = std::exchange(pend_, ClaimedRun{});
  const int64_t bytes = run.repeated ? bs_ : int64_t{run.count} << shift_;
  return rs_.writeClaimed({buf_.data() + run.offset, static_cast<size_t>(bytes)}, run.first,
                          static_cast<BlockID>(run.first + run.count - 1), run.repeated);
}

template <int kSeq>
Error Scanner::scanRange(int64_t limit, int64_t tailFrom) {
  const RcksumState::ScanView& v = view_;
  const Scan sc{
      .buf = buf_.data(),
      .bs = bs_,
      .mul = static_cast<uint32_t>(uint64_t{1} << shift_),
      .shift = static_cast<uint32_t>(shift_),
      .aMask = v.aMask,
      .bMask = v.bMask,
      .filter = v.filter,
      .filterMask = v.filterMask,
      .keyFilter = v.keyFilter,
      .keyFilterMul = v.keyFilterMul,
      .keyFilterShift = v.keyFilterShift,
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
  Error err;
  // Strong checksums of the window at carriedAt known from the window before.
  RcksumState::WindowChecksums carried;
  int64_t carriedAt = -1;
  // Where the next scan report is due, in buffer offsets.
  int64_t report = nextReport_ == kNever ? kNever : nextReport_ - shifted_;

  while (x < limit) {
    if (x >= report) {
      // The blocks matched so far are written first, so that a report never
      // counts bytes whose blocks are not known yet.
      if (Error ferr = flush()) {
        pos_ = x;
        windowSums_[0] = RSum{static_cast<uint16_t>(w.a0), static_cast<uint16_t>(w.b0)};
        windowSums_[1] = RSum{static_cast<uint16_t>(w.a1), static_cast<uint16_t>(w.b1)};
        return ferr;
      }
      onScanned_(shifted_ + x);
      report = x + reportEvery_;
      nextReport_ = shifted_ + report;
    }
    const bool inTail = x >= hotEnd;
    if (!inTail) {
      // Counts its own filter hits, the one at the x it stops at included.
      // Stopping at a report and going on from there examines the same
      // windows: the window it stops at is tested by the next call.
      const int64_t end = std::min(hotEnd, report);
      x = rollToCandidate<kSeq>(sc, x, end, w, stats_.BithashHit);
      if (x >= end) continue;
    }
    // A window that passed the filters, or one in the tail, which is also
    // tested against the last block alone.
    const uint32_t key = keyOf<kSeq>(w, sc.aMask, sc.bMask);
    const RSum r0{static_cast<uint16_t>(w.a0), static_cast<uint16_t>(w.b0)};
    const RSum r1{static_cast<uint16_t>(w.a1), static_cast<uint16_t>(w.b1)};
    int64_t matched = 0;
    const bool passes = hasBit(sc.filter, key & sc.filterMask);
    if (inTail && passes) stats_.BithashHit++;
    if (carried.have[0] && x != carriedAt) carried.have[0] = false;
    if (passes && rs_.hasChain(key)) {
      // A long chain comes a batch at a time; the blocks each batch claims
      // are queued before the next, so claimed_ stays small.
      RcksumState::ChainCursor chain;
      while (!err && !chain.done) {
        matched +=
            rs_.checkChecksumsOnHashChain(key, buf + x, r0, r1, carried, stats_, claimed_, chain);
        if (!claimed_.empty()) err = queue(x);
      }
    }
    if (!err && matched == 0 && inTail) {
      matched = rs_.checkLastBlockAlone(buf + x, r0, stats_, claimed_);
      if (!claimed_.empty()) err = queue(x);
    }
    if (err) {
      pos_ = x;
      windowSums_[0] = r0;
      windowSums_[1] = r1;
      return err;
    }
    if (matched > 0) {
      if constexpr (kSeq == 1) {
        // Move on by a whole window, however many blocks were written.
        x += context_;
        if (x >= limit) {
          recalcSums_ = true;
          break;
        }
        w = sumsAt(x);
      } else {
        // Move on by one block: the window's second block heads the next
        // window, so a run of target blocks is found whole wherever the
        // scan entered it (a pass and a chunk that entered it elsewhere
        // find the same blocks). Its sums and strong checksum carry over.
        const RcksumState::WindowChecksums before = carried;
        carried = {};
        carried.sum[0] = before.sum[1];
        carried.have[0] = before.have[1];
        x += bs;
        carriedAt = x;
        if (x >= limit) {
          recalcSums_ = true;
          break;
        }
        const RSum next = CalcRsumBlock({buf + x + bs, static_cast<size_t>(bs)});
        w = Sums{w.a1, w.b1, next.A, next.B};
      }
      continue;
    }
    carried = {};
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

int defaultThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(cores, 1, kMaxScanThreads));
}

}  // namespace

Result<SeedScanPlan> PlanSeedScan(int64_t blockSize, int64_t seqMatches, int wantThreads,
                                  int64_t preferredBuffer) {
  const int64_t context = blockSize * seqMatches;
  // The least buffer that works: a window to carry over a refill, one
  // block of new data behind it, and a window of zeros for the end.
  const int64_t least = 2 * context + blockSize;
  if (least > kSeedScanBudget) {
    return {{},
            Error::Format("block size %lld needs more than the seed scan's memory budget of "
                          "%lld MiB",
                          static_cast<long long>(blockSize),
                          static_cast<long long>(kSeedScanBudget >> 20))};
  }
  SeedScanPlan plan;
  plan.threads = static_cast<int>(
      std::min<int64_t>(wantThreads > 0 ? wantThreads : defaultThreads(), kSeedScanBudget / least));
  const int64_t each =
      std::min(kSeedScanBudget / plan.threads, std::max(least, preferredBuffer + context));
  plan.bufferBytes = each - context;
  return {plan, Error()};
}

SeedSink::SeedSink(RcksumState* rs, std::function<void(int64_t)> progress)
    : rs_(rs), progressFn_(std::move(progress)) {}

Result<int64_t> SeedSink::ReadFrom(Reader& r) {
  // A stream is scanned in a buffer of 16 blocks, or less where the budget
  // asks for it.
  Result<SeedScanPlan> plan =
      PlanSeedScan(rs_->blockSize(), rs_->seqMatches(), 1, 16 * rs_->blockSize());
  if (plan.err) return {0, plan.err};
  Scanner sc(*rs_, plan.value.bufferBytes);
  StreamSource src(r);
  return sc.Run(src, kNever, progressFn_);
}

Result<int64_t> SeedSink::ReadFile(File& f, SeedScanPlan want) {
  struct stat st;
  const off_t start = ::lseek(f.fd(), 0, SEEK_CUR);
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode) || start < 0 || st.st_size <= start) {
    return ReadFrom(f);
  }
  const int64_t size = st.st_size;
  const int64_t context = rs_->blockSize() * rs_->seqMatches();
  Result<SeedScanPlan> planned = PlanSeedScan(
      rs_->blockSize(), rs_->seqMatches(), want.threads,
      want.bufferBytes > 0 ? want.bufferBytes : std::max(kFileBufferBytes, 16 * rs_->blockSize()));
  if (planned.err) return {0, planned.err};
  const int64_t chunk = want.chunkBytes > 0 ? want.chunkBytes : std::max(kChunkBytes, 4 * context);
  const int64_t chunks = (size - start + chunk - 1) / chunk;
  const int threads = static_cast<int>(std::min<int64_t>(planned.value.threads, chunks));

  // Workers take chunks in order from next. Each adds to done the bytes of
  // its chunk that it has scanned, with their blocks written, every
  // reportEvery bytes and at the chunk's end; the calling thread reports
  // done as it grows. So that its reports come in small steps however late
  // it wakes, the scan may run at most `lead` bytes ahead of what it has
  // reported: a worker that would go further waits for the next report. A
  // lock per report (a 1024th of the file at most) keeps the two in step.
  const int64_t reportEvery = want.reportBytes > 0
                                  ? want.reportBytes
                                  : std::max(kMinProgressBytes, (size - start) / kProgressSteps);
  const int64_t lead = std::max(reportEvery, (size - start) / kProgressLead);
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false};
  Mutex mu;
  std::condition_variable grown;     // done grew, or a worker ended
  std::condition_variable reported;  // the calling thread reported
  int running = threads;
  Error firstErr;
  int64_t done = 0;
  int64_t shown = 0;  // the count the calling thread reported last

  // Each thread's buffer is had before the thread starts: under a memory
  // limit the scan runs with the threads that have one, rather than fail
  // in a thread that started first and left no room.
  std::vector<ZeroedBuffer> buffers(static_cast<size_t>(threads));
  auto scan = [&](size_t index) -> Error {
    Error err;
    {
      Scanner sc(*rs_, planned.value.bufferBytes, std::move(buffers[index]));
      int64_t own = 0;  // bytes of the current chunk counted in done
      int64_t ownMax = 0;
      auto count = [&](int64_t scanned) {
        const int64_t now = std::min(scanned, ownMax);
        if (now <= own) return;
        MutexLock lock(mu);
        if (progressFn_) {
          mu.Await(reported, [&]() DM_REQUIRES(mu) {
            return stop.load() || done == shown || done + (now - own) <= shown + lead;
          });
        }
        done += now - own;
        own = now;
        if (progressFn_) grown.notify_one();
      };
      sc.SetScanReports(reportEvery, count);
      while (!err && !stop.load(std::memory_order_relaxed)) {
        const int64_t k = next.fetch_add(1);
        if (k >= chunks) break;
        const int64_t c0 = start + k * chunk;
        const int64_t c1 = std::min(size, c0 + chunk);
        // One byte more than the last window of the chunk needs: the roll
        // past that window reads it.
        const int64_t to = std::min(size, c1 + context);
        RangeSource src(f, c0, to, to < size);
        own = 0;
        ownMax = c1 - c0;
        const Result<int64_t> read = sc.Run(src, c1 - c0, nullptr);
        err = read.err;
        // The whole chunk is scanned: all that was read of it counts.
        if (!err) count(read.value);
      }
    }
    return err;
  };
  // A thread's body: what the scan throws (a shortage) ends this thread's
  // part as a failed read does, and reaches the caller through firstErr.
  auto work = [&](size_t index) {
    const Error err = RunCaught([&] { return scan(index); });
    MutexLock lock(mu);
    if (err && !firstErr) firstErr = err;
    if (err) {
      stop.store(true);
      reported.notify_all();
    }
    running--;
    grown.notify_one();
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; i++) {
    Result<ZeroedBuffer> buf =
        ZeroedBuffer::New(static_cast<size_t>(planned.value.bufferBytes + context));
    if (!buf.err) buffers[static_cast<size_t>(i)] = std::move(buf.value);
    if (buf.err || !TryStartThread("dm-scan", pool, [&work, i] { work(static_cast<size_t>(i)); })) {
      // No room for another thread (a capped address space, a process
      // limit): the threads started take all the chunks.
      if (pool.empty()) return ReadFrom(f);
      MutexLock lock(mu);
      running -= threads - i;
      break;
    }
  }

  {
    MutexLock lock(mu);
    for (;;) {
      mu.Await(grown, [&]() DM_REQUIRES(mu) { return running == 0 || done != shown; });
      if (running == 0) break;
      const int64_t d = done;
      if (progressFn_ && !stop.load()) {
        mu.Unlock();
        // Threads are running: what the report throws must not leave this
        // frame before they are joined, so it stops the scan as their own
        // failure would.
        const Error drawn = RunCaught([&] { progressFn_(d); });
        mu.Lock();
        if (drawn) {
          if (!firstErr) firstErr = drawn;
          stop.store(true);
        }
      }
      shown = d;
      reported.notify_all();
    }
  }
  for (std::thread& t : pool) t.join();
  int64_t total = 0;
  Error err;
  {
    MutexLock lock(mu);
    total = done;
    err = firstErr;
  }
  if (err) return {total, err};
  if (progressFn_) progressFn_(total);
  return {total, Error()};
}

}  // namespace deltamend::rcksum
