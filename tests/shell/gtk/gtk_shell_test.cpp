// The GTK shell's windows for real: GTK and WebKitGTK on a private Xvfb display.

#include "shell/gtk/gtk_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/x_session.h"

namespace zorvat::shell {
namespace {

using namespace std::chrono_literals;

// One label names the window in every shell call here: create_window, web_view, destroy_window and
// has_window.
constexpr std::string_view label = "window";
// A page with one autofocused input, served by test_content as /index.html.
constexpr std::string_view page = "<!DOCTYPE html><html><body><input id=\"pin\" autofocus></body></html>";
// Four bytes, one RGBA pixel, matching the 1×1 window icon in test_content.
constexpr std::array<std::uint8_t, 4> icon_pixel{0, 0, 0, 255};

Content test_content() {
  return {.serve = [](std::string_view path) -> std::optional<ServedAsset> {
            // Only /index.html is served; any other path gets nullopt.
            if (path != "/index.html") {
              return std::nullopt;
            }
            return ServedAsset{.body = Bytes(page.begin(), page.end()), .mime_type = "text/html",
                               .content_security_policy = std::nullopt};
          },
          .window_icon = {.rgba = icon_pixel, .width = 1, .height = 1}};
}

// Notes when the object it watches is finalized.
struct Watched {
  // Kept so that the weak reference on an object that outlives its window can be removed before
  // this record is freed.
  GObject* object;
  // Copied up front, while every watched object is still alive.
  std::string type;
  bool finalized = false;
};

// GLib calls this while finalizing the watched object, passing the pointer to its Watched record;
// the object argument is unused.
void note_finalized(gpointer watched, GObject*) { static_cast<Watched*>(watched)->finalized = true; }

// The names of the threads of this process.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists one directory per thread under /proc/self/task, and each one's comm file holds
  // that thread's name on a single line.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

class GtkShellWindow : public ::testing::Test {
protected:
  // One X session serves every test in the suite; each test gets a new shell in SetUp.
  static void SetUpTestSuite() { session_ = new testing::XSession; }
  static void TearDownTestSuite() { delete session_; }

  void SetUp() override {
    ASSERT_TRUE(session_->error().empty()) << session_->error();
    auto created = GtkShell::create(test_content());
    ASSERT_TRUE(created) << created.error();
    shell_ = std::move(*created);
  }

  // Builds the window and turns the loop until its page has loaded; gives its web view.
  WebKitWebView* build_loaded_window() {
    WindowSettings settings;
    settings.label = label;
    settings.url = "index.html";
    if (auto built = shell_->create_window(settings); !built) {
      ADD_FAILURE() << built.error();
      return nullptr;
    }
    WebKitWebView* view = shell_->web_view(label);
    // Set from the load-changed handler; once true it stays true, because the handler ORs in each
    // new event.
    bool loaded = false;
    const gulong handler = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer finished) {
          *static_cast<bool*>(finished) = *static_cast<bool*>(finished) || event == WEBKIT_LOAD_FINISHED;
        }),
        &loaded);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!loaded && std::chrono::steady_clock::now() < give_up) {
      // One non-blocking turn of the default context; when nothing was ready it sleeps 5 ms rather
      // than spinning until the 60-second limit.
      if (!g_main_context_iteration(nullptr, FALSE)) {
        std::this_thread::sleep_for(5ms);
      }
    }
    // The handler holds the address of the local loaded, so it must be disconnected before this
    // frame returns.
    g_signal_handler_disconnect(view, handler);
    EXPECT_TRUE(loaded) << "the page did not load";
    return view;
  }

  static inline testing::XSession* session_ = nullptr;
  std::unique_ptr<GtkShell> shell_;
};

// WebKitGTK keeps the internal text view that turns key presses into editing commands alive past
// its web view, together with its buffer and styles: some 20 KiB a window.
TEST_F(GtkShellWindow, ADestroyedWindowTakesItsViewsObjectsWithIt) {
  WebKitWebView* view = build_loaded_window();
  ASSERT_NE(view, nullptr);
  std::vector<GObject*> objects{G_OBJECT(view), G_OBJECT(webkit_web_view_get_user_content_manager(view)),
                                G_OBJECT(gtk_widget_get_toplevel(GTK_WIDGET(view)))};
  // forall, unlike foreach, also visits internal children, which is where WebKit's own widgets
  // sit.
  gtk_container_forall(
      GTK_CONTAINER(view),
      [](GtkWidget* child, gpointer list) { static_cast<std::vector<GObject*>*>(list)->push_back(G_OBJECT(child)); },
      &objects);
  ASSERT_GT(objects.size(), 3U) << "the web view shows no internal children to watch";
  std::vector<Watched> watched;
  // Each weak reference holds a pointer into this vector, so it must never reallocate: the reserve
  // covers every emplace_back below.
  watched.reserve(objects.size());
  for (GObject* object : objects) {
    g_object_weak_ref(object, note_finalized, &watched.emplace_back(Watched{object, G_OBJECT_TYPE_NAME(object)}));
  }

  shell_->destroy_window(label);
  // Whatever WebKit still has to do for the window runs on the loop.
  const auto all_finalized = [&watched] { return std::ranges::all_of(watched, &Watched::finalized); };
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!all_finalized() && std::chrono::steady_clock::now() < give_up) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(5ms);
    }
  }

  EXPECT_FALSE(shell_->has_window(label));
  for (auto& object : watched) {
    EXPECT_TRUE(object.finalized) << object.type << " outlived its window";
    if (!object.finalized) {
      // Survivors lose their weak reference here, because watched is freed at the end of the test
      // and a later finalization would write into it.
      g_object_weak_unref(object.object, note_finalized, &object);
    }
  }
}

TEST_F(GtkShellWindow, NoThreadWatchesTheSystemsMemoryOnceAWindowHasBeenBuilt) {
  ASSERT_NE(build_loaded_window(), nullptr);
  shell_->destroy_window(label);
  // Every thread of the process is checked once the window is gone, including any that WebKit
  // started.
  for (const auto& name : thread_names()) {
    EXPECT_EQ(name.find("PressureMonitor"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace zorvat::shell
