#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/error.h"
#include "pkcs11/loader.h"
#include "server/handler.h"
#include "shell/shell.h"
#include "signing/audit_log.h"
#include "signing/pin_dialog.h"
#include "signing/pkcs11_worker.h"

namespace zorvat {

// The token's display label by vendor, for an issuer that names no organisation or common name;
// indexed by TokenVendor.
inline constexpr std::array<std::string_view, 6> TOKEN_LABELS{
    "AKİS / AYYILDIZ USB Token", "E-Tuğra USB Token", "TürkTrust USB Token",
    "E-Güven USB Token",         "EGM-SM USB Token",  "USB Token",
};

// The signing core behind the server: listings and signatures through the worker thread, the PIN
// through the helper's window, every step in the audit log. Keeps no state between requests and is
// shared by every connection without a lock of its own.
class HandlerImpl final : public Handler {
public:
  HandlerImpl(WorkerHandle worker, shell::Shell& app, std::shared_ptr<AuditLog> audit,
              std::chrono::steady_clock::duration pin_limit = std::chrono::seconds(PIN_WAIT_SECS));

  [[nodiscard]] boost::asio::awaitable<HandlerResult<std::vector<CertificateInfo>>> list_certs() override;
  [[nodiscard]] boost::asio::awaitable<HandlerResult<Bytes>> sign(Digest digest,
                                                                  std::string cert_thumbprint) override;
  [[nodiscard]] std::string_view version() const override;

private:
  WorkerHandle worker_;
  shell::Shell& app_;
  std::shared_ptr<AuditLog> audit_;
  std::chrono::steady_clock::duration pin_limit_;
};

[[nodiscard]] ErrorCode map_worker_error(const Pkcs11Error& error);

// Writes the record; a failure is logged and the request goes on.
void write_audit(AuditLog& audit, const AuditRecord& record);

// The value of the first comma-separated part of `dn` that begins with `key`, trimmed; none when no
// part begins with it or that part's value is empty.
[[nodiscard]] std::optional<std::string_view> dn_attribute(std::string_view dn, std::string_view key);

// True for the empty text too.
[[nodiscard]] bool is_all_ascii_digits(std::string_view text);

// The label the PIN window shows: the issuer's organisation, else its common name, followed by
// " (NES USB Token)"; else the vendor's entry of TOKEN_LABELS.
[[nodiscard]] std::string token_label(std::string_view issuer, TokenVendor vendor);

}  // namespace zorvat
