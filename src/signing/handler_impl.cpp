#include "signing/handler_impl.h"

#include "util/app_version.h"

namespace zorvat {

HandlerImpl::HandlerImpl(WorkerHandle worker, shell::Shell& app, std::shared_ptr<AuditLog> audit,
                         std::chrono::steady_clock::duration pin_limit)
    : worker_(std::move(worker)), app_(app), audit_(std::move(audit)), pin_limit_(pin_limit) {}

boost::asio::awaitable<HandlerResult<std::vector<CertificateInfo>>> HandlerImpl::list_certs() {
  co_return std::unexpected(ErrorCode::helper_error("not yet"));
}

boost::asio::awaitable<HandlerResult<Bytes>> HandlerImpl::sign(Digest, std::string) {
  co_return std::unexpected(ErrorCode::helper_error("not yet"));
}

std::string_view HandlerImpl::version() const { return APP_VERSION; }

ErrorCode map_worker_error(const Pkcs11Error&) { return ErrorCode::helper_error("not yet"); }

void write_audit(AuditLog&, const AuditRecord&) {}

std::optional<std::string_view> dn_attribute(std::string_view, std::string_view) { return std::nullopt; }

bool is_all_ascii_digits(std::string_view) { return false; }

std::string token_label(std::string_view, TokenVendor) { return {}; }

}  // namespace zorvat
