/*
 * Implements the shell's non-virtual parts: window operations carried to the main thread through
 * on_main, routing of page commands to one handler, and the run sequence. run queues the setup
 * hook and the Ready event before turning the loop, so both run inside it. Both exit and the last
 * window closing go through request_exit, where the run-event handler may prevent the exit before
 * the code is stored and the loop stopped; the Exit event follows once run_loop returns.
 */
#include "shell/shell.h"

#include <fmt/format.h>

#include "util/fatal.h"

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
  // The handler is copied under the lock and called outside it, so a handler that calls
  // set_command_handler does not block on the non-recursive mutex.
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

void Shell::set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }

int Shell::run(RunEventHandler on_event) {
  run_event_handler_ = std::move(on_event);
  post_to_main([this] {
    if (setup_hook_) {
      const auto done = setup_hook_(*this);
      if (!done) {
        fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}", done.error()));
      }
    }
    RunEvent ready = Ready{};
    if (run_event_handler_) {
      run_event_handler_(*this, ready);
    }
  });
  run_loop();
  // Sent after the loop has returned, with the code that the last unprevented request stored.
  RunEvent exit = Exit{exit_code_};
  if (run_event_handler_) {
    run_event_handler_(*this, exit);
  }
  return exit_code_;
}

void Shell::exit(int code) {
  post_to_main([this, code] { request_exit(code); });
}

void Shell::add_login_item(std::unique_ptr<LoginItem> item) { login_item_ = std::move(item); }

void Shell::last_window_closed() { request_exit(std::nullopt); }

void Shell::request_exit(std::optional<int> code) {
  RunEvent event = ExitRequested(code);
  if (run_event_handler_) {
    run_event_handler_(*this, event);
  }
  if (std::get<ExitRequested>(event).prevented()) {
    return;
  }
  // A request without a code, from the last window closing, exits with 0.
  exit_code_ = code.value_or(0);
  stop_loop();
}

}  // namespace zorvat::shell
