#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvat {

struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // bytes taken from the input, 1 to 4
};

// Decodes the first character of `text` as strict UTF-8 (shortest form, no surrogates, at most
// U+10FFFF). No value for an empty text or an invalid sequence.
[[nodiscard]] std::optional<Utf8Char> decode_utf8(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text, each maximal invalid sequence (Unicode's recommended practice) replaced by
// one U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace zorvat
