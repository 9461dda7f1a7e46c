#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace zorvat::testing {

// Runs one awaitable to its end on a private io_context and returns its result.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> awaitable) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(awaitable), boost::asio::use_future);
  context.run();
  return future.get();
}

namespace detail {
template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> operation, std::shared_ptr<std::optional<T>> result) {
  *result = co_await std::move(operation);
}
}  // namespace detail

// Starts the awaitable on `io`; its result appears in the returned place when it ends.
template <typename T>
std::shared_ptr<std::optional<T>> start(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  auto result = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(io, detail::store_result(std::move(operation), result), boost::asio::detached);
  return result;
}

// Runs `io` until `done` holds, restarting it whenever it runs out of work; false when `limit`
// passes first.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    if (io.stopped()) {
      io.restart();
    }
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zorvat::testing
