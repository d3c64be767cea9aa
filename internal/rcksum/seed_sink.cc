#include "internal/rcksum/seed_sink.h"

#include <algorithm>
#include <cstring>
#include <limits>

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
      buf_(static_cast<size_t>(bufLen_ + context_)),
      progressFn_(std::move(progress)) {}

void SeedSink::shiftBuffer() {
  if (pos_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + pos_, static_cast<size_t>(fill_ - pos_));
  fill_ -= pos_;
  pos_ = 0;
}

Result<int64_t> SeedSink::ReadFrom(Reader& r) {
  int64_t total = 0;
  for (;;) {
    shiftBuffer();
    ReadResult rr = r.Read({buf_.data() + fill_, static_cast<size_t>(bufLen_ - fill_)});
    fill_ += static_cast<int64_t>(rr.n);
    total += static_cast<int64_t>(rr.n);
    if (rr.err.Is(ErrEOF)) {
      std::memset(buf_.data() + fill_, 0, buf_.size() - static_cast<size_t>(fill_));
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

template <int kSeq>
Error SeedSink::scanRange(int64_t limit, int64_t tailFrom) {
  RcksumState& rs = *rs_;
  const uint8_t* buf = buf_.data();
  const int64_t bs = rs.blockSize_;
  const uint32_t shift = static_cast<uint32_t>(rs.blockShift_);
  const uint32_t aMask = rs.rsumAMask_;
  const uint32_t bMask = rs.rsumBMask_;
  // Without an index no window can match: an empty filter rejects all.
  static const uint8_t kNoFilter[1] = {0};
  const uint8_t* filter = rs.indexBuilt_ ? rs.bitHash_.data() : kNoFilter;
  const uint32_t filterMask = rs.indexBuilt_ ? rs.bitHashMask_ : 0;

  int64_t x = pos_;
  // The sums in 32 bits: only their low 16 bits are ever used, and those
  // wrap the same way.
  uint32_t a0 = windowSums_[0].A, b0 = windowSums_[0].B;
  uint32_t a1 = windowSums_[1].A, b1 = windowSums_[1].B;
  auto recalc = [&] {
    RSum r0 = CalcRsumBlock({buf + x, static_cast<size_t>(bs)});
    a0 = r0.A;
    b0 = r0.B;
    if constexpr (kSeq == 2) {
      RSum r1 = CalcRsumBlock({buf + x + bs, static_cast<size_t>(bs)});
      a1 = r1.A;
      b1 = r1.B;
    }
  };
  if (x < limit && recalcSums_) {
    recalc();
    recalcSums_ = false;
  }
  const int64_t hotEnd = std::min(limit, tailFrom);

  while (x < limit) {
    uint32_t key;
    if constexpr (kSeq == 1) {
      key = (b0 & bMask) ^ ((a0 & aMask) << 16);
    } else {
      key = (b0 & bMask) ^ ((b1 & bMask) << 16);
    }
    const uint32_t bit = key & filterMask;
    const bool candidate = (filter[bit >> 3] >> (bit & 7)) & 1;
    if (candidate || x >= hotEnd) [[unlikely]] {
      const RSum r0{static_cast<uint16_t>(a0), static_cast<uint16_t>(b0)};
      const RSum r1{static_cast<uint16_t>(a1), static_cast<uint16_t>(b1)};
      Result<int64_t> got{0, Error()};
      if (candidate) {
        rs.stats_.BithashHit++;
        std::span<const BlockID> chain = rs.chainFor(key);
        if (!chain.empty()) got = rs.checkChecksumsOnHashChain(chain, buf + x, r0, r1);
      }
      if (!got.err && got.value == 0 && x >= tailFrom) got = rs.checkLastBlockAlone(buf + x, r0);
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
        recalc();
        continue;
      }
    }
    const uint32_t out0 = buf[x];
    const uint32_t in0 = buf[x + bs];
    a0 += in0 - out0;
    b0 += a0 - (out0 << shift);
    if constexpr (kSeq == 2) {
      const uint32_t in1 = buf[x + 2 * bs];
      a1 += in1 - in0;
      b1 += a1 - (in0 << shift);
    }
    x++;
  }
  pos_ = x;
  if (!recalcSums_) {
    windowSums_[0] = RSum{static_cast<uint16_t>(a0), static_cast<uint16_t>(b0)};
    windowSums_[1] = RSum{static_cast<uint16_t>(a1), static_cast<uint16_t>(b1)};
  }
  return Error();
}

}  // namespace deltamend::rcksum
