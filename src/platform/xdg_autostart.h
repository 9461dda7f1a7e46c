#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/login_item.h"

namespace zorvat::platform {

// The login item as an XDG autostart entry "<config>/autostart/<app id>.desktop". Disabled means
// registered but not started: the entry stays with Hidden=true, which Debian's systemd autostart
// generator honours, and X-GNOME-Autostart-enabled=false for GNOME's session manager.
class XdgAutostart final : public shell::LoginItem {
public:
  // `config` is the user configuration folder, none when it cannot be found; `program` is empty
  // when the running program's path is unknown. Either makes every change fail.
  XdgAutostart(std::optional<std::filesystem::path> config, std::string_view app_id, std::filesystem::path program,
               shell::LoginItemSettings settings);

  [[nodiscard]] std::expected<void, std::string> enable() override;
  [[nodiscard]] std::expected<void, std::string> disable() override;
  [[nodiscard]] std::expected<bool, std::string> is_enabled() override;

  [[nodiscard]] std::optional<std::filesystem::path> entry_path() const;

private:
  [[nodiscard]] std::expected<void, std::string> write_entry(bool enabled) const;

  std::optional<std::filesystem::path> config_;
  std::string app_id_;
  std::filesystem::path program_;
  shell::LoginItemSettings settings_;
};

// The login item of the running program for the application `app_id`: its autostart entry in the
// user's configuration folder. It touches nothing until one of its operations is called.
[[nodiscard]] std::unique_ptr<shell::LoginItem> autostart_login_item(std::string_view app_id,
                                                                     shell::LoginItemSettings settings);

// The whole desktop entry. The program is always quoted, an argument when it needs to be.
[[nodiscard]] std::string desktop_entry(std::string_view name, const std::filesystem::path& program,
                                        const std::vector<std::string>& args, bool enabled);

// The value of an Exec key: each argument in the key's quoting, then the escapes of a string value.
[[nodiscard]] std::string exec_value(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace zorvat::platform
