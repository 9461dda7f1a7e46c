#pragma once

#include <filesystem>
#include <string>

namespace zorvat {

// A path as display text: its bytes as UTF-8, each byte that is not part of valid UTF-8 shown as
// U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace zorvat
