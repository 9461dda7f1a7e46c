#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace zorvat::testing {

// The built fixture libraries (tests/fixtures).
inline constexpr const char* fake_pkcs11_module_path = ZORVAT_FAKE_PKCS11_MODULE;
inline constexpr const char* fake_pkcs11_v2_module_path = ZORVAT_FAKE_PKCS11_V2_MODULE;
inline constexpr const char* fake_pkcs11_v3_only_module_path = ZORVAT_FAKE_PKCS11_V3_ONLY_MODULE;
inline constexpr const char* not_a_pkcs11_module_path = ZORVAT_NOT_A_PKCS11_MODULE;

// A private copy of the fake PKCS#11 module with its settings file beside it (the knobs are listed
// at the top of tests/fixtures/fake_pkcs11/fake_pkcs11.cpp). The copy is a library of its own for
// the dynamic loader, so its state starts fresh and does not mix with other copies in the process.
class FakeModule {
public:
  // Which entry points the library exports: both, C_GetFunctionList alone, C_GetInterface alone.
  enum class Kind { WithGetInterface, FunctionListOnly, InterfaceOnly };

  explicit FakeModule(std::string_view settings, Kind kind = Kind::WithGetInterface,
                      std::string_view file_name = "libfake-pkcs11.so");

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Replaces the settings; the module reads them at its next C_GetFunctionList or C_GetInterface.
  void set_settings(std::string_view settings) const;

  // The module's own counters, read through a handle of the loaded library; 0 when it is not loaded.
  [[nodiscard]] unsigned long calls(std::string_view function) const;
  [[nodiscard]] unsigned long open_sessions() const;
  // Whether the dynamic loader still holds the library.
  [[nodiscard]] bool loaded() const;

private:
  TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace zorvat::testing
