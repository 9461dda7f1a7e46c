#include "server/tls_identity.h"

#include <openssl/core_names.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <ctime>

#include "server/pem.h"
#include "support/temp_dir.h"
#include "util/openssl.h"

namespace zorvat {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

mode_t file_mode(const std::filesystem::path& path) {
  struct stat status{};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

timespec modification_time(const std::filesystem::path& path) {
  struct stat status{};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

Bytes decode_pem(const std::string& text) {
  std::string_view rest = text;
  auto section = next_pem_section(rest);
  EXPECT_TRUE(section && *section);
  return section && *section ? (*section)->der : Bytes{};
}

X509Ptr parse_certificate(const Bytes& der) {
  const unsigned char* at = der.data();
  X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  EXPECT_TRUE(cert);
  EXPECT_EQ(at, der.data() + der.size());
  return cert;
}

std::string text_of(const ASN1_STRING* string) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)), static_cast<std::size_t>(ASN1_STRING_length(string))};
}

void expect_localhost_name(const X509_NAME* name) {
  ASSERT_EQ(X509_NAME_entry_count(name), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
  EXPECT_EQ(text_of(value), "localhost");
}

// Every line ends in a line feed and no base64 line is longer than 64 characters; only the last
// one is shorter.
void expect_pem_layout(const std::string& text, std::string_view label) {
  ASSERT_TRUE(text.ends_with('\n'));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), fmt::format("-----BEGIN {}-----", label));
  EXPECT_EQ(lines.back(), fmt::format("-----END {}-----", label));
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), 64u);
  }
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);
}

TEST(TlsIdentity, FirstStartWritesTheLocalhostIdentity) {
  const TempDir dir;
  const std::time_t before = std::time(nullptr);
  const auto material = load_or_create_cert(dir.path());
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(material) << to_string(material.error());

  EXPECT_EQ(read_file(dir / "cert.pem"), material->cert_pem);
  EXPECT_EQ(read_file(dir / "key.pem"), material->key_pem);
  EXPECT_EQ(decode_pem(material->cert_pem), material->cert_der);
  EXPECT_EQ(decode_pem(material->key_pem), material->key_der);
  expect_pem_layout(material->cert_pem, "CERTIFICATE");
  expect_pem_layout(material->key_pem, "PRIVATE KEY");
  EXPECT_EQ(file_mode(dir / "key.pem"), 0600u);
  EXPECT_EQ(file_mode(dir / "cert.pem"), 0666u & ~current_umask());
  EXPECT_EQ(material->key_der.size(), 138u);

  const X509Ptr cert = parse_certificate(material->cert_der);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  expect_localhost_name(X509_get_subject_name(cert.get()));
  expect_localhost_name(X509_get_issuer_name(cert.get()));
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  ASSERT_NE(public_key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_EC);
  std::array<char, 32> curve{};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(public_key, OSSL_PKEY_PARAM_GROUP_NAME, curve.data(), curve.size(), nullptr), 1);
  EXPECT_STREQ(curve.data(), "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), public_key), 1);

  // The serial is the first 20 bytes of the SHA-256 of the uncompressed point, top bit cleared.
  std::array<unsigned char, 65> point{};
  std::size_t point_size = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(public_key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                            point.size(), &point_size),
            1);
  ASSERT_EQ(point_size, 65u);
  EXPECT_EQ(point[0], 0x04);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(point.data(), point.size(), digest.data());
  digest[0] &= 0x7f;
  BignumPtr expected_serial(BN_bin2bn(digest.data(), 20, nullptr));
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  EXPECT_EQ(BN_cmp(serial.get(), expected_serial.get()), 0);
  EXPECT_LE(BN_num_bytes(serial.get()), 20);
  EXPECT_EQ(BN_is_negative(serial.get()), 0);

  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(seconds, 0);
  std::time_t just_before = before - 1;
  std::time_t end = after;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &just_before), 1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &end), -1);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert.get())), V_ASN1_UTCTIME);

  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  X509_EXTENSION* extension = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)));
  ASSERT_TRUE(names);
  ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 3);
  int type = 0;
  const auto* dns = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(text_of(dns), "localhost");
  const auto* ipv4 = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), 1), &type));
  EXPECT_EQ(type, GEN_IPADD);
  EXPECT_EQ(text_of(ipv4), std::string_view("\x7f\0\0\x01", 4));
  const auto* ipv6 = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), 2), &type));
  EXPECT_EQ(type, GEN_IPADD);
  EXPECT_EQ(text_of(ipv6), std::string(15, '\0') + '\x01');

  // The key is the certificate's and loads as PKCS#8.
  const unsigned char* key_at = material->key_der.data();
  Pkcs8Ptr pkcs8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_at, static_cast<long>(material->key_der.size())));
  ASSERT_TRUE(pkcs8);
  EvpPkeyPtr key(EVP_PKCS82PKEY(pkcs8.get()));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST(TlsIdentity, SecondStartLoadsWithoutRewriting) {
  const TempDir dir;
  const auto first = load_or_create_cert(dir.path());
  ASSERT_TRUE(first);
  const timespec long_ago{1'000'000'000, 0};
  const std::array<timespec, 2> times{long_ago, long_ago};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "cert.pem").c_str(), times.data(), 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "key.pem").c_str(), times.data(), 0), 0);

  const auto second = load_or_create_cert(dir.path());
  ASSERT_TRUE(second) << to_string(second.error());
  EXPECT_EQ(second->cert_pem, first->cert_pem);
  EXPECT_EQ(second->key_pem, first->key_pem);
  EXPECT_EQ(second->cert_der, first->cert_der);
  EXPECT_EQ(second->key_der, first->key_der);
  for (const char* name : {"cert.pem", "key.pem"}) {
    EXPECT_EQ(modification_time(dir / name).tv_sec, long_ago.tv_sec) << name;
  }
}

TEST(TlsIdentity, EitherFileMissingRegeneratesBoth) {
  for (const char* missing : {"cert.pem", "key.pem"}) {
    const TempDir dir;
    const auto first = load_or_create_cert(dir.path());
    ASSERT_TRUE(first);
    std::filesystem::remove(dir / missing);

    const auto second = load_or_create_cert(dir.path());
    ASSERT_TRUE(second) << to_string(second.error());
    EXPECT_NE(second->cert_der, first->cert_der) << missing;
    EXPECT_NE(second->key_der, first->key_der) << missing;
    EXPECT_EQ(read_file(dir / "cert.pem"), second->cert_pem) << missing;
    EXPECT_EQ(read_file(dir / "key.pem"), second->key_pem) << missing;
  }
}

TEST(TlsIdentity, DanglingLinkCountsAsMissing) {
  const TempDir dir;
  std::filesystem::create_symlink(dir / "nowhere", dir / "cert.pem");
  write_file(dir / "key.pem", "not even PEM");
  const auto material = load_or_create_cert(dir.path());
  ASSERT_TRUE(material) << to_string(material.error());
  EXPECT_EQ(read_file(dir / "nowhere"), material->cert_pem);
}

constexpr std::string_view foo_certificate = "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n";
constexpr std::string_view bar_certificate = "-----BEGIN CERTIFICATE-----\nYmFy\n-----END CERTIFICATE-----\n";
constexpr std::string_view baz_key = "-----BEGIN PRIVATE KEY-----\nYmF6\n-----END PRIVATE KEY-----\n";

TEST(TlsIdentity, LoadingTakesTheFirstSectionOfEachKind) {
  const TempDir dir;
  const std::string cert_pem = fmt::format("{}{}{}", baz_key, foo_certificate, bar_certificate);
  const std::string key_pem =
      fmt::format("-----BEGIN EC PRIVATE KEY-----\nZWM=\n-----END EC PRIVATE KEY-----\n{}{}", baz_key, foo_certificate);
  write_file(dir / "cert.pem", cert_pem);
  write_file(dir / "key.pem", key_pem);

  const auto material = load_or_create_cert(dir.path());
  ASSERT_TRUE(material) << to_string(material.error());
  EXPECT_EQ(as_text(material->cert_der), "foo");
  EXPECT_EQ(as_text(material->key_der), "baz");
  EXPECT_EQ(material->cert_pem, cert_pem);
  EXPECT_EQ(material->key_pem, key_pem);
}

TEST(TlsIdentity, UnusableFilesFailWithTheFileAndTheCause) {
  const TempDir dir;
  const std::string cert_path = (dir / "cert.pem").string();
  const std::string key_path = (dir / "key.pem").string();
  const struct {
    std::string_view cert_pem;
    std::string_view key_pem;
    std::string error;
  } cases[] = {
      {"", baz_key, "invalid PEM in " + cert_path},
      {baz_key, baz_key, "invalid PEM in " + cert_path},
      {foo_certificate, "-----BEGIN EC PRIVATE KEY-----\nZWM=\n-----END EC PRIVATE KEY-----\n",
       "invalid PEM in " + key_path},
      {foo_certificate, "-----BEGIN RSA PRIVATE KEY-----\ncnNh\n-----END RSA PRIVATE KEY-----\n",
       "invalid PEM in " + key_path},
      {foo_certificate, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nZW5j\n-----END ENCRYPTED PRIVATE KEY-----\n",
       "invalid PEM in " + key_path},
      {"-----BEGIN CERTIFICATE-----\nZm9v\n", baz_key,
       "certificate file IO failed at " + cert_path + R"(: section end "-----END CERTIFICATE-----" missing)"},
      {foo_certificate, "-----BEGIN PRIVATE KEY-----\n%%%%\n-----END PRIVATE KEY-----\n",
       "certificate file IO failed at " + key_path + ": base64 decode error in PRIVATE KEY section"},
      {"\xff\xfe-----BEGIN CERTIFICATE-----\n", baz_key,
       "certificate file IO failed at " + cert_path + ": stream did not contain valid UTF-8"},
      // Both files are read before either is examined.
      {"", "\xc0", "certificate file IO failed at " + key_path + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(dir / "cert.pem", c.cert_pem);
    write_file(dir / "key.pem", c.key_pem);
    const auto material = load_or_create_cert(dir.path());
    ASSERT_FALSE(material) << c.error;
    EXPECT_EQ(to_string(material.error()), c.error);
    EXPECT_EQ(read_file(dir / "cert.pem"), c.cert_pem) << "never repaired";
    EXPECT_EQ(read_file(dir / "key.pem"), c.key_pem) << "never repaired";
  }
}

TEST(TlsIdentity, UnreadableCertificateIsAnIoError) {
  const TempDir dir;
  std::filesystem::create_directory(dir / "cert.pem");
  write_file(dir / "key.pem", baz_key);
  const auto material = load_or_create_cert(dir.path());
  ASSERT_FALSE(material);
  EXPECT_EQ(to_string(material.error()), "certificate file IO failed at " + (dir / "cert.pem").string() + ": Is a directory");
}

TEST(TlsIdentity, FolderWithoutRoomFailsOnCertificateAndWritesNoKey) {
  const TempDir dir;
  const auto missing = dir / "missing";
  const auto material = load_or_create_cert(missing);
  ASSERT_FALSE(material);
  EXPECT_EQ(to_string(material.error()),
            "certificate file IO failed at " + (missing / "cert.pem").string() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(missing / "key.pem"));
}

TEST(TlsIdentity, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
  const TlsError error{TlsError::InvalidPem{std::filesystem::path("/tmp/a\xff" "b/cert.pem")}};
  EXPECT_EQ(to_string(error), "invalid PEM in /tmp/a\uFFFDb/cert.pem");
  EXPECT_EQ(to_string(TlsError{TlsError::Generation{"key generation: out of entropy"}}),
            "certificate generation failed: key generation: out of entropy");
}

TEST(WritePemFile, RestrictsAnExistingKeyFileBeforeWriting) {
  const TempDir dir;
  const auto path = dir / "key.pem";
  write_file(path, "an older and much longer text than the new one");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  ASSERT_TRUE(write_pem_file(path, "new", 0600));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(file_mode(path), 0600u);
}

TEST(WritePemFile, KeepsTheModeOfAnExistingCertificate) {
  const TempDir dir;
  const auto path = dir / "cert.pem";
  write_file(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(write_pem_file(path, "new", 0666));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(file_mode(path), 0640u);
}

}  // namespace
}  // namespace zorvat
