// ASCII character classes, and text compared the way protocols compare names
// and hex digits: only the ASCII letters fold, whatever locale the host
// process has set.
#ifndef DELTAMEND_INTERNAL_BASE_ASCII_H_
#define DELTAMEND_INTERNAL_BASE_ASCII_H_

#include <string_view>

namespace deltamend {

inline char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool IsDigitASCII(char c) { return c >= '0' && c <= '9'; }

// The control characters: bytes 0x00 to 0x1F and 0x7F (DEL).
inline bool IsControlASCII(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// True when a and b are equal once ASCII upper case is folded to lower case.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_ASCII_H_
