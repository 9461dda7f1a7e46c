#include "helper/helper_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>

#include "support/run_command.h"

namespace zorvat::testing {
namespace {

// "2026-01-02T03:04:05.123456Z  INFO message" becomes "INFO message".
std::string without_time_stamp(const std::string& line) {
  const std::size_t level = line.find_first_not_of(' ', line.find(' '));
  return level == std::string::npos ? line : line.substr(level);
}

// Hands what is read from `fd` to `chunk` until the stream ends or `stop` becomes readable.
template <typename Chunk>
void read_until_end(int fd, int stop, Chunk&& chunk) {
  char buffer[4096];
  for (;;) {
    std::array<pollfd, 2> polled{{{fd, POLLIN, 0}, {stop, POLLIN, 0}}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (polled[1].revents != 0) {
      return;
    }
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
  stop_readers_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (stop_readers_.get() < 0) {
    ADD_FAILURE() << "eventfd failed: the helper's output could not be read with a limit";
    child_.reset();
    return;
  }
  out_reader_ = std::thread([this, fd = child_->out().get(), stop = stop_readers_.get()] {
    std::string partial;
    read_until_end(fd, stop, [&](std::string_view chunk) {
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
  err_reader_ = std::thread([this, fd = child_->err().get(), stop = stop_readers_.get()] {
    read_until_end(fd, stop, [&](std::string_view chunk) {
      std::lock_guard lock(mutex_);
      error_ += chunk;
    });
    std::lock_guard lock(mutex_);
    err_ended_ = true;
    changed_.notify_all();
  });
}

HelperProcess::~HelperProcess() {
  if (child_) {
    child_->kill(SIGKILL);
    if (!join_readers()) {
      std::cerr << "the helper's output stayed open " << stop_limit.count() << " s after it was killed\n";
    }
  }
}

bool HelperProcess::join_readers() {
  if (!out_reader_.joinable()) {
    return true;
  }
  bool ended = false;
  {
    std::unique_lock lock(mutex_);
    ended = changed_.wait_for(lock, stop_limit, [this] { return out_ended_ && err_ended_; });
  }
  const std::uint64_t stop = 1;
  (void)::write(stop_readers_.get(), &stop, sizeof stop);
  out_reader_.join();
  err_reader_.join();
  return ended;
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
  if (!join_readers()) {
    ADD_FAILURE() << "the helper's output stayed open " << stop_limit.count() << " s after it ended";
  }
  return **status;
}

}  // namespace zorvat::testing
