#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>

#include "log/filter.h"

namespace zorvat::log {

// Installs the process-wide log output: events that pass `filter` go to `sink`, formatted by the
// line form below. Replaces any earlier output (tests install their own).
//
// Line form: UTC time with microseconds and "Z", one space, the level right-aligned in five
// characters, one space, the message. With colour, the time is dimmed and the level coloured by
// severity, each reset right after.
void install_output(Filter filter, bool colour, std::shared_ptr<spdlog::sinks::sink> sink);

// Removes the output; later events are dropped.
void remove_output();

[[nodiscard]] std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

}  // namespace zorvat::log
