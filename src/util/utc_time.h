#pragma once

#include <chrono>
#include <string>

namespace zorvat {

// "YYYY-MM-DDTHH:MM:SSZ": 20 characters, UTC, whole seconds.
[[nodiscard]] std::string utc_seconds_text(std::chrono::sys_seconds time);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ": UTC with six digits of microseconds.
[[nodiscard]] std::string utc_microseconds_text(std::chrono::sys_time<std::chrono::microseconds> time);

}  // namespace zorvat
