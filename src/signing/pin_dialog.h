#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/invocation.h"
#include "shell/shell.h"
#include "shell/window.h"
#include "util/async_mutex.h"
#include "util/oneshot.h"

namespace zorvat {

// The PIN as the helper holds it. Its buffer is its own (never a std::string, whose moves leave
// copies behind) and is wiped on release: first the used bytes, then the whole capacity.
class PinText {
public:
  PinText() = default;
  explicit PinText(std::string_view text);
  PinText(PinText&& other) noexcept;
  PinText& operator=(PinText&& other) noexcept;
  PinText(const PinText&) = delete;
  PinText& operator=(const PinText&) = delete;
  ~PinText();

  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

private:
  void release();

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using PinAnswer = std::optional<PinText>;  // absent: cancelled, page unloaded or time limit

// The slot where the sign request waiting for a PIN leaves its reply end. Registered once in the
// shell's state store. `pending` is read or replaced only under `lock`, which is never held across
// a wait for the user.
struct PinDialogState {
  AsyncMutex lock;
  std::optional<OneshotSender<PinAnswer>> pending;
};

namespace pin_dialog_error {
struct WindowCreate {
  std::string reason;
};
struct Channel {
  std::string reason;
};
struct Host {
  std::string reason;
};
}  // namespace pin_dialog_error

using PinDialogError = std::variant<pin_dialog_error::WindowCreate, pin_dialog_error::Channel, pin_dialog_error::Host>;

[[nodiscard]] std::string display(const PinDialogError& error);
// The variant's name and its reason in the quoted debug form, e.g. Channel("channel closed").
[[nodiscard]] std::string debug(const PinDialogError& error);

inline constexpr int PIN_WAIT_SECS = 60;
inline constexpr std::string_view PIN_WINDOW_LABEL = "pin-dialog";

[[nodiscard]] shell::WindowSettings pin_window_settings(std::string_view token_label, std::string_view signer);

// Opens the PIN window for the token and signer and waits for the answer, at most `limit` from
// the moment the window is built. Runs on a runtime task; the two texts stay alive until it ends.
[[nodiscard]] boost::asio::awaitable<std::expected<PinAnswer, PinDialogError>> ask_pin(
    shell::Shell& app, std::string_view token_label, std::string_view signer,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(PIN_WAIT_SECS));

// The page commands "submit_pin" (argument `pin`) and "cancel_pin"; each answers its invocation.
boost::asio::awaitable<void> submit_pin(shell::Invocation invocation, PinDialogState& state, shell::Shell& app);
boost::asio::awaitable<void> cancel_pin(shell::Invocation invocation, PinDialogState& state, shell::Shell& app);

boost::asio::awaitable<void> close_pin_dialog(shell::Shell& app);

}  // namespace zorvat
