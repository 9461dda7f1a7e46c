#include "server/ws_server.h"

#include "util/fatal.h"

namespace zorvat {

std::expected<WsServer, ServerError> WsServer::create(const TlsMaterial& material, std::shared_ptr<Handler> handler) {
  auto tls_config = build_tls_config(material.cert_der, material.key_der);
  if (!tls_config) {
    return std::unexpected(std::move(tls_config.error()));
  }
  boost::system::error_code error;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1", error);
  if (error) {
    fatal("loopback address is always valid");
  }
  return WsServer{{loopback, WS_PORT}, std::move(*tls_config), std::move(handler)};
}

}  // namespace zorvat
