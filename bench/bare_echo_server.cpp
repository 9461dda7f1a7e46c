/*
 * Runs a TLS WebSocket echo server as coroutines. run_bare_echo_server binds and listens, then
 * spawns one detached echo_session for each accepted socket, and all sessions share one TLS
 * context through the shared_ptr. A session does the TLS handshake, then the WebSocket accept,
 * then reads each message and writes it back until a step fails. On failure it returns, and the
 * stream goes out of scope with the coroutine.
 */
#include "bare_echo_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace zorvat::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Errors come back as a tuple element instead of being thrown, so a failing peer ends only its own
// detached session.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> echo_session(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  boost::system::error_code ignored;
  // A failure to turn off Nagle's delay is ignored, and the session goes on.
  socket.set_option(tcp::no_delay(true), ignored);
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *tls);
  auto [tls_error] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (tls_error) {
    co_return;
  }
  auto [accept_error] = co_await ws.async_accept(use_tuple);
  if (accept_error) {
    co_return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, read_size] = co_await ws.async_read(buffer, use_tuple);
    if (read_error) {
      co_return;
    }
    // The reply takes the frame type of the message just read, so text comes back as text and
    // binary as binary.
    ws.text(ws.got_text());
    auto [write_error, written] = co_await ws.async_write(buffer.data(), use_tuple);
    if (write_error) {
      co_return;
    }
    // Emptying the buffer after the write lets the next read start clean; otherwise the next echo
    // would carry the earlier message's bytes too.
    buffer.consume(buffer.size());
  }
}

}  // namespace

asio::awaitable<void> run_bare_echo_server(tcp::endpoint endpoint, std::shared_ptr<asio::ssl::context> tls,
                                           int backlog) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(backlog);
  for (;;) {
    // A failed accept is skipped and the loop accepts again, while bind or listen failures above
    // throw out of the coroutine.
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (!error) {
      asio::co_spawn(executor, echo_session(std::move(socket), tls), asio::detached);
    }
  }
}

}  // namespace zorvat::bench
