#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <expected>
#include <memory>

#include "server/handler.h"
#include "server/open_connections.h"
#include "server/server_error.h"
#include "server/tls_config.h"

namespace zorvat {

// The longest message a page may send. The WebSocket layer cannot bound a single frame on its
// own: a frame is bounded by this limit too.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 64 * 1024 * 1024;

// Serves one accepted connection: TLS handshake, WebSocket handshake with the origin check, then
// one message at a time, each text message answered in full before the next is read. Success is an
// orderly end or one after a logged read, serialisation or send failure. No time limit anywhere.
// The handshakes are counted in `open`.
[[nodiscard]] asio::awaitable<std::expected<void, ServerError>> handle_connection(asio::ip::tcp::socket stream,
                                                                                 asio::ip::tcp::endpoint peer,
                                                                                 TlsConfig tls_config,
                                                                                 std::shared_ptr<Handler> handler,
                                                                                 OpenConnections& open);

// The task the server starts for each connection: handle_connection, then the WARN end line when it
// ended with a ServerError.
[[nodiscard]] asio::awaitable<void> connection_task(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer,
                                                    TlsConfig tls_config, std::shared_ptr<Handler> handler,
                                                    std::shared_ptr<OpenConnections> open);

}  // namespace zorvat
