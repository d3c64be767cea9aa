// The whole-file digest of a working file, worked out while the file is
// still being filled.
//
// Blocks reach the working file in any order, but the digest runs from the
// first byte to the last. A PrefixDigest hashes, on a thread of its own, the
// part of the file that is known contiguously from its start, as it grows,
// reading the bytes back from the file (not from the writer's buffers), so
// that what is hashed is what the file holds. At the end only the rest is
// left to hash. This relies on known blocks not being written again; a
// writer that does so says so (Invalidate), and the digest then starts over
// from the file's start when it is finished.
#ifndef DELTAMEND_INTERNAL_RCKSUM_PREFIX_DIGEST_H_
#define DELTAMEND_INTERNAL_RCKSUM_PREFIX_DIGEST_H_

#include <condition_variable>
#include <cstdint>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/mutex.h"
#include "internal/digest/digest.h"

namespace deltamend::rcksum {

class PrefixDigest {
 public:
  // Hashes the first length bytes of file under the digest id (which must
  // be available), in blocks of blockSize, on a thread that starts with the
  // first Advance. When no thread can be had, the caller hashes it all.
  PrefixDigest(const File& file, uint64_t digestId, int64_t blockSize, int64_t length);
  // Stops and joins the thread.
  ~PrefixDigest();
  PrefixDigest(const PrefixDigest&) = delete;
  PrefixDigest& operator=(const PrefixDigest&) = delete;

  // The first blocks blocks of the file are written and stay as they are.
  // Any thread; a smaller count than before changes nothing.
  void Advance(int64_t blocks) DM_EXCLUDES(mu_);
  // Bytes hashed so far may no longer be what the file holds.
  void Invalidate() DM_EXCLUDES(mu_);
  // Stops and joins the thread; nothing is hashed in the background after
  // (a later Advance starts nothing). A second call does nothing.
  void Stop() DM_EXCLUDES(mu_);

  // Stops the thread and gives the hasher holding the digest of the first
  // hashed() bytes, for the caller to feed the rest of the file into (a
  // copy: a second call gives the same).
  digest::Hasher TakeHasher();
  // After TakeHasher: the bytes of the file's start that its hasher holds.
  int64_t hashed() const { return hashedBytes_; }

 private:
  void run() DM_EXCLUDES(mu_);

  const File& file_;
  const uint64_t digestId_;
  const int64_t blockSize_;
  const int64_t length_;
  // Owned by the thread while it runs, by the caller after Stop.
  digest::Hasher hasher_;
  int64_t hashedBytes_ = 0;
  bool failed_ = false;  // a read or the thread failed: the caller starts over

  Mutex mu_;
  std::condition_variable cv_;
  int64_t knownBytes_ DM_GUARDED_BY(mu_) = 0;
  bool stop_ DM_GUARDED_BY(mu_) = false;
  bool invalid_ DM_GUARDED_BY(mu_) = false;
  bool started_ DM_GUARDED_BY(mu_) = false;
  std::thread thread_ DM_GUARDED_BY(mu_);
};

}  // namespace deltamend::rcksum

#endif  // DELTAMEND_INTERNAL_RCKSUM_PREFIX_DIGEST_H_
