#pragma once

#include "shell/invocation.h"
#include "shell/shell.h"

namespace zorvat {

// The page commands the helper offers: "submit_pin" and "cancel_pin", byte for byte. A command it
// takes runs detached on the shared runtime and answers the page itself; any other name is left to
// the shell, which rejects it. Called on the main thread; never waits.
[[nodiscard]] bool dispatch_command(shell::Shell& app, shell::Invocation& invocation);

}  // namespace zorvat
