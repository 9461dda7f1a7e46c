#pragma once

#include "shell/run_event.h"
#include "shell/shell.h"

namespace zorvat {

// Keeps the helper running when its last window (the PIN window) goes away: an exit request without
// a code is prevented; one with a code, the menu's quit among them, passes. Main thread.
void on_run_event(shell::Shell& app, shell::RunEvent& event);

}  // namespace zorvat
