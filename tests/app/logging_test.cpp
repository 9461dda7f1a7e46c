/*
 * Checks how the logging settings read the colour switch and the filter text, and checks that a
 * second global install ends the program.
 */
#include "app/logging.h"

#include <gtest/gtest.h>

#include <string_view>

#include "support/log_capture.h"

namespace zorvat {
namespace {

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
    EXPECT_EQ(testing::passing_levels(settings.filter, log::pkcs11_worker_target), c.worker) << (c.filter ? c.filter : "(unset)");
  }
}

TEST(LogSettingsDeathTest, InstallingTwiceEndsTheProgram) {
  // Runs in a child process, which must exit with code 101 and print exactly that line on standard
  // error.
  EXPECT_EXIT(
      {
        init_logging();
        init_logging();
      },
      ::testing::ExitedWithCode(101), "^Unable to install global subscriber\n$");
}

}  // namespace
}  // namespace zorvat
