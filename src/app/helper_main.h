#pragma once

#include <string_view>

namespace zorvat {

// The login item's only argument. The helper never reads its command line, so a start with it
// behaves exactly like any other.
inline constexpr std::string_view AUTOSTART_ARG = "--hidden";

// The entry of zorvat-qes-helper: the diagnostic log, the start line, the application with its login
// item, page commands and start-up hook, then the event loop on this (the main) thread. Returns
// never: the process ends with the loop's exit code, or with status 101 on a fatal failure.
[[noreturn]] void helper_main();

}  // namespace zorvat
