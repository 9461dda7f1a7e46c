/*
 * Two blocking descriptor loops: write_all pushes a buffer out until it is done, and read_file
 * collects a whole file in 16 KiB reads. Both retry calls interrupted by EINTR.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/unique_fd.h"

namespace zorvat {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class WriteZeroCategory final : public std::error_category {
public:
  [[nodiscard]] const char* name() const noexcept override { return "write"; }
  [[nodiscard]] std::string message(int) const override { return "failed to write whole buffer"; }
};

// A category of its own keeps this code apart from errno values, where value 1 would be read as an
// ordinary system error.
std::error_code write_zero() {
  static const WriteZeroCategory category;
  return {1, category};
}

}  // namespace

std::error_code write_all(int fd, std::string_view& bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return last_error();
    }
    if (written == 0) {
      return write_zero();
    }
    // Advancing the caller's view is what leaves the unwritten rest in `bytes` on failure.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return std::unexpected(last_error());
  }
  std::string text;
  std::array<char, 16384> chunk;
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(last_error());
    }
    // Only a read of zero ends the loop, so a short read just leads to another read.
    if (got == 0) {
      return text;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace zorvat
