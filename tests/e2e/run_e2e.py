#!/usr/bin/python3
"""End to end, the way the helper's users meet it: a page in Debian's Chromium lists the token's
certificates through the running helper, has a digest signed with the PIN typed into the helper's
own window, and verifies the signature with WebCrypto; a stranger's page is refused; a cancel and a
wrong PIN reach the page as their codes; an outside scanner sees exactly the configured TLS surface;
the helper quits from its tray menu; and the PIN shows up nowhere.

Exit status: 0 passed, 1 failed (the side that failed is named), 77 skipped (with the reason)."""

import argparse
import base64
import json
import os
import signal
import sys
import tempfile
import time
from pathlib import Path

from harness.browser import Chromium, trust_certificate
from harness.helper import Helper
from harness.leak import find_leaks
from harness.page_server import PageServer
from harness.pin_window import PinWindow
from harness.processes import Failure
from harness.session import start_bus, start_display
from harness.tls_scan import TlsScan, certificate_requests, check_surface
from harness.softhsm import SUBJECT_TEXT, ModuleLink, provision_token
from harness.tray import TrayHost

SKIPPED = 77
PIN = "e2eK7qP39x"
WRONG_PIN = "e2eW5mR48z"
ALLOWED_PORT = 5174
STRANGER_PORT = 5175
PAGE_FOLDER = Path(__file__).resolve().parent / "page"
# CTest ends a run that passes its time limit (900 s) with SIGKILL, which leaves nothing to clean up
# with: the run keeps a limit of its own below that one, fails on it and stops what it started, which
# takes up to about 200 s when every part has to be killed.
RUN_LIMIT = 660


class Run:
    def __init__(self, root, helper_binary, inkord_binary):
        self.root = root
        self.home = root / "home"
        self.helper_binary = helper_binary
        self.inkord_binary = inkord_binary
        self.started = time.monotonic()
        self.children = []
        self.link = ModuleLink()
        self.tray = self.helper = self.scan = self.chromium = None
        self.pages = []

    def step(self, text):
        print(f"[{time.monotonic() - self.started:6.1f} s] {text}", flush=True)

    def environment(self, display, bus):
        environment = {name: value for name, value in os.environ.items()
                       if not name.startswith(("XDG_", "ZORVAT_", "SOFTHSM2_"))}
        runtime = self.home / ".run"
        runtime.mkdir(mode=0o700, parents=True)
        environment.update(HOME=str(self.home), XDG_RUNTIME_DIR=str(runtime), DISPLAY=display,
                           DBUS_SESSION_BUS_ADDRESS=bus, LANG="C.UTF-8", GTK_A11Y="none", NO_AT_BRIDGE="1")
        return environment

    def start(self):
        self.token = provision_token(self.root / "token", PIN)
        self.display = start_display(self.children)
        bus = start_bus(self.children, self.root)
        self.tray = TrayHost(bus)
        self.env = self.environment(self.display, bus)
        self.link.place()
        self.step("token, display, window manager, session bus and tray host ready")

        helper_env = dict(self.env, ZORVAT_LOG="trace", NO_COLOR="1", ZORVAT_INKORD=str(self.inkord_binary),
                          **self.token.environment())
        self.helper = Helper(self.helper_binary, helper_env)
        certificate = self.helper.started()
        self.item = self.tray.wait_for_item(60)
        self.audit_log = certificate.parent / "audit.log"
        self.step(f"helper listening; its status item registered; certificate {certificate}")

        self.scan = TlsScan(self.root / "scan", self.env)
        trust_certificate(self.home, certificate, self.env)
        self.pages = [PageServer(PAGE_FOLDER, ALLOWED_PORT), PageServer(PAGE_FOLDER, STRANGER_PORT)]
        self.chromium = Chromium(self.home, self.env)
        self.page = self.chromium.open(f"http://localhost:{ALLOWED_PORT}/index.html")
        self.step("browser up with the page of the allowed origin")

    def sign_through_window(self, act):
        """One run of the page's signing while `act` answers the PIN window; the page's outcome."""
        self.page.evaluate("window.zorvatE2e.start()")
        window = PinWindow(self.display, self.env)
        try:
            window.wait_ready()
        except Failure as failure:
            if failure.side == "run":
                raise
            where = self.page.evaluate("window.zorvatE2e.progress.step")
            raise Failure(failure.side, f"{failure.message} (the page waits at its step {where!r})") from None
        act(window)
        outcome = self.page.evaluate("window.zorvatE2e.done", timeout=120)
        if "failure" in outcome:
            raise Failure("page", f"at its step {outcome['step']!r}: {outcome['failure']}")
        window.wait_gone()
        return outcome

    def signs(self):
        outcome = self.sign_through_window(lambda window: window.type_pin(PIN))
        expect("helper", outcome["ping"] == {"id": "ping-1", "ok": True, "version": "0.1.0"}, "ping", outcome)
        listing = outcome["listing"]
        expect("helper", listing["ok"] and len(listing["certs"]) == 1, "one listed certificate", listing)
        listed = listing["certs"][0]
        expect("helper", listed["thumbprint"] == self.token.thumbprint
               and listed["der"] == base64.b64encode(self.token.certificate_der).decode()
               and listed["subject"] == SUBJECT_TEXT, "the token's certificate as listed", listed)
        expect("helper", outcome["sign"]["ok"] and outcome["sign"]["id"] == "sign-1", "the signature", outcome["sign"])
        expect("helper", outcome["verified"] is True, "a signature that WebCrypto verifies against the listed "
               "certificate's key", outcome)
        self.helper.wait_for_line(f"PIN received: length={len(PIN)}, all_ascii_digits=false")
        self.step("the page's signature verifies against the listed certificate")

    def stranger_is_refused(self):
        stranger = self.chromium.open(f"http://localhost:{STRANGER_PORT}/index.html")
        outcome = stranger.evaluate("window.zorvatE2e.connectOnly()")
        expect("helper", outcome == {"connected": False, "closeCode": 1006}, "a refused connection", outcome)
        self.helper.wait_for_line(f'rejected WebSocket connection from origin: "http://localhost:{STRANGER_PORT}"')
        self.step("the page of a stranger's origin cannot connect")

    def answer_is(self, act, code, what):
        outcome = self.sign_through_window(act)
        expected = {"id": "sign-1", "ok": False, "error": code}
        expect("helper", outcome.get("sign") == expected, what, outcome.get("sign"))
        self.step(f"{what} gives the page {code}")

    def tls_surface(self):
        problems = check_surface(self.scan.findings(timeout=600))
        asking = certificate_requests(self.env)
        if asking:
            problems.append(f"a client certificate is requested with {', '.join(asking)}")
        expect("helper", not problems, "the TLS surface", "\n".join(problems))
        self.step("the scanner sees exactly the configured protocols, suites and groups, and no client "
                  "certificate request")

    def quits_from_tray(self):
        self.tray.click(self.item, "Çıkış")
        status = self.helper.wait_exit(60)
        expect("helper", status == 0, "exit status 0 after the quit", status)
        expect("helper", any("quit requested via tray menu" in line for line in self.helper.stdout.lines()),
               "the quit's log line", self.helper.stdout.lines()[-5:])
        self.step("the tray menu's quit ends the helper with status 0")

    def audit_trail(self):
        """The run's audit records: every listing, prompt and signature with its outcome, then the quit."""
        thumbprint = self.token.thumbprint
        expected = [("helper_started", True, None, None),
                    ("list_certs", True, None, None),
                    ("pin_prompt_shown", True, thumbprint, None),
                    ("sign", True, thumbprint, None),
                    ("list_certs", True, None, None),
                    ("pin_prompt_shown", True, thumbprint, None),
                    ("pin_prompt_cancelled", False, thumbprint, "USER_CANCELLED"),
                    ("list_certs", True, None, None),
                    ("pin_prompt_shown", True, thumbprint, None),
                    ("sign", False, thumbprint, "PIN_BLOCKED"),
                    ("helper_stopped", True, None, None)]
        records = [json.loads(line) for line in self.audit_log.read_text().splitlines()]
        found = [(record["action"], record["success"], record.get("cert_thumbprint"), record.get("error"))
                 for record in records]
        expect("helper", found == expected, "the audit trail", "\n".join(map(str, found)))
        self.step("the audit log holds the run's listings, prompts and signatures, and helper_stopped last")

    def pin_leaks_nowhere(self):
        leaks = find_leaks([PIN, WRONG_PIN], [("the helper's standard output", self.helper.stdout.raw()),
                                              ("the helper's standard error", self.helper.stderr.raw()),
                                              (str(self.audit_log), self.audit_log.read_bytes())], self.home)
        expect("helper", not leaks, "no trace of the PIN", leaks)
        self.step("neither PIN shows up in the helper's output, the audit log or any file under HOME")

    def everything(self):
        self.start()
        try:
            self.signs()
            self.stranger_is_refused()
            self.answer_is(lambda window: window.cancel(), "USER_CANCELLED", "a cancel in the PIN window")
            self.answer_is(lambda window: window.type_pin(WRONG_PIN), "PIN_BLOCKED", "a wrong PIN")
            self.tls_surface()
        except Failure as failure:
            # What the browser or the scanner saw of a helper that died is not their failure.
            if not self.helper.child.running():
                raise Failure("helper", f"it ended with status {self.helper.child.process.returncode} "
                                        f"({failure})") from None
            raise
        self.quits_from_tray()
        self.audit_trail()
        self.pin_leaks_nowhere()

    def report_logs(self):
        if self.helper:
            print("---- the helper's log ----")
            print(self.helper.log_text())
        if self.chromium:
            print("---- Chromium's standard error (last lines) ----")
            print("\n".join(self.chromium.stderr.lines()[-40:]))

    def stop(self):
        for part in (self.chromium, *self.pages, self.scan, self.helper, self.tray):
            if part:
                part.stop()
        for child in reversed(self.children):
            child.stop()
        self.link.remove()


def expect(side, holds, what, seen):
    if not holds:
        raise Failure(side, f"{what}: got {seen}")


def out_of_time(*_):
    raise Failure("run", f"not finished within its own limit of {RUN_LIMIT} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--helper", type=Path)
    parser.add_argument("--inkord", type=Path)
    arguments = parser.parse_args()
    for name in ("helper", "inkord"):
        path = getattr(arguments, name)
        if path is None or not path.is_file():
            print(f"SKIPPED: no built {name} program to run ({path or 'not part of this build'})")
            return SKIPPED
    # Ended from outside (a person's kill, a runner's stop), the run still cleans up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(RUN_LIMIT)
    with tempfile.TemporaryDirectory(prefix="zorvat-e2e-") as root:
        run = Run(Path(root), arguments.helper, arguments.inkord)
        try:
            run.everything()
        except Failure as failure:
            print(f"FAILED on the side of the {failure.side}: {failure.message}", flush=True)
            run.report_logs()
            return 1
        finally:
            signal.alarm(0)
            run.stop()
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
