/*
 * Manages a desktop autostart entry for the program. exec_value builds the Exec line by quoting
 * the arguments, doubling '%' and then applying string escapes. desktop_entry wraps that in the
 * entry's text, and XdgAutostart writes it to <config>/autostart/<app_id>.desktop. Enabling and
 * disabling both rewrite the same file and differ only in the two flag lines, which is_enabled
 * reads back.
 */
#include "platform/xdg_autostart.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "platform/config_dir.h"
#include "util/executable_path.h"
#include "util/quoted.h"

namespace zorvat::platform {
namespace {

constexpr std::string_view unresolved = "could not resolve user config directory";

// Characters that make an Exec argument need quotes; inside the quotes the last four take a
// backslash.
constexpr std::string_view exec_reserved = " \t\n\"'\\><~|&;$*?#()`";
// Inside quotes, a backslash goes before each of these; every other reserved character is
// protected by the quotes alone.
constexpr std::string_view quote_escaped = "\"`$\\";

// Returns a non-empty argument with no reserved character unchanged. Otherwise it quotes the
// argument: `my file` becomes "my file" and `a$b` becomes "a\$b". An empty argument always becomes
// "".
std::string exec_argument(std::string_view arg, bool always_quote) {
  if (!always_quote && !arg.empty() && arg.find_first_of(exec_reserved) == std::string_view::npos) {
    return std::string(arg);
  }
  std::string text = "\"";
  for (const char c : arg) {
    if (quote_escaped.find(c) != std::string_view::npos) {
      text += '\\';
    }
    text += c;
  }
  return text + '"';
}

// A string value cannot hold a control character or a line break as itself.
std::string escape_string_value(std::string_view value) {
  std::string text;
  for (const char c : value) {
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case '\r': text += "\\r"; break;
      default: text += c;
    }
  }
  return text;
}

std::string field_codes_escaped(std::string_view exec) {
  std::string text;
  for (const char c : exec) {
    text += c;
    if (c == '%') {
      text += '%';
    }
  }
  return text;
}

}  // namespace

std::string exec_value(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The program path is always quoted, even when it has no reserved character.
  std::string exec = exec_argument(program.native(), true);
  for (const auto& arg : args) {
    exec += ' ' + exec_argument(arg, false);
  }
  // '%' is doubled before the string escapes are applied. So `50%` becomes 50%%, and a quoted
  // `a\b` first becomes "a\\b" and then "a\\\\b" in the file.
  return escape_string_value(field_codes_escaped(exec));
}

std::string desktop_entry(std::string_view name, const std::filesystem::path& program,
                          const std::vector<std::string>& args, bool enabled) {
  // fmt prints a bool as "true" or "false", and Hidden always takes the opposite value of
  // X-GNOME-Autostart-enabled.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled={}\n"
      "Hidden={}\n",
      escape_string_value(name), exec_value(program, args), enabled, !enabled);
}

XdgAutostart::XdgAutostart(std::optional<std::filesystem::path> config, std::string_view app_id,
                           std::filesystem::path program, shell::LoginItemSettings settings)
    : config_(std::move(config)), app_id_(app_id), program_(std::move(program)), settings_(std::move(settings)) {}

std::optional<std::filesystem::path> XdgAutostart::entry_path() const {
  if (!config_) {
    return std::nullopt;
  }
  // Uses <config>/autostart/<app_id>.desktop. With no config folder there is no path, and every
  // operation fails with `unresolved`.
  return *config_ / "autostart" / (app_id_ + ".desktop");
}

std::expected<void, std::string> XdgAutostart::write_entry(bool enabled) const {
  const auto path = entry_path();
  if (!path) {
    return std::unexpected(std::string(unresolved));
  }
  if (program_.empty()) {
    return std::unexpected(std::string("the program's own path is unknown"));
  }
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) {
    return std::unexpected(fmt::format("create {}: {}", quoted(path->parent_path().native()), error.message()));
  }
  // Truncates the file, so each call replaces the whole entry rather than editing it.
  std::ofstream file(*path, std::ios::binary | std::ios::trunc);
  file << desktop_entry(settings_.name, program_, settings_.args, enabled);
  file.close();
  // Closing flushes the data before the check, so a failure to open, write or flush shows up as a
  // failed stream.
  if (!file) {
    return std::unexpected(fmt::format("write {} failed", quoted(path->native())));
  }
  return {};
}

std::expected<void, std::string> XdgAutostart::enable() { return write_entry(true); }

std::expected<void, std::string> XdgAutostart::disable() { return write_entry(false); }

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  const auto path = entry_path();
  if (!path) {
    return std::unexpected(std::string(unresolved));
  }
  std::ifstream file(*path, std::ios::binary);
  // A missing or unreadable entry reads as not enabled rather than as an error.
  if (!file) {
    return false;
  }
  // An entry with neither disabling line counts as enabled. Either exact line, anywhere in the
  // file, turns it off.
  bool enabled = true;
  for (std::string line; std::getline(file, line);) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
      enabled = false;
    }
  }
  return enabled;
}

std::unique_ptr<shell::LoginItem> autostart_login_item(std::string_view app_id, shell::LoginItemSettings settings) {
  // If the executable path is unknown, the program path is left empty, so write_entry refuses to
  // write and is_enabled still works.
  return std::make_unique<XdgAutostart>(user_config_dir(), app_id, executable_path().value_or(std::filesystem::path()),
                                        std::move(settings));
}

}  // namespace zorvat::platform
