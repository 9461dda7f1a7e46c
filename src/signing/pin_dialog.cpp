#include "signing/pin_dialog.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/overloaded.h"
#include "util/percent_encode.h"
#include "util/quoted.h"

namespace zorvat {

namespace asio = boost::asio;

PinText::PinText(std::string_view text)
    : data_(std::make_unique<char[]>(text.size())), size_(text.size()), capacity_(text.size()) {
  std::copy(text.begin(), text.end(), data_.get());
}

PinText::PinText(PinText&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PinText& PinText::operator=(PinText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PinText::~PinText() { release(); }

void PinText::release() {
  if (data_) {
    OPENSSL_cleanse(data_.get(), size_);
    OPENSSL_cleanse(data_.get(), capacity_);
    data_.reset();
  }
  size_ = 0;
  capacity_ = 0;
}

std::string display(const PinDialogError& error) {
  return std::visit(
      Overloaded{
          [](const pin_dialog_error::WindowCreate& e) {
            return fmt::format("failed to create the PIN window: {}", e.reason);
          },
          [](const pin_dialog_error::Channel& e) { return fmt::format("IPC channel error: {}", e.reason); },
          [](const pin_dialog_error::Host& e) { return fmt::format("UI framework error: {}", e.reason); },
      },
      error);
}

std::string debug(const PinDialogError& error) {
  return std::visit(
      Overloaded{
          [](const pin_dialog_error::WindowCreate& e) { return "WindowCreate(" + quoted(e.reason) + ")"; },
          [](const pin_dialog_error::Channel& e) { return "Channel(" + quoted(e.reason) + ")"; },
          [](const pin_dialog_error::Host& e) { return "Host(" + quoted(e.reason) + ")"; },
      },
      error);
}

shell::WindowSettings pin_window_settings(std::string_view token_label, std::string_view signer) {
  return {
      .label = std::string(PIN_WINDOW_LABEL),
      .url = fmt::format("index.html?token={}&signer={}", percent_encode(token_label), percent_encode(signer)),
      .title = "PIN Gerekli",
      .width = 460,
      .height = 600,
      .resizable = false,
      .minimizable = false,
      .maximizable = false,
      .always_on_top = true,
      .focused = true,
      .on_user_close = {},  // set by the prompt, which knows whom to answer
  };
}

namespace {

// Hands `answer` to whoever waits and destroys the window. The window goes while the lock is held,
// so a new prompt cannot fill the slot between the answer and the destruction.
asio::awaitable<void> answer_slot(PinDialogState& state, shell::Shell& app, PinAnswer answer) {
  auto guard = co_await state.lock.lock();
  if (auto sender = std::exchange(state.pending, std::nullopt)) {
    // A waiting side that is gone hands the answer back; it is released (and wiped) here.
    (void)std::move(*sender).send(std::move(answer));
  }
  co_await close_pin_dialog(app);
}

}  // namespace

asio::awaitable<std::expected<PinAnswer, PinDialogError>> ask_pin(shell::Shell& app, std::string_view token_label,
                                                                  std::string_view signer,
                                                                  std::chrono::steady_clock::duration limit) {
  auto settings = pin_window_settings(token_label, signer);
  auto [sender, receiver] = make_oneshot<PinAnswer>();
  auto& state = app.state<PinDialogState>();
  // Closing the window is a cancel, answered by the helper itself whatever the page sends.
  auto runtime = co_await asio::this_coro::executor;
  settings.on_user_close = [&state, &app, runtime] {
    asio::co_spawn(runtime, answer_slot(state, app, std::nullopt), asio::detached);
  };
  {
    auto guard = co_await state.lock.lock();
    // An earlier request still waiting loses its reply end here and ends with Channel at once.
    state.pending = std::move(sender);
  }

  if (auto built = co_await app.build_window(std::move(settings)); !built) {
    co_return std::unexpected(pin_dialog_error::WindowCreate{std::move(built.error())});
  }

  auto answer = co_await receiver.receive(std::chrono::steady_clock::now() + limit);
  if (answer) {
    co_return std::move(*answer);
  }
  if (answer.error() == OneshotError::Closed) {
    co_return std::unexpected(pin_dialog_error::Channel{"channel closed"});
  }
  // Time limit: the window goes first, then whatever reply end the slot holds.
  co_await close_pin_dialog(app);
  {
    auto guard = co_await state.lock.lock();
    state.pending.reset();
  }
  co_return std::nullopt;
}

namespace {

// Answers the waiting request with `answer`, then the page.
asio::awaitable<void> answer_pending(shell::Invocation invocation, PinDialogState& state, shell::Shell& app,
                                     PinAnswer answer) {
  co_await answer_slot(state, app, std::move(answer));
  std::move(invocation).resolve();
}

}  // namespace

asio::awaitable<void> submit_pin(shell::Invocation invocation, PinDialogState& state, shell::Shell& app) {
  PinAnswer pin;
  if (!co_await invocation.take_string_arg("pin", [&pin](std::string_view text) { pin.emplace(text); })) {
    co_return;
  }
  co_await answer_pending(std::move(invocation), state, app, std::move(pin));
}

asio::awaitable<void> cancel_pin(shell::Invocation invocation, PinDialogState& state, shell::Shell& app) {
  co_await answer_pending(std::move(invocation), state, app, std::nullopt);
}

asio::awaitable<void> close_pin_dialog(shell::Shell& app) { co_await app.close_window(std::string(PIN_WINDOW_LABEL)); }

}  // namespace zorvat
