/*
 * Routes the two PIN dialog commands to coroutines on the shared runtime; both work on the shell's
 * PinDialogState.
 */
#include "app/dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/runtime.h"
#include "signing/pin_dialog.h"

namespace zorvat {

// A taken invocation is moved into its coroutine, so the caller's object is moved-from after a
// true result; detached discards the coroutine's outcome.
bool dispatch_command(shell::Shell& app, shell::Invocation& invocation) {
  const std::string_view name = invocation.command();
  if (name == "submit_pin") {
    boost::asio::co_spawn(shared_runtime(), submit_pin(std::move(invocation), app.state<PinDialogState>(), app),
                          boost::asio::detached);
    return true;
  }
  if (name == "cancel_pin") {
    boost::asio::co_spawn(shared_runtime(), cancel_pin(std::move(invocation), app.state<PinDialogState>(), app),
                          boost::asio::detached);
    return true;
  }
  return false;
}

}  // namespace zorvat
