#pragma once

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>

#include "server/server_error.h"
#include "util/bytes.h"

namespace zorvat {

// The TLS server configuration that every connection shares. Nothing changes it after it is
// built except OpenSSL's session cache, which OpenSSL locks itself.
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// TLS 1.3 and 1.2 with the AEAD suites only, the client's preference deciding; groups x25519,
// P-256, P-384; no client certificate, no ALPN, no early data; one certificate and its PKCS#8 key,
// checked against each other; a server-side cache of 256 sessions that TLS 1.3 tickets refer to.
// Fails with ServerError::TlsConfig and OpenSSL's text when the key or certificate is unusable.
[[nodiscard]] std::expected<TlsConfig, ServerError> build_tls_config(ByteView cert_der, ByteView key_der);

}  // namespace zorvat
