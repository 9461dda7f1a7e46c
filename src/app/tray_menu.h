#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "signing/audit_log.h"

namespace zorvat {

inline constexpr std::string_view TRAY_ID = "main-tray";

// What the menu handler owns for the life of the process.
struct TrayMenuState {
  std::filesystem::path audit_path;  // copied when the item is built; the current log keeps its path
  std::shared_ptr<AuditLog> audit;
};

// Builds the menu (the product title as a disabled caption, a separator, "Loglar", "Çıkış") and the
// tray item "main-tray" with `handle_tray_menu` as its handler. Main thread; the error is the
// framework's text.
[[nodiscard]] std::expected<void, std::string> build_tray(shell::Shell& app, std::shared_ptr<AuditLog> audit);

// "quit": records helper_stopped and asks the shell to exit with code 0. "logs": shows audit.log in
// the file manager. Any other id, compared byte for byte, does nothing. Main thread.
void handle_tray_menu(const TrayMenuState& state, shell::Shell& app, std::string_view item_id);

}  // namespace zorvat
