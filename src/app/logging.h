#pragma once

#include "log/filter.h"

namespace zorvat {

struct LogSettings {
  log::Filter filter;
  bool colour;
};

// Settings from the values of NO_COLOR and ZORVAT_LOG (null when unset). Colour is on unless
// NO_COLOR holds a non-empty text. The filter is "info" when ZORVAT_LOG is unset, not UTF-8 or not
// a valid filter, and writes nothing at all when it is empty.
[[nodiscard]] LogSettings log_settings_from(const char* no_color, const char* filter);

// Installs the diagnostic log on standard output with the settings of the environment, and the
// bridge that feeds the framework's own records into it. Called once, first thing in the helper's
// entry; a second call ends the program.
void init_logging();

}  // namespace zorvat
