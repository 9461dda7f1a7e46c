#pragma once

#include <atomic>
#include <cstddef>

namespace zorvat {

// How many connections of the server are open, and how many of them are still in their handshakes.
// A handshake needs far more memory than a connection that waits for its page's next request, and
// handshakes come in bursts; the C library's allocator keeps the pages that a burst freed (spread
// over an arena per thread) for later use, so resident memory would stay at the burst's peak and
// step up with every larger one. When the last handshake of a burst is over, and when the last
// open connection ends, the allocator's free pages go back to the system.
class OpenConnections {
public:
  // Marks one connection's handshakes from its construction to end() or its destruction.
  class Handshake {
  public:
    explicit Handshake(OpenConnections& open) : open_(&open) { open_->handshakes_.fetch_add(1, std::memory_order_relaxed); }
    ~Handshake() { end(); }
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    void end();

  private:
    OpenConnections* open_;
  };

  void opened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed();

private:
  void give_back_free_pages();

  std::atomic<std::size_t> open_ = 0;
  std::atomic<std::size_t> handshakes_ = 0;
  // Handshakes over since the memory last went back: one alone leaves too little behind to be
  // worth the walk through the allocator's arenas.
  std::atomic<std::size_t> handshakes_since_trim_ = 0;
};

}  // namespace zorvat
