/*
 * Gives the local endpoint its TLS identity, either read from two PEM files or made fresh. When
 * both files exist, load_or_create_cert reads each in full with read_text_file, which requires
 * UTF-8, and takes the DER of the first CERTIFICATE and the first PRIVATE KEY section. Otherwise
 * generate makes a P-256 key and a self-signed certificate, encodes both as DER and PEM, and
 * write_pem_file stores them. Failures become TlsError: Io for system or PEM reader errors,
 * InvalidPem when no section carries the label, and Generation with OpenSSL's queued error text.
 */
#include "server/tls_identity.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "server/pem.h"
#include "util/openssl.h"
#include "util/overloaded.h"
#include "util/path_text.h"
#include "util/utf8.h"

namespace zorvat {
namespace {

constexpr std::string_view certificate_label = "CERTIFICATE";
constexpr std::string_view private_key_label = "PRIVATE KEY";
// Ten years of 365 days with no leap days: 3650 × 86400 = 315,360,000 seconds, which fits even a
// 32-bit long.
constexpr long validity_seconds = 3650L * 24 * 60 * 60;

std::string system_error_text(int code) { return std::generic_category().message(code); }

TlsError io_error(const std::filesystem::path& path, std::string source) {
  return {TlsError::Io{std::move(source), path}};
}

// Owns one descriptor and closes it on destruction unless it is negative or released; it cannot be
// copied, so no descriptor is closed twice.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Leaves -1 behind so the destructor skips the close, letting the caller close the descriptor
  // itself and see close's error.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// Reads the whole file in 16 KiB chunks until read returns 0, then rejects content that is not
// valid UTF-8.
std::expected<std::string, TlsError> read_text_file(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A failed open leaves -1 in the holder, so the destructor closes nothing.
  if (file.get() < 0) {
    return std::unexpected(io_error(path, system_error_text(errno)));
  }
  std::string text;
  std::array<char, 16384> chunk;
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    // An interrupted read moved no bytes and is simply retried.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(io_error(path, system_error_text(errno)));
    }
    if (got == 0) {
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(text)) {
    // The check runs on the whole text, so a file that is not UTF-8 fails as Io with this fixed
    // text, not as InvalidPem.
    return std::unexpected(io_error(path, "stream did not contain valid UTF-8"));
  }
  return text;
}

// The content of the first section labelled `label`; sections before it are skipped.
std::expected<Bytes, TlsError> first_section(std::string_view text, std::string_view label,
                                             const std::filesystem::path& path) {
  for (;;) {
    // A reader error becomes Io carrying the reader's text. Running out of sections before one
    // with the label becomes InvalidPem.
    auto section = next_pem_section(text);
    if (!section) {
      return std::unexpected(io_error(path, std::move(section.error())));
    }
    if (!*section) {
      return std::unexpected(TlsError{TlsError::InvalidPem{path}});
    }
    // The label must match exactly, so sections labelled, for example, "ENCRYPTED PRIVATE KEY" are
    // skipped.
    if ((*section)->label == label) {
      return std::move((*section)->der);
    }
  }
}

std::expected<TlsMaterial, TlsError> load(const std::filesystem::path& cert_path,
                                          const std::filesystem::path& key_path) {
  // Both files are read before either is parsed, so an unreadable key file is reported even when
  // the certificate text is malformed.
  auto cert_pem = read_text_file(cert_path);
  if (!cert_pem) {
    return std::unexpected(std::move(cert_pem.error()));
  }
  auto key_pem = read_text_file(key_path);
  if (!key_pem) {
    return std::unexpected(std::move(key_pem.error()));
  }
  auto cert_der = first_section(*cert_pem, certificate_label, cert_path);
  if (!cert_der) {
    return std::unexpected(std::move(cert_der.error()));
  }
  auto key_der = first_section(*key_pem, private_key_label, key_path);
  if (!key_der) {
    return std::unexpected(std::move(key_der.error()));
  }
  return TlsMaterial{std::move(*cert_pem), std::move(*key_pem), std::move(*cert_der), std::move(*key_der)};
}

// Joins the failed step with OpenSSL's error text, as in "serial number: <text>".
TlsError generation_error(std::string_view step) {
  return {TlsError::Generation{fmt::format("{}: {}", step, openssl_error_text())}};
}

// The first 20 bytes of the SHA-256 of the uncompressed public point, top bit cleared, so that the
// serial is positive and at most 20 bytes long.
std::optional<BignumPtr> serial_from_public_key(const EVP_PKEY* key) {
  // 65 bytes is an uncompressed P-256 point: a 0x04 prefix and two 32-byte coordinates. Any other
  // encoded size fails.
  std::array<unsigned char, 65> point{};
  std::size_t point_size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &point_size) != 1 ||
      point_size != point.size()) {
    return std::nullopt;
  }
  Sha256Digest digest = sha256(point);
  // For example, a first byte of 0xC3 becomes 0x43, so the DER integer needs no leading zero byte
  // and stays at 20 bytes.
  digest[0] &= 0x7f;
  BignumPtr serial(BN_bin2bn(digest.data(), 20, nullptr));
  if (!serial) {
    return std::nullopt;
  }
  return serial;
}

// Until set0 runs, each object is freed on its own. Afterwards the name owns the octets, so
// freeing the name after a failed push frees both.
bool add_ip_address(GENERAL_NAMES* names, std::span<const unsigned char> address) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  if (name == nullptr || octets == nullptr ||
      ASN1_OCTET_STRING_set(octets, address.data(), static_cast<int>(address.size())) != 1) {
    ASN1_OCTET_STRING_free(octets);
    GENERAL_NAME_free(name);
    return false;
  }
  GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
  // The push returns the new count, so a value of 0 or less means failure. On success the stack
  // owns the name.
  if (sk_GENERAL_NAME_push(names, name) <= 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

// Same ownership pattern as add_ip_address, for a DNS name held as an IA5 string.
bool add_dns_name(GENERAL_NAMES* names, std::string_view dns) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (name == nullptr || text == nullptr || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
    ASN1_IA5STRING_free(text);
    GENERAL_NAME_free(name);
    return false;
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  if (sk_GENERAL_NAME_push(names, name) <= 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

// localhost, 127.0.0.1 and ::1, in that order.
std::optional<GeneralNamesPtr> loopback_names() {
  // The address bytes are in network order, as the subject alternative name stores them.
  constexpr std::array<unsigned char, 4> ipv4_loopback{127, 0, 0, 1};
  constexpr std::array<unsigned char, 16> ipv6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names || !add_dns_name(names.get(), "localhost") || !add_ip_address(names.get(), ipv4_loopback) ||
      !add_ip_address(names.get(), ipv6_loopback)) {
    return std::nullopt;
  }
  return names;
}

// Builds the certificate in fixed steps, and each failure names its step in the Generation text.
std::expected<X509Ptr, TlsError> self_signed_certificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(generation_error("certificate"));
  }

  auto serial = serial_from_public_key(key);
  // Writes the serial into the certificate's own serial field rather than into a new integer.
  if (!serial || BN_to_ASN1_INTEGER(serial->get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(generation_error("serial number"));
  }

  X509NamePtr name(X509_NAME_new());
  const std::string_view localhost = "localhost";
  // The same name is set as subject and issuer, which marks the certificate as self-issued.
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(localhost.data()),
                                 static_cast<int>(localhost.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return std::unexpected(generation_error("name"));
  }

  const std::time_t now = std::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + validity_seconds) == nullptr) {
    return std::unexpected(generation_error("validity"));
  }

  auto names = loopback_names();
  // The extension is added as non-critical, with default add behaviour.
  if (X509_set_pubkey(cert.get(), key) != 1 || !names ||
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(generation_error("subject alternative name"));
  }

  // Signing comes last because the signature covers every field set above it, so a later change
  // would invalidate it.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return std::unexpected(generation_error("signature"));
  }
  return cert;
}

std::expected<TlsMaterial, TlsError> generate() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    return std::unexpected(generation_error("key generation"));
  }
  auto cert = self_signed_certificate(key.get());
  if (!cert) {
    return std::unexpected(std::move(cert.error()));
  }
  auto cert_der = to_der(cert->get(), i2d_X509);
  if (!cert_der) {
    return std::unexpected(generation_error("certificate encoding"));
  }
  // OpenSSL's PKCS#8 form of an EC key carries the public key and leaves the curve out of the
  // inner structure: 138 bytes for P-256.
  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  // If the PKCS#8 conversion or its encoding fails, key_der stays empty, and both cases give the
  // same "key encoding" error.
  std::optional<Bytes> key_der;
  if (pkcs8) {
    key_der = to_der(pkcs8.get(), i2d_PKCS8_PRIV_KEY_INFO);
  }
  if (!key_der) {
    return std::unexpected(generation_error("key encoding"));
  }
  std::string cert_pem = pem_encode(certificate_label, *cert_der);
  std::string key_pem = pem_encode(private_key_label, *key_der);
  return TlsMaterial{std::move(cert_pem), std::move(key_pem), std::move(*cert_der), std::move(*key_der)};
}

// True whenever stat succeeds, whatever the file's type or permissions; an unreadable entry then
// fails later, when load reads it.
bool has_metadata(const std::filesystem::path& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::string to_string(const TlsError& error) {
  return std::visit(Overloaded{
                        [](const TlsError::Generation& e) {
                          return fmt::format("certificate generation failed: {}", e.text);
                        },
                        [](const TlsError::Io& e) {
                          return fmt::format("certificate file IO failed at {}: {}", path_text(e.path), e.source);
                        },
                        [](const TlsError::InvalidPem& e) {
                          return fmt::format("invalid PEM in {}", path_text(e.path));
                        },
                    },
                    error.variant);
}

std::expected<TlsMaterial, TlsError> load_or_create_cert(const std::filesystem::path& dir) {
  const auto cert_path = dir / "cert.pem";
  const auto key_path = dir / "key.pem";
  // Both files must exist to be loaded. With only one present, a new identity is generated and the
  // existing file is overwritten.
  if (has_metadata(cert_path) && has_metadata(key_path)) {
    return load(cert_path, key_path);
  }

  auto material = generate();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // The certificate is written first. If the key write then fails, the new cert.pem stays on disk.
  if (auto written = write_pem_file(cert_path, material->cert_pem, 0666); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto written = write_pem_file(key_path, material->key_pem, 0600); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return material;
}

std::expected<void, TlsError> write_pem_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  const auto failed = [&path](int code) { return std::unexpected(io_error(path, system_error_text(code))); };

  // O_TRUNC empties an existing file in place. The mode argument takes effect only when the file
  // is created.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (file.get() < 0) {
    return failed(errno);
  }
  // A key file that existed with a wider mode must not keep it while the new key goes in.
  if (mode == 0600 && ::fchmod(file.get(), 0600) != 0) {
    return failed(errno);
  }
  // write may accept only part of the text, so the loop drops what was written and retries with
  // the rest.
  while (!text.empty()) {
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return failed(errno);
    }
    // A zero-byte write on non-empty text is treated as a failure so that the loop cannot spin
    // forever.
    if (written == 0) {
      return std::unexpected(io_error(path, "failed to write whole buffer"));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // Releasing first keeps the destructor from closing the descriptor again, and close's own
  // failure is still reported.
  if (::close(file.release()) != 0) {
    return failed(errno);
  }
  return {};
}

}  // namespace zorvat
