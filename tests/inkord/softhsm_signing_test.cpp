/*
 * Signs a real SHA-256 digest through SoftHSM and checks the result with OpenSSL. The base64
 * signature must verify against the public key in the token's certificate, and standard error must
 * show the expected progress without ever showing the PIN. The token and certificate are made once
 * per suite and shared by every test, while each test runs the signer as its own process. Other
 * tests show that digest letter case and a trailing line end on the PIN leave the signature
 * unchanged, and that a wrong PIN stops after the session opens with exit code 3.
 */
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "inkord_process.h"
#include "support/softhsm_token.h"
#include "util/base64.h"
#include "util/hex.h"

namespace zorvat::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const std::string program = ZORVAT_INKORD_BINARY;
// Non-ASCII text, so the digest covers its UTF-8 bytes.
const std::string document = "Sözleşme: zorvat imza denemesi\n";

std::string sha256_hex(std::string_view data) {
  // The buffer is sized for the largest digest, then cut to the 32 bytes SHA-256 reports.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  digest.resize(length);
  return hex_lower(digest);
}

// RSA PKCS#1 v1.5 over SHA-256 of `data`, checked with the certificate's public key.
bool verifies(ByteView certificate_der, std::string_view data, ByteView signature) {
  // d2i_X509 advances the cursor, so a copy is passed rather than the view's own pointer.
  const unsigned char* cursor = certificate_der.data();
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())), X509_free);
  // Unparsable DER counts as a failed verification.
  if (!certificate) {
    return false;
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The key context is owned by the digest context, so it is not freed separately.
  EVP_PKEY_CTX* key_context = nullptr;
  // Each step must return 1; the chain stops at the first failure.
  return EVP_DigestVerifyInit(context.get(), &key_context, EVP_sha256(), nullptr,
                              X509_get0_pubkey(certificate.get())) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

class InkordOnSoftHsm : public ::testing::Test {
protected:
  // Runs once before the suite, so every test shares one token and one certificate.
  static void SetUpTestSuite() {
    // A PIN that cannot turn up in the output by chance.
    token_ = new SoftHsmToken("inkord test", "pin-7391-zorvat");
    CertificateOptions options;
    options.subject = "/CN=Ayşe Yılmaz/O=Örnek A.Ş.";
    certificate_ = new TokenCertificate(token_->add_certificate(options));
  }
  static void TearDownTestSuite() {
    // The certificate is deleted before the token it was added to.
    delete certificate_;
    delete token_;
  }

  static InkordRun sign(const std::string& hex, const std::string& pin) {
    // The PIN goes to standard input exactly as given, line ends included.
    return run_inkord({program, softhsm_module_path, hex}, pin);
  }

  static inline SoftHsmToken* token_ = nullptr;
  static inline TokenCertificate* certificate_ = nullptr;
};

TEST_F(InkordOnSoftHsm, SignatureVerifiesWithTheCertificatesKey) {
  const std::string hex = sha256_hex(document);
  const InkordRun run = sign(hex, token_->user_pin());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // 256 bytes need 86 groups of four base64 characters, 344 in all. Since 256 = 3 × 85 + 1, the
  // last group ends in two '=' characters, followed by the newline.
  ASSERT_EQ(run.out.size(), 344u + 1);
  EXPECT_EQ(run.out.substr(342), "==\n");
  const auto signature = base64_decode(std::string_view(run.out).substr(0, 344));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(verifies(certificate_->der, document, *signature));
  // A changed document must fail, so verifies cannot pass every input.
  EXPECT_FALSE(verifies(certificate_->der, document + ".", *signature));

  // The PIN text must appear nowhere in standard error; only its length is printed.
  EXPECT_EQ(run.err.find(token_->user_pin()), std::string::npos);
  EXPECT_THAT(run.err_lines(),
              ElementsAre("inkord: module=" + std::string(softhsm_module_path) +
                              " pin_len=" + std::to_string(token_->user_pin().size()) + " hash=" + hex,
                          "✓ C_Initialize OK", MatchesRegex("✓ Slot: [0-9]+"),
                          MatchesRegex("✓ Session opened: [0-9]+"), "✓ C_Login OK",
                          MatchesRegex("✓ Private key handle: [0-9]+"), "✓ C_Sign OK (256 bytes)",
                          "inkord: OK (256 bytes signature)"));
}

TEST_F(InkordOnSoftHsm, UpperCaseDigestAndPinLineEndGiveTheSameSignature) {
  const std::string hex = sha256_hex(document);
  std::string upper = hex;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const InkordRun lower_run = sign(hex, token_->user_pin());
  // Both differences are applied to one run: upper-case digits and a CRLF after the PIN.
  const InkordRun upper_run = sign(upper, token_->user_pin() + "\r\n");
  ASSERT_EQ(lower_run.exit_code, 0) << lower_run.err;
  ASSERT_EQ(upper_run.exit_code, 0) << upper_run.err;
  // PKCS#1 v1.5 signatures are deterministic: the same digest bytes give the same signature.
  EXPECT_EQ(upper_run.out, lower_run.out);
  // The progress line keeps the digest's letter case as given.
  EXPECT_THAT(upper_run.err_lines().front(), ::testing::EndsWith(" hash=" + upper));
}

TEST_F(InkordOnSoftHsm, WrongPinIsRefusedAfterTheSessionOpened) {
  const InkordRun run = sign(sha256_hex(document), "000000");
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "");
  const auto lines = run.err_lines();
  // Progress, initialise, slot, session, then the refusal: no login line is printed.
  ASSERT_EQ(lines.size(), 5u) << run.err;
  EXPECT_EQ(lines[1], "✓ C_Initialize OK");
  EXPECT_THAT(lines[3], MatchesRegex("✓ Session opened: [0-9]+"));
  EXPECT_EQ(lines[4], "inkord: PIN_INCORRECT");
}

}  // namespace
}  // namespace zorvat::testing
