#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace zorvat {

// Standard base64 (RFC 4648 section 4) with "=" padding and no line breaks.
[[nodiscard]] std::string base64_encode(ByteView bytes);

// Strict standard base64: the length is a multiple of four, padding is exactly what the data calls
// for, the pad bits of the last symbol are zero, and nothing outside the alphabet (no whitespace,
// no URL-safe symbols) is allowed. Any other text gives no value.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace zorvat
