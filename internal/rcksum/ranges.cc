#include "internal/rcksum/ranges.h"

namespace deltamend::rcksum {

int64_t blockRanges::rangeBeforeBlock(int32_t x) const {
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(ranges_.size()) - 1;
  while (lo <= hi) {
    int64_t mid = (lo + hi) / 2;
    const blockIDPair& r = ranges_[mid];
    if (r.End < x) {
      lo = mid + 1;
    } else if (r.Start > x) {
      hi = mid - 1;
    } else {
      return -1;
    }
  }
  return lo;
}

void blockRanges::addToRanges(int32_t x) {
  int64_t r = rangeBeforeBlock(x);
  if (r == -1) return;
  gotBlocks_++;
  const int64_t n = static_cast<int64_t>(ranges_.size());
  // x - 1 and x + 1 are compared as 64-bit values so that block 0 and the
  // largest block number do not wrap.
  const bool joinsBefore = r > 0 && ranges_[r - 1].End == int64_t{x} - 1;
  const bool joinsAfter = r < n && ranges_[r].Start == int64_t{x} + 1;
  if (joinsBefore && joinsAfter) {
    ranges_[r - 1].End = ranges_[r].End;
    ranges_.erase(ranges_.begin() + r);
  } else if (joinsBefore) {
    ranges_[r - 1].End = x;
  } else if (joinsAfter) {
    ranges_[r].Start = x;
  } else {
    ranges_.insert(ranges_.begin() + r, blockIDPair{x, x});
  }
}

int32_t blockRanges::nextContainedAfter(int32_t x) const {
  int64_t r = rangeBeforeBlock(x);
  if (r == -1) {
    // x is known: find its range again (rangeBeforeBlock gives no index for a
    // hit) and return the first block behind it.
    int64_t lo = 0;
    int64_t hi = static_cast<int64_t>(ranges_.size()) - 1;
    while (lo < hi) {
      int64_t mid = (lo + hi) / 2;
      if (ranges_[mid].End < x) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return ranges_[lo].End + 1;
  }
  if (r < static_cast<int64_t>(ranges_.size())) return ranges_[r].Start;
  return -1;
}

std::vector<blockIDPair> blockRanges::missingBlocksBetween(int32_t first, int32_t last) const {
  std::vector<blockIDPair> out;
  if (last < first) return out;
  int64_t f = first < 0 ? 0 : first;
  for (const blockIDPair& r : ranges_) {
    if (r.Start > last) break;
    if (f < r.Start) out.push_back({static_cast<int32_t>(f), r.Start - 1});
    if (f <= r.End) f = int64_t{r.End} + 1;
  }
  if (f <= last) out.push_back({static_cast<int32_t>(f), last});
  return out;
}

}  // namespace deltamend::rcksum
