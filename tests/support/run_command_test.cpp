#include "support/run_command.h"

#include <signal.h>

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

// A program that hangs: it never ends by itself, whether it holds its output open or not.
TEST(RunCommand, ProgramThatDoesNotAnswerIsEndedAtItsLimitAndNamed) {
  const struct {
    std::string name;
    std::string script;
  } hangs[] = {
      {"holds its output open", "exec sleep 600"},
      {"closes its output first", "exec >&- 2>&-; exec sleep 600"},
  };
  // What each way of running reports of the program that did not answer.
  const struct {
    std::string name;
    std::function<std::string(const std::vector<std::string>&)> report;
  } runners[] = {
      {"run_command",
       [](const auto& argv) {
         const auto result = run_command(argv, 500ms);
         return result.exit_code == -1 ? result.output : "exit code " + std::to_string(result.exit_code);
       }},
      {"run_program",
       [](const auto& argv) {
         ::testing::internal::CaptureStderr();
         const std::string output = run_program(argv, 500ms);
         const std::string reported = ::testing::internal::GetCapturedStderr();
         return output.empty() ? reported : "output " + output;
       }},
  };
  const TempDir folder;
  for (const auto& runner : runners) {
    for (const auto& hang : hangs) {
      const std::string what = runner.name + ", a program that " + hang.name;
      const auto pid_file = folder / "pid";
      const auto start = Clock::now();
      const std::string report = runner.report({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; " + hang.script});
      EXPECT_GE(Clock::now() - start, 500ms) << what;
      EXPECT_EQ(trim_white_space(report), "sh did not answer within 0.5 s") << what;
      // Ended and reaped: its number names no process any more.
      const int pid = std::stoi(read_file(pid_file));
      EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << what;
    }
  }
}

TEST(RunCommand, GivesTheProgramsOutputAndExitCode) {
  const struct {
    std::vector<std::string> argv;
    int exit_code;
    std::string command_output;  // standard output and standard error
    std::string program_output;  // standard output alone, when the program succeeded
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, 0, "out\nerr\n", "out\n"},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n", ""},
      {{"sh", "-c", "echo out; kill -KILL $$"}, -1, "out\nsh ended by signal 9", ""},
      {{"zorvat-no-such-program"}, -1, "could not start zorvat-no-such-program: No such file or directory", ""},
  };
  for (const auto& c : cases) {
    const auto result = run_command(c.argv);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(result.output, c.command_output) << c.argv.back();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_program(c.argv), c.program_output) << c.argv.back();
    (void)::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace zorvat::testing
