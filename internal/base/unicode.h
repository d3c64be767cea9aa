// UTF-8 decoding and the two character classes the library needs, without a
// Unicode library: a letter-or-number test and a printable test.
#ifndef DELTAMEND_INTERNAL_BASE_UNICODE_H_
#define DELTAMEND_INTERNAL_BASE_UNICODE_H_

#include <cstddef>
#include <string_view>

namespace deltamend {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune = 0;
  size_t width = 0;  // bytes taken; 0 only for empty input
};

// Decodes the first code point of s. Bytes that do not start a well-formed
// UTF-8 sequence (overlong forms, surrogates, values above U+10FFFF, a
// sequence cut short) give kRuneError with width 1, so every invalid byte is
// seen on its own.
DecodedRune DecodeRune(std::string_view s);

// Unicode general category L (letters) or N (numbers).
bool IsLetterOrNumber(char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_UNICODE_H_
