/*
 * Tests decode_certificate, which parses exactly one DER X.509 certificate into subject and issuer
 * names and validity times. A name is a list of RDNs, each a list of attributes whose value keeps
 * its tag, content and whole encoding. Inputs come from OpenSSL-made certificates or from
 * der_build, whose CertificateParts lets a test replace one field of an otherwise valid skeleton.
 * The refusal table pins which der::Error each strictness rule gives, and the last test checks
 * that attribute values are kept as bytes however deeply they nest.
 */
#include "pkcs11/certificate.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "support/der_builder.h"
#include "support/openssl_certificate.h"

namespace zorvat::x509 {
namespace {

namespace build = testing::der_build;
using der::Error;

TEST(Certificate, DecodesAnOpenSslCertificate) {
  // UTCTime year 49 maps to 2049 while not_after uses GeneralizedTime; both print in the same ISO
  // form.
  const Bytes der = testing::make_certificate({
      .subject = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "TR"}, {"2.5.4.3", V_ASN1_UTF8STRING, "Ayşe Yılmaz"}},
      .issuer = {{"2.5.4.3", V_ASN1_UTF8STRING, "Kök"}},
      .not_before = "490630101112Z",
      .not_after = "20501231235959Z",
  });
  const auto certificate = decode_certificate(der);
  ASSERT_TRUE(certificate) << der::to_string(certificate.error());
  // Two attributes in separate RDNs give two one-member RDNs in stored order.
  ASSERT_EQ(certificate->subject.size(), 2u);
  ASSERT_EQ(certificate->subject[1].size(), 1u);
  EXPECT_EQ(as_text(certificate->subject[1][0].value.content), "Ayşe Yılmaz");
  EXPECT_EQ(certificate->subject[1][0].value.tag, der::tag::Utf8String);
  ASSERT_EQ(certificate->issuer.size(), 1u);
  EXPECT_EQ(as_text(certificate->issuer[0][0].value.content), "Kök");
  EXPECT_EQ(der::date_time_text(certificate->not_before), "2049-06-30T10:11:12Z");
  EXPECT_EQ(der::date_time_text(certificate->not_after), "2050-12-31T23:59:59Z");
}

TEST(Certificate, ThePartsOfTheSkeletonDecode) {
  build::CertificateParts parts;
  // 1970 as a GeneralizedTime is accepted; it is the earliest year the time parsers take.
  parts.not_before = build::tlv(0x18, std::string_view("19700101000000Z"));
  parts.issuer = build::sequence({});
  // Critical is written as TRUE here, which DER allows; only the default FALSE must be left out.
  const auto extension = build::sequence(
      {build::oid("2.5.29.19"), build::tlv(0x01, std::string_view("\xff")), build::tlv(0x04, build::sequence({}))});
  // Issuer unique identifier [1], subject unique identifier [2] and extensions [3] follow the key
  // in that order, so a skeleton with every optional field decodes.
  parts.after_key =
      build::concat({build::tlv(0x81, std::string_view("\x00\x01", 2)), build::tlv(0x82, std::string_view("\x00", 1)),
                     build::tlv(0xa3, build::sequence({extension}))});
  const Bytes der = build::certificate(parts);
  const auto certificate = decode_certificate(der);
  ASSERT_TRUE(certificate) << der::to_string(certificate.error());
  // An empty issuer sequence decodes to a name with no RDNs.
  EXPECT_TRUE(certificate->issuer.empty());
  EXPECT_EQ(der::date_time_text(certificate->not_before), "1970-01-01T00:00:00Z");
}

TEST(Certificate, MembersOfAnRdnArePutIntoDerOrder) {
  const Bytes longer = build::attribute("2.5.4.3", build::utf8("Ali"));
  const Bytes shorter = build::attribute("2.5.4.6", build::printable("T"));
  const Bytes same_length_later = build::attribute("2.5.4.10", build::utf8("Ala"));
  build::CertificateParts parts;
  // The set's members are written out of DER order.
  parts.subject = build::sequence({build::set({longer, same_length_later, shorter})});
  const Bytes der = build::certificate(parts);
  const auto certificate = decode_certificate(der);
  ASSERT_TRUE(certificate) << der::to_string(certificate.error());
  ASSERT_EQ(certificate->subject.size(), 1u);
  const auto& rdn = certificate->subject[0];
  ASSERT_EQ(rdn.size(), 3u);
  EXPECT_EQ(Bytes(rdn[0].encoding.begin(), rdn[0].encoding.end()), shorter);
  EXPECT_EQ(Bytes(rdn[1].encoding.begin(), rdn[1].encoding.end()), longer);
  EXPECT_EQ(Bytes(rdn[2].encoding.begin(), rdn[2].encoding.end()), same_length_later);
}

TEST(Certificate, RefusesWhatIsNotExactlyOneStrictCertificate) {
  const Bytes good = build::certificate({});
  ASSERT_TRUE(decode_certificate(good));
  const Bytes cn = build::attribute("2.5.4.3", build::utf8("x"));
  // Builds a certificate from the default parts with one change applied.
  const auto with = [](auto change) {
    build::CertificateParts parts;
    change(parts);
    return build::certificate(parts);
  };

  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes long_form = good;  // the outer length rewritten as 0x82 0x00 0xNN
  // Drops the tag and short length byte and puts back the same length as a long form; this holds
  // only while the body is under 128 bytes, so that good[1] is the length itself.
  long_form.erase(long_form.begin(), long_form.begin() + 2);
  long_form.insert(long_form.begin(), {0x30, 0x82, 0x00, good[1]});
  Bytes indefinite = good;
  // 0x80 marks an indefinite length, which the two appended zero bytes would end.
  indefinite[1] = 0x80;
  indefinite.insert(indefinite.end(), {0x00, 0x00});

  // Each case breaks one rule of an otherwise decodable certificate, and the expected Error names
  // the check that catches it; for example a UTCTime year of 69 means 1969, below the 1970 floor,
  // so it is out of range rather than malformed, and a fraction of a second is malformed.
  const struct {
    const char* what;
    Bytes bytes;
    Error error;
  } cases[] = {
      {"empty value", {}, Error::Truncated},
      {"a byte after the certificate", trailing, Error::TrailingBytes},
      {"last byte missing", truncated, Error::Truncated},
      {"outer length not in shortest form", long_form, Error::LengthNotMinimal},
      {"indefinite length", indefinite, Error::IndefiniteLength},
      {"not a sequence", build::tlv(0x04, good), Error::UnexpectedTag},
      {"attribute certificate shape",
       build::sequence({build::sequence({build::tlv(0x02, std::string_view("\x01", 1)),
                                         build::sequence({build::tlv(0xa1, build::sequence({}))}),
                                         build::tlv(0xa0, build::sequence({}))}),
                        build::sequence({build::oid("1.2.840.113549.1.1.11")}),
                        build::tlv(0x03, std::string_view("\x00", 1))}),
       Error::UnexpectedTag},
      {"explicit v1",
       with([](auto& p) { p.version = build::tlv(0xa0, build::tlv(0x02, std::string_view("\x00", 1))); }),
       Error::BadVersion},
      {"version 4", with([](auto& p) { p.version = build::tlv(0xa0, build::tlv(0x02, std::string_view("\x03"))); }),
       Error::BadVersion},
      {"v1 with extensions", with([&](auto& p) {
         // A cleared version means v1, which may not carry extensions.
         p.version.clear();
         p.after_key = build::tlv(
             0xa3,
             build::sequence({build::sequence({build::oid("2.5.29.19"), build::tlv(0x04, build::sequence({}))})}));
       }),
       Error::BadVersion},
      {"v1 with an issuer unique identifier", with([](auto& p) {
         // Unique identifiers also need a version above v1.
         p.version.clear();
         p.after_key = build::tlv(0x81, std::string_view("\x00", 1));
       }),
       Error::BadVersion},
      {"empty extensions", with([](auto& p) { p.after_key = build::tlv(0xa3, build::sequence({})); }),
       Error::EmptySequence},
      {"critical FALSE written out", with([](auto& p) {
         // DER forbids writing a field that holds its default value, so an explicit FALSE critical
         // flag is refused.
         p.after_key = build::tlv(
             0xa3,
             build::sequence({build::sequence({build::oid("2.5.29.19"), build::tlv(0x01, std::string_view("\x00", 1)),
                                               build::tlv(0x04, build::sequence({}))})}));
       }),
       Error::BadBoolean},
      {"unknown field after the key", with([](auto& p) { p.after_key = build::tlv(0x05, std::string_view{}); }),
       Error::TrailingBytes},
      {"two-byte attribute type", with([](auto& p) {
         // An attribute type with only two content bytes is refused as an object identifier.
         p.subject = build::name({build::sequence({build::tlv(0x06, std::string_view("\x55\x04")), build::utf8("x")})});
       }),
       Error::BadObjectIdentifier},
      {"the same member twice in an RDN", with([&](auto& p) {
         // Two identical members in one RDN are refused, not merged.
         p.subject = build::sequence({build::set({cn, cn})});
       }),
       Error::DuplicateSetMember},
      {"empty RDN", with([](auto& p) { p.issuer = build::sequence({build::set({})}); }), Error::EmptySequence},
      {"attribute without value",
       with([](auto& p) { p.subject = build::sequence({build::set({build::sequence({build::oid("2.5.4.3")})})}); }),
       Error::Truncated},
      {"attribute with two values", with([](auto& p) {
         // An attribute holds one value; the second is left over and reported as trailing bytes.
         p.subject = build::sequence(
             {build::set({build::sequence({build::oid("2.5.4.3"), build::utf8("a"), build::utf8("b")})})});
       }),
       Error::TrailingBytes},
      {"UTCTime in 1969", with([](auto& p) { p.not_before = build::tlv(0x17, std::string_view("691231235959Z")); }),
       Error::TimeOutOfRange},
      {"time with fraction",
       with([](auto& p) { p.not_after = build::tlv(0x18, std::string_view("20500101000000.1Z")); }), Error::BadTime},
      {"time as a string", with([](auto& p) { p.not_after = build::utf8("20500101000000Z"); }), Error::UnexpectedTag},
  };
  // The first case that decodes stops the loop; each error is also printed as text.
  for (const auto& c : cases) {
    const auto certificate = decode_certificate(c.bytes);
    ASSERT_FALSE(certificate) << c.what;
    EXPECT_EQ(certificate.error(), c.error) << c.what << ": " << der::to_string(certificate.error());
  }
}

TEST(Certificate, DeepNestingInsideAValueIsOnlyBytes) {
  Bytes deep = build::utf8("x");
  // Wraps one string in 5000 levels of SEQUENCE.
  for (int i = 0; i < 5000; ++i) {
    deep = build::sequence({deep});
  }
  build::CertificateParts parts;
  parts.subject = build::name({build::attribute("2.5.4.3", deep)});
  const Bytes der = build::certificate(parts);
  const auto certificate = decode_certificate(der);
  ASSERT_TRUE(certificate) << der::to_string(certificate.error());
  // The value's encoding spans the whole nested structure, so the decoder kept it as bytes without
  // walking inside.
  EXPECT_EQ(certificate->subject[0][0].value.encoding.size(), deep.size());
}

}  // namespace
}  // namespace zorvat::x509
