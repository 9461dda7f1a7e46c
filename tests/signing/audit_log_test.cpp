/*
 * Tests the JSON-lines audit log. It covers how each record is serialized onto one line and that
 * the file is 0600 before any record is written. It covers rotation at opening, when the first
 * record is too old or the file is over the size limit, and rotation after a write that takes the
 * file past the limit. It also covers how numbered generations shift, and how failed rotations,
 * reopenings and writes are reported without leaving half a record behind. Faults come from
 * process-wide settings: the umask and soft limits on open files and file size, set by guards that
 * restore them at the end of their scope.
 */
#include "signing/audit_log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "signing/rfc3339.h"
#include "support/soft_limit.h"
#include "support/temp_dir.h"

namespace zorvat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A fixed timestamp lets the expected lines be written out in full.
constexpr std::string_view TS = "2026-12-14T14:33:31.5Z";
// The default maximum as the size limit keeps the small files of most tests far from size
// rotation.
constexpr std::uint64_t NO_SIZE_LIMIT = AUDIT_MAX_BYTES;

// Sets a process-wide setting for one test and puts the old one back.
class UmaskGuard {
public:
  // umask returns the mask it replaces, and the destructor sets that mask back.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

private:
  mode_t old_;
};

using testing::SoftLimitGuard;

// Splits on '\n'. A final line without '\n' is still returned, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so the result compares directly with 0600.
  return st.st_mode & 07777;
}

AuditRecord started() {
  return {.ts = std::string(TS), .action = AuditAction::HelperStarted, .success = true};
}

AuditRecord signed_with(std::string thumbprint) {
  return {.ts = std::string(TS), .action = AuditAction::Sign, .cert_thumbprint = std::move(thumbprint), .success = true};
}

// Uses the default age limit. Only the size limit and the kept-generation count vary between
// tests.
std::shared_ptr<AuditLog> open_log(const fs::path& folder, std::uint64_t max_bytes = NO_SIZE_LIMIT,
                                   std::uint32_t max_files = AUDIT_MAX_FILES) {
  auto log = AuditLog::open(folder, max_bytes, AUDIT_MAX_AGE_DAYS, max_files);
  EXPECT_TRUE(log) << to_string(log.error());
  return log ? *log : nullptr;
}

// Returns the exact bytes one write adds to an empty log, trailing '\n' included. Other tests use
// this size to set limits that rotate on a chosen write.
std::string line_of(const AuditRecord& record) {
  testing::TempDir scratch;
  const auto log = open_log(scratch.path());
  EXPECT_TRUE(log->write(record));
  return testing::read_file(log->path());
}

// Keys always appear in the order ts, action, demand_id, cert_thumbprint, success, error. Optional
// fields that are not set are left out rather than written as null.
TEST(AuditLog, WritesEachRecordAsOneCompactLine) {
  const struct {
    AuditRecord record;
    std::string_view line;
  } cases[] = {
      {started(), R"({"ts":"2026-12-14T14:33:31.5Z","action":"helper_started","success":true})"},
      {{.ts = std::string(TS), .action = AuditAction::HelperStopped, .success = true},
       R"({"ts":"2026-12-14T14:33:31.5Z","action":"helper_stopped","success":true})"},
      {{.ts = std::string(TS), .action = AuditAction::ListCerts, .success = false, .error = "TOKEN_NOT_FOUND"},
       R"({"ts":"2026-12-14T14:33:31.5Z","action":"list_certs","success":false,"error":"TOKEN_NOT_FOUND"})"},
      {{.ts = std::string(TS), .action = AuditAction::PinPromptShown, .cert_thumbprint = "ab01", .success = true},
       R"({"ts":"2026-12-14T14:33:31.5Z","action":"pin_prompt_shown","cert_thumbprint":"ab01","success":true})"},
      {{.ts = std::string(TS),
        .action = AuditAction::PinPromptCancelled,
        .cert_thumbprint = "ab01",
        .success = false,
        .error = "USER_CANCELLED"},
       R"({"ts":"2026-12-14T14:33:31.5Z","action":"pin_prompt_cancelled","cert_thumbprint":"ab01","success":false,"error":"USER_CANCELLED"})"},
      {{.ts = std::string(TS), .action = AuditAction::Sign, .cert_thumbprint = "ab01", .success = false, .error = "PIN_BLOCKED"},
       R"({"ts":"2026-12-14T14:33:31.5Z","action":"sign","cert_thumbprint":"ab01","success":false,"error":"PIN_BLOCKED"})"},
      {{.ts = std::string(TS),
        .action = AuditAction::LoginFailed,
        .demand_id = "d-7",
        .cert_thumbprint = "ab01",
        .success = false,
        .error = "PIN_BLOCKED"},
       R"({"ts":"2026-12-14T14:33:31.5Z","action":"login_failed","demand_id":"d-7","cert_thumbprint":"ab01","success":false,"error":"PIN_BLOCKED"})"},
      {{.ts = std::string(TS), .action = AuditAction::TokenNotFound, .success = false},
       R"({"ts":"2026-12-14T14:33:31.5Z","action":"token_not_found","success":false})"},
      // Every text is escaped so that the record stays on its one line.
      {{.ts = std::string(TS),
        .action = AuditAction::Sign,
        .cert_thumbprint = "q\"b\\s/n\nr\rt\tb\bf\f0\0" "1\x01" "1f\x1f" "7f\x7f" "\xc4\x9f" "\xf0\x9f\x94\x8f"s,
        .success = true},
       "{\"ts\":\"2026-12-14T14:33:31.5Z\",\"action\":\"sign\",\"cert_thumbprint\":"
       R"("q\"b\\s/n\nr\rt\tb\bf\f0\u00001\u00011f\u001f7f)" "\x7f\xc4\x9f\xf0\x9f\x94\x8f\",\"success\":true}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_of(c.record), std::string(c.line) + "\n");
  }
}

TEST(AuditLog, TextThatIsNotUtf8IsRefusedAndTheFileStaysUntouched) {
  testing::TempDir folder;
  const auto log = open_log(folder.path());
  ASSERT_TRUE(log->write(started()));
  const std::string before = testing::read_file(log->path());

  // 0xff can never occur in UTF-8, so serialization fails before any byte reaches the file.
  const auto written = log->write(signed_with("ab\xff"));
  ASSERT_FALSE(written);
  EXPECT_EQ(to_string(written.error()), "audit log serialization failed: text is not valid UTF-8");
  EXPECT_EQ(testing::read_file(log->path()), before);
}

// An Io error names the path and the system message for its error code. Serialize and Rotation
// errors add only their prefix to the carried text.
TEST(AuditLog, ErrorTexts) {
  const struct {
    AuditError error;
    std::string_view text;
  } cases[] = {
      {{AuditError::Io{"/home/a/zorvat-qes/audit.log", std::error_code(ENOSPC, std::system_category())}},
       "audit log IO failed at /home/a/zorvat-qes/audit.log: No space left on device"},
      {{AuditError::Serialize{"text is not valid UTF-8"}}, "audit log serialization failed: text is not valid UTF-8"},
      {{AuditError::Rotation{"Permission denied"}}, "rotation failed: Permission denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
  }
}

TEST(AuditLog, FileIsOwnerOnlyBeforeTheFirstRecord) {
  // With umask 0 nothing narrows the creation mode, so the 0600 seen below must come from the log
  // itself.
  const UmaskGuard open_umask{0};
  testing::TempDir folder;

  // A missing folder is made with its parents; a new file would be 0666 without the restriction.
  const fs::path fresh = folder.path() / "config" / "zorvat-qes";
  const auto log = open_log(fresh);
  EXPECT_EQ(log->path(), fresh / "audit.log");
  EXPECT_EQ(mode_of(log->path()), 0600);
  EXPECT_EQ(testing::read_file(log->path()), "");
  // Opening an empty new file does not rotate it.
  EXPECT_FALSE(fs::exists(rotated_path(log->path(), 1)));

  // An existing file with a wider mode is narrowed, its records kept.
  const fs::path existing = folder.path() / "existing";
  fs::create_directory(existing);
  testing::write_file(existing / "audit.log", "{}\n");
  ::chmod((existing / "audit.log").c_str(), 0644);
  const auto reopened = open_log(existing);
  EXPECT_EQ(mode_of(reopened->path()), 0600);
  EXPECT_EQ(testing::read_file(reopened->path()), "{}\n");

  // The file that a rotation starts is restricted as well.
  ASSERT_TRUE(reopened->rotate());
  EXPECT_EQ(mode_of(reopened->path()), 0600);
  // The old content moved to generation 1, and a new, empty, restricted audit.log took its place.
  EXPECT_EQ(testing::read_file(rotated_path(reopened->path(), 1)), "{}\n");
}

// The first record's time, `age` before now, as the clock of a place `offset` east of UTC prints it.
std::string time_ago(std::chrono::seconds age, std::chrono::minutes offset = 0min) {
  const UtcInstant now = utc_now();
  // Adding the offset to the seconds gives the wall-clock reading of that zone for the same
  // instant.
  std::string text = rfc3339_text({now.second - age + offset, now.fraction});
  if (offset != 0min) {
    // Drops the trailing 'Z' so a ±HH:MM suffix can follow. For example, an offset of -5h is -300
    // minutes, which prints as "-05:00".
    text.pop_back();
    text += fmt::format("{}{:02}:{:02}", offset < 0min ? '-' : '+', std::abs(offset.count()) / 60,
                        std::abs(offset.count()) % 60);
  }
  return text;
}

std::string record_at(std::string_view ts) {
  // Doubled braces are literal braces for fmt, so the result is one JSON object whose ts holds the
  // given text.
  return fmt::format(R"({{"ts":"{}","action":"helper_started","success":true}})", ts);
}

TEST(AuditLog, RotatesAtOpeningWhenTheFirstRecordIsTooOld) {
  constexpr auto day = std::chrono::seconds{86400};
  // Just over 31 days old, so a file whose first line holds this record is expected to rotate.
  const std::string old = record_at(time_ago(31 * day + 1min));
  const std::string recent = record_at(time_ago(1h));
  // The ages bracket 31 days within a minute on each side, and a time in the future never rotates.
  // Take the -05:00 case: the instant is 31 days minus 2 hours old, but its clock reads 5 hours
  // earlier. Read as UTC it would look 31 days plus 3 hours old, yet it must not rotate.
  const struct {
    std::string content;
    bool rotated;
  } cases[] = {
      {record_at(time_ago(30 * day + 23h)) + "\n", false},
      {record_at(time_ago(31 * day - 1min)) + "\n", false},
      {old + "\n", true},
      // The age runs between instants: +03:00 prints a later clock time, -05:00 an earlier one.
      {record_at(time_ago(31 * day + 1h, 3h)) + "\n", true},
      {record_at(time_ago(31 * day - 2h, -5h)) + "\n", false},
      {record_at(time_ago(-10 * day)) + "\n", false},
      // Only the first line counts, however long, with or without its line end.
      {old + "\n" + recent + "\n", true},
      {recent + "\n" + old + "\n", false},
      {old, true},
      {fmt::format(R"({{"ts":"{}","pad":"{}"}})", time_ago(40 * day), std::string(20000, 'x')) + "\n", true},
      {" \t" + old + " \r\n", true},
      // White space outside ASCII as well: no-break space, line separator, ideographic space.
      {"\u00a0\u3000" + old + "\u2028\n", true},
      // A first line without a readable time never makes the opening fail.
      {"not json\n", false},
      {"\n" + old + "\n", false},
      {"[\"" + time_ago(40 * day) + "\"]\n", false},
      {R"({"action":"helper_started"})" "\n", false},
      {R"({"ts":1700000000})" "\n", false},
      {record_at("2020-01-01 00:00:00") + "\n", false},
      {old.substr(0, old.size() - 1) + ",\"x\":\"\xff\"}\n", false},
  };
  // When a first line cannot be read, it is empty, not an object, lacks ts, has a number or a
  // non-RFC 3339 text as ts, or contains a byte that is not UTF-8 even though its ts is old. In
  // each of these cases the file is kept.
  for (const auto& c : cases) {
    testing::TempDir folder;
    const fs::path path = folder.path() / "audit.log";
    testing::write_file(path, c.content);
    const auto log = open_log(folder.path());
    if (c.rotated) {
      // Failure messages print only 120 characters because one case is over 20000 bytes long.
      EXPECT_EQ(testing::read_file(path), "") << c.content.substr(0, 120);
      EXPECT_EQ(testing::read_file(rotated_path(path, 1)), c.content) << c.content.substr(0, 120);
    } else {
      EXPECT_EQ(testing::read_file(path), c.content) << c.content.substr(0, 120);
      EXPECT_FALSE(fs::exists(rotated_path(path, 1))) << c.content.substr(0, 120);
    }
  }
}

TEST(AuditLog, RotatesAtOpeningOnlyWhenLargerThanTheLimit) {
  const std::string line = line_of(started());
  for (const bool over : {false, true}) {
    testing::TempDir folder;
    const fs::path path = folder.path() / "audit.log";
    testing::write_file(path, line);
    // The file holds exactly one line. A limit one byte below its size rotates it, and a limit
    // equal to its size keeps it, so only a file strictly larger than the limit rotates.
    const auto log = open_log(folder.path(), over ? line.size() - 1 : line.size());
    EXPECT_EQ(testing::read_file(path), over ? "" : line);
    EXPECT_EQ(fs::exists(rotated_path(path, 1)), over);
  }
}

TEST(AuditLog, RotatesAfterTheWriteThatTakesTheFilePastTheLimit) {
  const std::string line = line_of(started());
  const struct {
    std::uint64_t max_bytes;
    std::string current;  // after three records
    std::string generation_1;
  } cases[] = {
      // Two records fill the file exactly to the limit: only the third one rotates.
      {2 * line.size(), "", line + line + line},
      // One byte less: the second one rotates and the third starts the new file.
      {2 * line.size() - 1, line, line + line},
  };
  for (const auto& c : cases) {
    testing::TempDir folder;
    const auto log = open_log(folder.path(), c.max_bytes);
    // Each write adds exactly line.size() bytes, so after k writes without rotation the file holds
    // k times that.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(log->write(started()));
    }
    EXPECT_EQ(testing::read_file(log->path()), c.current) << c.max_bytes;
    EXPECT_EQ(testing::read_file(rotated_path(log->path(), 1)), c.generation_1) << c.max_bytes;
    // Each case rotates once, so no generation 2 exists.
    EXPECT_FALSE(fs::exists(rotated_path(log->path(), 2))) << c.max_bytes;
  }
}

// The files among audit.log (as generation 0) and its generations.
using Generations = std::map<int, std::string>;

// Generation 0 is written to the live path itself, and every other number goes to
// rotated_path(path, n).
void make_generations(const fs::path& path, const Generations& generations) {
  for (const auto& [number, content] : generations) {
    testing::write_file(number == 0 ? path : rotated_path(path, static_cast<std::uint64_t>(number)), content);
  }
}

Generations read_generations(const fs::path& path) {
  Generations found;
  // Reads generations 0 to 9, which covers every number the cases below use.
  for (int number = 0; number <= 9; ++number) {
    const fs::path file = number == 0 ? path : rotated_path(path, static_cast<std::uint64_t>(number));
    if (fs::is_regular_file(file)) {
      found[number] = testing::read_file(file);
    }
  }
  return found;
}

TEST(AuditLog, RotationShiftsTheGenerations) {
  EXPECT_EQ(rotated_path("/home/a/zorvat-qes/audit.log", 2), fs::path("/home/a/zorvat-qes/audit.log.2"));

  const struct {
    std::string_view name;
    std::uint32_t max_files;
    Generations before;
    Generations after;
  } cases[] = {
      {"all kept generations exist", 3,
       {{0, "log"}, {1, "one"}, {2, "two"}, {3, "three"}},
       {{0, ""}, {1, "log"}, {2, "one"}, {3, "two"}}},
      {"a missing generation 1 is not filled from below", 3,
       {{0, "log"}, {2, "two"}},
       {{0, ""}, {1, "log"}, {3, "two"}}},
      {"a missing generation 2 stops the shift above it", 3,
       {{0, "log"}, {1, "one"}, {3, "three"}},
       {{0, ""}, {1, "log"}, {2, "one"}, {3, "three"}}},
      {"generations 4 and 5 go, 6 and above stay", 3,
       {{0, "log"}, {3, "three"}, {4, "four"}, {5, "five"}, {6, "six"}, {7, "seven"}},
       {{0, ""}, {1, "log"}, {3, "three"}, {6, "six"}, {7, "seven"}}},
      {"one kept generation", 1,
       {{0, "log"}, {1, "one"}, {2, "two"}, {3, "three"}, {4, "four"}},
       {{0, ""}, {1, "log"}, {4, "four"}}},
  };
  // Worked example for "a missing generation 2 stops the shift above it" with max_files 3.
  // Generation 1 moves to 2 and generation 0 moves to 1. Generation 3 stays because no generation
  // 2 existed to push it up.
  for (const auto& c : cases) {
    testing::TempDir folder;
    const fs::path path = folder.path() / "audit.log";
    make_generations(path, c.before);
    // Any content is over a limit of zero bytes, so the opening rotates.
    const auto log = open_log(folder.path(), 0, c.max_files);
    EXPECT_EQ(read_generations(path), c.after) << c.name;
  }
}

TEST(AuditLog, FailedShiftFailsTheOpening) {
  testing::TempDir folder;
  const fs::path path = folder.path() / "audit.log";
  make_generations(path, {{0, "log"}, {2, "two"}});
  // A folder where generation 3 should be cannot be removed as a file, whoever runs the test.
  fs::create_directory(rotated_path(path, 3));

  // Opened directly rather than through open_log, so the failure can be checked without a failed
  // expectation.
  const auto log = AuditLog::open(folder.path(), 0, AUDIT_MAX_AGE_DAYS, AUDIT_MAX_FILES);
  ASSERT_FALSE(log);
  EXPECT_EQ(to_string(log.error()), "rotation failed: Is a directory");
  // The failed shift leaves every generation as it was, and the live file is not moved to
  // generation 1.
  EXPECT_EQ(read_generations(path), (Generations{{0, "log"}, {2, "two"}}));
}

TEST(AuditLog, FailedShiftAfterAWriteKeepsTheCurrentFile) {
  testing::TempDir folder;
  // A 1-byte limit makes every write pass the limit and try to rotate.
  const auto log = open_log(folder.path(), 1);
  const std::string line = line_of(started());
  make_generations(log->path(), {{2, "two"}});
  fs::create_directory(rotated_path(log->path(), 3));

  for (int i = 0; i < 2; ++i) {
    const auto written = log->write(started());
    ASSERT_FALSE(written);
    EXPECT_EQ(to_string(written.error()), "rotation failed: Is a directory");
  }
  // Both records were written before their rotation failed, so each write reports the rotation
  // error while its line stays in the live file.
  EXPECT_EQ(testing::read_file(log->path()), line + line);
  EXPECT_EQ(testing::read_file(rotated_path(log->path(), 2)), "two");
  EXPECT_FALSE(fs::exists(rotated_path(log->path(), 1)));
}

TEST(AuditLog, FailedReopenKeepsWritingIntoGenerationOne) {
  testing::TempDir folder;
  const auto log = open_log(folder.path(), 1);
  const std::string line = line_of(started());
  {
    // With every descriptor below the limit in use, the new audit.log cannot be opened.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    const SoftLimitGuard no_more_files{RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free)};
    // The file passes the limit, is renamed to generation 1, and then the new audit.log cannot be
    // opened. The IO error is therefore wrapped in a rotation error.
    const auto written = log->write(started());
    ASSERT_FALSE(written);
    EXPECT_EQ(to_string(written.error()),
              fmt::format("rotation failed: audit log IO failed at {}: Too many open files", log->path().string()));
  }
  // With the limit restored, this write appends to the renamed file. audit.log is not made again
  // and generation 1 holds both lines.
  ASSERT_TRUE(log->write(signed_with("ab01")));
  EXPECT_FALSE(fs::exists(log->path()));
  EXPECT_EQ(testing::read_file(rotated_path(log->path(), 1)), line + line_of(signed_with("ab01")));
}

TEST(AuditLog, FailedWriteIsReportedAndLeavesNothingOfItsRecord) {
  const std::string first = line_of(signed_with("first"));
  const std::string broken = line_of(signed_with("broken"));
  const std::string next = line_of(signed_with("next"));
  const struct {
    std::string_view name;
    std::size_t room;  // bytes the file may still grow by
  } cases[] = {
      {"nothing fits", 0},
      {"the line breaks off", 10},
      {"only the line end is missing", broken.size() - 1},
  };
  for (const auto& c : cases) {
    testing::TempDir folder;
    // Any growth past the first record is over the limit, so a write that failed would have rotated.
    const auto log = open_log(folder.path(), first.size());
    ASSERT_TRUE(log->write(signed_with("first")));
    {
      // Past the file size limit the kernel refuses the write even to root, after taking what fits.
      const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      const SoftLimitGuard file_size{RLIMIT_FSIZE, static_cast<rlim_t>(first.size() + c.room)};
      const auto written = log->write(signed_with("broken"));
      std::signal(SIGXFSZ, old_handler);
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(to_string(written.error()),
                fmt::format("audit log IO failed at {}: File too large", log->path().string()))
          << c.name;
    }
    // Whatever part of the broken line the kernel took is gone again, and the file holds only the
    // first record.
    EXPECT_EQ(testing::read_file(log->path()), first) << c.name;
    EXPECT_FALSE(fs::exists(rotated_path(log->path(), 1))) << c.name;

    // The failed write did not rotate. This write passes the limit and rotates, so first and next
    // end up together in generation 1.
    ASSERT_TRUE(log->write(signed_with("next"))) << c.name;
    EXPECT_EQ(testing::read_file(rotated_path(log->path(), 1)), first + next) << c.name;
  }
}

TEST(AuditLog, RecordLeftWithoutItsLineEndByAnEarlierRunIsEndedFirst) {
  const std::string earlier = line_of(signed_with("earlier"));
  const std::string line = line_of(started());
  // A complete earlier line is left alone. A line cut off after 30 bytes is ended with '\n' before
  // the new record. A line missing only its '\n' gets it back, so it reads the same as a complete
  // one.
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {earlier, earlier + line},
      {earlier + earlier.substr(0, 30), earlier + earlier.substr(0, 30) + "\n" + line},
      {earlier.substr(0, earlier.size() - 1), earlier + line},
  };
  for (const auto& c : cases) {
    testing::TempDir folder;
    testing::write_file(folder.path() / "audit.log", c.before);
    const auto log = open_log(folder.path());
    ASSERT_TRUE(log->write(started()));
    EXPECT_EQ(testing::read_file(log->path()), c.after) << c.before;
  }
}

TEST(AuditLog, OpeningFailsWhereTheFileCannotBeMade) {
  // Paths that fail for root as well: a folder below a plain file, a folder where the file belongs.
  testing::TempDir folder;
  testing::write_file(folder.path() / "plain", "");
  const fs::path below_file = folder.path() / "plain" / "zorvat-qes";
  const fs::path holds_folder = folder.path() / "zorvat-qes";
  // create_directories makes audit.log itself a folder inside holds_folder.
  fs::create_directories(holds_folder / "audit.log");

  const struct {
    fs::path folder;
    std::string text;
  } cases[] = {
      {below_file, fmt::format("audit log IO failed at {}: Not a directory", below_file.string())},
      {holds_folder,
       fmt::format("audit log IO failed at {}: Is a directory", (holds_folder / "audit.log").string())},
  };
  for (const auto& c : cases) {
    const auto log = AuditLog::open(c.folder, AUDIT_MAX_BYTES, AUDIT_MAX_AGE_DAYS, AUDIT_MAX_FILES);
    ASSERT_FALSE(log) << c.folder;
    EXPECT_EQ(to_string(log.error()), c.text);
  }
}

TEST(AuditLog, ConcurrentWritersNeverInterleaveAndRotateOnce) {
  constexpr int threads = 8;
  constexpr int per_thread = 100;
  constexpr int total = threads * per_thread;
  const auto thumbprint = [](int thread, int index) { return fmt::format("t{:02}-r{:03}", thread, index); };
  // Every thumbprint has the form tNN-rNNN, so all lines have the same size and the byte limit
  // maps to a record count.
  const std::size_t line_size = line_of(signed_with(thumbprint(0, 0))).size();

  // Ten records fill the file to its limit, so every eleventh rotates: each generation must hold
  // exactly eleven records, which it would not if two writers rotated for one crossing.
  constexpr int per_generation = 11;
  // 800 / 11 gives 72 rotated generations, and 800 % 11 = 8 records are left in the live file.
  constexpr int generations = total / per_generation;
  testing::TempDir folder;
  // The kept-generation count is above the number of generations, so none is dropped.
  const auto log = open_log(folder.path(), (per_generation - 1) * line_size, generations + 10);
  std::vector<std::jthread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        EXPECT_TRUE(log->write(signed_with(thumbprint(t, i))));
      }
    });
  }
  // Clearing the jthreads joins them, so every write has finished before the files are read.
  writers.clear();

  std::vector<std::vector<std::string>> files{lines_of(testing::read_file(log->path()))};
  EXPECT_EQ(files[0].size(), total % per_generation);
  for (int generation = 1; generation <= generations; ++generation) {
    files.push_back(lines_of(testing::read_file(rotated_path(log->path(), static_cast<std::uint64_t>(generation)))));
    EXPECT_EQ(files.back().size(), per_generation) << generation;
  }
  EXPECT_FALSE(fs::exists(rotated_path(log->path(), generations + 1)));

  // A multiset counts duplicates, so a record written twice, or lost, shows up as a count other
  // than 1.
  std::multiset<std::string> seen;
  for (const auto& file : files) {
    for (const std::string& line : file) {
      boost::system::error_code error;
      // Each line must parse as JSON on its own. If two writers' bytes had mixed, the parse would
      // fail.
      const boost::json::value value = boost::json::parse(line, error);
      ASSERT_FALSE(error) << line;
      ASSERT_TRUE(value.is_object()) << line;
      seen.insert(std::string(value.at("cert_thumbprint").as_string()));
    }
  }
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      EXPECT_EQ(seen.count(thumbprint(t, i)), 1u) << thumbprint(t, i);
    }
  }
}

}  // namespace
}  // namespace zorvat
