#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "server/server_error.h"
#include "server/tls_identity.h"
#include "shell/shell.h"
#include "signing/audit_log.h"

namespace zorvat {

inline constexpr std::string_view HELPER_DIR_NAME = "zorvat-qes";

// Why start-up failed; each variant's text names the step.
struct SetupError {
  struct NoConfigDir {};
  struct CreateConfigDir {
    std::error_code error;
  };
  struct AuditOpen {
    AuditError error;
  };
  struct AuditWrite {
    AuditError error;
  };
  struct TlsCert {
    TlsError error;
  };
  struct WsServerInit {
    ServerError error;
  };
  struct Framework {
    std::string text;  // shown unchanged
  };

  std::variant<NoConfigDir, CreateConfigDir, AuditOpen, AuditWrite, TlsCert, WsServerInit, Framework> variant;
};

// "could not resolve user config directory", "create config dir: {}", "audit log open: {}",
// "audit log write: {}", "TLS cert: {}", "WS server init: {}", or the framework's text.
[[nodiscard]] std::string to_string(const SetupError& error);

// The helper folder "zorvat-qes" in the user configuration folder, made with its missing parents.
[[nodiscard]] std::expected<std::filesystem::path, SetupError> ensure_helper_dir();

// The start-up hook: the helper folder, the audit log with its helper_started record, the TLS
// identity, the PIN window's state, the pkcs11-worker thread, the request handler, the server task
// on the shared runtime and the tray item, in that order, stopping at the first failure. Runs once
// on the main thread when the event loop is ready.
[[nodiscard]] std::expected<void, SetupError> setup(shell::Shell& app);

}  // namespace zorvat
