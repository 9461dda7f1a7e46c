#include "pkcs11/certs.h"

#include <openssl/sha.h>

#include <array>

#include "log/log.h"
#include "pkcs11/certificate.h"
#include "pkcs11/dn_text.h"
#include "util/hex.h"

namespace zorvat {
namespace {

std::string sha256_hex(ByteView bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return hex_lower(digest);
}

}  // namespace

std::optional<CertRecord> parse_certificate(ByteView value, std::uint64_t slot, std::uint64_t handle) {
  const auto certificate = x509::decode_certificate(value);
  if (!certificate) {
    log::warn(log::pkcs11_certs_target, "skipping unparseable certificate on slot {}: {}", slot,
              der::to_string(certificate.error()));
    return std::nullopt;
  }
  return CertRecord{
      .thumbprint = sha256_hex(value),
      .subject = dn_text(certificate->subject),
      .issuer = dn_text(certificate->issuer),
      .valid_from = der::date_time_text(certificate->not_before),
      .valid_to = der::date_time_text(certificate->not_after),
      .der = Bytes(value.begin(), value.end()),
      .slot = slot,
      .handle = handle,
  };
}

}  // namespace zorvat
