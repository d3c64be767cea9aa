#include "internal/base/quote.h"

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "internal/base/ascii.h"
#include "internal/base/error.h"
#include "internal/base/hex.h"
#include "internal/base/unicode.h"

namespace deltamend {
namespace {

// One conversion, its argument already taken from the list.
template <class T>
std::string formatOne(const std::string& conversion, T value) {
  return Sprintf(conversion.c_str(), value);
}

// The argument of one conversion (conversion holds it whole, the '*' widths and
// precisions already filled in), formatted as printf formats it. The
// compiler's format check at the caller makes the argument's type the one
// that the length and conversion name.
std::string takeAndFormat(const std::string& conversion, const std::string& length, char conv,
                          va_list& ap) {
  switch (conv) {
    case 'd':
    case 'i':
      if (length == "l") return formatOne(conversion, va_arg(ap, long));
      if (length == "ll" || length == "q") return formatOne(conversion, va_arg(ap, long long));
      if (length == "j") return formatOne(conversion, va_arg(ap, intmax_t));
      if (length == "z") return formatOne(conversion, va_arg(ap, ssize_t));
      if (length == "t") return formatOne(conversion, va_arg(ap, ptrdiff_t));
      return formatOne(conversion, va_arg(ap, int));  // also h and hh, promoted to int
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (length == "l") return formatOne(conversion, va_arg(ap, unsigned long));
      if (length == "ll" || length == "q")
        return formatOne(conversion, va_arg(ap, unsigned long long));
      if (length == "j") return formatOne(conversion, va_arg(ap, uintmax_t));
      if (length == "z") return formatOne(conversion, va_arg(ap, size_t));
      if (length == "t") return formatOne(conversion, va_arg(ap, ptrdiff_t));
      return formatOne(conversion, va_arg(ap, unsigned));
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (length == "L") return formatOne(conversion, va_arg(ap, long double));
      return formatOne(conversion, va_arg(ap, double));
    case 'c':
      if (length == "l") return formatOne(conversion, va_arg(ap, wint_t));
      return formatOne(conversion, va_arg(ap, int));
    case 'C':
      return formatOne(conversion, va_arg(ap, wint_t));
    case 's':
      if (length == "l") return formatOne(conversion, va_arg(ap, const wchar_t*));
      return formatOne(conversion, va_arg(ap, const char*));
    case 'S':
      return formatOne(conversion, va_arg(ap, const wchar_t*));
    case 'p':
      return formatOne(conversion, va_arg(ap, void*));
    case 'n':
      // Nothing is written, and nothing is stored: the count would be of
      // the escaped text, which is not what the caller asked for.
      (void)va_arg(ap, void*);
      return std::string();
    default:
      // Not a conversion of printf's: written as it stands, as glibc does.
      return conversion;
  }
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (IsControlASCII(c)) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(c), 2);
    } else {
      out += c;
    }
  }
  return out;
}

std::string SprintfEscaped(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintfEscaped(fmt, ap);
  va_end(ap);
  return s;
}

std::string VSprintfEscaped(const char* fmt, va_list ap) {
  // %m names errno as it was when the call began.
  const int savedErrno = errno;
  va_list args;
  va_copy(args, ap);
  std::string out;
  const char* p = fmt;
  for (;;) {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      out += p;
      break;
    }
    out.append(p, percent);
    p = percent + 1;
    if (*p == '%') {
      out += '%';
      p++;
      continue;
    }
    std::string conversion = "%";
    while (*p != '\0' && std::strchr("-+ #0'I", *p) != nullptr) conversion += *p++;
    if (*p == '*') {
      p++;
      conversion += std::to_string(va_arg(args, int));  // a negative width is the '-' flag
    } else {
      while (IsDigitASCII(*p)) conversion += *p++;
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        p++;
        // A negative precision counts as none.
        if (const int precision = va_arg(args, int); precision >= 0) {
          conversion += "." + std::to_string(precision);
        }
      } else {
        conversion += '.';
        while (IsDigitASCII(*p)) conversion += *p++;
      }
    }
    std::string length;
    while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) length += *p++;
    const char conv = *p;
    if (conv == '\0') {
      // A format cut off inside a conversion: written as it stands.
      out += conversion + length;
      break;
    }
    p++;
    conversion += length;
    conversion += conv;
    if (conv == 'm') {
      errno = savedErrno;
      out += Sprintf(conversion.c_str(), 0);
      continue;
    }
    const std::string text = takeAndFormat(conversion, length, conv, args);
    const bool inserted = conv == 's' || conv == 'c' || conv == 'S' || conv == 'C';
    out += inserted ? EscapeControls(text) : text;
  }
  va_end(args);
  return out;
}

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
