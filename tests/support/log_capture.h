#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace zorvat::testing {

// Installs a log output that records every event passing `filter` (default: everything) for the
// life of the object, then removes it. Lines are also kept in their printed form (without colour).
class LogCapture {
public:
  struct Entry {
    log::Level level;
    std::string target;
    std::string message;
  };

  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<Entry> entries() const;
  // "LEVEL message" for each event, e.g. "WARN failed to load ...".
  [[nodiscard]] std::vector<std::string> lines() const;
  // The printed lines, time stamp included.
  [[nodiscard]] std::vector<std::string> printed() const;
  [[nodiscard]] bool contains(log::Level level, std::string_view message) const;
  // Waits until such an event has been recorded, from whichever thread; false when `limit` passes.
  [[nodiscard]] bool wait_for(log::Level level, std::string_view message,
                              std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) const;

  class Sink;

private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace zorvat::testing
