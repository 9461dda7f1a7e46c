#pragma once

#include <memory>
#include <string>

#include "helper/desktop_bus.h"
#include "support/temp_dir.h"

namespace zorvat::bench {

// What the helper meets on a person's desktop, made private to one benchmark run: a fresh home
// folder (HOME and the XDG folders below it, removed with the object), an X display with a window
// manager, a session bus with a panel's tray watcher and a file manager on it. The environment
// points at them while the object lives, so the helper started from here uses them and nothing of
// the user's.
class HelperDesktop {
public:
  HelperDesktop();
  HelperDesktop(const HelperDesktop&) = delete;
  HelperDesktop& operator=(const HelperDesktop&) = delete;

  // Why the desktop could not be made; empty once it stands.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const testing::TempDir& home() const { return home_; }
  [[nodiscard]] testing::DesktopStandIns& stand_ins() { return *stand_ins_; }

private:
  testing::TempDir home_;
  std::string error_;
  std::unique_ptr<testing::DesktopSession> session_;
  std::unique_ptr<testing::DesktopStandIns> stand_ins_;
};

// The first of the programs the desktop needs that is not on PATH, with its Debian package; empty
// when all are there. Besides the desktop's own, those that drive its windows and make the token.
[[nodiscard]] std::string missing_desktop_program();

}  // namespace zorvat::bench
