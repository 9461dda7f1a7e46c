#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/bytes.h"

namespace zorvat::testing {

// SoftHSM2's PKCS#11 module on Debian 12.
inline constexpr const char* softhsm_module_path = "/usr/lib/softhsm/libsofthsm2.so";

// What `SoftHsmToken::add_certificate` made.
struct TokenCertificate {
  std::filesystem::path certificate_file;  // DER
  std::filesystem::path private_key_file;  // PEM, the key the certificate belongs to
  Bytes der;                               // the certificate's bytes as the token holds them
};

struct CertificateOptions {
  std::string subject;  // openssl's form, UTF-8: "/CN=Ayşe Yılmaz/O=Örnek A.Ş."
  std::string id = "01";             // CKA_ID in hex; the certificate and its key share it
  std::string label = "certificate"; // CKA_LABEL of both objects
  bool with_private_key = true;      // also import the private key (for signing)
  int days = 365;
  int key_bits = 2048;
};

// A real SoftHSM2 token in a private store: a fresh folder with its own softhsm2.conf, which
// SOFTHSM2_CONF names for this process and its children while the object lives (the earlier value
// comes back afterwards). The constructor initialises a token with the given label and PINs; keys
// and certificates are made with openssl and imported with OpenSC's pkcs11-tool.
//
// SoftHSM reads SOFTHSM2_CONF when it is initialised, and stays initialised in a process while any
// handle to it lives: one token store per test process.
class SoftHsmToken {
public:
  explicit SoftHsmToken(std::string label = "zorvat test", std::string user_pin = "123456",
                        std::string so_pin = "12345678");
  ~SoftHsmToken();
  SoftHsmToken(const SoftHsmToken&) = delete;
  SoftHsmToken& operator=(const SoftHsmToken&) = delete;

  [[nodiscard]] const std::filesystem::path& directory() const { return dir_.path(); }
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] const std::string& user_pin() const { return user_pin_; }

  // Makes an RSA key pair and a self-signed certificate for it, and imports the certificate (public,
  // readable without login) and, when asked, the private key (private, sensitive).
  TokenCertificate add_certificate(const CertificateOptions& options);
  // Imports DER bytes as a certificate object as they are. pkcs11-tool must be able to read a
  // certificate at their start; bytes after it are kept.
  void import_certificate(ByteView der, std::string_view id, std::string_view label);
  // Initialises one more token in the same store; it shows up in a slot of its own.
  void add_token(const std::string& label);

private:
  std::string pkcs11_tool_write(const std::filesystem::path& file, std::string_view type, std::string_view id,
                                std::string_view label);

  TempDir dir_;
  std::string label_;
  std::string user_pin_;
  std::string so_pin_;
  std::optional<ScopedEnv> conf_;
  int files_ = 0;
};

}  // namespace zorvat::testing
