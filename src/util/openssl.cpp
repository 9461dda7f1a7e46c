/*
 * Thin helpers over OpenSSL that turn the error queue into text and compute SHA-256 hashes.
 */
#include "util/openssl.h"

#include <openssl/err.h>
#include <openssl/sha.h>

#include <array>

namespace zorvat {

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  // Clears the later entries so that a following failure reports its own cause. An empty queue
  // gives code 0.
  ERR_clear_error();
  if (code == 0) {
    return "unknown error";
  }
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

Sha256Digest sha256(ByteView bytes) {
  static_assert(std::tuple_size_v<Sha256Digest> == SHA256_DIGEST_LENGTH);
  Sha256Digest digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

}  // namespace zorvat
