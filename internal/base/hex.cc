/*
 * Turns numbers into lower-case hex by taking four bits at a time from the top, and encodes bytes
 * on top of that.
 */
#include "internal/base/hex.h"

namespace deltamend {

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) AppendHex(out, b, 2);
  return out;
}

}  // namespace deltamend
