#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace zorvat::testing
