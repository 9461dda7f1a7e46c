"""The helper's TLS surface as outside clients see it: testssl's scan and OpenSSL's client."""

import json
import subprocess

from .processes import Child, Failure, ask

TARGET = "127.0.0.1:8765"
OFFERED = {"TLS1_2", "TLS1_3"}
NOT_OFFERED = {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}
# The helper's identity is an ECDSA key, so of the TLS 1.2 suites it is configured with only the
# ECDSA ones can ever be chosen.
SUITES = {
    "TLS 1.3": {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
    "TLS 1.2": {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
}
GROUPS = {"X25519", "prime256v1", "secp384r1"}
# testssl's scan in two halves run side by side, each a while on its own. The suites are tried in
# the same run as the protocols, so that protocols found missing are not tried suite by suite.
SCANS = {"protocols-and-suites": ["-p", "-E"], "groups": ["-f"]}


class TlsScan:
    def __init__(self, folder, environment):
        self._scans = {}
        for name, options in SCANS.items():
            work = folder / name
            work.mkdir(parents=True)
            with open(work / "output.txt", "wb") as output:
                self._scans[name] = (work / "scan.json", Child(
                    f"testssl {name}",
                    ["testssl", "--quiet", "--color", "0", "--warnings", "batch", "--nodns", "none",
                     "--jsonfile", str(work / "scan.json"), *options, TARGET],
                    env=dict(environment, TMPDIR=str(work)), cwd=work, stdin=subprocess.DEVNULL,
                    stdout=output, stderr=subprocess.STDOUT))

    def stop(self):
        for _, child in self._scans.values():
            child.stop()

    def findings(self, timeout):
        """Waits for every scan; gives its findings by id."""
        findings = {}
        for name, (path, child) in self._scans.items():
            try:
                child.process.wait(timeout)
            except subprocess.TimeoutExpired:
                raise Failure("scanner", f"testssl's {name} scan did not finish within {timeout} s") from None
            if not path.exists():
                output = (path.parent / "output.txt").read_text(errors="replace")
                raise Failure("scanner", f"testssl's {name} scan wrote no findings:\n{output}")
            for finding in json.loads(path.read_text()):
                findings.setdefault(finding["id"], []).append(finding["finding"])
        return findings


def check_surface(findings):
    """Every difference between what the scan found and what the helper is configured with."""
    problems = []
    for protocol in sorted(OFFERED | NOT_OFFERED):
        found = " ".join(findings.get(protocol, ["(not scanned)"]))
        expected = "offered" if protocol in OFFERED else "not offered"
        if not found.startswith(expected):
            problems.append(f"{protocol}: {found}, expected {expected}")
    suites = {}
    for key, texts in findings.items():
        if key.startswith("cipher-"):
            for text in texts:
                fields = text.split()
                suites.setdefault(f"{fields[0]} {fields[1]}", set()).add(fields[3])
    if suites != SUITES:
        problems.append(f"suites: {suites}, expected {SUITES}")
    groups = set(" ".join(findings.get("PFS_ECDHE_curves", [])).split())
    if groups != GROUPS:
        problems.append(f"groups: {groups or 'none'}, expected {GROUPS}")
    for key in ("DH_groups", "ALPN", "NPN"):
        if key in findings and not all(text.startswith("not offered") for text in findings[key]):
            problems.append(f"{key}: {findings[key]}")
    # testssl recognises a server that demands a client certificate by the failing handshake.
    for text in findings.get("service", []):
        if "certificate-based authentication" in text:
            problems.append(f"service: {text}")
    return problems


def certificate_requests(environment):
    """The TLS versions in which the helper's handshake asks for a client certificate. testssl sees
    only a demanded one; OpenSSL's client prints every handshake message it receives."""
    asking = []
    for version in ("-tls1_2", "-tls1_3"):
        done = ask(["openssl", "s_client", "-connect", TARGET, version, "-msg", "-servername", "localhost"],
                   timeout=60, env=environment)
        if done is None:
            raise Failure("scanner", f"openssl s_client {version} did not answer within 60 s")
        transcript = done.stdout.decode("utf-8", "replace")
        if "<<< " not in transcript or "ServerHello" not in transcript:
            raise Failure("scanner", f"openssl s_client {version} saw no handshake:\n{transcript}")
        if "CertificateRequest" in transcript:
            asking.append(version)
    return asking
