/*
 * Checks the fake shell's dispatch and state rules. A command handler that returns false makes
 * dispatch reject the invocation as "command <name> not found". An invocation destroyed without an
 * answer is rejected. manage keeps only the first value of each type, and asking for a type never
 * managed ends the process with exit code 101.
 */
#include "shell/shell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_shell.h"

namespace zorvat {
namespace {

using testing::FakeShell;
using testing::InvocationOutcome;

TEST(ShellDispatch, CommandsTheHandlerDoesNotTakeAreRejectedAsNotFound) {
  FakeShell shell;
  std::vector<std::string> taken;
  shell.set_command_handler([&](shell::Invocation& invocation) {
    if (invocation.command() != "submit_pin") {
      return false;
    }
    taken.emplace_back(invocation.command());
    std::move(invocation).resolve();
    return true;
  });
  // Names that differ only in case, carry a trailing space, name another command or are empty all
  // reach the not-found rejection; only the exact name is resolved and recorded in taken.
  for (const char* name : {"submit_pin", "Submit_pin", "submit_pin ", "open_logs", ""}) {
    auto outcome = std::make_shared<InvocationOutcome>();
    shell.dispatch(testing::fake_invocation(shell, name, {}, outcome));
    if (std::string_view(name) == "submit_pin") {
      EXPECT_TRUE(outcome->resolved);
    } else {
      EXPECT_EQ(outcome->rejected, fmt::format("command {} not found", name));
    }
  }
  EXPECT_EQ(taken, std::vector<std::string>{"submit_pin"});
}

TEST(ShellDispatch, AnInvocationReleasedUnansweredIsRejected) {
  FakeShell shell;
  auto outcome = std::make_shared<InvocationOutcome>();
  { auto invocation = testing::fake_invocation(shell, "cancel_pin", {}, outcome); }
  EXPECT_EQ(outcome->rejected, "command ended without an answer");
}

TEST(ShellState, KeepsTheFirstStateOfEachType) {
  FakeShell shell;
  EXPECT_TRUE(shell.manage(std::make_shared<int>(1)));
  // A second int is refused, and the value 1 stays in place, as the state<int>() check below
  // shows.
  EXPECT_FALSE(shell.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(shell.manage(std::make_shared<std::string>("x")));
  EXPECT_EQ(shell.state<int>(), 1);
  EXPECT_EQ(shell.state<std::string>(), "x");
}

TEST(ShellStateDeathTest, AMissingStateEndsTheProcess) {
  FakeShell shell;
  EXPECT_EXIT((void)shell.state<double>(), ::testing::ExitedWithCode(101), "state requested but not managed");
}

}  // namespace
}  // namespace zorvat
