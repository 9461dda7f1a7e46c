#include "helper_desktop.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "support/run_command.h"

namespace zorvat::bench {

// The list is walked in order, so when several programs are missing only the first is named, e.g.
// "Xvfb (package xvfb)".
std::string missing_desktop_program() {
  constexpr struct {
    std::string_view program;
    std::string_view package;
  } needed[] = {{"Xvfb", "xvfb"},           {"metacity", "metacity"},  {"xprop", "x11-utils"},
                {"dbus-daemon", "dbus"},    {"xdotool", "xdotool"},    {"import", "imagemagick"},
                {"softhsm2-util", "softhsm2"}, {"pkcs11-tool", "opensc"}, {"openssl", "openssl"}};
  for (const auto& [program, package] : needed) {
    if (!testing::on_path(program)) {
      return std::string(program) + " (package " + std::string(package) + ")";
    }
  }
  return {};
}

HelperDesktop::HelperDesktop() {
  const auto& home = home_.path();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  // Owner-only, as a session's runtime folder is.
  std::filesystem::create_directory(home / "runtime");
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  // The helper's diagnostic log at its default filter, without colour, so its lines can be read.
  ::unsetenv("ZORVAT_LOG");
  ::setenv("NO_COLOR", "1", 1);

  session_ = std::make_unique<testing::DesktopSession>();
  error_ = session_->error();
  if (!error_.empty()) {
    return;
  }
  stand_ins_ = std::make_unique<testing::DesktopStandIns>(session_->bus.address());
  error_ = stand_ins_->error();
}

}  // namespace zorvat::bench
