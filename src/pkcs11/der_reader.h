#pragma once

// A strict DER reader over borrowed bytes: definite lengths in their shortest form, low tag
// numbers only, and nothing accepted that a DER encoder could not have written. Every view it
// hands out points into the caller's input, which must outlive it.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace zorvat::der {

enum class Error : std::uint8_t {
  Truncated,
  HighTagNumber,
  IndefiniteLength,
  LengthNotMinimal,
  LengthTooLarge,
  UnexpectedTag,
  TrailingBytes,
  BadObjectIdentifier,
  BadInteger,
  BadBoolean,
  BadBitString,
  BadTime,
  TimeOutOfRange,
  EmptySequence,
  DuplicateSetMember,
  BadVersion,
};

[[nodiscard]] std::string_view to_string(Error error);

template <typename T>
using Result = std::expected<T, Error>;

using Tag = std::uint8_t;

namespace tag {
inline constexpr Tag Boolean = 0x01;
inline constexpr Tag Integer = 0x02;
inline constexpr Tag BitString = 0x03;
inline constexpr Tag OctetString = 0x04;
inline constexpr Tag ObjectIdentifier = 0x06;
inline constexpr Tag Utf8String = 0x0c;
inline constexpr Tag PrintableString = 0x13;
inline constexpr Tag TeletexString = 0x14;
inline constexpr Tag Ia5String = 0x16;
inline constexpr Tag UtcTime = 0x17;
inline constexpr Tag GeneralizedTime = 0x18;
inline constexpr Tag Sequence = 0x30;
inline constexpr Tag Set = 0x31;

constexpr Tag context_primitive(std::uint8_t number) { return static_cast<Tag>(0x80 | number); }
constexpr Tag context_constructed(std::uint8_t number) { return static_cast<Tag>(0xa0 | number); }
}  // namespace tag

// One encoded value: its tag, its content octets, and its whole encoding (tag, length octets and
// content), both views into the reader's input.
struct Tlv {
  Tag tag;
  ByteView content;
  ByteView encoding;
};

// Reads consecutive values from borrowed bytes. A read that fails consumes nothing.
class Reader {
public:
  explicit Reader(ByteView input) : rest_(input) {}

  [[nodiscard]] bool at_end() const { return rest_.empty(); }

  // Reads the next value, whatever its tag.
  [[nodiscard]] Result<Tlv> read_any();
  // Reads the next value and gives its content; UnexpectedTag when it carries another tag.
  [[nodiscard]] Result<ByteView> read(Tag expected);
  // Reads the next value only when it carries `expected`; none, and nothing consumed, otherwise.
  [[nodiscard]] Result<std::optional<ByteView>> read_optional(Tag expected);
  // The next value's content, checked as the functions below check it.
  [[nodiscard]] Result<ByteView> read_object_identifier();
  [[nodiscard]] Result<ByteView> read_integer();
  [[nodiscard]] Result<ByteView> read_bit_string();
  // TrailingBytes unless every byte has been read.
  [[nodiscard]] Result<void> finish() const;

private:
  ByteView rest_;
};

// The content of `input` when `input` is exactly one value carrying `expected`.
[[nodiscard]] Result<ByteView> read_single(ByteView input, Tag expected);

// OBJECT IDENTIFIER content: 3 to 39 bytes, every arc in its shortest form.
[[nodiscard]] Result<void> check_object_identifier(ByteView content);
// Dotted decimal text of content that check_object_identifier accepted. Arcs of any size print
// exactly (UUID arcs under 2.25 take 128 bits).
[[nodiscard]] std::string object_identifier_text(ByteView content);

// INTEGER content: at least one byte, in the shortest two's-complement form.
[[nodiscard]] Result<void> check_integer(ByteView content);
// BOOLEAN content: one byte, 0x00 or 0xff.
[[nodiscard]] Result<bool> parse_boolean(ByteView content);
// BIT STRING content: the count of unused bits (0 to 7, 0 when there are no bits), then the bits,
// with every unused bit zero.
[[nodiscard]] Result<void> check_bit_string(ByteView content);

// A moment in UTC between 1970-01-01T00:00:00Z and 9999-12-31T23:59:59Z, to the second.
struct DateTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;

  auto operator<=>(const DateTime&) const = default;
};

// UTCTime content: exactly "YYMMDDHHMMSSZ"; YY below 50 is 20YY, else 19YY.
[[nodiscard]] Result<DateTime> parse_utc_time(ByteView content);
// GeneralizedTime content: exactly "YYYYMMDDHHMMSSZ", no fraction and no offset.
[[nodiscard]] Result<DateTime> parse_generalized_time(ByteView content);

// "YYYY-MM-DDTHH:MM:SSZ", always 20 characters.
[[nodiscard]] std::string date_time_text(const DateTime& time);

}  // namespace zorvat::der
