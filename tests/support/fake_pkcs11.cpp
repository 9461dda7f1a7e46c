/*
 * Gives each test a private copy of a prebuilt fake PKCS#11 library and reads its counters through
 * the dynamic loader. The constructor copies the chosen build into a fresh temporary directory and
 * writes the settings to the same path plus ".conf". Every query opens the library with
 * RTLD_NOLOAD, which yields a handle only when the copy is already loaded, so a query never loads
 * it; closing that handle only drops the extra reference the query took.
 */
#include "support/fake_pkcs11.h"

#include <dlfcn.h>

#include <fstream>

namespace zorvat::testing {
namespace {

struct NoLoadHandle {
  explicit NoLoadHandle(const std::filesystem::path& path)
      : handle(dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD)) {}
  ~NoLoadHandle() {
    if (handle != nullptr) {
      dlclose(handle);
    }
  }
  NoLoadHandle(const NoLoadHandle&) = delete;
  NoLoadHandle& operator=(const NoLoadHandle&) = delete;

  void* handle;
};

}  // namespace

namespace {

const char* built_library(FakeModule::Kind kind) {
  switch (kind) {
    case FakeModule::Kind::WithGetInterface: return fake_pkcs11_module_path;
    case FakeModule::Kind::FunctionListOnly: return fake_pkcs11_v2_module_path;
    case FakeModule::Kind::InterfaceOnly: return fake_pkcs11_v3_only_module_path;
  }
  // Reached only when `kind` holds a value outside the enumeration.
  return fake_pkcs11_module_path;
}

}  // namespace

FakeModule::FakeModule(std::string_view settings, Kind kind, std::string_view file_name)
    : path_(dir_.path() / file_name) {
  // The directory is new, so the target does not exist yet; copy_file with default options throws
  // if it did.
  std::filesystem::copy_file(built_library(kind), path_);
  set_settings(settings);
}

void FakeModule::set_settings(std::string_view settings) const {
  // Truncated on each call, so no earlier setting lingers.
  std::ofstream(path_.string() + ".conf", std::ios::trunc) << settings;
}

unsigned long FakeModule::calls(std::string_view function) const {
  const NoLoadHandle library(path_);
  if (library.handle == nullptr) {
    // An unloaded library has no live counters to read, hence 0.
    return 0;
  }
  // The counter function is looked up by name in the already loaded copy.
  auto* probe = reinterpret_cast<unsigned long (*)(const char*)>(dlsym(library.handle, "fake_pkcs11_calls"));
  return probe(std::string(function).c_str());
}

unsigned long FakeModule::open_sessions() const {
  const NoLoadHandle library(path_);
  if (library.handle == nullptr) {
    return 0;
  }
  auto* probe = reinterpret_cast<unsigned long (*)()>(dlsym(library.handle, "fake_pkcs11_open_sessions"));
  return probe();
}

bool FakeModule::loaded() const { return NoLoadHandle(path_).handle != nullptr; }

}  // namespace zorvat::testing
