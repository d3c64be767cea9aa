// Deterministic test data: the one generator of bytes for tests and
// benchmarks.
#ifndef DELTAMEND_TESTS_SUPPORT_TEST_BYTES_H_
#define DELTAMEND_TESTS_SUPPORT_TEST_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace deltamend::testing {

// n bytes that look random, so that no two blocks of them agree and no block
// matches another seed's bytes; the same seed always gives the same bytes.
// The bytes are the outputs of splitmix64 started from seed, eight bytes per
// output, lowest byte first, so they are the same on every platform and
// hundreds of megabytes take a fraction of a second.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  uint64_t state = seed;
  auto next = [&state] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = next();
    const size_t m = n - i < 8 ? n - i : 8;
    for (size_t k = 0; k < m; k++) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// data with its bytes from `from` up to `to` (not included) inverted: an old
// version of data that differs in that stretch and nowhere else. A stretch
// that runs past the end stops there.
inline std::string WithBytesInverted(std::string data, size_t from, size_t to) {
  for (size_t i = from; i < to && i < data.size(); i++) data[i] = static_cast<char>(~data[i]);
  return data;
}

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_TEST_BYTES_H_
