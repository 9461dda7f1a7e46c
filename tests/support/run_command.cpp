#include "support/run_command.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "util/child_process.h"

namespace zorvat::testing {

std::string read_to_end(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) != 0;) {
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (errno != EINTR) {
      break;
    }
  }
  return text;
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

CommandResult run_command(const std::vector<std::string>& argv) {
  auto child = ChildProcess::spawn(argv, {.out = ChildStream::Pipe, .err = ChildStream::Stdout});
  if (!child) {
    return {-1, "could not start " + argv.front() + ": " + child.error().message()};
  }
  CommandResult result{-1, read_to_end(child->out().get())};
  if (const auto status = child->wait(); status && status->exit_code) {
    result.exit_code = *status->exit_code;
  }
  return result;
}

std::string run_command_or_throw(const std::vector<std::string>& argv) {
  auto result = run_command(argv);
  if (result.exit_code != 0) {
    std::string command;
    for (const auto& arg : argv) {
      command += (command.empty() ? "" : " ") + arg;
    }
    throw std::runtime_error(command + " failed (" + std::to_string(result.exit_code) + "): " + result.output);
  }
  return std::move(result.output);
}

}  // namespace zorvat::testing
