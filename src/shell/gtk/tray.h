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

  // Releases the indicator and takes its item and menu off the bus at once, although the library
  // may still hold references of its own.
  struct RetireIndicator {
    void operator()(AppIndicator* indicator) const;
  };

  GtkShell* shell;
  // What the item is built from, again whenever it is built anew.
  TraySettings settings;
  GObjectPtr<GDBusConnection> bus;
  IconFolder icon_folder;
  std::vector<std::unique_ptr<Item>> items;
  // Its entries' handlers are given the items: it goes before them.
  WidgetPtr menu;
  // It names the icon's folder and holds the menu: it goes before both.
  std::unique_ptr<AppIndicator, RetireIndicator> indicator;
  // Whether a panel's watcher is on the bus and whether the item is registered with it. While the
  // first holds and the second does not, a check is due that builds the item again.
  bool watcher_present = false;
  bool registered = false;
  int rebuilds = 0;
  // Both call back into this tray: they go first.
  SourceId registration_check;
  NameWatchId watcher_watch;

  Tray(GtkShell* owner, TraySettings tray_settings) : shell(owner), settings(std::move(tray_settings)) {}
  // The items point back to it.
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
};

}  // namespace zorvat::shell
