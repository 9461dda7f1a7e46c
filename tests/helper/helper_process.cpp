#include "helper/helper_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace zorvat::testing {
namespace {

// "2026-01-02T03:04:05.123456Z  INFO message" becomes "INFO message".
std::string without_time_stamp(const std::string& line) {
  const std::size_t level = line.find_first_not_of(' ', line.find(' '));
  return level == std::string::npos ? line : line.substr(level);
}

template <typename Chunk>
void read_until_end(int fd, Chunk&& chunk) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      chunk(std::string_view(buffer, static_cast<std::size_t>(got)));
    } else if (got == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace

std::filesystem::path helper_program() { return std::filesystem::path(ZORVAT_BINARY_DIR) / "src/zorvat-qes-helper"; }

HelperProcess::HelperProcess(std::vector<std::string> args) {
  args.insert(args.begin(), helper_program().string());
  auto child = ChildProcess::spawn(args, {.in = ChildStream::Null, .out = ChildStream::Pipe, .err = ChildStream::Pipe});
  if (!child) {
    ADD_FAILURE() << "the helper did not start: " << child.error().message();
    return;
  }
  child_.emplace(std::move(*child));
  out_reader_ = std::thread([this, fd = child_->out().get()] {
    std::string partial;
    read_until_end(fd, [&](std::string_view chunk) {
      partial += chunk;
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
        std::lock_guard lock(mutex_);
        lines_.push_back(without_time_stamp(partial.substr(0, end)));
        changed_.notify_all();
      }
    });
    std::lock_guard lock(mutex_);
    out_ended_ = true;
    changed_.notify_all();
  });
  err_reader_ = std::thread([this, fd = child_->err().get()] {
    read_until_end(fd, [&](std::string_view chunk) {
      std::lock_guard lock(mutex_);
      error_ += chunk;
    });
  });
}

HelperProcess::~HelperProcess() {
  if (child_) {
    child_->kill(SIGKILL);
  }
  if (out_reader_.joinable()) {
    out_reader_.join();
  }
  if (err_reader_.joinable()) {
    err_reader_.join();
  }
}

std::vector<std::string> HelperProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string HelperProcess::standard_error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::optional<std::string> HelperProcess::wait_for_line(const std::function<bool(const std::string&)>& matches) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, std::chrono::minutes(1), [&] {
    for (const auto& line : lines_) {
      if (matches(line)) {
        found = line;
        return true;
      }
    }
    return out_ended_;
  });
  return found;
}

bool HelperProcess::wait_for_line(const std::string& line) {
  if (wait_for_line([&line](const std::string& seen) { return seen == line; })) {
    return true;
  }
  ADD_FAILURE() << "the helper wrote no line " << line;
  return false;
}

std::optional<ChildStatus> HelperProcess::wait_for_exit() {
  if (!child_) {
    return std::nullopt;
  }
  auto status = child_->wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(1));
  if (!status || !*status) {
    ADD_FAILURE() << "the helper did not end";
    return std::nullopt;
  }
  out_reader_.join();
  err_reader_.join();
  return **status;
}

}  // namespace zorvat::testing
