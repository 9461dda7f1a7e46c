#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/gtk_shell.h"

namespace zorvat::shell {

// One tray item: the indicator, its menu, the handler its entries call and the folder of its icon,
// all released together, in the reverse of their order here.
struct GtkShell::Tray {
  struct Item {
    Tray* tray;
    std::string id;
  };

  // The private folder the icon is written to, removed with its owner.
  class IconFolder {
  public:
    IconFolder() = default;
    explicit IconFolder(std::filesystem::path path) : path_(std::move(path)) {}
    IconFolder(IconFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    IconFolder& operator=(IconFolder&& other) noexcept {
      IconFolder old(std::exchange(path_, std::exchange(other.path_, {})));
      return *this;
    }
    ~IconFolder() {
      if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
      }
    }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
  };

  GtkShell* shell;
  MenuEventHandler handler;
  GObjectPtr<GDBusConnection> bus;
  std::vector<std::unique_ptr<Item>> items;
  // Its entries' handlers are given the items: it goes before them.
  WidgetPtr menu;
  IconFolder icon_folder;
  // It names the icon's folder and holds the menu: it goes before both.
  GObjectPtr<AppIndicator> indicator;

  Tray(GtkShell* owner, MenuEventHandler on_menu_event) : shell(owner), handler(std::move(on_menu_event)) {}
  // The items point back to it.
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
};

}  // namespace zorvat::shell
