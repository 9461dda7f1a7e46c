/*
 * Formats UTC instants as ISO 8601 text. civil first splits each instant into a date and a time of
 * day, and the two formatters share that split.
 */
#include "util/utc_time.h"

#include <fmt/format.h>

namespace zorvat {
namespace {

struct CivilTime {
  int year;
  unsigned month, day;
  long hours, minutes, seconds;
};

CivilTime civil(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  // floor rather than truncation keeps times before the epoch on the right day. For example, 90061
  // seconds gives the epoch year's second day at 01:01:01.
  const auto day_start = floor<days>(time);
  const year_month_day date{day_start};
  const hh_mm_ss clock{time - day_start};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
          clock.hours().count(), clock.minutes().count(), static_cast<long>(clock.seconds().count())};
}

}  // namespace

std::string utc_seconds_text(std::chrono::sys_seconds time) {
  const CivilTime t = civil(time);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hours, t.minutes, t.seconds);
}

std::string utc_microseconds_text(std::chrono::sys_time<std::chrono::microseconds> time) {
  using namespace std::chrono;
  // Flooring keeps the fraction non-negative, so an instant 1.5 s past a second prints .500000.
  const auto seconds = floor<std::chrono::seconds>(time);
  const CivilTime t = civil(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.year, t.month, t.day, t.hours, t.minutes,
                     t.seconds, (time - seconds).count());
}

}  // namespace zorvat
