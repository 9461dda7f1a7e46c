/*
 * Renders each ServerError alternative as one line of text with a fixed prefix per kind, and
 * renders an endpoint as its address and port.
 */
#include "server/server_error.h"

#include <fmt/format.h>

#include "util/overloaded.h"

namespace zorvat {

std::string to_string(const ServerError& error) {
  return std::visit(
      Overloaded{
          [](const ServerError::TlsConfig& e) { return fmt::format("TLS config: {}", e.text); },
          [](const ServerError::Bind& e) {
            return fmt::format("bind {} failed: {}", endpoint_text(e.addr), e.source.message());
          },
          [](const ServerError::TlsHandshake& e) { return fmt::format("TLS handshake: {}", e.text); },
          [](const ServerError::WebSocketHandshake& e) { return fmt::format("websocket handshake: {}", e.text); },
          [](const ServerError::WebSocketProtocol& e) { return fmt::format("websocket protocol: {}", e.text); },
      },
      error.variant);
}

// The address is printed without brackets, so an IPv6 address such as ::1 on port 443 reads
// ::1:443.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace zorvat
