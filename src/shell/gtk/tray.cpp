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
  if (item->tray->handler) {
    item->tray->handler(*item->tray->shell, item->id);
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

}  // namespace

std::expected<void, std::string> GtkShell::add_tray(TraySettings settings) {
  auto tray = std::make_unique<Tray>(this, std::move(settings.on_menu_event));
  tray->menu = sink_widget(gtk_menu_new());
  GtkMenuShell* menu = GTK_MENU_SHELL(tray->menu.get());
  for (const MenuEntry& entry : settings.menu) {
    if (std::holds_alternative<MenuSeparator>(entry)) {
      gtk_menu_shell_append(menu, gtk_separator_menu_item_new());
      continue;
    }
    const auto& item = std::get<MenuItem>(entry);
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    tray->items.push_back(std::make_unique<Tray::Item>(Tray::Item{tray.get(), item.id}));
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), tray->items.back().get());
    gtk_menu_shell_append(menu, widget);
  }
  gtk_widget_show_all(tray->menu.get());

  auto icon_folder = write_icon(content_.window_icon, settings.id);
  if (!icon_folder) {
    return std::unexpected(std::move(icon_folder.error()));
  }
  tray->icon_folder = std::move(*icon_folder);
  // The indicator asks for the session bus asynchronously and can meet a panel's watcher before
  // that answer is in, and then never registers. With the bus already open its answer is
  // immediate. Without a bus the indicator says so itself and the helper goes on.
  tray->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  tray->indicator.reset(app_indicator_new_with_path(settings.id.c_str(), settings.id.c_str(),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                    tray->icon_folder.path().c_str()));
  if (!tray->indicator) {
    return std::unexpected(fmt::format("cannot create the tray item {}", settings.id));
  }
  app_indicator_set_title(tray->indicator.get(), settings.tooltip.c_str());
  app_indicator_set_menu(tray->indicator.get(), GTK_MENU(tray->menu.get()));
  app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  trays_.push_back(std::move(tray));
  return {};
}

}  // namespace zorvat::shell
