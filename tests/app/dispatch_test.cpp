/*
 * Drives dispatch_command through a fake shell. A PinDialogState managed by the app holds the
 * sender half of a oneshot. Each test checks whether an invocation's name routes it to that
 * pending request or leaves it to the shell's own not-found rejection.
 */
#include "app/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "signing/pin_dialog.h"
#include "support/fake_shell.h"
#include "support/run_awaitable.h"

namespace zorvat {
namespace {

using testing::InvocationOutcome;

bool answered_soon(InvocationOutcome& outcome) {
  // Polls every 10 ms for at most 6000 rounds, about 60 seconds, before giving up.
  for (int i = 0; i < 6000 && !outcome.answered(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return outcome.answered();
}

TEST(DispatchCommand, TheTwoPinCommandsReachTheWaitingRequest) {
  testing::FakeShell app;
  auto state = std::make_shared<PinDialogState>();
  app.manage(state);
  app.set_command_handler([&app](shell::Invocation& invocation) { return dispatch_command(app, invocation); });
  for (const std::string_view name : {"submit_pin", "cancel_pin"}) {
    auto [sender, receiver] = make_oneshot<PinAnswer>();
    // Each command gets a fresh channel, because a oneshot carries only one value.
    state->pending.emplace(std::move(sender));
    auto outcome = std::make_shared<InvocationOutcome>();
    app.dispatch(testing::fake_invocation(app, std::string(name), {{"pin", "123456"}}, outcome));
    ASSERT_TRUE(answered_soon(*outcome)) << name;
    EXPECT_FALSE(outcome->rejected) << name << ": " << outcome->rejected.value_or("");
    const auto answer =
        testing::run_awaitable(receiver.receive(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    ASSERT_TRUE(answer) << name;
    // Only submit_pin delivers the pin; cancel_pin still answers the receiver, but without a pin.
    EXPECT_EQ(answer->has_value(), name == "submit_pin") << name;
    if (answer->has_value()) {
      EXPECT_EQ((*answer)->view(), "123456");
    }
  }
}

TEST(DispatchCommand, AnyOtherNameIsLeftToTheShell) {
  testing::FakeShell app;
  auto state = std::make_shared<PinDialogState>();
  app.manage(state);
  app.set_command_handler([&app](shell::Invocation& invocation) { return dispatch_command(app, invocation); });
  using namespace std::string_view_literals;
  // Near misses by case, blanks, prefix, plugin form or a trailing NUL must all fail the exact
  // name match.
  const std::string_view names[] = {"Submit_pin", "submit_pin ", " cancel_pin", "CANCEL_PIN", "open_logs", "submit", "",
                                    "plugin:autostart|enable", "cancel_pin\0"sv};
  for (const std::string_view name : names) {
    auto outcome = std::make_shared<InvocationOutcome>();
    app.dispatch(testing::fake_invocation(app, std::string(name), {{"pin", "1234"}}, outcome));
    EXPECT_EQ(outcome->rejected, fmt::format("command {} not found", name)) << name;
  }
  // This test placed no sender, and none of these invocations created one.
  EXPECT_FALSE(state->pending);
}

}  // namespace
}  // namespace zorvat
