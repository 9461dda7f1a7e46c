/*
 * Each byte becomes two lowercase hex digits, high nibble first: 0xa5 gives "a5".
 */
#include "util/hex.h"

namespace zorvat {

std::string hex_lower(ByteView bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

}  // namespace zorvat
