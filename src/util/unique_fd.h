#pragma once

#include <unistd.h>

#include <utility>

namespace zorvat {

// Owns one file descriptor (or none, when given a negative number) and closes it exactly once.
class UniqueFd {
public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    UniqueFd old(std::exchange(fd_, std::exchange(other.fd_, -1)));
    return *this;
  }
  ~UniqueFd() {
    // Linux releases the descriptor even when close fails, so a retry could close someone else's.
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  [[nodiscard]] int get() const { return fd_; }
  // Gives up ownership, for a caller that closes the descriptor itself to see close's own failure.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

}  // namespace zorvat
