/*
 * Reads the Origin value of an upgrade request as it was sent, compares it with the allowed list
 * ignoring ASCII case, and on a mismatch logs a warning and builds the 403 refusal.
 */
#include "server/origin.h"

#include <algorithm>

#include "log/log.h"
#include "server/header_block.h"
#include "util/quoted.h"

namespace zorvat {
namespace {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_visible_ascii_or_tab(char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

std::string_view origin_of(std::string_view header_block) {
  const auto value = raw_field_value(header_block, "origin");
  // A missing field, or a value with a byte outside visible ASCII and tab, becomes the empty
  // origin, which matches no entry and so is refused.
  if (!value || !std::ranges::all_of(*value, is_visible_ascii_or_tab)) {
    return {};
  }
  return *value;
}

bool is_allowed(std::string_view origin) {
  return std::ranges::any_of(ALLOWED_ORIGINS, [origin](std::string_view allowed) {
    // The size check comes first, and equal() then folds only A to Z on both sides; a trailing
    // blank changes the size, so such an origin never matches.
    return allowed.size() == origin.size() &&
           std::ranges::equal(allowed, origin, {}, ascii_lower, ascii_lower);
  });
}

}  // namespace

std::optional<http::response<http::string_body>> check_origin(std::string_view header_block) {
  const std::string_view origin = origin_of(header_block);
  if (is_allowed(origin)) {
    return std::nullopt;
  }
  log::warn(log::ws_target, "rejected WebSocket connection from origin: {}", quoted(origin));
  // 11 is HTTP/1.1 in Beast's numeric version form.
  http::response<http::string_body> refusal{http::status::forbidden, 11};
  refusal.body() = "Origin not allowed";
  return refusal;
}

}  // namespace zorvat
