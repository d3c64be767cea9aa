// Lower-case hexadecimal digits, as digests and escapes are written.
#ifndef DELTAMEND_INTERNAL_BASE_HEX_H_
#define DELTAMEND_INTERNAL_BASE_HEX_H_

#include <cstdint>
#include <span>
#include <string>

namespace deltamend {

// Appends the low `digits` hex digits of v, most significant first, with
// leading zeros ("0a" for 10 in two digits).
void AppendHex(std::string& out, uint32_t v, int digits);

// Two hex digits for each byte, in order.
std::string HexEncode(std::span<const uint8_t> bytes);

}  // namespace deltamend

#endif  // DELTAMEND_INTERNAL_BASE_HEX_H_
