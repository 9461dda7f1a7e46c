/*
 * Holds the process-wide log output and writes events through an spdlog sink. install_output
 * bundles a filter and a sink into an immutable Output published through an atomic shared pointer.
 * enabled and write each load one snapshot of it, so a call sees a whole output even while another
 * thread replaces or removes it. LineFormatter turns each record into the time, the padded level
 * and the message, converting the spdlog level back to Level. With no output installed, enabled is
 * false and write does nothing.
 */
#include "log/output.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

#include <atomic>
#include <chrono>

#include "util/utc_time.h"

namespace zorvat::log {
namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

// Every Level value returns from a case, so abort is reached only by a value outside the enum.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  std::abort();
}

// Any spdlog level past warn maps to Error.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  std::abort();
}

class LineFormatter final : public spdlog::formatter {
public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const Level level = from_spdlog(msg.level);
    // Cast to microseconds because the time text carries microsecond resolution.
    const std::string time =
        utc_microseconds_text(std::chrono::time_point_cast<std::chrono::microseconds>(msg.time));
    if (colour_) {
      fmt::format_to(std::back_inserter(dest), "{}{}{} {}{:>5}{} ", dim, time, reset, level_colour(level),
                     level_name(level), reset);
    } else {
      fmt::format_to(std::back_inserter(dest), "{} {:>5} ", time, level_name(level));
    }
    // The payload is appended raw, without a format pass, so braces in messages stay as written.
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  // The clone keeps the colour choice of the original.
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

private:
  bool colour_;
};

struct Output {
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
};

// A reader's snapshot keeps its Output, and thus its sink, alive after remove_output or a later
// install.
std::atomic<std::shared_ptr<const Output>> installed;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  std::abort();
}

void install_output(Filter filter, bool colour, std::shared_ptr<spdlog::sinks::sink> sink) {
  // The sink's own level is set to trace so that only the Filter decides what passes.
  sink->set_formatter(std::make_unique<LineFormatter>(colour));
  sink->set_level(spdlog::level::trace);
  installed.store(std::make_shared<const Output>(Output{std::move(filter), std::move(sink)}));
}

void remove_output() { installed.store(nullptr); }

bool enabled(Level level, std::string_view target) {
  const auto output = installed.load();
  return output && output->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const auto output = installed.load();
  // Checked again on this snapshot, because emit's earlier enabled call may have seen a different
  // output.
  if (!output || !output->filter.enabled(level, target)) {
    return;
  }
  // The target travels as the record's logger name: the line leaves it out, test sinks read it.
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                     spdlog::string_view_t(message.data(), message.size()));
  output->sink->log(msg);
  // Flushed after every line, so no line waits in a buffer.
  output->sink->flush();
}

}  // namespace zorvat::log
