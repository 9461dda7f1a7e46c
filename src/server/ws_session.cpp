#include "server/ws_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <string>

#include "log/log.h"
#include "server/header_block.h"
#include "server/origin.h"
#include "server/reply_writer.h"
#include "server/request_handling.h"
#include "server/tls_stream.h"
#include "server/ws_frame.h"

namespace zorvat {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

using WsStream = websocket::stream<TlsStream>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view binary_close_reason = "binary frames not supported";

// The longest header block of an upgrade request, as long as the HTTP parser's own limit.
constexpr std::size_t max_header_block_size = 8 * 1024;

std::string tls_handshake_text(const boost::system::error_code& error) {
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    return "tls handshake eof";
  }
  return error.message();
}

// Whether the WebSocket layer would accept the request as an upgrade. The origin is examined only
// for such a request; any other gets the layer's own refusal.
bool is_valid_upgrade(const http::request_header<>& request) {
  constexpr std::size_t max_key_size = 24;
  const auto connection = request.find(http::field::connection);
  const auto upgrade = request.find(http::field::upgrade);
  const auto key = request.find(http::field::sec_websocket_key);
  const auto version = request.find(http::field::sec_websocket_version);
  return request.version() == 11 && request.method() == http::verb::get && request.count(http::field::host) > 0 &&
         connection != request.end() && http::token_list{connection->value()}.exists("upgrade") &&
         upgrade != request.end() && http::token_list{upgrade->value()}.exists("websocket") &&
         key != request.end() && key->value().size() <= max_key_size && version != request.end() &&
         version->value() == "13";
}

std::unexpected<ServerError> websocket_handshake_error(std::string text) {
  return std::unexpected(ServerError{ServerError::WebSocketHandshake{std::move(text)}});
}

// The request's header block is read as the page sent it, because the HTTP parser trims the blanks
// around a value and fails on a control byte, where the origin check must see every byte. The
// parser is given the block without its origin fields, so that no byte of the origin can fail it.
// Bytes after the block are dropped: a page waits for the answer before it sends anything more.
asio::awaitable<std::expected<void, ServerError>> websocket_handshake(WsStream& ws) {
  std::string header_block;
  auto [read_error, block_size] = co_await asio::async_read_until(
      ws.next_layer(), asio::dynamic_buffer(header_block, max_header_block_size), "\r\n\r\n", use_tuple);
  if (read_error == asio::error::not_found) {
    read_error = http::error::header_limit;
  }
  if (read_error) {
    co_return websocket_handshake_error(read_error.message());
  }
  header_block.resize(block_size);

  http::request_parser<http::empty_body> parser;
  boost::system::error_code parse_error;
  const std::string parsed = without_field(header_block, "origin");
  parser.put(asio::buffer(parsed), parse_error);
  if (parse_error) {
    co_return websocket_handshake_error(parse_error.message());
  }
  const auto& request = parser.get();
  if (is_valid_upgrade(request)) {
    if (auto refusal = check_origin(header_block)) {
      co_await http::async_write(ws.next_layer(), *refusal, use_tuple);
      co_return websocket_handshake_error("HTTP error: 403 Forbidden");
    }
  }
  auto [accept_error] = co_await ws.async_accept(request, use_tuple);
  if (accept_error) {
    co_return websocket_handshake_error(accept_error.message());
  }
  co_return std::expected<void, ServerError>{};
}

// Sends a whole frame in one piece, beside the WebSocket layer, which is then doing nothing: the
// connection only writes between two reads.
asio::awaitable<boost::system::error_code> send_frame(WsStream& ws, FrameOpcode opcode, std::string_view payload) {
  const std::string frame = server_frame(opcode, payload);
  auto [error, written] = co_await asio::async_write(ws.next_layer(), asio::buffer(frame), use_tuple);
  co_return error;
}

// A connection that ends without TLS's closing exchange (a page that drops it or ends TLS first,
// or this end dropping it) would take its session out of the cache when its TLS object goes, and
// the page could not resume. Since TLS 1.1 such an end no longer forbids resumption, and a
// connection that failed on a TLS error lost its session when the alert was sent or received.
class SessionKeeper {
public:
  explicit SessionKeeper(SSL* ssl) : ssl_(ssl) {}
  ~SessionKeeper() { SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN); }
  SessionKeeper(const SessionKeeper&) = delete;
  SessionKeeper& operator=(const SessionKeeper&) = delete;

private:
  SSL* ssl_;
};

}  // namespace

asio::awaitable<std::expected<void, ServerError>> handle_connection(tcp::socket stream, tcp::endpoint peer,
                                                                   TlsConfig tls_config,
                                                                   std::shared_ptr<Handler> handler,
                                                                   OpenConnections& open) {
  OpenConnections::Handshake handshake(open);
  auto tls = TlsStream::accept(std::move(stream), *tls_config);
  if (!tls) {
    co_return std::unexpected(ServerError{ServerError::TlsHandshake{tls.error().message()}});
  }
  WsStream ws(std::move(*tls));
  const SessionKeeper keep_session(ws.next_layer().native_handle());
  ws.read_message_max(MAX_MESSAGE_SIZE);

  auto [tls_error] = co_await ws.next_layer().async_handshake(use_tuple);
  if (tls_error) {
    co_return std::unexpected(ServerError{ServerError::TlsHandshake{tls_handshake_text(tls_error)}});
  }
  if (auto accepted = co_await websocket_handshake(ws); !accepted) {
    co_return accepted;
  }
  handshake.end();
  const std::string peer_text = endpoint_text(peer);
  log::info(log::ws_target, "WebSocket connection established from {}", peer_text);

  // Once the page's close frame is in, the layer answers it and the closing handshake is complete,
  // however the TLS connection ends afterwards: browsers drop it without TLS's close_notify.
  bool page_closed = false;
  ws.control_callback([&page_closed](websocket::frame_type kind, beast::string_view) {
    page_closed = page_closed || kind == websocket::frame_type::close;
  });

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [read_error, read_size] = co_await ws.async_read(buffer, use_tuple);
    if (read_error == websocket::error::closed || (read_error && page_closed)) {
      co_return std::expected<void, ServerError>{};
    }
    if (read_error) {
      log::warn(log::ws_target, "receive error from {}: {}", peer_text, read_error.message());
      co_return std::expected<void, ServerError>{};
    }

    if (!ws.got_text()) {
      log::warn(log::ws_target, "binary frame from {} \u2014 closing", peer_text);
      // The WebSocket layer's own close would read on until the page answers, which a page may
      // never do; the frame's failure changes nothing, the connection ends.
      constexpr auto code = static_cast<std::uint16_t>(websocket::close_code::unknown_data);
      co_await send_frame(ws, FrameOpcode::Close, close_payload(code, binary_close_reason));
      co_return std::unexpected(ServerError{ServerError::WebSocketProtocol{std::string(binary_close_reason)}});
    }

    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    const Response response = co_await handle_request(*handler, text);
    const auto reply = write_reply(response);
    if (!reply) {
      log::warn(log::ws_target, "serialisation error for {}: {}", peer_text, reply.error());
      co_return std::expected<void, ServerError>{};
    }
    if (const auto write_error = co_await send_frame(ws, FrameOpcode::Text, *reply)) {
      log::warn(log::ws_target, "send error to {}: {}", peer_text, write_error.message());
      co_return std::expected<void, ServerError>{};
    }
  }
}

asio::awaitable<void> connection_task(tcp::socket stream, tcp::endpoint peer, TlsConfig tls_config,
                                      std::shared_ptr<Handler> handler, std::shared_ptr<OpenConnections> open) {
  const auto ended =
      co_await handle_connection(std::move(stream), peer, std::move(tls_config), std::move(handler), *open);
  if (!ended) {
    log::warn(log::ws_target, "connection from {} ended with: {}", endpoint_text(peer), to_string(ended.error()));
  }
}

}  // namespace zorvat
