/*
 * Keeps the counts of open connections and of running handshakes. When the running handshakes fall
 * to zero after at least 32 have ended since the last trim, or when the open connections fall to
 * zero, it gives the allocator's free pages back with malloc_trim.
 */
#include "server/open_connections.h"

#include <malloc.h>

#include <utility>

namespace zorvat {
namespace {

constexpr std::size_t burst_worth_trimming = 32;

}  // namespace

void OpenConnections::Handshake::end() {
  if (open_ == nullptr) {
    return;
  }
  // The exchange clears the pointer before anything else, so a second end(), or the destructor
  // after end(), returns at once and each handshake is counted down only once.
  OpenConnections& open = *std::exchange(open_, nullptr);
  const std::size_t since_trim = open.handshakes_since_trim_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (open.handshakes_.fetch_sub(1, std::memory_order_acq_rel) == 1 && since_trim >= burst_worth_trimming) {
    open.give_back_free_pages();
  }
}

void OpenConnections::closed() {
  if (open_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    give_back_free_pages();
  }
}

void OpenConnections::give_back_free_pages() {
  handshakes_since_trim_.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
}

}  // namespace zorvat
