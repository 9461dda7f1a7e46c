#include "support/run_command.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "util/white_space.h"

namespace zorvat::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ample for a shell to write its process number first, even on a loaded machine.
constexpr auto limit = 2s;

// A program that hangs: it never ends by itself, whether it holds its output open or not.
TEST(RunCommand, ProgramThatDoesNotAnswerIsEndedAtItsLimitAndNamed) {
  const struct {
    std::string name;
    std::string script;
  } hangs[] = {
      {"holds its output open", "exec sleep 600"},
      {"closes its output first", "exec >&- 2>&-; exec sleep 600"},
  };
  // What each way of running tells of the program that did not answer: run_command in its output,
  // run_program on the test's standard error.
  const struct {
    std::string name;
    std::function<std::string(const std::vector<std::string>&)> report;
  } runners[] = {
      {"run_command",
       [](const auto& argv) {
         ::testing::internal::CaptureStderr();
         const auto result = run_command(argv, limit);
         (void)::testing::internal::GetCapturedStderr();
         return result.exit_code == -1 ? result.output : "exit code " + std::to_string(result.exit_code);
       }},
      {"run_program",
       [](const auto& argv) {
         ::testing::internal::CaptureStderr();
         const std::string output = run_program(argv, limit);
         const std::string reported = ::testing::internal::GetCapturedStderr();
         return output.empty() ? reported : "output " + output;
       }},
  };
  const TempDir folder;
  int runs = 0;
  for (const auto& runner : runners) {
    for (const auto& hang : hangs) {
      const std::string what = runner.name + ", a program that " + hang.name;
      const auto pid_file = folder / std::to_string(++runs);
      const auto start = Clock::now();
      const std::string report = runner.report({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; " + hang.script});
      EXPECT_GE(Clock::now() - start, limit) << what;
      EXPECT_EQ(trim_white_space(report), "sh did not answer within 2 s") << what;
      const std::string pid = read_file(pid_file);
      ASSERT_FALSE(pid.empty()) << what << ": the shell did not get to write its number";
      // Killed and reaped: the test process has no such child any more.
      EXPECT_TRUE(::waitpid(std::stoi(pid), nullptr, WNOHANG) == -1 && errno == ECHILD) << what;
    }
  }
}

TEST(RunCommand, GivesTheProgramsOutputAndExitCode) {
  const struct {
    std::vector<std::string> argv;
    int exit_code;
    std::string command_output;  // standard output and standard error
    std::string program_output;  // standard output alone, when the program succeeded
    std::string reported;        // on the test's standard error
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, 0, "out\nerr\n", "out\n", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n", "", ""},
      {{"sh", "-c", "echo out; kill -KILL $$"}, -1, "out\nsh ended by signal 9", "", "sh ended by signal 9\n"},
      {{"zorvat-no-such-program"},
       -1,
       "could not start zorvat-no-such-program: No such file or directory",
       "",
       "could not start zorvat-no-such-program: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto result = run_command(c.argv);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.reported) << c.argv.back();
    EXPECT_EQ(result.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(result.output, c.command_output) << c.argv.back();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_program(c.argv), c.program_output) << c.argv.back();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.reported) << c.argv.back();
  }
}

}  // namespace
}  // namespace zorvat::testing
