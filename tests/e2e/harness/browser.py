"""Debian's Chromium, headless, trusting the helper's certificate the way a user's browser does,
and driven through its debugging protocol."""

import json
import re
import subprocess
import time

import websocket

from .processes import Child, Failure, LineLog, run

DEVTOOLS_LINE = re.compile(r"DevTools listening on (ws://\S+)")


def trust_certificate(home, certificate, environment):
    """Adds the helper's certificate to the NSS database that Chromium reads under HOME, as a trusted
    peer: "P" is the flag for a leaf that is trusted as it is ("C" only marks issuers)."""
    database = home / ".pki" / "nssdb"
    database.mkdir(parents=True)
    run(["certutil", "-d", f"sql:{database}", "-N", "--empty-password"], "browser",
        "creating the NSS database", env=environment)
    run(["certutil", "-d", f"sql:{database}", "-A", "-t", "P,,", "-n", "zorvat-qes-helper", "-i", str(certificate)],
        "browser", "trusting the helper's certificate", env=environment)


class DevTools:
    """One connection to the browser's debugging endpoint; pages are attached as flat sessions."""

    def __init__(self, url):
        # The endpoint refuses connections that carry an Origin header it was not told to allow.
        self._socket = websocket.create_connection(url, timeout=30, suppress_origin=True)
        self._next_id = 0
        self._events = []

    def _receive(self, deadline, what):
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failure("browser", f"{what}: no answer from the browser in time")
        self._socket.settimeout(left)
        try:
            return json.loads(self._socket.recv())
        except websocket.WebSocketTimeoutException:
            raise Failure("browser", f"{what}: no answer from the browser in time") from None
        except websocket.WebSocketException as error:
            raise Failure("browser", f"{what}: the debugging connection failed: {error}") from None

    def call(self, method, params=None, session=None, timeout=30):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self._socket.send(json.dumps(message))
        deadline = time.monotonic() + timeout
        while True:
            answer = self._receive(deadline, method)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise Failure("browser", f"{method}: {answer['error']}")
                return answer["result"]
            if "method" in answer:
                self._events.append(answer)

    def wait_event(self, method, session, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for event in self._events:
                if event["method"] == method and event.get("sessionId") == session:
                    self._events.remove(event)
                    return event["params"]
            answer = self._receive(deadline, f"the event {method}")
            if "method" in answer:
                self._events.append(answer)

    def close(self):
        self._socket.close()


class Page:
    def __init__(self, devtools, url):
        self._devtools = devtools
        target = devtools.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self._session = devtools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        devtools.call("Page.enable", session=self._session)
        devtools.call("Page.navigate", {"url": url}, session=self._session)
        devtools.wait_event("Page.loadEventFired", self._session)

    def evaluate(self, expression, timeout=30):
        """The value of a script expression; a promise is awaited."""
        result = self._devtools.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                          "returnByValue": True},
                                     session=self._session, timeout=timeout)
        if "exceptionDetails" in result:
            raise Failure("page", f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")


class Chromium:
    def __init__(self, home, environment):
        argv = ["chromium", "--headless=new", "--no-sandbox", f"--user-data-dir={home / 'chromium'}",
                "--remote-debugging-port=0", "--no-first-run", "--no-default-browser-check",
                "--disable-gpu", "--disable-extensions", "--disable-sync", "--disable-background-networking",
                "--disable-component-update", "--password-store=basic", "about:blank"]
        self.child = Child("chromium", argv, env=environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.stderr = LineLog(self.child.process.stderr, "Chromium's standard error")
        self.devtools = None
        try:
            line, _ = self.stderr.wait_for(DEVTOOLS_LINE.search, 60, "browser", "the debugging endpoint")
            self.devtools = DevTools(DEVTOOLS_LINE.search(line).group(1))
        except BaseException:
            # The run never gets hold of a browser that did not come up, so it is stopped here.
            self.child.stop()
            raise

    def open(self, url):
        return Page(self.devtools, url)

    def stop(self):
        if self.devtools:
            self.devtools.close()
        self.child.stop()
        self.stderr.finish()
