#pragma once

// The parts of an X.509 certificate that the listing shows, decoded strictly from its DER bytes.

#include <vector>

#include "pkcs11/der_reader.h"
#include "util/bytes.h"

namespace zorvat::x509 {

struct AttributeTypeAndValue {
  ByteView type;      // OBJECT IDENTIFIER content, 3 to 39 bytes
  der::Tlv value;     // any single value, kept with its tag
  ByteView encoding;  // the whole SEQUENCE, which orders the members of an RDN
};

// The members of one relative distinguished name in DER SET OF order (ascending by encoding).
using RelativeDistinguishedName = std::vector<AttributeTypeAndValue>;

// The RDNs in their encoded order, most general first.
using Name = std::vector<RelativeDistinguishedName>;

struct Certificate {
  Name issuer;
  Name subject;
  der::DateTime not_before;
  der::DateTime not_after;
};

// Decodes `bytes` as exactly one DER-encoded X.509 certificate; a byte after it is an error. The
// views in the result point into `bytes`. The members of an RDN stored out of DER order are put
// into order; an RDN holding the same member twice is refused.
[[nodiscard]] der::Result<Certificate> decode_certificate(ByteView bytes);
// The result would point into a temporary.
der::Result<Certificate> decode_certificate(Bytes&& bytes) = delete;

}  // namespace zorvat::x509
