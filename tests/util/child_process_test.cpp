#include "util/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/run_command.h"

namespace zorvat {
namespace {

using namespace std::chrono_literals;

ChildProcess spawn(std::vector<std::string> argv, const ChildOptions& options = {}) {
  auto child = ChildProcess::spawn(argv, options);
  if (!child) {
    throw std::system_error(child.error());
  }
  return std::move(*child);
}

// What the child writes to the pipe until it closes it, or no value when it still has not.
std::optional<std::string> written_to(const UniqueFd& pipe) {
  return testing::read_to_end(pipe.get(), std::chrono::steady_clock::now() + testing::program_limit);
}

// The child's exit code; no value when it did not end normally within the limit.
std::optional<int> exit_code_of(ChildProcess& child) {
  const auto status = child.wait_until(std::chrono::steady_clock::now() + testing::program_limit);
  return status && *status ? (*status)->exit_code : std::nullopt;
}

bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ChildProcess, ExitCodeOrSignal) {
  const struct {
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 7", 7, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    auto child = spawn({"sh", "-c", c.script});
    const auto status = child.wait();
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(status->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
  }
}

TEST(ChildProcess, PipesCarryInputAndBothOutputs) {
  auto child = spawn({"sh", "-c", "cat; echo err >&2"},
                     {.in = ChildStream::Pipe, .out = ChildStream::Pipe, .err = ChildStream::Pipe});
  ASSERT_EQ(::write(child.in().get(), "in\n", 3), 3);
  child.in() = UniqueFd(-1);
  EXPECT_EQ(written_to(child.out()), "in\n");
  EXPECT_EQ(written_to(child.err()), "err\n");
  EXPECT_EQ(exit_code_of(child), 0);

  auto merged = spawn({"sh", "-c", "echo out; echo err >&2"},
                      {.in = ChildStream::Null, .out = ChildStream::Pipe, .err = ChildStream::Stdout});
  EXPECT_EQ(written_to(merged.out()), "out\nerr\n");
  EXPECT_EQ(merged.in().get(), -1);
  EXPECT_EQ(merged.err().get(), -1);
}

// The child must not hold the parent's other descriptors (a listening socket, the audit log), nor
// keep the parent's ignored SIGPIPE or blocked signals.
TEST(ChildProcess, StartsWithOnlyItsStandardStreamsAndDefaultSignals) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inherited, 3);
  const auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t previous_mask;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

  auto descriptors = spawn({"sh", "-c", "test -e /proc/self/fd/" + std::to_string(inherited) + " && echo inherited"},
                           {.out = ChildStream::Pipe});
  EXPECT_EQ(written_to(descriptors.out()), "");
  EXPECT_EQ(exit_code_of(descriptors), 1);
  // grep reads its own status: a shell's would show every signal blocked while it forks or waits.
  auto signals = spawn({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {.out = ChildStream::Pipe});
  const std::string output = written_to(signals.out()).value_or("");
  EXPECT_EQ(exit_code_of(signals), 0);

  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  std::signal(SIGPIPE, previous_pipe);
  ::close(inherited);
  // glibc's spawn leaves its two internal signals (32 and 33) ignored; no program uses them.
  const std::uint64_t glibc_internal = 3ull << 31;
  unsigned long long blocked_bits = ~0ull;
  unsigned long long ignored_bits = ~0ull;
  ASSERT_EQ(std::sscanf(output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n", &blocked_bits, &ignored_bits), 2) << output;
  EXPECT_EQ(blocked_bits, 0u);
  EXPECT_EQ(ignored_bits & ~glibc_internal, 0u);
}

TEST(ChildProcess, ReleaseStopsAndReapsARunningChild) {
  pid_t pid = -1;
  {
    auto child = spawn({"sleep", "60"}, {.in = ChildStream::Pipe, .out = ChildStream::Pipe});
    pid = child.pid();
  }
  EXPECT_TRUE(reaped(pid));

  // A child that ends on its own when its input closes is given its stop signal all the same.
  pid_t terminated = -1;
  {
    auto child = spawn({"cat"}, {.in = ChildStream::Pipe, .stop_signal = SIGTERM});
    terminated = child.pid();
  }
  EXPECT_TRUE(reaped(terminated));
}

TEST(ChildProcess, WaitUntilGivesNoStatusWhileTheChildRuns) {
  auto child = spawn({"sleep", "60"});
  const auto early = child.wait_until(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  child.kill(SIGKILL);
  const auto ended = child.wait_until(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

TEST(ChildProcess, ProgramThatCannotStartGivesTheSystemError) {
  const std::vector<std::string> missing{"zorvat-no-such-program"};
  const auto child = ChildProcess::spawn(missing);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zorvat
