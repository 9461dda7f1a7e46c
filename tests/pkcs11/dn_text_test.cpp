/*
 * Tests dn_text, which prints a decoded name with the most specific RDN first, members of one RDN
 * joined by '+' in their decoded order, known attribute types by their short names and values
 * escaped. A value with no text form, or one whose type has no row in NAME_TABLE, prints as the
 * dotted type, '=' and '#' with the hex of the whole value encoding. Names are built with
 * der_build, wrapped in a certificate and decoded, so each case also passes decode_certificate's
 * rules.
 */
#include "pkcs11/dn_text.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <algorithm>

#include "support/der_builder.h"
#include "support/openssl_certificate.h"

namespace zorvat {
namespace {

namespace build = testing::der_build;

// Wraps a subject in the default certificate skeleton and prints it; a decode failure is recorded
// as a test failure and gives an empty string.
std::string subject_text(const Bytes& subject) {
  build::CertificateParts parts;
  parts.subject = subject;
  const Bytes der = build::certificate(parts);
  const auto certificate = x509::decode_certificate(der);
  if (!certificate) {
    ADD_FAILURE() << der::to_string(certificate.error());
    return {};
  }
  return dn_text(certificate->subject);
}

Bytes cn(const Bytes& value) { return build::attribute("2.5.4.3", value); }

TEST(DnText, NamesPrintMostSpecificFirst) {
  const struct {
    const char* what;
    Bytes name;
    std::string_view text;
  } cases[] = {
      {"empty name", build::sequence({}), ""},
      {"C, O, CN",
       build::name({build::attribute("2.5.4.6", build::printable("TR")),
                    build::attribute("2.5.4.10", build::utf8("Örnek A.Ş.")), cn(build::utf8("Ali"))}),
       "CN=Ali,O=Örnek A.Ş.,C=TR"},
      {"multi-valued RDN stored out of order",
       build::sequence({build::set({build::attribute("2.5.4.4", build::utf8("B")), cn(build::utf8("A"))}),
                        build::set({cn(build::utf8("Ali")), build::attribute("2.5.4.6", build::printable("TR"))})}),
       "C=TR+CN=Ali,CN=A+SN=B"},
      {"Turkish letters", build::name({cn(build::utf8("ŞÜİĞ çöı"))}), "CN=ŞÜİĞ çöı"},
      {"every kind of PrintableString character", build::name({cn(build::printable("Zz09 '()+,-./:=?"))}),
       "CN=Zz09 '()\\+\\,-./:=?"},
      {"names of the table",
       build::name({build::attribute("0.9.2342.19200300.100.1.25", build::ia5("com")),
                    build::attribute("2.5.4.7", build::utf8("Ankara")),
                    build::attribute("2.5.4.8", build::utf8("Çankaya")),
                    build::attribute("2.5.4.9", build::utf8("Atatürk Blv. 1")),
                    build::attribute("2.5.4.4", build::utf8("Yılmaz")),
                    build::attribute("2.5.4.5", build::printable("TCKN12345678901")),
                    build::attribute("1.2.840.113549.1.9.1", build::ia5("ali@example.com")),
                    build::attribute("0.9.2342.19200300.100.1.1", build::utf8("ali")),
                    build::attribute("2.5.4.72", build::utf8("signer")),
                    build::attribute("2.16.840.1.113730.3.1.241", build::utf8("Ali Y")),
                    build::attribute("2.5.4.10", build::tlv(0x14, std::string_view("Acme")))}),
       "O=Acme,DISPLAYNAME=Ali Y,ID-AT-ROLE=signer,UID=ali,EMAIL=ali@example.com,SERIALNUMBER=TCKN12345678901,"
       "SN=Yılmaz,STREET=Atatürk Blv. 1,ST=Çankaya,L=Ankara,DC=com"},
  };
  // Among PrintableString characters only '+' and ',' are escaped, and the TeletexString value in
  // the last table case prints as text.
  for (const auto& c : cases) {
    EXPECT_EQ(subject_text(c.name), c.text) << c.what;
  }
}

TEST(DnText, EscapesInTheirOrder) {
  // '#' is escaped only as the first character and a space only at the start or end, so an
  // all-space value escapes each one. The special characters get a backslash while '=' does not,
  // bytes below 0x20 and 0x7f become a backslash and two lowercase hex digits, and valid UTF-8
  // above ASCII passes unchanged, even U+0080.
  const struct {
    std::string_view value;
    std::string_view text;
  } cases[] = {
      {"#abc#", "CN=\\#abc#"},
      {"a #b", "CN=a #b"},
      {" ", "CN=\\ "},
      {"  ", "CN=\\ \\ "},
      {" a b ", "CN=\\ a b\\ "},
      {"a,b+c;d<e>f\"g\\h=i", "CN=a\\,b\\+c\\;d\\<e\\>f\\\"g\\\\h=i"},
      {"a\tb\nc\x7f", "CN=a\\09b\\0ac\\7f"},
      {{"\x00\x1f", 2}, "CN=\\00\\1f"},
      {"\xc2\x80 é", "CN=\xc2\x80 é"},
      {"# ", "CN=\\#\\ "},
      {"", "CN="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subject_text(build::name({cn(build::utf8(c.value))})), c.text) << ::testing::PrintToString(c.value);
  }
  // A NUL inside an IA5String is escaped rather than ending the text.
  EXPECT_EQ(subject_text(build::name({cn(build::ia5(std::string_view("a\0b", 3)))})), "CN=a\\00b");
}

TEST(DnText, ValuesWithoutATextFormPrintTheirWholeEncoding) {
  // Characters outside a string type's set, high bytes in Teletex or IA5, BMP, invalid UTF-8,
  // Numeric and Visible strings and a constructed tag all lack a text form; types without a table
  // row fall back to hex even with valid UTF-8. For example PrintableString "a@b" gives tag 13,
  // length 03, then 61 40 62.
  const struct {
    const char* what;
    Bytes attribute;
    std::string_view text;
  } cases[] = {
      {"PrintableString with @", cn(build::printable("a@b")), "2.5.4.3=#1303614062"},
      {"PrintableString with &", cn(build::printable("a&b")), "2.5.4.3=#1303612662"},
      {"PrintableString with *", cn(build::printable("a*b")), "2.5.4.3=#1303612a62"},
      {"TeletexString with 0x80", build::attribute("2.5.4.10", build::tlv(0x14, std::string_view("\x80"))),
       "2.5.4.10=#140180"},
      {"IA5String with 0xe9", build::attribute("1.2.840.113549.1.9.1", build::ia5("\xe9")),
       "1.2.840.113549.1.9.1=#1601e9"},
      {"BMPString", cn(build::tlv(0x1e, std::string_view("\x00\x41\x00\x6c\x00\x69", 6))), "2.5.4.3=#1e060041006c0069"},
      {"invalid UTF-8", cn(build::utf8("\xff")), "2.5.4.3=#0c01ff"},
      {"NumericString", build::attribute("2.5.4.5", build::tlv(0x12, std::string_view("123"))), "2.5.4.5=#1203313233"},
      {"VisibleString", cn(build::tlv(0x1a, std::string_view("ab"))), "2.5.4.3=#1a026162"},
      {"constructed context tag", cn(build::tlv(0xa0, build::utf8("a"))), "2.5.4.3=#a0030c0161"},
      {"organizationIdentifier", build::attribute("2.5.4.97", build::utf8("VATTR-1234567890")),
       "2.5.4.97=#0c1056415454522d31323334353637383930"},
      {"2.5.4 attribute without a row", build::attribute("2.5.4.99", build::utf8("x")), "2.5.4.99=#0c0178"},
      {"unstructuredName", build::attribute("1.2.840.113549.1.9.2", build::ia5("host")),
       "1.2.840.113549.1.9.2=#1604686f7374"},
      {"jurisdiction country", build::attribute("1.3.6.1.4.1.311.60.2.1.3", build::printable("TR")),
       "1.3.6.1.4.1.311.60.2.1.3=#13025452"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subject_text(build::name({c.attribute})), c.text) << c.what;
  }
}

TEST(DnText, EveryTableRowPrintsItsName) {
  // Every row's OID maps back to its own name, which uses only uppercase letters, digits and '-'.
  for (const auto& row : NAME_TABLE) {
    EXPECT_EQ(printed_name(build::oid_content(row.oid)), row.name) << row.oid;
    EXPECT_TRUE(std::ranges::all_of(row.name, [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    })) << row.name;
  }
  // These OIDs have no row; 2.5.4.3.1 shows the match is on the whole OID, not a prefix of the
  // common name's.
  for (const std::string_view oid :
       {"2.5.4.97", "2.5.4.55", "1.2.840.113549.1.9.2", "1.2.840.113549.1.9.8", "0.9.2342.19200300.100.1.16",
        "2.16.840.1.113730.3.1.5", "1.3.6.1.4.1.311.60.2.1.3", "2.5.4.3.1"}) {
    EXPECT_FALSE(printed_name(build::oid_content(oid))) << oid;
  }
}

TEST(DnText, RealCertificateWithVariedNames) {
  // The common name is a BMPString, so it prints as hex while the other values print as text.
  const std::string bmp_ali_veli("\x00\x41\x00\x6c\x00\x69\x00\x20\x00\x56\x00\x65\x00\x6c\x00\x69", 16);
  const Bytes der = testing::make_certificate({
      .subject = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "TR"},
                  {"2.5.4.10", V_ASN1_UTF8STRING, "Güneş Bilişim Ltd. Şti."},
                  {"2.5.4.97", V_ASN1_UTF8STRING, "VATTR-1234567890"},
                  {"2.5.4.42", V_ASN1_UTF8STRING, "İsmail Ğ."},
                  {"2.5.4.4", V_ASN1_UTF8STRING, "Öztürk", true},
                  {"2.5.4.3", V_ASN1_BMPSTRING, bmp_ali_veli},
                  {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "ismail@example.com.tr"}},
      .issuer = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "TR"},
                 {"2.5.4.10", V_ASN1_UTF8STRING, "Elektronik Bilgi Güvenliği A.Ş."},
                 {"2.5.4.3", V_ASN1_UTF8STRING, "Test Nitelikli Elektronik Sertifika Hizmet Sağlayıcısı - Sürüm 1"}},
  });
  const auto certificate = x509::decode_certificate(der);
  ASSERT_TRUE(certificate) << der::to_string(certificate.error());
  // Subject RDNs print last first; the surname and given name share one RDN and print joined by
  // '+' in their DER order.
  EXPECT_EQ(dn_text(certificate->subject),
            "EMAIL=ismail@example.com.tr,2.5.4.3=#1e100041006c0069002000560065006c0069,"
            "SN=Öztürk+GIVENNAME=İsmail Ğ.,2.5.4.97=#0c1056415454522d31323334353637383930,"
            "O=Güneş Bilişim Ltd. Şti.,C=TR");
  EXPECT_EQ(dn_text(certificate->issuer),
            "CN=Test Nitelikli Elektronik Sertifika Hizmet Sağlayıcısı - Sürüm 1,"
            "O=Elektronik Bilgi Güvenliği A.Ş.,C=TR");
}

}  // namespace
}  // namespace zorvat
