#pragma once

#include <string>
#include <string_view>

namespace zorvat {

// The quoted debug form that log lines use for paths and outside texts: the text in double quotes,
// with '"' and '\' escaped by a backslash, tab, line feed, carriage return and NUL as \t \n \r \0,
// any other control character as \u{hex}, and a byte that is not part of valid UTF-8 as \xHH.
// The result is always printable UTF-8, so an outside text can never forge a log line.
[[nodiscard]] std::string quoted(std::string_view text);
// Wins over std::quoted, which argument-dependent lookup finds for a std::string wherever
// <filesystem> or <iomanip> is included.
[[nodiscard]] inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }

}  // namespace zorvat
