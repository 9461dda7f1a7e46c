#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <variant>

namespace zorvat {

// The failures of the local server. Each text variant owns the display text of the library error
// that caused it.
struct ServerError {
  struct TlsConfig {
    std::string text;
  };
  struct Bind {
    boost::asio::ip::tcp::endpoint addr;
    boost::system::error_code source;
  };
  struct TlsHandshake {
    std::string text;
  };
  struct WebSocketHandshake {
    std::string text;
  };
  struct WebSocketProtocol {
    std::string text;
  };

  std::variant<TlsConfig, Bind, TlsHandshake, WebSocketHandshake, WebSocketProtocol> variant;
};

// "TLS config: {}", "bind {addr} failed: {source}", "TLS handshake: {}", "websocket handshake: {}",
// "websocket protocol: {}".
[[nodiscard]] std::string to_string(const ServerError& error);

// An IPv4 endpoint as address, colon and port: "127.0.0.1:8765".
[[nodiscard]] std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace zorvat
