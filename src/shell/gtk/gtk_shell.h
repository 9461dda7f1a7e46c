#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/content.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/shell.h"

namespace zorvat::shell {

// The shell on GTK 3 and WebKitGTK: the GLib main loop of the thread that creates it is the main
// thread. Embedded pages are served under the scheme "zorvat" with their security policy; every
// page gets the global object `window.__ZORVAT__` whose `core.invoke(command, args)` returns a
// promise answered by the command handler. The shell offers no commands of its own. Its web
// context is ephemeral: nothing a page does is kept on disk.
class GtkShell final : public Shell {
public:
  // Main thread, while it is still the process's only thread: it sets an environment variable
  // that WebKit reads. Opens the display named by the environment; fails when there is none.
  [[nodiscard]] static std::expected<std::unique_ptr<GtkShell>, std::string> create(Content content);
  ~GtkShell() override;

  void post_to_main(std::move_only_function<void()> work) override;
  [[nodiscard]] std::expected<void, std::string> create_window(const WindowSettings& settings) override;
  void destroy_window(std::string_view label) override;
  [[nodiscard]] bool has_window(std::string_view label) const override;
  [[nodiscard]] std::expected<void, std::string> add_tray(TraySettings settings) override;
  void reveal_file(const std::filesystem::path& file) override;

  // Main thread. The web view of the window `label`, or null; for code that drives a page.
  [[nodiscard]] WebKitWebView* web_view(std::string_view label) const;

  struct Window;
  struct Tray;

protected:
  void run_loop() override;
  void stop_loop() override;

private:
  struct Posted;

  explicit GtkShell(Content content);
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean run_posted(gpointer posted);
  static void delete_posted(gpointer posted);
  // Destroys the window without reporting whether it was the last one.
  void remove_window(std::string_view label);
  // Main thread. Made with the first window: making it loads WebKit's graphics and styles and
  // starts its network process, a third of a second and tens of megabytes that a helper waiting
  // in the tray has no use for.
  [[nodiscard]] WebKitWebContext* web_context();

  Content content_;
  GObjectPtr<WebKitWebContext> web_context_;  // none before the first window
  GMainLoopPtr loop_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::vector<std::unique_ptr<Tray>> trays_;
  std::mutex posted_mutex_;
  std::set<guint> posted_sources_;  // queued work not yet run
};

}  // namespace zorvat::shell
