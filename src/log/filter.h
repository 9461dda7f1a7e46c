#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace zorvat::log {

inline constexpr std::string_view DEFAULT_LOG_FILTER = "info";

// Which events the diagnostic log writes, from directives separated by ",":
//   a level name ("trace" ... "error", or "off"; any letter case) for every target,
//   "target=level" for targets that begin with `target`,
//   "target" alone for every level of those targets.
// Among the directives that match an event the one with the longest target decides; an event that
// no directive matches is not written.
class Filter {
public:
  // No value when any piece is invalid; empty pieces are skipped. The empty text gives a filter
  // without directives, which writes nothing.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view text);
  [[nodiscard]] static Filter default_filter();

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;

  // The most verbose level that any directive enables; no value when the filter enables nothing.
  [[nodiscard]] std::optional<Level> most_verbose() const;

private:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // no value: off
  };

  std::vector<Directive> directives_;
};

}  // namespace zorvat::log
