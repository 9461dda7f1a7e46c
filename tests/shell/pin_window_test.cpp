// The PIN window for real: GTK and WebKitGTK on a private Xvfb display, driven with xdotool like a
// person at the keyboard and mouse would.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/app_context.h"
#include "shell/gtk/gtk_shell.h"
#include "support/x_session.h"
#include "signing/pin_dialog.h"

namespace zorvat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_program;
using PromptResult = std::optional<std::expected<PinAnswer, PinDialogError>>;

// Runs on the runtime: it writes the answer into result, then ends the shell's loop so that
// run_main_loop returns.
asio::awaitable<void> prompt(shell::Shell& app, std::string token, std::string signer,
                             std::chrono::steady_clock::duration limit, PromptResult& result) {
  result = co_await ask_pin(app, token, signer, limit);
  app.exit(0);
}

// Completes a call started by page: the promise, made on the heap there, is fulfilled with the
// value as text or with "error: " and GLib's message, then deleted here.
void finish_script(GObject* view, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<std::promise<std::string>*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    answer->set_value(std::string("error: ") + error->message);
    g_error_free(error);
  } else {
    char* text = jsc_value_to_string(value);
    answer->set_value(text);
    g_free(text);
    g_object_unref(value);
  }
  delete answer;
}

class PinWindow : public ::testing::Test {
protected:
  static void SetUpTestSuite() { session_ = new testing::XSession; }
  static void TearDownTestSuite() { delete session_; }

  void SetUp() override {
    ASSERT_FALSE(session_->display().empty());
    auto created = shell::GtkShell::create(build_app_context(EMBEDDED_ASSETS));
    ASSERT_TRUE(created) << created.error();
    shell_ = std::move(*created);
    shell_->manage(state_);
    // submit_pin and cancel_pin are counted and handed, with the invocation moved in, to
    // coroutines on the runtime; returning false leaves any other command unclaimed.
    shell_->set_command_handler([this](shell::Invocation& invocation) {
      const std::string_view name = invocation.command();
      if (name == "submit_pin") {
        ++submits_;
        asio::co_spawn(runtime_, submit_pin(std::move(invocation), *state_, *shell_), asio::detached);
        return true;
      }
      if (name == "cancel_pin") {
        ++cancels_;
        asio::co_spawn(runtime_, cancel_pin(std::move(invocation), *state_, *shell_), asio::detached);
        return true;
      }
      return false;
    });
    // The work guard keeps run() from returning while no coroutine is queued, so the runtime stays
    // up until TearDown.
    runtime_thread_ = std::thread([this] { runtime_.run(); });
  }

  void TearDown() override {
    // Dropping the guard and stopping the context makes run() return even with coroutines still
    // suspended, so the join cannot wait forever.
    work_.reset();
    runtime_.stop();
    if (runtime_thread_.joinable()) {
      runtime_thread_.join();
    }
    // What the runtime posted before it stopped runs now, while the shell still exists.
    while (g_main_context_pending(nullptr)) {
      g_main_context_iteration(nullptr, FALSE);
    }
    shell_.reset();
  }

  // Opens a prompt, runs the main loop while `driver` acts on another thread, and gives the answer.
  PromptResult run_prompt(std::string token, std::string signer, const std::function<void()>& driver,
                          std::chrono::steady_clock::duration limit = 60s) {
    PromptResult result;
    // A prompt that ends on its own writes result before calling exit, and run_main_loop returns
    // only after the shell's run ends; when the watchdog ends the loop, result can still be empty.
    asio::co_spawn(runtime_, prompt(*shell_, std::move(token), std::move(signer), limit, result), asio::detached);
    run_main_loop(driver);
    return result;
  }

  void run_main_loop(const std::function<void()>& driver) {
    // The driver waits on the page, which only this thread's main loop can serve, so it runs on a
    // thread of its own.
    std::thread driving(driver);
    // After 40 seconds without an exit, the watchdog records a failure and ends the loop with code
    // 1; returning G_SOURCE_REMOVE makes it fire once.
    const guint watchdog = g_timeout_add_seconds(
        40,
        [](gpointer self) {
          ADD_FAILURE() << "the prompt did not end";
          static_cast<shell::GtkShell*>(self)->exit(1);
          return G_SOURCE_REMOVE;
        },
        shell_.get());
    shell_->run();
    g_source_remove(watchdog);
    driving.join();
  }

  // Driver thread: runs `body` as an async function in the page and gives its result as text.
  std::string page(std::string body) {
    // The promise goes to the main thread with the call and is deleted there, by finish_script or
    // by the no-window branch; only the future stays on this thread.
    auto* answer = new std::promise<std::string>;
    auto future = answer->get_future();
    shell_->post_to_main([this, answer, body = std::move(body)] {
      WebKitWebView* view = shell_->web_view(PIN_WINDOW_LABEL);
      if (view == nullptr) {
        answer->set_value("no window");
        delete answer;
        return;
      }
      // body runs as the body of an async function, so it may await, and the value it returns is
      // what resolves; the nulls pass no arguments, world, source URI or cancellable.
      webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     finish_script, answer);
    });
    // After 10 seconds the test fails and gets empty text, which matches no expected answer.
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the page did not answer: " << body;
      return {};
    }
    return future.get();
  }

  // Driver thread: waits until the page is loaded with the PIN field focused, and gives the X
  // window, activated.
  std::string wait_for_page() {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    // A loaded page with the PIN field focused reads "complete|pin"; until then the loop asks
    // again every 50 ms.
    while (page("return document.readyState + '|' + (document.activeElement ? document.activeElement.id : '')") !=
           "complete|pin") {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the PIN page did not load";
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
    // --sync waits until a window titled exactly PIN Gerekli exists; only the first id in the
    // listing, one per line, is kept.
    std::string window = run_program({"xdotool", "search", "--sync", "--name", "^PIN Gerekli$"});
    window = window.substr(0, window.find('\n'));
    // With --sync the activation waits until the window has focus, so later keystrokes reach it.
    run_program({"xdotool", "windowactivate", "--sync", window});
    return window;
  }

  static void type(const std::string& text) { run_program({"xdotool", "type", "--delay", "40", text}); }
  static void key(const std::string& name) { run_program({"xdotool", "key", name}); }

  void click(const std::string& window, const std::string& element) {
    // The element's center in viewport CSS pixels, as "x y": a box with left 10 and width 100
    // gives x 60.
    const std::string at = page("const r = document.getElementById('" + element +
                                "').getBoundingClientRect();"
                                "return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2);");
    const auto blank = at.find(' ');
    ASSERT_NE(blank, std::string::npos) << at;
    run_program({"xdotool", "mousemove", "--window", window, at.substr(0, blank), at.substr(blank + 1), "click", "1"});
  }

  static inline testing::XSession* session_ = nullptr;
  asio::io_context runtime_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(runtime_);
  std::thread runtime_thread_;
  std::unique_ptr<shell::GtkShell> shell_;
  std::shared_ptr<PinDialogState> state_ = std::make_shared<PinDialogState>();
  std::atomic<int> submits_{0};
  std::atomic<int> cancels_{0};
};

// Blanks before, between and after the digits must pass through the page and the command
// unchanged.
TEST_F(PinWindow, ATypedPinWithBlanksReachesTheWaitingRequestExactly) {
  const auto result = run_prompt("AKİS Token", "CN=Ayşe Yılmaz", [&] {
    wait_for_page();
    type(" 12 34 ");
    key("Return");
  });
  // The outer optional is empty when the prompt never ended; the expected holds an error when the
  // prompt failed.
  ASSERT_TRUE(result && *result) << (result ? display(result->error()) : "no result");
  ASSERT_TRUE(**result);
  EXPECT_EQ((**result)->view(), " 12 34 ");
  EXPECT_FALSE(shell_->has_window(PIN_WINDOW_LABEL));
  EXPECT_EQ(submits_, 1);
  EXPECT_EQ(cancels_, 0);
}

}  // namespace
}  // namespace zorvat
