#include "server/request_handling.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "server/reply_writer.h"
#include "support/run_awaitable.h"
#include "util/base64.h"

namespace zorvat {
namespace {

// A handler that answers from a script and remembers what it was asked.
class ScriptedHandler final : public Handler {
public:
  std::optional<HandlerResult<std::vector<CertificateInfo>>> certs;
  std::optional<HandlerResult<Bytes>> signature;
  std::vector<std::pair<Bytes, std::string>> sign_calls;
  int list_calls = 0;

  asio::awaitable<HandlerResult<std::vector<CertificateInfo>>> list_certs() override {
    ++list_calls;
    co_return certs.value();
  }
  asio::awaitable<HandlerResult<Bytes>> sign(Digest digest, std::string cert_thumbprint) override {
    sign_calls.emplace_back(Bytes(digest.begin(), digest.end()), std::string(cert_thumbprint));
    co_return signature.value();
  }
  std::string_view version() const override { return "0.1.0"; }
};

std::string reply(Handler& handler, std::string_view text) {
  const Response response = testing::run_awaitable(handle_request(handler, text));
  return write_reply(response).value();
}

const std::string digest_b64 = base64_encode(Bytes(32, 0xab));

std::string sign_request(std::string_view data, std::string_view thumbprint = "aa") {
  return R"({"action":"sign","id":"s1","data":")" + std::string(data) + R"(","cert_thumbprint":")" +
         std::string(thumbprint) + R"("})";
}

TEST(RequestHandling, PingAnswersWithTheVersion) {
  ScriptedHandler handler;
  EXPECT_EQ(reply(handler, R"({"action":"ping","id":"p"})"), R"({"id":"p","ok":true,"version":"0.1.0"})");
}

TEST(RequestHandling, UndecodableTextIsABadRequestWithAnEmptyId) {
  ScriptedHandler handler;
  for (const std::string_view text : {"", "nope", R"({"action":"ping","id":"1"} {})", R"({"action":"x","id":"9"})"}) {
    EXPECT_EQ(reply(handler, text), R"({"id":"","ok":false,"error":"BAD_REQUEST"})") << text;
  }
}

TEST(RequestHandling, ListingPassesTheCertificatesOnInOrder) {
  ScriptedHandler handler;
  handler.certs = std::vector<CertificateInfo>{{"t1", "s1", "i1", "f1", "u1", "d1"}, {"t2", "s2", "i2", "f2", "u2", "d2"}};
  EXPECT_EQ(reply(handler, R"({"action":"list-certs","id":"l"})"),
            R"({"id":"l","ok":true,"certs":[)"
            R"({"thumbprint":"t1","subject":"s1","issuer":"i1","valid_from":"f1","valid_to":"u1","der":"d1"},)"
            R"({"thumbprint":"t2","subject":"s2","issuer":"i2","valid_from":"f2","valid_to":"u2","der":"d2"}]})");

  handler.certs = std::vector<CertificateInfo>{};
  EXPECT_EQ(reply(handler, R"({"action":"list-certs","id":"l"})"), R"({"id":"l","ok":true,"certs":[]})");
}

TEST(RequestHandling, HandlerFailuresBecomeTheirWireCodeOnly) {
  const struct {
    ErrorCode error;
    std::string_view code;
  } cases[] = {
      {ErrorCode::user_cancelled(), "USER_CANCELLED"},
      {ErrorCode::pin_blocked(), "PIN_BLOCKED"},
      {ErrorCode::token_not_found(), "TOKEN_NOT_FOUND"},
      {ErrorCode::helper_error("worker gone"), "HELPER_ERROR"},
      {ErrorCode::bad_request("no such certificate"), "BAD_REQUEST"},
  };
  for (const auto& c : cases) {
    ScriptedHandler handler;
    handler.certs = std::unexpected(c.error);
    handler.signature = std::unexpected(c.error);
    const std::string expected_list = R"({"id":"l","ok":false,"error":")" + std::string(c.code) + R"("})";
    const std::string expected_sign = R"({"id":"s1","ok":false,"error":")" + std::string(c.code) + R"("})";
    EXPECT_EQ(reply(handler, R"({"action":"list-certs","id":"l"})"), expected_list);
    EXPECT_EQ(reply(handler, sign_request(digest_b64)), expected_sign);
  }
}

TEST(RequestHandling, SignPassesDigestAndThumbprintAsReceived) {
  ScriptedHandler handler;
  handler.signature = Bytes{'s', 'i', 'g'};
  EXPECT_EQ(reply(handler, sign_request(digest_b64, "ABCDEF")), R"({"id":"s1","ok":true,"signature":"c2ln"})");
  ASSERT_EQ(handler.sign_calls.size(), 1u);
  EXPECT_EQ(handler.sign_calls[0].first, Bytes(32, 0xab));
  EXPECT_EQ(handler.sign_calls[0].second, "ABCDEF");
}

TEST(RequestHandling, SignRefusesDataThatIsNotBase64OfThirtyTwoBytes) {
  std::string nonzero_pad_bits = digest_b64;
  nonzero_pad_bits[42] = 't';  // 0xab -> 'q' carries zero pad bits; 't' does not
  std::string url_safe = base64_encode(Bytes(32, 0xfb));
  for (char& c : url_safe) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  const std::string cases[] = {
      digest_b64.substr(0, 43),               // padding missing
      digest_b64.substr(0, 20) + "\\n" + digest_b64.substr(20),  // a JSON-escaped line break
      nonzero_pad_bits,
      url_safe,
      base64_encode(Bytes(31, 1)),
      base64_encode(Bytes(33, 1)),
      "",
  };
  for (const auto& data : cases) {
    ScriptedHandler handler;
    EXPECT_EQ(reply(handler, sign_request(data)), R"({"id":"s1","ok":false,"error":"BAD_REQUEST"})") << data;
    EXPECT_TRUE(handler.sign_calls.empty());
  }
}

}  // namespace
}  // namespace zorvat
