#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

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

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    read = fds[0];
    write = fds[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) {
      ::close(read);
      read = -1;
    }
  }
  void close_write() {
    if (write >= 0) {
      ::close(write);
      write = -1;
    }
  }
};

inline void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace detail

// Runs the signer with `args` as its whole argument list (argument 0 included), feeds `input` to
// its standard input and closes it, and collects both outputs and the exit code. The program gets
// the test's environment (a SoftHsmToken's SOFTHSM2_CONF among it). The test keeps a reading end
// of the input pipe itself, so whatever the program did not read can be checked.
inline InkordRun run_inkord(const std::vector<std::string>& args, std::string_view input,
                            const InkordOptions& options = {}) {
  InkordRun run;
  detail::Pipe in;
  detail::Pipe out;
  detail::Pipe err;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_closed) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, ZORVAT_INKORD_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    return run;
  }
  out.close_write();
  err.close_write();
  if (options.stdout_reader_gone) {
    out.close_read();
  }

  detail::set_nonblocking(in.write);
  std::string_view pending = input;
  if (pending.empty()) {
    in.close_write();
  }
  while (out.read >= 0 || err.read >= 0) {
    std::array<pollfd, 3> polled{{{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "poll failed";
      break;
    }
    if (in.write >= 0 && (polled[2].revents & (POLLOUT | POLLERR)) != 0) {
      const ssize_t written = ::write(in.write, pending.data(), pending.size());
      if (written > 0) {
        pending.remove_prefix(static_cast<std::size_t>(written));
      }
      if (pending.empty()) {
        in.close_write();
      }
    }
    const std::array<std::pair<detail::Pipe*, std::string*>, 2> readers{{{&out, &run.out}, {&err, &run.err}}};
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (polled[i].fd < 0 || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t received = ::read(readers[i].first->read, buffer, sizeof buffer);
      if (received > 0) {
        readers[i].second->append(buffer, static_cast<std::size_t>(received));
      } else if (received == 0 || errno != EINTR) {
        readers[i].first->close_read();
      }
    }
  }
  in.close_write();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  detail::set_nonblocking(in.read);
  char buffer[4096];
  for (ssize_t received; (received = ::read(in.read, buffer, sizeof buffer)) > 0;) {
    run.unread_input.append(buffer, static_cast<std::size_t>(received));
  }
  return run;
}

}  // namespace zorvat::testing
