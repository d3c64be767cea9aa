// Verification of a stream of downloaded blocks on the shared workers. The
// caller reads groups of blocks into the pipeline's buffers while the groups
// before are checksummed in parallel; the groups then go to the engine in
// stream order, so a block behind one that failed is never written. Its
// buffers are bounded whatever the block size: 8 groups of at most
// kGroupBytes (2 MiB) per stream; larger blocks are not for the pipeline.
#ifndef DELTAMEND_INTERNAL_RCKSUM_BLOCK_PIPELINE_H_
#define DELTAMEND_INTERNAL_RCKSUM_BLOCK_PIPELINE_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/rcksum/rcksum.h"

namespace deltamend::rcksum {

class BlockPipeline {
 public:
  // Bytes of one group; blocks larger than this are not for the pipeline.
  static constexpr int64_t kGroupBytes = 256 * 1024;

  // Blocks from first upward, into rs (block size at most kGroupBytes).
  BlockPipeline(RcksumState& rs, BlockID first);
  // Waits for the work handed out.
  ~BlockPipeline();
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // A buffer for the next group, a whole number of blocks long; it holds
  // whatever an earlier group left in it. Waits while every buffer is in use.
  Result<std::span<uint8_t>> NextBuffer();
  // Hands in the first n blocks of the buffer that NextBuffer gave last, as
  // the blocks behind those handed in before. The last of them counts
  // lastBytes bytes (fewer than a block when it was filled up with zeros).
  // final: nothing follows, so when nothing is pending the group is checked
  // on the calling thread, as a short stream is best served. A group whose
  // check or commit throws (a shortage) fails as a mismatch does, with the
  // exception's error, and leaves the pipeline's counts as they would be.
  void Submit(int64_t n, int64_t lastBytes, bool final);
  // Whether a block handed in has failed so far; does not wait.
  bool Failed();
  // Waits until every block handed in has been dealt with. The bytes counted
  // for the blocks handed in up to and including the first that failed, and
  // that failure (a mismatch or a failed write, as the engine reports it).
  Result<int64_t> Finish();

 private:
  struct Slot {
    // Heap memory, not fresh pages: a stream of one short range (most of
    // them) would otherwise map, fault in and unmap a group for every
    // request, and each unmapping interrupts every thread of the process.
    std::unique_ptr<uint8_t[]> buf;
    std::vector<StrongChecksum> sums;
    BlockID first = 0;
    int64_t n = 0;
    int64_t lastBytes = 0;
    bool ready = false;  // checksummed, not yet given to the engine
    Error err;           // the checksums could not be worked out
  };

  void checksum(Slot& s) const;
  // Gives the ready groups to the engine in order, unless another thread is
  // doing so already (it then takes the new ones too). Lets go of mu_ while
  // the engine takes a group.
  void commitReady() DM_REQUIRES(mu_);

  RcksumState& rs_;
  const int64_t groupBlocks_;

  Mutex mu_;
  std::condition_variable cv_;  // a group committed, a task ended
  // A ring: group k uses slot k % size. A slot belongs to the reader from
  // NextBuffer to Submit, then to whoever checksums it, then to the one
  // thread that commits; so its contents are not guarded by mu_.
  std::vector<Slot> slots_;
  BlockID next_ DM_GUARDED_BY(mu_);            // the block the next group starts with
  uint64_t submitted_ DM_GUARDED_BY(mu_) = 0;  // groups handed in
  uint64_t committed_ DM_GUARDED_BY(mu_) = 0;  // groups given to the engine (or dropped)
  bool committing_ DM_GUARDED_BY(mu_) = false;
  int tasks_ DM_GUARDED_BY(mu_) = 0;  // work handed to the workers and not yet ended
  int64_t bytes_ DM_GUARDED_BY(mu_) = 0;
  Error err_ DM_GUARDED_BY(mu_);
};

}  // namespace deltamend::rcksum

#endif  // DELTAMEND_INTERNAL_RCKSUM_BLOCK_PIPELINE_H_
