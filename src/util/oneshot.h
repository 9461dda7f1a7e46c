#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvat {

// A channel that carries exactly one value from a sender to a receiver, on any threads. Releasing
// the sender without sending closes the channel; the receiver learns of it at once.
enum class OneshotError { Closed, TimedOut };

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;
  bool receiver_gone = false;
  std::move_only_function<void()> wake;  // set while the receiver waits
};

}  // namespace detail

template <typename T>
class OneshotSender {
public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Gives the value back when the receiver is already gone: the caller decides what becomes of it.
  [[nodiscard]] std::expected<void, T> send(T value) && {
    auto state = std::move(state_);
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_gone) {
        return std::unexpected(std::move(value));
      }
      state->value.emplace(std::move(value));
      wake = std::move(state->wake);
    }
    if (wake) {
      wake();
    }
    return {};
  }

private:
  void close() {
    if (!state_) {
      return;
    }
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      wake = std::move(state_->wake);
    }
    state_.reset();
    if (wake) {
      wake();
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  ~OneshotReceiver() {
    if (!state_) {
      return;
    }
    // A value that nobody will take is released now, not whenever the sender goes. So is the
    // wake-up of a wait that ended with its runtime: it names that runtime's executor and timer.
    std::optional<T> unclaimed;
    std::move_only_function<void()> wake;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    unclaimed = std::move(state_->value);
    state_->value.reset();
    wake = std::move(state_->wake);
  }

  // Waits on the calling coroutine's executor until the value comes, the sender goes, or the
  // deadline (monotonic clock) passes. Call once.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, OneshotError>> receive(
      std::chrono::steady_clock::time_point deadline) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, deadline);
    {
      std::lock_guard lock(state_->mutex);
      if (auto ready = take_locked()) {
        co_return std::move(*ready);
      }
      // The sender runs on another thread: the timer is only ever touched on its own executor.
      state_->wake = [executor, timer] { boost::asio::post(executor, [timer] { timer->cancel(); }); };
    }
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(state_->mutex);
    state_->wake = nullptr;
    if (auto ready = take_locked()) {
      co_return std::move(*ready);
    }
    co_return std::unexpected(OneshotError::TimedOut);
  }

private:
  std::optional<std::expected<T, OneshotError>> take_locked() {
    if (state_->value) {
      std::expected<T, OneshotError> result(std::move(*state_->value));
      state_->value.reset();
      return result;
    }
    if (state_->closed) {
      return std::expected<T, OneshotError>(std::unexpected(OneshotError::Closed));
    }
    return std::nullopt;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace zorvat
