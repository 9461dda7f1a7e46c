/*
 * Makes real certificates signed by OpenSSL, and OpenSSL SHA-256 hex digests, for tests to compare
 * against. make_certificate fills an X509 from a CertificateSpec, signs it with one P-256 key kept
 * for the whole process, and returns the DER. Each OpenSSL step goes through check, which throws
 * std::runtime_error naming the step, and unique_ptr with Deleter frees the objects on every path,
 * thrown ones included.
 */
#include "openssl_certificate.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "util/hex.h"

namespace zorvat::testing {
namespace {

// Turns a free function into a stateless unique_ptr deleter type.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;

void check(bool ok, const char* step) {
  if (!ok) {
    throw std::runtime_error(std::string("OpenSSL failed: ") + step);
  }
}

void fill_name(X509_NAME* name, const std::vector<NameEntry>& entries) {
  for (const auto& entry : entries) {
    // A second argument of 1 makes OBJ_txt2obj accept only the dotted numeric form.
    const ObjectPtr object(OBJ_txt2obj(entry.oid.c_str(), 1));
    check(object != nullptr, "OBJ_txt2obj");
    // A set value of -1 adds the entry to the previous RDN, making it multi-valued; 0 starts a new
    // RDN. A position of -1 appends at the end.
    check(X509_NAME_add_entry_by_OBJ(name, object.get(), entry.type,
                                     reinterpret_cast<const unsigned char*>(entry.value.data()),
                                     static_cast<int>(entry.value.size()), -1, entry.joins_previous ? -1 : 0) == 1,
          "X509_NAME_add_entry_by_OBJ");
  }
}

// Generated once: signing keys take time and the tests only need some key.
EVP_PKEY* signing_key() {
  // A static local is built once, even across threads; if generation fails the pointer stays null
  // and each later call throws again.
  static const KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key.get();
}

}  // namespace

Bytes make_certificate(const CertificateSpec& spec) {
  const X509Ptr certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), spec.serial) == 1, "serial");
  check(ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), spec.not_before.c_str()) == 1, "notBefore");
  check(ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), spec.not_after.c_str()) == 1, "notAfter");
  fill_name(X509_get_subject_name(certificate.get()), spec.subject);
  fill_name(X509_get_issuer_name(certificate.get()), spec.issuer);
  // The certificate carries the public half of the key that signs it, whatever the issuer name
  // says.
  check(X509_set_pubkey(certificate.get(), signing_key()) == 1, "X509_set_pubkey");
  check(X509_sign(certificate.get(), signing_key(), EVP_sha256()) > 0, "X509_sign");
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer; it is copied out and then released with
  // OPENSSL_free.
  const int length = i2d_X509(certificate.get(), &der);
  check(length > 0, "i2d_X509");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::string openssl_sha256_hex(ByteView bytes) {
  // EVP_MAX_MD_SIZE holds any digest; for SHA-256, `length` comes back as 32, so the hex text is
  // 64 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1, "EVP_Digest");
  return hex_lower(ByteView(digest, length));
}

}  // namespace zorvat::testing
