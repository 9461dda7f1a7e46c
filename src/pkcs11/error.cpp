#include "pkcs11/error.h"

#include <fmt/format.h>

#include "util/overloaded.h"

namespace zorvat {

std::string to_string(const Pkcs11Error& error) {
  using E = Pkcs11Error;
  return std::visit(
      Overloaded{
          [](const E::ModuleLoad& e) { return fmt::format("module load failed: {}: {}", e.path, e.error.text()); },
          [](const E::NoToken&) { return std::string("no token present in any slot"); },
          [](const E::Session& e) { return fmt::format("PKCS#11 session error: {}", e.error.text()); },
          [](const E::CertNotFound& e) { return fmt::format("certificate not found: {}", e.text); },
          [](const E::KeyNotFound& e) { return fmt::format("private key not found for cert thumbprint {}", e.text); },
          [](const E::DerParse& e) { return fmt::format("DER parse error: {}", e.text); },
          [](const E::LoginFailed&) { return std::string("login failed (wrong PIN or token blocked)"); },
          [](const E::PinRequired&) { return std::string("PIN required but not provided"); },
          [](const E::WorkerUnavailable&) { return std::string("PKCS#11 worker thread unavailable"); },
      },
      error.value);
}

}  // namespace zorvat
