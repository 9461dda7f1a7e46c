#include "server/reply_writer.h"

#include <gtest/gtest.h>

namespace zorvat {
namespace {

std::string written(const Response& response) {
  auto text = write_reply(response);
  EXPECT_TRUE(text) << text.error();
  return text.value_or("");
}

TEST(ReplyWriter, WritesEachKindOfReplyExactly) {
  const CertificateInfo cert{"ab", "CN=Ayşe", "CN=CA", "2024-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "MA=="};
  const struct {
    Response response;
    std::string_view text;
  } cases[] = {
      {Response::failure("", ErrorCode::Kind::BadRequest), R"({"id":"","ok":false,"error":"BAD_REQUEST"})"},
      {Response::success("1", payload::Version{"0.1.0"}), R"({"id":"1","ok":true,"version":"0.1.0"})"},
      {Response::success("2", payload::Certs{}), R"({"id":"2","ok":true,"certs":[]})"},
      {Response::success("3", payload::Certs{{cert, cert}}),
       R"({"id":"3","ok":true,"certs":[)"
       R"({"thumbprint":"ab","subject":"CN=Ayşe","issuer":"CN=CA","valid_from":"2024-01-01T00:00:00Z","valid_to":"2026-01-01T00:00:00Z","der":"MA=="},)"
       R"({"thumbprint":"ab","subject":"CN=Ayşe","issuer":"CN=CA","valid_from":"2024-01-01T00:00:00Z","valid_to":"2026-01-01T00:00:00Z","der":"MA=="}]})"},
      {Response::success("4", payload::Signature{"c2ln"}), R"({"id":"4","ok":true,"signature":"c2ln"})"},
      {Response::failure("5", ErrorCode::Kind::UserCancelled), R"({"id":"5","ok":false,"error":"USER_CANCELLED"})"},
      {Response::failure("6", ErrorCode::Kind::PinBlocked), R"({"id":"6","ok":false,"error":"PIN_BLOCKED"})"},
      {Response::failure("7", ErrorCode::Kind::TokenNotFound), R"({"id":"7","ok":false,"error":"TOKEN_NOT_FOUND"})"},
      {Response::failure("8", ErrorCode::Kind::HelperError), R"({"id":"8","ok":false,"error":"HELPER_ERROR"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.response), c.text);
  }
}

TEST(ReplyWriter, EscapesOnlyWhatJsonRequires) {
  std::string id = "q\" b\\ s/ \b\t\n\f\r \x01\x1f \x7f é ";
  id += '\0';
  EXPECT_EQ(written(Response::success(id, payload::Version{"v"})),
            "{\"id\":\"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f é \\u0000\",\"ok\":true,\"version\":\"v\"}");
}

TEST(ReplyWriter, RefusesTextThatIsNotUtf8) {
  const auto text = write_reply(Response::success("\xc3", payload::Version{"v"}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "text is not valid UTF-8");
}

}  // namespace
}  // namespace zorvat
