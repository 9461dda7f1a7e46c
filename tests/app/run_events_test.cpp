/*
 * Checks how on_run_event treats the shell's run events against a FakeShell, where no real loop
 * turns. An exit request without a code is prevented, while one with any code, 0 included, goes
 * through. Ready and Exit pass through the handler, and closing the last window leaves the loop
 * running until an explicit exit stops it.
 */
#include "app/run_events.h"

#include <gtest/gtest.h>

#include "support/fake_shell.h"

namespace zorvat {
namespace {

TEST(RunEvents, OnlyAnExitRequestWithoutACodeIsPrevented) {
  testing::FakeShell app;
  const struct {
    std::optional<int> code;
    bool prevented;
  } cases[] = {{std::nullopt, true}, {0, false}, {1, false}, {101, false}};
  for (const auto& c : cases) {
    shell::RunEvent event = shell::ExitRequested(c.code);
    on_run_event(app, event);
    EXPECT_EQ(std::get<shell::ExitRequested>(event).prevented(), c.prevented) << c.code.value_or(-1);
  }
  for (shell::RunEvent event : {shell::RunEvent(shell::Ready{}), shell::RunEvent(shell::Exit{0})}) {
    on_run_event(app, event);
  }
}

TEST(RunEvents, TheLastWindowGoingLeavesTheLoopRunningAndAnExitStopsIt) {
  testing::FakeShell app;
  app.run(on_run_event);
  app.last_window_closed();
  // Repeated last-window events still cause no stop; only the exit below raises stops to 1.
  app.last_window_closed();
  EXPECT_EQ(app.stops(), 0);
  app.exit(0);
  EXPECT_EQ(app.stops(), 1);
}

}  // namespace
}  // namespace zorvat
