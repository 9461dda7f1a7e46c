/*
 * Checks how Filter::parse reads a comma-separated directive list and which levels then pass for
 * two event targets. Each expected string has three positions, showing d, i and w when that level
 * passes and '-' when it does not. A directive is a bare level for all targets, a target alone, or
 * target=level, and the more specific target directive decides for events under it. One bad piece
 * rejects the whole text, and most_verbose gives the loosest level any directive allows, or none.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace zorvat::log {
namespace {

constexpr std::string_view worker = pkcs11_worker_target;
constexpr std::string_view ws = ws_target;

using testing::passing_levels;

// "zorvat_qes_helper=warn" covers both targets, while "zorvat_qes_helper::server=debug" reaches
// only ws, so ws sits under server. In "warn,warn=info" the second piece names a target called
// warn, which matches neither event target.
TEST(LogFilter, DirectivesDecidePerTarget) {
  const struct {
    std::string_view text;
    std::string_view worker;
    std::string_view ws;
  } cases[] = {
      {"info", "-iw", "-iw"},
      {"DeBuG", "diw", "diw"},
      {"info,zorvat_qes_helper::pkcs11_worker=debug", "diw", "-iw"},
      {",,warn,,", "--w", "--w"},
      {"off", "---", "---"},
      {"debug,zorvat_qes_helper=warn", "--w", "--w"},
      {"zorvat_qes_helper=warn,zorvat_qes_helper::server=debug", "--w", "diw"},
      {"zorvat_qes_helper::server::ws", "---", "diw"},  // a target alone enables every level
      {"loud", "---", "---"},                           // valid, but no event has such a target
      {"warn,warn=info", "--w", "--w"},
      {"info,info", "-iw", "-iw"},
      {"", "---", "---"},  // no directives at all: nothing is written
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.text);
    ASSERT_TRUE(filter) << c.text;
    EXPECT_EQ(passing_levels(*filter, worker), c.worker) << c.text;
    EXPECT_EQ(passing_levels(*filter, ws), c.ws) << c.text;
  }
}

// Rejected pieces: an unknown level name, a stray character, leading whitespace, an empty or '*'
// target, an empty level, and two '=' signs.
TEST(LogFilter, OneInvalidPieceInvalidatesTheWholeValue) {
  for (const std::string_view text : {"warn,zorvat_qes_helper=verbose", "!debug", " info", "=info", "info,*=debug",
                                      "zorvat_qes_helper=", "a=b=c"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

// "loud" is a target alone and enables every level, hence Trace; "off" and the empty text allow
// nothing, so there is no level to report.
TEST(LogFilter, MostVerboseLevelBoundsTheFrameworkBridge) {
  EXPECT_EQ(Filter::parse("info")->most_verbose(), Level::Info);
  EXPECT_EQ(Filter::parse("warn,zorvat_qes_helper::pkcs11_worker=debug")->most_verbose(), Level::Debug);
  EXPECT_EQ(Filter::parse("loud")->most_verbose(), Level::Trace);
  EXPECT_EQ(Filter::parse("off")->most_verbose(), std::nullopt);
  EXPECT_EQ(Filter::parse("")->most_verbose(), std::nullopt);
}

}  // namespace
}  // namespace zorvat::log
