/*
 * Parses DER one tag-length-value header at a time and checks the content of a few primitive types
 * strictly. Reader::read_any decodes a single header and splits off its value. read, read_optional
 * and the checked reads are built on it, and the checked reads commit their progress only after
 * the content passes its check. The free functions validate OBJECT IDENTIFIER, INTEGER, BOOLEAN
 * and BIT STRING contents and parse both time forms into DateTime. object_identifier_text prints
 * arcs of any size through a base-10^9 accumulator.
 */
#include "pkcs11/der_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace zorvat::der {

std::string_view to_string(Error error) {
  switch (error) {
    case Error::Truncated: return "value runs past the end of its input";
    case Error::HighTagNumber: return "tag number above 30";
    case Error::IndefiniteLength: return "indefinite length";
    case Error::LengthNotMinimal: return "length not in its shortest form";
    case Error::LengthTooLarge: return "length of more than four octets";
    case Error::UnexpectedTag: return "unexpected tag";
    case Error::TrailingBytes: return "bytes after the end of a value";
    case Error::BadObjectIdentifier: return "malformed object identifier";
    case Error::BadInteger: return "malformed integer";
    case Error::BadBoolean: return "malformed boolean";
    case Error::BadBitString: return "malformed bit string";
    case Error::BadTime: return "time not in the form YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ";
    case Error::TimeOutOfRange: return "time not a valid moment from 1970 to 9999";
    case Error::EmptySequence: return "empty sequence or set where one element is required";
    case Error::DuplicateSetMember: return "the same element twice in a set";
    case Error::BadVersion: return "unsupported or explicitly encoded default version";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown DER error";
}

Result<Tlv> Reader::read_any() {
  if (rest_.empty()) {
    return std::unexpected(Error::Truncated);
  }
  const Tag tag = rest_[0];
  // All five low bits set introduces a multi-byte tag number; refusing it keeps every tag to one
  // byte.
  if ((tag & 0x1f) == 0x1f) {
    return std::unexpected(Error::HighTagNumber);
  }
  if (rest_.size() < 2) {
    return std::unexpected(Error::Truncated);
  }
  std::size_t header = 2;
  std::size_t length = rest_[1];
  // A lone 0x80 is the indefinite-length form, which DER forbids.
  if (length == 0x80) {
    return std::unexpected(Error::IndefiniteLength);
  }
  // Long form: the low seven bits count the length octets that follow; 0x82 0x01 0x00 gives length
  // 256 with a four-byte header.
  if (length > 0x80) {
    const std::size_t octets = length & 0x7f;
    // At most four octets, so the shifts below build the length without overflowing std::size_t.
    if (octets > 4) {
      return std::unexpected(Error::LengthTooLarge);
    }
    // Cannot underflow, since rest_ holds at least the two bytes of `header` here.
    if (rest_.size() - header < octets) {
      return std::unexpected(Error::Truncated);
    }
    // A leading zero octet means fewer octets would have done.
    if (rest_[header] == 0) {
      return std::unexpected(Error::LengthNotMinimal);
    }
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) {
      length = (length << 8) | rest_[header + i];
    }
    // A length below 128 belongs in the short form: 0x81 0x7f is refused, while 0x81 0x80 is
    // accepted.
    if (length < 0x80) {
      return std::unexpected(Error::LengthNotMinimal);
    }
    header += octets;
  }
  // Once this passes, the subspan and first calls below stay within rest_.
  if (rest_.size() - header < length) {
    return std::unexpected(Error::Truncated);
  }
  const Tlv tlv{tag, rest_.subspan(header, length), rest_.first(header + length)};
  rest_ = rest_.subspan(header + length);
  return tlv;
}

Result<ByteView> Reader::read(Tag expected) {
  // The tag is compared before read_any, so empty input reports Truncated rather than
  // UnexpectedTag.
  if (!rest_.empty() && rest_[0] != expected) {
    return std::unexpected(Error::UnexpectedTag);
  }
  const auto tlv = read_any();
  if (!tlv) {
    return std::unexpected(tlv.error());
  }
  return tlv->content;
}

Result<std::optional<ByteView>> Reader::read_optional(Tag expected) {
  // A value with the expected tag is still read in full, so a malformed one is an error and not a
  // none.
  if (rest_.empty() || rest_[0] != expected) {
    return std::optional<ByteView>{};
  }
  const auto content = read(expected);
  if (!content) {
    return std::unexpected(content.error());
  }
  return std::optional<ByteView>{*content};
}

namespace {

Result<ByteView> read_checked(Reader& reader, Tag expected, Result<void> (*check)(ByteView)) {
  // Works on a copy, so content that fails its check leaves the caller's reader where it was.
  Reader attempt = reader;
  const auto content = attempt.read(expected);
  if (!content) {
    return content;
  }
  if (const auto checked = check(*content); !checked) {
    return std::unexpected(checked.error());
  }
  reader = attempt;
  return content;
}

}  // namespace

Result<ByteView> Reader::read_object_identifier() {
  return read_checked(*this, tag::ObjectIdentifier, check_object_identifier);
}

Result<ByteView> Reader::read_integer() { return read_checked(*this, tag::Integer, check_integer); }

Result<ByteView> Reader::read_bit_string() { return read_checked(*this, tag::BitString, check_bit_string); }

Result<void> Reader::finish() const {
  if (!rest_.empty()) {
    return std::unexpected(Error::TrailingBytes);
  }
  return {};
}

Result<ByteView> read_single(ByteView input, Tag expected) {
  Reader reader(input);
  const auto content = reader.read(expected);
  if (!content) {
    return std::unexpected(content.error());
  }
  if (const auto end = reader.finish(); !end) {
    return std::unexpected(end.error());
  }
  return *content;
}

Result<void> check_object_identifier(ByteView content) {
  if (content.size() < 3 || content.size() > 39) {
    return std::unexpected(Error::BadObjectIdentifier);
  }
  bool arc_start = true;
  // Each arc ends at a byte whose high bit is clear, and the next byte starts a new arc.
  for (const std::uint8_t byte : content) {
    // A leading 0x80 would be a zero digit in front of the arc.
    if (arc_start && byte == 0x80) {
      return std::unexpected(Error::BadObjectIdentifier);
    }
    arc_start = (byte & 0x80) == 0;
  }
  // A final byte with its high bit set leaves an arc unfinished.
  if (!arc_start) {
    return std::unexpected(Error::BadObjectIdentifier);
  }
  return {};
}

namespace {

// An unsigned number of any size in base 10^9 digits, least significant first; arcs are built
// from their base-128 digits and printed in decimal.
class BigArc {
public:
  void push_base128_digit(std::uint8_t digit) {
    // Multiplies the whole number by 128 and adds the digit, carrying across limbs; a limb below
    // 10^9 times 128 plus the carry fits easily in 64 bits.
    std::uint64_t carry = digit;
    for (auto& limb : limbs_) {
      const std::uint64_t value = std::uint64_t{limb} * 128 + carry;
      limb = static_cast<std::uint32_t>(value % base);
      carry = value / base;
    }
    if (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry));
    }
  }

  [[nodiscard]] bool below(std::uint32_t small) const {
    // No limbs means zero.
    return limbs_.empty() || (limbs_.size() == 1 && limbs_[0] < small);
  }

  // Only called when the number is at least `small`.
  void subtract(std::uint32_t small) {
    // Only the lowest limb takes `small`; each later limb can only lose a borrow of 1.
    std::uint32_t borrow = small;
    for (auto& limb : limbs_) {
      if (limb >= borrow) {
        limb -= borrow;
        break;
      }
      limb = static_cast<std::uint32_t>(limb + base - borrow);
      borrow = 1;
    }
    // High zero limbs are dropped, so below() and append_decimal always see the shortest form.
    while (!limbs_.empty() && limbs_.back() == 0) {
      limbs_.pop_back();
    }
  }

  [[nodiscard]] std::uint32_t small_value() const { return limbs_.empty() ? 0 : limbs_[0]; }

  void append_decimal(std::string& out) const {
    if (limbs_.empty()) {
      out += '0';
      return;
    }
    // The top limb prints unpadded and each lower limb is padded to nine digits: limbs {5, 1}
    // print "1000000005".
    out += fmt::format("{}", limbs_.back());
    for (auto limb = limbs_.rbegin() + 1; limb != limbs_.rend(); ++limb) {
      out += fmt::format("{:09}", *limb);
    }
  }

private:
  static constexpr std::uint64_t base = 1'000'000'000;
  std::vector<std::uint32_t> limbs_;
};

}  // namespace

std::string object_identifier_text(ByteView content) {
  std::string out;
  bool first_arc = true;
  BigArc arc;
  for (const std::uint8_t byte : content) {
    arc.push_base128_digit(byte & 0x7f);
    if ((byte & 0x80) != 0) {
      continue;
    }
    if (first_arc) {
      // The first subidentifier holds the first two arcs as 40 * first + second.
      const std::uint32_t top = arc.below(40) ? 0 : arc.below(80) ? 1 : 2;
      arc.subtract(top * 40);
      out += fmt::format("{}.", top);
      first_arc = false;
    } else {
      out += '.';
    }
    arc.append_decimal(out);
    // Starts the next arc from zero.
    arc = BigArc{};
  }
  return out;
}

Result<void> check_integer(ByteView content) {
  if (content.empty()) {
    return std::unexpected(Error::BadInteger);
  }
  // A leading 0x00 before a byte below 0x80, or 0xff before a byte of 0x80 or more, is redundant:
  // 00 7f is refused, 00 80 (128) is accepted.
  if (content.size() > 1 && ((content[0] == 0x00 && content[1] < 0x80) || (content[0] == 0xff && content[1] >= 0x80))) {
    return std::unexpected(Error::BadInteger);
  }
  return {};
}

Result<bool> parse_boolean(ByteView content) {
  if (content.size() != 1 || (content[0] != 0x00 && content[0] != 0xff)) {
    return std::unexpected(Error::BadBoolean);
  }
  return content[0] == 0xff;
}

Result<void> check_bit_string(ByteView content) {
  if (content.empty() || content[0] > 7) {
    return std::unexpected(Error::BadBitString);
  }
  const unsigned unused = content[0];
  if (content.size() == 1) {
    if (unused != 0) {
      return std::unexpected(Error::BadBitString);
    }
    return {};
  }
  // Masks the low `unused` bits of the last byte; with 3 unused bits the mask is 0x07.
  if ((content.back() & ((1u << unused) - 1)) != 0) {
    return std::unexpected(Error::BadBitString);
  }
  return {};
}

namespace {

// The value of `count` decimal digits at `text[at]`; none when any of them is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  // Callers guarantee that at + count fits in `text`; both time parsers check the total length
  // first.
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// `text` is the date and time without the year: "MMDDHHMMSSZ".
Result<DateTime> parse_after_year(int year, std::string_view text) {
  const auto month = digits(text, 0, 2);
  const auto day = digits(text, 2, 2);
  const auto hour = digits(text, 4, 2);
  const auto minute = digits(text, 6, 2);
  const auto second = digits(text, 8, 2);
  // text[10] exists because both callers pass exactly eleven characters.
  if (!month || !day || !hour || !minute || !second || text[10] != 'Z') {
    return std::unexpected(Error::BadTime);
  }
  // The month bounds come before days_in_month in this short-circuit chain, so its table is never
  // indexed outside 1 to 12; a second of 60 is refused.
  if (year < 1970 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::unexpected(Error::TimeOutOfRange);
  }
  return DateTime{year, *month, *day, *hour, *minute, *second};
}

}  // namespace

Result<DateTime> parse_utc_time(ByteView content) {
  const std::string_view text = as_text(content);
  // Thirteen characters leave no room for fractions or offsets.
  if (text.size() != 13) {
    return std::unexpected(Error::BadTime);
  }
  const auto year = digits(text, 0, 2);
  if (!year) {
    return std::unexpected(Error::BadTime);
  }
  // "491231235959Z" becomes 2049, while "500101000000Z" becomes 1950 and is then refused by
  // parse_after_year as TimeOutOfRange.
  return parse_after_year(*year < 50 ? 2000 + *year : 1900 + *year, text.substr(2));
}

Result<DateTime> parse_generalized_time(ByteView content) {
  const std::string_view text = as_text(content);
  if (text.size() != 15) {
    return std::unexpected(Error::BadTime);
  }
  // Four digits cap the year at 9999; years before 1970 are still refused later.
  const auto year = digits(text, 0, 4);
  if (!year) {
    return std::unexpected(Error::BadTime);
  }
  return parse_after_year(*year, text.substr(4));
}

std::string date_time_text(const DateTime& time) {
  // Padded widths give 20 characters for every year that the parsers accept.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", time.year, time.month, time.day, time.hour, time.minute,
                     time.second);
}

}  // namespace zorvat::der
