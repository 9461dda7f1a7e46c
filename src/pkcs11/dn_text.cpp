/*
 * Renders an X.509 name as one line of text. dn_text walks the RDNs from last to first and hands
 * each attribute to append_attribute. That step looks up a printed name in NAME_TABLE through
 * printed_name and a text form through text_form. When both exist it writes NAME=escaped text;
 * otherwise it writes the dotted object identifier and '#' followed by hex. A static_assert checks
 * the table at compile time, so a row with an empty field or a repeated identifier stops the
 * build.
 */
#include "pkcs11/dn_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/hex.h"
#include "util/utf8.h"

namespace zorvat {

// X.520 (2.5.4), COSINE (0.9.2342.19200300.100.1), PKCS #9 (1.2.840.113549.1.9) and
// inetOrgPerson (2.16.840.1.113730.3.1). organizationIdentifier (2.5.4.97), the PKCS #9
// unstructuredName and unstructuredAddress and the jurisdiction attributes of EV certificates have
// no row on purpose: they print dotted.
constexpr std::array<NameTableRow, 135> NAME_TABLE{{
    {"2.5.4.0", "OBJECTCLASS"},
    {"2.5.4.1", "ALIASEDOBJECTNAME"},
    {"2.5.4.2", "KNOWLEDGEINFORMATION"},
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.7.1", "C-L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.8.1", "C-ST"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.9.1", "C-STREET"},
    {"2.5.4.10", "O"},
    {"2.5.4.10.1", "C-O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.11.1", "C-OU"},
    {"2.5.4.12", "TITLE"},
    {"2.5.4.13", "DESCRIPTION"},
    {"2.5.4.14", "SEARCHGUIDE"},
    {"2.5.4.15", "BUSINESSCATEGORY"},
    {"2.5.4.16", "POSTALADDRESS"},
    {"2.5.4.16.1", "C-POSTALADDRESS"},
    {"2.5.4.17", "POSTALCODE"},
    {"2.5.4.17.1", "C-POSTALCODE"},
    {"2.5.4.18", "POSTOFFICEBOX"},
    {"2.5.4.18.1", "C-POSTOFFICEBOX"},
    {"2.5.4.19", "PHYSICALDELIVERYOFFICENAME"},
    {"2.5.4.19.1", "C-PHYSICALDELIVERYOFFICE"},
    {"2.5.4.20", "TELEPHONENUMBER"},
    {"2.5.4.20.1", "C-TELEPHONENUMBER"},
    {"2.5.4.21", "TELEXNUMBER"},
    {"2.5.4.21.1", "C-TELEXNUMBER"},
    {"2.5.4.22", "TELETEXTERMINALIDENTIFIER"},
    {"2.5.4.23", "FACSIMILETELEPHONENUMBER"},
    {"2.5.4.23.1", "C-FACSIMILETELEPHONENUMBER"},
    {"2.5.4.24", "X121ADDRESS"},
    {"2.5.4.25", "INTERNATIONALISDNNUMBER"},
    {"2.5.4.25.1", "C-INTERNATIONALISDNNUMBER"},
    {"2.5.4.26", "REGISTEREDADDRESS"},
    {"2.5.4.27", "DESTINATIONINDICATOR"},
    {"2.5.4.28", "PREFERREDDELIVERYMETHOD"},
    {"2.5.4.29", "PRESENTATIONADDRESS"},
    {"2.5.4.30", "SUPPORTEDAPPLICATIONCONTEXT"},
    {"2.5.4.31", "MEMBER"},
    {"2.5.4.32", "OWNER"},
    {"2.5.4.33", "ROLEOCCUPANT"},
    {"2.5.4.34", "SEEALSO"},
    {"2.5.4.35", "USERPASSWORD"},
    {"2.5.4.36", "USERCERTIFICATE"},
    {"2.5.4.37", "CACERTIFICATE"},
    {"2.5.4.38", "AUTHORITYREVOCATIONLIST"},
    {"2.5.4.39", "CERTIFICATEREVOCATIONLIST"},
    {"2.5.4.40", "CROSSCERTIFICATEPAIR"},
    {"2.5.4.41", "NAME"},
    {"2.5.4.42", "GIVENNAME"},
    {"2.5.4.43", "INITIALS"},
    {"2.5.4.44", "GENERATIONQUALIFIER"},
    {"2.5.4.45", "X500UNIQUEIDENTIFIER"},
    {"2.5.4.46", "DNQUALIFIER"},
    {"2.5.4.47", "ENHANCEDSEARCHGUIDE"},
    {"2.5.4.48", "PROTOCOLINFORMATION"},
    {"2.5.4.49", "DISTINGUISHEDNAME"},
    {"2.5.4.50", "UNIQUEMEMBER"},
    {"2.5.4.51", "HOUSEIDENTIFIER"},
    {"2.5.4.52", "SUPPORTEDALGORITHMS"},
    {"2.5.4.53", "DELTAREVOCATIONLIST"},
    {"2.5.4.54", "DMDNAME"},
    {"2.5.4.65", "PSEUDONYM"},
    {"2.5.4.72", "ID-AT-ROLE"},
    {"0.9.2342.19200300.100.1.1", "UID"},
    {"0.9.2342.19200300.100.1.2", "TEXTENCODEDORADDRESS"},
    {"0.9.2342.19200300.100.1.3", "MAIL"},
    {"0.9.2342.19200300.100.1.4", "INFO"},
    {"0.9.2342.19200300.100.1.5", "DRINK"},
    {"0.9.2342.19200300.100.1.6", "ROOMNUMBER"},
    {"0.9.2342.19200300.100.1.7", "PHOTO"},
    {"0.9.2342.19200300.100.1.8", "USERCLASS"},
    {"0.9.2342.19200300.100.1.9", "HOST"},
    {"0.9.2342.19200300.100.1.10", "MANAGER"},
    {"0.9.2342.19200300.100.1.11", "DOCUMENTIDENTIFIER"},
    {"0.9.2342.19200300.100.1.12", "DOCUMENTTITLE"},
    {"0.9.2342.19200300.100.1.13", "DOCUMENTVERSION"},
    {"0.9.2342.19200300.100.1.14", "DOCUMENTAUTHOR"},
    {"0.9.2342.19200300.100.1.15", "DOCUMENTLOCATION"},
    {"0.9.2342.19200300.100.1.20", "HOMEPHONE"},
    {"0.9.2342.19200300.100.1.21", "SECRETARY"},
    {"0.9.2342.19200300.100.1.22", "OTHERMAILBOX"},
    {"0.9.2342.19200300.100.1.23", "LASTMODIFIEDTIME"},
    {"0.9.2342.19200300.100.1.24", "LASTMODIFIEDBY"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"0.9.2342.19200300.100.1.26", "ARECORD"},
    {"0.9.2342.19200300.100.1.27", "MDRECORD"},
    {"0.9.2342.19200300.100.1.28", "MXRECORD"},
    {"0.9.2342.19200300.100.1.29", "NSRECORD"},
    {"0.9.2342.19200300.100.1.30", "SOARECORD"},
    {"0.9.2342.19200300.100.1.31", "CNAMERECORD"},
    {"0.9.2342.19200300.100.1.37", "ASSOCIATEDDOMAIN"},
    {"0.9.2342.19200300.100.1.38", "ASSOCIATEDNAME"},
    {"0.9.2342.19200300.100.1.39", "HOMEPOSTALADDRESS"},
    {"0.9.2342.19200300.100.1.40", "PERSONALTITLE"},
    {"0.9.2342.19200300.100.1.41", "MOBILE"},
    {"0.9.2342.19200300.100.1.42", "PAGER"},
    {"0.9.2342.19200300.100.1.43", "CO"},
    {"0.9.2342.19200300.100.1.44", "UNIQUEIDENTIFIER"},
    {"0.9.2342.19200300.100.1.45", "ORGANIZATIONALSTATUS"},
    {"0.9.2342.19200300.100.1.46", "JANETMAILBOX"},
    {"0.9.2342.19200300.100.1.47", "MAILPREFERENCEOPTION"},
    {"0.9.2342.19200300.100.1.48", "BUILDINGNAME"},
    {"0.9.2342.19200300.100.1.49", "DSAQUALITY"},
    {"0.9.2342.19200300.100.1.50", "SINGLELEVELQUALITY"},
    {"0.9.2342.19200300.100.1.51", "SUBTREEMINIMUMQUALITY"},
    {"0.9.2342.19200300.100.1.52", "SUBTREEMAXIMUMQUALITY"},
    {"0.9.2342.19200300.100.1.53", "PERSONALSIGNATURE"},
    {"0.9.2342.19200300.100.1.54", "DITREDIRECT"},
    {"0.9.2342.19200300.100.1.55", "AUDIO"},
    {"0.9.2342.19200300.100.1.56", "DOCUMENTPUBLISHER"},
    {"0.9.2342.19200300.100.1.60", "JPEGPHOTO"},
    {"1.2.840.113549.1.9.1", "EMAIL"},
    {"1.2.840.113549.1.9.3", "ID-CONTENTTYPE"},
    {"1.2.840.113549.1.9.4", "ID-MESSAGEDIGEST"},
    {"1.2.840.113549.1.9.5", "ID-SIGNINGTIME"},
    {"1.2.840.113549.1.9.6", "ID-COUNTERSIGNATURE"},
    {"1.2.840.113549.1.9.14", "ID-EXTENSIONREQ"},
    {"1.2.840.113549.1.9.15", "SMIMECAPABILITIES"},
    {"1.2.840.113549.1.9.16", "ID-SMIME"},
    {"2.16.840.1.113730.3.1.1", "CARLICENSE"},
    {"2.16.840.1.113730.3.1.2", "DEPARTMENTNUMBER"},
    {"2.16.840.1.113730.3.1.3", "EMPLOYEENUMBER"},
    {"2.16.840.1.113730.3.1.4", "EMPLOYEETYPE"},
    {"2.16.840.1.113730.3.1.34", "REF"},
    {"2.16.840.1.113730.3.1.39", "PREFERREDLANGUAGE"},
    {"2.16.840.1.113730.3.1.40", "USERSMIMECERTIFICATE"},
    {"2.16.840.1.113730.3.1.216", "USERPKCS12"},
    {"2.16.840.1.113730.3.1.241", "DISPLAYNAME"},
}};

namespace {

// Checks that every row has a non-empty identifier and name and that no identifier appears twice.
// printed_name returns the first match, so a duplicate row could never be reached.
constexpr bool table_complete(const std::array<NameTableRow, 135>& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].oid.empty() || table[i].name.empty()) {
      return false;
    }
    // Compares each row only with the rows before it, so each pair is checked once. For 135 rows
    // that is 9045 comparisons, all done at compile time.
    for (std::size_t j = 0; j < i; ++j) {
      if (table[i].oid == table[j].oid) {
        return false;
      }
    }
  }
  return true;
}

// The text form of a value: only these four string types have one, and only when their content
// fits the type.
std::optional<std::string_view> text_form(const der::Tlv& value) {
  // The content bytes are viewed as characters without copying. The result borrows from `value`,
  // so `value` must outlive it.
  const std::string_view content = as_text(value.content);
  const auto all_ascii = [&] {
    return std::ranges::all_of(content, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  switch (value.tag) {
    case der::tag::Utf8String:
      if (is_valid_utf8(content)) {
        return content;
      }
      break;
    case der::tag::PrintableString:
      // Only the letters, digits and punctuation listed here are accepted. A value with '@', '*'
      // or any byte of 0x80 or above has no text form and is printed as hex instead.
      if (std::ranges::all_of(content, [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
          })) {
        return content;
      }
      break;
    // TeletexString gets the same 7-bit check as IA5String. Any byte of 0x80 or above sends the
    // value to the hex form rather than being reinterpreted.
    case der::tag::TeletexString:
    case der::tag::Ia5String:
      if (all_ascii()) {
        return content;
      }
      break;
    default: break;
  }
  return std::nullopt;
}

// `text` is valid UTF-8.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Steps one code point at a time, so a multi-byte character is copied whole by the final
    // branch and never split.
    const auto character = decode_utf8(text.substr(at));
    const char32_t c = character->code_point;
    const bool first = at == 0;
    const bool last = at + character->length == text.size();
    if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == ' ' && (first || last)) {
      out += "\\ ";
    } else if (c == '#' && first) {
      out += "\\#";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\{:02x}", static_cast<unsigned>(c));
    } else {
      out += text.substr(at, character->length);
    }
    at += character->length;
  }
}

// Both a printed name and a text form are needed for NAME=text. If either is missing, the
// attribute falls back to "dotted.oid=#" plus the lower-case hex of the value's `encoding` bytes.
void append_attribute(std::string& out, const x509::AttributeTypeAndValue& attribute) {
  const auto name = printed_name(attribute.type);
  const auto text = text_form(attribute.value);
  if (name && text) {
    out += *name;
    out += '=';
    append_escaped(out, *text);
  } else {
    out += der::object_identifier_text(attribute.type);
    out += "=#";
    out += hex_lower(attribute.value.encoding);
  }
}

}  // namespace

// Evaluated at compile time, so a broken NAME_TABLE stops the build instead of failing at run
// time.
static_assert(table_complete(NAME_TABLE));

std::optional<std::string_view> printed_name(ByteView oid_content) {
  const std::string dotted = der::object_identifier_text(oid_content);
  const auto row = std::ranges::find(NAME_TABLE, std::string_view(dotted), &NameTableRow::oid);
  if (row == NAME_TABLE.end()) {
    return std::nullopt;
  }
  return row->name;
}

std::string dn_text(const x509::Name& name) {
  std::string out;
  // Iterates in reverse, so a name stored as C, O, CN prints as "CN=...,O=...,C=...". A name with
  // no RDNs leaves `out` empty.
  for (auto rdn = name.rbegin(); rdn != name.rend(); ++rdn) {
    if (rdn != name.rbegin()) {
      out += ',';
    }
    // Members of one RDN keep their stored order and are joined by '+'. There is no comma between
    // them, so "CN=a+UID=b" stays one RDN.
    for (std::size_t i = 0; i < rdn->size(); ++i) {
      if (i != 0) {
        out += '+';
      }
      append_attribute(out, (*rdn)[i]);
    }
  }
  return out;
}

}  // namespace zorvat
