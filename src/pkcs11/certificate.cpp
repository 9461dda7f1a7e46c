/*
 * Decodes a DER X.509 certificate by descending its ASN.1 structure with der::Reader, one function
 * per type. Each function reads its element from the enclosing reader, opens a reader on the
 * content, and calls finish so that nothing may be left over. Only the issuer and subject names
 * and the validity times are kept in the Certificate; the version, serial, algorithms, public key,
 * unique identifiers, extensions and signature are checked for form and dropped. The version is
 * read first and governs which optional trailing fields are allowed. Any failure returns the
 * der::Error of the first problem found, with no partial certificate.
 */
#include "pkcs11/certificate.h"

#include <algorithm>

namespace zorvat::x509 {
namespace {

using der::Error;
using der::Reader;
using der::Result;
namespace tag = der::tag;

// Orders members by their whole DER encoding, tag and length included, which is the order DER
// prescribes within a SET OF.
bool encoding_less(const AttributeTypeAndValue& a, const AttributeTypeAndValue& b) {
  return std::ranges::lexicographical_compare(a.encoding, b.encoding);
}

// Equal encodings mean the same attribute appears twice in the set.
bool encoding_equal(const AttributeTypeAndValue& a, const AttributeTypeAndValue& b) {
  return std::ranges::equal(a.encoding, b.encoding);
}

// AttributeTypeAndValue ::= SEQUENCE {
//   type   AttributeType,           -- OBJECT IDENTIFIER
//   value  AttributeValue }         -- ANY DEFINED BY type
Result<AttributeTypeAndValue> parse_attribute_type_and_value(Reader& rdn) {
  const auto tlv = rdn.read_any();
  if (!tlv) {
    return std::unexpected(tlv.error());
  }
  // Any tag is read first, so a member that is not a SEQUENCE gives UnexpectedTag and not a read
  // error.
  if (tlv->tag != tag::Sequence) {
    return std::unexpected(Error::UnexpectedTag);
  }
  Reader reader(tlv->content);
  const auto type = reader.read_object_identifier();
  if (!type) {
    return std::unexpected(type.error());
  }
  const auto value = reader.read_any();
  if (!value) {
    return std::unexpected(value.error());
  }
  // Anything after the value makes finish fail, so extra fields in the pair are refused.
  if (const auto end = reader.finish(); !end) {
    return std::unexpected(end.error());
  }
  // The full encoding is kept beside the type and value so that members can be sorted and compared
  // by it.
  return AttributeTypeAndValue{*type, *value, tlv->encoding};
}

// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
Result<RelativeDistinguishedName> parse_relative_distinguished_name(Reader& name) {
  const auto content = name.read(tag::Set);
  if (!content) {
    return std::unexpected(content.error());
  }
  RelativeDistinguishedName rdn;
  Reader reader(*content);
  while (!reader.at_end()) {
    auto member = parse_attribute_type_and_value(reader);
    if (!member) {
      return std::unexpected(member.error());
    }
    rdn.push_back(*member);
  }
  // SIZE (1..MAX): an empty SET is refused.
  if (rdn.empty()) {
    return std::unexpected(Error::EmptySequence);
  }
  // Encoders that ignore DER's SET OF order exist; the order is restored rather than refused.
  std::ranges::sort(rdn, encoding_less);
  // After sorting, equal members sit next to each other, so one adjacent scan finds any duplicate.
  if (std::ranges::adjacent_find(rdn, encoding_equal) != rdn.end()) {
    return std::unexpected(Error::DuplicateSetMember);
  }
  // Returned sorted, so two names whose RDN members differ only in order come out identical.
  return rdn;
}

// Name ::= CHOICE { rdnSequence RDNSequence }
// RDNSequence ::= SEQUENCE OF RelativeDistinguishedName
Result<Name> parse_name(Reader& tbs) {
  const auto content = tbs.read(tag::Sequence);
  if (!content) {
    return std::unexpected(content.error());
  }
  Name name;
  Reader reader(*content);
  // An empty RDNSequence is accepted and gives an empty Name, unlike an empty RDN.
  while (!reader.at_end()) {
    auto rdn = parse_relative_distinguished_name(reader);
    if (!rdn) {
      return std::unexpected(rdn.error());
    }
    name.push_back(std::move(*rdn));
  }
  return name;
}

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
Result<der::DateTime> parse_time(Reader& validity) {
  const auto tlv = validity.read_any();
  if (!tlv) {
    return std::unexpected(tlv.error());
  }
  // The choice is made by tag alone, and each time form is parsed from its content by its own der
  // function.
  switch (tlv->tag) {
    case tag::UtcTime: return der::parse_utc_time(tlv->content);
    case tag::GeneralizedTime: return der::parse_generalized_time(tlv->content);
    default: return std::unexpected(Error::UnexpectedTag);
  }
}

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
Result<void> parse_validity(Reader& tbs, Certificate& out) {
  const auto content = tbs.read(tag::Sequence);
  if (!content) {
    return std::unexpected(content.error());
  }
  Reader reader(*content);
  const auto not_before = parse_time(reader);
  if (!not_before) {
    return std::unexpected(not_before.error());
  }
  const auto not_after = parse_time(reader);
  if (!not_after) {
    return std::unexpected(not_after.error());
  }
  // Stored before finish runs; an element after notAfter still fails the whole certificate, so
  // stored times are never returned alone.
  out.not_before = *not_before;
  out.not_after = *not_after;
  return reader.finish();
}

// AlgorithmIdentifier ::= SEQUENCE {
//   algorithm   OBJECT IDENTIFIER,
//   parameters  ANY DEFINED BY algorithm OPTIONAL }
Result<void> parse_algorithm_identifier(Reader& outer) {
  const auto content = outer.read(tag::Sequence);
  if (!content) {
    return std::unexpected(content.error());
  }
  Reader reader(*content);
  if (const auto algorithm = reader.read_object_identifier(); !algorithm) {
    return std::unexpected(algorithm.error());
  }
  // The parameters are optional: when absent the reader is already at its end, and when present
  // any element is accepted unchecked.
  if (!reader.at_end()) {
    if (const auto parameters = reader.read_any(); !parameters) {
      return std::unexpected(parameters.error());
    }
  }
  return reader.finish();
}

// SubjectPublicKeyInfo ::= SEQUENCE {
//   algorithm         AlgorithmIdentifier,
//   subjectPublicKey  BIT STRING }
Result<void> parse_subject_public_key_info(Reader& tbs) {
  const auto content = tbs.read(tag::Sequence);
  if (!content) {
    return std::unexpected(content.error());
  }
  Reader reader(*content);
  // A failure already has the Result<void> type, so it is passed on unchanged.
  if (const auto algorithm = parse_algorithm_identifier(reader); !algorithm) {
    return algorithm;
  }
  // The key bits are read and dropped.
  if (const auto key = reader.read_bit_string(); !key) {
    return std::unexpected(key.error());
  }
  return reader.finish();
}

// Extension ::= SEQUENCE {
//   extnID     OBJECT IDENTIFIER,
//   critical   BOOLEAN DEFAULT FALSE,
//   extnValue  OCTET STRING }
Result<void> parse_extension(Reader& extensions) {
  const auto content = extensions.read(tag::Sequence);
  if (!content) {
    return std::unexpected(content.error());
  }
  Reader reader(*content);
  if (const auto id = reader.read_object_identifier(); !id) {
    return std::unexpected(id.error());
  }
  // An absent BOOLEAN gives an empty inner value, meaning critical is FALSE by default; only a
  // malformed element is an error.
  const auto critical = reader.read_optional(tag::Boolean);
  if (!critical) {
    return std::unexpected(critical.error());
  }
  if (*critical) {
    const auto value = der::parse_boolean(**critical);
    if (!value) {
      return std::unexpected(value.error());
    }
    // DER leaves a DEFAULT value out.
    if (!*value) {
      // An encoded FALSE repeats the DEFAULT and is refused, so only TRUE may appear.
      return std::unexpected(Error::BadBoolean);
    }
  }
  if (const auto value = reader.read(tag::OctetString); !value) {
    return std::unexpected(value.error());
  }
  return reader.finish();
}

// extensions [3] EXPLICIT Extensions OPTIONAL
// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
Result<void> parse_extensions(Reader& tbs, int version) {
  // A constructed [3] because EXPLICIT tagging wraps the whole Extensions SEQUENCE inside it.
  const auto explicit_extensions = tbs.read_optional(tag::context_constructed(3));
  if (!explicit_extensions) {
    return std::unexpected(explicit_extensions.error());
  }
  if (!*explicit_extensions) {
    return {};
  }
  // version is the encoded number, so 2 is v3; extensions in a v1 or v2 certificate give
  // BadVersion.
  if (version < 2) {
    return std::unexpected(Error::BadVersion);
  }
  const auto content = der::read_single(**explicit_extensions, tag::Sequence);
  if (!content) {
    return std::unexpected(content.error());
  }
  Reader reader(*content);
  // SIZE (1..MAX): a present but empty Extensions is refused.
  if (reader.at_end()) {
    return std::unexpected(Error::EmptySequence);
  }
  while (!reader.at_end()) {
    if (const auto extension = parse_extension(reader); !extension) {
      return extension;
    }
  }
  return {};
}

// version [0] EXPLICIT Version DEFAULT v1
// Version ::= INTEGER { v1(0), v2(1), v3(2) }
// DER leaves the default v1 out, so an explicit version is v2 or v3. Gives the version number.
Result<int> parse_version(Reader& tbs) {
  const auto explicit_version = tbs.read_optional(tag::context_constructed(0));
  if (!explicit_version) {
    return std::unexpected(explicit_version.error());
  }
  if (!*explicit_version) {
    // An absent version means v1, reported as 0 to match the encoded numbers.
    return 0;
  }
  Reader reader(**explicit_version);
  const auto version = reader.read_integer();
  if (!version) {
    return std::unexpected(version.error());
  }
  if (const auto end = reader.finish(); !end) {
    return std::unexpected(end.error());
  }
  // Only a one-byte INTEGER of 1 or 2 passes. Example: content 02 gives 2, meaning v3, while 00 is
  // refused because DER must leave the default out.
  if (version->size() != 1 || (*version)[0] < 1 || (*version)[0] > 2) {
    return std::unexpected(Error::BadVersion);
  }
  return (*version)[0];
}

// UniqueIdentifier ::= BIT STRING, as [1] or [2] IMPLICIT; only in v2 and v3.
Result<void> parse_unique_identifier(Reader& tbs, std::uint8_t number, int version) {
  // IMPLICIT replaces the BIT STRING tag with a primitive [1] or [2], so the content is checked
  // directly as a bit string.
  const auto identifier = tbs.read_optional(tag::context_primitive(number));
  if (!identifier) {
    return std::unexpected(identifier.error());
  }
  if (!*identifier) {
    return {};
  }
  // Version 0 is v1, which has no unique identifiers.
  if (version < 1) {
    return std::unexpected(Error::BadVersion);
  }
  return der::check_bit_string(**identifier);
}

// TBSCertificate ::= SEQUENCE {
//   version          [0] EXPLICIT Version DEFAULT v1,
//   serialNumber          CertificateSerialNumber,        -- INTEGER
//   signature             AlgorithmIdentifier,
//   issuer                Name,
//   validity              Validity,
//   subject               Name,
//   subjectPublicKeyInfo  SubjectPublicKeyInfo,
//   issuerUniqueID   [1] IMPLICIT UniqueIdentifier OPTIONAL,  -- v2, v3
//   subjectUniqueID  [2] IMPLICIT UniqueIdentifier OPTIONAL,  -- v2, v3
//   extensions       [3] EXPLICIT Extensions OPTIONAL }       -- v3
Result<Certificate> parse_tbs_certificate(Reader& outer) {
  const auto content = outer.read(tag::Sequence);
  if (!content) {
    return std::unexpected(content.error());
  }
  Certificate certificate;
  Reader reader(*content);
  // Read first because the unique identifiers and extensions depend on it.
  const auto version = parse_version(reader);
  if (!version) {
    return std::unexpected(version.error());
  }
  // The serial number is checked for form only, and its value is not kept.
  if (const auto serial = reader.read_integer(); !serial) {
    return std::unexpected(serial.error());
  }
  if (const auto signature = parse_algorithm_identifier(reader); !signature) {
    return std::unexpected(signature.error());
  }
  auto issuer = parse_name(reader);
  if (!issuer) {
    return std::unexpected(issuer.error());
  }
  certificate.issuer = std::move(*issuer);
  // parse_validity writes not_before and not_after straight into certificate.
  if (const auto validity = parse_validity(reader, certificate); !validity) {
    return std::unexpected(validity.error());
  }
  auto subject = parse_name(reader);
  if (!subject) {
    return std::unexpected(subject.error());
  }
  certificate.subject = std::move(*subject);
  if (const auto key_info = parse_subject_public_key_info(reader); !key_info) {
    return std::unexpected(key_info.error());
  }
  // Both identifiers are optional and tried in order [1] then [2]. So [2] followed by [1] leaves
  // the [1] unread, and the final finish refuses it.
  for (const std::uint8_t number : {std::uint8_t{1}, std::uint8_t{2}}) {
    if (const auto identifier = parse_unique_identifier(reader, number, *version); !identifier) {
      return std::unexpected(identifier.error());
    }
  }
  if (const auto extensions = parse_extensions(reader, *version); !extensions) {
    return std::unexpected(extensions.error());
  }
  // Refuses anything after the extensions, or any tag out of place that no step above consumed.
  if (const auto end = reader.finish(); !end) {
    return std::unexpected(end.error());
  }
  return certificate;
}

}  // namespace

// Certificate ::= SEQUENCE {
//   tbsCertificate      TBSCertificate,
//   signatureAlgorithm  AlgorithmIdentifier,
//   signatureValue      BIT STRING }
Result<Certificate> decode_certificate(ByteView bytes) {
  // The whole input must be the outer certificate SEQUENCE.
  const auto content = der::read_single(bytes, tag::Sequence);
  if (!content) {
    return std::unexpected(content.error());
  }
  Reader reader(*content);
  auto certificate = parse_tbs_certificate(reader);
  if (!certificate) {
    // Already a Result<Certificate>, so the error is returned as is.
    return certificate;
  }
  if (const auto algorithm = parse_algorithm_identifier(reader); !algorithm) {
    return std::unexpected(algorithm.error());
  }
  // The signature is read for form only and is never verified.
  if (const auto signature = reader.read_bit_string(); !signature) {
    return std::unexpected(signature.error());
  }
  // Anything inside the outer SEQUENCE after signatureValue is refused.
  if (const auto end = reader.finish(); !end) {
    return std::unexpected(end.error());
  }
  return certificate;
}

}  // namespace zorvat::x509
