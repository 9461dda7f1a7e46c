/*
 * Drives the load side of the benchmarks: coroutines open TLS WebSocket connections as a page does
 * and time request and answer round trips over them, and percentile reduces the timings. Client
 * owns the io_context and its threads; start spawns a coroutine there and returns a future, which
 * callers such as open_burst block on. Failures never throw: open_page gives a null pointer,
 * round_trips stops early and page_session returns no samples.
 */
#include "load_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cmath>

namespace zorvat::bench {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Each await yields its error_code in a tuple instead of throwing, so every step checks it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::ssl::context client_tls() {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  return tls;
}

asio::awaitable<std::unique_ptr<WsClient>> open_page(tcp::endpoint server, asio::ssl::context& tls) {
  auto ws = std::make_unique<WsClient>(co_await asio::this_coro::executor, tls);
  auto& socket = beast::get_lowest_layer(*ws);
  auto [connect_error] = co_await socket.async_connect(server, use_tuple);
  if (connect_error) {
    co_return nullptr;
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto [tls_error] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (tls_error) {
    co_return nullptr;
  }
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(beast::http::field::origin, "http://localhost:5174"); }));
  auto [ws_error] = co_await ws->async_handshake("127.0.0.1", "/", use_tuple);
  if (ws_error) {
    co_return nullptr;
  }
  co_return ws;
}

asio::awaitable<std::vector<double>> round_trips(WsClient& ws, std::string request, std::size_t count,
                                                 Clock::time_point deadline) {
  std::vector<double> micros;
  // The reservation stops at 65536 samples, so a huge count cut short by the deadline does not
  // allocate memory it never fills.
  micros.reserve(std::min<std::size_t>(count, 1 << 16));
  beast::flat_buffer buffer;
  ws.text(true);
  // The deadline is checked only between trips, so a slow answer can run one trip past it.
  while (micros.size() < count && Clock::now() < deadline) {
    const auto start = Clock::now();
    auto [write_error, written] = co_await ws.async_write(asio::buffer(request), use_tuple);
    if (write_error) {
      break;
    }
    buffer.clear();
    auto [read_error, read_size] = co_await ws.async_read(buffer, use_tuple);
    if (read_error) {
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return micros;
}

asio::awaitable<std::optional<std::string>> exchange(WsClient& ws, std::string request) {
  ws.text(true);
  auto [write_error, written] = co_await ws.async_write(asio::buffer(request), use_tuple);
  if (write_error) {
    co_return std::nullopt;
  }
  beast::flat_buffer buffer;
  auto [read_error, read_size] = co_await ws.async_read(buffer, use_tuple);
  if (read_error) {
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<std::vector<double>> page_session(tcp::endpoint server, asio::ssl::context& tls, std::string request,
                                                  std::size_t count, Clock::time_point deadline) {
  auto ws = co_await open_page(server, tls);
  if (!ws) {
    co_return std::vector<double>{};
  }
  auto samples = co_await round_trips(*ws, std::move(request), count, deadline);
  drop(*ws);
  co_return samples;
}

void drop(WsClient& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) {
    return 0;
  }
  // Nearest rank: for 10 samples, q 0.5 gives ceil(5) − 1 = 4, the fifth smallest, and q 0.99
  // gives ceil(9.9) − 1 = 9, the largest. q 0 gives 0, and the min keeps a q above 1 on the last
  // sample.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size()))) - (q > 0 ? 1 : 0);
  const auto nth = samples.begin() + static_cast<std::ptrdiff_t>(std::min(rank, samples.size() - 1));
  std::nth_element(samples.begin(), nth, samples.end());
  return *nth;
}

Client::Client(int threads) {
  for (int i = 0; i < threads; ++i) {
    // All threads run the one context; the work guard keeps run from returning while no coroutine
    // is queued.
    threads_.emplace_back([this] { context_.run(); });
  }
}

Client::~Client() {
  // Releasing the guard lets each run return once the queued work is done, so the joins can
  // finish.
  work_.reset();
  for (auto& thread : threads_) {
    thread.join();
  }
}

std::vector<std::unique_ptr<WsClient>> open_burst(Client& client, const tcp::endpoint& server, std::size_t count) {
  std::vector<std::future<std::unique_ptr<WsClient>>> opening;
  for (std::size_t i = 0; i < count; ++i) {
    // Every open is spawned before any is waited for, so they proceed together.
    opening.push_back(client.start(open_page(server, client.tls)));
  }
  std::vector<std::unique_ptr<WsClient>> pages;
  for (auto& page : opening) {
    pages.push_back(page.get());
  }
  return pages;
}

}  // namespace zorvat::bench
