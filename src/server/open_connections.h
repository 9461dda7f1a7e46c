#pragma once

#include <atomic>
#include <cstddef>

namespace zorvat {

// How many connections of the server are open. Their buffers come and go in bursts, and the C
// library's allocator keeps the pages that a burst freed (spread over an arena per thread) for
// later use, so resident memory would step up with every burst and never come down. When the
// last open connection ends, the allocator's free pages go back to the system.
class OpenConnections {
public:
  void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed();

private:
  std::atomic<std::size_t> open_ = 0;
};

}  // namespace zorvat
