/*
 * Builds DER by hand, with no sorting or checks, so tests can make encodings that a normal encoder
 * refuses. tlv puts a tag and the shortest length form before the content, and every other builder
 * ends in it: sequence and set join their parts under 0x30 or 0x31, oid turns dotted text into
 * base-128 arcs, and name gives each attribute its own SET. certificate wraps the caller's
 * CertificateParts in a fixed v3 skeleton whose signature bytes are not a real signature.
 */
#include "der_builder.h"

#include <charconv>
#include <stdexcept>
#include <vector>

namespace zorvat::testing::der_build {

Bytes tlv(std::uint8_t tag, ByteView content) {
  Bytes out{tag};
  const std::size_t length = content.size();
  // Short form below 0x80; otherwise 0x80 plus the octet count, then the length big-endian, e.g.
  // 300 = 0x012c gives 82 01 2c.
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    Bytes octets;
    // Prepending keeps the most significant octet first; the loop ends at the last non-zero octet,
    // so no leading zero octets appear.
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
      octets.insert(octets.begin(), static_cast<std::uint8_t>(rest & 0xff));
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | octets.size()));
    out.insert(out.end(), octets.begin(), octets.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes tlv(std::uint8_t tag, std::string_view content) { return tlv(tag, as_bytes(content)); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Bytes sequence(std::initializer_list<Bytes> parts) { return tlv(0x30, concat(parts)); }

Bytes set(std::initializer_list<Bytes> parts) { return tlv(0x31, concat(parts)); }

namespace {

// The lowest seven bits go last with the high bit clear; each earlier group gets 0x80, e.g. 840 =
// 0x348 gives 86 48.
void append_base128(Bytes& out, unsigned long long arc) {
  Bytes digits{static_cast<std::uint8_t>(arc & 0x7f)};
  for (arc >>= 7; arc != 0; arc >>= 7) {
    digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | (arc & 0x7f)));
  }
  out.insert(out.end(), digits.begin(), digits.end());
}

}  // namespace

Bytes oid_content(std::string_view dotted) {
  std::vector<unsigned long long> arcs;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const auto part = dotted.substr(0, dot);
    unsigned long long arc = 0;
    // An empty arc, as in "1..2" or a trailing dot, fails to parse and throws.
    if (std::from_chars(part.data(), part.data() + part.size(), arc).ec != std::errc{}) {
      throw std::invalid_argument("bad arc");
    }
    arcs.push_back(arc);
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  Bytes out;
  // The first two arcs share one value, 40*a+b, e.g. "1.2" gives 42 (0x2a); at() throws
  // std::out_of_range when fewer than two arcs are given.
  append_base128(out, arcs.at(0) * 40 + arcs.at(1));
  for (std::size_t i = 2; i < arcs.size(); ++i) {
    append_base128(out, arcs[i]);
  }
  return out;
}

Bytes oid(std::string_view dotted) { return tlv(0x06, oid_content(dotted)); }

Bytes attribute(std::string_view dotted, const Bytes& value) { return sequence({oid(dotted), value}); }

Bytes utf8(std::string_view text) { return tlv(0x0c, text); }

Bytes printable(std::string_view text) { return tlv(0x13, text); }

Bytes ia5(std::string_view text) { return tlv(0x16, text); }

Bytes name(std::initializer_list<Bytes> attributes) {
  Bytes rdns;
  for (const auto& member : attributes) {
    // Each attribute gets its own SET, so every RDN has a single member and the order is exactly
    // the caller's.
    const Bytes rdn = set({member});
    rdns.insert(rdns.end(), rdn.begin(), rdn.end());
  }
  return tlv(0x30, rdns);
}

Bytes certificate(const CertificateParts& parts) {
  // sha256WithRSAEncryption with NULL parameters, used both inside the TBS part and as the outer
  // algorithm.
  const Bytes algorithm = sequence({oid("1.2.840.113549.1.1.11"), tlv(0x05, std::string_view{})});
  const Bytes key_info = sequence({sequence({oid("1.2.840.113549.1.1.1"), tlv(0x05, std::string_view{})}),
                                   tlv(0x03, std::string_view("\x00\x30\x03\x02\x01\x05", 6))});
  // The serial is always INTEGER 1, and the validity is a SEQUENCE of the two given times.
  const Bytes tbs = sequence({parts.version, tlv(0x02, std::string_view("\x01", 1)), algorithm, parts.issuer,
                              sequence({parts.not_before, parts.not_after}), parts.subject, key_info, parts.after_key});
  return sequence({tbs, algorithm, tlv(0x03, std::string_view("\x00\x01\x02", 3))});
}

}  // namespace zorvat::testing::der_build
