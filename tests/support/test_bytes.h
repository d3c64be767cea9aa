// Deterministic test data.
#ifndef DELTAMEND_TESTS_SUPPORT_TEST_BYTES_H_
#define DELTAMEND_TESTS_SUPPORT_TEST_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace deltamend::testing {

// n bytes that look random and differ from block to block; the same seed
// gives the same bytes.
inline std::string PseudoRandomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace deltamend::testing

#endif  // DELTAMEND_TESTS_SUPPORT_TEST_BYTES_H_
