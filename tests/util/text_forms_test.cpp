/*
 * Pins the text forms of small helpers: quoted keeps valid UTF-8, escapes quotes, backslashes and
 * control characters, and writes invalid bytes as \xHH; is_valid_utf8 checks strict UTF-8; the UTC
 * texts end in Z; hex_lower writes two lower-case digits a byte.
 */
#include <gtest/gtest.h>

#include "util/hex.h"
#include "util/quoted.h"
#include "util/utc_time.h"
#include "util/utf8.h"

namespace zorvat {
namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"/Users/someone/Library/Application Support/zorvat-qes/cert.pem",
       R"("/Users/someone/Library/Application Support/zorvat-qes/cert.pem")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\t\n\r\0", 4), R"("\t\n\r\0")"},
      {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},  // C1 control
      {"/Library/AKİS/libakisp11.dylib", R"("/Library/AKİS/libakisp11.dylib")"},
      {"bad\xff\xc3", R"("bad\xFF\xC3")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text), c.quoted);
  }
}

TEST(Utf8, RefusesOverlongSurrogatesAndTruncatedSequences) {
  EXPECT_TRUE(is_valid_utf8("Ayşe Çağlar 𝄞"));
  // In order: a slash written overlong in two and in three bytes, the surrogate U+D800, U+110000
  // past the last code point, a three-byte sequence cut short, and a lone continuation byte.
  for (const std::string_view text : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(text));
  }
}

TEST(UtcTime, Texts) {
  using namespace std::chrono;
  const sys_seconds time = sys_days{2025y / March / 1} + 9h + 15min + 2s;
  EXPECT_EQ(utc_seconds_text(time), "2025-03-01T09:15:02Z");
  EXPECT_EQ(utc_microseconds_text(time + 4117us), "2025-03-01T09:15:02.004117Z");
  // A date before the Unix epoch and the last second of year 9999 both print in the same fixed
  // form.
  EXPECT_EQ(utc_seconds_text(sys_days{1950y / January / 1}), "1950-01-01T00:00:00Z");
  EXPECT_EQ(utc_seconds_text(sys_days{9999y / December / 31} + 86399s), "9999-12-31T23:59:59Z");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  const Bytes bytes{0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fabff");
}

}  // namespace
}  // namespace zorvat
