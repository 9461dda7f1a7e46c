/*
 * Starts a child through posix_spawnp and owns it until it is reaped. spawn turns ChildOptions
 * into one file action per standard stream, closes every descriptor from 3 up, and resets signal
 * handling before handing the parent's pipe ends to a ChildProcess. wait and wait_until reap the
 * child and set pid_ to -1. release, run by the destructor and by move assignment, closes the pipe
 * ends, then signals and waits for any child not yet reaped.
 */
#include "util/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

extern char** environ;

namespace zorvat {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Without WUNTRACED, waitpid reports only ended children, so any status that is not a normal exit
// is taken as death by a signal.
ChildStatus to_status(int status) {
  if (WIFEXITED(status)) {
    return {.exit_code = WEXITSTATUS(status), .signal = std::nullopt};
  }
  return {.exit_code = std::nullopt, .signal = WTERMSIG(status)};
}

// posix_spawn's setup objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct PipeEnds {
  UniqueFd parent{-1};
  UniqueFd child{-1};
};

// For standard input the parent writes, so it keeps the write end and the child gets the read end;
// for output and error it is the reverse.
std::expected<PipeEnds, std::error_code> make_pipe(bool parent_writes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(last_error());
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  if (parent_writes) {
    return PipeEnds{std::move(write_end), std::move(read_end)};
  }
  return PipeEnds{std::move(read_end), std::move(write_end)};
}

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(std::span<const std::string> argv,
                                                                 const ChildOptions& options) {
  SpawnSetup setup;
  // Both ends of every pipe are close-on-exec; dup2 gives the child its copy without the flag.
  std::array<PipeEnds, 3> pipes;
  const std::array<ChildStream, 3> streams{options.in, options.out, options.err};
  for (int fd = 0; fd < 3; ++fd) {
    const auto index = static_cast<std::size_t>(fd);
    switch (streams[index]) {
      case ChildStream::Inherit:
        break;
      case ChildStream::Null:
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case ChildStream::Pipe: {
        auto made = make_pipe(fd == 0);
        if (!made) {
          return std::unexpected(made.error());
        }
        pipes[index] = std::move(*made);
        // Only the parent end outlives spawn; the child end stays in `pipes` and is dropped with
        // it when spawn returns, after the child has its copy.
        posix_spawn_file_actions_adddup2(&setup.actions, pipes[index].child.get(), fd);
        break;
      }
      case ChildStream::Stdout:
        // File actions run in order and standard error's comes last, so it follows standard output
        // even when that was redirected to /dev/null or a pipe.
        posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, fd);
        break;
    }
  }
  // Whatever some library opened without close-on-exec stays in the parent.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The parent's ignored SIGPIPE and blocked signals are its own business, not the child's.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, hence the code built from
  // `failed`.
  if (const int failed = posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ)) {
    return std::unexpected(std::error_code(failed, std::system_category()));
  }
  return ChildProcess(pid, std::move(pipes[0].parent), std::move(pipes[1].parent), std::move(pipes[2].parent),
                      options.stop_signal);
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err, int stop_signal)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), stop_signal_(stop_signal) {}

// The moved-from object is left with pid_ -1, so its destructor neither signals nor waits for the
// child it handed over.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      stop_signal_(other.stop_signal_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object already owns is stopped and reaped before the other's is taken over.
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

void ChildProcess::release() {
  // Closing the pipes first lets a child that is only waiting for its input see the end of it.
  in_ = UniqueFd(-1);
  out_ = UniqueFd(-1);
  err_ = UniqueFd(-1);
  if (pid_ < 0) {
    return;
  }
  // An ended but unreaped child still holds its pid, so the signal cannot reach another process;
  // wait then reaps it either way.
  kill(stop_signal_);
  (void)wait();
}

std::expected<ChildStatus, std::error_code> ChildProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  pid_ = -1;
  return to_status(status);
}

std::expected<std::optional<ChildStatus>, std::error_code> ChildProcess::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  // glibc declares pidfd_open without C linkage for C++, so the call goes through syscall.
  const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (ended.get() < 0) {
    return std::unexpected(last_error());
  }
  for (;;) {
    // Rounding up keeps a sub-millisecond remainder from becoming a zero timeout and a busy loop.
    // Long waits are cut into polls of at most 60 s: 150 s runs as 60, 60 and 30 s, then a
    // zero-timeout poll sees left <= 0 and gives no status.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd polled{ended.get(), POLLIN, 0};
    const int ready = ::poll(&polled, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(last_error());
    }
    // The pidfd became readable because the child ended, so this wait returns without blocking.
    if (ready > 0) {
      return wait();
    }
    if (ready == 0 && left.count() <= 0) {
      return std::nullopt;
    }
  }
}

void ChildProcess::kill(int signal) {
  // A reaped pid may already belong to another process, so it is never signalled.
  if (pid_ >= 0) {
    ::kill(pid_, signal);
  }
}

}  // namespace zorvat
