#pragma once

#include <string_view>

namespace zorvat {

// Ends the program the way every fatal failure of the helper does: the message and a line feed on
// standard error, exit status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zorvat
