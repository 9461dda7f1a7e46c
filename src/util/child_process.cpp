#include "util/child_process.h"

namespace zorvat {

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(std::span<const std::string>, const ChildOptions&) {
  return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err, int stop_signal)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), stop_signal_(stop_signal) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      stop_signal_(other.stop_signal_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    stop_signal_ = other.stop_signal_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {}

std::expected<ChildStatus, std::error_code> ChildProcess::wait() { return ChildStatus{}; }

std::expected<std::optional<ChildStatus>, std::error_code> ChildProcess::wait_until(
    std::chrono::steady_clock::time_point) {
  return ChildStatus{};
}

void ChildProcess::kill(int) {}

}  // namespace zorvat
