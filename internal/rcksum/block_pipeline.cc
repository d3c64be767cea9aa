#include "internal/rcksum/block_pipeline.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "internal/base/caught.h"
#include "internal/workpool/work_pool.h"

namespace deltamend::rcksum {
namespace {

// Groups in flight per stream: enough to keep several workers busy while
// the reader fills the next one, and a bound on the memory of a stream.
constexpr size_t kSlots = 8;

}  // namespace

BlockPipeline::BlockPipeline(RcksumState& rs, BlockID first)
    : rs_(rs),
      groupBlocks_(std::max<int64_t>(1, kGroupBytes >> rs.blockShift())),
      slots_(kSlots),
      next_(first) {}

BlockPipeline::~BlockPipeline() { Finish(); }

Result<std::span<uint8_t>> BlockPipeline::NextBuffer() {
  MutexLock lock(mu_);
  mu_.Await(cv_, [&]() DM_REQUIRES(mu_) { return submitted_ - committed_ < kSlots; });
  Slot& s = slots_[submitted_ % kSlots];
  const size_t size = static_cast<size_t>(groupBlocks_ << rs_.blockShift());
  if (s.buf == nullptr) {
    s.buf.reset(new (std::nothrow) uint8_t[size]);
    bool sums = s.buf != nullptr;
    if (sums) {
      try {
        s.sums.resize(static_cast<size_t>(groupBlocks_));
      } catch (const std::bad_alloc&) {
        sums = false;
        s.buf.reset();
      }
    }
    if (!sums) {
      return {{},
              Error::Wrap(Sprintf("cannot allocate a buffer of %zu bytes", size),
                          Error::FromErrno(ENOMEM, "malloc"))};
    }
  }
  return {std::span<uint8_t>(s.buf.get(), size), Error()};
}

void BlockPipeline::checksum(Slot& s) const {
  const size_t bs = static_cast<size_t>(rs_.blockSize());
  for (int64_t i = 0; i < s.n; ++i) {
    s.sums[i] = CalcChecksum({s.buf.get() + static_cast<size_t>(i) * bs, bs}, rs_.strongHash());
  }
}

void BlockPipeline::Submit(int64_t n, int64_t lastBytes, bool final) {
  if (n <= 0) return;
  mu_.Lock();
  Slot& s = slots_[submitted_ % kSlots];
  s.first = next_;
  s.n = n;
  s.lastBytes = lastBytes;
  s.ready = false;
  s.err = Error();
  next_ = static_cast<BlockID>(next_ + n);
  const bool alone = final && submitted_ == committed_;
  ++submitted_;
  if (alone) {
    mu_.Unlock();
    s.err = RunCaught([&] { checksum(s); });
    mu_.Lock();
    s.ready = true;
    commitReady();
    mu_.Unlock();
    return;
  }
  ++tasks_;
  mu_.Unlock();
  // Nothing here throws once the piece is counted: the piece (two pointers)
  // fits the function object's own storage, Run throws nothing, and the
  // piece catches what its work throws.
  workpool::Run([this, &s] {
    // Behind a failure nothing more is written, so the digests are skipped.
    if (!Failed()) s.err = RunCaught([&] { checksum(s); });
    MutexLock lock(mu_);
    s.ready = true;
    commitReady();
    --tasks_;
    cv_.notify_all();
  });
}

void BlockPipeline::commitReady() {
  if (committing_) return;
  committing_ = true;
  const int64_t shift = rs_.blockShift();
  while (committed_ < submitted_) {
    Slot& s = slots_[committed_ % kSlots];
    if (!s.ready) break;
    if (!err_ && s.err) {
      // Its checksums could not be had: it fails with no block written.
      err_ = s.err;
    } else if (!err_) {
      // The slot stays out of the reader's reach until committed_ moves on,
      // so the engine can read it without mu_. Whatever the engine throws
      // fails the group, so that committing_ and committed_ move on.
      mu_.Unlock();
      Result<int64_t> r;
      if (Error thrown = RunCaught([&] {
            r = rs_.SubmitBlocksWithChecksums({s.buf.get(), static_cast<size_t>(s.n << shift)},
                                              s.first, {s.sums.data(), static_cast<size_t>(s.n)});
          })) {
        r = {0, thrown};
      }
      mu_.Lock();
      if (r.err) {
        // The failing block counts too, as the last one with its own length.
        err_ = r.err;
        bytes_ += (r.value << shift) + (r.value == s.n - 1 ? s.lastBytes : rs_.blockSize());
      } else {
        bytes_ += ((s.n - 1) << shift) + s.lastBytes;
      }
    }
    s.ready = false;
    ++committed_;
    cv_.notify_all();
  }
  committing_ = false;
}

bool BlockPipeline::Failed() {
  MutexLock lock(mu_);
  return static_cast<bool>(err_);
}

Result<int64_t> BlockPipeline::Finish() {
  MutexLock lock(mu_);
  mu_.Await(cv_, [&]() DM_REQUIRES(mu_) { return tasks_ == 0 && committed_ == submitted_; });
  return {bytes_, err_};
}

}  // namespace deltamend::rcksum
