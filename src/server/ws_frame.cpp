/*
 * Builds whole server-to-client WebSocket frames, choosing the shortest length encoding, and
 * builds the payload of a close frame.
 */
#include "server/ws_frame.h"

namespace zorvat {
namespace {

constexpr unsigned final_bit = 0x80;
constexpr std::size_t max_short_length = 125;
constexpr std::size_t max_16_bit_length = 0xffff;
constexpr char length_16_bit = 126;
constexpr char length_64_bit = 127;

// The lowest `count` bytes of `value`, most significant first.
void append_big_endian(std::string& out, std::uint64_t value, int count) {
  for (int shift = 8 * (count - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

}  // namespace

std::string server_frame(FrameOpcode opcode, std::string_view payload) {
  std::string frame;
  // Reserves room for the largest header: two bytes plus an eight-byte extended length.
  frame.reserve(2 + 8 + payload.size());
  // Final bit set, opcode in the low bits; the mask bit stays clear, since server frames are
  // unmasked.
  frame += static_cast<char>(final_bit | static_cast<unsigned>(opcode));
  // Lengths up to 125 fit in the second byte itself; a 300-byte payload instead gives 126, then
  // 0x01 0x2C.
  if (payload.size() <= max_short_length) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() <= max_16_bit_length) {
    frame += length_16_bit;
    append_big_endian(frame, payload.size(), 2);
  } else {
    frame += length_64_bit;
    append_big_endian(frame, payload.size(), 8);
  }
  frame += payload;
  return frame;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  append_big_endian(payload, code, 2);
  payload += reason;
  return payload;
}

}  // namespace zorvat
