/*
 * Checks that GLib's structured records pass through the app's log filter under their own domain.
 * With "warn,WebKit=debug", WebKit's debug record is kept as DEBUG. Gtk's debug and message
 * records are dropped, its warning shows as WARN and its critical as ERROR, and each entry carries
 * its GLib domain as target.
 */
#include "shell/gtk/log_bridge.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace zorvat::shell {
namespace {

// GLib takes one writer per process, so the bridge is installed once here for every case.
TEST(LogBridge, FrameworkRecordsGoThroughTheSameFilterUnderTheirDomain) {
  testing::LogCapture capture("warn,WebKit=debug");
  install_log_bridge(log::Level::Debug);

  g_log_structured("WebKit", G_LOG_LEVEL_DEBUG, "MESSAGE", "web process started");
  g_log_structured("Gtk", G_LOG_LEVEL_DEBUG, "MESSAGE", "gtk detail");
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "gtk warning");
  g_log_structured("Gtk", G_LOG_LEVEL_CRITICAL, "MESSAGE", "gtk critical");
  // A message-level record is dropped as well, so for the Gtk domain it ranks below warn.
  g_log_structured("Gtk", G_LOG_LEVEL_MESSAGE, "MESSAGE", "gtk message");

  const auto entries = capture.entries();
  ASSERT_EQ(capture.lines(), (std::vector<std::string>{"DEBUG web process started", "WARN gtk warning",
                                                       "ERROR gtk critical"}));
  EXPECT_EQ(entries[0].target, "WebKit");
  EXPECT_EQ(entries[1].target, "Gtk");
}

}  // namespace
}  // namespace zorvat::shell
