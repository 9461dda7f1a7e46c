#include "util/oneshot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "util/async_mutex.h"

namespace zorvat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Result = std::expected<std::string, OneshotError>;

asio::awaitable<Result> receive_within(OneshotReceiver<std::string> receiver, std::chrono::milliseconds limit) {
  co_return co_await receiver.receive(std::chrono::steady_clock::now() + limit);
}

// Where the receive stands when the sender acts: it finds the value or the close already there, or
// it has suspended and is woken.
enum class When { BeforeTheReceive, WhileSuspended };

// Runs a receive on this thread with `act` done at `when`, from a thread of its own, and gives what
// the receiver got.
template <typename Act>
Result receive_with(When when, std::chrono::milliseconds limit, Act act) {
  auto [sender, receiver] = make_oneshot<std::string>();
  asio::io_context runtime;
  auto result = asio::co_spawn(runtime, receive_within(std::move(receiver), limit), asio::use_future);
  if (when == When::WhileSuspended) {
    // Runs the receive until it waits: only the sender or its deadline can go on from there.
    runtime.poll();
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the receive did not wait";
  }
  std::thread([&] { act(sender); }).join();
  runtime.run();
  return result.get();
}

TEST(Oneshot, TheReceiverGetsTheValueOrTheCloseWhetherItCameBeforeOrWhileItWaited) {
  const auto send = [](OneshotSender<std::string>& sender) { EXPECT_TRUE(std::move(sender).send("1234")); };
  const auto release = [](OneshotSender<std::string>& sender) { auto released = std::move(sender); };
  const Result closed = std::unexpected(OneshotError::Closed);
  // What is there before the receive wins over a deadline already passed. A close that did not wake
  // the waiting receiver would end it only at its deadline, as a timeout.
  const struct {
    When when;
    std::chrono::milliseconds limit;
    const char* name;
  } cases[] = {
      {When::BeforeTheReceive, 0ms, "before the receive"},
      {When::WhileSuspended, 10s, "while it waited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(receive_with(c.when, c.limit, send), Result("1234"));
    EXPECT_EQ(receive_with(c.when, c.limit, release), closed);
  }
}

TEST(Oneshot, NothingBeforeTheDeadlineIsATimeout) {
  auto [sender, receiver] = make_oneshot<std::string>();
  asio::io_context runtime;
  auto result = asio::co_spawn(runtime, receive_within(std::move(receiver), 50ms), asio::use_future);
  // The sender stays: only the deadline ends the receive.
  runtime.run();
  EXPECT_EQ(result.get(), Result(std::unexpected(OneshotError::TimedOut)));
}

TEST(Oneshot, ASendToAGoneReceiverGivesTheValueBack) {
  auto [sender, receiver] = make_oneshot<std::string>();
  { auto gone = std::move(receiver); }
  const auto sent = std::move(sender).send("1234");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "1234");
}

TEST(Oneshot, ASenderReleasedAfterTheReceiversRuntimeEndedTouchesNothingOfIt) {
  auto [sender, receiver] = make_oneshot<std::string>();
  {
    auto runtime = std::make_unique<asio::io_context>();
    asio::co_spawn(*runtime, receive_within(std::move(receiver), 10s), asio::detached);
    runtime->poll();
    // The runtime goes with the receive still waiting, as it does when the helper shuts down.
  }
  { auto released = std::move(sender); }
}

// One round of the race: the send (or the close) runs on another thread of the pool while the
// receive starts.
asio::awaitable<Result> race_once(asio::thread_pool& runtime, int round) {
  auto [sender, receiver] = make_oneshot<std::string>();
  asio::post(runtime, [sender = std::move(sender), round]() mutable {
    if (round % 2 == 0) {
      (void)std::move(sender).send(std::to_string(round));
    }
  });
  co_return co_await receiver.receive(std::chrono::steady_clock::now() + 60s);
}

TEST(Oneshot, SendsRacingTheReceiveOnAPoolNeverLoseTheWakeUp) {
  asio::thread_pool runtime(4);
  for (int round = 0; round < 10'000; ++round) {
    auto result = asio::co_spawn(runtime, race_once(runtime, round), asio::use_future);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "round " << round << " missed its wake-up";
    const Result expected =
        round % 2 == 0 ? Result(std::to_string(round)) : Result(std::unexpected(OneshotError::Closed));
    ASSERT_EQ(result.get(), expected) << "round " << round;
  }
}

TEST(Oneshot, AReceiveWithoutDeadlineLeavesNoWaitBehindOnceAnswered) {
  auto [sender, receiver] = make_oneshot<std::string>();
  asio::io_context runtime;
  auto result = asio::co_spawn(
      runtime,
      [](OneshotReceiver<std::string> waiting) -> asio::awaitable<Result> {
        co_return co_await waiting.receive(std::chrono::steady_clock::time_point::max());
      }(std::move(receiver)),
      asio::use_future);
  runtime.poll();
  ASSERT_TRUE(std::move(sender).send("late"));
  // run() returns only once no work is left: the timer wait ended with the receive.
  runtime.restart();
  runtime.run();
  EXPECT_EQ(result.get(), Result("late"));
}

asio::awaitable<void> hold_lock(AsyncMutex& mutex, int& inside, int& most_inside) {
  for (int round = 0; round < 20; ++round) {
    auto guard = co_await mutex.lock();
    most_inside = std::max(most_inside, ++inside);
    asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
    co_await pause.async_wait(asio::use_awaitable);
    --inside;
  }
}

TEST(AsyncMutexTest, HoldsAcrossSuspensionsOnSeveralThreads) {
  AsyncMutex mutex;
  int inside = 0;
  int most_inside = 0;
  asio::thread_pool runtime(4);
  std::vector<std::future<void>> tasks;
  for (int task = 0; task < 4; ++task) {
    tasks.push_back(asio::co_spawn(runtime, hold_lock(mutex, inside, most_inside), asio::use_future));
  }
  for (auto& task : tasks) {
    task.get();
  }
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(inside, 0);
}

}  // namespace
}  // namespace zorvat
