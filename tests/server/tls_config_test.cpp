#include "server/tls_config.h"

#include <gtest/gtest.h>

#include "server/openssl_handles.h"
#include "server/tls_handshake.h"
#include "server/tls_identity.h"
#include "support/temp_dir.h"
#include "server/ws_server.h"

namespace zorvat {
namespace {

using testing::tls_handshake;

TlsMaterial fresh_identity() {
  const testing::TempDir dir;
  auto material = load_or_create_cert(dir.path());
  EXPECT_TRUE(material);
  return material ? *material : TlsMaterial{};
}

TlsConfig config_of(const TlsMaterial& material) {
  auto config = build_tls_config(material.cert_der, material.key_der);
  EXPECT_TRUE(config) << to_string(config.error());
  return config ? *config : nullptr;
}

// A self-signed RSA certificate and its PKCS#8 key.
TlsMaterial rsa_identity() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  return {{}, {}, *to_der(cert.get(), i2d_X509), *to_der(pkcs8.get(), i2d_PKCS8_PRIV_KEY_INFO)};
}

auto tls12(const char* suites) {
  return [suites](SSL_CTX* client) {
    SSL_CTX_set_max_proto_version(client, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(client, suites);
  };
}

auto tls13(const char* suites) {
  return [suites](SSL_CTX* client) {
    SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(client, suites);
  };
}

TEST(TlsConfig, GeneratedIdentityServesTheSuitesOfTheTable) {
  const TlsConfig config = config_of(fresh_identity());
  const struct {
    std::function<void(SSL_CTX*)> client;
    std::string_view version;
    std::string_view cipher;
  } cases[] = {
      {tls13("TLS_AES_256_GCM_SHA384"), "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
      {tls13("TLS_AES_128_GCM_SHA256"), "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
      {tls13("TLS_CHACHA20_POLY1305_SHA256"), "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
      {tls12("ECDHE-ECDSA-AES256-GCM-SHA384"), "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {tls12("ECDHE-ECDSA-AES128-GCM-SHA256"), "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {tls12("ECDHE-ECDSA-CHACHA20-POLY1305"), "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // The client's order decides.
      {tls13("TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"), "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
      {tls12("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"), "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
  };
  for (const auto& c : cases) {
    const auto outcome = tls_handshake(config, c.client);
    ASSERT_TRUE(outcome.ok) << c.cipher << ": " << outcome.server_error;
    EXPECT_EQ(outcome.version, c.version);
    EXPECT_EQ(outcome.cipher, c.cipher);
  }
}

TEST(TlsConfig, RefusesWhatIsOutsideTheTable) {
  const TlsConfig config = config_of(fresh_identity());
  const struct {
    std::string_view what;
    std::function<void(SSL_CTX*)> client;
  } cases[] = {
      {"TLS 1.1", [](SSL_CTX* client) {
         SSL_CTX_set_security_level(client, 0);
         SSL_CTX_set_min_proto_version(client, TLS1_1_VERSION);
         SSL_CTX_set_max_proto_version(client, TLS1_1_VERSION);
         SSL_CTX_set_cipher_list(client, "ALL:@SECLEVEL=0");
       }},
      {"CBC suite", tls12("ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA")},
      {"RSA suites with an ECDSA certificate", tls12("ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384")},
      {"TLS 1.3 CCM suite", tls13("TLS_AES_128_CCM_SHA256")},
      {"P-521 only", [](SSL_CTX* client) { SSL_CTX_set1_groups_list(client, "P-521"); }},
      {"finite-field group only", [](SSL_CTX* client) { SSL_CTX_set1_groups_list(client, "ffdhe2048"); }},
  };
  for (const auto& c : cases) {
    const auto outcome = tls_handshake(config, c.client);
    EXPECT_FALSE(outcome.ok) << c.what;
    EXPECT_NE(outcome.server_error, "") << c.what;
  }
}

TEST(TlsConfig, OffersTheThreeGroupsInTheClientsOrder) {
  const TlsConfig config = config_of(fresh_identity());
  const struct {
    const char* client_groups;
    int version;
    std::string_view group;
  } cases[] = {
      {"X25519", TLS1_3_VERSION, "X25519"},
      {"P-256", TLS1_3_VERSION, "prime256v1"},
      {"P-384", TLS1_3_VERSION, "secp384r1"},
      {"P-384:X25519", TLS1_3_VERSION, "secp384r1"},
      // In TLS 1.2 the client's groups also govern the curve of the ECDSA certificate: P-256.
      {"X25519:P-256", TLS1_2_VERSION, "X25519"},
      {"P-384:P-256", TLS1_2_VERSION, "secp384r1"},
      {"P-256", TLS1_2_VERSION, "prime256v1"},
  };
  for (const auto& c : cases) {
    const auto outcome = tls_handshake(config, [&](SSL_CTX* client) {
      SSL_CTX_set1_groups_list(client, c.client_groups);
      SSL_CTX_set_min_proto_version(client, c.version);
      SSL_CTX_set_max_proto_version(client, c.version);
    });
    ASSERT_TRUE(outcome.ok) << c.client_groups << ": " << outcome.server_error;
    EXPECT_EQ(outcome.group, c.group) << c.client_groups;
  }
}

TEST(TlsConfig, AlpnOfferSelectsNothing) {
  const auto outcome = tls_handshake(config_of(fresh_identity()), [](SSL_CTX* client) {
    static constexpr unsigned char protocols[] = "\x08http/1.1\x02h2";
    SSL_CTX_set_alpn_protos(client, protocols, sizeof protocols - 1);
  });
  ASSERT_TRUE(outcome.ok) << outcome.server_error;
  EXPECT_EQ(outcome.alpn, "");
}

TEST(TlsConfig, AsksNoClientCertificate) {
  static int asked;
  asked = 0;
  const auto outcome = tls_handshake(config_of(fresh_identity()), [](SSL_CTX* client) {
    SSL_CTX_set_client_cert_cb(client, [](SSL*, X509**, EVP_PKEY**) {
      ++asked;
      return 0;
    });
  });
  ASSERT_TRUE(outcome.ok) << outcome.server_error;
  EXPECT_EQ(asked, 0);
}

TEST(TlsConfig, Tls13SessionsResumeFromTheServerCacheWithoutEarlyData) {
  static int tickets;
  tickets = 0;
  const auto count_tickets = [](SSL_CTX* client) {
    SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(client, [](SSL*, SSL_SESSION*) {
      ++tickets;
      return 0;
    });
  };
  const TlsConfig config = config_of(fresh_identity());
  SSL_CTX* server = config->native_handle();
  EXPECT_EQ(SSL_CTX_sess_get_cache_size(server), 256);
  EXPECT_EQ(SSL_CTX_get_max_early_data(server), 0u);

  const auto first = tls_handshake(config, count_tickets);
  ASSERT_TRUE(first.ok) << first.server_error;
  EXPECT_EQ(first.version, "TLSv1.3");
  EXPECT_FALSE(first.resumed);
  EXPECT_EQ(tickets, 2);
  // Each ticket names a session held in the server's cache.
  EXPECT_EQ(SSL_CTX_sess_number(server), 2);
  EXPECT_EQ(SSL_SESSION_get_max_early_data(first.session.get()), 0u);

  const auto second = tls_handshake(config, count_tickets, first.session.get());
  ASSERT_TRUE(second.ok) << second.server_error;
  EXPECT_TRUE(second.resumed);
}

TEST(TlsConfig, Tls12SessionsResumeBySessionId) {
  const TlsConfig config = config_of(fresh_identity());
  const auto first = tls_handshake(config, tls12("ECDHE-ECDSA-AES128-GCM-SHA256"));
  ASSERT_TRUE(first.ok) << first.server_error;
  const unsigned char* ticket = nullptr;
  std::size_t ticket_size = 0;
  SSL_SESSION_get0_ticket(first.session.get(), &ticket, &ticket_size);
  EXPECT_EQ(ticket_size, 0u);

  const auto second = tls_handshake(config, tls12("ECDHE-ECDSA-AES128-GCM-SHA256"), first.session.get());
  ASSERT_TRUE(second.ok) << second.server_error;
  EXPECT_TRUE(second.resumed);
}

TEST(TlsConfig, RsaIdentityIsAcceptedAndServesTheRsaSuites) {
  const TlsConfig config = config_of(rsa_identity());
  ASSERT_TRUE(config);
  for (const char* suite :
       {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"}) {
    const auto outcome = tls_handshake(config, tls12(suite));
    ASSERT_TRUE(outcome.ok) << suite << ": " << outcome.server_error;
    EXPECT_EQ(outcome.cipher, suite);
  }
  EXPECT_FALSE(tls_handshake(config, tls12("ECDHE-ECDSA-AES128-GCM-SHA256")).ok);
  EXPECT_TRUE(tls_handshake(config, tls13("TLS_AES_128_GCM_SHA256")).ok);
}

TEST(TlsConfig, UnusableKeyOrCertificateIsAConfigError) {
  const TlsMaterial mine = fresh_identity();
  const TlsMaterial other = fresh_identity();
  const TlsMaterial rsa = rsa_identity();
  const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x01};
  // The SEC1 form of the same key, which is not PKCS#8.
  const unsigned char* at = mine.key_der.data();
  Pkcs8Ptr pkcs8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(mine.key_der.size())));
  EvpPkeyPtr key(EVP_PKCS82PKEY(pkcs8.get()));
  const Bytes sec1 = *to_der(key.get(), [](const EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); });

  const struct {
    std::string_view what;
    const Bytes& cert;
    const Bytes& key;
    std::string_view text;
  } cases[] = {
      {"key of another pair", mine.cert_der, other.key_der, "key values mismatch"},
      {"RSA key for an EC certificate", mine.cert_der, rsa.key_der, ""},
      {"certificate bytes that are no certificate", garbage, mine.key_der, ""},
      {"key bytes that are no key", mine.cert_der, garbage, ""},
      {"SEC1 key", mine.cert_der, sec1, ""},
  };
  for (const auto& c : cases) {
    const auto config = build_tls_config(c.cert, c.key);
    ASSERT_FALSE(config) << c.what;
    const std::string text = to_string(config.error());
    EXPECT_TRUE(text.starts_with("TLS config: error:")) << c.what << ": " << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
  }
}

class NoHandler final : public Handler {
public:
  asio::awaitable<HandlerResult<std::vector<CertificateInfo>>> list_certs() override { co_return std::vector<CertificateInfo>{}; }
  asio::awaitable<HandlerResult<Bytes>> sign(Digest, std::string) override { co_return Bytes{}; }
  std::string_view version() const override { return "0.1.0"; }
};

TEST(WsServer, CreateListensOnLoopbackPort8765) {
  const auto handler = std::make_shared<NoHandler>();
  const auto server = WsServer::create(fresh_identity(), handler);
  ASSERT_TRUE(server) << to_string(server.error());
  EXPECT_EQ(endpoint_text(server->addr), "127.0.0.1:8765");
  EXPECT_EQ(server->handler, handler);
  EXPECT_TRUE(tls_handshake(server->tls_config, [](SSL_CTX*) {}).ok);

  const ServerError bind{ServerError::Bind{server->addr, make_error_code(boost::system::errc::address_in_use)}};
  EXPECT_EQ(to_string(bind), "bind 127.0.0.1:8765 failed: Address already in use");
}

TEST(WsServer, CreateFailsOnAMismatchedPairAndReleasesTheHandler) {
  auto handler = std::make_shared<NoHandler>();
  const std::weak_ptr<Handler> watch = handler;
  TlsMaterial material = fresh_identity();
  material.key_der = fresh_identity().key_der;
  const auto server = WsServer::create(material, std::move(handler));
  ASSERT_FALSE(server);
  EXPECT_TRUE(std::holds_alternative<ServerError::TlsConfig>(server.error().variant));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zorvat
