#pragma once

#include <string>
#include <string_view>

namespace zorvat {

// Keeps the RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~) and writes every other byte as
// '%' and two upper-case hex digits, so a blank is %20 and a plus sign %2B.
[[nodiscard]] std::string percent_encode(std::string_view text);

}  // namespace zorvat
