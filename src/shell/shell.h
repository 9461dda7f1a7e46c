#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "shell/invocation.h"
#include "shell/login_item.h"
#include "shell/run_event.h"
#include "shell/tray.h"
#include "shell/window.h"
#include "util/fatal.h"

namespace zorvat::shell {

namespace asio = boost::asio;

namespace detail {
template <typename Result>
struct CompletionOf {
  using type = void(Result);
};
template <>
struct CompletionOf<void> {
  using type = void();
};
}  // namespace detail

// Called on the main thread for every page command. It answers whether it handled the command;
// when it does, it moves the invocation out and answers it, later and from any thread.
using CommandHandler = std::function<bool(Invocation& invocation)>;

// Runs once on the main thread when the event loop is ready; an error ends the program.
using SetupHook = std::function<std::expected<void, std::string>(Shell& app)>;

// Called on the main thread for every run event.
using RunEventHandler = std::function<void(Shell& app, RunEvent& event)>;

// The webview application framework as the helper sees it: an event loop on the main thread,
// windows with a web view showing the embedded pages, built and destroyed by label, page commands
// routed to one handler, a typed state store, a start-up hook, run events, an exit with a code, a
// tray item with a menu, the login item and a way to show a file in the file manager.
//
// Members marked "main thread" may only be called there; everything else is safe from any thread.
// Runtime code reaches windows through the awaitable operations, which carry the work to the main
// thread and resume the caller on its own executor with the result.
class Shell {
public:
  Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  virtual ~Shell() = default;

  // Queues `work` for the main thread's event loop.
  virtual void post_to_main(std::move_only_function<void()> work) = 0;

  // Main thread. Builds, shows and loads a window; the error is the framework's text.
  [[nodiscard]] virtual std::expected<void, std::string> create_window(const WindowSettings& settings) = 0;
  // Main thread. Destroys the window at once, without a close request the page could refuse.
  // A label without a window does nothing.
  virtual void destroy_window(std::string_view label) = 0;
  // Main thread.
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;

  // Main thread. Adds a status item to the desktop's tray; it stays until the process ends. The
  // error is the framework's text.
  [[nodiscard]] virtual std::expected<void, std::string> add_tray(TraySettings settings) = 0;

  // Main thread. Asks the desktop's file manager to show `file` in its folder. Started and not
  // waited for; when nothing answers, nothing happens.
  virtual void reveal_file(const std::filesystem::path& file) = 0;

  void set_setup_hook(SetupHook hook);

  // Main thread. Runs the event loop: the start-up hook first (its error ends the program with
  // status 101), then every run event to `on_event`, until an exit request that is not prevented.
  // Gives the exit code. Without a handler the loop also stops when the last window goes away.
  int run(RunEventHandler on_event = {});
  // Asks the loop to exit with `code`; the run-event handler sees the request first.
  void exit(int code);

  // The login item lives with the application; the application never calls it by itself.
  void add_login_item(std::unique_ptr<LoginItem> item);
  [[nodiscard]] LoginItem* login_item() const { return login_item_.get(); }

  [[nodiscard]] asio::awaitable<std::expected<void, std::string>> build_window(WindowSettings settings);
  asio::awaitable<void> close_window(std::string label);

  // Runs `work` on the main thread and resumes the calling coroutine with its result.
  template <typename Work>
  [[nodiscard]] asio::awaitable<std::invoke_result_t<Work&>> on_main(Work work);

  void set_command_handler(CommandHandler handler);
  // Main thread; called by implementations for each page command. A command that the handler
  // does not take is rejected with the shell's command-not-found error.
  void dispatch(Invocation invocation);

  // Registers `state` under its type, unless a state of that type is there already (that one is
  // kept). Gives whether `state` was registered.
  template <typename T>
  bool manage(std::shared_ptr<T> state);
  // The registered state of type T; a missing one is a programming error that ends the process.
  template <typename T>
  [[nodiscard]] T& state();

protected:
  // Main thread. Turns the loop until `stop_loop`.
  virtual void run_loop() = 0;
  virtual void stop_loop() = 0;
  // Main thread. Implementations call this when their last window has gone.
  void last_window_closed();

private:
  void request_exit(std::optional<int> code);

  SetupHook setup_hook_;
  RunEventHandler run_event_handler_;
  int exit_code_ = 0;
  std::unique_ptr<LoginItem> login_item_;
  std::mutex command_mutex_;
  CommandHandler command_handler_;
  std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> Shell::on_main(Work work) {
  using Result = std::invoke_result_t<Work&>;
  // Not a coroutine itself: the initiation, with `work` inside, is moved into the operation.
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::CompletionOf<Result>::type>(
      [this, work = std::move(work)](auto handler) mutable {
        post_to_main([handler = std::move(handler), work = std::move(work)]() mutable {
          auto executor = asio::get_associated_executor(handler);
          if constexpr (std::is_void_v<Result>) {
            work();
            asio::post(executor, std::move(handler));
          } else {
            asio::post(executor, [handler = std::move(handler), result = work()]() mutable {
              std::move(handler)(std::move(result));
            });
          }
        });
      },
      asio::use_awaitable);
}

template <typename T>
bool Shell::manage(std::shared_ptr<T> state) {
  std::lock_guard lock(states_mutex_);
  return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
}

template <typename T>
T& Shell::state() {
  std::lock_guard lock(states_mutex_);
  const auto found = states_.find(std::type_index(typeid(T)));
  if (found == states_.end()) {
    fatal(std::string("state requested but not managed: ") + typeid(T).name());
  }
  return *static_cast<T*>(found->second.get());
}

}  // namespace zorvat::shell
