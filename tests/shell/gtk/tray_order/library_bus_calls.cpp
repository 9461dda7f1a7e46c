/*
 * Replaces g_bus_watch_name and g_bus_get for the whole test program, passing each call on to
 * GLib's own function. Once armed, the next bus request whose callback lies in the indicator
 * library is held. That library's name-appeared handler is wrapped: the wrapper notes whether a
 * request was being held, runs the library's handler, then sends the held request. A test arms
 * this and reads the outcome through the two functions its header declares.
 */
#include "library_bus_calls.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>
#include <optional>
#include <string_view>

namespace zorvat::testing {
namespace {

// The four arguments of g_bus_get, kept so the held call can be replayed just as it was made.
struct BusRequest {
  GBusType type;
  GCancellable* cancellable;
  GAsyncReadyCallback callback;
  gpointer data;
};

// Set on the main thread; GLib's own threads may read it while they ask for a bus.
std::atomic<bool> armed = false;
std::optional<BusRequest> held;
bool met_before_bus = false;
GBusNameAppearedCallback library_appeared = nullptr;

// dladdr names the shared object that contains a code address, so callbacks from the indicator
// library are told apart from those of any other caller.
bool from_library(gpointer function) {
  Dl_info info{};
  return dladdr(function, &info) != 0 && info.dli_fname != nullptr &&
         std::string_view(info.dli_fname).find("libayatana-appindicator") != std::string_view::npos;
}

template <typename Function>
Function glib_function(const char* name) {
  // RTLD_NEXT skips this program's own definition of the name and finds the next one, GLib's.
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void ask_glib(const BusRequest& request) {
  static const auto bus_get = glib_function<decltype(&g_bus_get)>("g_bus_get");
  bus_get(request.type, request.cancellable, request.callback, request.data);
}

// The library's handler runs first; only then does its request for the bus go out.
void appeared_then_release(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer data) {
  // Sticky: once a held request has been seen here, later calls keep the flag true.
  met_before_bus = met_before_bus || held.has_value();
  library_appeared(connection, name, owner, data);
  if (held) {
    const BusRequest request = *held;
    held.reset();
    ask_glib(request);
  }
}

}  // namespace

void hold_next_library_bus_request() {
  met_before_bus = false;
  armed = true;
}

bool library_met_watcher_before_bus() { return met_before_bus; }

}  // namespace zorvat::testing

namespace order = zorvat::testing;

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished, gpointer data,
                                  GDestroyNotify free_data) {
  static const auto watch_name = order::glib_function<decltype(&g_bus_watch_name)>("g_bus_watch_name");
  if (order::armed && appeared != nullptr && order::from_library(reinterpret_cast<gpointer>(appeared))) {
    order::library_appeared = appeared;
    appeared = &order::appeared_then_release;
  }
  return watch_name(type, name, flags, appeared, vanished, data, free_data);
}

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  if (order::armed && order::from_library(reinterpret_cast<gpointer>(callback))) {
    order::armed = false;
    order::held = order::BusRequest{type, cancellable, callback, data};
    return;
  }
  order::ask_glib({type, cancellable, callback, data});
}
