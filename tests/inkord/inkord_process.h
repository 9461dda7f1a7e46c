#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_command.h"
#include "util/child_process.h"

namespace zorvat::testing {

// One finished run of the built signer program.
struct InkordRun {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
  std::string unread_input;  // what the program left in its standard-input pipe

  [[nodiscard]] std::vector<std::string> err_lines() const {
    std::vector<std::string> lines;
    std::string_view rest = err;
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    if (!rest.empty()) {
      lines.emplace_back(rest);
    }
    return lines;
  }

  [[nodiscard]] std::string last_err_line() const {
    const auto lines = err_lines();
    return lines.empty() ? std::string{} : lines.back();
  }
};

struct InkordOptions {
  bool stdout_reader_gone = false;  // close the reading end of standard output before the run
  bool stdin_closed = false;        // start the program without a standard input at all
};

namespace detail {

inline void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace detail

// Runs the signer with `args` as its whole argument list (argument 0 included), feeds `input` to
// its standard input and closes it, and collects both outputs and the exit code. The program gets
// the test's environment (a SoftHsmToken's SOFTHSM2_CONF among it). The test keeps a reading end
// of the input pipe itself, so whatever the program did not read can be checked. A program that has
// not ended within `program_limit` fails the test and is killed.
inline InkordRun run_inkord(const std::vector<std::string>& args, std::string_view input,
                            const InkordOptions& options = {}) {
  const auto deadline = std::chrono::steady_clock::now() + program_limit;
  const auto silent = [] { ADD_FAILURE() << did_not_answer("inkord", program_limit); };
  InkordRun run;
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return run;
  }
  const UniqueFd input_read(fds[0]);
  UniqueFd input_write(fds[1]);

  auto child = ChildProcess::spawn(args, {.in = options.stdin_closed ? ChildStream::Closed : ChildStream::Descriptor,
                                          .out = ChildStream::Pipe,
                                          .err = ChildStream::Pipe,
                                          .descriptors = {input_read.get(), -1, -1},
                                          .program = ZORVAT_INKORD_BINARY});
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error().message();
    return run;
  }
  if (options.stdout_reader_gone) {
    child->out() = UniqueFd(-1);
  }

  detail::set_nonblocking(input_write.get());
  std::string_view pending = input;
  if (pending.empty()) {
    input_write = UniqueFd(-1);
  }
  const std::array<std::pair<UniqueFd*, std::string*>, 2> readers{{{&child->out(), &run.out}, {&child->err(), &run.err}}};
  while (child->out().get() >= 0 || child->err().get() >= 0) {
    std::array<pollfd, 3> polled{
        {{child->out().get(), POLLIN, 0}, {child->err().get(), POLLIN, 0}, {input_write.get(), POLLOUT, 0}}};
    const int timeout = poll_timeout(deadline);
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "poll failed";
      break;
    }
    if (ready == 0 && timeout == 0) {
      silent();
      return run;
    }
    if (input_write.get() >= 0 && (polled[2].revents & (POLLOUT | POLLERR)) != 0) {
      const ssize_t written = ::write(input_write.get(), pending.data(), pending.size());
      if (written > 0) {
        pending.remove_prefix(static_cast<std::size_t>(written));
      }
      if (pending.empty()) {
        input_write = UniqueFd(-1);
      }
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (polled[i].fd < 0 || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t received = ::read(polled[i].fd, buffer, sizeof buffer);
      if (received > 0) {
        readers[i].second->append(buffer, static_cast<std::size_t>(received));
      } else if (received == 0 || errno != EINTR) {
        *readers[i].first = UniqueFd(-1);
      }
    }
  }
  input_write = UniqueFd(-1);

  const auto status = child->wait_until(deadline);
  if (!status) {
    ADD_FAILURE() << "could not wait for inkord: " << status.error().message();
    return run;
  }
  if (!*status) {
    silent();
    return run;
  }
  run.exit_code = (*status)->exit_code.value_or(-1);

  detail::set_nonblocking(input_read.get());
  char buffer[4096];
  for (ssize_t received; (received = ::read(input_read.get(), buffer, sizeof buffer)) > 0;) {
    run.unread_input.append(buffer, static_cast<std::size_t>(received));
  }
  return run;
}

}  // namespace zorvat::testing
