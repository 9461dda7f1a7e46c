#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zorvat::testing {

// A fresh folder of its own below the system's temporary folder, removed with everything in it when
// the object goes. Tests run in parallel processes, so every fixture works in one of these.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Replaces the file's content.
void write_file(const std::filesystem::path& path, std::string_view content);

// Writes a shell script with this body, runnable by its owner.
void write_script(const std::filesystem::path& path, std::string_view body);

}  // namespace zorvat::testing
