#pragma once

#include <string_view>

namespace zorvat {

// The application's version, answered to a page's ping and shown in the bundle.
inline constexpr std::string_view APP_VERSION = "0.1.0";

}  // namespace zorvat
