/*
 * Builds five certificate records once, in the constructor, and list_certs serves them on every
 * call, while sign always fails with token_not_found. Each record's DER is made of synthetic bytes
 * from pseudo_der, seeded by the holder's index so the five differ. Its thumbprint is the
 * lowercase hex SHA-256 of those bytes, and its der field is their base64 text.
 */
#include "fixed_handler.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>

#include "util/base64.h"
#include "util/hex.h"

namespace zorvat::bench {
namespace {

// A qualified certificate with its policies, key usages and authority information is about
// 1.7 KB of DER; the bytes themselves do not matter to the server, which only carries them.
constexpr std::size_t der_size = 1750;

struct Holder {
  std::string_view name;
  std::string_view serial;
};

constexpr std::array<Holder, 5> holders = {{
    {"AHMET Y\u0130LMAZ", "TCKN12345678901"},
    {"AY\u015eE KAYA", "TCKN23456789012"},
    {"MEHMET \u00d6ZT\u00dcRK", "TCKN34567890123"},
    {"ZEYNEP \u00c7EL\u0130K", "TCKN45678901234"},
    {"MUSTAFA DO\u011eAN", "TCKN56789012345"},
}};

// Each byte is found from its index and the seed alone, so the same seed always gives the same
// bytes; for example i = 1 and seed = 2 give 131 + 34 + 0 = 165.
Bytes pseudo_der(std::size_t seed) {
  Bytes der(der_size);
  for (std::size_t i = 0; i < der.size(); ++i) {
    der[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 7)) & 0xff);
  }
  // The first byte is overwritten after the loop, whatever the formula gave there.
  der[0] = 0x30;
  return der;
}

}  // namespace

// The thumbprint and the base64 text both come from the same DER bytes, so they always agree.
FixedHandler::FixedHandler() {
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const Bytes der = pseudo_der(i);
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(der.data(), der.size(), digest.data());
    certs_.push_back({
        .thumbprint = hex_lower(digest),
        .subject = fmt::format("C=TR,SERIALNUMBER={},CN={}", holders[i].serial, holders[i].name),
        .issuer = "C=TR,L=Ankara,O=Zorvat Elektronik Sertifika Hizmet Sa\u011flay\u0131c\u0131s\u0131 A.\u015e.,"
                  "CN=Zorvat Nitelikli Elektronik Sertifika Hizmet Sa\u011flay\u0131c\u0131s\u0131 - S\u00fcr\u00fcm 1",
        .valid_from = "2024-03-01T09:00:00Z",
        .valid_to = "2027-03-01T09:00:00Z",
        .der = base64_encode(der),
    });
  }
}

asio::awaitable<HandlerResult<std::vector<CertificateInfo>>> FixedHandler::list_certs() { co_return certs_; }

asio::awaitable<HandlerResult<Bytes>> FixedHandler::sign(Digest, std::string) {
  // Both arguments are ignored, and every request to sign fails the same way.
  co_return std::unexpected(ErrorCode::token_not_found());
}

}  // namespace zorvat::bench
