/*
 * Checks the exact bytes server_frame returns: the header for text payloads at each length
 * boundary, and a close frame built from close_payload's code and reason.
 */
#include "server/ws_frame.h"

#include <gtest/gtest.h>

namespace zorvat {
namespace {

// The header is 2 bytes for sizes up to 125, 4 bytes from 126 to 65535, and 10 bytes from 65536.
TEST(ServerFrame, HeaderCarriesTheShortestLengthForm) {
  const struct {
    std::size_t payload_size;
    std::string_view header;
  } cases[] = {
      {0, std::string_view("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string_view("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string_view("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    const std::string payload(c.payload_size, 'x');
    EXPECT_EQ(server_frame(FrameOpcode::Text, payload), std::string(c.header) + payload) << c.payload_size;
  }
}

TEST(ServerFrame, CloseFrameCarriesCodeThenReason) {
  EXPECT_EQ(server_frame(FrameOpcode::Close, close_payload(1003, "no")), "\x88\x04\x03\xebno");
}

}  // namespace
}  // namespace zorvat
