#include "internal/rcksum/rcksum.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "internal/digest/digest.h"

namespace deltamend::rcksum {

const Error ErrDataMismatch = Error::New("downloaded target data does not match zsync file");

Result<std::unique_ptr<RcksumState>> RcksumState::New(BlockID blocks, int64_t blockSize,
                                                      uint64_t strongHash, int rsumBytes,
                                                      uint64_t checksumBytes, int64_t seqMatches) {
  using R = Result<std::unique_ptr<RcksumState>>;
  const uint64_t ubs = static_cast<uint64_t>(blockSize);
  if ((ubs & (ubs - 1)) != 0 || blockSize <= 0) {
    return R{nullptr, Error::Format("block size must be a power of two, got %lld",
                                    static_cast<long long>(blockSize))};
  }
  if (!digest::Available(strongHash)) {
    return R{nullptr, Error::Format("unsupported strong hash algorithm: %llu",
                                    static_cast<unsigned long long>(strongHash))};
  }
  // The caller keeps these limits; refusing them here keeps a broken caller
  // from reading past the checksum fields or shifting out of range.
  if (blockSize > (int64_t{1} << 31)) {
    return R{nullptr,
             Error::Format("block size out of range: %lld", static_cast<long long>(blockSize))};
  }
  if (blocks < 0) return R{nullptr, Error::Format("number of blocks out of range: %d", blocks)};
  if (rsumBytes < 1 || rsumBytes > 4) {
    return R{nullptr, Error::Format("weak checksum length out of range: %d", rsumBytes)};
  }
  const uint64_t maxChecksum =
      std::min<uint64_t>(digest::Size(strongHash), sizeof(StrongChecksum::bytes));
  if (checksumBytes < 1 || checksumBytes > maxChecksum) {
    return R{nullptr, Error::Format("strong checksum length out of range: %llu",
                                    static_cast<unsigned long long>(checksumBytes))};
  }
  if (seqMatches < 1 || seqMatches > 2) {
    return R{nullptr, Error::Format("sequential matches out of range: %lld",
                                    static_cast<long long>(seqMatches))};
  }

  std::unique_ptr<RcksumState> rs(new RcksumState());
  rs->blocks_ = blocks;
  rs->blockSize_ = blockSize;
  rs->strongHash_ = strongHash;
  rs->checksumBytes_ = checksumBytes;
  rs->seqMatches_ = seqMatches;
  rs->rsumAMask_ = rsumBytes < 3 ? 0x0000 : rsumBytes == 3 ? 0x00FF : 0xFFFF;
  rs->rsumBMask_ = rsumBytes == 1 ? 0x00FF : 0xFFFF;
  rs->blockShift_ = std::countr_zero(ubs);
  // The per-block tables start empty: see growTables.
  return R{std::move(rs), Error()};
}

void RcksumState::growTables(size_t n) {
  if (n <= rsums_.size()) return;
  if (n > rsums_.capacity()) {
    // Geometric growth, never beyond the block count, so a table added in
    // full ends at exactly blocks entries without a final copy to spare.
    size_t cap = std::max({n, rsums_.capacity() * 2, size_t{64}});
    cap = std::min(cap, static_cast<size_t>(blocks_));
    rsums_.reserve(cap);
    strongChecksums_.reserve(cap);
  }
  rsums_.resize(n);
  strongChecksums_.resize(n);
}

const StrongChecksum& RcksumState::strongAt(BlockID id) const {
  static const StrongChecksum kZero{};
  return static_cast<size_t>(id) < strongChecksums_.size() ? strongChecksums_[id] : kZero;
}

void RcksumState::AddTargetBlock(BlockID id, RSum rsum, const StrongChecksum& checksum) {
  if (id >= blocks_ || id < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  growTables(static_cast<size_t>(id) + 1);
  strongChecksums_[id] = checksum;
  rsum.A &= rsumAMask_;
  rsums_[id] = rsum;
  if (indexBuilt_) dropHash();
}

void RcksumState::SetTargetFile(File* file) { fd_ = file; }

void RcksumState::Prepare() {
  std::lock_guard<std::mutex> lock(mu_);
  growTables(static_cast<size_t>(blocks_));
  buildHash();
}

int64_t RcksumState::BlocksTodo() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<BlockID>(blocks_ - static_cast<BlockID>(knownBlocks_.gotBlocks()));
}

Error RcksumState::SubmitBlocks(std::span<const uint8_t> data, BlockID first, BlockID last) {
  std::lock_guard<std::mutex> lock(mu_);
  BlockID x = first;
  for (; x <= last; x++) {
    // The offset stays in the width of BlockID: a submission is at most
    // 2^31 bytes long (the caller's contract).
    const size_t off = static_cast<size_t>(static_cast<BlockID>(x - first)) << blockShift_;
    StrongChecksum sum =
        CalcChecksum(data.subspan(off, static_cast<size_t>(blockSize_)), strongHash_);
    if (std::memcmp(sum.bytes, strongAt(x).bytes, checksumBytes_) != 0) break;
  }
  if (x > first) {
    const size_t n = static_cast<size_t>(static_cast<BlockID>(x - first)) << blockShift_;
    if (Error err = writeBlocks(data.first(n), first, x - 1)) return err;
  }
  if (x <= last) return ErrDataMismatch;
  return Error();
}

std::vector<blockIDPair> RcksumState::NeededBlockRanges(BlockID first, BlockID last) const {
  return knownBlocks_.missingBlocksBetween(first, last);
}

StrongChecksum CalcChecksum(std::span<const uint8_t> data, uint64_t digestId) {
  digest::Hasher h(digestId);
  h.Update(data);
  uint8_t out[digest::kMaxSize];
  size_t n = h.Final(out);
  StrongChecksum sum;
  std::memcpy(sum.bytes, out, std::min(n, sizeof(sum.bytes)));
  return sum;
}

RSum CalcRsumBlock(std::span<const uint8_t> data) {
  // B = sum of (L - i) * d_i; written without the running dependency of
  // b += a so the loop vectorises. 32-bit sums wrap at a multiple of 65536,
  // so their low 16 bits are the 16-bit sums.
  const size_t n = data.size();
  const uint8_t* d = data.data();
  uint32_t a = 0;
  uint32_t b = 0;
  for (size_t i = 0; i < n; i++) {
    a += d[i];
    b += static_cast<uint32_t>(n - i) * d[i];
  }
  return RSum{static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
}

}  // namespace deltamend::rcksum
