/*
 * Converts a path's native bytes to display text. Each valid UTF-8 character is copied, and each
 * undecodable byte is replaced on its own, so the truncated F0 90 80 gives three U+FFFD.
 */
#include "util/path_text.h"

#include "util/utf8.h"

namespace zorvat {

std::string path_text(const std::filesystem::path& path) {
  const std::string_view bytes = path.native();
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (const auto decoded = decode_utf8(bytes.substr(at))) {
      text += bytes.substr(at, decoded->length);
      at += decoded->length;
    } else {
      text += "\xEF\xBF\xBD";
      ++at;
    }
  }
  return text;
}

}  // namespace zorvat
