/*
 * Records log events for tests through an spdlog sink installed as the program's log output from
 * construction to destruction. sink_it_ runs under base_sink's mutex and keeps each event twice,
 * as the formatted line and as a level, logger name and payload entry; the accessors copy under
 * that same mutex, so other threads may log while a test reads. contains and wait_for work on such
 * snapshots.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "log/output.h"

namespace zorvat::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<Entry> entries() {
    // base_sink holds this same mutex_ around sink_it_, so the copy never races a writer.
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> printed() {
    std::lock_guard lock(mutex_);
    return printed_;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    printed_.emplace_back(line.data(), line.size());
    entries_.push_back({level_of(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

private:
  static log::Level level_of(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return log::Level::Trace;
      case spdlog::level::debug: return log::Level::Debug;
      case spdlog::level::info: return log::Level::Info;
      case spdlog::level::warn: return log::Level::Warn;
      // Every other spdlog level, including critical, is recorded as Error.
      default: return log::Level::Error;
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::string> printed_;
};

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<Sink>()) {
  auto parsed = log::Filter::parse(filter);
  if (!parsed) {
    // A bad filter in a test throws std::invalid_argument rather than installing a capture that
    // records nothing.
    throw std::invalid_argument("bad log filter in test");
  }
  log::install_output(std::move(*parsed), false, sink_);
}

LogCapture::~LogCapture() { log::remove_output(); }

std::vector<LogCapture::Entry> LogCapture::entries() const { return sink_->entries(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const Entry& entry : entries()) {
    out.push_back(std::string(log::level_name(entry.level)) + " " + entry.message);
  }
  return out;
}

std::vector<std::string> LogCapture::printed() const { return sink_->printed(); }

// Both the level and the whole message must match; a substring is not enough.
bool LogCapture::contains(log::Level level, std::string_view message) const {
  const auto all = entries();
  return std::ranges::any_of(all, [&](const Entry& e) { return e.level == level && e.message == message; });
}

bool LogCapture::wait_for(log::Level level, std::string_view message,
                          std::chrono::steady_clock::duration limit) const {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms; the deadline is checked only after a failed search, so even a zero limit
  // looks once.
  while (!contains(level, message)) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zorvat::testing
