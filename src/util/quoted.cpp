/*
 * Produces the double-quoted log form by decoding one UTF-8 character at a time and choosing an
 * escape for each code point.
 */
#include "util/quoted.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace zorvat {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = decode_utf8(text.substr(i));
    if (!decoded) {
      // Each undecodable byte is escaped alone in upper-case hex, so 0xFF becomes \xFF, and the
      // scan resumes at the next byte.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t c = decoded->code_point;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out += text.substr(i, decoded->length);
        }
    }
    i += decoded->length;
  }
  out += '"';
  return out;
}

}  // namespace zorvat
