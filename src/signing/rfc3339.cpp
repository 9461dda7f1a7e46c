/*
 * Converts between UtcInstant and RFC 3339 text. Parsing walks a Cursor over the text field by
 * field and checks only the shape of each field at first. Value ranges are checked once the whole
 * text is consumed, and the offset is folded into the seconds, so a parsed instant is in UTC.
 * Formatting takes the seconds text from utc_seconds_text and splices in the trimmed fraction.
 * whole_seconds_between compares two instants by their split seconds and fraction.
 */
#include "signing/rfc3339.h"

#include <fmt/format.h>

#include <cstdint>

#include "util/utc_time.h"

namespace zorvat {
namespace {

using namespace std::chrono_literals;

// Reads a text from left to right; every step consumes what it accepts.
class Cursor {
public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  // Exactly `width` ASCII digits.
  std::optional<int> number(std::size_t width) {
    // A short or non-digit field returns nothing and leaves the cursor where it was, because the
    // prefix is removed only after every digit has passed; for example, number(2) on "7-" fails
    // without consuming the 7.
    if (rest_.size() < width) {
      return std::nullopt;
    }
    int value = 0;
    for (const char c : rest_.substr(0, width)) {
      if (!is_digit(c)) {
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(width);
    return value;
  }

  // One or more digits after the decimal point, as nanoseconds.
  std::optional<std::chrono::nanoseconds> fraction() {
    // Every digit is consumed, but only the first nine are counted, and fewer than nine are scaled
    // up to nine places: ".5" gives 5 and then eight multiplications, so 500000000 ns;
    // ".1234567891" keeps 123456789 and drops the final 1.
    std::int64_t nanos = 0;
    std::size_t count = 0;
    while (!rest_.empty() && is_digit(rest_.front())) {
      if (count < 9) {
        nanos = nanos * 10 + (rest_.front() - '0');
      }
      ++count;
      rest_.remove_prefix(1);
    }
    if (count == 0) {
      return std::nullopt;
    }
    for (; count < 9; ++count) {
      nanos *= 10;
    }
    return std::chrono::nanoseconds{nanos};
  }

  // `c`, or its other case when it is a letter.
  bool skip(char c) {
    // For a non-letter, other_case returns c itself, so skip(':') matches only ':' while skip('Z')
    // also accepts 'z'.
    if (rest_.empty() || (rest_.front() != c && rest_.front() != other_case(c))) {
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }

  [[nodiscard]] bool at_end() const { return rest_.empty(); }

private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static char other_case(char c) {
    if (c >= 'a' && c <= 'z') {
      return static_cast<char>(c - 'a' + 'A');
    }
    if (c >= 'A' && c <= 'Z') {
      return static_cast<char>(c - 'A' + 'a');
    }
    return c;
  }

  std::string_view rest_;
};

// "Z", or the sign, hours and minutes of a numeric offset, as the time to subtract from the
// printed clock time to reach UTC.
std::optional<std::chrono::seconds> read_offset(Cursor& in) {
  if (in.skip('Z')) {
    return 0s;
  }
  const bool ahead = in.skip('+');
  if (!ahead && !in.skip('-')) {
    return std::nullopt;
  }
  const auto hours = in.number(2);
  if (!hours || !in.skip(':')) {
    return std::nullopt;
  }
  const auto minutes = in.number(2);
  if (!minutes || *hours > 23 || *minutes > 59) {
    return std::nullopt;
  }
  // For "+03:00" this gives 10800 s, which the parser subtracts from the printed clock time;
  // "-05:30" gives -19800 s, so subtracting moves the clock time forward.
  const std::chrono::seconds offset = std::chrono::hours{*hours} + std::chrono::minutes{*minutes};
  return ahead ? offset : -offset;
}

}  // namespace

UtcInstant utc_now() {
  const auto now = std::chrono::system_clock::now();
  // Using floor rather than truncation keeps the fraction in 0 to 999999999 even for a moment
  // before 1970.
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  return {second, std::chrono::duration_cast<std::chrono::nanoseconds>(now - second)};
}

std::string rfc3339_text(const UtcInstant& instant) {
  using namespace std::chrono;
  constexpr sys_days first = year{0} / January / 1;
  constexpr sys_days past_last = year{10000} / January / 1;
  if (instant.second < first || instant.second >= past_last) {
    return "1970-01-01T00:00:00Z";
  }
  std::string text = utc_seconds_text(instant.second);
  if (instant.fraction != 0ns) {
    // The fraction is zero-padded to nine digits before its trailing zeros are dropped: 120000000
    // ns prints ".120000000" and ends as ".12", inserted just before the closing Z.
    std::string fraction = fmt::format(".{:09}", instant.fraction.count());
    while (fraction.back() == '0') {
      fraction.pop_back();
    }
    text.insert(text.size() - 1, fraction);
  }
  return text;
}

std::string now_rfc3339() {
  return rfc3339_text(utc_now());
}

std::optional<UtcInstant> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor in{text};
  const auto y = in.number(4);
  if (!y || !in.skip('-')) {
    return std::nullopt;
  }
  const auto m = in.number(2);
  if (!m || !in.skip('-')) {
    return std::nullopt;
  }
  const auto d = in.number(2);
  if (!d || !in.skip('T')) {
    return std::nullopt;
  }
  const auto hh = in.number(2);
  if (!hh || !in.skip(':')) {
    return std::nullopt;
  }
  const auto mm = in.number(2);
  if (!mm || !in.skip(':')) {
    return std::nullopt;
  }
  const auto ss = in.number(2);
  if (!ss) {
    return std::nullopt;
  }
  nanoseconds fraction = 0ns;
  if (in.skip('.')) {
    const auto digits = in.fraction();
    if (!digits) {
      return std::nullopt;
    }
    fraction = *digits;
  }
  const auto offset = read_offset(in);
  if (!offset || !in.at_end()) {
    return std::nullopt;
  }

  const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  // Ranges are checked only here, and year_month_day::ok rejects dates such as February 30. Second
  // 60 passes, and because it is added as 60 s it lands on second 0 of the next minute.
  if (!date.ok() || *hh > 23 || *mm > 59 || *ss > 60) {
    return std::nullopt;
  }
  const sys_seconds clock = sys_days{date} + hours{*hh} + minutes{*mm} + seconds{*ss};
  return UtcInstant{clock - *offset, fraction};
}

std::chrono::seconds whole_seconds_between(const UtcInstant& from, const UtcInstant& to) {
  std::chrono::seconds whole = to.second - from.second;
  const std::chrono::nanoseconds fraction = to.fraction - from.fraction;
  // Example: from 10.7 s to 12.2 s, the seconds differ by 2 but the fractions by -0.5 s, so the
  // result is 1; reversed, -2 with +0.5 s becomes -1.
  if (whole > 0s && fraction < 0ns) {
    --whole;
  } else if (whole < 0s && fraction > 0ns) {
    ++whole;
  }
  return whole;
}

}  // namespace zorvat
