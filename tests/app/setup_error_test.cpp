/*
 * Fixes the text that to_string gives each SetupError variant. The failing step's prefix comes
 * first, then its cause's own text, and nested audit, TLS and server causes add their prefixes in
 * turn. A Framework error shows its message alone, with no prefix.
 */
#include <gtest/gtest.h>

#include "app/setup.h"

namespace zorvat {
namespace {

TEST(SetupError, EachStepNamesItselfBeforeItsCause) {
  // One audit IO error is shared by the open and write cases, so their expected lines differ only
  // in the step prefix; the cause ends in the error code's message, "Permission denied".
  const AuditError audit{AuditError::Io{"/h/zorvat-qes/audit.log", std::make_error_code(std::errc::permission_denied)}};
  const struct {
    SetupError error;
    std::string text;
  } cases[] = {
      {{SetupError::NoConfigDir{}}, "could not resolve user config directory"},
      {{SetupError::CreateConfigDir{std::make_error_code(std::errc::not_a_directory)}},
       "create config dir: Not a directory"},
      {{SetupError::AuditOpen{audit}}, "audit log open: audit log IO failed at /h/zorvat-qes/audit.log: Permission denied"},
      {{SetupError::AuditWrite{audit}},
       "audit log write: audit log IO failed at /h/zorvat-qes/audit.log: Permission denied"},
      {{SetupError::TlsCert{TlsError{TlsError::InvalidPem{"/h/zorvat-qes/cert.pem"}}}},
       "TLS cert: invalid PEM in /h/zorvat-qes/cert.pem"},
      {{SetupError::WsServerInit{ServerError{ServerError::TlsConfig{"key values mismatch"}}}},
       "WS server init: TLS config: key values mismatch"},
      {{SetupError::Framework{"cannot create the tray item main-tray"}}, "cannot create the tray item main-tray"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
  }
}

}  // namespace
}  // namespace zorvat
