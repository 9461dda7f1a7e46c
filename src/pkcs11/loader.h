#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkcs11/binding.h"
#include "pkcs11/error.h"

namespace zorvat {

// The vendor a middleware location belongs to; its index selects the token's display label. Only
// Akis and Etugra have locations; the others exist for the labels.
enum class TokenVendor : std::uint8_t { Akis, Etugra, Turktrust, Eguven, EgmSm, Unknown };

// The name the log prints: "Akis", "Etugra", ...
[[nodiscard]] std::string_view fmt_debug(TokenVendor vendor);

struct ModuleCandidate {
  std::string_view path;
  TokenVendor vendor;
};

// The vendors' own install paths (macOS), tried in this order. Rows 2 to 4 hold İ (U+0130) and
// ğ (U+011F) in UTF-8.
inline constexpr std::array<ModuleCandidate, 8> MODULE_CANDIDATES{{
    {"/usr/local/lib/libakisp11.dylib", TokenVendor::Akis},
    {"/Library/AKİS/lib/libakisp11.dylib", TokenVendor::Akis},
    {"/Library/AKİS/akisp11.dylib", TokenVendor::Akis},
    {"/Library/E-Tuğra/eimzap11.dylib", TokenVendor::Etugra},
    {"/usr/local/lib/libIDPrimePKCS11.dylib", TokenVendor::Etugra},
    {"/Library/Frameworks/eToken.framework/Versions/Current/libIDPrimePKCS11.dylib", TokenVendor::Etugra},
    {"/usr/local/lib/libeTPkcs11.dylib", TokenVendor::Etugra},
    {"/Applications/ArcSigner.app/Contents/Resources/libakisp11.dylib", TokenVendor::Akis},
}};

// An opened and initialised middleware with the vendor and path of its location. The path is what
// the signer program is given.
struct LoadedModule {
  std::shared_ptr<const pkcs11::Module> context;
  TokenVendor vendor;
  std::string path;
};

// Opens the module file and initialises it, trying the flag sets 0, CKF_OS_LOCKING_OK,
// CKF_LIBRARY_CANT_CREATE_OS_THREADS and both, then C_Initialize(NULL) through a load of its own
// for middleware that refuses them all. Fails with Pkcs11Error::ModuleLoad. Runs on the
// pkcs11-worker thread.
[[nodiscard]] std::expected<std::shared_ptr<const pkcs11::Module>, Pkcs11Error> load_module(const std::string& path);

// Loads the first candidate whose file exists and loads; none when there is no such candidate.
// Nothing is cached: every call looks and loads anew. Runs on the pkcs11-worker thread.
[[nodiscard]] std::optional<LoadedModule> load_first_module(
    std::span<const ModuleCandidate> candidates = MODULE_CANDIDATES);

}  // namespace zorvat
