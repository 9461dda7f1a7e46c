#pragma once

namespace zorvat::testing {

// The tray's library asks for the session bus and watches the panel's watcher at once. This test
// program defines the two GLib functions it calls for these, so that a test can hold the library's
// next request for the bus until the library has heard that the watcher is there: the order a busy
// machine produces now and then, made certain. Calls from anywhere else go to GLib unchanged.
// Main thread.
void hold_next_library_bus_request();
// Whether the library heard of the watcher while its request for the bus was held.
[[nodiscard]] bool library_met_watcher_before_bus();

}  // namespace zorvat::testing
