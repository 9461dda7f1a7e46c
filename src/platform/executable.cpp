/*
 * Resolves the running program's path by reading the /proc/self/exe link, or returns the
 * filesystem error.
 */
#include "platform/executable.h"

namespace zorvat::platform {

std::expected<std::filesystem::path, std::error_code> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(error);
  }
  return path;
}

}  // namespace zorvat::platform
