/*
 * Checks that percent_encode leaves only letters, digits and -._~ as they are and writes every
 * other byte, each UTF-8 byte, NUL and 0xFF included, as %XX in upper-case hex.
 */
#include "util/percent_encode.h"

#include <gtest/gtest.h>

namespace zorvat {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  const struct {
    std::string_view text;
    std::string_view encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b,c=d+e", "a%20b%2Cc%3Dd%2Be"},
      {"ğ", "%C4%9F"},
      {"İ", "%C4%B0"},
      {"<b>&\"'%/?#", "%3Cb%3E%26%22%27%25%2F%3F%23"},
      {std::string_view("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
  }
}

}  // namespace
}  // namespace zorvat
