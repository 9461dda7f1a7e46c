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

Invocation::Invocation(Shell& shell, std::string command, std::unique_ptr<Backend> backend)
    : shell_(&shell), command_(std::move(command)), backend_(std::move(backend)) {}

Invocation::Invocation(Invocation&& other) noexcept
    : shell_(other.shell_), command_(std::move(other.command_)), backend_(std::move(other.backend_)) {}

Invocation::~Invocation() {
  if (backend_) {
    std::move(*this).reject("command ended without an answer");
  }
}

asio::awaitable<bool> Invocation::take_string_arg(std::string name, std::function<void(std::string_view)> use) {
  Backend* backend = backend_.get();
  const bool taken = co_await shell_->on_main([&] {
    if (backend->read_string_arg(name, use)) {
      return true;
    }
    backend->reject(fmt::format("invalid args `{}` for command `{}`: a string is required", name, command_));
    return false;
  });
  if (!taken) {
    shell_->post_to_main([answered = std::move(backend_)] {});
  }
  co_return taken;
}

void Invocation::resolve() && {
  shell_->post_to_main([backend = std::move(backend_)] { backend->resolve(); });
}

void Invocation::reject(std::string message) && {
  shell_->post_to_main([backend = std::move(backend_), message = std::move(message)] { backend->reject(message); });
}

}  // namespace zorvat::shell
