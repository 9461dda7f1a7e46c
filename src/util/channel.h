#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvat {

// An unbounded first-in first-out channel between threads, with one receiver. A send never blocks
// and fails, handing the value back, only when the receiver is gone; the receiver learns that the
// channel is closed once every sender is released and the queue is empty.
namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;  // guarded by mutex
  int senders = 0;      // guarded by mutex
  bool receiver_gone = false;  // guarded by mutex
};

}  // namespace detail

template <typename T>
class ChannelSender {
public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) = delete;
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() {
    if (!state_) {
      return;
    }
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_one();
  }

  [[nodiscard]] std::expected<void, T> send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) {
        return std::unexpected(std::move(value));
      }
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return {};
  }

private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class ChannelReceiver {
public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) = delete;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (!state_) {
      return;
    }
    // Values still queued are released here, on the receiver's thread, not by the last sender.
    std::deque<T> unserved;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    unserved.swap(state_->queue);
  }

  // Blocks until a value comes; none once the channel is closed and empty.
  [[nodiscard]] std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [this] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) {
      return std::nullopt;
    }
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace zorvat
