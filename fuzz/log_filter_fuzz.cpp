// Log filter directives from the environment: whatever the text, parsing ends, and a filter that
// parses never lets an event pass that is more verbose than the level it reports as its most verbose.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zorvat::log::Level;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto filter = zorvat::log::Filter::parse(text);
  if (!filter) {
    return 0;
  }
  const auto most_verbose = filter->most_verbose();
  // The text itself and its first piece's target are targets a directive of it may match.
  const std::string_view first = text.substr(0, text.find_first_of(",="));
  const std::array<std::string_view, 4> targets = {"", zorvat::log::pkcs11_worker_target, text, first};
  for (const auto level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    for (const auto target : targets) {
      if (filter->enabled(level, target) && (!most_verbose || level < *most_verbose)) {
        std::abort();
      }
    }
  }
  return 0;
}
