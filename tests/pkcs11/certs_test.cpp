/*
 * Tests parse_certificate, which turns one certificate's DER into the record listed for a slot and
 * object handle: SHA-256 thumbprint as hex, subject and issuer as text, ISO validity times, the
 * DER itself, slot and handle. A certificate that does not decode gives no record and one warning
 * on the pkcs11 certificate target naming the slot and the decoder's reason.
 */
#include "pkcs11/certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "support/der_builder.h"
#include "support/log_capture.h"
#include "support/openssl_certificate.h"

namespace zorvat {
namespace {

using ::testing::ElementsAre;

TEST(ParseCertificate, MakesTheRecord) {
  testing::LogCapture capture;
  const Bytes der = testing::make_certificate({
      .subject = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "TR"}, {"2.5.4.3", V_ASN1_UTF8STRING, "Şule Çağlar"}},
      .issuer = {{"2.5.4.10", V_ASN1_UTF8STRING, "Kamu SM"}, {"2.5.4.3", V_ASN1_UTF8STRING, "Test Kök"}},
      .not_before = "240229080910Z",
      .not_after = "20500101000000Z",
  });
  const auto record = parse_certificate(der, 3, 0x1234);
  ASSERT_TRUE(record);
  // The thumbprint must equal OpenSSL's SHA-256 hex of the same bytes, 64 characters for 32 bytes.
  EXPECT_EQ(record->thumbprint, testing::openssl_sha256_hex(der));
  EXPECT_EQ(record->thumbprint.size(), 64u);
  // Names print most specific RDN first, so CN comes before C.
  EXPECT_EQ(record->subject, "CN=Şule Çağlar,C=TR");
  EXPECT_EQ(record->issuer, "CN=Test Kök,O=Kamu SM");
  EXPECT_EQ(record->valid_from, "2024-02-29T08:09:10Z");
  EXPECT_EQ(record->valid_to, "2050-01-01T00:00:00Z");
  EXPECT_EQ(record->der, der);
  EXPECT_EQ(record->slot, 3u);
  EXPECT_EQ(record->handle, 0x1234u);
  // A good certificate logs nothing.
  EXPECT_TRUE(capture.lines().empty());
}

TEST(ParseCertificate, SkipsWhatDoesNotDecodeWithItsWarning) {
  Bytes trailing = testing::make_certificate({});
  trailing.push_back(0x00);
  const struct {
    Bytes value;
    std::string_view line;
  } cases[] = {
      {{}, "WARN skipping unparseable certificate on slot 7: value runs past the end of its input"},
      {trailing, "WARN skipping unparseable certificate on slot 7: bytes after the end of a value"},
      {testing::der_build::tlv(0x04, std::string_view("not a certificate")),
       "WARN skipping unparseable certificate on slot 7: unexpected tag"},
  };
  // Each case gets a fresh capture so exactly its own warning is counted.
  for (const auto& c : cases) {
    testing::LogCapture capture;
    EXPECT_FALSE(parse_certificate(c.value, 7, 1));
    EXPECT_THAT(capture.lines(), ElementsAre(c.line));
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].target, log::pkcs11_certs_target);
  }
}

}  // namespace
}  // namespace zorvat
