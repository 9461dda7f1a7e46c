/*
 * Encodes bytes as padded base64, turning each group of three input bytes into four symbols.
 */
#include "inkord/base64.h"

#include <algorithm>
#include <string_view>

namespace zorvat::inkord {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Exact output length: each started group of three yields four characters, so empty input
  // returns an empty string.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t start = 0; start < bytes.size(); start += 3) {
    const std::size_t taken = std::min<std::size_t>(3, bytes.size() - start);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < taken ? bytes[start + k] : 0u);
    }
    // n bytes fill n + 1 symbols; the rest of the four are padding.
    for (std::size_t k = 0; k < 4; ++k) {
      // For example, bytes 0x4D 0x61 give group 0x4D6100 and taken 2. Symbols 0 to 2 are T, W and
      // E, and symbol 3 is '=', giving "TWE=".
      text += k <= taken ? alphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return text;
}

}  // namespace zorvat::inkord
