#include "internal/base/quote.h"

#include "internal/base/hex.h"
#include "internal/base/unicode.h"

namespace deltamend {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view raw = s.substr(0, d.width);
    s.remove_prefix(d.width);
    const char32_t r = d.rune;
    if (d.width == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace deltamend
