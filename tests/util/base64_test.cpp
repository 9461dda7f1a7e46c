#include "util/base64.h"

#include <gtest/gtest.h>

namespace zorvat {
namespace {

TEST(Base64, EncodesWithPadding) {
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.bytes)), c.text);
    const auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(as_text(*decoded), c.bytes);
  }
}

TEST(Base64, RefusesAnythingNotCanonical) {
  for (const std::string_view text : {
           "Zg",        // padding missing
           "Zg=",       // padding short
           "Zg===",     // padding long
           "Zh==",      // non-zero pad bits
           "Zm9=",      // non-zero pad bits of a two-byte group
           "Zm 9v",     // white space
           "Zm9v\n",    // line break
           "-_8=",      // URL-safe symbols
           "Z===",      // a single symbol cannot carry a byte
           "Zg==Zg==",  // padding in the middle
           "=Zg=",      // padding first
           "Zm\x80v",   // non-ASCII
       }) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
}

TEST(Base64, DigestOfThirtyTwoBytesIsFortyFourCharacters) {
  const std::string digest(32, '\x01');
  const std::string text = base64_encode(as_bytes(digest));
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_NE(text[text.size() - 2], '=');
}

}  // namespace
}  // namespace zorvat
