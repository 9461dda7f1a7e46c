#include "pkcs11/certs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "log/log.h"
#include "pkcs11/certificate.h"
#include "pkcs11/dn_text.h"
#include "util/hex.h"
#include "util/openssl.h"

namespace zorvat {
namespace {

using Functions = CK_FUNCTION_LIST;

constexpr CK_ULONG FIND_BATCH = 10;

// Far beyond any real certificate (a few KiB, some tens with the largest keys), yet small enough to
// allocate: a module that claims a longer value is not believed.
constexpr CK_ULONG MAX_VALUE_LENGTH = 1 << 20;

// The buffer to hand to a PKCS#11 call. A null buffer only asks for a length, so an empty one
// points at `spare` instead: the module must still answer for a buffer with room for nothing.
template <typename T>
T* buffer_of(std::vector<T>& items, T& spare) {
  return items.empty() ? &spare : items.data();
}

// The ids of the slots that hold a token. The list may grow between the count and the read (a
// token plugged in meanwhile), so the read is repeated with the count the module last reported.
std::expected<std::vector<CK_SLOT_ID>, pkcs11::Error> slots_with_token(const pkcs11::Module& module) {
  CK_ULONG count = 0;
  if (auto counted = pkcs11::call<&Functions::C_GetSlotList>(module, CK_TRUE, nullptr, &count); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  std::vector<CK_SLOT_ID> slots;
  CK_SLOT_ID spare = 0;
  while (true) {
    slots.assign(count, 0);
    auto read = pkcs11::call<&Functions::C_GetSlotList>(module, CK_TRUE, buffer_of(slots, spare), &count);
    if (read) {
      break;
    }
    if (read.error().rv() != CKR_BUFFER_TOO_SMALL) {
      return std::unexpected(std::move(read.error()));
    }
  }
  slots.resize(std::min<std::size_t>(count, slots.size()));
  return slots;
}

// The handles of every certificate object the session sees, in the module's order. The search is
// finished also when a batch fails, so the session is left without an active operation.
std::expected<std::vector<CK_OBJECT_HANDLE>, pkcs11::Error> find_certificates(const pkcs11::Session& session) {
  CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
  CK_ATTRIBUTE class_only{CKA_CLASS, &certificate_class, sizeof certificate_class};
  if (auto started = pkcs11::call<&Functions::C_FindObjectsInit>(session.module(), session.handle(), &class_only, 1);
      !started) {
    return std::unexpected(std::move(started.error()));
  }
  std::vector<CK_OBJECT_HANDLE> handles;
  std::expected<void, pkcs11::Error> outcome;
  while (true) {
    std::array<CK_OBJECT_HANDLE, FIND_BATCH> batch{};
    CK_ULONG count = 0;
    outcome =
        pkcs11::call<&Functions::C_FindObjects>(session.module(), session.handle(), batch.data(), FIND_BATCH, &count);
    if (!outcome) {
      break;
    }
    count = std::min(count, FIND_BATCH);
    handles.insert(handles.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(count));
    if (count < FIND_BATCH) {
      break;
    }
  }
  (void)pkcs11::call<&Functions::C_FindObjectsFinal>(session.module(), session.handle());
  if (!outcome) {
    return std::unexpected(std::move(outcome.error()));
  }
  return handles;
}

// A refusal that still fills the attribute's length the way the standard asks.
bool refused_with_length(const std::expected<void, pkcs11::Error>& result, std::initializer_list<CK_RV> accepted) {
  const auto rv = result.error().rv();
  return rv && std::ranges::find(accepted, *rv) != accepted.end();
}

// The CKA_VALUE of one object, in two passes: its length, then its bytes. None when the module
// reports no readable value (sensitive, absent or unavailable); the text of the failure when the
// read fails.
std::expected<std::optional<Bytes>, std::string> read_value(const pkcs11::Session& session, CK_OBJECT_HANDLE handle) {
  const auto get_value = [&](CK_ATTRIBUTE& attribute) {
    return pkcs11::call<&Functions::C_GetAttributeValue>(session.module(), session.handle(), handle, &attribute, 1);
  };
  CK_ATTRIBUTE probe{CKA_VALUE, nullptr, 0};
  auto probed = get_value(probe);
  if (!probed &&
      !refused_with_length(probed, {CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL})) {
    return std::unexpected(probed.error().text());
  }
  if (probe.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::optional<Bytes>{};
  }
  if (probe.ulValueLen > MAX_VALUE_LENGTH) {
    return std::unexpected(fmt::format("reported value length {} exceeds the {} bytes one certificate may take",
                                       probe.ulValueLen, MAX_VALUE_LENGTH));
  }
  Bytes value(probe.ulValueLen);
  std::uint8_t spare = 0;
  CK_ATTRIBUTE read{CKA_VALUE, buffer_of(value, spare), value.size()};
  auto done = get_value(read);
  if (!done && !refused_with_length(done, {CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID})) {
    return std::unexpected(done.error().text());
  }
  if (read.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::optional<Bytes>{};
  }
  // A module that claims more than it was given room for is held to the buffer.
  value.resize(std::min<std::size_t>(read.ulValueLen, value.size()));
  return std::optional<Bytes>{std::move(value)};
}

void list_slot(const std::shared_ptr<const pkcs11::Module>& module, CK_SLOT_ID slot, std::vector<CertRecord>& out) {
  log::debug(log::pkcs11_certs_target, "scanning slot {} for certificates", slot);
  auto session = pkcs11::Session::open(module, slot);
  if (!session) {
    log::warn(log::pkcs11_certs_target, "could not open session on slot {}: {}", slot, session.error().text());
    return;
  }
  const auto handles = find_certificates(*session);
  if (!handles) {
    log::warn(log::pkcs11_certs_target, "find_objects failed on slot {}: {}", slot, handles.error().text());
    return;
  }
  for (const CK_OBJECT_HANDLE handle : *handles) {
    const auto value = read_value(*session, handle);
    if (!value) {
      log::warn(log::pkcs11_certs_target, "get_attributes failed for handle {} on slot {}: {}", handle, slot,
                value.error());
      continue;
    }
    if (!*value) {
      log::warn(log::pkcs11_certs_target, "certificate handle {} on slot {} had no Value attribute", handle, slot);
      continue;
    }
    auto record = parse_certificate(**value, slot, handle);
    if (!record) {
      continue;
    }
    log::debug(log::pkcs11_certs_target, "found cert: subject={} thumbprint={}", record->subject, record->thumbprint);
    out.push_back(std::move(*record));
  }
}

}  // namespace

std::expected<std::vector<CertRecord>, Pkcs11Error> list_certificates(
    const std::shared_ptr<const pkcs11::Module>& module) {
  auto slots = slots_with_token(*module);
  if (!slots) {
    return std::unexpected(Pkcs11Error{Pkcs11Error::Session{std::move(slots.error())}});
  }
  if (slots->empty()) {
    return std::unexpected(Pkcs11Error{Pkcs11Error::NoToken{}});
  }
  std::vector<CertRecord> records;
  for (const CK_SLOT_ID slot : *slots) {
    list_slot(module, slot, records);
  }
  return records;
}

std::optional<CertRecord> parse_certificate(ByteView value, std::uint64_t slot, std::uint64_t handle) {
  const auto certificate = x509::decode_certificate(value);
  if (!certificate) {
    log::warn(log::pkcs11_certs_target, "skipping unparseable certificate on slot {}: {}", slot,
              der::to_string(certificate.error()));
    return std::nullopt;
  }
  return CertRecord{
      .thumbprint = hex_lower(sha256(value)),
      .subject = dn_text(certificate->subject),
      .issuer = dn_text(certificate->issuer),
      .valid_from = der::date_time_text(certificate->not_before),
      .valid_to = der::date_time_text(certificate->not_after),
      .der = Bytes(value.begin(), value.end()),
      .slot = slot,
      .handle = handle,
  };
}

}  // namespace zorvat
