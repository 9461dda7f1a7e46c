/*
 * Runs the separate inkord program to sign one digest within one time limit. run_signer finds the
 * program and spawns it with the middleware module path and the lowercase hex digest as arguments.
 * It then writes the PIN to the child's standard input, closes that input, drains both outputs and
 * waits for the exit, all against a single deadline. Passing that deadline at any stage kills and
 * reaps the child. The exit code and the last base64 line of standard output are then mapped to
 * the signature bytes or to a Pkcs11Error, most failures as DerParse with a text.
 */
#include "signing/signer_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "log/log.h"
#include "util/base64.h"
#include "util/child_process.h"
#include "util/executable_path.h"
#include "util/hex.h"
#include "util/path_text.h"
#include "util/quoted.h"
#include "util/utf8.h"
#include "util/white_space.h"

namespace zorvat {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto target = log::pkcs11_worker_target;

Pkcs11Error der_parse(std::string text) { return {Pkcs11Error::DerParse{std::move(text)}}; }

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Kills a signer that outlived its bound and reaps it, so neither it nor its zombie stays behind.
Pkcs11Error overdue(ChildProcess& child, Clock::duration limit) {
  child.kill(SIGKILL);
  (void)child.wait();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // A limit of 30000 ms is shown as "30 s", and 1500 ms as "1500 ms".
  const std::string bound =
      millis % 1000 == 0 ? fmt::format("{} s", millis / 1000) : fmt::format("{} ms", millis);
  return der_parse(fmt::format("inkord still running after {}: killed", bound));
}

// Milliseconds for poll until `deadline`, never negative.
int poll_timeout(Clock::time_point deadline) {
  // ceil turns a deadline 0.3 ms away into 1 ms instead of a busy 0. The 60 s cap only splits a
  // longer wait, since both callers poll again until the deadline has actually passed.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

// All of the PIN's bytes, no line end; a child that does not take them before the deadline is
// overdue like one that does not end.
std::expected<void, Pkcs11Error> write_pin(ChildProcess& child, std::string_view pin, Clock::time_point deadline,
                                           Clock::duration limit) {
  const int fd = child.in().get();
  if (fd < 0) {
    return std::unexpected(der_parse("inkord stdin missing"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (!pin.empty()) {
    const ssize_t written = ::write(fd, pin.data(), pin.size());
    if (written > 0) {
      pin.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) {
      return std::unexpected(der_parse("write PIN to inkord: the pipe accepted no bytes"));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return std::unexpected(der_parse("write PIN to inkord: " + system_text(errno)));
    }
    pollfd polled{fd, POLLOUT, 0};
    // A poll error or an early wake-up falls through, and the write is simply tried again.
    if (::poll(&polled, 1, poll_timeout(deadline)) == 0 && Clock::now() >= deadline) {
      return std::unexpected(overdue(child, limit));
    }
  }
  return {};
}

struct Outputs {
  std::string out;
  std::string err;
};

// Both outputs to their ends at once, so a child that fills one pipe while the other is read
// cannot stall.
std::expected<Outputs, Pkcs11Error> drain_outputs(ChildProcess& child, Clock::time_point deadline,
                                                  Clock::duration limit) {
  Outputs outputs;
  const std::array<std::pair<UniqueFd*, std::string*>, 2> streams{{{&child.out(), &outputs.out},
                                                                     {&child.err(), &outputs.err}}};
  std::vector<char> buffer(64 * 1024);
  // The loop runs until both pipes reach end of file. A finished pipe is set to -1, and poll
  // ignores negative descriptors, so that pipe drops out of later rounds.
  while (child.out().get() >= 0 || child.err().get() >= 0) {
    std::array<pollfd, 2> polled{{{child.out().get(), POLLIN, 0}, {child.err().get(), POLLIN, 0}}};
    const int ready = ::poll(polled.data(), polled.size(), poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(der_parse("read inkord output: " + system_text(errno)));
    }
    if (ready == 0 && Clock::now() >= deadline) {
      return std::unexpected(overdue(child, limit));
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) {
        continue;
      }
      // Each ready pipe gets one read per round into the shared 64 KiB buffer, which is then
      // appended to that pipe's string.
      const ssize_t received = ::read(polled[i].fd, buffer.data(), buffer.size());
      if (received > 0) {
        streams[i].second->append(buffer.data(), static_cast<std::size_t>(received));
      } else if (received == 0) {
        *streams[i].first = UniqueFd(-1);
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(der_parse("read inkord output: " + system_text(errno)));
      }
    }
  }
  return outputs;
}

// Standard output is decoded lossily first, so invalid UTF-8 cannot stop the search for the base64
// line.
std::expected<Bytes, Pkcs11Error> signature_from(std::string_view raw_stdout) {
  const std::string out = decode_utf8_lossy(raw_stdout);
  const auto line = find_base64_line(out);
  if (!line) {
    log::error(target, "inkord exit 0 but no base64 line found in stdout. Raw stdout: {}", zorvat::quoted(out));
    return std::unexpected(der_parse(no_base64_line_error()));
  }
  auto decoded = base64_decode(*line);
  if (!decoded) {
    return map_signature_decode(std::unexpected(std::string(to_string(decoded.error()))));
  }
  return map_signature_decode(std::move(*decoded));
}

std::expected<Bytes, Pkcs11Error> map_exit_status(const ChildStatus& status, std::string_view raw_stdout,
                                                  std::string_view err) {
  if (!status.exit_code) {
    return std::unexpected(der_parse("inkord killed by signal"));
  }
  const std::string_view message = trim_white_space(err);
  // Code 0 is the only success. Code 3 becomes LoginFailed, and 4, 5 and any other code carry the
  // trimmed standard error in their DerParse text.
  switch (*status.exit_code) {
    case 0:
      return signature_from(raw_stdout);
    case 3:
      return std::unexpected(Pkcs11Error{Pkcs11Error::LoginFailed{}});
    case 4:
      return std::unexpected(der_parse(fmt::format("inkord PKCS#11 protocol error: {}", message)));
    case 5:
      return std::unexpected(der_parse(fmt::format("inkord dlopen failed: {}", message)));
    default:
      return std::unexpected(der_parse(fmt::format("inkord exited with code {}: {}", *status.exit_code, message)));
  }
}

}  // namespace

std::filesystem::path signer_program_path() {
  // The override in ZORVAT_INKORD is used only when it is valid UTF-8. Otherwise the program is
  // looked for beside this executable, and last under its bare name, which the stat in run_signer
  // resolves against the working directory.
  if (const char* configured = std::getenv("ZORVAT_INKORD"); configured && is_valid_utf8(configured)) {
    return configured;
  }
  if (const auto executable = executable_path(); executable && executable->has_parent_path()) {
    return executable->parent_path() / "inkord";
  }
  return "inkord";
}

std::expected<Bytes, Pkcs11Error> run_signer(const std::string& path, const Digest& digest, const PinText& pin,
                                              Clock::duration time_limit) {
  const std::filesystem::path program = signer_program_path();
  struct stat metadata {};
  // The program's presence is checked before spawning, so a missing file gets its own message.
  if (::stat(program.c_str(), &metadata) != 0) {
    log::error(target, "inkord binary not found at {}", zorvat::quoted(program.native()));
    return std::unexpected(der_parse("inkord binary missing from bundle: " + path_text(program)));
  }

  log::debug(target, "spawning inkord: {} {} <hash>", path_text(program), path);
  // Only the module path and the digest in lowercase hex are passed as arguments; the PIN goes
  // through standard input and never appears among them.
  const std::array<std::string, 3> argv{program.native(), path, hex_lower(digest)};
  auto child = ChildProcess::spawn(argv, {.in = ChildStream::Pipe, .out = ChildStream::Pipe, .err = ChildStream::Pipe});
  if (!child) {
    const std::string reason = child.error().message();
    log::error(target, "inkord spawn failed: {}", reason);
    return std::unexpected(der_parse("spawn inkord: " + reason));
  }

  // One deadline bounds the PIN write, the output drain and the final wait together, not each of
  // them separately.
  const auto deadline = Clock::now() + time_limit;
  if (auto written = write_pin(*child, pin.view(), deadline, time_limit); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Closing the write end here gives the child end of file on its input, since the PIN is sent
  // with no line end.
  child->in() = UniqueFd(-1);

  auto outputs = drain_outputs(*child, deadline, time_limit);
  if (!outputs) {
    return std::unexpected(std::move(outputs.error()));
  }
  const auto status = child->wait_until(deadline);
  if (!status) {
    return std::unexpected(der_parse("wait inkord: " + status.error().message()));
  }
  // The wait succeeded but found the child still running at the deadline.
  if (!*status) {
    return std::unexpected(overdue(*child, time_limit));
  }

  const std::string err = decode_utf8_lossy(outputs->err);
  if (!err.empty()) {
    log::debug(target, "inkord stderr: {}", trim_end_white_space(err));
  }
  return map_exit_status(**status, outputs->out, err);
}

std::optional<std::string_view> find_base64_line(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // Only a line that ended in a newline loses a trailing carriage return.
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
  }
  // Lines are scanned from the last one back and blank lines are skipped, so the last line made
  // only of base64 characters wins. A plain word such as "ok" also qualifies, and "done" followed
  // by "xyz9" and a blank line gives "xyz9".
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::string_view trimmed = trim_white_space(*line);
    if (trimmed.empty()) {
      continue;
    }
    const bool base64 = std::ranges::all_of(trimmed, [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
             c == '=';
    });
    if (base64) {
      return trimmed;
    }
  }
  return std::nullopt;
}

// An error text gains the prefix "decode inkord stdout: ", while decoded bytes pass through
// unchanged.
std::expected<Bytes, Pkcs11Error> map_signature_decode(std::expected<Bytes, std::string> decoded) {
  if (!decoded) {
    return std::unexpected(der_parse("decode inkord stdout: " + decoded.error()));
  }
  return std::move(*decoded);
}

std::string no_base64_line_error() { return "inkord stdout had no base64 line"; }

}  // namespace zorvat
