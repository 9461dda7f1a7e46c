#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/child_process.h"
#include "util/unique_fd.h"

namespace zorvat::testing {

// The built zorvat-qes-helper started with the test's environment, its standard output read line by
// line ("LEVEL message", time stamp dropped) and its standard error kept whole.
class HelperProcess {
public:
  explicit HelperProcess(std::vector<std::string> args = {});
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Whether the program could be started at all; nothing else holds when it could not.
  [[nodiscard]] bool started() const { return child_.has_value(); }
  [[nodiscard]] pid_t pid() { return child_->pid(); }
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::string standard_error() const;
  // Waits for a line that `matches` and gives it; none after a minute or once the helper has ended.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& matches);
  bool wait_for_line(const std::string& line);
  // Waits for the end (at most a minute) and gives the status; both streams are read to their end,
  // which the helper's own children (WebKit's processes) must have closed as well.
  [[nodiscard]] std::optional<ChildStatus> wait_for_exit();
  void signal(int number) { child_->kill(number); }

private:
  // Waits, at most `stop_limit`, for both streams to end once the helper has; then stops the readers
  // either way. False when a stream was still open; true once they have been joined.
  bool join_readers();

  std::optional<ChildProcess> child_;
  UniqueFd stop_readers_{-1};  // an eventfd: readable once the readers are to give up
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string error_;
  bool out_ended_ = false;
  bool err_ended_ = false;
  std::thread out_reader_;
  std::thread err_reader_;
};

// The helper's executable in the build tree.
[[nodiscard]] std::filesystem::path helper_program();

}  // namespace zorvat::testing
