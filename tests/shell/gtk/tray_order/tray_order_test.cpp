// The tray item on the real GTK shell with a panel's watcher on a private session bus, when the
// indicator hears of the watcher before it has its own bus: it must still reach the panel, whole.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/desktop_bus.h"
#include "library_bus_calls.h"
#include "shell/gtk/gtk_shell.h"

namespace zorvat::shell {
namespace {

using namespace std::chrono_literals;

// Four bytes, one RGBA pixel, for the 1×1 window icon the shell is created with.
constexpr std::array<std::uint8_t, 4> icon_rgba = {0xff, 0x00, 0x00, 0xff};

// Turns the main loop until `done` holds or the time is up.
template <typename Done>
bool turn_loop_until(Done done, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // Asked once more after the loop, so the result says whether done holds now rather than why the
  // loop stopped.
  return done();
}

class TrayOrder : public ::testing::Test {
protected:
  // One desktop session, with its bus, serves the whole suite.
  static void SetUpTestSuite() { desktop_ = new testing::DesktopSession; }
  static void TearDownTestSuite() { delete desktop_; }

  void SetUp() override {
    ASSERT_TRUE(desktop_->error().empty()) << desktop_->error();
    ASSERT_TRUE(stand_ins_.error().empty()) << stand_ins_.error();
  }

  // Calls a method of the item's as the panel does, while the main loop serves the item.
  std::optional<GVariant*> call(const testing::DesktopStandIns::Item& item, const std::string& path,
                                const char* interface, const char* method, GVariant* parameters) {
    struct Answer {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } answer;
    // The reply arrives on the main loop, which turn_loop_until turns for up to 30 seconds; the
    // call itself gives up after 10 seconds.
    g_dbus_connection_call(
        stand_ins_.connection(), item.bus_name.c_str(), path.c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
        [](GObject* connection, GAsyncResult* result, gpointer data) {
          auto& got = *static_cast<Answer*>(data);
          GError* error = nullptr;
          got.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
          if (error != nullptr) {
            got.error = error->message;
            g_error_free(error);
          }
          got.done = true;
        },
        &answer);
    if (!turn_loop_until([&answer] { return answer.done; }, 30s) || answer.reply == nullptr) {
      ADD_FAILURE() << method << " on " << path << " got no answer: " << answer.error;
      return std::nullopt;
    }
    // The caller owns the reply and unrefs it.
    return answer.reply;
  }

  // The labels of the menu's entries as the panel reads them; a separator shows as "-".
  std::vector<std::string> menu_labels(const testing::DesktopStandIns::Item& item) {
    // Properties.Get answers (v), a variant holding the object path of the item's menu.
    const auto menu = call(item, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu) {
      return {};
    }
    GVariant* value = nullptr;
    g_variant_get(*menu, "(v)", &value);
    // Copied before value is unreffed, since the string belongs to it.
    const std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(*menu);

    // GetLayout from the root entry 0 with depth -1, meaning all levels, and an empty property
    // list, which asks for every property.
    const auto layout = call(item, path, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) {
      return {};
    }
    std::vector<std::string> labels;
    // The reply is (u(ia{sv}av)): its child 1 is the root's layout, whose child 2 is the list of
    // children, each a variant holding (ia{sv}av) whose child 1 is its properties.
    GVariant* root = g_variant_get_child_value(*layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
      GVariant* properties = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      // &s borrows the label from properties, so it is copied into labels before properties is
      // unreffed.
      labels.emplace_back(g_variant_lookup(properties, "label", "&s", &text) ? text : "-");
      g_variant_unref(properties);
      g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(*layout);
    return labels;
  }

  static inline testing::DesktopSession* desktop_ = nullptr;
  // Each fixture reads desktop_ while it is being built, which gtest does only after
  // SetUpTestSuite has run.
  testing::DesktopStandIns stand_ins_{desktop_->bus.address()};
};

TEST_F(TrayOrder, AnItemThatHeardOfTheWatcherBeforeItHadItsBusStillRegistersWithItsMenu) {
  // Armed before the shell exists, so the indicator library's next request for a bus is the one
  // held.
  testing::hold_next_library_bus_request();
  auto created = GtkShell::create({.serve = {}, .window_icon = {.rgba = icon_rgba, .width = 1, .height = 1}});
  ASSERT_TRUE(created) << created.error();
  auto shell = std::move(*created);
  const auto added = shell->add_tray({.id = "main-tray",
                                    .tooltip = "Zorvat İmza Aracı",
                                    .menu = {MenuItem{.id = "logs", .text = "Loglar", .enabled = true}, MenuSeparator{},
                                             MenuItem{.id = "quit", .text = "Çıkış", .enabled = true}},
                                    .on_menu_event = {}});
  ASSERT_TRUE(added) << added.error();

  std::optional<testing::DesktopStandIns::Item> item;
  // wait_for_item(0s) asks without waiting, so each try returns at once and the loop keeps serving
  // the indicator; the last try is kept in item.
  turn_loop_until([&] { return (item = stand_ins_.wait_for_item(0s)).has_value(); }, 60s);
  // Without the held order nothing here is shown, so the test stops before judging the item.
  ASSERT_TRUE(testing::library_met_watcher_before_bus())
      << "the test did not bring about the order: the indicator had its bus before it heard of the watcher";
  ASSERT_TRUE(item) << "no tray item registered with the watcher";
  // The path ends with the tray id's hyphen turned into an underscore: "main-tray" gives
  // main_tray.
  EXPECT_EQ(item->object_path, "/org/ayatana/NotificationItem/main_tray");
  // All three entries, the separator included, must reach the panel in their order.
  EXPECT_EQ(menu_labels(*item), (std::vector<std::string>{"Loglar", "-", "Çıkış"}));
}

}  // namespace
}  // namespace zorvat::shell
