#include "server/header_block.h"

#include <gtest/gtest.h>

namespace zorvat {
namespace {

constexpr std::string_view request_line = "GET / HTTP/1.1\r\n";

TEST(HeaderBlock, FieldValueIsTheBytesAsSent) {
  const struct {
    std::string_view fields;
    std::optional<std::string_view> origin;
  } cases[] = {
      {"Origin: https://a.example\r\n", "https://a.example"},
      {"origin:https://a.example\r\n", "https://a.example"},
      {"ORIGIN: \t https://a.example \t\r\n", "https://a.example \t"},
      {"Host: x\r\nOrigin: first\r\nOrigin: second\r\n", "first"},
      {"Origin:\r\n", ""},
      {"Origin:   \r\n", ""},
      // A folded line stays part of the value, line end included.
      {"Origin: https://a\r\n .example\r\nHost: x\r\n", "https://a\r\n .example"},
      {"Origin:\r\n\thttps://a.example\r\n", "\r\n\thttps://a.example"},
      {std::string_view("Origin: a\0b\r\n", 13), std::string_view("a\0b", 3)},
      // Not an origin field: a blank before the colon, another name, no colon, the request line.
      {"Origin : https://a.example\r\n", std::nullopt},
      {"X-Origin: https://a.example\r\n", std::nullopt},
      {"Origin\r\n", std::nullopt},
      {"Host: x\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string block = std::string(request_line) + std::string(c.fields) + "\r\n";
    EXPECT_EQ(raw_field_value(block, "origin"), c.origin) << c.fields;
  }
  EXPECT_EQ(raw_field_value("Origin: x /\r\n\r\n", "origin"), std::nullopt) << "the first line is the request line";
  EXPECT_EQ(raw_field_value("GET / HTTP/1.1\r\n\r\nOrigin: x\r\n\r\n", "origin"), std::nullopt)
      << "nothing after the empty line";
}

TEST(HeaderBlock, WithoutFieldDropsEveryFieldOfThatNameAndItsFoldedLines) {
  const std::string block = std::string(request_line) +
                            "Host: x\r\n"
                            "Origin: a\r\n"
                            " folded\r\n"
                            "Upgrade: websocket\r\n"
                            "oRIGIN:\t\x01\r\n"
                            "Origin-Like: kept\r\n"
                            "\r\n";
  EXPECT_EQ(without_field(block, "origin"),
            std::string(request_line) + "Host: x\r\nUpgrade: websocket\r\nOrigin-Like: kept\r\n\r\n");
  EXPECT_EQ(without_field(block, "accept"), block);
}

}  // namespace
}  // namespace zorvat
