/*
 * Tests the DER primitives. Reader walks a byte view one TLV at a time with read, read_any,
 * read_optional and finish, and read_single reads one value of a given tag that must fill its
 * whole input. The free checkers take a value's content and either accept it or return one
 * der::Error: object identifiers, also printed as dotted text, integers, booleans, bit strings,
 * and UTCTime and GeneralizedTime, which parse to a time that date_time_text prints.
 */
#include "pkcs11/der_reader.h"

#include <gtest/gtest.h>

#include "support/der_builder.h"

namespace zorvat::der {
namespace {

// Views a string's characters as raw bytes so encodings can be written as literals.
ByteView bytes_of(std::string_view text) { return as_bytes(text); }

TEST(DerReader, ReadsShortestFormLengths) {
  const Bytes long_value(200, 0x41);
  const Bytes encoded = testing::der_build::tlv(0x04, long_value);
  // 200 content bytes exceed the 127 a short-form length holds, so the long form with one length
  // byte is used.
  ASSERT_EQ(encoded[1], 0x81);
  const auto content = read_single(encoded, tag::OctetString);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), 200u);

  Reader reader(bytes_of(std::string_view("\x02\x01\x05\x04\x00", 5)));
  const auto first = reader.read_any();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag, tag::Integer);
  // The encoding covers tag, length and the one content byte.
  EXPECT_EQ(first->encoding.size(), 3u);
  EXPECT_FALSE(reader.at_end());
  // A read with the wrong tag fails without consuming, so the octet string is still there for the
  // next read.
  EXPECT_EQ(reader.read(tag::Integer).error(), Error::UnexpectedTag);
  EXPECT_TRUE(reader.read(tag::OctetString));
  // finish succeeds only when every byte has been consumed.
  EXPECT_TRUE(reader.finish());
}

TEST(DerReader, RefusesEveryMalformedHeader) {
  // The cases cover an empty input, a missing length, content shorter than declared, an indefinite
  // length, long forms that a shorter form could write, more than four length bytes or the
  // reserved 0xff, a four-byte length that is accepted but then truncated, a byte after the value,
  // and a wrong tag.
  const struct {
    std::string_view bytes;
    Error error;
  } cases[] = {
      {{"", 0}, Error::Truncated},
      {{"\x04", 1}, Error::Truncated},
      {{"\x04\x02\x00", 3}, Error::Truncated},
      {{"\x04\x81", 2}, Error::Truncated},
      {{"\x04\x80\x00\x00", 4}, Error::IndefiniteLength},
      {{"\x04\x81\x05\x00\x00\x00\x00\x00", 8}, Error::LengthNotMinimal},
      {{"\x04\x82\x00\x80", 4}, Error::LengthNotMinimal},
      {{"\x04\x82\x00\xff", 4}, Error::LengthNotMinimal},
      {{"\x04\x85\x01\x00\x00\x00\x00", 7}, Error::LengthTooLarge},
      {{"\x04\xff", 2}, Error::LengthTooLarge},
      {{"\x04\x84\x7f\xff\xff\xff", 6}, Error::Truncated},
      {{"\x04\x00\x00", 3}, Error::TrailingBytes},
      {{"\x30\x00", 2}, Error::UnexpectedTag},
  };
  for (const auto& c : cases) {
    const auto content = read_single(bytes_of(c.bytes), tag::OctetString);
    ASSERT_FALSE(content) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(content.error(), c.error) << ::testing::PrintToString(c.bytes);
  }
  // Tag number bits all set announce a multi-byte tag number, which the reader refuses.
  Reader high_tag(bytes_of(std::string_view("\x1f\x81\x00\x00", 4)));
  EXPECT_EQ(high_tag.read_any().error(), Error::HighTagNumber);
}

TEST(DerReader, FailedReadConsumesNothing) {
  // The header declares five content bytes but only one follows.
  Reader reader(bytes_of(std::string_view("\x04\x05\x00", 3)));
  EXPECT_EQ(reader.read_any().error(), Error::Truncated);
  EXPECT_FALSE(reader.at_end());
  // read_optional looks at the tag first: a different tag gives success with an empty result and
  // consumes nothing.
  const auto absent = reader.read_optional(tag::Integer);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // A matching tag commits to the value, so its truncation becomes an error.
  EXPECT_EQ(reader.read_optional(tag::OctetString).error(), Error::Truncated);
  // The failed reads left the whole value unread.
  EXPECT_EQ(reader.finish().error(), Error::TrailingBytes);
}

TEST(DerReader, ObjectIdentifierTexts) {
  // The first subidentifier holds the first two arcs: below 40 it is 0.x, below 80 it is 1.(x-40),
  // otherwise 2.(x-80), so 0.39, 1.0, 1.39 and 2.0 sit on those edges and 2.999 needs two bytes.
  // Other cases cross the 32-bit boundary, hold 128 bits, or start with 2^71, so printing must not
  // be limited to 64-bit arcs.
  const struct {
    std::string_view content;
    std::string_view text;
  } cases[] = {
      {{"\x55\x04\x03", 3}, "2.5.4.3"},
      {{"\x55\x04\x61", 3}, "2.5.4.97"},
      {{"\x09\x92\x26\x89\x93\xf2\x2c\x64\x01\x19", 10}, "0.9.2342.19200300.100.1.25"},
      {{"\x2a\x86\x48\x86\xf7\x0d\x01\x09\x01", 9}, "1.2.840.113549.1.9.1"},
      {{"\x27\x00\x01", 3}, "0.39.0.1"},
      {{"\x28\x00\x01", 3}, "1.0.0.1"},
      {{"\x4f\x00\x01", 3}, "1.39.0.1"},
      {{"\x50\x00\x01", 3}, "2.0.0.1"},
      {{"\x88\x37\x03\x00", 4}, "2.999.3.0"},
      {{"\x55\x04\x8f\xff\xff\xff\x7f", 7}, "2.5.4.4294967295"},
      {{"\x55\x04\x90\x80\x80\x80\x00", 7}, "2.5.4.4294967296"},
      // 2.25 with the largest UUID: 128 one-bits.
      {{"\x69\x83\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 20},
       "2.25.340282366920938463463374607431768211455"},
      // A first subidentifier of 2^71: the second arc is that value less 80.
      {{"\x82\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00\x01", 12}, "2.2361183241434822606768.1"},
  };
  for (const auto& c : cases) {
    // Each content must pass the checker as well as print.
    ASSERT_TRUE(check_object_identifier(bytes_of(c.content))) << c.text;
    EXPECT_EQ(object_identifier_text(bytes_of(c.content)), c.text);
  }
}

TEST(DerReader, RefusesMalformedObjectIdentifiers) {
  // On these cases the accepted length runs from three bytes to 39: two and forty are refused,
  // while the 39-byte tail passes below.
  const std::string forty(40, '\x01');
  // A byte with its high bit set continues the arc, so a final such byte leaves the arc
  // unfinished, and a leading 0x80 is a zero digit that minimal base-128 forbids.
  for (const std::string_view content : {
           std::string_view("\x55\x04", 2),          // two bytes
           std::string_view(forty),                  // forty bytes
           std::string_view("\x55\x04\x83", 3),      // last arc unfinished
           std::string_view("\x55\x80\x04\x03", 4),  // arc with a leading zero digit
           std::string_view("\x80\x55\x04\x03", 4),  // first arc with a leading zero digit
       }) {
    EXPECT_EQ(check_object_identifier(bytes_of(content)).error(), Error::BadObjectIdentifier)
        << ::testing::PrintToString(content);
  }
  EXPECT_TRUE(check_object_identifier(bytes_of(std::string_view(forty).substr(1))));
}

TEST(DerReader, IntegersBooleansAndBitStrings) {
  // Integers must be minimal two's complement: a leading 0x00 only before a byte with its top bit
  // set, a leading 0xff only before one with it clear.
  for (const std::string_view good :
       {std::string_view("\x00", 1), std::string_view("\x7f"), std::string_view("\x00\x80", 2),
        std::string_view("\xff\x7f"), std::string_view("\x80")}) {
    EXPECT_TRUE(check_integer(bytes_of(good))) << ::testing::PrintToString(good);
  }
  // Empty content and the two redundant leading bytes are refused.
  for (const std::string_view bad :
       {std::string_view(), std::string_view("\x00\x7f", 2), std::string_view("\xff\x80")}) {
    EXPECT_EQ(check_integer(bytes_of(bad)).error(), Error::BadInteger) << ::testing::PrintToString(bad);
  }

  // A DER boolean is one byte, 0xff for TRUE and 0x00 for FALSE; 0x01 and two bytes are refused.
  EXPECT_EQ(parse_boolean(bytes_of("\xff")), true);
  EXPECT_EQ(parse_boolean(bytes_of(std::string_view("\x00", 1))), false);
  for (const std::string_view bad : {std::string_view(), std::string_view("\x01"), std::string_view("\xff\xff")}) {
    EXPECT_EQ(parse_boolean(bytes_of(bad)).error(), Error::BadBoolean);
  }

  // The first byte counts the unused bits of the last byte, 0 to 7, and those bits must be zero:
  // with 3 unused, 0xa8 ends in 000 and passes while 0xac ends in 100 and fails.
  for (const std::string_view good : {std::string_view("\x00", 1), std::string_view("\x00\xff", 2),
                                      std::string_view("\x07\x80"), std::string_view("\x03\xa8")}) {
    EXPECT_TRUE(check_bit_string(bytes_of(good))) << ::testing::PrintToString(good);
  }
  // Unused bits without a data byte, a count of 8 and a set unused bit are all refused.
  for (const std::string_view bad : {std::string_view(), std::string_view("\x01"), std::string_view("\x08\x00", 2),
                                     std::string_view("\x01\x01"), std::string_view("\x03\xac")}) {
    EXPECT_EQ(check_bit_string(bytes_of(bad)).error(), Error::BadBitString) << ::testing::PrintToString(bad);
  }
}

TEST(DerReader, AcceptedTimes) {
  // UTCTime years 00 to 49 become 20xx and 70 to 99 become 19xx; leap days follow the Gregorian
  // rule, so 2000 and 2400 have February 29.
  const struct {
    Tag tag;
    std::string_view text;
    std::string_view printed;
  } cases[] = {
      {tag::UtcTime, "490101000000Z", "2049-01-01T00:00:00Z"},
      {tag::UtcTime, "700101000000Z", "1970-01-01T00:00:00Z"},
      {tag::UtcTime, "991231235959Z", "1999-12-31T23:59:59Z"},
      {tag::UtcTime, "000229120000Z", "2000-02-29T12:00:00Z"},
      {tag::UtcTime, "240229000000Z", "2024-02-29T00:00:00Z"},
      {tag::GeneralizedTime, "20501231235959Z", "2050-12-31T23:59:59Z"},
      {tag::GeneralizedTime, "19700101000000Z", "1970-01-01T00:00:00Z"},
      {tag::GeneralizedTime, "99991231235959Z", "9999-12-31T23:59:59Z"},
      {tag::GeneralizedTime, "24000229000000Z", "2400-02-29T00:00:00Z"},
      {tag::GeneralizedTime, "20250430090807Z", "2025-04-30T09:08:07Z"},
  };
  for (const auto& c : cases) {
    const auto time =
        c.tag == tag::UtcTime ? parse_utc_time(bytes_of(c.text)) : parse_generalized_time(bytes_of(c.text));
    ASSERT_TRUE(time) << c.text;
    EXPECT_EQ(date_time_text(*time), c.printed);
  }
}

TEST(DerReader, RefusedTimes) {
  // Format faults such as missing seconds, no Z, a lowercase z, an offset, a fraction or a
  // non-digit give BadTime. Well-formed values outside the calendar or the 1970 to 9999 range give
  // TimeOutOfRange, which covers UTCTime years 50 to 69 since they fall in 1950 to 1969, month or
  // day 0, April 31, hour 24, minute or second 60, and February 29 in 2025 and 2100.
  const struct {
    Tag tag;
    std::string_view text;
    Error error;
  } cases[] = {
      {tag::UtcTime, "500101000000Z", Error::TimeOutOfRange},
      {tag::UtcTime, "691231235959Z", Error::TimeOutOfRange},
      {tag::UtcTime, "2501010000Z", Error::BadTime},   // no seconds
      {tag::UtcTime, "250101000000", Error::BadTime},  // no Z
      {tag::UtcTime, "250101000000z", Error::BadTime},
      {tag::UtcTime, "250101000000+0100", Error::BadTime},
      {tag::UtcTime, "2501010000 0Z", Error::BadTime},
      {tag::UtcTime, "25010100000-Z", Error::BadTime},
      {tag::UtcTime, "251301000000Z", Error::TimeOutOfRange},
      {tag::UtcTime, "250001000000Z", Error::TimeOutOfRange},
      {tag::UtcTime, "250100000000Z", Error::TimeOutOfRange},
      {tag::UtcTime, "250431000000Z", Error::TimeOutOfRange},
      {tag::UtcTime, "250229000000Z", Error::TimeOutOfRange},
      {tag::UtcTime, "250101240000Z", Error::TimeOutOfRange},
      {tag::UtcTime, "250101006000Z", Error::TimeOutOfRange},
      {tag::UtcTime, "250101000060Z", Error::TimeOutOfRange},
      {tag::GeneralizedTime, "20250101000000.5Z", Error::BadTime},
      {tag::GeneralizedTime, "20250101000000+0000", Error::BadTime},
      {tag::GeneralizedTime, "202501010000Z", Error::BadTime},
      {tag::GeneralizedTime, "19691231235959Z", Error::TimeOutOfRange},
      {tag::GeneralizedTime, "21000229000000Z", Error::TimeOutOfRange},
      {tag::GeneralizedTime, "00000101000000Z", Error::TimeOutOfRange},
  };
  for (const auto& c : cases) {
    const auto time =
        c.tag == tag::UtcTime ? parse_utc_time(bytes_of(c.text)) : parse_generalized_time(bytes_of(c.text));
    ASSERT_FALSE(time) << c.text;
    EXPECT_EQ(time.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace zorvat::der
