#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/child_process.h"

namespace zorvat::testing {

// How long a program that the tests start may take to answer unless the caller says otherwise: far
// more than any of them needs on a loaded machine, so one still running then is taken to hang.
inline constexpr std::chrono::seconds program_limit{60};
// How long one query of a poll (xprop, xdotool search, import) may take: an X client answers at
// once, so one silent this long has lost its connection, and the poll takes that for "not yet" and
// asks again within its own limit.
inline constexpr std::chrono::seconds query_limit{10};
// How long a program that has been asked to end (SIGTERM) may take before it is killed.
inline constexpr std::chrono::seconds stop_limit{10};

struct CommandResult {
  int exit_code;       // -1 when the program did not end by itself, normally, within its limit
  std::string output;  // standard output and standard error together, then why exit_code is -1
};

// How a program that was given up at its limit is named: "xprop did not answer within 10 s".
[[nodiscard]] std::string did_not_answer(std::string_view program, std::chrono::milliseconds limit);

// The milliseconds left until `deadline`, as poll() takes them: 0 once it has passed.
[[nodiscard]] int poll_timeout(std::chrono::steady_clock::time_point deadline);

// Whether the descriptor can be read, or has reached its end, before `deadline`.
[[nodiscard]] bool readable_by(int fd, std::chrono::steady_clock::time_point deadline);

// Everything that can be read from the descriptor until its end, or no value when the writer has not
// closed it by `deadline`; a read error ends it early.
[[nodiscard]] std::optional<std::string> read_to_end(int fd, std::chrono::steady_clock::time_point deadline);

// One line that a child writes to a pipe it was handed (Xvfb's display number, a bus daemon's
// address), without its line feed; no value when the pipe ends, or `deadline` passes, before it.
[[nodiscard]] std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline);

// Whether PATH (or, without one, /usr/bin:/bin) holds a program of that name its user may run.
[[nodiscard]] bool on_path(std::string_view program);

// Runs a program found on PATH with these arguments (no shell involved) and waits for it, at most
// `limit`: a program still running then is killed. A program that could not start, was killed or did
// not answer in time is named, with how long it had, on the test's standard error and at the end of
// the output.
[[nodiscard]] CommandResult run_command(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit = program_limit);

// The same, but a failure to start or a non-zero exit throws with the command's output, so a test
// fixture that cannot be provisioned fails the test loudly.
std::string run_command_or_throw(const std::vector<std::string>& argv);

// Asks the child to end (SIGTERM) and reaps it; one still running after `stop_limit` is killed.
void stop_child(ChildProcess& child);

// Runs a program the same way for its standard output alone (an image, a window's property), its
// standard error thrown away; empty when it fails. A failure other than its own exit code is reported
// on the test's standard error only, so a poll can take a silent query for "not yet" and ask again.
std::string run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit = program_limit);

}  // namespace zorvat::testing
