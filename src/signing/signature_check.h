#pragma once

#include "server/wire.h"
#include "util/bytes.h"

namespace zorvat {

// Whether `signature` is the RSA PKCS#1 v1.5 signature of `digest` (a SHA-256 digest, wrapped in
// its DigestInfo) under the public key of the DER certificate `certificate`. A certificate that
// does not parse, or whose key is not RSA, verifies nothing.
[[nodiscard]] bool signature_matches_certificate(ByteView certificate, const Digest& digest, ByteView signature);

}  // namespace zorvat
