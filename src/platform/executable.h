#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace zorvat::platform {

// The absolute path of the running program's file.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> current_executable();

}  // namespace zorvat::platform
