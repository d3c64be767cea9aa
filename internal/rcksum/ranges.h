// The record of known blocks: sorted, disjoint, non-adjacent closed ranges
// with a running count. Blocks are only ever added.
#ifndef DELTAMEND_INTERNAL_RCKSUM_RANGES_H_
#define DELTAMEND_INTERNAL_RCKSUM_RANGES_H_

#include <cstdint>
#include <vector>

namespace deltamend::rcksum {

// A closed range of block numbers (both ends inclusive).
struct blockIDPair {
  int32_t Start = 0;
  int32_t End = 0;
  friend bool operator==(const blockIDPair&, const blockIDPair&) = default;
};

class blockRanges {
 public:
  // -1 when x is known; else the index of the first range after x.
  int64_t rangeBeforeBlock(int32_t x) const;
  bool contains(int32_t x) const { return rangeBeforeBlock(x) == -1; }
  // Marks x known; a known x changes nothing.
  void addToRanges(int32_t x);
  // The first block after x whose known-state differs from x's, or -1 when
  // x is missing and nothing after it is known.
  int32_t nextContainedAfter(int32_t x) const;
  // The missing runs within [first, last], ascending.
  std::vector<blockIDPair> missingBlocksBetween(int32_t first, int32_t last) const;

  const std::vector<blockIDPair>& ranges() const { return ranges_; }
  int64_t gotBlocks() const { return gotBlocks_; }

 private:
  std::vector<blockIDPair> ranges_;
  int64_t gotBlocks_ = 0;
};

}  // namespace deltamend::rcksum

#endif  // DELTAMEND_INTERNAL_RCKSUM_RANGES_H_
