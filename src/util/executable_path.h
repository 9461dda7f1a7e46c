#pragma once

#include <filesystem>
#include <optional>

namespace zorvat {

// The file of the running program, when the platform can tell.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

}  // namespace zorvat
