#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/base/error.h"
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

TEST(EscapeControlsTest, EveryByteAlone) {
  // Exactly the C0 controls and DEL are escaped, in lower-case hex; every
  // other byte, 0x80 and above included, stays as it is.
  for (int b = 0; b < 256; b++) {
    const std::string in(1, static_cast<char>(b));
    char want[8];
    std::snprintf(want, sizeof want, "\\x%02x", b);
    EXPECT_EQ(EscapeControls(in), b < 0x20 || b == 0x7f ? std::string(want) : in) << "byte " << b;
  }
}

TEST(EscapeControlsTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"app-1.2 (x86_64).AppImage", "app-1.2 (x86_64).AppImage"},
      {"app\x1b]0;PWNED\a\x1b[2J.bin", R"(app\x1b]0;PWNED\x07\x1b[2J.bin)"},
      {"line\r\nfake: line\n", R"(line\x0d\x0afake: line\x0a)"},
      {std::string("nul\0byte", 8), R"(nul\x00byte)"},
      {"tab\tdel\x7f", R"(tab\x09del\x7f)"},
      // Text that looks like a format or an escape is no control character.
      {"100% %s %n \\x1b \\", "100% %s %n \\x1b \\"},
      // UTF-8 stays as it is, also a C1 control's encoding and invalid bytes.
      {"Käse-日本-😀", "Käse-日本-😀"},
      {"\xc2\x9b"
       "31m",
       "\xc2\x9b"
       "31m"},
      {"bad\x80\xff", "bad\x80\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
}

TEST(SprintfEscapedTest, EscapesOnlyWhatStringsInsert) {
  struct Case {
    std::string got;
    std::string want;
  };
  const wchar_t wide[] = L"w\x1b[2J";
  const Case cases[] = {
      // The format's own line breaks and carriage returns stay.
      {SprintfEscaped("Download complete: %s\n", "app\x1b]0;PWNED\a.bin"),
       "Download complete: app\\x1b]0;PWNED\\x07.bin\n"},
      {SprintfEscaped("\r%s %s\r\n", "a\rb", "c\nd"), "\ra\\x0db c\\x0ad\r\n"},
      {SprintfEscaped("[%c][%c][%lc]", '\x1b', 'x', static_cast<wint_t>(L'\a')),
       "[\\x1b][x][\\x07]"},
      {SprintfEscaped("[%ls]", wide), "[w\\x1b[2J]"},
      // A "%" in an argument is text; "%%" in the format is one "%".
      {SprintfEscaped("%s: 50%% of %s", "%s%n", "100%"), "%s%n: 50% of 100%"},
      // Width and precision, also from arguments, as printf applies them.
      {SprintfEscaped("|%-5s|%5s|%.2s|", "ab", "cd", "efg"), "|ab   |   cd|ef|"},
      {SprintfEscaped("|%*s|%*s|%.*s|%.*s|", 4, "a", -4, "b", 1, "cd", -1, "ef"),
       "|   a|b   |c|ef|"},
      {SprintfEscaped("%s", ""), ""},
      {SprintfEscaped("no conversion\n"), "no conversion\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << Quote(c.want);
}

TEST(SprintfEscapedTest, OtherConversionsAsSprintfWritesThem) {
  // Every argument after a number is taken at its own size: a mistaken
  // size would shift the string behind it.
  const char kTail[] = "tail\x1b";
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {SprintfEscaped("%d %i %hd %hhd %s", -1, 2, static_cast<short>(-3), static_cast<char>(4),
                      kTail),
       Sprintf("%d %i %hd %hhd %s", -1, 2, static_cast<short>(-3), static_cast<char>(4),
               "tail\\x1b")},
      {SprintfEscaped("%ld %lld %jd %zd %td %s", -5L, -6LL, static_cast<intmax_t>(-7),
                      static_cast<ssize_t>(-8), static_cast<ptrdiff_t>(-9), kTail),
       Sprintf("%ld %lld %jd %zd %td %s", -5L, -6LL, static_cast<intmax_t>(-7),
               static_cast<ssize_t>(-8), static_cast<ptrdiff_t>(-9), "tail\\x1b")},
      {SprintfEscaped("%u %o %x %X %lu %llx %zu %#jx %s", 1u, 8u, 255u, 255u, 2UL, 0x1234567890ULL,
                      static_cast<size_t>(3), static_cast<uintmax_t>(4), kTail),
       Sprintf("%u %o %x %X %lu %llx %zu %#jx %s", 1u, 8u, 255u, 255u, 2UL, 0x1234567890ULL,
               static_cast<size_t>(3), static_cast<uintmax_t>(4), "tail\\x1b")},
      {SprintfEscaped("%3.1fMBps %02.1f%% %e %G %a %Lf %s", 12.345, 7.0, 1e10, 0.5, 1.0, 2.5L,
                      kTail),
       Sprintf("%3.1fMBps %02.1f%% %e %G %a %Lf %s", 12.345, 7.0, 1e10, 0.5, 1.0, 2.5L,
               "tail\\x1b")},
      {SprintfEscaped("%+05d|%-6lld|% d|%'d|%*.*f %s", 42, 7LL, 3, 1000, 8, 2, 3.14159, kTail),
       Sprintf("%+05d|%-6lld|% d|%'d|%*.*f %s", 42, 7LL, 3, 1000, 8, 2, 3.14159, "tail\\x1b")},
      {SprintfEscaped("%p %s", static_cast<void*>(nullptr), kTail),
       Sprintf("%p %s", static_cast<void*>(nullptr), "tail\\x1b")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // %m shows errno as it was when the call began.
  errno = ENOENT;
  EXPECT_EQ(SprintfEscaped("open: %m (%s)", "x\ty"), "open: No such file or directory (x\\x09y)");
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
