#include "app/logging.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "log/output.h"
#include "util/fatal.h"
#include "util/utf8.h"

namespace zorvat {
namespace {

log::Filter filter_from_environment() {
  const char* value = std::getenv("ZORVAT_LOG");
  if (value == nullptr || !is_valid_utf8(value)) {
    return log::Filter::default_filter();
  }
  if (auto filter = log::Filter::parse(value)) {
    return std::move(*filter);
  }
  return log::Filter::default_filter();
}

bool colour_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || !is_valid_utf8(value) || std::string_view(value).empty();
}

}  // namespace

void init_logging() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) {
    fatal("Unable to install global subscriber");
  }
  log::install_output(filter_from_environment(), colour_from_environment(),
                      std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

}  // namespace zorvat
