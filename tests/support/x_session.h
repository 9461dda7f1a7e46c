#pragma once

#include <sys/types.h>

#include <string>

namespace zorvat::testing {

// A private X display for the tests of one process: Xvfb on a display number it picks itself
// (-displayfd, so parallel test processes never collide) with metacity as window manager, so
// that focus, "always on top" and the close button behave as on a desktop. DISPLAY points at it
// while the session lives.
class XSession {
public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  [[nodiscard]] const std::string& display() const { return display_; }
  // Why the session could not start; empty once it runs. Tests check it themselves: a failure
  // reported while a suite is set up makes GoogleTest skip the suite's tests, and ctest counts them
  // as skipped, not failed.
  [[nodiscard]] const std::string& error() const { return error_; }

private:
  pid_t xvfb_ = -1;
  pid_t window_manager_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace zorvat::testing
