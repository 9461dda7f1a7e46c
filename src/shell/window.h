#pragma once

#include <functional>
#include <string>

namespace zorvat::shell {

// How a window with a web view is built. Labels name windows: at most one open window per label.
struct WindowSettings {
  std::string label;
  std::string url;  // relative to the application's embedded pages, query included
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool always_on_top = false;
  bool focused = true;  // the window and its web view take the keyboard focus
  // Main thread. Called once when the user closes the window (its close button, the window
  // manager's close key), before the page is asked to close; not when the host destroys it.
  std::function<void()> on_user_close;
};

}  // namespace zorvat::shell
