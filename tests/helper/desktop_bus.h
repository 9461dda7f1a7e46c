#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/x_session.h"
#include "util/child_process.h"

namespace zorvat::testing {

// A private session bus for one test process: `dbus-daemon --session`, stopped with the object.
// DBUS_SESSION_BUS_ADDRESS points at it while it lives.
class SessionBus {
public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }
  // Why the bus could not start; empty once it runs.
  [[nodiscard]] const std::string& error() const { return error_; }

private:
  std::optional<ChildProcess> daemon_;
  std::string address_;
  std::string error_;
};

// The desktop session that a test program's windows and tray items live in: a private X display with
// a window manager, then a private session bus; stopped in the reverse order.
struct DesktopSession {
  XSession display;
  SessionBus bus;

  // Why the session could not start; empty once both run.
  [[nodiscard]] std::string error() const { return display.error().empty() ? bus.error() : display.error(); }
};

// The two desktop services the helper talks to, as a panel and a file manager would offer them on
// the bus: org.kde.StatusNotifierWatcher, which records the items that register, and
// org.freedesktop.FileManager1, which records the URIs of every ShowItems call. Served from a thread
// of their own; both names are owned before the constructor returns.
class DesktopStandIns {
public:
  struct Item {
    std::string bus_name;
    std::string object_path;
  };

  explicit DesktopStandIns(const std::string& bus_address);
  ~DesktopStandIns();
  DesktopStandIns(const DesktopStandIns&) = delete;
  DesktopStandIns& operator=(const DesktopStandIns&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }
  // The connection the stand-ins serve on; the test makes its own calls on it.
  [[nodiscard]] GDBusConnection* connection() const { return connection_; }

  // Waits for the first item that registers with the watcher.
  [[nodiscard]] std::optional<Item> wait_for_item(std::chrono::seconds limit);
  // Waits until ShowItems has been called `count` times and gives the URI lists of all calls.
  [[nodiscard]] std::vector<std::vector<std::string>> wait_for_shown(std::size_t count, std::chrono::seconds limit);
  [[nodiscard]] std::vector<std::vector<std::string>> shown() const;

  // Called by the services on their thread.
  void item_registered(Item item);
  void items_shown(std::vector<std::string> uris);

private:
  std::string error_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> items_;
  std::vector<std::vector<std::string>> shown_;
};

}  // namespace zorvat::testing
