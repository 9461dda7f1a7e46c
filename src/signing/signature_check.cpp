/*
 * Verifies a signature against a DER certificate's public key through OpenSSL's EVP interface,
 * accepting only RSA keys with PKCS#1 v1.5 padding and SHA-256 as the declared digest.
 */
#include "signing/signature_check.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "server/openssl_handles.h"

namespace zorvat {
namespace {

using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpensslFree<&EVP_PKEY_CTX_free>>;

}  // namespace

bool signature_matches_certificate(ByteView certificate, const Digest& digest, ByteView signature) {
  // d2i_X509 advances the pointer it is given, so it gets a copy rather than the view's own data
  // pointer.
  const unsigned char* der = certificate.data();
  const X509Ptr parsed(d2i_X509(nullptr, &der, static_cast<long>(certificate.size())));
  EVP_PKEY* key = parsed ? X509_get0_pubkey(parsed.get()) : nullptr;
  const EvpPkeyCtxPtr context(key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
  // Each step runs only if the one before it succeeded. Declaring SHA-256 as the signature digest
  // makes the check compare against the DigestInfo-wrapped digest rather than the raw bytes.
  const bool verified = context && EVP_PKEY_base_id(key) == EVP_PKEY_RSA &&
                        EVP_PKEY_verify_init(context.get()) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
                        EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(),
                                        digest.size()) == 1;
  // A refusal leaves its reasons in this thread's queue; they belong to nobody.
  ERR_clear_error();
  return verified;
}

}  // namespace zorvat
