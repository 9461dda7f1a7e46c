/*
 * Run-event hook that vetoes every exit request carrying no exit code.
 */
#include "app/run_events.h"

namespace zorvat {

void on_run_event(shell::Shell&, shell::RunEvent& event) {
  if (auto* request = std::get_if<shell::ExitRequested>(&event); request != nullptr && !request->code()) {
    request->prevent_exit();
  }
}

}  // namespace zorvat
