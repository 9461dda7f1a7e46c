#include "server/tls_config.h"

#include "util/fatal.h"
#include "util/openssl.h"

namespace zorvat {
namespace {

constexpr const char* tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* tls12_suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// OpenSSL 3.0 has no ML-KEM, so the hybrid X25519MLKEM768 group cannot be offered.
constexpr const char* groups = "X25519:P-256:P-384";
constexpr long session_cache_size = 256;
constexpr std::size_t tickets_per_handshake = 2;
constexpr std::string_view session_id_context = "zorvat-qes-helper";

std::unexpected<ServerError> config_error(std::string text) {
  return std::unexpected(ServerError{ServerError::TlsConfig{std::move(text)}});
}

std::unexpected<ServerError> config_error() { return config_error(openssl_error_text()); }

// The protocol surface does not depend on the identity: a failure here is a fault of the build.
void set_protocol_surface(SSL_CTX* context) {
  const auto sid = reinterpret_cast<const unsigned char*>(session_id_context.data());
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(context, tls13_suites) != 1 || SSL_CTX_set_cipher_list(context, tls12_suites) != 1 ||
      SSL_CTX_set1_groups_list(context, groups) != 1 ||
      SSL_CTX_set_session_id_context(context, sid, static_cast<unsigned int>(session_id_context.size())) != 1 ||
      SSL_CTX_set_num_tickets(context, tickets_per_handshake) != 1 || SSL_CTX_set_max_early_data(context, 0) != 1) {
    fatal("TLS library refuses the fixed protocol settings: " + openssl_error_text());
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(context, session_cache_size);
  // With tickets off, TLS 1.3 tickets only name sessions in the cache above and TLS 1.2 resumes by
  // session id: no ticket ever carries session state encrypted under a server key.
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
}

}  // namespace

std::expected<TlsConfig, ServerError> build_tls_config(ByteView cert_der, ByteView key_der) {
  ERR_clear_error();
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) {
    fatal("TLS library cannot make a server context: " + openssl_error_text());
  }
  set_protocol_surface(context.get());

  const unsigned char* key_bytes = key_der.data();
  Pkcs8Ptr pkcs8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_bytes, static_cast<long>(key_der.size())));
  if (!pkcs8) {
    return config_error();
  }
  if (key_bytes != key_der.data() + key_der.size()) {
    return config_error("trailing data after the PKCS#8 key");
  }
  EvpPkeyPtr key(EVP_PKCS82PKEY(pkcs8.get()));
  if (!key) {
    return config_error();
  }

  const unsigned char* cert_bytes = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &cert_bytes, static_cast<long>(cert_der.size())));
  if (!cert) {
    return config_error();
  }
  if (cert_bytes != cert_der.data() + cert_der.size()) {
    return config_error("trailing data after the certificate");
  }

  // Taking the key after the certificate makes OpenSSL compare the two public keys.
  if (SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    return config_error();
  }
  return std::make_shared<boost::asio::ssl::context>(context.release());
}

}  // namespace zorvat
