#include "server/origin.h"

#include <algorithm>

#include "log/log.h"
#include "util/quoted.h"

namespace zorvat {
namespace {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_visible_ascii_or_tab(char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

std::string_view origin_of(const http::request_header<>& request) {
  const auto field = request.find(http::field::origin);
  if (field == request.end()) {
    return {};
  }
  const std::string_view value = field->value();
  return std::ranges::all_of(value, is_visible_ascii_or_tab) ? value : std::string_view{};
}

bool is_allowed(std::string_view origin) {
  return std::ranges::any_of(ALLOWED_ORIGINS, [origin](std::string_view allowed) {
    return allowed.size() == origin.size() &&
           std::ranges::equal(allowed, origin, {}, ascii_lower, ascii_lower);
  });
}

}  // namespace

std::optional<http::response<http::string_body>> check_origin(const http::request_header<>& request) {
  const std::string_view origin = origin_of(request);
  if (is_allowed(origin)) {
    return std::nullopt;
  }
  log::warn(log::ws_target, "rejected WebSocket connection from origin: {}", quoted(origin));
  http::response<http::string_body> refusal{http::status::forbidden, 11};
  refusal.body() = "Origin not allowed";
  return refusal;
}

}  // namespace zorvat
