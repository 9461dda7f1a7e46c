/*
 * Drives the PIN prompt end to end on one io_context. A detached coroutine awaits ask_pin while
 * fake shell commands, submit_pin or cancel_pin, are spawned on the same loop, and the fixture
 * runs the loop until the prompt's result or a command's outcome is filled. The shared
 * PinDialogState holds the waiting prompt's reply end in its `pending` slot, and the tests check
 * when that slot fills or empties and when a window under PIN_WINDOW_LABEL exists. The tests also
 * cover the window settings, the time limit, a second prompt while one is open, failed builds,
 * argument checks, the error text forms and PinText moves.
 */
#include "signing/pin_dialog.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

#include "support/fake_shell.h"
#include "support/run_awaitable.h"

namespace zorvat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeArgs;
using testing::InvocationOutcome;
using PromptResult = std::optional<std::expected<PinAnswer, PinDialogError>>;

// Writes ask_pin's result through a shared pointer so the test can read it after the detached
// coroutine ends. The outer optional stays empty until then, which is how the tests tell "still
// waiting" from "answered".
asio::awaitable<void> prompt(shell::Shell& app, std::string token, std::string signer,
                             std::chrono::steady_clock::duration limit, std::shared_ptr<PromptResult> result) {
  *result = co_await ask_pin(app, token, signer, limit);
}

class PinDialog : public ::testing::Test {
protected:
  // Hands the shared state to the fake shell before any prompt or command is spawned, so the
  // commands and ask_pin see the same slot.
  PinDialog() { shell.manage(state); }

  // Only spawns the prompt: nothing runs until the test drives `io`, so the returned result starts
  // empty.
  std::shared_ptr<PromptResult> start_prompt(std::string token = "AKİS", std::string signer = "CN=Ayşe",
                                             std::chrono::steady_clock::duration limit = 60s) {
    auto result = std::make_shared<PromptResult>();
    asio::co_spawn(io, prompt(shell, std::move(token), std::move(signer), limit, result), asio::detached);
    return result;
  }

  // Any name other than "submit_pin" is routed to cancel_pin. The outcome records whether the
  // invocation was resolved or rejected, and with what message.
  std::shared_ptr<InvocationOutcome> command(std::string name, FakeArgs args = {}) {
    auto outcome = std::make_shared<InvocationOutcome>();
    auto invocation = testing::fake_invocation(shell, name, std::move(args), outcome);
    if (name == "submit_pin") {
      asio::co_spawn(io, submit_pin(std::move(invocation), *state, shell), asio::detached);
    } else {
      asio::co_spawn(io, cancel_pin(std::move(invocation), *state, shell), asio::detached);
    }
    return outcome;
  }

  // Runs the loop until `done` holds; fails the test after five seconds.
  void run_until(const std::function<bool()>& done) { ASSERT_TRUE(testing::run_until(io, done, 5s)) << "timed out"; }

  void run_until_window_open() {
    run_until([this] { return shell.has_window(PIN_WINDOW_LABEL); });
  }

  // Lets every ready handler run, then reports whether a reply end waits in the slot.
  bool slot_filled() {
    // An io_context that has returned from running out of work must be restarted, or poll runs
    // nothing and the slot check would see stale state.
    io.restart();
    io.poll();
    return state->pending.has_value();
  }

  asio::io_context io;
  testing::FakeShell shell;
  // The fixture and the shell share this object through the pointer, and `pending` is the slot
  // every test inspects.
  std::shared_ptr<PinDialogState> state = std::make_shared<PinDialogState>();
};

TEST_F(PinDialog, SubmitHandsOverExactlyTheTypedTextAndClosesTheWindow) {
  auto result = start_prompt();
  run_until_window_open();
  // The leading blank and the trailing tab check that the PIN reaches the caller untrimmed.
  auto outcome = command("submit_pin", {{"pin", " 12 34\t"}});
  run_until([&] { return result->has_value() && outcome->answered(); });

  ASSERT_TRUE(**result);
  ASSERT_TRUE((**result)->has_value());
  EXPECT_EQ((**result)->value().view(), " 12 34\t");
  EXPECT_TRUE(outcome->resolved);
  EXPECT_FALSE(shell.has_window(PIN_WINDOW_LABEL));
  EXPECT_FALSE(slot_filled());
}

TEST_F(PinDialog, BuildsTheWindowWithItsFixedSettings) {
  // The token and signer hold blanks, commas, '=', '+', '~' and non-ASCII letters, so the expected
  // URL shows each of them percent-encoded byte by byte. For example a blank becomes %20, ','
  // becomes %2C and '+' becomes %2B, while '~' passes through unchanged.
  auto result = start_prompt("Token 1, A=B+C", "CN=Çağrı Öz,O=Zorvat ~ Ltd");
  run_until_window_open();
  const auto built = shell.built();
  ASSERT_EQ(built.size(), 1u);
  const auto& window = built.front();
  EXPECT_EQ(window.label, "pin-dialog");
  EXPECT_EQ(window.url,
            "index.html?token=Token%201%2C%20A%3DB%2BC"
            "&signer=CN%3D%C3%87a%C4%9Fr%C4%B1%20%C3%96z%2CO%3DZorvat%20~%20Ltd");
  EXPECT_EQ(window.title, "PIN Gerekli");
  EXPECT_EQ(window.width, 460);
  EXPECT_EQ(window.height, 600);
  EXPECT_FALSE(window.resizable);
  EXPECT_FALSE(window.minimizable);
  EXPECT_FALSE(window.maximizable);
  EXPECT_TRUE(window.always_on_top);
  EXPECT_TRUE(window.focused);

  // Cancels so that the prompt coroutine finishes before the fixture is destroyed.
  command("cancel_pin");
  run_until([&] { return result->has_value(); });
}

TEST_F(PinDialog, CancelGivesTheAbsentAnswer) {
  auto result = start_prompt();
  run_until_window_open();
  auto outcome = command("cancel_pin");
  run_until([&] { return result->has_value() && outcome->answered(); });

  ASSERT_TRUE(**result);
  EXPECT_FALSE((**result)->has_value());
  EXPECT_TRUE(outcome->resolved);
  EXPECT_FALSE(shell.has_window(PIN_WINDOW_LABEL));
  EXPECT_FALSE(slot_filled());
}

TEST_F(PinDialog, TimeLimitDestroysTheWindowThenAnswersAbsent) {
  // Only 50 ms are allowed and no command is sent, so the limit alone ends the prompt.
  auto result = start_prompt("AKİS", "CN=Ayşe", 50ms);
  run_until([&] { return result->has_value(); });
  ASSERT_TRUE(**result);
  EXPECT_FALSE((**result)->has_value());
  EXPECT_FALSE(shell.has_window(PIN_WINDOW_LABEL));
  EXPECT_FALSE(slot_filled());

  // A late answer finds nobody: it is wiped and changes nothing.
  auto late = command("submit_pin", {{"pin", "1234"}});
  run_until([&] { return late->answered(); });
  // The command resolves even though no prompt waits for it.
  EXPECT_TRUE(late->resolved);
  EXPECT_FALSE(slot_filled());
}

TEST_F(PinDialog, SecondPromptEndsTheFirstWithChannel) {
  auto first = start_prompt("first", "CN=A");
  run_until_window_open();
  auto second = start_prompt("second", "CN=B");
  run_until([&] { return first->has_value() && second->has_value(); });

  // The outer optional is filled, but the inner expected holds an error.
  ASSERT_FALSE(**first);
  EXPECT_EQ(debug((*first)->error()), "Channel(\"channel closed\")");
  EXPECT_EQ(display((*first)->error()), "IPC channel error: channel closed");
  // The first window is still open under the same label, so the second build is refused.
  ASSERT_FALSE(**second);
  EXPECT_TRUE(std::holds_alternative<pin_dialog_error::WindowCreate>((*second)->error()));
  EXPECT_TRUE(shell.has_window(PIN_WINDOW_LABEL));
  // The slot still holds the second prompt's reply end, even though that prompt has already
  // returned.
  EXPECT_TRUE(slot_filled());

  // An answer typed into the open window reaches nobody; the window goes and the slot empties.
  auto typed = command("submit_pin", {{"pin", "1234"}});
  run_until([&] { return typed->answered(); });
  EXPECT_FALSE(shell.has_window(PIN_WINDOW_LABEL));
  EXPECT_FALSE(slot_filled());

  // Once the stale slot is cleared, a fresh prompt works normally again.
  auto third = start_prompt();
  run_until_window_open();
  command("submit_pin", {{"pin", "9"}});
  run_until([&] { return third->has_value(); });
  ASSERT_TRUE(**third);
  EXPECT_EQ((**third)->value().view(), "9");
}

TEST_F(PinDialog, FailedBuildGivesWindowCreateAndLeavesTheSenderInTheSlot) {
  // Only the next build fails, and it fails with the message checked below.
  shell.fail_next_build();
  auto result = start_prompt();
  run_until([&] { return result->has_value(); });

  ASSERT_FALSE(**result);
  EXPECT_EQ(debug((*result)->error()), "WindowCreate(\"the display went away\")");
  EXPECT_EQ(display((*result)->error()), "failed to create the PIN window: the display went away");
  // Nothing was built, so nothing is destroyed.
  EXPECT_EQ(shell.destroy_calls(), 0);
  EXPECT_TRUE(slot_filled());

  // The sender left in the slot does not block the next prompt.
  auto next = start_prompt();
  run_until_window_open();
  command("cancel_pin");
  run_until([&] { return next->has_value(); });
  ASSERT_TRUE(**next);
  EXPECT_FALSE((**next)->has_value());
}

TEST_F(PinDialog, SubmitWithoutAStringPinIsRejectedAndTouchesNothing) {
  auto result = start_prompt();
  run_until_window_open();
  // The cases are no arguments, a null pin, and a key differing only in case. Each one must be
  // rejected with the same message, leaving the window, the slot and the prompt untouched.
  for (const FakeArgs& args : {FakeArgs{}, FakeArgs{{"pin", std::nullopt}}, FakeArgs{{"PIN", "1234"}}}) {
    auto outcome = command("submit_pin", args);
    run_until([&] { return outcome->answered(); });
    EXPECT_FALSE(outcome->resolved);
    EXPECT_EQ(outcome->rejected, "invalid args `pin` for command `submit_pin`: a string is required");
    EXPECT_TRUE(shell.has_window(PIN_WINDOW_LABEL));
    EXPECT_TRUE(slot_filled());
    EXPECT_FALSE(result->has_value());
  }
  // An empty string is still a string, so it is accepted as the PIN.
  command("submit_pin", {{"pin", ""}});
  run_until([&] { return result->has_value(); });
  ASSERT_TRUE(**result);
  EXPECT_EQ((**result)->value().view(), "");
}

// No prompt is started here. Passing a pin argument to cancel_pin is harmless, because only its
// name decides the routing.
TEST_F(PinDialog, CommandsWithNobodyWaitingStillCloseTheWindowAndResolve) {
  for (const char* name : {"submit_pin", "cancel_pin"}) {
    auto outcome = command(name, {{"pin", "1234"}});
    run_until([&] { return outcome->answered(); });
    EXPECT_TRUE(outcome->resolved) << name;
  }
  // Each command asks for a destroy even with no window built, giving two calls in total.
  EXPECT_EQ(shell.destroy_calls(), 2);
}

// Display gives the human sentence. Debug gives the variant name and its quoted message, with
// quotes and newlines escaped: a newline shows as \n, and a quote as \".
TEST(PinDialogError, DisplayAndDebugForms) {
  const struct {
    PinDialogError error;
    std::string_view display;
    std::string_view debug;
  } cases[] = {
      {pin_dialog_error::WindowCreate{"no \"display\""}, "failed to create the PIN window: no \"display\"",
       R"(WindowCreate("no \"display\""))"},
      {pin_dialog_error::Channel{"channel closed"}, "IPC channel error: channel closed",
       R"(Channel("channel closed"))"},
      {pin_dialog_error::Host{"line\nbreak"}, "UI framework error: line\nbreak", R"(Host("line\nbreak"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.error), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

TEST(PinTextValue, MovesLeaveNothingBehind) {
  // The explicit length 5 keeps the embedded NUL, so the view must cover all five bytes.
  PinText pin(std::string_view("12\0 4", 5));
  EXPECT_EQ(pin.view(), std::string_view("12\0 4", 5));
  PinText moved(std::move(pin));
  EXPECT_TRUE(pin.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(moved.size(), 5u);
  // The assignment must drop "x" and leave the moved-from source empty, just as move construction
  // does.
  PinText assigned("x");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), std::string_view("12\0 4", 5));
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace zorvat
