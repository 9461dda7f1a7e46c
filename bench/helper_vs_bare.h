#pragma once

#include <string>
#include <string_view>

namespace zorvat::bench {

// What sets the helper's server apart from the bare reference server, for the benchmarks that
// compare the two: the threads the reference gets, and the words for what the helper does that the
// reference does not, where a benchmark finds the helper slower (print_slower).

// The helper's server takes connections on a thread of its own beside the threads of its runtime.
// A bare server gets that many threads more than the helper's runtime, so that both run the same
// number of threads in all.
inline constexpr int helper_accept_threads = 1;

// With every message.
inline constexpr std::string_view request_work =
    "the helper reads each request as JSON and answers it through its request handler, where the bare server "
    "sends the bytes back as they came";

// Under a steady load on open connections, for a helper whose runtime has `runtime_threads`.
[[nodiscard]] std::string serving_threads(int runtime_threads);

}  // namespace zorvat::bench
