#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvat {

// Writes the whole of `bytes` to `fd`, going on after a partial write and repeating an interrupted
// one. On failure `bytes` keeps what did not reach the file; a write that takes nothing is a
// failure too (its text: "failed to write whole buffer"), not a reason to try again for ever.
[[nodiscard]] std::error_code write_all(int fd, std::string_view& bytes);

// The whole content of the file at `path`, read through to its end.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace zorvat
