#pragma once

namespace zorvat {

// Installs the diagnostic log on standard output, once, first thing in the helper's entry.
// Colour unless NO_COLOR holds a non-empty value; the filter comes from ZORVAT_LOG ("info" when it
// is unset, not UTF-8 or not a valid filter; nothing at all when it is empty).
void init_logging();

}  // namespace zorvat
