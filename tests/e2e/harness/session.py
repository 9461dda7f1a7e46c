"""The desktop the helper runs in: a private X display with a window manager and a private session
bus with no service activation."""

import os
import subprocess

from .processes import Child, Failure, LineLog, ask, read_line_from_fd, wait_until

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_display(children):
    """Starts Xvfb and metacity; gives the display name once the window manager owns the screen."""
    read_end, write_end = os.pipe()
    # Autorepeat would double keys that a busy machine holds down a little too long. Without -noreset
    # the server starts over whenever its last client leaves (the first poll below, before the window
    # manager is there), and a client that connects meanwhile can be left unanswered.
    children.append(Child("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                   "-nolisten", "tcp", "-noreset", "-ardelay", "60000", "-arinterval", "60000"],
                          pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    os.close(write_end)
    try:
        display = ":" + read_line_from_fd(read_end, 60, "session", "Xvfb's display number")
    finally:
        os.close(read_end)
    environment = dict(os.environ, DISPLAY=display)
    window_manager = Child("metacity", ["metacity", "--display", display], env=environment,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    children.append(window_manager)
    errors = LineLog(window_manager.process.stderr, "metacity's standard error")

    def window_manager_ready():
        if not window_manager.running():
            errors.finish()
            raise Failure("session", f"metacity on {display} ended: {' '.join(errors.lines())}")
        check = ask(["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"])
        return check is not None and b"window id" in check.stdout

    wait_until(window_manager_ready, 60, "session", f"metacity on {display}")
    return display


def start_bus(children, folder):
    """Starts a session bus of the run's own; gives its address."""
    config = folder / "bus.conf"
    config.write_text(BUS_CONFIG.format(socket=folder / "bus"))
    read_end, write_end = os.pipe()
    children.append(Child("dbus-daemon", ["dbus-daemon", "--nofork", f"--config-file={config}",
                                          f"--print-address={write_end}"],
                          pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    os.close(write_end)
    try:
        address = read_line_from_fd(read_end, 60, "session", "the bus daemon's address")
    finally:
        os.close(read_end)
    if not address:
        raise Failure("session", "the bus daemon gave no address")
    return address
