/*
 * Keeps a benchmark run within bounds: a detached timer thread ends the process after a limit, and
 * raise_file_limit lifts the open-file limit. When the timer fires it sends SIGTERM to this
 * process's direct children, found by scanning /proc, then runs the cleanup and exits.
 */
#include "run_limits.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "process_stats.h"

namespace zorvat::bench {
namespace {

// The processes whose parent is this one, found in /proc by their parent's id (field 4 of stat).
void stop_children() {
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) {
      continue;
    }
    const auto fields = stat_fields(pid);
    // fields[1] is the parent id, field 4 of stat, since the fields start at field 3; children of
    // the children are not signalled.
    if (fields.size() > 1 && fields[1] == self) {
      ::kill(pid, SIGTERM);
    }
  }
}

}  // namespace

void end_run_after(std::chrono::seconds limit, std::function<void()> cleanup) {
  std::thread([limit, cleanup = std::move(cleanup)] {
    std::this_thread::sleep_for(limit);
    std::fputs("the benchmark ran out of its time\n", stderr);
    stop_children();
    if (cleanup) {
      cleanup();
    }
    std::_Exit(1);
  }).detach();
}

void raise_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace zorvat::bench
