/*
 * Builds the tray menu and dispatches its clicks. The handler captures a shared, immutable state
 * holding the audit log and its path; on quit it records a stop entry and then asks the shell to
 * exit.
 */
#include "app/tray_menu.h"

#include "app/app_context.h"
#include "log/log.h"
#include "signing/rfc3339.h"
#include "util/quoted.h"

namespace zorvat {

std::expected<void, std::string> build_tray(shell::Shell& app, std::shared_ptr<AuditLog> audit) {
  // Braced initialisation evaluates left to right, so the path is read from audit before the
  // pointer is moved into the state.
  auto state = std::make_shared<const TrayMenuState>(TrayMenuState{audit->path(), std::move(audit)});
  shell::TraySettings settings{
      .id = std::string(TRAY_ID),
      .tooltip = std::string(PRODUCT_TITLE),
      .menu =
          {
              shell::MenuItem{"label", std::string(PRODUCT_TITLE), false},
              shell::MenuSeparator{},
              shell::MenuItem{"logs", "Loglar", true},
              shell::MenuItem{"quit", "Çıkış", true},
          },
      .on_menu_event = [state](shell::Shell& shell, std::string_view item_id) {
        handle_tray_menu(*state, shell, item_id);
      },
  };
  return app.add_tray(std::move(settings));
}

void handle_tray_menu(const TrayMenuState& state, shell::Shell& app, std::string_view item_id) {
  if (item_id == "quit") {
    log::info(log::helper_target, "quit requested via tray menu");
    const auto written = state.audit->write({.ts = now_rfc3339(), .action = AuditAction::HelperStopped, .success = true});
    if (!written) {
      log::error(log::helper_target, "audit log write on quit: {}", to_string(written.error()));
    }
    // This runs even when the audit write failed. The explicit code 0 lets the exit request pass
    // the run-event hook, which blocks only requests without a code.
    app.exit(0);
  } else if (item_id == "logs") {
    log::info(log::helper_target, "opening audit log location: {}", quoted(state.audit_path.native()));
    app.reveal_file(state.audit_path);
  }
}

}  // namespace zorvat
