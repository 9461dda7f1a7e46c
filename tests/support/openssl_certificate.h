#pragma once

// Real certificates made with OpenSSL for tests: names of any string type and RDN shape, chosen
// validity, signed by a fresh P-256 key.

#include <string>
#include <vector>

#include "util/bytes.h"

namespace zorvat::testing {

struct NameEntry {
  std::string oid;              // dotted decimal
  int type;                     // V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING, ...
  std::string value;            // content bytes exactly as they go into the value
  bool joins_previous = false;  // a further member of the previous RDN
};

struct CertificateSpec {
  std::vector<NameEntry> subject;
  std::vector<NameEntry> issuer;
  std::string not_before = "250101000000Z";  // UTCTime when 13 characters, GeneralizedTime when 15
  std::string not_after = "351231235959Z";
  long serial = 1;
};

[[nodiscard]] Bytes make_certificate(const CertificateSpec& spec);

// SHA-256 of `bytes` in lower-case hex, as OpenSSL computes it.
[[nodiscard]] std::string openssl_sha256_hex(ByteView bytes);

}  // namespace zorvat::testing
