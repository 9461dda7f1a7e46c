#pragma once

// The one-line text of a certificate's subject or issuer: RFC 4514 string form with this system's
// own attribute names, text values and escapes, the same bytes on every build.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "pkcs11/certificate.h"
#include "util/bytes.h"

namespace zorvat {

struct NameTableRow {
  std::string_view oid;   // dotted decimal
  std::string_view name;  // the shortest registered descriptor, upper case
};

// Object identifiers of attribute types that print by name; every other one prints dotted.
extern const std::array<NameTableRow, 135> NAME_TABLE;

// The printed name of an attribute type given as OBJECT IDENTIFIER content; none when it has none.
[[nodiscard]] std::optional<std::string_view> printed_name(ByteView oid_content);

// RDNs last to first joined by ",", the members of an RDN in their stored order joined by "+";
// an empty name gives the empty text. Cannot fail for a name that decode_certificate accepted.
[[nodiscard]] std::string dn_text(const x509::Name& name);

}  // namespace zorvat
