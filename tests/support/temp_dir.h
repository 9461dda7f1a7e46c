#pragma once

#include <filesystem>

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

private:
  std::filesystem::path path_;
};

}  // namespace zorvat::testing
