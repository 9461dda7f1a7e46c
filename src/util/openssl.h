#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/bytes.h"

namespace zorvat {

// One owner per OpenSSL object; the deleter is the object's own free function.
template <auto Free>
struct OpensslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using BignumPtr = std::unique_ptr<BIGNUM, OpensslFree<&BN_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<&EVP_PKEY_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpensslFree<&GENERAL_NAMES_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpensslFree<&PKCS8_PRIV_KEY_INFO_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpensslFree<&SSL_CTX_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpensslFree<&X509_NAME_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslFree<&X509_free>>;

// Empties this thread's OpenSSL error queue and returns the text of its oldest entry, the one
// that names the root cause.
[[nodiscard]] std::string openssl_error_text();

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(ByteView bytes);

// The DER encoding through one of OpenSSL's i2d functions; no value when it fails.
template <typename T, typename Encode>
[[nodiscard]] std::optional<Bytes> to_der(const T* object, Encode encode) {
  const int size = encode(object, nullptr);
  if (size <= 0) {
    return std::nullopt;
  }
  Bytes der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (encode(object, &out) != size) {
    return std::nullopt;
  }
  return der;
}

}  // namespace zorvat
