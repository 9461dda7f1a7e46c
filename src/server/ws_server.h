#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>

#include "server/handler.h"
#include "server/server_error.h"
#include "server/tls_config.h"
#include "server/tls_identity.h"

namespace zorvat {

inline constexpr std::uint16_t WS_PORT = 8765;

// What the server task runs from: where to listen, the shared TLS configuration and the shared
// handler. Built once at start-up and moved into the server task.
struct WsServer {
  asio::ip::tcp::endpoint addr;  // 127.0.0.1:WS_PORT; tests put another port here
  TlsConfig tls_config;
  std::shared_ptr<Handler> handler;

  // Builds the TLS configuration from the material's DER bytes (copied) and takes the handler.
  // Binds nothing and reads no file. The only failure is ServerError::TlsConfig.
  [[nodiscard]] static std::expected<WsServer, ServerError> create(const TlsMaterial& material,
                                                                   std::shared_ptr<Handler> handler);

  // The server task: binds `addr` (address reuse, backlog 128, close-on-exec), logs the listening
  // line and accepts for ever on a thread of its own, one detached connection task per connection
  // on the runtime; an accept failure is logged and the next accept follows at once. Returns only
  // when the listener cannot be bound. The memory that connections freed goes back to the system
  // after a burst of handshakes and whenever the last open connection ends.
  // Sockets are written with MSG_NOSIGNAL; the helper's entry ignores SIGPIPE for the process.
  [[nodiscard]] static asio::awaitable<ServerError> run(WsServer server);
};

}  // namespace zorvat
