#include "log/filter.h"

#include <gtest/gtest.h>

#include <string>

#include "app/logging.h"

namespace zorvat::log {
namespace {

constexpr std::string_view worker = pkcs11_worker_target;
constexpr std::string_view ws = ws_target;

// Which of DEBUG, INFO, WARN pass for a target, as "diw" with '-' for a blocked level.
std::string passing(const Filter& filter, std::string_view target) {
  std::string out;
  out += filter.enabled(Level::Debug, target) ? 'd' : '-';
  out += filter.enabled(Level::Info, target) ? 'i' : '-';
  out += filter.enabled(Level::Warn, target) ? 'w' : '-';
  return out;
}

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
    EXPECT_EQ(passing(*filter, worker), c.worker) << c.text;
    EXPECT_EQ(passing(*filter, ws), c.ws) << c.text;
  }
}

TEST(LogFilter, OneInvalidPieceInvalidatesTheWholeValue) {
  for (const std::string_view text : {"warn,zorvat_qes_helper=verbose", "!debug", " info", "=info", "info,*=debug",
                                      "zorvat_qes_helper=", "a=b=c"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
}

TEST(LogFilter, MostVerboseLevelBoundsTheFrameworkBridge) {
  EXPECT_EQ(Filter::parse("info")->most_verbose(), Level::Info);
  EXPECT_EQ(Filter::parse("warn,zorvat_qes_helper::pkcs11_worker=debug")->most_verbose(), Level::Debug);
  EXPECT_EQ(Filter::parse("loud")->most_verbose(), Level::Trace);
  EXPECT_EQ(Filter::parse("off")->most_verbose(), std::nullopt);
  EXPECT_EQ(Filter::parse("")->most_verbose(), std::nullopt);
}

TEST(LogSettings, EnvironmentValues) {
  const struct {
    const char* no_color;
    const char* filter;
    bool colour;
    std::string_view worker;
  } cases[] = {
      {nullptr, nullptr, true, "-iw"},
      {"", "debug", true, "diw"},
      {"1", "warn,zorvat_qes_helper=verbose", false, "-iw"},  // invalid: default "info"
      {"\xff", "\xff", true, "-iw"},                           // not UTF-8: as if unset
      {"1", "", false, "---"},
  };
  for (const auto& c : cases) {
    const LogSettings settings = log_settings_from(c.no_color, c.filter);
    EXPECT_EQ(settings.colour, c.colour);
    EXPECT_EQ(passing(settings.filter, worker), c.worker) << (c.filter ? c.filter : "(unset)");
  }
}

TEST(LogSettingsDeathTest, InstallingTwiceEndsTheProgram) {
  EXPECT_EXIT(
      {
        init_logging();
        init_logging();
      },
      ::testing::ExitedWithCode(101), "^Unable to install global subscriber\n$");
}

}  // namespace
}  // namespace zorvat::log
