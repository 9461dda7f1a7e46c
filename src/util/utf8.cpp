/*
 * Strict UTF-8 decoding and the two scans built on it. is_valid_utf8 stops at the first character
 * decode_utf8 rejects. decode_utf8_lossy instead writes U+FFFD there and skips the bytes counted
 * by invalid_sequence_length. That count is at least one, so the loop always advances.
 */
#include "util/utf8.h"

namespace zorvat {
namespace {

// How many bytes at the start of `text` (whose first character is invalid) belong to one invalid
// sequence: the lead byte and the continuation bytes that could still have followed it.
std::size_t invalid_sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // These narrowed second-byte ranges after E0, ED, F0 and F4 exclude overlong forms, surrogates
    // and code points above U+10FFFF. E0 80 stops after one byte, so it yields two replacements.
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length && taken < text.size()) {
    const auto next = static_cast<unsigned char>(text[taken]);
    if (next < low || next > high) {
      break;
    }
    low = 0x80;
    high = 0xbf;
    ++taken;
  }
  // Matching bytes that end early still form one sequence: F0 90 80 followed by A takes three
  // bytes, giving one U+FFFD before the A.
  return taken;
}

}  // namespace

std::optional<Utf8Char> decode_utf8(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return Utf8Char{lead, 1};
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  if ((lead & 0xe0) == 0xc0) {
    // The mask checks reject continuation bytes and F8 to FF as lead bytes.
    length = 2, code_point = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code_point = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) {
      return std::nullopt;
    }
    code_point = (code_point << 6) | (next & 0x3f);
  }
  // Overlong forms fail the minimum check: C0 80 decodes to 0, which is below 0x80. ED A0 80
  // decodes to 0xD800, a surrogate.
  if (code_point < minimum || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return std::nullopt;
  }
  return Utf8Char{code_point, length};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_utf8(text);
    if (!decoded) {
      return false;
    }
    text.remove_prefix(decoded->length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    if (const auto decoded = decode_utf8(bytes)) {
      text += bytes.substr(0, decoded->length);
      bytes.remove_prefix(decoded->length);
    } else {
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(invalid_sequence_length(bytes));
    }
  }
  return text;
}

}  // namespace zorvat
