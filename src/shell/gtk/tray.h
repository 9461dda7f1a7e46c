#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/gtk_shell.h"

namespace zorvat::shell {

// One tray item: the indicator, its menu, the handler its entries call and the folder of its icon,
// all released together.
struct GtkShell::Tray {
  struct Item {
    Tray* tray;
    std::string id;
  };

  GtkShell* shell;
  MenuEventHandler handler;
  GObjectPtr<GDBusConnection> bus;
  std::vector<std::unique_ptr<Item>> items;
  GtkWidget* menu = nullptr;
  AppIndicator* indicator = nullptr;
  std::filesystem::path icon_dir;

  Tray(GtkShell* owner, MenuEventHandler on_menu_event) : shell(owner), handler(std::move(on_menu_event)) {}
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray() {
    if (indicator != nullptr) {
      g_object_unref(indicator);
    }
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (!icon_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(icon_dir, ignored);
    }
  }
};

}  // namespace zorvat::shell
