/*
 * Parses comma-separated filter text into an ordered list of directives. For each event, the
 * directive with the longest matching target prefix decides whether its level is written.
 * parse_level turns a piece into a level or "off". parse classifies each piece, enabled picks the
 * decisive directive, and most_verbose reports the lowest level any directive enables.
 */
#include "log/filter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace zorvat::log {
namespace {

// A parsed level: the outer optional says whether the text is a level name at all, the inner one
// is empty for "off".
using LevelName = std::optional<std::optional<Level>>;

// Only the input's letters are lowered, and the names are stored in lower case, so "WARN" matches.
// The lengths must agree, so "warning" is not a level.
LevelName parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::optional<Level>>, 6> names{{
      {"trace", Level::Trace},
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warn", Level::Warn},
      {"error", Level::Error},
      {"off", std::nullopt},
  }};
  for (const auto& [name, level] : names) {
    const bool same = std::ranges::equal(text, name, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    if (same) {
      return level;
    }
  }
  return std::nullopt;
}

// Only the first character is checked. A piece such as "=info" is refused here instead of becoming
// a directive with an empty target.
bool may_begin_directive(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == ':' || c == '_' || c == '[';
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) {
      if (!may_begin_directive(piece.front())) {
        return std::nullopt;
      }
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        // A bare level name applies to every target. Any other bare piece is a target enabled at
        // Trace, so "net" enables every level of targets that begin with "net".
        if (const LevelName level = parse_level(piece)) {
          filter.directives_.push_back({"", *level});
        } else {
          filter.directives_.push_back({std::string(piece), Level::Trace});
        }
      } else {
        // Everything after the first '=' must be a level name, so "a=b=info" fails.
        const LevelName level = parse_level(piece.substr(equals + 1));
        if (!level) {
          return std::nullopt;
        }
        filter.directives_.push_back({std::string(piece.substr(0, equals)), *level});
      }
    }
    if (comma == std::string_view::npos) {
      return filter;
    }
    // A trailing comma leaves an empty text whose empty piece is skipped, and npos then ends the
    // loop.
    text.remove_prefix(comma + 1);
  }
}

// Dereferenced without a check, so the default text has to parse.
Filter Filter::default_filter() { return *parse(DEFAULT_LOG_FILTER); }

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* decisive = nullptr;
  for (const Directive& directive : directives_) {
    // Plain prefix match: target "ab" matches "abc", and the empty target matches every event.
    const bool matches = target.starts_with(directive.target);
    // ">=" so that of two equally specific directives the later one decides.
    if (matches && (decisive == nullptr || directive.target.size() >= decisive->target.size())) {
      decisive = &directive;
    }
  }
  // A deciding "off" directive disables every level. Levels compare in declaration order, with
  // Trace lowest.
  return decisive != nullptr && decisive->level && level >= *decisive->level;
}

// Off directives are skipped, so a filter made only of "off" gives no value.
std::optional<Level> Filter::most_verbose() const {
  std::optional<Level> most;
  for (const Directive& directive : directives_) {
    if (directive.level && (!most || *directive.level < *most)) {
      most = directive.level;
    }
  }
  return most;
}

}  // namespace zorvat::log
