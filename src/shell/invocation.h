#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zorvat::shell {

class Shell;

// One call of a page command, `invoke(command, args)` in page script, with the reply the page's
// promise waits for. Move-only; answered exactly once: resolve, reject, or, when it is released
// unanswered, rejected by the shell. Usable from any thread; the page side is reached on the main
// thread.
class Invocation {
public:
  // What an implementation provides. Every member runs on the main thread, the destructor too.
  class Backend {
  public:
    virtual ~Backend() = default;
    // Calls `use` with the argument `name` when it is a string and returns true; the text handed
    // to `use` is wiped afterwards, so a secret argument leaves no copy in the shell.
    [[nodiscard]] virtual bool read_string_arg(std::string_view name,
                                               const std::function<void(std::string_view)>& use) = 0;
    virtual void resolve() = 0;  // resolves the page's promise with no value
    virtual void reject(std::string_view message) = 0;
  };

  Invocation(Shell& shell, std::string command, std::unique_ptr<Backend> backend);
  Invocation(Invocation&&) noexcept;
  Invocation& operator=(Invocation&&) = delete;
  ~Invocation();

  [[nodiscard]] std::string_view command() const { return command_; }

  // Reads the string argument `name` on the main thread into `use`. When the argument is missing
  // or not a string the shell rejects the invocation with its own error and this gives false;
  // the invocation is then answered and only its destruction remains.
  [[nodiscard]] boost::asio::awaitable<bool> take_string_arg(std::string name,
                                                             std::function<void(std::string_view)> use);

  void resolve() &&;
  void reject(std::string message) &&;

private:
  Shell* shell_;
  std::string command_;
  std::unique_ptr<Backend> backend_;  // empty once answered
};

}  // namespace zorvat::shell
