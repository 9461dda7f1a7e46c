/*
 * Finds and initialises a PKCS#11 middleware library. load_first_module keeps only the candidate
 * paths that exist on disk and calls load_module on each in turn until one succeeds. load_module
 * opens the module and calls C_Initialize with each flag set in initialize_flag_sets until one is
 * accepted. If all are refused, it calls initialize_legacy, which loads the library a second time
 * and calls C_Initialize(NULL_PTR). On success the first opened module is returned.
 */
#include "pkcs11/loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "log/log.h"
#include "util/quoted.h"

namespace zorvat {

// The return after the switch covers enum values outside the listed cases, which the switch does
// not handle.
std::string_view fmt_debug(TokenVendor vendor) {
  switch (vendor) {
    case TokenVendor::Akis: return "Akis";
    case TokenVendor::Etugra: return "Etugra";
    case TokenVendor::Turktrust: return "Turktrust";
    case TokenVendor::Eguven: return "Eguven";
    case TokenVendor::EgmSm: return "EgmSm";
    case TokenVendor::Unknown: return "Unknown";
  }
  return "Unknown";
}

namespace {

// Tried in this order, from no flags to both flags; the first set that C_Initialize accepts wins.
constexpr CK_FLAGS initialize_flag_sets[] = {
    0,
    CKF_OS_LOCKING_OK,
    CKF_LIBRARY_CANT_CREATE_OS_THREADS,
    CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK,
};

// Builds the text for the log lines. Zero gives "none", and both flags give
// "CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK".
std::string flag_names(CK_FLAGS flags) {
  if (flags == 0) {
    return "none";
  }
  std::string names;
  if ((flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) != 0) {
    names = "CKF_LIBRARY_CANT_CREATE_OS_THREADS";
  }
  if ((flags & CKF_OS_LOCKING_OK) != 0) {
    names += names.empty() ? "CKF_OS_LOCKING_OK" : " | CKF_OS_LOCKING_OK";
  }
  return names;
}

// Older AKİS and TÜRKTRUST middleware refuses initialisation arguments of any kind but accepts
// C_Initialize(NULL_PTR). That call goes through a handle of its own, which is deliberately never
// closed when it succeeds: the library then stays loaded, and initialised, for the rest of the
// process. On failure the handle is closed and the failure's text returned.
std::expected<void, std::string> initialize_legacy(const std::string& path) {
  auto library = pkcs11::open_library(path);
  if (!library) {
    return std::unexpected("dlopen: " + library.error());
  }
  // Clears any pending dlerror state so that the error reported after dlsym belongs to this
  // lookup.
  dlerror();
  auto* get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library->get(), "C_GetFunctionList"));
  if (get_function_list == nullptr) {
    return std::unexpected("dlsym C_GetFunctionList: " + pkcs11::loader_error());
  }
  CK_FUNCTION_LIST* functions = nullptr;
  if (const CK_RV rv = get_function_list(&functions); rv != CKR_OK) {
    return std::unexpected(fmt::format("C_GetFunctionList rv=0x{:08x}", rv));
  }
  if (functions == nullptr) {
    return std::unexpected(std::string("C_GetFunctionList returned NULL ptr"));
  }
  if (functions->C_Initialize == nullptr) {
    return std::unexpected(std::string("C_Initialize pointer is NULL in function list"));
  }
  // CKR_CRYPTOKI_ALREADY_INITIALIZED counts as success because the library is left in an
  // initialised state either way.
  if (const CK_RV rv = functions->C_Initialize(nullptr); rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    return std::unexpected(fmt::format("C_Initialize(NULL) rv=0x{:08x}", rv));
  }
  (void)library->release();
  return {};
}

}  // namespace

std::expected<std::shared_ptr<const pkcs11::Module>, Pkcs11Error> load_module(const std::string& path) {
  const auto module_load = [&](pkcs11::Error error) {
    return std::unexpected(Pkcs11Error{Pkcs11Error::ModuleLoad{path, std::move(error)}});
  };
  auto module = pkcs11::Module::open(path);
  if (!module) {
    return module_load(std::move(module.error()));
  }
  std::optional<pkcs11::Error> last_error;
  // A fresh CK_C_INITIALIZE_ARGS is built for each attempt, with every field zeroed except
  // `flags`. The first accepted set returns the module at once.
  for (const CK_FLAGS flags : initialize_flag_sets) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = flags;
    auto initialized = pkcs11::call<&CK_FUNCTION_LIST::C_Initialize>(**module, &args);
    if (initialized) {
      log::debug(log::pkcs11_loader_target, "PKCS#11 C_Initialize accepted flags={} for {}", flag_names(flags),
                 zorvat::quoted(path));
      return std::move(*module);
    }
    log::debug(log::pkcs11_loader_target, "PKCS#11 C_Initialize rejected flags={} for {}: {}", flag_names(flags),
               zorvat::quoted(path), initialized.error().text());
    // The loop has four entries and leaves without returning only after all four fail, so
    // `last_error` is always set by the time it is used below.
    last_error = std::move(initialized.error());
  }
  log::warn(log::pkcs11_loader_target,
            "PKCS#11 C_Initialize failed with all flag combinations for {}; trying the legacy path "
            "(C_Initialize(NULL_PTR) through a separate library load, for older AKİS and TÜRKTRUST middleware)",
            zorvat::quoted(path));
  // When the legacy path also fails, the caller receives the fourth flag set's error. The legacy
  // failure text goes only to the log.
  if (auto legacy = initialize_legacy(path); !legacy) {
    log::warn(log::pkcs11_loader_target, "PKCS#11 legacy C_Initialize(NULL_PTR) failed too for {}: {}",
              zorvat::quoted(path), legacy.error());
    return module_load(std::move(*last_error));
  }
  log::info(log::pkcs11_loader_target, "PKCS#11 C_Initialize(NULL_PTR) accepted for {} (legacy path)",
            zorvat::quoted(path));
  // Returns the module opened at the top, whose own C_Initialize calls all failed, now that the
  // separately loaded copy has been initialised.
  return std::move(*module);
}

std::optional<LoadedModule> load_first_module(std::span<const ModuleCandidate> candidates) {
  std::vector<ModuleCandidate> present;
  for (const auto& candidate : candidates) {
    struct stat status {};
    // The path is copied into a std::string because a string_view need not end in a NUL, and stat
    // needs a C string.
    if (stat(std::string(candidate.path).c_str(), &status) == 0) {
      present.push_back(candidate);
    }
  }
  // The "no middleware" warning is given only when no candidate file exists. If files exist but
  // none loads, each failure is logged in the loop and the function returns none.
  if (present.empty()) {
    log::warn(log::pkcs11_worker_target, "no PKCS#11 middleware found on this system");
    return std::nullopt;
  }
  for (const auto& candidate : present) {
    const std::string path(candidate.path);
    auto context = load_module(path);
    if (!context) {
      log::warn(log::pkcs11_worker_target, "failed to load {}: {}", zorvat::quoted(path), to_string(context.error()));
      continue;
    }
    log::info(log::pkcs11_worker_target, "PKCS#11 module loaded on worker thread: {} from {}",
              fmt_debug(candidate.vendor), zorvat::quoted(path));
    return LoadedModule{std::move(*context), candidate.vendor, path};
  }
  return std::nullopt;
}

}  // namespace zorvat
