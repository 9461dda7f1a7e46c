#pragma once

#include <chrono>
#include <functional>

namespace zorvat::bench {

// Ends the whole run once `limit` has passed, so a benchmark that hangs still ends by itself: every
// process the benchmark started and that still runs gets SIGTERM, then `cleanup` runs on the
// timer's thread, and the benchmark exits with status 1 and a line on standard error.
void end_run_after(std::chrono::seconds limit, std::function<void()> cleanup = {});

// Lets the process hold as many descriptors as the hard limit allows (thousands of connections).
void raise_file_limit();

}  // namespace zorvat::bench
