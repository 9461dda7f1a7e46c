"""The helper under test: the built program with its standard output and error captured at the
most verbose log filter."""

import re
import subprocess
from pathlib import Path

from .processes import Child, Failure, LineLog

LISTENING = "listening on wss://127.0.0.1:8765"
STOPPED = "WebSocket server stopped: "
QUOTED_PATH = re.compile(r'TLS cert ready at "((?:[^"\\]|\\.)*)"$')


class Helper:
    def __init__(self, binary, environment):
        self.child = Child("zorvat-qes-helper", [str(binary)], env=environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout = LineLog(self.child.process.stdout, "the helper's standard output")
        self.stderr = LineLog(self.child.process.stderr, "the helper's standard error")

    def wait_for_line(self, text, timeout=60, start=0):
        """The index of the first log line from `start` on whose message holds `text`."""
        _, index = self.stdout.wait_for(lambda line: text in line, timeout, "helper", repr(text), start)
        return index

    def started(self):
        """Waits for the listening line; gives the path of the TLS certificate the helper serves."""
        line, _ = self.stdout.wait_for(QUOTED_PATH.search, 60, "helper", "the TLS certificate line")
        server, _ = self.stdout.wait_for(lambda text: LISTENING in text or STOPPED in text, 60, "helper",
                                         "the server's listening line")
        if STOPPED in server:
            raise Failure("helper", server)
        return Path(re.sub(r"\\(.)", r"\1", QUOTED_PATH.search(line).group(1)))

    def wait_exit(self, timeout):
        try:
            status = self.child.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("helper", f"still running {timeout} s after the quit") from None
        self.stdout.finish()
        self.stderr.finish()
        return status

    def stop(self):
        self.child.stop()
        self.stdout.finish()
        self.stderr.finish()

    def log_text(self):
        return "\n".join(self.stdout.lines() + ["-- standard error --"] + self.stderr.lines())
