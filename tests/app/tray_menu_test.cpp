/*
 * Tests the tray that build_tray sets up on a FakeShell, with a real AuditLog kept in a temporary
 * folder. The tests cover the item's layout, quitting with and without a writable audit log,
 * revealing the log, and ignoring unknown menu ids. SetUp opens the log, writes a HelperStarted
 * entry, builds the tray and installs a run handler that records each exit request's code. Each
 * test then drives the menu directly through choose_in_tray and checks the audit file, the
 * captured log lines, the exit requests and the stop count.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "app/app_context.h"
#include "signing/rfc3339.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/soft_limit.h"
#include "support/temp_dir.h"

namespace zorvat {
namespace {

using testing::FakeShell;

// Gives the file's final line without its trailing newline. For "a\nb\n" the newline is dropped,
// rfind finds the one after "a" and "b" is returned; with no newline at all rfind gives npos, npos
// + 1 wraps to 0 and the whole text is returned.
std::string last_line(const std::filesystem::path& file) {
  std::string text = testing::read_file(file);
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text.substr(text.rfind('\n') + 1);
}

class TrayMenu : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = AuditLog::open(folder_.path(), AUDIT_MAX_BYTES, AUDIT_MAX_AGE_DAYS, AUDIT_MAX_FILES);
    ASSERT_TRUE(opened);
    audit_ = *opened;
    // The file is not empty before any test runs, so the write-failure test can cap growth at the
    // size the file already has.
    ASSERT_TRUE(audit_->write({.ts = now_rfc3339(), .action = AuditAction::HelperStarted, .success = true}));
    ASSERT_TRUE(build_tray(shell_, audit_));
    shell_.set_setup_hook({});
    // No loop turns in the fake shell: run only installs the handler that sees the exit requests.
    shell_.run([this](shell::Shell&, shell::RunEvent& event) {
      if (const auto* request = std::get_if<shell::ExitRequested>(&event)) {
        exit_requests_.push_back(request->code());
      }
    });
  }

  testing::TempDir folder_;
  std::shared_ptr<AuditLog> audit_;
  FakeShell shell_;
  std::vector<std::optional<int>> exit_requests_;
};

TEST_F(TrayMenu, TheItemAndItsMenuReadTopToBottom) {
  const auto trays = shell_.trays();
  ASSERT_EQ(trays.size(), 1U);
  EXPECT_EQ(trays[0].id, "main-tray");
  EXPECT_EQ(trays[0].tooltip, "Zorvat İmza Aracı");
  const auto& menu = trays[0].menu;
  // Four entries but three items: position 1 must be a separator, and the loop below pairs
  // positions 0, 2 and 3 with the expected rows; the label row is the only disabled one.
  ASSERT_EQ(menu.size(), 4U);
  const struct {
    std::string id, text;
    bool enabled;
  } items[] = {{"label", "Zorvat İmza Aracı", false}, {"logs", "Loglar", true}, {"quit", "Çıkış", true}};
  EXPECT_TRUE(std::holds_alternative<shell::MenuSeparator>(menu[1]));
  for (const auto& [position, expected] : {std::pair{0, items[0]}, std::pair{2, items[1]}, std::pair{3, items[2]}}) {
    const auto* item = std::get_if<shell::MenuItem>(&menu[position]);
    ASSERT_NE(item, nullptr) << position;
    EXPECT_EQ(item->id, expected.id);
    EXPECT_EQ(item->text, expected.text);
    EXPECT_EQ(item->enabled, expected.enabled) << expected.id;
  }
}

TEST_F(TrayMenu, QuitRecordsHelperStoppedAndExitsWithZero) {
  const testing::LogCapture log;
  shell_.choose_in_tray("quit");
  const std::string line = last_line(audit_->path());
  EXPECT_TRUE(line.starts_with(R"({"ts":")")) << line;
  // The timestamp is not compared, only the line's fixed start and end around it.
  EXPECT_TRUE(line.ends_with(R"(","action":"helper_stopped","success":true})")) << line;
  EXPECT_EQ(exit_requests_, std::vector<std::optional<int>>{0});
  EXPECT_EQ(shell_.stops(), 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO quit requested via tray menu"});
}

TEST_F(TrayMenu, QuitStillExitsWithZeroWhenTheAuditLogCannotBeWritten) {
  const testing::LogCapture log;
  // The current size becomes the file size cap, so any appended audit line exceeds it and the
  // write fails with "File too large".
  const auto size = std::filesystem::file_size(audit_->path());
  {
    // Past the file size limit the kernel refuses the write even to root.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    const testing::SoftLimitGuard full{RLIMIT_FSIZE, static_cast<rlim_t>(size)};
    shell_.choose_in_tray("quit");
    std::signal(SIGXFSZ, old_handler);
  }
  // The failed audit write is logged as an error, yet the exit request is still 0 and the loop
  // still stops once.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO quit requested via tray menu",
                             "ERROR audit log write on quit: audit log IO failed at " + audit_->path().string() +
                                 ": File too large",
                         }));
  EXPECT_EQ(exit_requests_, std::vector<std::optional<int>>{0});
  EXPECT_EQ(shell_.stops(), 1);
}

TEST_F(TrayMenu, LogsRevealsTheAuditLogEachTime) {
  const testing::LogCapture log;
  shell_.choose_in_tray("logs");
  shell_.choose_in_tray("logs");
  const auto expected = folder_.path() / "audit.log";
  // Each of the two choices reveals the same path, folder/audit.log, and logs it quoted; revealing
  // never requests an exit.
  EXPECT_EQ(shell_.revealed(), (std::vector<std::filesystem::path>{expected, expected}));
  const std::string line = "INFO opening audit log location: \"" + expected.string() + "\"";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
  EXPECT_TRUE(exit_requests_.empty());
}

TEST_F(TrayMenu, AnyOtherIdChangesNothing) {
  const testing::LogCapture log;
  const std::string before = testing::read_file(audit_->path());
  using namespace std::string_view_literals;
  // Near misses of real ids: a trailing blank, other letter cases, a trailing newline, a prefix,
  // the empty id and "quit" followed by a NUL, which the sv literal keeps, length 5. None may
  // change the audit file, reveal anything, request an exit or log.
  const std::string_view ids[] = {"label", "quit ", "Quit", "QUIT", "logs\n", "Logs", "qui", "", "quit\0"sv};
  for (const std::string_view id : ids) {
    shell_.choose_in_tray(id);
  }
  EXPECT_EQ(testing::read_file(audit_->path()), before);
  EXPECT_TRUE(shell_.revealed().empty());
  EXPECT_TRUE(exit_requests_.empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace zorvat
