/*
 * Provides a unique temporary folder that is removed on destruction, along with small whole-file
 * read and write helpers for tests.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zorvat::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorvat-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern becomes the created path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are swallowed so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void write_script(const std::filesystem::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  // Permissions are replaced, not added, so the script ends up readable, writable and executable
  // by its owner alone.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace zorvat::testing
