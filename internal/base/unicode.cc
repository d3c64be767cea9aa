/*
 * Decodes one UTF-8 code point by hand and answers the two character-class tests by binary search
 * over the included tables of code-point ranges. DecodeRune checks the lead byte, narrows the
 * allowed range of the second byte, then folds in six bits per continuation byte.
 */
#include "internal/base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace deltamend {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "internal/base/unicode_tables.inc"

// Requires each table sorted by first, with ranges that do not overlap. Example: ranges
// {0x30,0x39},{0x41,0x5A} and r = 0x40: upper_bound stops at {0x41,...}, the step back lands on
// {0x30,0x39}, and 0x40 > 0x39 gives false.
template <size_t N>
bool inTable(const CodePointRange (&table)[N], char32_t r) {
  const CodePointRange* it =
      std::upper_bound(std::begin(table), std::end(table), r,
                       [](char32_t v, const CodePointRange& range) { return v < range.first; });
  if (it == std::begin(table)) return false;
  --it;
  return r <= it->last;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  // Only the second byte's bounds depend on the lead byte; the first continuation byte is where
  // overlong forms, surrogates and values above U+10FFFF show.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Lead bytes 0xC0, 0xC1 (always overlong), lone continuation bytes 0x80 to 0xBF and 0xF5 to
    // 0xFF all land here.
    return {kRuneError, 1};
  }
  if (s.size() < need + 1) return {kRuneError, 1};
  for (size_t i = 1; i <= need; i++) {
    const auto b = static_cast<uint8_t>(s[i]);
    const uint8_t min = i == 1 ? lo : 0x80;
    const uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kRuneError, 1};
    // Example: E2 82 AC starts with r = 2, becomes 0x82, then 0x20AC, with width 3.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

bool IsLetterOrNumber(char32_t r) { return inTable(kLetterOrNumber, r); }

bool IsPrint(char32_t r) { return inTable(kPrintable, r); }

}  // namespace deltamend
