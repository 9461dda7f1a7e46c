#include "shell/shell.h"

#include <fmt/format.h>

namespace zorvat::shell {

asio::awaitable<std::expected<void, std::string>> Shell::build_window(WindowSettings settings) {
  return on_main([this, settings = std::move(settings)] { return create_window(settings); });
}

asio::awaitable<void> Shell::close_window(std::string label) {
  return on_main([this, label = std::move(label)] { destroy_window(label); });
}

void Shell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(command_mutex_);
  command_handler_ = std::move(handler);
}

void Shell::dispatch(Invocation invocation) {
  CommandHandler handler;
  {
    std::lock_guard lock(command_mutex_);
    handler = command_handler_;
  }
  if (handler && handler(invocation)) {
    return;
  }
  const std::string message = fmt::format("command {} not found", invocation.command());
  std::move(invocation).reject(message);
}

}  // namespace zorvat::shell
