/*
 * Runs external programs for tests with a deadline and turns how each one ended into an exit code,
 * its output and a failure text. Each run passes through run_once, which spawns the child, reads
 * its pipe with read_to_end and then waits for it against one shared deadline. The wrapper run
 * writes any failure to the test's standard error. run_command and run_program shape the result
 * for their callers. poll_timeout, readable_by, read_to_end and read_line form a poll-then-read
 * layer that is also used without a child.
 */
#include "support/run_command.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace zorvat::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How a program that ran ended: its own exit code, or why there is none.
struct Ran {
  std::optional<int> exit_code;
  std::string output;
  std::string failure;  // empty when exit_code is set
};

// Runs the program with its standard output on a pipe; a child still running at the limit is killed
// and reaped by its owner on return.
Ran run_once(const std::vector<std::string>& argv, ChildStream error, std::chrono::milliseconds limit) {
  // The deadline is taken before spawning, so reading and waiting share one budget rather than
  // each getting `limit`.
  const auto deadline = Clock::now() + limit;
  auto child = ChildProcess::spawn(argv, {.in = ChildStream::Null, .out = ChildStream::Pipe, .err = error});
  if (!child) {
    return {std::nullopt, {}, "could not start " + argv.front() + ": " + child.error().message()};
  }
  const std::string silent = did_not_answer(argv.front(), limit);
  // A child that closes its output and then hangs gets past this read at end of file. It is caught
  // by wait_until below, which meets the same deadline.
  auto output = read_to_end(child->out().get(), deadline);
  if (!output) {
    return {std::nullopt, {}, silent};
  }
  const auto status = child->wait_until(deadline);
  if (!status) {
    return {std::nullopt, std::move(*output), "could not wait for " + argv.front() + ": " + status.error().message()};
  }
  if (!*status) {
    return {std::nullopt, std::move(*output), silent};
  }
  const ChildStatus& ended = **status;
  if (!ended.exit_code) {
    // Fallback 0 only covers a status that carries neither an exit code nor a signal number.
    const std::string signal = std::to_string(ended.signal.value_or(0));
    return {std::nullopt, std::move(*output), argv.front() + " ended by signal " + signal};
  }
  return {ended.exit_code, std::move(*output), {}};
}

// The same, and a program that could not start, was killed or did not answer is reported on the
// test's standard error as it happens, whatever the caller makes of it.
Ran run(const std::vector<std::string>& argv, ChildStream error, std::chrono::milliseconds limit) {
  auto ran = run_once(argv, error, limit);
  if (!ran.failure.empty()) {
    std::cerr << ran.failure << '\n';
  }
  return ran;
}

}  // namespace

std::string did_not_answer(std::string_view program, std::chrono::milliseconds limit) {
  std::ostringstream text;
  // The milliseconds print as seconds in the stream's default format: 2000 gives "2 s" and 1500
  // gives "1.5 s".
  text << program << " did not answer within " << static_cast<double>(limit.count()) / 1000 << " s";
  return text.str();
}

int poll_timeout(Clock::time_point deadline) {
  // Rounding up keeps 0.3 ms left from becoming 0, which poll() would treat as "return at once"
  // before the deadline. The clamp turns a passed deadline into 0 and caps a far one at 60 s so it
  // fits an int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

bool readable_by(int fd, Clock::time_point deadline) {
  for (;;) {
    const int timeout = poll_timeout(deadline);
    pollfd polled{fd, POLLIN, 0};
    const int ready = ::poll(&polled, 1, timeout);
    if (ready > 0 || (ready < 0 && errno != EINTR)) {
      // A failed poll is left to the read that follows, which meets the same fault and reports it.
      return true;
    }
    // A timeout with a non-zero wait means only the 60 s slice ran out, as with a deadline 150 s
    // away. EINTR also lands here, and both loop to poll again with a freshly computed wait.
    if (ready == 0 && timeout == 0) {
      return false;
    }
  }
}

std::optional<std::string> read_to_end(int fd, Clock::time_point deadline) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    if (!readable_by(fd, deadline)) {
      return std::nullopt;
    }
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      // A read error other than EINTR returns what has been gathered so far, as a value rather
      // than as no value.
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  // Reading one byte at a time takes nothing past the line feed, so later output stays in the
  // pipe. c starts at 0 only to enter the loop.
  for (char c = 0; c != '\n';) {
    if (!readable_by(fd, deadline)) {
      return std::nullopt;
    }
    const ssize_t got = ::read(fd, &c, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) {
      return std::nullopt;
    }
    // The check on got keeps an EINTR pass from appending a stale c. A pipe that ends mid-line
    // discards the partial line.
    if (got == 1 && c != '\n') {
      line += c;
    }
  }
  return line;
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH entry yields just the program name, which access() resolves against the
    // current directory.
    if (::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto ran = run(argv, ChildStream::Stdout, limit);
  if (!ran.exit_code) {
    // The failure text goes on a line of its own: output "out" with signal 9 becomes "out\nsh
    // ended by signal 9". Empty output gives the failure text alone.
    if (!ran.output.empty() && ran.output.back() != '\n') {
      ran.output += '\n';
    }
    return {-1, ran.output + ran.failure};
  }
  return {*ran.exit_code, std::move(ran.output)};
}

std::string run_command_or_throw(const std::vector<std::string>& argv) {
  auto result = run_command(argv);
  if (result.exit_code != 0) {
    std::string command;
    for (const auto& arg : argv) {
      // Arguments are joined with single spaces and no quoting, for the message only. The exit
      // code -1 also reaches the throw.
      command += (command.empty() ? "" : " ") + arg;
    }
    throw std::runtime_error(command + " failed (" + std::to_string(result.exit_code) + "): " + result.output);
  }
  return std::move(result.output);
}

void stop_child(ChildProcess& child) {
  child.kill(SIGTERM);
  // Only a successful wait that reports the child still running leads to SIGKILL and a blocking
  // wait.
  if (const auto ended = child.wait_until(Clock::now() + stop_limit); ended && !*ended) {
    child.kill(SIGKILL);
    (void)child.wait();
  }
}

std::string run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto ran = run(argv, ChildStream::Null, limit);
  // A missing exit code never equals 0, so a killed or silent program yields empty output, just
  // like a non-zero exit.
  return ran.exit_code == 0 ? std::move(ran.output) : std::string();
}

}  // namespace zorvat::testing
