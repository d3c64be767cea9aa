// Bit filters of the weak-sum index: bit i lives in word i / 64 at bit
// i % 64, the layout of a little-endian byte array read a word at a time.
#ifndef DELTAMEND_INTERNAL_RCKSUM_FILTER_BITS_H_
#define DELTAMEND_INTERNAL_RCKSUM_FILTER_BITS_H_

#include <cstdint>

namespace deltamend::rcksum {

inline void setBit(uint64_t* filter, uint32_t bit) {
  filter[bit >> 6] |= uint64_t{1} << (bit & 63);
}

inline bool hasBit(const uint64_t* filter, uint32_t bit) {
  return (filter[bit >> 6] >> (bit & 63)) & 1;
}

}  // namespace deltamend::rcksum

#endif  // DELTAMEND_INTERNAL_RCKSUM_FILTER_BITS_H_
