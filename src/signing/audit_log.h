#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "util/unique_fd.h"

namespace zorvat {

// The limits the helper runs with: rotate past 10 MiB, or at start-up when the first record is more
// than 30 days old, and keep three older generations.
inline constexpr std::uint64_t AUDIT_MAX_BYTES = 10 * 1024 * 1024;
inline constexpr std::uint32_t AUDIT_MAX_AGE_DAYS = 30;
inline constexpr std::uint32_t AUDIT_MAX_FILES = 3;

inline constexpr std::string_view AUDIT_FILE_NAME = "audit.log";

enum class AuditAction : std::uint8_t {
  HelperStarted,
  HelperStopped,
  ListCerts,
  Sign,
  PinPromptShown,
  PinPromptCancelled,
  LoginFailed,
  TokenNotFound,
};

// "helper_started", "helper_stopped", "list_certs", "sign", "pin_prompt_shown", ...
[[nodiscard]] std::string_view audit_action_name(AuditAction action);

// One line of the audit log; the keys are written in the order of the fields, and an optional
// field without a value is left out.
struct AuditRecord {
  std::string ts;  // now_rfc3339 when the record is made
  AuditAction action;
  std::optional<std::string> demand_id{};
  std::optional<std::string> cert_thumbprint{};
  bool success;
  std::optional<std::string> error{};  // an error code's wire text, e.g. "USER_CANCELLED"
};

struct AuditError {
  struct Io {
    std::filesystem::path path;
    std::error_code error;
  };
  struct Serialize {
    std::string message;  // the JSON writer's
  };
  struct Rotation {
    std::string message;
  };

  std::variant<Io, Serialize, Rotation> variant;
};

// "audit log IO failed at {path}: {system error}", "audit log serialization failed: {}",
// "rotation failed: {}".
[[nodiscard]] std::string to_string(const AuditError& error);

// `path` with "." and the generation number appended: audit.log.1 is the newest older generation.
[[nodiscard]] std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t generation);

// Opens `path` for appending, creating it when missing, and restricts it to its owner (0600) before
// anyone can write a record into it.
[[nodiscard]] std::expected<UniqueFd, AuditError> open_audit_file(const std::filesystem::path& path);

// The append-only audit trail in one folder: "audit.log" and its older generations. Safe to share
// between threads: one lock covers a record's whole line, the size check after it and the rotation
// that check may start, so records never interleave and one crossing of the limit rotates once.
class AuditLog {
public:
  // Creates `folder` when missing, opens its audit.log and rotates it at once when it is larger
  // than `max_bytes` or its first record is more than `max_age_days` whole days old. A first line
  // without a readable "ts" skips the age check.
  [[nodiscard]] static std::expected<std::shared_ptr<AuditLog>, AuditError> open(const std::filesystem::path& folder,
                                                                                std::uint64_t max_bytes,
                                                                                std::uint32_t max_age_days,
                                                                                std::uint32_t max_files);

  // Appends the record as one line straight to the file, then rotates when the file has grown
  // past `max_bytes`. A write that fails takes back what it wrote of the record.
  [[nodiscard]] std::expected<void, AuditError> write(const AuditRecord& record);

  // Shifts the older generations up by one, dropping the oldest, moves audit.log to generation 1
  // and starts a new audit.log. When the new file cannot be opened, records go on into the one
  // that now bears the name of generation 1.
  [[nodiscard]] std::expected<void, AuditError> rotate();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  AuditLog(std::filesystem::path path, UniqueFd file, std::uint64_t max_bytes, std::uint32_t max_age_days,
           std::uint32_t max_files);

  [[nodiscard]] bool due_for_rotation_at_opening() const;
  [[nodiscard]] std::expected<void, AuditError> rotate_locked();

  const std::filesystem::path path_;
  std::mutex mutex_;
  UniqueFd file_;          // guarded by mutex_
  bool line_open_ = false;  // guarded by mutex_: a failed write that could not be taken back, here or in an
                           // earlier run, left a line unended
  const std::uint64_t max_bytes_;
  const std::uint32_t max_age_days_;
  const std::uint32_t max_files_;
};

}  // namespace zorvat
