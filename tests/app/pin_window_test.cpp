// The PIN window for real: GTK and WebKitGTK on a private Xvfb display, driven with xdotool like a
// person at the keyboard and mouse would.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/run_events.h"
#include "shell/gtk/gtk_shell.h"
#include "signing/pin_dialog.h"
#include "support/run_command.h"
#include "support/x_session.h"
#include "support/x_window.h"

// GTK, WebKitGTK and their libraries are built without frame pointers: only the slow unwinder gives
// their leak reports the frames that tests/sanitizer/lsan.supp names. Unused without AddressSanitizer.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace zorvat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_program;
using PromptResult = std::optional<std::expected<PinAnswer, PinDialogError>>;

asio::awaitable<void> prompt(shell::Shell& app, std::string token, std::string signer,
                             std::chrono::steady_clock::duration limit, std::promise<PromptResult> answer) {
  answer.set_value(co_await ask_pin(app, token, signer, limit));
}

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

// The absent answer: cancelled, closed or timed out.
void expect_absent(const PromptResult& result) {
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << display(result->error());
  EXPECT_FALSE(**result);
}

// The live web processes that this process started, directly or through a sandbox launcher.
std::vector<pid_t> web_processes() {
  struct Process {
    pid_t parent;
    std::string name;
    char state;
  };
  std::map<pid_t, Process> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state parent ...": the name may hold blanks and parentheses.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) {
      continue;
    }
    Process process{0, line.substr(open + 1, close - open - 1), '?'};
    std::istringstream(line.substr(close + 2)) >> process.state >> process.parent;
    processes.emplace(std::stoi(pid), std::move(process));
  }
  std::vector<pid_t> found;
  for (const auto& [pid, process] : processes) {
    if (!process.name.starts_with("WebKitWebProces") || process.state == 'Z') {
      continue;
    }
    pid_t ancestor = process.parent;
    for (int depth = 0; depth < 4 && ancestor > 1 && ancestor != getpid(); ++depth) {
      const auto up = processes.find(ancestor);
      ancestor = up == processes.end() ? 0 : up->second.parent;
    }
    if (ancestor == getpid()) {
      found.push_back(pid);
    }
  }
  return found;
}

class PinWindow : public ::testing::Test {
protected:
  static void SetUpTestSuite() { session_ = new testing::XSession; }
  static void TearDownTestSuite() { delete session_; }

  void SetUp() override {
    ASSERT_TRUE(session_->error().empty()) << session_->error();
    auto created = shell::GtkShell::create(shell_content(build_app_context(EMBEDDED_ASSETS)));
    ASSERT_TRUE(created) << created.error();
    shell_ = std::move(*created);
    shell_->manage(state_);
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
    runtime_thread_ = std::thread([this] { runtime_.run(); });
  }

  void TearDown() override {
    // The runtime finishes what it started; its hops to the main thread need the loop turning.
    work_.reset();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!runtime_.stopped() && std::chrono::steady_clock::now() < give_up) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(runtime_.stopped()) << "runtime work left over";
    runtime_.stop();
    if (runtime_thread_.joinable()) {
      runtime_thread_.join();
    }
    while (g_main_context_pending(nullptr)) {
      g_main_context_iteration(nullptr, FALSE);
    }
    shell_.reset();
  }

  std::future<PromptResult> start_prompt(std::string token, std::string signer,
                                         std::chrono::steady_clock::duration limit = 60s) {
    std::promise<PromptResult> answer;
    auto future = answer.get_future();
    asio::co_spawn(runtime_, prompt(*shell_, std::move(token), std::move(signer), limit, std::move(answer)),
                   asio::detached);
    return future;
  }

  // Runs the main loop while `driver` acts on another thread, until the driver is done.
  void drive(const std::function<void()>& driver) {
    std::thread driving([&] {
      driver();
      shell_->exit(0);
    });
    const guint watchdog = g_timeout_add_seconds(
        150,
        [](gpointer self) {
          ADD_FAILURE() << "the test did not end";
          static_cast<shell::GtkShell*>(self)->exit(1);
          return G_SOURCE_REMOVE;
        },
        shell_.get());
    shell_->run(on_run_event);
    g_source_remove(watchdog);
    driving.join();
  }

  // Driver thread.
  static PromptResult wait_for(std::future<PromptResult>& answer) {
    if (answer.wait_for(90s) != std::future_status::ready) {
      ADD_FAILURE() << "the prompt did not end";
      return std::nullopt;
    }
    return answer.get();
  }

  // Opens a prompt and gives its answer once `driver` has acted on the window.
  PromptResult run_prompt(std::string token, std::string signer, const std::function<void()>& driver,
                          std::chrono::steady_clock::duration limit = 60s) {
    auto answer = start_prompt(std::move(token), std::move(signer), limit);
    PromptResult result;
    drive([&] {
      driver();
      result = wait_for(answer);
    });
    return result;
  }

  // Main thread: does the window exist, and a reply end wait in the slot?
  bool window_open() const { return shell_->has_window(PIN_WINDOW_LABEL); }
  bool slot_filled() const { return state_->pending.has_value(); }

  // Driver thread: runs `body` as an async function in the page and gives its result as text.
  std::string page(std::string body) {
    auto* answer = new std::promise<std::string>;
    auto future = answer->get_future();
    shell_->post_to_main([this, answer, body = std::move(body)] {
      WebKitWebView* view = shell_->web_view(PIN_WINDOW_LABEL);
      if (view == nullptr) {
        answer->set_value("no window");
        delete answer;
        return;
      }
      webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     finish_script, answer);
    });
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the page did not answer: " << body;
      return {};
    }
    return future.get();
  }

  // Driver thread: waits until the page is loaded with the PIN field focused, and gives the X
  // window, activated.
  std::string wait_for_page() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (page("return document.readyState + '|' + (document.activeElement ? document.activeElement.id : '')") !=
           "complete|pin") {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the PIN page did not load";
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
    const std::string window = testing::wait_for_window("^PIN Gerekli$", give_up);
    testing::activate_window(window);
    return window;
  }

  static void type(const std::string& text) { testing::type_text(text); }
  static void key(const std::string& name) { testing::press_keys({name}); }

  // Driver thread: presses the key `name` (`page_key` in the page) and waits until the page has
  // seen it released. The release comes after all the page does on the press, and whatever the
  // page sent the host then reached the command handler before this answer.
  void press(const std::string& name, const std::string& page_key) {
    page(fmt::format("window.released = new Promise(done => addEventListener('keyup', function heard(e) {{"
                     "  if (e.key === '{}') {{ removeEventListener('keyup', heard); done(); }}"
                     "}})); return ''",
                     page_key));
    key(name);
    EXPECT_EQ(page("await window.released; return 'released'"), "released") << name;
  }

  // Driver thread: a point of `element` in the window's coordinates, `from_left` pixels in from its
  // left edge (its centre when negative), half way down.
  std::pair<int, int> point_of(const std::string& element, int from_left = -1) {
    const std::string at = page(fmt::format(
        "const r = document.getElementById('{}').getBoundingClientRect();"
        "return Math.round({} < 0 ? r.left + r.width / 2 : r.left + {}) + ' ' + Math.round(r.top + r.height / 2);",
        element, from_left, from_left));
    std::pair<int, int> point{-1, -1};
    std::sscanf(at.c_str(), "%d %d", &point.first, &point.second);
    return point;
  }

  void click(const std::string& window, const std::string& element) {
    const auto [x, y] = point_of(element);
    run_program({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
  }

  // Driver thread: once the window shows `element` in `colour` ("#RRGGBB") beside its label, takes a
  // screenshot of the whole screen into `path`; the web view paints a little after the page reports
  // itself ready. Gives whether the window showed it.
  bool screenshot_showing(const std::string& window, const std::string& element, const std::string& colour,
                          const std::string& path) {
    const auto [x, y] = point_of(element, 6);
    const std::string pixel = "1x1+" + std::to_string(x) + "+" + std::to_string(y);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      run_program({"import", "-window", window, path}, testing::query_limit);
      if (run_program({"convert", path, "-crop", pixel, "-depth", "8", "txt:-"}, testing::query_limit).find(colour) !=
          std::string::npos) {
        run_program({"import", "-window", "root", path});
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Closes the window as the user does, with the page's web process stopped for `stall` around the
  // close, and checks that the prompt ends absent long before its limit, the window and the slot
  // empty, whatever the page managed to send.
  void close_as_the_user(std::chrono::milliseconds stall) {
    auto answer = start_prompt("AKİS", "CN=A");
    bool ended = false;
    PromptResult result;
    drive([&] {
      wait_for_page();
      type("12");
      const auto stopped = stall > 0ms ? web_processes() : std::vector<pid_t>{};
      if (stall > 0ms && stopped.empty()) {
        ADD_FAILURE() << "test side: no web process of this test to stop";
        return;
      }
      for (const pid_t pid : stopped) {
        kill(pid, SIGSTOP);
      }
      key("alt+F4");
      std::this_thread::sleep_for(stall);
      for (const pid_t pid : stopped) {
        kill(pid, SIGCONT);
      }
      ended = answer.wait_for(5s) == std::future_status::ready;
      if (ended) {
        result = answer.get();
      }
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (page("return 'open'") != "no window" && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
      }
    });
    ASSERT_TRUE(ended) << "helper side: the prompt did not end within 5 s of the close";
    expect_absent(result);
    EXPECT_FALSE(window_open());
    EXPECT_FALSE(slot_filled());
    EXPECT_LE(cancels_, 1);
    EXPECT_EQ(submits_, 0);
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

TEST_F(PinWindow, ATypedPinWithBlanksReachesTheWaitingRequestExactly) {
  const auto result = run_prompt("AKİS Token", "CN=Ayşe Yılmaz", [&] {
    wait_for_page();
    type(" 12 34 ");
    key("Return");
  });
  ASSERT_TRUE(result && *result) << (result ? display(result->error()) : "no result");
  ASSERT_TRUE(**result);
  EXPECT_EQ((**result)->view(), " 12 34 ");
  EXPECT_FALSE(window_open());
  EXPECT_FALSE(slot_filled());
  EXPECT_EQ(submits_, 1);
  EXPECT_EQ(cancels_, 0);
}

TEST_F(PinWindow, ShowsTokenAndSignerLiterallyWithItsTextsAndLook) {
  const std::string token = "<b>Token</b> \"1\" & 'ğüşİöç' 100%25 %41";
  const std::string signer = "CN=Çağrı Öztürk,SERIALNUMBER=12345678901,O=Zorvat A.Ş.,C=TR " + std::string(400, 'x');
  const auto result = run_prompt(token, signer, [&] {
    const std::string window = wait_for_page();
    EXPECT_EQ(page("return document.title"), "PIN Gerekli");
    EXPECT_EQ(page("return document.documentElement.lang"), "tr");
    EXPECT_EQ(page("return document.querySelector('h1').textContent"), "USB Token PIN Gerekli");
    EXPECT_EQ(page("return [...document.querySelectorAll('.field-label')].map(e => e.textContent).join('|')"),
              "Token|Zorvatyan");
    EXPECT_EQ(page("return document.getElementById('token-label').textContent"), token);
    EXPECT_EQ(page("return document.getElementById('token-label').children.length"), "0");
    EXPECT_EQ(page("return document.getElementById('signer-subject').textContent"), signer);
    EXPECT_EQ(page("return document.getElementById('pin').placeholder"), "Token PIN'ini girin");
    EXPECT_EQ(page("return [...document.querySelectorAll('button')].map(b => b.id + ':' + b.textContent).join('|')"),
              "cancel-btn:İptal|ok-btn:Tamam");
    // The inline style block applies only when its nonce matches the policy header.
    EXPECT_EQ(page("return getComputedStyle(document.getElementById('ok-btn')).backgroundColor"), "rgb(27, 132, 255)");
    // A long signer scrolls inside its box; the window keeps its size.
    EXPECT_EQ(page("const b = document.getElementById('signer-subject');"
                   "return (b.clientHeight <= 88) + ' ' + (b.scrollHeight > b.clientHeight)"),
              "true true");
    EXPECT_EQ(page("return innerWidth + 'x' + innerHeight"), "460x600");
    EXPECT_NE(run_program({"xdotool", "getwindowgeometry", window}).find("Geometry: 460x600"), std::string::npos);

    type("1234");
    // The focus ring (the border colour eases in over 0.15 s; the shadow does not).
    EXPECT_EQ(page("return getComputedStyle(document.getElementById('pin')).boxShadow"),
              "rgba(27, 132, 255, 0.15) 0px 0px 0px 2px");
    // As a person sees it: the "Tamam" button on the screen is the page's blue.
    EXPECT_TRUE(screenshot_showing(window, "ok-btn", "#1B84FF", std::string(ZORVAT_BINARY_DIR) + "/pin-window.png"));
    key("Escape");
  });
  expect_absent(result);
  EXPECT_FALSE(window_open());
  EXPECT_EQ(cancels_, 1);
  EXPECT_EQ(submits_, 0);
}

TEST_F(PinWindow, EscapeOnAButtonDoesNothingAndTheCancelButtonCancels) {
  const auto result = run_prompt("AKİS", "CN=A", [&] {
    const std::string window = wait_for_page();
    press("Tab", "Tab");
    EXPECT_EQ(page("return document.activeElement.id"), "cancel-btn");
    press("Escape", "Escape");
    // A cancel disables the buttons before it sends.
    EXPECT_EQ(page("return String(document.getElementById('cancel-btn').disabled)"), "false");
    EXPECT_EQ(cancels_, 0);
    click(window, "cancel-btn");
  });
  expect_absent(result);
  EXPECT_FALSE(window_open());
  EXPECT_EQ(cancels_, 1);
}

TEST_F(PinWindow, ClosingTheWindowAnswersAbsentWithoutWaitingForThePage) {
  close_as_the_user(std::chrono::milliseconds(0));
}

// WebKit gives a page 50 ms to answer the close request; a page that misses it is closed without
// its cancel, as happens on a loaded machine.
TEST_F(PinWindow, ClosingTheWindowOfAStalledPageStillAnswersAbsent) { close_as_the_user(300ms); }

TEST_F(PinWindow, TheTimeLimitDestroysTheWindowAndAnswersAbsent) {
  const auto result = run_prompt(
      "AKİS", "CN=A", [] {}, 2s);
  expect_absent(result);
  EXPECT_FALSE(window_open());
  EXPECT_FALSE(slot_filled());
  EXPECT_EQ(cancels_, 0);
}

TEST_F(PinWindow, AnEmptyPinIsMarkedRedAndARepeatedEnterSubmitsOnce) {
  const auto result = run_prompt("AKİS", "CN=A", [&] {
    wait_for_page();
    // The field's border colour once it is marked, and whether the mark stayed a second or more.
    page("const pin = document.getElementById('pin');"
         "window.markCleared = new Promise(done => {"
         "  let marked = null;"
         "  new MutationObserver(() => {"
         "    if (pin.style.borderColor !== '') {"
         "      marked = marked || [pin.style.borderColor, performance.now()];"
         "    } else if (marked) {"
         "      done(marked[0] + (performance.now() - marked[1] >= 1000 ? ' for a second or more' : ' briefly'));"
         "    }"
         "  }).observe(pin, {attributeFilter: ['style']});"
         "}); return ''");
    key("Return");
    EXPECT_EQ(page("return await window.markCleared"), "rgb(229, 62, 62) for a second or more");
    EXPECT_EQ(page("return document.activeElement.id"), "pin");
    EXPECT_EQ(submits_, 0);
    type("7");
    testing::press_keys({"Return", "Return"});
  });
  ASSERT_TRUE(result && *result && **result);
  EXPECT_EQ((**result)->view(), "7");
  EXPECT_EQ(submits_, 1);
}

TEST_F(PinWindow, ThePageReachesOnlyTheTwoCommandsAndOnlyWithAStringPin) {
  const auto result = run_prompt("AKİS", "CN=A", [&] {
    wait_for_page();
    const auto call = [&](const std::string& invocation) {
      return page("return await window.__ZORVAT__.core." + invocation +
                  ".then(v => 'resolved ' + v, e => 'rejected: ' + e.message)");
    };
    for (const char* command : {"open_logs", "Submit_pin", "submit_pin ", "plugin:window|title"}) {
      EXPECT_EQ(call(fmt::format("invoke('{}', {{pin: '1'}})", command)),
                fmt::format("rejected: command {} not found", command));
    }
    for (const char* args : {"{}", "{pin: 1234}", "{pin: null}", "{PIN: '1'}"}) {
      EXPECT_EQ(call(fmt::format("invoke('submit_pin', {})", args)),
                "rejected: invalid args `pin` for command `submit_pin`: a string is required");
    }
    // The window may go before this evaluation returns: its own result does not matter.
    (void)page("window.__ZORVAT__.core.invoke('submit_pin', {pin: 'a\\u0000b \\u011f'}); return 'sent'");
  });
  ASSERT_TRUE(result && *result && **result);
  EXPECT_EQ((**result)->view(), std::string_view("a\0b \xc4\x9f", 6));
  EXPECT_EQ(submits_, 5);
}

TEST_F(PinWindow, ASecondPromptEndsTheFirstAndItsBuildIsRefusedWhileTheFirstWindowIsOpen) {
  auto first = start_prompt("first", "CN=A");
  std::future<PromptResult> second;
  PromptResult first_result;
  PromptResult second_result;
  drive([&] {
    wait_for_page();
    second = start_prompt("second", "CN=B");
    first_result = wait_for(first);
    second_result = wait_for(second);
    // The first window is still there; what is typed into it reaches nobody and closes it.
    EXPECT_EQ(page("return document.getElementById('token-label').textContent"), "first");
    type("1234");
    key("Return");
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (page("return 'open'") == "open" && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_TRUE(first_result && !*first_result);
  EXPECT_EQ(debug(first_result->error()), "Channel(\"channel closed\")");
  ASSERT_TRUE(second_result && !*second_result);
  EXPECT_EQ(debug(second_result->error()), R"(WindowCreate("a window with the label \"pin-dialog\" already exists"))");
  EXPECT_FALSE(window_open());
  EXPECT_FALSE(slot_filled());
  EXPECT_EQ(submits_, 1);
}

TEST_F(PinWindow, APageWithoutQueryShowsUnknownAndEachLoadHasItsOwnNonce) {
  std::vector<std::string> nonces;
  drive([&] {
    for (int load = 0; load < 2; ++load) {
      shell_->post_to_main([this] {
        auto settings = pin_window_settings("", "");
        settings.url = "index.html";
        EXPECT_TRUE(shell_->create_window(settings));
      });
      wait_for_page();
      EXPECT_EQ(page("return document.getElementById('token-label').textContent + '|' + "
                     "document.getElementById('signer-subject').textContent"),
                "(bilinmiyor)|(bilinmiyor)");
      nonces.push_back(page("return document.querySelector('style').nonce"));
      // The policy header is in force: a script added to the page does not run.
      EXPECT_EQ(page("const s = document.createElement('script'); s.textContent = 'window.injected = 1';"
                     "document.body.append(s); return String(window.injected)"),
                "undefined");
      shell_->post_to_main([this] { shell_->destroy_window(PIN_WINDOW_LABEL); });
    }
  });
  EXPECT_FALSE(window_open());
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  for (const auto& nonce : nonces) {
    EXPECT_FALSE(nonce.empty());
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
  }
}

}  // namespace
}  // namespace zorvat
