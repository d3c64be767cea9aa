#include "internal/rcksum/rcksum.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/digest/digest.h"
#include "internal/rcksum/seed_sink.h"

namespace deltamend::rcksum {

const Error ErrDataMismatch = Error::New("downloaded target data does not match zsync file");

namespace {
const Error kErrNoFile = Error::New("no file descriptor in RcksumState");
}  // namespace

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

Error RcksumState::growTables(size_t n) {
  if (n <= rsums_.size()) return Error();
  if (n > rsums_.capacity() || n > strongChecksums_.capacity()) {
    // Geometric growth, never beyond the block count, so a table added in
    // full ends at exactly blocks entries without a final copy to spare.
    size_t cap = std::max({n, rsums_.capacity() * 2, size_t{64}});
    cap = std::min(cap, static_cast<size_t>(blocks_));
    try {
      rsums_.reserve(cap);
      strongChecksums_.reserve(cap);
    } catch (const std::bad_alloc&) {
      // A table of this size is what the control file asks for; under a
      // memory limit it is an ordinary failure of the run.
      return Error::Wrap(Sprintf("cannot allocate the checksum table for %lld blocks",
                                 static_cast<long long>(blocks_)),
                         ErrOutOfMemory);
    }
  }
  // Within the capacity: no allocation.
  rsums_.resize(n);
  strongChecksums_.resize(n);
  return Error();
}

const StrongChecksum& RcksumState::strongAt(BlockID id) const {
  static const StrongChecksum kZero{};
  return static_cast<size_t>(id) < strongChecksums_.size() ? strongChecksums_[id] : kZero;
}

Error RcksumState::AddTargetBlock(BlockID id, RSum rsum, const StrongChecksum& checksum) {
  if (id >= blocks_ || id < 0) return Error();
  MutexLock lock(mu_);
  if (Error err = growTables(static_cast<size_t>(id) + 1)) return err;
  strongChecksums_[id] = checksum;
  rsum.A &= rsumAMask_;
  rsums_[id] = rsum;
  if (indexBuilt_) dropHash();
  return Error();
}

void RcksumState::SetTargetFile(File* file) { file_ = file; }

void RcksumState::SetPrefixWatcher(std::function<void(BlockID)> watcher) {
  MutexLock lock(mu_);
  prefixWatcher_ = std::move(watcher);
}

void RcksumState::reportPrefix() {
  if (!prefixWatcher_) return;
  const std::vector<blockIDPair>& r = knownBlocks_.ranges();
  const BlockID prefix = !r.empty() && r[0].Start == 0 ? r[0].End + 1 : 0;
  if (prefix <= reportedPrefix_) return;
  reportedPrefix_ = prefix;
  prefixWatcher_(prefix);
}

Error RcksumState::Prepare() {
  MutexLock lock(mu_);
  if (Error err = growTables(static_cast<size_t>(blocks_))) return err;
  try {
    claimed_.assign((static_cast<size_t>(blocks_) + 63) / 64, 0);
  } catch (const std::bad_alloc&) {
    return Error::Wrap(Sprintf("cannot allocate the block claims for %lld blocks",
                               static_cast<long long>(blocks_)),
                       ErrOutOfMemory);
  }
  return buildHash();
}

int64_t RcksumState::BlocksTodo() {
  MutexLock lock(mu_);
  return static_cast<BlockID>(blocks_ - static_cast<BlockID>(knownBlocks_.gotBlocks()));
}

Error RcksumState::SubmitBlocks(std::span<const uint8_t> data, BlockID first, BlockID last) {
  MutexLock lock(mu_);
  BlockID x = first;
  for (; x <= last; x++) {
    // The offset stays in the width of BlockID: a submission is at most
    // 2^31 bytes long (the caller's contract).
    const size_t off = static_cast<size_t>(static_cast<BlockID>(x - first)) << blockShift_;
    StrongChecksum sum =
        CalcChecksum(data.subspan(off, static_cast<size_t>(blockSize_)), strongHash_);
    if (!strongEqual(sum, strongAt(x))) break;
  }
  if (x > first) {
    const size_t n = static_cast<size_t>(static_cast<BlockID>(x - first)) << blockShift_;
    if (Error err = writeBlocks(data.first(n), first, x - 1)) return err;
  }
  if (x <= last) return ErrDataMismatch;
  return Error();
}

Result<int64_t> RcksumState::SubmitBlocksWithChecksums(std::span<const uint8_t> data, BlockID first,
                                                       std::span<const StrongChecksum> sums) {
  MutexLock lock(mu_);
  const int64_t n = static_cast<int64_t>(sums.size());
  const size_t bs = static_cast<size_t>(blockSize_);
  int64_t passed = 0;
  while (passed < n && strongEqual(sums[passed], strongAt(static_cast<BlockID>(first + passed)))) {
    ++passed;
  }
  if (passed > 0 && writeBlocks(data.first(static_cast<size_t>(passed) * bs), first,
                                static_cast<BlockID>(first + passed - 1))) {
    // The write of the whole run failed somewhere: block by block, the
    // blocks in front of the one that fails are written and known.
    for (int64_t i = 0; i < passed; ++i) {
      const BlockID id = static_cast<BlockID>(first + i);
      if (Error err = writeBlocks(data.subspan(static_cast<size_t>(i) * bs, bs), id, id)) {
        return {i, err};
      }
    }
  }
  if (passed < n) return {passed, ErrDataMismatch};
  return {passed, Error()};
}

std::vector<blockIDPair> RcksumState::NeededBlockRanges(BlockID first, BlockID last) const {
  MutexLock lock(mu_);
  return knownBlocks_.missingBlocksBetween(first, last);
}

Stats RcksumState::GetStats() const {
  MutexLock lock(mu_);
  return stats_;
}

bool RcksumState::strongEqual(const StrongChecksum& a, const StrongChecksum& b) const {
  return std::memcmp(a.bytes, b.bytes, checksumBytes_) == 0;
}

Error RcksumState::writeAt(std::span<const uint8_t> data, BlockID first, BlockID last) const {
  if (file_ == nullptr) return kErrNoFile;
  const int64_t want = (int64_t{last} - first + 1) << blockShift_;
  if (static_cast<int64_t>(data.size()) != want) {
    Panic(Sprintf("missized data block; len=%zu written for %d-%d", data.size(), first, last));
  }
  return file_->WriteAt(data, int64_t{first} << blockShift_);
}

Error RcksumState::writeBlocks(std::span<const uint8_t> data, BlockID first, BlockID last) {
  if (prefixWatcher_ && file_ != nullptr) {
    // Blocks known already are written again only by target data that
    // brings them twice; a reader of the known part must read them anew.
    const int64_t r = knownBlocks_.rangeBeforeBlock(first);
    const std::vector<blockIDPair>& known = knownBlocks_.ranges();
    if (r == -1 || (r < static_cast<int64_t>(known.size()) && known[r].Start <= last)) {
      prefixWatcher_(-1);
    }
  }
  if (Error err = writeAt(data, first, last)) return err;
  for (int64_t x = first; x <= last; x++) knownBlocks_.addToRanges(static_cast<BlockID>(x));
  reportPrefix();
  return Error();
}

// --- The seed path. ---

bool JoinRuns(ClaimedRun& run, const ClaimedRun& next, int64_t blockShift) {
  if (run.count == 0 || next.first != run.first + run.count) return false;
  if (!run.repeated && !next.repeated &&
      next.offset == run.offset + (int64_t{run.count} << blockShift)) {
    run.count += next.count;
    return true;
  }
  if ((run.repeated || run.count == 1) && (next.repeated || next.count == 1) &&
      next.offset == run.offset) {
    run.count += next.count;
    run.repeated = true;
    return true;
  }
  return false;
}

bool RcksumState::claimedOrKnown(BlockID id) const {
  return ((claimed_[static_cast<size_t>(id) >> 6] >> (id & 63)) & 1) != 0 ||
         knownBlocks_.contains(id);
}

void RcksumState::claimBlocks(BlockID first, int32_t count, std::vector<ClaimedRun>& runs) {
  for (int32_t j = 0; j < count; j++) {
    const BlockID id = first + j;
    if (claimedOrKnown(id)) continue;
    claimed_[static_cast<size_t>(id) >> 6] |= uint64_t{1} << (id & 63);
    const ClaimedRun run{id, 1, int64_t{j} << blockShift_, false};
    if (!runs.empty() && JoinRuns(runs.back(), run, blockShift_)) continue;
    runs.push_back(run);
  }
}

int64_t RcksumState::checkChecksumsOnHashChain(uint32_t key, const uint8_t* data, RSum r0, RSum r1,
                                               WindowChecksums& sums, Stats& stats,
                                               std::vector<ClaimedRun>& runs, ChainCursor& cursor) {
  // Each batch of the chain is copied under mu and tested outside it: the
  // strong checksums, the costly part, run on every scanning thread at
  // once. A target of equal blocks (a zero-padded image) has one chain that
  // holds them all; in batches, what each thread copies and claims stays a
  // small constant rather than a copy of that chain and a run per block.
  const size_t bs = static_cast<size_t>(blockSize_);
  int64_t matchedHere = 0;
  while (!cursor.done) {
    BlockID candidates[kChainBatch];
    size_t n = 0;
    {
      MutexLock lock(mu_);
      if (!cursor.started) {
        const std::span<const BlockID> chain = chainFor(key);
        if (!chain.empty()) {
          cursor.begin = static_cast<uint32_t>(chain.data() - chainIds_.data());
          cursor.end = cursor.begin + static_cast<uint32_t>(chain.size());
        }
        cursor.started = true;
      }
      // Other scanners may have pruned the chain since the last batch: its
      // ids are still ascending, followed by pruned entries (-1), so the
      // next id to try is found by its value, not by its old place.
      const BlockID* const first = chainIds_.data() + cursor.begin;
      const BlockID* const last = chainIds_.data() + cursor.end;
      const BlockID after = cursor.after;
      const BlockID* p =
          std::partition_point(first, last, [after](BlockID id) { return id >= 0 && id <= after; });
      for (size_t tried = 0; p != last && *p >= 0 && tried < kChainBatch; ++p, ++tried) {
        const BlockID id = *p;
        cursor.after = id;
        stats.HashHit++;
        if (!weakMatches(id, r0, r1)) {
          stats.HashFalsePositive++;
          continue;
        }
        stats.WeakHit++;
        candidates[n++] = id;
      }
      if (p == last || *p < 0) cursor.done = true;
    }

    // Each window block is hashed at most once, and block 1 only once some
    // entry has passed block 0.
    size_t matched = 0;  // matching ids move to the front of candidates
    for (size_t i = 0; i < n; i++) {
      const BlockID id = candidates[i];
      bool equal = true;
      for (int64_t j = 0; j < seqMatches_ && equal; j++) {
        if (!sums.have[j]) {
          sums.sum[j] = CalcChecksum({data + j * bs, bs}, strongHash_);
          sums.have[j] = true;
          stats.Checksummed++;
        }
        equal = strongEqual(sums.sum[j], strongChecksums_[id + j]);
      }
      if (equal) candidates[matched++] = id;
    }
    stats.StrongHit += static_cast<int64_t>(matched) * seqMatches_;
    cursor.matched += static_cast<int64_t>(matched);
    matchedHere += static_cast<int64_t>(matched);
    const bool prune = cursor.done && cursor.matched > 0;
    if (matched > 0 || prune) {
      MutexLock lock(mu_);
      for (size_t i = 0; i < matched; i++) {
        claimBlocks(candidates[i], static_cast<int32_t>(seqMatches_), runs);
      }
      if (prune) removeFromHash(r0, r1);
    }
    // The caller writes what was claimed before the runs grow further.
    if (runs.size() >= kChainBatch) break;
  }
  return matchedHere;
}

int64_t RcksumState::checkLastBlockAlone(const uint8_t* data, RSum r0, Stats& stats,
                                         std::vector<ClaimedRun>& runs) {
  if (!indexBuilt_ || seqMatches_ < 2 || blocks_ < 1) return 0;
  const BlockID id = blocks_ - 1;
  {
    MutexLock lock(mu_);
    if (knownBlocks_.contains(id)) return 0;
  }
  stats.HashHit++;
  if (!weakEqual(id, r0)) {
    stats.HashFalsePositive++;
    return 0;
  }
  stats.WeakHit++;
  const StrongChecksum sum = CalcChecksum({data, static_cast<size_t>(blockSize_)}, strongHash_);
  stats.Checksummed++;
  if (!strongEqual(sum, strongChecksums_[id])) return 0;
  stats.StrongHit++;
  MutexLock lock(mu_);
  claimBlocks(id, 1, runs);
  return 1;
}

Error RcksumState::writeClaimed(std::span<const uint8_t> data, BlockID first, BlockID last,
                                bool repeated) {
  // Claimed blocks belong to this caller alone, so the positioned writes
  // need no lock and run beside the other scanners' writes.
  Error err;
  if (!repeated) {
    err = writeAt(data, first, last);
  } else {
    for (BlockID x = first; x <= last && !err; x++) err = writeAt(data, x, x);
  }
  MutexLock lock(mu_);
  for (BlockID x = first; x <= last; x++) {
    if (err) {
      claimed_[static_cast<size_t>(x) >> 6] &= ~(uint64_t{1} << (x & 63));
    } else {
      knownBlocks_.addToRanges(x);
    }
  }
  if (!err) reportPrefix();
  return err;
}

void RcksumState::addStats(const Stats& s) {
  MutexLock lock(mu_);
  stats_.BithashHit += s.BithashHit;
  stats_.HashHit += s.HashHit;
  stats_.HashFalsePositive += s.HashFalsePositive;
  stats_.WeakHit += s.WeakHit;
  stats_.StrongHit += s.StrongHit;
  stats_.Checksummed += s.Checksummed;
}

std::unique_ptr<SeedSink> RcksumState::NewSeedSink(std::function<void(int64_t)> progress) {
  return std::make_unique<SeedSink>(this, std::move(progress));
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
  // The sums follow a = a + d, b = b + a byte by byte. In 32 bits they wrap
  // at a multiple of 65536, so their low 16 bits are the 16-bit sums. The
  // scan computes them after every match, over a whole block, so whole
  // 16-byte pieces go through SSE2 (as for Adler-32): over a piece of 16
  // bytes, b grows by 16 * a (a as before the piece) plus the bytes weighted
  // 16 down to 1, and a by their sum.
  const uint8_t* d = data.data();
  const size_t n = data.size();
  uint32_t a = 0;
  uint32_t b = 0;
  size_t i = 0;
#ifdef __SSE2__
  if (n >= 16) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weightsLo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weightsHi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sums = zero;    // a, spread over the lanes
    __m128i before = zero;  // a before each piece, added up
    __m128i weighted = zero;
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      before = _mm_add_epi32(before, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weightsLo));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weightsHi));
    }
    auto total = [](__m128i x) {
      uint32_t lanes[4];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), x);
      return lanes[0] + lanes[1] + lanes[2] + lanes[3];
    };
    a = total(sums);
    b = 16 * total(before) + total(weighted);
  }
#endif
  for (; i < n; i++) {
    a += d[i];
    b += a;
  }
  return RSum{static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
}

}  // namespace deltamend::rcksum
