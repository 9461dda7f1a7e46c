/*
 * Carries one page command's reply across threads. Backend calls and the backend's release are
 * posted to the main thread, and an empty backend_ marks the invocation as answered.
 */
#include "shell/invocation.h"

#include <fmt/format.h>

#include "shell/shell.h"

namespace zorvat::shell {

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
    // The backend has already rejected. Posting it lets it be destroyed on the main thread, as
    // Backend requires, and leaves backend_ empty so the destructor does not answer again.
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
