#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/unicode.h"

namespace deltamend {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"zsync", R"("zsync")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("x\0y", 3), R"("x\x00y")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Printable characters beyond ASCII stay as they are.
      {"Käse-日本-😀", "\"Käse-日本-😀\""},
      // Invalid UTF-8: a stray continuation byte, a lone lead byte, an
      // overlong form, an encoded surrogate, a value above U+10FFFF.
      {"a\x80z", R"("a\x80z")"},
      {"\xc3", R"("\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xff", R"("\xff")"},
      // A well-formed U+FFFD is a printable symbol, not an invalid byte.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Unprintable code points: no-break space, C1 control, zero-width
      // space, byte order mark, private use (BMP and plane 15), unassigned.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf0\xb0\x80\x80", "\"\xf0\xb0\x80\x80\""},  // CJK extension G is assigned
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input " << c.want;
}

TEST(UnicodeTest, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa4", U'ä', 2},
      {"\xe6\x97\xa5", U'日', 3},
      {"\xf0\x9f\x98\x80", U'😀', 4},
      {"\xe6\x97", kRuneError, 1},
      {"\xe0\x80\x80", kRuneError, 1},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},
      {"\xc3\x28", kRuneError, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.width, c.width) << Quote(c.in);
  }
}

TEST(UnicodeTest, LettersAndNumbers) {
  // Letters and numbers of every kind: decimal digits, letter numbers
  // (Roman numeral), other numbers (superscript two, vulgar fraction).
  for (char32_t r : {U'a', U'Z', U'0', U'ß', U'Ж', U'日', U'٣', U'Ⅻ', U'²', U'½', U'𝒜'}) {
    EXPECT_TRUE(IsLetterOrNumber(r)) << static_cast<uint32_t>(r);
  }
  // Marks, punctuation, symbols, spaces, controls and the replacement
  // character are neither.
  for (char32_t r :
       {U'-', U'_', U'.', U' ', U'\u0301', U'\u093E', U'€', U'\u00A0', U'\n', kRuneError}) {
    EXPECT_FALSE(IsLetterOrNumber(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace deltamend
