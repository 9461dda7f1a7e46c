#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorvat::bench {

// Resident memory of a running process in KiB, from /proc; 0 once it is gone.
[[nodiscard]] double resident_kib(pid_t pid);

// The part of it that is the process's own (RssAnon): the rest maps files, mostly shared libraries
// whose pages other processes share.
[[nodiscard]] double anonymous_kib(pid_t pid);

// How many threads the process runs; 0 once it is gone.
[[nodiscard]] int thread_count(pid_t pid);

// Resident memory once the process has taken in what it was given: it changes no more within a
// while (at most ten seconds).
[[nodiscard]] double settled_resident_kib(pid_t pid);

// The fields of /proc/PID/stat that follow the command name, from the state (field 3) on; none once
// the process is gone.
[[nodiscard]] std::vector<std::string> stat_fields(pid_t pid);

// CPU time the process has used so far in user and system mode together (utime + stime of
// /proc/PID/stat), in clock ticks.
[[nodiscard]] std::uint64_t cpu_ticks(pid_t pid);

}  // namespace zorvat::bench
