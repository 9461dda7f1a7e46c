#pragma once

// The certificates that a token shows without login, read through its PKCS#11 module.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/binding.h"
#include "pkcs11/error.h"
#include "util/bytes.h"

namespace zorvat {

// One listed certificate. Owns all its texts and bytes.
struct CertRecord {
  std::string thumbprint;  // SHA-256 of `der`, 64 lower-case hex digits
  std::string subject;     // dn_text of the subject
  std::string issuer;      // dn_text of the issuer
  std::string valid_from;  // notBefore, "YYYY-MM-DDTHH:MM:SSZ"
  std::string valid_to;    // notAfter, same form
  Bytes der;               // CKA_VALUE exactly as the module returned it
  std::uint64_t slot;      // CK_SLOT_ID where it was found
  std::uint64_t handle;    // CK_OBJECT_HANDLE, valid only within the listing's session

  bool operator==(const CertRecord&) const = default;
};

// Every certificate object that a read-only session without login finds, on every slot that
// holds a token, in the order the module gives slots and objects; nothing filtered, sorted or
// merged. Fails only when the slot list cannot be read (Session) or no slot holds a token
// (NoToken); a slot or object that fails is skipped with its warning. Every session it opens is
// closed before it returns. Runs on the pkcs11-worker thread.
[[nodiscard]] std::expected<std::vector<CertRecord>, Pkcs11Error> list_certificates(
    const std::shared_ptr<const pkcs11::Module>& module);

// The record of one certificate object's value; none, after the warning "skipping unparseable
// certificate on slot {}: {}", when the value is not exactly one acceptable DER certificate.
[[nodiscard]] std::optional<CertRecord> parse_certificate(ByteView value, std::uint64_t slot, std::uint64_t handle);

}  // namespace zorvat
