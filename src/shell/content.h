#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace zorvat::shell {

// One embedded file as the shell hands it to a web view.
struct ServedAsset {
  Bytes body;
  std::string_view mime_type;
  std::optional<std::string> content_security_policy;  // pages only
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // rows from the top, 8 bits per channel
  int width = 0;
  int height = 0;
};

// What the shell shows, provided by the application: its pages, served afresh for each request
// for a path ("/index.html"; nothing for an unknown one; called on the main thread), and the icon
// of its windows, which must outlive the shell.
struct Content {
  std::function<std::optional<ServedAsset>(std::string_view path)> serve;
  WindowIcon window_icon;
};

}  // namespace zorvat::shell
