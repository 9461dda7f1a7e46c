#pragma once

#include <string>
#include <variant>

#include "pkcs11/binding.h"

namespace zorvat {

// Every failure of the helper's PKCS#11 side: module loading, certificate listing, a signer run
// and the worker thread's channel.
struct Pkcs11Error {
  struct ModuleLoad {
    std::string path;
    pkcs11::Error error;
  };
  struct NoToken {};
  struct Session {
    pkcs11::Error error;
  };
  struct CertNotFound {
    std::string text;
  };
  struct KeyNotFound {
    std::string text;
  };
  struct DerParse {
    std::string text;
  };
  struct LoginFailed {};
  struct PinRequired {};
  struct WorkerUnavailable {};

  std::variant<ModuleLoad, NoToken, Session, CertNotFound, KeyNotFound, DerParse, LoginFailed, PinRequired,
               WorkerUnavailable>
      value;

  template <typename Variant>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Variant>(value);
  }
};

// The display text, e.g. "module load failed: /usr/local/lib/libakisp11.dylib: Function::Initialize: ...".
[[nodiscard]] std::string to_string(const Pkcs11Error& error);

}  // namespace zorvat
