/*
 * Turns the NO_COLOR and ZORVAT_LOG environment values into log settings, then installs the
 * standard-output sink and the framework's log bridge, once per process.
 */
#include "app/logging.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "log/output.h"
#include "shell/gtk/log_bridge.h"
#include "util/fatal.h"
#include "util/utf8.h"

namespace zorvat {

LogSettings log_settings_from(const char* no_color, const char* filter) {
  // Colour stays on for an unset, non-UTF-8 or empty NO_COLOR; only a non-empty UTF-8 text turns
  // it off.
  const bool colour = no_color == nullptr || !is_valid_utf8(no_color) || std::string_view(no_color).empty();
  if (filter == nullptr || !is_valid_utf8(filter)) {
    return {log::Filter::default_filter(), colour};
  }
  auto parsed = log::Filter::parse(filter);
  return {parsed ? std::move(*parsed) : log::Filter::default_filter(), colour};
}

void init_logging() {
  static std::atomic<bool> installed{false};
  // exchange returns the previous value, so only the first caller sees false and goes on.
  if (installed.exchange(true)) {
    fatal("Unable to install global subscriber");
  }
  LogSettings settings = log_settings_from(std::getenv("NO_COLOR"), std::getenv("ZORVAT_LOG"));
  // Read before the filter is moved into the output, so the bridge gets the same verbosity
  // ceiling.
  const auto most_verbose = settings.filter.most_verbose();
  log::install_output(std::move(settings.filter), settings.colour, std::make_shared<spdlog::sinks::stdout_sink_mt>());
  shell::install_log_bridge(most_verbose);
}

}  // namespace zorvat
