"""The helper's PIN window on the run's display, driven with xdotool as a user would."""

from .processes import ask, run, wait_until

TITLE = "^PIN Gerekli$"
# The PIN field's focus ring: rgba(27, 132, 255, 0.15) over the white page. It is painted only once
# the page has loaded and put the focus into the field, so keys typed after it land there.
FOCUS_RING = (221, 237, 255)


class PinWindow:
    def __init__(self, display, environment):
        self._display = display
        self._environment = dict(environment, DISPLAY=display)
        self.window = None

    def _xdotool(self, *arguments, what, timeout=60):
        return run(["xdotool", *arguments], "window", what, timeout=timeout, env=self._environment).decode()

    def wait_ready(self, timeout=120):
        """Waits for the window, activates it and waits until the PIN field shows its focus."""
        self.window = wait_until(self._shown, timeout, "window", "the PIN window to appear", interval=0.1)[0]
        self._xdotool("windowactivate", "--sync", self.window, what="activating the PIN window")
        wait_until(self._focus_ring_painted, timeout, "window", "the PIN field's focus", interval=0.1)

    def _focus_ring_painted(self):
        shot = ask(["import", "-display", self._display, "-window", self.window, "-depth", "8", "ppm:-"],
                   env=self._environment)
        if shot is None or shot.returncode != 0:
            return False
        pixels = _ppm_pixels(shot.stdout)
        ring = sum(1 for pixel in pixels if all(abs(a - b) <= 3 for a, b in zip(pixel, FOCUS_RING)))
        return ring >= 200

    def wait_gone(self, timeout=60):
        """Waits until no PIN window is shown any more, so that the next prompt's is a new one."""
        wait_until(lambda: self._shown() == [], timeout, "window", "the PIN window to close", interval=0.1)

    def _shown(self):
        """The PIN windows on the screen. A window that goes while xdotool looks at it fails its
        search with BadWindow; the next look is a fresh one."""
        search = ask(["xdotool", "search", "--onlyvisible", "--name", TITLE], env=self._environment)
        if search is None:
            return None
        return search.stdout.split() if search.returncode == 0 or not search.stderr else None

    def type_pin(self, pin):
        self._xdotool("type", "--delay", "40", pin, what="typing the PIN")
        self._xdotool("key", "Return", what="pressing Enter")

    def cancel(self):
        self._xdotool("key", "Escape", what="pressing Escape")


def _ppm_pixels(data):
    """The pixels of a binary PPM image (P6, 8 bits) as (r, g, b) triples."""
    fields = []
    position = 0
    while len(fields) < 4:
        while data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b"#":
            position = data.index(b"\n", position)
            continue
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    if fields[0] != b"P6" or fields[3] != b"255":
        return []
    body = data[position + 1:]
    return zip(body[0::3], body[1::3], body[2::3])
