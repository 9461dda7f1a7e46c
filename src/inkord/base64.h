#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zorvat::inkord {

// Standard base64 (RFC 4648 section 4) with "=" padding and no line breaks. The signer carries
// its own encoder because it links nothing of the helper.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace zorvat::inkord
