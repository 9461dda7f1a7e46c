#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvat::inkord {

using Digest = std::array<std::uint8_t, 32>;

// The module cannot be loaded, or its C_GetFunctionList entry point cannot be resolved.
struct LoadFailed {
  std::string text;
};

// C_Login answered CKR_PIN_INCORRECT.
struct PinIncorrect {};

// C_Login answered CKR_PIN_LOCKED.
struct PinLocked {};

struct TokenCallFailed {
  CK_RV rv;
  std::string_view step;  // a fixed text naming the failed call
};

struct Signed {
  std::vector<std::uint8_t> signature;
};

using SignOutcome = std::variant<LoadFailed, PinIncorrect, PinLocked, TokenCallFailed, Signed>;

// Loads the PKCS#11 module, logs in to the first token with the PIN and signs the SHA-256
// DigestInfo of the digest with the first private key (CKM_RSA_PKCS). Writes a "✓ " progress line
// to standard error for each step that succeeds and nothing else; never writes standard output.
// The session is closed and the module released on every path; the module is never finalised.
[[nodiscard]] SignOutcome do_sign(const char* module_path, std::string_view pin, const Digest& digest);

}  // namespace zorvat::inkord
