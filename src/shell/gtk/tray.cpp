// The tray item through Ayatana AppIndicator: a StatusNotifierItem on the session bus whose menu
// the panel reads over com.canonical.dbusmenu. The indicator exports a title but no tooltip of its
// own, so the title carries the tooltip's text.

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "shell/gtk/tray.h"

namespace zorvat::shell {
namespace {

void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<GtkShell::Tray::Item*>(data);
  if (item->tray->settings.on_menu_event) {
    item->tray->settings.on_menu_event(*item->tray->shell, item->id);
  }
}

// The indicator names its icon and the panel loads it from a theme folder, so the application's
// default icon is written out as a PNG file into a private folder that goes with the item.
std::expected<GtkShell::Tray::IconFolder, std::string> write_icon(const WindowIcon& icon, const std::string& name) {
  GError* error = nullptr;
  const GTextPtr made(g_dir_make_tmp("zorvat-tray-XXXXXX", &error));
  if (!made) {
    const GErrorPtr failure(error);
    return std::unexpected(fmt::format("cannot make a folder for the tray icon: {}", failure->message));
  }
  GtkShell::Tray::IconFolder folder{std::filesystem::path(made.get())};
  const GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                             icon.height, icon.width * 4, nullptr, nullptr));
  const std::string file = (folder.path() / (name + ".png")).string();
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr)) {
    const GErrorPtr failure(error);
    return std::unexpected(fmt::format("cannot write the tray icon: {}", failure->message));
  }
  return folder;
}

// The name a panel's StatusNotifierWatcher owns on the session bus.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// The indicator watches that name and asks for the session bus at the same time; it builds its
// link to the watcher from the bus it keeps only once that request has answered. When the watcher's
// answer comes first, which a busy machine makes happen, the link is never built and the item never
// registers (libayatana-appindicator 0.5.92). An item that the watcher has not seen after a grace
// period is therefore built anew, a few times at most for each appearance of the watcher.
constexpr guint registration_grace_seconds = 5;
constexpr int rebuild_limit = 3;

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data);

// Builds the item anew: its menu, then the indicator that shows it. The indicator that was there
// leaves the bus first, so that the new one can take its object paths.
std::expected<void, std::string> build_item(GtkShell::Tray& tray) {
  tray.indicator.reset();
  tray.menu.reset();
  tray.items.clear();
  tray.registered = false;

  tray.menu = sink_widget(gtk_menu_new());
  GtkMenuShell* menu = GTK_MENU_SHELL(tray.menu.get());
  for (const MenuEntry& entry : tray.settings.menu) {
    if (std::holds_alternative<MenuSeparator>(entry)) {
      gtk_menu_shell_append(menu, gtk_separator_menu_item_new());
      continue;
    }
    const auto& item = std::get<MenuItem>(entry);
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    tray.items.push_back(std::make_unique<GtkShell::Tray::Item>(GtkShell::Tray::Item{&tray, item.id}));
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), tray.items.back().get());
    gtk_menu_shell_append(menu, widget);
  }
  gtk_widget_show_all(tray.menu.get());

  tray.indicator.reset(app_indicator_new_with_path(tray.settings.id.c_str(), tray.settings.id.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                   tray.icon_folder.path().c_str()));
  if (!tray.indicator) {
    return std::unexpected(fmt::format("cannot create the tray item {}", tray.settings.id));
  }
  g_signal_connect(tray.indicator.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed),
                   &tray);
  app_indicator_set_title(tray.indicator.get(), tray.settings.tooltip.c_str());
  app_indicator_set_menu(tray.indicator.get(), GTK_MENU(tray.menu.get()));
  app_indicator_set_status(tray.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

gboolean check_registration(gpointer data);

void expect_registration(GtkShell::Tray& tray) {
  if (!tray.registration_check) {
    tray.registration_check.reset(g_timeout_add_seconds(registration_grace_seconds, &check_registration, &tray));
  }
}

gboolean check_registration(gpointer data) {
  auto& tray = *static_cast<GtkShell::Tray*>(data);
  tray.registration_check.forget();
  if (tray.watcher_present && !tray.registered && tray.rebuilds < rebuild_limit) {
    ++tray.rebuilds;
    if (build_item(tray)) {
      expect_registration(tray);
    }
  }
  return G_SOURCE_REMOVE;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto& tray = *static_cast<GtkShell::Tray*>(data);
  tray.registered = connected != FALSE;
  if (tray.registered) {
    tray.registration_check.reset();
  }
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& tray = *static_cast<GtkShell::Tray*>(data);
  tray.watcher_present = true;
  tray.rebuilds = 0;
  if (!tray.registered) {
    expect_registration(tray);
  }
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& tray = *static_cast<GtkShell::Tray*>(data);
  tray.watcher_present = false;
  tray.registration_check.reset();
}

}  // namespace

void GtkShell::Tray::RetireIndicator::operator()(AppIndicator* indicator) const {
  g_signal_handlers_disconnect_matched(indicator, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(&on_connection_changed), nullptr);
  // Its dispose releases the menu's server without forgetting it, so a second dispose, when the
  // library's last reference goes, would release it again: the server is let go here first.
  g_object_set(indicator, "dbus-menu-server", nullptr, nullptr);
  g_object_run_dispose(G_OBJECT(indicator));
  g_object_unref(indicator);
}

std::expected<void, std::string> GtkShell::add_tray(TraySettings settings) {
  auto tray = std::make_unique<Tray>(this, std::move(settings));
  auto icon_folder = write_icon(content_.window_icon, tray->settings.id);
  if (!icon_folder) {
    return std::unexpected(std::move(icon_folder.error()));
  }
  tray->icon_folder = std::move(*icon_folder);
  // Opened here, the bus is shared with the indicator, which otherwise opens it in the background.
  // Without a bus the indicator says so itself and the helper goes on.
  tray->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (auto built = build_item(*tray); !built) {
    return built;
  }
  if (tray->bus) {
    tray->watcher_watch.reset(g_bus_watch_name_on_connection(tray->bus.get(), watcher_name,
                                                             G_BUS_NAME_WATCHER_FLAGS_NONE, &on_watcher_appeared,
                                                             &on_watcher_vanished, tray.get(), nullptr));
  }
  trays_.push_back(std::move(tray));
  return {};
}

}  // namespace zorvat::shell
