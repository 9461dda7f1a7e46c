#include "signing/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cerrno>

#include "signing/rfc3339.h"
#include "util/file_io.h"
#include "util/json_writer.h"
#include "util/overloaded.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace zorvat {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t SECONDS_PER_DAY = 86400;

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Takes the path by reference, so that no copy can touch errno before the caller's last_error().
AuditError io_error(const fs::path& path, std::error_code error) {
  return {AuditError::Io{path, error}};
}

AuditError rotation_error(std::string message) {
  return {AuditError::Rotation{std::move(message)}};
}

// Follows symbolic links, as every check of the log's files does.
std::optional<struct stat> path_status(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return st;
}

bool path_exists(const fs::path& path) {
  return path_status(path).has_value();
}

std::error_code remove_file(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code rename_file(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
}

std::expected<std::string, AuditError> record_json(const AuditRecord& record) {
  JsonWriter json;
  json.begin_object().key("ts").string(record.ts).key("action").string(audit_action_name(record.action));
  if (record.demand_id) {
    json.key("demand_id").string(*record.demand_id);
  }
  if (record.cert_thumbprint) {
    json.key("cert_thumbprint").string(*record.cert_thumbprint);
  }
  json.key("success").boolean(record.success);
  if (record.error) {
    json.key("error").string(*record.error);
  }
  json.end_object();
  auto text = std::move(json).finish();
  if (!text) {
    return std::unexpected(AuditError{AuditError::Serialize{std::move(text.error())}});
  }
  return std::move(*text);
}

// The bytes up to and including the first line feed, or the whole file when it has none.
std::optional<std::string> read_first_line(const fs::path& path) {
  const UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.get() < 0) {
    return std::nullopt;
  }
  std::string line;
  char block[8192];
  for (;;) {
    const ssize_t count = ::read(file.get(), block, sizeof block);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    const std::string_view read{block, static_cast<std::size_t>(count)};
    if (const auto end = read.find('\n'); end != std::string_view::npos) {
      line.append(read.substr(0, end + 1));
      return line;
    }
    if (read.empty()) {
      return line;
    }
    line.append(read);
  }
}

// The length of the open file, where the next appended byte lands.
std::optional<off_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return st.st_size;
}

bool truncate_to(int fd, off_t length) {
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Whether the file's last byte is other than a line feed: its last record lost its line end.
bool ends_inside_a_line(const fs::path& path) {
  const UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || st.st_size == 0) {
    return false;
  }
  char last = '\n';
  return ::pread(file.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// The age of the log's first record in whole days, cut toward zero; nothing when the first line
// is not a JSON object with an RFC 3339 "ts".
std::optional<std::int64_t> first_record_age_days(const fs::path& path) {
  const auto line = read_first_line(path);
  if (!line || !is_valid_utf8(*line)) {
    return std::nullopt;
  }
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(trim_white_space(*line), error);
  if (error) {
    return std::nullopt;
  }
  std::string_view ts;
  if (const auto* object = value.if_object()) {
    if (const auto* member = object->if_contains("ts")) {
      if (const auto* string = member->if_string()) {
        ts = *string;
      }
    }
  }
  const auto written = parse_rfc3339(ts);
  if (!written) {
    return std::nullopt;
  }
  return whole_seconds_between(*written, utc_now()).count() / SECONDS_PER_DAY;
}

}  // namespace

std::string_view audit_action_name(AuditAction action) {
  switch (action) {
    case AuditAction::HelperStarted: return "helper_started";
    case AuditAction::HelperStopped: return "helper_stopped";
    case AuditAction::ListCerts: return "list_certs";
    case AuditAction::Sign: return "sign";
    case AuditAction::PinPromptShown: return "pin_prompt_shown";
    case AuditAction::PinPromptCancelled: return "pin_prompt_cancelled";
    case AuditAction::LoginFailed: return "login_failed";
    case AuditAction::TokenNotFound: return "token_not_found";
  }
  return {};
}

std::string to_string(const AuditError& error) {
  return std::visit(
      Overloaded{
          [](const AuditError::Io& e) {
            return fmt::format("audit log IO failed at {}: {}", e.path.string(), e.error.message());
          },
          [](const AuditError::Serialize& e) { return fmt::format("audit log serialization failed: {}", e.message); },
          [](const AuditError::Rotation& e) { return fmt::format("rotation failed: {}", e.message); },
      },
      error.variant);
}

fs::path rotated_path(const fs::path& path, std::uint64_t generation) {
  return fs::path{fmt::format("{}.{}", path.string(), generation)};
}

std::expected<UniqueFd, AuditError> open_audit_file(const fs::path& path) {
  // Close-on-exec keeps the trail out of the signer and every other program the helper starts. A new
  // file is owner-only from its creation: with a wider mode, another user could open it before the
  // narrowing below and read every later record through that descriptor.
  UniqueFd file{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR)};
  if (file.get() < 0) {
    return std::unexpected(io_error(path, last_error()));
  }
  while (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
    if (errno != EINTR) {
      return std::unexpected(io_error(path, last_error()));
    }
  }
  return file;
}

AuditLog::AuditLog(fs::path path, UniqueFd file, std::uint64_t max_bytes, std::uint32_t max_age_days,
                   std::uint32_t max_files)
    : path_(std::move(path)),
      file_(std::move(file)),
      max_bytes_(max_bytes),
      max_age_days_(max_age_days),
      max_files_(max_files) {}

std::expected<std::shared_ptr<AuditLog>, AuditError> AuditLog::open(const fs::path& folder, std::uint64_t max_bytes,
                                                                     std::uint32_t max_age_days,
                                                                     std::uint32_t max_files) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return std::unexpected(io_error(folder, error));
  }
  fs::path path = folder / AUDIT_FILE_NAME;
  auto file = open_audit_file(path);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  std::shared_ptr<AuditLog> log{
      new AuditLog(std::move(path), std::move(*file), max_bytes, max_age_days, max_files)};
  if (log->due_for_rotation_at_opening()) {
    if (auto rotated = log->rotate(); !rotated) {
      return std::unexpected(std::move(rotated.error()));
    }
  }
  // A run that ended after a failed write (a full disk at quit, say) would glue this run's first
  // record to its broken line.
  log->line_open_ = ends_inside_a_line(log->path_);
  return log;
}

bool AuditLog::due_for_rotation_at_opening() const {
  const auto st = path_status(path_);
  if (!st) {
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (size > max_bytes_) {
    return true;
  }
  if (size == 0) {
    return false;
  }
  const auto age = first_record_age_days(path_);
  return age && *age > static_cast<std::int64_t>(max_age_days_);
}

std::expected<void, AuditError> AuditLog::write(const AuditRecord& record) {
  const auto json = record_json(record);
  if (!json) {
    return std::unexpected(json.error());
  }

  const std::lock_guard lock{mutex_};
  if (line_open_) {
    // End the broken line first, so that this record is a line of its own.
    std::string_view line_end = "\n";
    if (const auto error = write_all(file_.get(), line_end)) {
      return std::unexpected(io_error(path_, error));
    }
    line_open_ = false;
  }
  const auto record_start = file_length(file_.get());
  std::string_view text = *json;
  std::string_view line_end = "\n";
  auto error = write_all(file_.get(), text);
  if (!error) {
    error = write_all(file_.get(), line_end);
  }
  if (error) {
    // Whatever part of the record reached the file is cut off again: the file holds whole records
    // only. Where that fails, the next record ends the fragment's line first.
    const bool wrote_some = text.size() < json->size();
    line_open_ = wrote_some && !(record_start && truncate_to(file_.get(), *record_start));
    return std::unexpected(io_error(path_, error));
  }

  const auto st = path_status(path_);
  if (!st || static_cast<std::uint64_t>(st->st_size) <= max_bytes_) {
    return {};
  }
  return rotate_locked();
}

std::expected<void, AuditError> AuditLog::rotate() {
  const std::lock_guard lock{mutex_};
  return rotate_locked();
}

std::expected<void, AuditError> AuditLog::rotate_locked() {
  const std::uint64_t kept = max_files_;
  for (std::uint64_t generation = kept; generation >= 2; --generation) {
    const fs::path newer = rotated_path(path_, generation - 1);
    if (!path_exists(newer)) {
      continue;
    }
    const fs::path older = rotated_path(path_, generation);
    if (path_exists(older)) {
      if (const auto error = remove_file(older)) {
        return std::unexpected(rotation_error(error.message()));
      }
    }
    if (const auto error = rename_file(newer, older)) {
      return std::unexpected(rotation_error(error.message()));
    }
  }
  // Two generations past the limit are cleared, in case the limit was lowered since they were made.
  for (const std::uint64_t generation : {kept + 1, kept + 2}) {
    if (const fs::path stale = rotated_path(path_, generation); path_exists(stale)) {
      remove_file(stale);
    }
  }
  if (path_exists(path_)) {
    if (const auto error = rename_file(path_, rotated_path(path_, 1))) {
      return std::unexpected(rotation_error(error.message()));
    }
  }
  auto reopened = open_audit_file(path_);
  if (!reopened) {
    return std::unexpected(rotation_error(to_string(reopened.error())));
  }
  file_ = std::move(*reopened);
  line_open_ = false;
  return {};
}

}  // namespace zorvat
