#include "server/request_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvat {
namespace {

// The decoded request in one comparable line, or "undecodable".
std::string summary(std::string_view text) {
  const auto request = decode_request(text);
  if (!request) {
    return "undecodable";
  }
  if (const auto* ping = std::get_if<Request::Ping>(&request->variant)) {
    return "ping id=" + ping->id;
  }
  if (const auto* list = std::get_if<Request::ListCerts>(&request->variant)) {
    return "list-certs id=" + list->id;
  }
  const auto& sign = std::get<Request::Sign>(request->variant);
  return "sign id=" + sign.id + " data=" + sign.data + " thumbprint=" + sign.cert_thumbprint;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RequestDecoder, AcceptsTheThreeRequests) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {R"({"action":"ping","id":"1"})", "ping id=1"},
      {R"({"action":"list-certs","id":""})", "list-certs id="},
      {R"({"action":"sign","id":"7","data":"AA==","cert_thumbprint":"AB"})", "sign id=7 data=AA== thumbprint=AB"},
      // "action" last, after the fields
      {R"({"id":"7","data":"d","cert_thumbprint":"t","action":"sign"})", "sign id=7 data=d thumbprint=t"},
      // texts are unescaped
      {R"({"action":"ping","id":"\u0041\/é"})", "ping id=A/é"},
      {R"({"action":"p\u0069ng","i\u0064":"x"})", "ping id=x"},
      // fields of other variants and unknown members are ignored, whatever their value
      {R"({"action":"ping","id":"1","data":5,"cert_thumbprint":null,"x":{"y":[1,2,{"z":true}]}})", "ping id=1"},
      {R"({"action":"ping","id":"1","data":"a","data":"b","n":-1.5e999})", "ping id=1"},
      // white space around the value
      {" \t\r\n{\"action\":\"ping\",\"id\":\"1\"} \n\r\t", "ping id=1"},
      // the array form: the action, then the variant's fields in order
      {R"(["ping","1"])", "ping id=1"},
      {R"(["list-certs","2"])", "list-certs id=2"},
      {R"(["sign","3","d","t"])", "sign id=3 data=d thumbprint=t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(c.text), c.expected) << c.text;
  }
}

TEST(RequestDecoder, RefusesEverythingElse) {
  const std::string cases[] = {
      "",
      "   ",
      "not json",
      R"("ping")",
      "42",
      "null",
      "true",
      R"({})",
      R"({"id":"1"})",
      R"({"action":"Ping","id":"1"})",
      R"({"action":"list_certs","id":"1"})",
      R"({"action":"ping ","id":"1"})",
      R"({"action":"unknown","id":"1"})",
      R"({"action":5,"id":"1"})",
      R"({"action":"ping","action":"ping","id":"1"})",
      R"({"action":"ping"})",
      R"({"action":"ping","id":1})",
      R"({"action":"ping","id":null})",
      R"({"action":"ping","id":["1"]})",
      R"({"action":"ping","id":"1","id":"1"})",
      R"({"action":"sign","id":"1","data":"d"})",
      R"({"action":"sign","id":"1","data":"d","cert_thumbprint":7})",
      R"({"action":"sign","id":"1","data":"d","data":"d","cert_thumbprint":"t"})",
      R"({"action":"ping","id":"1"}{"action":"ping","id":"2"})",
      R"({"action":"ping","id":"1"} x)",
      R"({"action":"ping","id":"1",})",
      R"({"action":"ping","id":"1"/*c*/})",
      R"({"action":"ping","id":"1","x":[})",
      "{\"action\":\"ping\",\"id\":\"\xff\"}",
      R"([])",
      R"(["ping"])",
      R"(["ping","1","2"])",
      R"(["sign","1","d"])",
      R"(["ping",1])",
      R"(["PING","1"])",
      R"([["ping","1"]])",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(summary(text), "undecodable") << text;
  }
}

TEST(RequestDecoder, NestingLimitCountsTheRequestAsLevelOne) {
  // 1 (the object) + 126 arrays = 127 levels: accepted; one more level is refused.
  const std::string at_limit = R"({"action":"ping","id":"1","x":)" + nested_arrays(126) + "}";
  const std::string over_limit = R"({"action":"ping","id":"1","x":)" + nested_arrays(127) + "}";
  EXPECT_TRUE(decode_request(at_limit));
  EXPECT_FALSE(decode_request(over_limit));
  EXPECT_FALSE(decode_request(nested_arrays(100000)));
}

}  // namespace
}  // namespace zorvat
