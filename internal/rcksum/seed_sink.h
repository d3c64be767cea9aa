// Scanning of one seed stream for blocks of the target.
#ifndef DELTAMEND_INTERNAL_RCKSUM_SEED_SINK_H_
#define DELTAMEND_INTERNAL_RCKSUM_SEED_SINK_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/rcksum/rcksum.h"

namespace deltamend::rcksum {

// Slides a window of seqMatches blocks over one seed stream, looks each
// position up in the engine's index, confirms candidates by strong checksum
// and writes matching blocks into the working file. One sink per stream; it
// takes no lock and must not run while anything else uses the engine.
class SeedSink {
 public:
  // Use RcksumState::NewSeedSink. The engine must be prepared and have its
  // working file set; it must outlive the sink.
  SeedSink(RcksumState* rs, std::function<void(int64_t)> progress);

  // Reads r to its end, scanning as data arrives. Returns the bytes read and
  // no error at a normal end of stream, else the first error.
  Result<int64_t> ReadFrom(Reader& r);

 private:
  Error scan(bool final);
  void shiftBuffer();

  RcksumState* rs_;
  int64_t context_;
  std::vector<uint8_t> buf_;
  int64_t pos_ = 0;
  int64_t fill_ = 0;
  RSum windowSums_[2];
  bool recalcSums_ = true;
  std::function<void(int64_t)> progressFn_;
};

}  // namespace deltamend::rcksum

#endif  // DELTAMEND_INTERNAL_RCKSUM_SEED_SINK_H_
