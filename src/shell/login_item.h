#pragma once

#include <expected>
#include <string>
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

}  // namespace zorvat::shell
