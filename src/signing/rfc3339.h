#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorvat {

// A moment to the nanosecond over the whole range of RFC 3339 (years 0 to 9999), which a single
// nanosecond count cannot span.
struct UtcInstant {
  std::chrono::sys_seconds second;
  std::chrono::nanoseconds fraction;  // 0 to 999999999

  bool operator==(const UtcInstant&) const = default;
};

[[nodiscard]] UtcInstant utc_now();

// "YYYY-MM-DDTHH:MM:SS", then "." and the fraction without its trailing zeros when it is not zero,
// then "Z". A moment outside the years 0 to 9999 is written as "1970-01-01T00:00:00Z".
[[nodiscard]] std::string rfc3339_text(const UtcInstant& instant);

// rfc3339_text of the current time: the time of every audit record.
[[nodiscard]] std::string now_rfc3339();

// Reads an RFC 3339 date-time with any offset ("Z" or +hh:mm / -hh:mm; "T" and "Z" in either
// case). Digits of the fraction past the ninth are dropped; second 60 (a leap second) counts as
// the first second of the next minute. Nothing for any other text.
[[nodiscard]] std::optional<UtcInstant> parse_rfc3339(std::string_view text);

// The time from `from` to `to` in whole seconds, cut toward zero (negative when `to` is earlier).
[[nodiscard]] std::chrono::seconds whole_seconds_between(const UtcInstant& from, const UtcInstant& to);

}  // namespace zorvat
