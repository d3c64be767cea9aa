#include "internal/rcksum/prefix_digest.h"

#include <algorithm>
#include <vector>

#include "internal/base/caught.h"
#include "internal/base/thread.h"

namespace deltamend::rcksum {

namespace {

// Read and hashed in pieces of this size: small enough to stay in the
// cache between the copy out of the file and the digest, large enough for
// few reads.
constexpr int64_t kPieceBytes = 256 * 1024;

}  // namespace

PrefixDigest::PrefixDigest(const File& file, uint64_t digestId, int64_t blockSize, int64_t length)
    : file_(file), digestId_(digestId), blockSize_(blockSize), length_(length), hasher_(digestId) {}

PrefixDigest::~PrefixDigest() { Stop(); }

void PrefixDigest::Advance(int64_t blocks) {
  const int64_t bytes = std::min(length_, blocks * blockSize_);
  MutexLock lock(mu_);
  if (bytes <= knownBytes_ || stop_) return;
  knownBytes_ = bytes;
  if (!started_) {
    // The thread starts with the first known bytes: a transfer that never
    // gets any costs none.
    started_ = true;
    // Without a thread the caller of TakeHasher hashes the whole file; so
    // does it after the thread failed in any way, a shortage included.
    TryStartThread("dm-digest", thread_, [this] {
      if (RunCaught([this] { run(); })) failed_ = true;
    });
  }
  cv_.notify_one();
}

void PrefixDigest::Invalidate() {
  MutexLock lock(mu_);
  invalid_ = true;
  cv_.notify_one();
}

void PrefixDigest::Stop() {
  std::thread t;
  {
    MutexLock lock(mu_);
    stop_ = true;
    cv_.notify_one();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

digest::Hasher PrefixDigest::TakeHasher() {
  Stop();
  // The thread has ended: its fields are the caller's now.
  bool invalid = false;
  {
    MutexLock lock(mu_);
    invalid = invalid_;
  }
  if (invalid || failed_) {
    // What was hashed may not be what the file holds: start over.
    hashedBytes_ = 0;
    return digest::Hasher(digestId_);
  }
  return hasher_;
}

void PrefixDigest::run() {
  std::vector<uint8_t> buf;
  for (;;) {
    int64_t upTo = 0;
    {
      MutexLock lock(mu_);
      mu_.Await(cv_,
                [&]() DM_REQUIRES(mu_) { return stop_ || invalid_ || knownBytes_ > hashedBytes_; });
      if (stop_ || invalid_) return;
      upTo = knownBytes_;
    }
    // No memory for the piece throws: the thread's body then marks it failed.
    if (buf.empty()) buf.resize(static_cast<size_t>(kPieceBytes));
    while (hashedBytes_ < upTo) {
      const size_t want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(buf.size()), upTo - hashedBytes_));
      for (size_t got = 0; got < want;) {
        const ReadResult r =
            file_.ReadAt({buf.data() + got, want - got}, hashedBytes_ + static_cast<int64_t>(got));
        if (r.err) {
          // A failed or short read: the caller reads the file itself and
          // reports what it meets.
          failed_ = true;
          return;
        }
        got += r.n;
      }
      hasher_.Update({buf.data(), want});
      hashedBytes_ += static_cast<int64_t>(want);
      MutexLock lock(mu_);
      if (stop_ || invalid_) return;
    }
  }
}

}  // namespace deltamend::rcksum
