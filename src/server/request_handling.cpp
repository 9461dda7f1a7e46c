/*
 * Decodes one message, dispatches it on the request variant to the handler, and wraps the outcome
 * in a Response. Once decoding succeeds, every reply carries the request's id.
 */
#include "server/request_handling.h"

#include <algorithm>
#include <optional>

#include "server/request_decoder.h"
#include "util/base64.h"

namespace zorvat {
namespace {

// Decoding must succeed and give exactly Digest's size in bytes. Any other length gives no digest,
// so the request becomes BAD_REQUEST before the handler is called.
std::optional<Digest> decode_digest(std::string_view data) {
  const auto bytes = base64_decode(data);
  if (!bytes || bytes->size() != Digest{}.size()) {
    return std::nullopt;
  }
  Digest digest;
  std::ranges::copy(*bytes, digest.begin());
  return digest;
}

}  // namespace

asio::awaitable<Response> handle_request(Handler& handler, std::string_view text) {
  std::optional<Request> request = decode_request(text);
  if (!request) {
    co_return Response::failure("", ErrorCode::Kind::BadRequest);
  }

  // ping is answered from the handler's version text without waiting; copying it into a
  // std::string lets the payload own the text.
  if (auto* ping = std::get_if<Request::Ping>(&request->variant)) {
    co_return Response::success(std::move(ping->id), payload::Version{std::string(handler.version())});
  }

  if (auto* list = std::get_if<Request::ListCerts>(&request->variant)) {
    auto certs = co_await handler.list_certs();
    if (!certs) {
      co_return Response::failure(std::move(list->id), certs.error().kind);
    }
    co_return Response::success(std::move(list->id), payload::Certs{std::move(*certs)});
  }

  // decode_request builds only the Ping, ListCerts and Sign variants, so once the first two are
  // ruled out the variant holds Sign and std::get finds it.
  auto& sign = std::get<Request::Sign>(request->variant);
  const std::optional<Digest> digest = decode_digest(sign.data);
  if (!digest) {
    co_return Response::failure(std::move(sign.id), ErrorCode::Kind::BadRequest);
  }
  // The thumbprint goes in as a copy that sign() may hold across its waits, and the signature
  // bytes come back base64 encoded.
  auto signature = co_await handler.sign(*digest, sign.cert_thumbprint);
  if (!signature) {
    co_return Response::failure(std::move(sign.id), signature.error().kind);
  }
  co_return Response::success(std::move(sign.id), payload::Signature{base64_encode(*signature)});
}

}  // namespace zorvat
