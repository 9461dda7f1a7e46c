#include "platform/file_manager.h"

#include <glib.h>

#include <string_view>

#include "util/percent_encode.h"

namespace zorvat::platform {

std::string file_uri(const std::filesystem::path& path) {
  std::string uri = "file://";
  const std::string_view text = path.native();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    uri += percent_encode(text.substr(start, end - start));
    if (slash != std::string_view::npos) {
      uri += '/';
    }
    start = end + 1;
  }
  return uri;
}

void show_in_file_manager(const std::filesystem::path& file) {
  // The URI holds only unreserved characters, '%' and '/', so dbus-send cannot split or misread it.
  const std::string items = "array:string:" + file_uri(file);
  const char* argv[] = {"dbus-send",
                        "--session",
                        "--type=method_call",
                        "--dest=org.freedesktop.FileManager1",
                        "/org/freedesktop/FileManager1",
                        "org.freedesktop.FileManager1.ShowItems",
                        items.c_str(),
                        "string:",
                        nullptr};
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate child that it
  // reaps at once; the program itself is then nobody's child to wait for.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace zorvat::platform
