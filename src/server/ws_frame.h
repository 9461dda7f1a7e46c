#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvat {

enum class FrameOpcode : std::uint8_t { Text = 0x1, Close = 0x8 };

// One whole WebSocket frame as a server sends it (final, unmasked), header and payload in one
// buffer: the TLS layer then puts a reply of up to 16 KiB into one record and one send. The
// WebSocket layer's own writer hands over the header and the payload as separate pieces, which
// TLS sends as records of at most 8 KiB.
[[nodiscard]] std::string server_frame(FrameOpcode opcode, std::string_view payload);

// The payload of a close frame: the status code in network order, then the reason.
[[nodiscard]] std::string close_payload(std::uint16_t code, std::string_view reason);

}  // namespace zorvat
