// Scanning of seed data for blocks of the target.
#ifndef DELTAMEND_INTERNAL_RCKSUM_SEED_SINK_H_
#define DELTAMEND_INTERNAL_RCKSUM_SEED_SINK_H_

#include <cstdint>
#include <functional>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/rcksum/rcksum.h"

namespace deltamend::rcksum {

// How one seed is scanned: threads and chunk size of a file scan (0: the
// defaults), the data bytes of each scanner's buffer, and how many bytes a
// scanner of a file scan gets on between two reports of its progress (0:
// the default, a 1024th of the file but at least 16 KiB).
struct SeedScanPlan {
  int threads = 1;
  int64_t chunkBytes = 0;
  int64_t bufferBytes = 0;  // data bytes; the buffer holds one window more
  int64_t reportBytes = 0;
};

// Works out a plan within kSeedScanBudget for all scanners together: each
// buffer holds at least one block more than a window and one window of
// zeros behind it, and the threads are as many as wanted (0: min(cores, 8))
// that fit. preferredBuffer is the data length a scanner should have when
// the budget allows. A block size whose one buffer would exceed the budget
// is refused with "block size %d needs more than the seed scan's memory
// budget of 64 MiB".
Result<SeedScanPlan> PlanSeedScan(int64_t blockSize, int64_t seqMatches, int wantThreads,
                                  int64_t preferredBuffer);

// Slides a window of seqMatches blocks over seed data, looks each position
// up in the engine's index, confirms candidates by strong checksum and
// writes matching blocks into the working file. One sink per seed; the
// engine must not take downloaded blocks (SubmitBlocks) while it runs.
//
// A single pass (ReadFrom) examines every window position from the start
// of the stream on. After a match it moves on by one block (with
// seqMatches 2 the matched window's second block heads the next window, so
// a run of target blocks is found whole wherever the scan entered it), and
// at the end of the stream it examines the windows that reach into zeros
// behind the data (a short last block is matched as its zero-padded
// checksums describe it).
//
// A file scan (ReadFile) cuts a regular file into chunks that several
// threads scan at once. The threads are independent single passes: each
// starts at its chunk's first byte with fresh sums and examines the window
// positions of its chunk, reading up to one window past the chunk's end, so
// a window that lies across a boundary is examined like any other. What it
// guarantees compared with a single pass over the same file:
//  - every window position of the file is examined, except positions less
//    than one block behind a position that matched (the step after a
//    match), exactly as in a single pass; only where a single pass's step
//    crosses a chunk boundary does the next chunk examine positions that
//    the single pass skipped;
//  - so in seed data that does not repeat itself within a window (every
//    match sits where a target block lies, as in compressed or encrypted
//    content) it finds the same blocks as a single pass, at and around
//    chunk boundaries as anywhere else, for seqMatches 1 and 2: a window of
//    two blocks is matched only when both blocks match, and at the end of
//    the file the last block alone;
//  - in data that repeats within a window, where windows match at
//    overlapping positions, the blocks found near a boundary may differ
//    from a single pass's in either direction; every block written is
//    still verified by its strong checksums;
//  - every block is written once, by the scanner that claimed it first; a
//    block known already is not written again. The counters add up over
//    all threads; a match that a single pass skipped counts too.
class SeedSink {
 public:
  // Use RcksumState::NewSeedSink. The engine must be prepared and have its
  // working file set; it must outlive the sink.
  SeedSink(RcksumState* rs, std::function<void(int64_t)> progress);

  // Reads r to its end on the calling thread, scanning as data arrives.
  // Returns the bytes read and no error at a normal end of stream, else the
  // first error. The progress callback gets the running total after every
  // read without error (after that read's scan when it filled the buffer)
  // and once more after the final scan, even when that scan failed.
  Result<int64_t> ReadFrom(Reader& r);

  // Reads f from its current offset to its end. A regular file is scanned
  // by plan.threads threads in chunks (see above; an empty plan takes the
  // defaults), other files as ReadFrom. The progress callback runs on the
  // calling thread, while the threads scan, with the bytes of the file
  // scanned so far: bytes whose window positions are all examined and whose
  // matched blocks are all written, so that the blocks known follow the
  // count closely. The count only grows, and by small steps: at most a
  // 256th of the file, or one scanner's report step (plan.reportBytes) and
  // a window, at a time. For that the threads wait for the callback when
  // they get further ahead, so a slow callback slows the scan. The total
  // comes once more, after the threads have ended, when no error occurred.
  Result<int64_t> ReadFile(File& f, SeedScanPlan plan = {0, 0, 0, 0});

 private:
  RcksumState* rs_;
  std::function<void(int64_t)> progressFn_;
};

}  // namespace deltamend::rcksum

#endif  // DELTAMEND_INTERNAL_RCKSUM_SEED_SINK_H_
