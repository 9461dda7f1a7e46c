"""A stand-in for the desktop's tray host on the run's own bus: it takes the StatusNotifierWatcher
name, so the helper's status item registers with it, and clicks the item's menu entries the way a
panel does, through the menu the item exports."""

import threading
import time

from gi.repository import Gio, GLib

from .processes import Failure

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_XML = """
<node>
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
</node>
"""


class TrayHost:
    def __init__(self, bus_address):
        self._bus = Gio.DBusConnection.new_for_address_sync(
            bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self._registered = threading.Condition()
        self._items = []
        self._context = GLib.MainContext.new()
        self._loop = GLib.MainLoop.new(self._context, False)
        self._thread = threading.Thread(target=self._run, name="tray host", daemon=True)
        ready = threading.Event()
        self._thread.start()
        self._invoke(lambda: (self._export(), ready.set()))
        if not ready.wait(30):
            raise Failure("tray", "the tray host did not come up on the bus")

    def _run(self):
        self._context.push_thread_default()
        self._loop.run()

    def _invoke(self, work):
        self._context.invoke_full(GLib.PRIORITY_DEFAULT, lambda: (work(), False)[1])

    def _export(self):
        interface = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self._bus.register_object(WATCHER_PATH, interface, self._method_call, self._get_property, None)
        self._bus_call("RequestName", GLib.Variant("(su)", (WATCHER_NAME, 4)))

    def _restart(self):
        self._bus_call("ReleaseName", GLib.Variant("(s)", (WATCHER_NAME,)))
        self._bus_call("RequestName", GLib.Variant("(su)", (WATCHER_NAME, 4)))

    def _bus_call(self, method, parameters):
        self._bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                            parameters, GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)

    def _method_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = parameters.unpack()
            # An item names either its object path (on the caller's connection) or its bus name.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self._registered:
                self._items.append(item)
                self._registered.notify_all()
            connection.emit_signal(None, WATCHER_PATH, interface, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (sender + service,)))
        invocation.return_value(None)

    def _get_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self._registered:
                return GLib.Variant("as", [bus + path for bus, path in self._items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def wait_for_item(self, timeout, patience=10):
        """The bus name and object path of the first status item that registers.

        Ayatana AppIndicator can miss a watcher that is already on the bus when the indicator is
        made (it may try to reach the watcher before its own bus connection is ready) and then
        waits for the watcher to come again. After `patience` seconds without an item the host
        leaves and comes back, as a restarted panel does, and says so."""
        deadline = time.monotonic() + timeout
        with self._registered:
            while not self._registered.wait_for(lambda: self._items, min(patience, deadline - time.monotonic())):
                if time.monotonic() >= deadline:
                    raise Failure("tray", f"no status item registered within {timeout} s")
                print(f"no status item registered within {patience} s: the tray host restarts", flush=True)
                self._invoke(self._restart)
            return self._items[0]

    def _call(self, bus_name, path, interface, method, parameters, reply_type):
        try:
            return self._bus.call_sync(bus_name, path, interface, method, parameters,
                                       GLib.VariantType(reply_type), Gio.DBusCallFlags.NONE, 30000, None).unpack()
        except GLib.Error as error:
            raise Failure("tray", f"{interface}.{method} on {bus_name}{path}: {error.message}") from None

    def menu_labels(self, item):
        """The labels of the item's menu entries, top to bottom, with their ids."""
        bus_name, path = item
        (menu_path,) = self._call(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")
        _, (_, _, children) = self._call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = [(properties.get("label", "") if properties.get("type") != "separator" else "-", entry_id)
                   for entry_id, properties, _ in children]
        return menu_path, entries

    def click(self, item, label):
        """Clicks the menu entry with this label. The click expects no answer: an entry that quits
        the program may end it before any answer could be sent."""
        menu_path, entries = self.menu_labels(item)
        ids = [entry_id for text, entry_id in entries if text == label]
        if not ids:
            raise Failure("tray", f"no menu entry {label!r} among {[text for text, _ in entries]}")
        event = Gio.DBusMessage.new_method_call(item[0], menu_path, "com.canonical.dbusmenu", "Event")
        event.set_body(GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), 0)))
        event.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        try:
            self._bus.send_message(event, Gio.DBusSendMessageFlags.NONE)
        except GLib.Error as error:
            raise Failure("tray", f"clicking {label!r}: {error.message}") from None

    def stop(self):
        self._loop.quit()
        self._thread.join(10)
        self._bus.close_sync(None)
