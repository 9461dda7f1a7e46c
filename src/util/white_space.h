#pragma once

#include <string_view>

namespace zorvat {

// Unicode's White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// `text` without white space at both ends, or at its end only. `text` is valid UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
[[nodiscard]] std::string_view trim_end_white_space(std::string_view text);

}  // namespace zorvat
