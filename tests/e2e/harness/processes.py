"""Child processes of the end-to-end run and the lines they write, waited for as events."""

import os
import select
import signal
import subprocess
import sys
import threading
import time


class Failure(Exception):
    """A step of the run failed; `side` names who failed: browser, helper, window, token, tray,
    scanner, session or page, or the run as a whole when it passed its own time limit."""

    def __init__(self, side, message):
        super().__init__(f"{side}: {message}")
        self.side = side
        self.message = message


class LineLog:
    """Reads a child's output stream on a thread of its own, keeps every byte, and lets the test
    wait for a line."""

    def __init__(self, stream, name):
        self.name = name
        self._stream = stream
        self._raw = bytearray()
        self._lines = []
        self._ended = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, name=f"read {name}", daemon=True)
        self._thread.start()

    def _read(self):
        pending = b""
        for chunk in iter(lambda: self._stream.read1(65536), b""):
            with self._changed:
                self._raw += chunk
                pending += chunk
                *complete, pending = pending.split(b"\n")
                self._lines += [line.decode("utf-8", "replace") for line in complete]
                self._changed.notify_all()
        with self._changed:
            if pending:
                self._lines.append(pending.decode("utf-8", "replace"))
            self._ended = True
            self._changed.notify_all()

    def raw(self):
        """Every byte read so far; after `finish`, all of them."""
        with self._changed:
            return bytes(self._raw)

    def lines(self):
        with self._changed:
            return list(self._lines)

    def finish(self, timeout=30):
        """Waits for the stream's end (the child has closed it or ended)."""
        self._thread.join(timeout)

    def wait_for(self, matches, timeout, side, what, start=0):
        """The first line from index `start` on for which `matches` holds, and its index. Fails for
        `side` when the stream ends or `timeout` seconds pass first."""
        deadline = time.monotonic() + timeout
        with self._changed:
            index = start
            while True:
                while index < len(self._lines):
                    if matches(self._lines[index]):
                        return self._lines[index], index
                    index += 1
                if self._ended:
                    raise Failure(side, f"{what}: {self.name} ended without it")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(side, f"{what}: not seen on {self.name} within {timeout} s")
                self._changed.wait(left)


class Child:
    """One child process that the run started and stops: by SIGTERM, then SIGKILL."""

    def __init__(self, name, argv, **options):
        self.name = name
        self.process = subprocess.Popen(argv, **options)

    def running(self):
        return self.process.poll() is None

    def stop(self, grace=10):
        if self.process.poll() is not None:
            return self.process.returncode
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(grace)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def wait_until(condition, timeout, side, what, interval=0.05):
    """Polls a condition that no event announces (a window manager's property, a painted pixel)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(side, f"{what}: not within {timeout} s")
        time.sleep(interval)


def run(argv, side, what, timeout=60, env=None):
    """Runs a program to its end; its standard output, or a failure of `side` with its errors."""
    try:
        done = subprocess.run(argv, capture_output=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise Failure(side, f"{what}: {argv[0]} did not finish within {timeout} s") from None
    if done.returncode != 0:
        raise Failure(side, f"{what}: {' '.join(argv)} exited with {done.returncode}: "
                            f"{done.stderr.decode('utf-8', 'replace').strip()}")
    return done.stdout


def ask(argv, timeout=10, env=None):
    """Runs a program that should answer at once (xprop, xdotool, import, openssl's client): its
    finished run, or None when it did not answer within `timeout` seconds, in which case it is killed
    and reported on standard error. A poll takes the silence for "not yet" and asks again within its
    own limit."""
    try:
        return subprocess.run(argv, capture_output=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        print(f"{argv[0]} did not answer within {timeout} s", file=sys.stderr, flush=True)
        return None


def read_line_from_fd(fd, timeout, side, what):
    """One line that a child writes to a pipe it was handed (Xvfb's display, the bus address)."""
    deadline = time.monotonic() + timeout
    text = b""
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure(side, f"{what}: nothing within {timeout} s")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 256)
            if not chunk:
                raise Failure(side, f"{what}: the pipe closed first")
            text += chunk
    return text.decode().strip()
