// The tray item on the real GTK shell under a private X display, with no session bus: the
// indicator goes without one, and what the item leaves on disk is what is checked here.

#include "shell/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "shell/gtk/gobject_ptr.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace zorvat::shell {
namespace {

namespace fs = std::filesystem;

// Two pixels: opaque red, then half-transparent blue.
constexpr std::array<std::uint8_t, 8> icon_rgba = {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80};

class GtkTray : public ::testing::Test {
protected:
  // GLib reads the temporary folder once per process, so it is set before anything asks for it.
  static void SetUpTestSuite() {
    temp_ = new testing::TempDir;
    tmpdir_ = new testing::ScopedEnv("TMPDIR", temp_->path().string());
    no_bus_ = new testing::ScopedEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (*temp_ / "no-bus").string());
    session_ = new testing::XSession;
  }
  static void TearDownTestSuite() {
    delete session_;
    delete no_bus_;
    delete tmpdir_;
    delete temp_;
  }

  void SetUp() override { ASSERT_TRUE(session_->error().empty()) << session_->error(); }

  static std::vector<fs::path> temp_entries() {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(temp_->path())) {
      entries.push_back(entry.path());
    }
    return entries;
  }

  static inline testing::TempDir* temp_ = nullptr;
  static inline testing::ScopedEnv* tmpdir_ = nullptr;
  static inline testing::ScopedEnv* no_bus_ = nullptr;
  static inline testing::XSession* session_ = nullptr;
};

TEST_F(GtkTray, TheIconIsWrittenAsAPngIntoAFolderThatGoesWithTheShell) {
  auto created = GtkShell::create({.serve = {}, .window_icon = {.rgba = icon_rgba, .width = 2, .height = 1}});
  ASSERT_TRUE(created) << created.error();
  auto shell = std::move(*created);
  const auto added = shell->add_tray({.id = "main-tray",
                                    .tooltip = "Zorvat İmza Aracı",
                                    .menu = {MenuItem{.id = "quit", .text = "Çıkış", .enabled = true}, MenuSeparator{}},
                                    .on_menu_event = {}});
  ASSERT_TRUE(added) << added.error();

  const auto entries = temp_entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_TRUE(entries[0].filename().string().starts_with("zorvat-tray-")) << entries[0];
  GError* error = nullptr;
  const GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_file((entries[0] / "main-tray.png").c_str(), &error));
  const GErrorPtr failure(error);
  ASSERT_TRUE(icon) << failure->message;
  ASSERT_EQ(gdk_pixbuf_get_width(icon.get()), 2);
  ASSERT_EQ(gdk_pixbuf_get_height(icon.get()), 1);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon.get()));
  const std::vector<std::uint8_t> pixels(gdk_pixbuf_get_pixels(icon.get()), gdk_pixbuf_get_pixels(icon.get()) + 8);
  EXPECT_EQ(pixels, std::vector<std::uint8_t>(icon_rgba.begin(), icon_rgba.end()));

  shell.reset();
  EXPECT_TRUE(temp_entries().empty());
}

}  // namespace
}  // namespace zorvat::shell
