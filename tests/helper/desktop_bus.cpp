/*
 * Starts a private D-Bus session daemon and serves two desktop interfaces on it from a background
 * GLib loop. SessionBus spawns dbus-daemon, reads its address from the first line it prints and
 * exports that address in DBUS_SESSION_BUS_ADDRESS. DesktopStandIns connects to an address,
 * registers a StatusNotifierWatcher object and a FileManager1 object, claims both well-known names
 * and then runs its own main context on a thread. Calls served there record tray item
 * registrations and shown URI lists under a mutex and wake the waits that test threads block on.
 * Both classes report setup failures through error_.
 */
#include "helper/desktop_bus.h"

#include <cstdlib>
#include <string_view>

#include "support/run_command.h"

namespace zorvat::testing {
namespace {

// Only the interface element is registered; RegisterStatusNotifierItem is the only method here
// whose call is recorded, and the others just get an empty reply.
constexpr const char* watcher_xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

constexpr const char* file_manager_xml = R"XML(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

// Runs on the loop thread for every watcher method call and always answers with an empty reply.
void watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path (its bus name is the sender) or its bus name.
    const bool is_path = service[0] == '/';
    // For service "/Item" sent from ":1.5" the item is {":1.5", "/Item"}; for service "org.x.Tray"
    // it is {"org.x.Tray", "/StatusNotifierItem"}.
    static_cast<DesktopStandIns*>(data)->item_registered(
        {is_path ? sender : service, is_path ? service : "/StatusNotifierItem"});
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// A host is always reported as registered and the version as 0; any other property, which here
// means RegisteredStatusNotifierItems, is an empty string list rather than the items recorded so
// far.
GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
  const std::string_view property = name;
  if (property == "IsStatusNotifierHostRegistered") {
    return g_variant_new_boolean(TRUE);
  }
  if (property == "ProtocolVersion") {
    return g_variant_new_int32(0);
  }
  return g_variant_new_strv(nullptr, 0);
}

// Only ShowItems is recorded. Its URIs are copied into owned strings because "&s" borrows from the
// parameters, which live only for this call; the startup id is read but not kept, and the other
// two methods just get an empty reply.
void file_manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  if (std::string_view(method) == "ShowItems") {
    GVariantIter* iter = nullptr;
    const gchar* startup_id = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &startup_id);
    std::vector<std::string> uris;
    for (const gchar* uri = nullptr; g_variant_iter_next(iter, "&s", &uri);) {
      uris.emplace_back(uri);
    }
    g_variant_iter_free(iter);
    static_cast<DesktopStandIns*>(data)->items_shown(std::move(uris));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Registers the first interface of the parsed XML at the given path, with the vtable and data
// given to every handler; id 0 means registration failed and gives false.
bool register_object(GDBusConnection* connection, const char* xml, const char* path,
                     const GDBusInterfaceVTable* vtable, gpointer data) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  const guint id = g_dbus_connection_register_object(connection, path, node->interfaces[0], vtable, data, nullptr,
                                                     nullptr);
  g_dbus_node_info_unref(node);
  return id != 0;
}

// Asks the bus daemon synchronously for the well-known name; with the do-not-queue flag the answer
// is final at once, and a failed call or any reply other than primary owner gives false.
bool own_name(GDBusConnection* connection, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name, 4U /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) {
    return false;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // the primary owner
}

}  // namespace

SessionBus::SessionBus() {
  const std::string argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"};
  // Stderr is discarded and stdout is piped because the address arrives there as one line.
  auto daemon = ChildProcess::spawn(argv, {.out = ChildStream::Pipe, .err = ChildStream::Null});
  if (!daemon) {
    error_ = "dbus-daemon did not start: " + daemon.error().message();
    return;
  }
  daemon_.emplace(std::move(*daemon));
  address_ = read_line(daemon_->out().get(), std::chrono::steady_clock::now() + program_limit).value_or("");
  // A read that timed out or reached end of output gives nullopt, which value_or turns into the
  // same empty address as an empty line.
  if (address_.empty()) {
    error_ = "dbus-daemon gave no address: it ended, or wrote none within " + std::to_string(program_limit.count()) +
             " s";
    return;
  }
  // Overwrites any existing value, so later session bus connections in this process reach the
  // private daemon.
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// Stops the daemon whenever it was spawned, even if no address was read from it.
SessionBus::~SessionBus() {
  if (daemon_) {
    stop_child(*daemon_);
  }
}

// The message-bus flag makes the connection register with the daemon and get a unique name, which
// the RequestName calls in own_name need.
DesktopStandIns::DesktopStandIns(const std::string& bus_address) {
  GError* failure = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (connection_ == nullptr) {
    error_ = std::string("cannot connect to the test bus: ") + failure->message;
    g_error_free(failure);
    return;
  }
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Objects are served in the context that is the thread's default while they are registered.
  g_main_context_push_thread_default(context_);
  static const GDBusInterfaceVTable watcher{watcher_call, watcher_property, nullptr, {}};
  static const GDBusInterfaceVTable file_manager{file_manager_call, nullptr, nullptr, {}};
  const bool served = register_object(connection_, watcher_xml, "/StatusNotifierWatcher", &watcher, this) &&
                      register_object(connection_, file_manager_xml, "/org/freedesktop/FileManager1", &file_manager,
                                      this);
  g_main_context_pop_thread_default(context_);
  // Names are claimed only after both objects exist, so a client that finds a name also finds its
  // object; calls that arrive before the thread starts wait in context_ until its loop runs.
  if (!served || !own_name(connection_, "org.kde.StatusNotifierWatcher") ||
      !own_name(connection_, "org.freedesktop.FileManager1")) {
    error_ = "cannot serve the desktop stand-ins";
    return;
  }
  // The thread makes the context its default as well and runs until the destructor's idle callback
  // quits the loop; every handler above runs on this thread.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

DesktopStandIns::~DesktopStandIns() {
  // The loop thread is joined before the connection closes, so no handler touches this object
  // while its members are released.
  if (thread_.joinable()) {
    // From inside the loop: a quit before the loop has started running would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
  }
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // loop_ and context_ are created together, so the one check covers both.
  if (loop_ != nullptr) {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
}

// Called from the loop thread; notify_all wakes any test thread blocked in wait_for_item or
// wait_for_shown.
void DesktopStandIns::item_registered(Item item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
  changed_.notify_all();
}

void DesktopStandIns::items_shown(std::vector<std::string> uris) {
  std::lock_guard lock(mutex_);
  shown_.push_back(std::move(uris));
  changed_.notify_all();
}

// Waits up to limit for a first registration and gives the earliest item, or nullopt on timeout;
// items registered later are kept but not returned here.
std::optional<DesktopStandIns::Item> DesktopStandIns::wait_for_item(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return !items_.empty(); })) {
    return std::nullopt;
  }
  return items_.front();
}

// Gives every list recorded so far whether or not count was reached, so a caller tells a timeout
// by the size; for count 2 with only one call before the limit, it gets one list.
std::vector<std::vector<std::string>> DesktopStandIns::wait_for_shown(std::size_t count, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this, count] { return shown_.size() >= count; });
  return shown_;
}

// A copy taken under the lock, with no waiting.
std::vector<std::vector<std::string>> DesktopStandIns::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace zorvat::testing
