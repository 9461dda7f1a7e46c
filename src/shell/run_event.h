#pragma once

#include <optional>
#include <variant>

namespace zorvat::shell {

// The event loop is ready and the start-up hook has run.
struct Ready {};

// The loop is about to stop: without a code when the last window went away, with the code the
// application asked for otherwise. The run-event handler may keep the loop running.
class ExitRequested {
public:
  explicit ExitRequested(std::optional<int> code) : code_(code) {}

  [[nodiscard]] std::optional<int> code() const { return code_; }
  void prevent_exit() { prevented_ = true; }
  [[nodiscard]] bool prevented() const { return prevented_; }

private:
  std::optional<int> code_;
  bool prevented_ = false;
};

// The loop has stopped; the process ends with `code`.
struct Exit {
  int code;
};

using RunEvent = std::variant<Ready, ExitRequested, Exit>;

}  // namespace zorvat::shell
