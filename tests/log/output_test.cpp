/*
 * Checks log output: the level helpers and write print through the installed output, and a capture
 * keeps each printed line together with its target. A test that installs its own output removes it
 * before its stream goes away.
 */
#include "log/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "support/log_capture.h"

namespace zorvat::log {
namespace {

using ::testing::MatchesRegex;

TEST(LogOutput, PlainLineForm) {
  testing::LogCapture capture;
  info(helper_target, "zorvat-qes-helper starting");
  warn(ws_target, "x {}", 1);
  error(ws_target, "e");
  debug(ws_target, "d");
  trace(ws_target, "t");
  const auto printed = capture.printed();
  ASSERT_EQ(printed.size(), 5u);
  // A line is a UTC timestamp with six fractional digits and Z, then a space, the level
  // right-aligned to five characters, and the message.
  const std::string stamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z)";
  EXPECT_THAT(printed[0], MatchesRegex(stamp + "  INFO zorvat-qes-helper starting\n"));
  EXPECT_THAT(printed[1], MatchesRegex(stamp + "  WARN x 1\n"));
  EXPECT_THAT(printed[2], MatchesRegex(stamp + " ERROR e\n"));
  EXPECT_THAT(printed[3], MatchesRegex(stamp + " DEBUG d\n"));
  EXPECT_THAT(printed[4], MatchesRegex(stamp + " TRACE t\n"));
  EXPECT_EQ(capture.entries()[1].target, ws_target);
}

TEST(LogOutput, ColouredLineDimsTheTimeAndColoursTheLevel) {
  std::ostringstream stream;
  install_output(*Filter::parse("trace"), true, std::make_shared<spdlog::sinks::ostream_sink_mt>(stream));
  const struct {
    Level level;
    std::string_view coloured;
  } cases[] = {
      {Level::Trace, "\x1b\\[35mTRACE"}, {Level::Debug, "\x1b\\[34mDEBUG"}, {Level::Info, "\x1b\\[32m INFO"},
      {Level::Warn, "\x1b\\[33m WARN"},  {Level::Error, "\x1b\\[31mERROR"},
  };
  for (const auto& c : cases) {
    stream.str("");
    write(c.level, helper_target, "m");
    // The level's padding sits inside its colour, after the escape code, so INFO and WARN start
    // with a space there.
    EXPECT_THAT(stream.str(), MatchesRegex("\x1b\\[2m[0-9T:.-]{26}Z\x1b\\[0m " + std::string(c.coloured) +
                                           "\x1b\\[0m m\n"));
  }
  // The sink writes into a local stream, so it is removed before that stream is destroyed.
  remove_output();
}

TEST(LogOutput, FilterAppliesPerTarget) {
  testing::LogCapture capture("info,zorvat_qes_helper::pkcs11_worker=debug");
  debug(pkcs11_worker_target, "worker detail");
  debug(ws_target, "ws detail");
  info(ws_target, "ws info");
  // The worker target is lifted to debug, while the info default still drops debug from the ws
  // target.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"DEBUG worker detail", "INFO ws info"}));
}

}  // namespace
}  // namespace zorvat::log
