/*
 * Checks the conversion between UtcInstant, a second-resolution time point paired with a
 * nanosecond fraction, and RFC 3339 text. rfc3339_text writes the fraction only as far as its last
 * nonzero digit. Outside four-digit years it falls back to the epoch text. parse_rfc3339 accepts
 * either letter case, any offset up to 23:59, a leap second and fractions longer than nine digits.
 * It refuses every other shape. whole_seconds_between is checked to cut the difference toward
 * zero.
 */
#include "signing/rfc3339.h"

#include <gtest/gtest.h>

namespace zorvat {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Keeps the fraction apart from the second-resolution time point, matching how UtcInstant stores
// it.
UtcInstant at(sys_days date, seconds clock, nanoseconds fraction = 0ns) {
  return {date + clock, fraction};
}

TEST(Rfc3339, WritesTheFractionOnlyWithoutTrailingZeros) {
  // One fixed day serves every in-range case. The last two cases show that out-of-range years, in
  // either direction, fall back to the epoch text.
  const sys_days day = 2026y / December / 14;
  const struct {
    UtcInstant instant;
    std::string_view text;
  } cases[] = {
      {at(day, 14h + 33min + 31s), "2026-12-14T14:33:31Z"},
      {at(day, 14h + 33min + 31s, 500ms), "2026-12-14T14:33:31.5Z"},
      {at(day, 14h + 33min + 31s, 120ms), "2026-12-14T14:33:31.12Z"},
      {at(day, 14h + 33min + 31s, 1us), "2026-12-14T14:33:31.000001Z"},
      {at(day, 14h + 33min + 31s, 1ns), "2026-12-14T14:33:31.000000001Z"},
      {at(day, 14h + 33min + 31s, 123456789ns), "2026-12-14T14:33:31.123456789Z"},
      {at(0y / January / 1, 0s), "0000-01-01T00:00:00Z"},
      {at(9999y / December / 31, 23h + 59min + 59s, 999999999ns), "9999-12-31T23:59:59.999999999Z"},
      // Outside the years that four digits can hold.
      {at(10000y / January / 1, 0s, 5ns), "1970-01-01T00:00:00Z"},
      {at(-1y / December / 31, 23h + 59min + 59s), "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_text(c.instant), c.text);
  }
}

// A round trip through the current time. The rewritten text must match exactly, and the parsed
// instant must lie within 60 seconds of utc_now.
TEST(Rfc3339, NowReadsBackAsTheCurrentTime) {
  const std::string text = now_rfc3339();
  const auto read = parse_rfc3339(text);
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(rfc3339_text(*read), text);
  EXPECT_LE(abs(whole_seconds_between(*read, utc_now())), 60s) << text;
}

// Offsets are subtracted to reach UTC. For example, 15:00+03:00 and 06:30-05:30 both give 12:00Z,
// and 11:59+23:59 on the next day gives 12:00 the day before. The thirteen-digit fraction keeps
// only its first nine digits, second 60 becomes the next midnight, and a +00:01 offset at year 0
// moves the instant into year -1.
TEST(Rfc3339, ReadsAnyOffsetAsTheSameInstant) {
  const UtcInstant noon = at(2026y / March / 1, 12h);
  const struct {
    std::string_view text;
    UtcInstant instant;
  } cases[] = {
      {"2026-03-01T12:00:00Z", noon},
      {"2026-03-01t12:00:00z", noon},
      {"2026-03-01T12:00:00.000Z", noon},
      {"2026-03-01T15:00:00+03:00", noon},
      {"2026-03-01T06:30:00-05:30", noon},
      {"2026-03-02T11:59:00+23:59", noon},
      {"2026-03-01T12:00:00-00:00", noon},
      {"2026-03-01T12:00:00.25+01:00", at(2026y / March / 1, 11h, 250ms)},
      {"2026-03-01T12:00:00.1234567891234Z", at(2026y / March / 1, 12h, 123456789ns)},
      {"2024-02-29T00:00:00Z", at(2024y / February / 29, 0s)},
      {"2016-12-31T23:59:60Z", at(2017y / January / 1, 0s)},
      {"0000-01-01T00:00:00+00:01", at(-1y / December / 31, 23h + 59min)},
  };
  for (const auto& c : cases) {
    const auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(*read, c.instant) << c.text;
  }
}

// Each entry breaks one rule. These include the four-digit year, two-digit fields, the 'T'
// separator, a colon-split offset with hours below 24 and minutes below 60, calendar-valid days,
// and no surrounding or extra characters.
TEST(Rfc3339, RefusesEverythingElse) {
  for (const std::string_view text : {
           "",
           "2026-03-01",
           "2026-03-01T12:00:00",         // no offset
           "2026-03-01 12:00:00Z",        // blank for T
           "2026-03-01T12:00Z",           // no seconds
           "2026-3-01T12:00:00Z",         // one-digit month
           "26-03-01T12:00:00Z",          // two-digit year
           "2026-02-29T12:00:00Z",        // not a leap year
           "2026-04-31T12:00:00Z",
           "2026-13-01T12:00:00Z",
           "2026-00-01T12:00:00Z",
           "2026-03-00T12:00:00Z",
           "2026-03-01T24:00:00Z",
           "2026-03-01T12:60:00Z",
           "2026-03-01T12:00:61Z",
           "2026-03-01T12:00:00.Z",       // empty fraction
           "2026-03-01T12:00:00+03",      // offset without minutes
           "2026-03-01T12:00:00+0300",
           "2026-03-01T12:00:00+24:00",
           "2026-03-01T12:00:00+03:60",
           "2026-03-01T12:00:00ZZ",
           " 2026-03-01T12:00:00Z",
           "2026-03-01T12:00:00Z ",
           "+2026-03-01T12:00:00Z",
           "2026-03-01T12:00:00UTC",
           "2026-03-01T12:0a:00Z",
       }) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

TEST(Rfc3339, WholeSecondsAreCutTowardZero) {
  // The base sits half a second past noon, so each case lands just short of or exactly on a
  // whole-second difference.
  const UtcInstant base = at(2026y / March / 1, 12h, 500ms);
  const struct {
    UtcInstant to;
    seconds expected;
  } cases[] = {
      {at(2026y / March / 1, 12h + 10s, 499ms), 9s},
      {at(2026y / March / 1, 12h + 10s, 500ms), 10s},
      {at(2026y / March / 1, 12h + 1s, 0ns), 0s},
      {at(2026y / March / 1, 12h, 0ns), 0s},
      {at(2026y / March / 1, 11h + 59min + 50s, 501ms), -9s},
      {at(2026y / March / 1, 11h + 59min + 50s, 500ms), -10s},
  };
  // For example, 12:00:10.499 minus 12:00:00.5 is 9.999 s, giving 9 s. Likewise 11:59:50.501 gives
  // -9.999 s, which is cut to -9 s rather than -10 s.
  for (const auto& c : cases) {
    EXPECT_EQ(whole_seconds_between(base, c.to), c.expected) << rfc3339_text(c.to);
  }
}

}  // namespace
}  // namespace zorvat
