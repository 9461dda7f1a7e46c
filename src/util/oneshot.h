#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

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
  using Result = std::expected<T, OneshotError>;

  std::mutex mutex;
  std::optional<T> value;  // sent before the receive began
  bool closed = false;
  bool receiver_gone = false;
  // The waiting receive's completion. Whoever takes it out under the lock (the send, the close or
  // the time limit) completes it, so it completes exactly once.
  std::move_only_function<void(Result)> waiting;
};

// Owned by the receive's timer wait. When the receiver's runtime ends with the wait pending, the
// wait is destroyed without running and takes the stored completion with it: no sender ever
// reaches into that runtime afterwards.
template <typename T>
struct OneshotWaitGuard {
  explicit OneshotWaitGuard(std::shared_ptr<OneshotState<T>> watched) : state(std::move(watched)) {}
  OneshotWaitGuard(const OneshotWaitGuard&) = delete;
  OneshotWaitGuard& operator=(const OneshotWaitGuard&) = delete;
  ~OneshotWaitGuard() {
    std::move_only_function<void(typename OneshotState<T>::Result)> dropped;
    std::lock_guard lock(state->mutex);
    dropped = std::move(state->waiting);
  }

  std::shared_ptr<OneshotState<T>> state;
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
    std::move_only_function<void(typename detail::OneshotState<T>::Result)> waiting;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_gone) {
        return std::unexpected(std::move(value));
      }
      if (!state->waiting) {
        state->value.emplace(std::move(value));
        return {};
      }
      waiting = std::move(state->waiting);
    }
    waiting(std::move(value));
    return {};
  }

private:
  void close() {
    if (!state_) {
      return;
    }
    std::move_only_function<void(typename detail::OneshotState<T>::Result)> waiting;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      waiting = std::move(state_->waiting);
    }
    state_.reset();
    if (waiting) {
      waiting(std::unexpected(OneshotError::Closed));
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
public:
  using Result = typename detail::OneshotState<T>::Result;

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  ~OneshotReceiver() {
    if (!state_) {
      return;
    }
    // A value that nobody will take is released now, not whenever the sender goes.
    std::optional<T> unclaimed;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    unclaimed = std::move(state_->value);
    state_->value.reset();
  }

  // Waits on the calling coroutine's executor until the value comes, the sender goes, or the
  // deadline (monotonic clock) passes. Call once.
  [[nodiscard]] boost::asio::awaitable<Result> receive(std::chrono::steady_clock::time_point deadline) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, deadline);
    // A named initiation, not a temporary of the co_await expression: built by g++ 12, the temporary
    // form released its timer twice when the receive completed on another thread.
    auto initiation = [this, timer](auto handler) { wait(std::move(handler), *timer); };
    Result result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
        std::move(initiation), boost::asio::use_awaitable);
    // Only this coroutine touches the timer: it started the wait before anyone could complete the
    // receive, and it ends the wait once the receive is complete.
    timer->cancel();
    co_return result;
  }

private:
  template <typename Handler>
  void wait(Handler handler, boost::asio::steady_timer& timer) {
    // Completions never run inside the sender's call: each is posted to the receiver's executor.
    auto complete = [handler = std::move(handler)](Result result) mutable {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    };
    std::unique_lock lock(state_->mutex);
    if (auto ready = take_locked()) {
      lock.unlock();
      complete(std::move(*ready));
      return;
    }
    timer.async_wait([state = state_, guard = std::make_shared<detail::OneshotWaitGuard<T>>(state_)](
                         const boost::system::error_code&) {
      std::move_only_function<void(Result)> waiting;
      {
        std::lock_guard timed_out(state->mutex);
        waiting = std::move(state->waiting);
      }
      if (waiting) {
        waiting(std::unexpected(OneshotError::TimedOut));
      }
    });
    state_->waiting = std::move(complete);
  }

  std::optional<Result> take_locked() {
    if (state_->value) {
      Result result(std::move(*state_->value));
      state_->value.reset();
      return result;
    }
    if (state_->closed) {
      return Result(std::unexpected(OneshotError::Closed));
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
