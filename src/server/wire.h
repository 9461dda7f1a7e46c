#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvat {

// One request of a page, decoded from one WebSocket text message.
struct Request {
  struct Ping {
    std::string id;
  };
  struct ListCerts {
    std::string id;
  };
  struct Sign {
    std::string id;
    std::string data;             // base64 of the digest, checked before the handler sees it
    std::string cert_thumbprint;  // passed on exactly as received
  };

  std::variant<Ping, ListCerts, Sign> variant;
};

// One element of a listing; six texts written in this order under these keys.
struct CertificateInfo {
  std::string thumbprint;
  std::string subject;
  std::string issuer;
  std::string valid_from;
  std::string valid_to;
  std::string der;

  bool operator==(const CertificateInfo&) const = default;
};

// The outcome of a failed handler operation. The message of HelperError and BadRequest stays in
// the helper: only the wire text is sent.
struct ErrorCode {
  enum class Kind : std::uint8_t { UserCancelled, PinBlocked, TokenNotFound, HelperError, BadRequest };

  Kind kind;
  std::string message;

  static ErrorCode user_cancelled() { return {Kind::UserCancelled, {}}; }
  static ErrorCode pin_blocked() { return {Kind::PinBlocked, {}}; }
  static ErrorCode token_not_found() { return {Kind::TokenNotFound, {}}; }
  static ErrorCode helper_error(std::string message) { return {Kind::HelperError, std::move(message)}; }
  static ErrorCode bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
};

// "USER_CANCELLED", "PIN_BLOCKED", "TOKEN_NOT_FOUND", "HELPER_ERROR", "BAD_REQUEST".
[[nodiscard]] std::string_view wire_text(ErrorCode::Kind kind);

namespace payload {
struct Version {
  std::string version;
};
struct Certs {
  std::vector<CertificateInfo> certs;
};
struct Signature {
  std::string signature;  // standard base64 with padding
};
struct Empty {};
}  // namespace payload

using ResponsePayload = std::variant<payload::Version, payload::Certs, payload::Signature, payload::Empty>;

// One reply: either ok with a Version, Certs or Signature payload and no error, or not ok with the
// Empty payload and the error's wire text.
struct Response {
  std::string id;
  bool ok = false;
  ResponsePayload payload;
  std::optional<std::string> error;

  static Response success(std::string id, ResponsePayload payload) {
    return {std::move(id), true, std::move(payload), std::nullopt};
  }
  static Response failure(std::string id, ErrorCode::Kind kind) {
    return {std::move(id), false, payload::Empty{}, std::string(wire_text(kind))};
  }
};

using Digest = std::array<std::uint8_t, 32>;

}  // namespace zorvat
