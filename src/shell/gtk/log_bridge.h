#pragma once

#include <optional>

#include "log/log.h"

namespace zorvat::shell {

// Feeds the framework's own log records into the helper's diagnostic log, under the target of
// their log domain, through the same filter. Records more verbose than `most_verbose` are dropped
// before they are formatted; no value drops them all. Called once, while the log is installed.
void install_log_bridge(std::optional<log::Level> most_verbose);

}  // namespace zorvat::shell
