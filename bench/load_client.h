#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zorvat::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WsClient = boost::beast::websocket::stream<asio::ssl::stream<tcp::socket>>;

// The load client's TLS: what a browser offers by default, no certificate check.
[[nodiscard]] asio::ssl::context client_tls();

// A page's connection: TCP without delayed small segments (as browsers have it), TLS, then the
// WebSocket handshake with an allowed origin. No value when any step fails.
[[nodiscard]] asio::awaitable<std::unique_ptr<WsClient>> open_page(tcp::endpoint server, asio::ssl::context& tls);

// Sends `request` and waits for one answer, `count` times or until `deadline`; the round trips in
// microseconds. Stops at the first failure.
[[nodiscard]] asio::awaitable<std::vector<double>> round_trips(WsClient& ws, std::string request, std::size_t count,
                                                               Clock::time_point deadline);

// Drops the connection without a closing handshake, as a closed browser tab does.
void drop(WsClient& ws);

// The value at fraction `q` (0 to 1) of the sorted samples; 0 for none.
[[nodiscard]] double percentile(std::vector<double> samples, double q);

}  // namespace zorvat::bench
