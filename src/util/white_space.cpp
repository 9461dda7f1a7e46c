/*
 * Tests for Unicode white space and trims it from UTF-8 text. Both trims decode whole characters,
 * so multi-byte spaces such as U+00A0 are removed as well.
 */
#include "util/white_space.h"

#include "util/utf8.h"

namespace zorvat {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_end_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over continuation bytes to the last character's lead byte, and start > 0 stops at
    // the first byte. For 61 C2 A0 it lands on C2 and trims two bytes.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    const auto last = decode_utf8(text.substr(start));
    if (!last || !is_white_space(last->code_point)) {
      break;
    }
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  // decode_utf8 gives no value on empty text, which ends the loop.
  while (const auto first = decode_utf8(text)) {
    if (!is_white_space(first->code_point)) {
      break;
    }
    text.remove_prefix(first->length);
  }
  return trim_end_white_space(text);
}

}  // namespace zorvat
