// Scanning of one seed stream for blocks of the target.
#ifndef DELTAMEND_INTERNAL_RCKSUM_SEED_SINK_H_
#define DELTAMEND_INTERNAL_RCKSUM_SEED_SINK_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/zeroed_buffer.h"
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
  // One pass over the buffered data: windows starting below fill - context,
  // or at the end of the stream (final) every window that starts on a data
  // byte, reaching into the zeros behind the data.
  Error scan(bool final);
  // The scan loop for seqMatches kSeq over windows starting below limit;
  // windows at tailFrom or later are also tested against the last block
  // alone (see RcksumState::checkLastBlockAlone).
  template <int kSeq>
  Error scanRange(int64_t limit, int64_t tailFrom);
  void shiftBuffer();

  RcksumState* rs_;
  int64_t context_;
  // 16 blocks of data; buf_ holds one more window of zeros behind them so
  // that the final scan can examine windows that start on the last data
  // byte even when the data fills all 16 blocks. Reserved by the first
  // ReadFrom; its pages cost memory only as seed data fills them.
  int64_t bufLen_;
  ZeroedBuffer buf_;
  // The furthest extent of buf_ ever written: bytes behind it are still zero.
  int64_t highWater_ = 0;
  int64_t pos_ = 0;
  int64_t fill_ = 0;
  RSum windowSums_[2];
  bool recalcSums_ = true;
  std::function<void(int64_t)> progressFn_;
};

}  // namespace deltamend::rcksum

#endif  // DELTAMEND_INTERNAL_RCKSUM_SEED_SINK_H_
