#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvat::shell {

class Shell;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct MenuSeparator {};

using MenuEntry = std::variant<MenuItem, MenuSeparator>;

// Called on the main thread with the id of the chosen menu entry.
using MenuEventHandler = std::function<void(Shell& app, std::string_view item_id)>;

// A status item in the desktop's tray with its menu. It shows the application's default icon.
struct TraySettings {
  std::string id;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  MenuEventHandler on_menu_event;
};

}  // namespace zorvat::shell
