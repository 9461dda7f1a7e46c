#pragma once

// Hand-made DER for tests: the encodings that OpenSSL refuses to write (members of an RDN out of
// order, the same member twice, times outside RFC 5280's choice of encoding, odd lengths).

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "util/bytes.h"

namespace zorvat::testing::der_build {

// Tag, shortest-form length, content.
[[nodiscard]] Bytes tlv(std::uint8_t tag, ByteView content);
[[nodiscard]] Bytes tlv(std::uint8_t tag, std::string_view content);
[[nodiscard]] Bytes concat(std::initializer_list<Bytes> parts);
[[nodiscard]] Bytes sequence(std::initializer_list<Bytes> parts);
[[nodiscard]] Bytes set(std::initializer_list<Bytes> parts);
// OBJECT IDENTIFIER content of a dotted text.
[[nodiscard]] Bytes oid_content(std::string_view dotted);
[[nodiscard]] Bytes oid(std::string_view dotted);
// AttributeTypeAndValue; the value is a complete encoding.
[[nodiscard]] Bytes attribute(std::string_view dotted, const Bytes& value);
[[nodiscard]] Bytes utf8(std::string_view text);
[[nodiscard]] Bytes printable(std::string_view text);
[[nodiscard]] Bytes ia5(std::string_view text);
// Name of one single-member RDN per attribute, in the given order.
[[nodiscard]] Bytes name(std::initializer_list<Bytes> attributes);

// The parts of a certificate that tests vary; the rest is a fixed, well-formed v3 skeleton.
struct CertificateParts {
  Bytes version = tlv(0xa0, tlv(0x02, std::string_view("\x02", 1)));
  Bytes issuer = name({attribute("2.5.4.3", utf8("Test CA"))});
  Bytes not_before = tlv(0x17, std::string_view("250101000000Z"));
  Bytes not_after = tlv(0x17, std::string_view("351231235959Z"));
  Bytes subject = name({attribute("2.5.4.3", utf8("Test User"))});
  Bytes after_key;  // unique identifiers and extensions
};

[[nodiscard]] Bytes certificate(const CertificateParts& parts);

}  // namespace zorvat::testing::der_build
