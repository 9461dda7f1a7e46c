/*
 * Reads figures of a running process from /proc. Memory and thread counts come from single lines
 * of /proc/PID/status through status_number, and CPU time from /proc/PID/stat split by
 * stat_fields. Once the process is gone its files cannot be read, which gives 0 or no fields.
 */
#include "process_stats.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace zorvat::bench {

namespace {

// The number of one "Key: value" or "Key: value kB" line of /proc/PID/status.
double status_number(pid_t pid, std::string_view wanted) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (status >> key) {
    if (key == wanted) {
      double value = 0;
      status >> value;
      return value;
    }
    // A line whose key did not match is skipped to its end, at most 4096 characters, so the next
    // read is the next key.
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

}  // namespace

double resident_kib(pid_t pid) { return status_number(pid, "VmRSS:"); }

double anonymous_kib(pid_t pid) { return status_number(pid, "RssAnon:"); }

int thread_count(pid_t pid) { return static_cast<int>(status_number(pid, "Threads:")); }

double settled_resident_kib(pid_t pid) {
  double last = resident_kib(pid);
  // One reading every 200 ms, at most 50 times, about ten seconds in all; the first two equal
  // readings in a row end the wait.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = resident_kib(pid);
    if (now == last) {
      return now;
    }
    last = now;
  }
  return last;
}

std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  const std::string stat{std::istreambuf_iterator<char>(file), {}};
  // The command name in parentheses may hold spaces and parentheses of its own.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) {
    return {};
  }
  std::istringstream text(stat.substr(name_end + 1));
  std::vector<std::string> fields;
  for (std::string field; text >> field;) {
    fields.push_back(std::move(field));
  }
  return fields;
}

std::uint64_t cpu_ticks(pid_t pid) {
  // utime and stime are fields 14 and 15.
  const auto fields = stat_fields(pid);
  // The fields start at field 3, so utime and stime sit at indices 11 and 12.
  if (fields.size() < 13) {
    return 0;
  }
  return std::stoull(fields[11]) + std::stoull(fields[12]);
}

}  // namespace zorvat::bench
