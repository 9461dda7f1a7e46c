#include "server/origin.h"

#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <sstream>

#include "support/log_capture.h"

namespace zorvat {
namespace {

using Origins = std::vector<std::string_view>;

// An upgrade request's header block as a page sends it, with one Origin field per entry.
std::string upgrade_request(const Origins& origins) {
  std::string block = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n";
  for (const std::string_view origin : origins) {
    block += fmt::format("Origin: {}\r\n", origin);
  }
  return block + "\r\n";
}

TEST(CheckOrigin, AcceptsTheTableUpToAsciiCase) {
  for (const std::string_view origin : ALLOWED_ORIGINS) {
    EXPECT_FALSE(check_origin(upgrade_request({origin}))) << origin;
  }
  const testing::LogCapture log;
  for (const Origins& origins : {
           Origins{"https://APP.Zorvat.Example"},
           Origins{"HTTPS://app.zorvat.example"},
           Origins{"HTTP://LOCALHOST:5174"},
           Origins{"https://zorvat.example", "https://evil.example"},
       }) {
    EXPECT_FALSE(check_origin(upgrade_request(origins))) << origins.front();
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(CheckOrigin, RefusesEverythingElseWithTheOriginQuoted) {
  const struct {
    Origins origins;
    std::string_view shown;
  } cases[] = {
      {{"https://app.zorvat.example/"}, R"("https://app.zorvat.example/")"},
      {{"https://app.zorvat.example/imza"}, R"("https://app.zorvat.example/imza")"},
      {{"https://app.zorvat.example:443"}, R"("https://app.zorvat.example:443")"},
      {{"http://app.zorvat.example"}, R"("http://app.zorvat.example")"},
      {{"https://evil.zorvat.example"}, R"("https://evil.zorvat.example")"},
      {{"https://zorvat.example.evil.example"}, R"("https://zorvat.example.evil.example")"},
      {{"http://127.0.0.1:5174"}, R"("http://127.0.0.1:5174")"},
      {{"http://localhost:5173"}, R"("http://localhost:5173")"},
      {{"http://localhost"}, R"("http://localhost")"},
      // Spaces and tabs are ordinary bytes, also at the end of the value.
      {{"https://app .zorvat.example"}, R"("https://app .zorvat.example")"},
      {{"https://app.\tzorvat.example"}, R"("https://app.\tzorvat.example")"},
      {{"https://app.zorvat.example "}, R"("https://app.zorvat.example ")"},
      {{"https://app.zorvat.example\t"}, R"("https://app.zorvat.example\t")"},
      {{"https://app.zorvat.example  \t "}, R"("https://app.zorvat.example  \t ")"},
      {{"say \"hi\" \\ bye"}, R"("say \"hi\" \\ bye")"},
      {{"null"}, R"("null")"},
      {{}, R"("")"},
      {{""}, R"("")"},
      // A byte beyond ASCII makes the field count as missing.
      {{"https://app.zorvat.\xc3\xa9xample"}, R"("")"},
      {{"https://app.zorvat.example\x7f"}, R"("")"},
      {{std::string_view("https://app.zorvat.example\0", 27)}, R"("")"},
      {{"https://app.\x01zorvat.example"}, R"("")"},
      {{"https://app.zorvat.example\r"}, R"("")"},
      // Only the first field counts.
      {{"https://evil.example", "https://app.zorvat.example"}, R"("https://evil.example")"},
  };
  for (const auto& c : cases) {
    const testing::LogCapture log;
    const auto refusal = check_origin(upgrade_request(c.origins));
    ASSERT_TRUE(refusal) << c.shown;
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("WARN rejected WebSocket connection from origin: {}", c.shown)});
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].target, log::ws_target);
  }
}

TEST(CheckOrigin, RefusalIsTheStatusLineAnEmptyLineAndTheBody) {
  const testing::LogCapture log;
  const auto refusal = check_origin(upgrade_request({"https://evil.example"}));
  ASSERT_TRUE(refusal);
  std::ostringstream wire;
  wire << *refusal;
  EXPECT_EQ(wire.str(), "HTTP/1.1 403 Forbidden\r\n\r\nOrigin not allowed");
}

}  // namespace
}  // namespace zorvat
