#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/wire.h"
#include "util/bytes.h"

namespace zorvat {

namespace asio = boost::asio;

template <typename T>
using HandlerResult = std::expected<T, ErrorCode>;

// The request handler behind the server. One object is shared by every connection; its operations
// may run on any thread of the runtime and for several connections at once. Each asynchronous
// operation delivers exactly one result and reports failure as an ErrorCode, never by throwing.
class Handler {
public:
  virtual ~Handler() = default;

  [[nodiscard]] virtual asio::awaitable<HandlerResult<std::vector<CertificateInfo>>> list_certs() = 0;

  // Both arguments are the operation's own: it may hold them across long waits.
  [[nodiscard]] virtual asio::awaitable<HandlerResult<Bytes>> sign(Digest digest, std::string cert_thumbprint) = 0;

  // A text that lives as long as the program.
  [[nodiscard]] virtual std::string_view version() const = 0;
};

}  // namespace zorvat
