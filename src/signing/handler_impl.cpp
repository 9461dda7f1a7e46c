/*
 * Serves the page's signing requests using the PKCS#11 worker, the PIN dialog and the audit log.
 * list_certs asks the worker and converts each record for the page. sign looks the certificate up
 * again by thumbprint, asks for the PIN in a window labelled after the issuer or the token vendor,
 * has the worker sign, and checks the signature against the certificate before giving it back.
 * Audit records go through write_audit, which only logs its failures, so an audit problem does not
 * fail a request. map_worker_error turns worker errors into the page's error codes.
 */
#include "signing/handler_impl.h"

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "signing/rfc3339.h"
#include "signing/signature_check.h"
#include "util/app_version.h"
#include "util/base64.h"
#include "util/overloaded.h"
#include "util/white_space.h"

namespace zorvat {
namespace {

constexpr auto target = log::handler_impl_target;

// Builds a record stamped with the current time. demand_id stays empty, and an error kind is
// stored as its wire text.
AuditRecord record(AuditAction action, bool success, std::optional<std::string> thumbprint = std::nullopt,
                   std::optional<ErrorCode::Kind> error = std::nullopt) {
  return {.ts = now_rfc3339(),
          .action = action,
          .cert_thumbprint = std::move(thumbprint),
          .success = success,
          .error = error ? std::optional<std::string>(wire_text(*error)) : std::nullopt};
}

// Moves the text fields out of `cert`, leaving them empty, and encodes the DER bytes as base64.
// Callers pass records they no longer need.
CertificateInfo certificate_info(CertRecord& cert) {
  return {.thumbprint = std::move(cert.thumbprint),
          .subject = std::move(cert.subject),
          .issuer = std::move(cert.issuer),
          .valid_from = std::move(cert.valid_from),
          .valid_to = std::move(cert.valid_to),
          .der = base64_encode(cert.der)};
}

}  // namespace

HandlerImpl::HandlerImpl(WorkerHandle worker, shell::Shell& app, std::shared_ptr<AuditLog> audit,
                         std::chrono::steady_clock::duration pin_limit)
    : worker_(std::move(worker)), app_(app), audit_(std::move(audit)), pin_limit_(pin_limit) {}

boost::asio::awaitable<HandlerResult<std::vector<CertificateInfo>>> HandlerImpl::list_certs() {
  log::debug(target, "list_certs request");
  auto listing = co_await worker_.list_certs();
  if (!listing) {
    ErrorCode code = map_worker_error(listing.error());
    write_audit(*audit_, record(AuditAction::ListCerts, false, std::nullopt, code.kind));
    co_return std::unexpected(std::move(code));
  }
  write_audit(*audit_, record(AuditAction::ListCerts, true));
  std::vector<CertificateInfo> certs;
  certs.reserve(listing->size());
  for (CertRecord& cert : *listing) {
    certs.push_back(certificate_info(cert));
  }
  co_return certs;
}

boost::asio::awaitable<HandlerResult<Bytes>> HandlerImpl::sign(Digest digest, std::string cert_thumbprint) {
  log::debug(target, "sign request for cert {}", cert_thumbprint);
  // The certificate is found in a fresh listing by the page's thumbprint. A failure to list it or
  // to find it returns before any audit record is written.
  auto listing = co_await worker_.list_certs();
  if (!listing) {
    co_return std::unexpected(map_worker_error(listing.error()));
  }
  const auto found = std::ranges::find(*listing, cert_thumbprint, &CertRecord::thumbprint);
  if (found == listing->end()) {
    co_return std::unexpected(ErrorCode::helper_error("cert not found: " + cert_thumbprint));
  }
  const CertRecord chosen = std::move(*found);
  listing->clear();

  const auto vendor = co_await worker_.token_vendor();
  if (!vendor) {
    co_return std::unexpected(map_worker_error(vendor.error()));
  }
  // Written before the window exists, so it stands even when the window cannot be built.
  write_audit(*audit_, record(AuditAction::PinPromptShown, true, chosen.thumbprint));

  const std::string label = token_label(chosen.issuer, *vendor);
  auto answer = co_await ask_pin(app_, label, chosen.subject, pin_limit_);
  // An error here is the dialog itself failing and is not audited. An empty answer is audited as a
  // cancellation and returned as user_cancelled.
  if (!answer) {
    log::error(target, "PIN dialog returned error: {}", debug(answer.error()));
    co_return std::unexpected(ErrorCode::helper_error("PIN dialog: " + display(answer.error())));
  }
  if (!*answer) {
    write_audit(*audit_, record(AuditAction::PinPromptCancelled, false, chosen.thumbprint,
                                ErrorCode::Kind::UserCancelled));
    co_return std::unexpected(ErrorCode::user_cancelled());
  }
  PinText pin = std::move(**answer);
  // Only the PIN's length and whether it is all digits are logged, not its text.
  log::info(target, "PIN received: length={}, all_ascii_digits={}", pin.size(), is_all_ascii_digits(pin.view()));

  auto signature = co_await worker_.sign(chosen, std::move(pin), digest);
  if (!signature) {
    ErrorCode code = map_worker_error(signature.error());
    write_audit(*audit_, record(AuditAction::Sign, false, chosen.thumbprint, code.kind));
    co_return std::unexpected(std::move(code));
  }
  // The signer signs with the token's first private key, which need not be the chosen
  // certificate's: a signature that the page's certificate does not verify must not reach it.
  if (!signature_matches_certificate(chosen.der, digest, *signature)) {
    log::warn(target, "signature does not match certificate {}", chosen.thumbprint);
    write_audit(*audit_, record(AuditAction::Sign, false, chosen.thumbprint, ErrorCode::Kind::HelperError));
    co_return std::unexpected(ErrorCode::helper_error("signature does not match certificate " + chosen.thumbprint));
  }
  write_audit(*audit_, record(AuditAction::Sign, true, chosen.thumbprint));
  co_return std::move(*signature);
}

std::string_view HandlerImpl::version() const { return APP_VERSION; }

// A missing module or token maps to token_not_found and a failed login to pin_blocked. Session,
// lookup and parse failures become helper_error, carrying the worker error's text.
ErrorCode map_worker_error(const Pkcs11Error& error) {
  return std::visit(
      Overloaded{
          [](const Pkcs11Error::ModuleLoad&) { return ErrorCode::token_not_found(); },
          [](const Pkcs11Error::NoToken&) { return ErrorCode::token_not_found(); },
          [&](const Pkcs11Error::Session&) { return ErrorCode::helper_error(to_string(error)); },
          [&](const Pkcs11Error::CertNotFound&) { return ErrorCode::helper_error(to_string(error)); },
          [&](const Pkcs11Error::KeyNotFound&) { return ErrorCode::helper_error(to_string(error)); },
          [&](const Pkcs11Error::DerParse&) { return ErrorCode::helper_error(to_string(error)); },
          [](const Pkcs11Error::LoginFailed&) { return ErrorCode::pin_blocked(); },
          [](const Pkcs11Error::PinRequired&) { return ErrorCode::bad_request("PIN_REQUIRED"); },
          [](const Pkcs11Error::WorkerUnavailable&) { return ErrorCode::helper_error("pkcs11-worker dead"); },
      },
      error.value);
}

void write_audit(AuditLog& audit, const AuditRecord& record) {
  if (auto written = audit.write(record); !written) {
    log::warn(target, "audit log write failed: {}", to_string(written.error()));
  }
}

// Finds the first comma-separated part that starts with `key`, such as "O=", and gives its trimmed
// value; an empty value or no match gives nothing. Example: "CN=Root, O=Example CA" with "O="
// gives "Example CA", and "OU=x" is not matched by "O=".
std::optional<std::string_view> dn_attribute(std::string_view dn, std::string_view key) {
  // Commas are cut without regard to escapes: an escaped comma ends the value at its backslash.
  for (std::size_t start = 0;;) {
    const std::size_t comma = dn.find(',', start);
    // On the last part, comma is npos, so comma - start exceeds the remaining length and substr
    // takes the rest.
    const std::string_view part = trim_white_space(dn.substr(start, comma - start));
    if (part.starts_with(key)) {
      const std::string_view value = trim_white_space(part.substr(key.size()));
      return value.empty() ? std::nullopt : std::optional(value);
    }
    if (comma == std::string_view::npos) {
      return std::nullopt;
    }
    start = comma + 1;
  }
}

bool is_all_ascii_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The issuer's organization is preferred, then its common name, each with the token suffix. An
// issuer with neither falls back to the vendor's fixed label, indexed by the enum's value.
std::string token_label(std::string_view issuer, TokenVendor vendor) {
  auto named = dn_attribute(issuer, "O=");
  if (!named) {
    named = dn_attribute(issuer, "CN=");
  }
  if (named) {
    return std::string(*named) + " (NES USB Token)";
  }
  return std::string(TOKEN_LABELS[static_cast<std::size_t>(vendor)]);
}

}  // namespace zorvat
