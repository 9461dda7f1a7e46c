/*
 * Percent-encodes text byte by byte, and is_unreserved decides which bytes pass through unchanged.
 */
#include "util/percent_encode.h"

namespace zorvat {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      encoded += ch;
    } else {
      encoded += '%';
      // c is unsigned, so both indexes stay in 0..15: 0x20 gives %20, and the two bytes C3 A9 give
      // %C3%A9.
      encoded += digits[c >> 4];
      encoded += digits[c & 0x0f];
    }
  }
  return encoded;
}

}  // namespace zorvat
