#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace zorvat {

// Standard base64 (RFC 4648 section 4) with "=" padding and no line breaks.
[[nodiscard]] std::string base64_encode(ByteView bytes);

enum class Base64Error : std::uint8_t { Length, Symbol, PadBits };

// "length is not a multiple of four", "symbol outside the alphabet or misplaced padding",
// "non-zero pad bits in the last symbol".
[[nodiscard]] std::string_view to_string(Base64Error error);

// Strict standard base64: the length is a multiple of four, padding is exactly what the data calls
// for, the pad bits of the last symbol are zero, and nothing outside the alphabet (no whitespace,
// no URL-safe symbols) is allowed.
[[nodiscard]] std::expected<Bytes, Base64Error> base64_decode(std::string_view text);

}  // namespace zorvat
