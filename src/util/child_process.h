#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "util/unique_fd.h"

namespace zorvat {

// How a child's standard stream is connected: to the parent's own, to /dev/null, or to a new pipe
// whose other end the parent holds. `Stdout` is for standard error only: where standard output goes.
enum class ChildStream : std::uint8_t { Inherit, Null, Pipe, Stdout };

struct ChildOptions {
  ChildStream in = ChildStream::Inherit;
  ChildStream out = ChildStream::Inherit;
  ChildStream err = ChildStream::Inherit;
  // Sent to a child still running when its owner is released, before it is reaped.
  int stop_signal = SIGKILL;
};

// How a child ended: its exit code, or the signal that ended it.
struct ChildStatus {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// Owns one child process started with posix_spawnp, and the parent's ends of its pipes. The child
// gets the three standard streams and no other descriptor of the parent, default signal
// dispositions and an empty signal mask, whatever the parent ignores or blocks. A child that was
// not waited for is stopped with `stop_signal` and reaped on release, so no zombie stays behind.
class ChildProcess {
public:
  // `argv[0]` is the program; without a slash it is looked up through PATH. The error is the
  // system's.
  [[nodiscard]] static std::expected<ChildProcess, std::error_code> spawn(std::span<const std::string> argv,
                                                                          const ChildOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The parent's ends of the pipes; each holds no descriptor when its stream is not a pipe.
  [[nodiscard]] UniqueFd& in() { return in_; }
  [[nodiscard]] UniqueFd& out() { return out_; }
  [[nodiscard]] UniqueFd& err() { return err_; }

  // Blocks until the child ends; a wait interrupted by a signal is retried.
  [[nodiscard]] std::expected<ChildStatus, std::error_code> wait();
  // The same, but gives no status when the child is still running at `deadline`.
  [[nodiscard]] std::expected<std::optional<ChildStatus>, std::error_code> wait_until(
      std::chrono::steady_clock::time_point deadline);
  // Sends `signal` unless the child has been reaped already.
  void kill(int signal);

private:
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err, int stop_signal);
  void release();

  pid_t pid_ = -1;  // -1 once reaped
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  int stop_signal_ = SIGKILL;
};

}  // namespace zorvat
