#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvat::shell {

// How the desktop starts the application when the user logs in.
struct LoginItemSettings {
  std::string name;
  std::vector<std::string> args;
};

// The login item of the running program. Its operations change the user's session set-up, so only
// the user may call them; the errors are the platform's texts.
class LoginItem {
public:
  LoginItem() = default;
  LoginItem(const LoginItem&) = delete;
  LoginItem& operator=(const LoginItem&) = delete;
  virtual ~LoginItem() = default;

  [[nodiscard]] virtual std::expected<void, std::string> enable() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> disable() = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_enabled() = 0;
};

// The login item of this platform for the application `app_id`; it touches nothing until one of
// its operations is called.
[[nodiscard]] std::unique_ptr<LoginItem> platform_login_item(std::string_view app_id, LoginItemSettings settings);

}  // namespace zorvat::shell
