// Deterministic test data: the one generator of bytes for tests and
// benchmarks.
#ifndef DELTAMEND_TESTS_SUPPORT_TEST_BYTES_H_
#define DELTAMEND_TESTS_SUPPORT_TEST_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace deltamend::testing {

// n bytes that look random, so that no two blocks of them agree and no block
// matches another seed's bytes; the same seed always gives the same bytes.
// Byte i is the low byte of the i-th output of std::mt19937 seeded with seed,
// which the standard fixes, so the bytes are the same on every platform.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_TEST_BYTES_H_
