/*
 * Encodes and decodes standard padded base64. Encoding maps each three-byte group to four alphabet
 * symbols. Decoding looks each symbol up in an inverted table and shifts six bits at a time into
 * an accumulator, emitting a byte whenever eight bits are present.
 */
#include "util/base64.h"

#include <array>

namespace zorvat {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t invalid = 0xff;

// Every byte outside the alphabet, "=" included, maps to 0xff, so one lookup both decodes a symbol
// and rejects a foreign one.
constexpr std::array<std::uint8_t, 256> decode_table = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  // Four symbols for each started group of three bytes: 4 bytes round up to two groups and reserve
  // 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    out += alphabet[(group >> 6) & 0x3f];
    out += alphabet[group & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte 77 gives group 77<<16, whose top two six-bit fields are 19 and 16, so "TQ" followed
    // by "==".
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    out += alphabet[(group >> 6) & 0x3f];
    out += '=';
  }
  return out;
}

std::string_view to_string(Base64Error error) {
  switch (error) {
    case Base64Error::Length:
      return "length is not a multiple of four";
    case Base64Error::Symbol:
      return "symbol outside the alphabet or misplaced padding";
    case Base64Error::PadBits:
      return "non-zero pad bits in the last symbol";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown base64 error";
}

std::expected<Bytes, Base64Error> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(Base64Error::Length);
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // The length check guarantees at least four characters here, so text.size() - 2 is in range.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t data_symbols = text.size() - padding;

  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_symbols; ++i) {
    const std::uint8_t value = decode_table[static_cast<unsigned char>(text[i])];
    if (value == invalid) {
      return std::unexpected(Base64Error::Symbol);  // also a "=" before the final padding
    }
    accumulator = (accumulator << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Decoding "TQ": after T (19) and Q (16) the accumulator holds 1232 in 12 bits; the byte is
      // 1232>>4 = 77, and the 4 low bits left over are 0.
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  // Leftover bits are the pad bits of the last symbol; canonical text has them all zero.
  if (accumulator != 0) {
    return std::unexpected(Base64Error::PadBits);
  }
  return out;
}

}  // namespace zorvat
