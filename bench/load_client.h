#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvat::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WsClient = boost::beast::websocket::stream<asio::ssl::stream<tcp::socket>>;

// The requests a page sends most.
inline constexpr std::string_view ping_request = R"({"action":"ping","id":"1"})";
inline constexpr std::string_view list_certs_request = R"({"action":"list-certs","id":"1"})";

// The load client's TLS: what a browser offers by default, no certificate check.
[[nodiscard]] asio::ssl::context client_tls();

// A page's connection: TCP without delayed small segments (as browsers have it), TLS, then the
// WebSocket handshake with an allowed origin. No value when any step fails.
[[nodiscard]] asio::awaitable<std::unique_ptr<WsClient>> open_page(tcp::endpoint server, asio::ssl::context& tls);

// Sends `request` and waits for one answer, `count` times or until `deadline`; the round trips in
// microseconds. Stops at the first failure.
[[nodiscard]] asio::awaitable<std::vector<double>> round_trips(WsClient& ws, std::string request, std::size_t count,
                                                               Clock::time_point deadline);

// Sends `request` and gives the one reply to it; none when the connection fails.
[[nodiscard]] asio::awaitable<std::optional<std::string>> exchange(WsClient& ws, std::string request);

// One page that opens, sends `request` and waits for its answer `count` times or until `deadline`,
// then drops the connection; the round trips in microseconds, none when it could not open.
[[nodiscard]] asio::awaitable<std::vector<double>> page_session(tcp::endpoint server, asio::ssl::context& tls,
                                                                std::string request, std::size_t count,
                                                                Clock::time_point deadline);

// Drops the connection without a closing handshake, as a closed browser tab does.
void drop(WsClient& ws);

// The value at fraction `q` (0 to 1) of the sorted samples; 0 for none.
[[nodiscard]] double percentile(std::vector<double> samples, double q);

// The load client's own runtime: `threads` threads on one context, joined with the object.
class Client {
public:
  explicit Client(int threads);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  template <typename T>
  std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(context_, std::move(work), asio::use_future);
  }

  asio::ssl::context tls = client_tls();

private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
};

// Opens `count` pages at once and gives them when all have opened or failed (no value for those).
[[nodiscard]] std::vector<std::unique_ptr<WsClient>> open_burst(Client& client, const tcp::endpoint& server,
                                                                std::size_t count);

}  // namespace zorvat::bench
