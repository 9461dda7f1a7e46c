#pragma once

#include <string>
#include <string_view>

namespace zorvat::inkord {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The bytes as valid UTF-8, each maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

}  // namespace zorvat::inkord
