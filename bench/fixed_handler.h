#pragma once

#include "server/handler.h"

namespace zorvat::bench {

// A handler that answers at once: a listing of five certificates shaped like those of a
// qualified-signature token (about 12 KB of reply), and no signature.
class FixedHandler final : public Handler {
public:
  FixedHandler();

  asio::awaitable<HandlerResult<std::vector<CertificateInfo>>> list_certs() override;
  asio::awaitable<HandlerResult<Bytes>> sign(Digest digest, std::string cert_thumbprint) override;
  [[nodiscard]] std::string_view version() const override { return "0.1.0"; }

private:
  std::vector<CertificateInfo> certs_;
};

}  // namespace zorvat::bench
