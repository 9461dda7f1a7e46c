#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvat::testing {

struct CommandResult {
  int exit_code;       // -1 when the program did not end normally
  std::string output;  // standard output and standard error together
};

// Everything that can be read from the descriptor until its end; a read error ends it early.
[[nodiscard]] std::string read_to_end(int fd);

// Whether PATH (or, without one, /usr/bin:/bin) holds a program of that name its user may run.
[[nodiscard]] bool on_path(std::string_view program);

// Runs a program found on PATH with these arguments (no shell involved) and waits for it.
[[nodiscard]] CommandResult run_command(const std::vector<std::string>& argv);

// The same, but a failure to start or a non-zero exit throws with the command's output, so a test
// fixture that cannot be provisioned fails the test loudly.
std::string run_command_or_throw(const std::vector<std::string>& argv);

}  // namespace zorvat::testing
