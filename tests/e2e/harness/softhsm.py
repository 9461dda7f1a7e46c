"""The token: a private SoftHSM2 store with one RSA-2048 key pair and its certificate, and the link
through which the helper finds SoftHSM2's module at the first place it looks for a vendor's."""

import hashlib
import os
from pathlib import Path

from .processes import Failure, run

SOFTHSM_MODULE = Path("/usr/lib/softhsm/libsofthsm2.so")
MODULE_LINK = Path("/usr/local/lib/libakisp11.dylib")
TOKEN_LABEL = "AKİS e2e"
SO_PIN = "12345678"
# RFC 4514 order is the reverse of openssl's -subj order.
SUBJECT_ARGUMENT = "/C=TR/O=Örnek Kurum A.Ş./CN=Ayşe Yılmaz Çağlar"
SUBJECT_TEXT = "CN=Ayşe Yılmaz Çağlar,O=Örnek Kurum A.Ş.,C=TR"


class Token:
    def __init__(self, folder, pin):
        self.folder = folder
        self.pin = pin
        self.conf = folder / "softhsm2.conf"
        self.certificate_der = b""

    @property
    def thumbprint(self):
        return hashlib.sha256(self.certificate_der).hexdigest()

    def environment(self):
        return {"SOFTHSM2_CONF": str(self.conf)}


def provision_token(folder, pin):
    """Initialises the token and imports the key pair and the certificate; gives the `Token`."""
    folder.mkdir()
    (folder / "tokens").mkdir()
    token = Token(folder, pin)
    token.conf.write_text(f"directories.tokendir = {folder / 'tokens'}\n"
                          "objectstore.backend = file\n"
                          "log.level = ERROR\n")
    environment = dict(os.environ, **token.environment())
    key_pem, key_der, cert_der = folder / "key.pem", folder / "key.der", folder / "cert.der"
    run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN_LABEL, "--pin", pin, "--so-pin", SO_PIN],
        "token", "initialising the token", env=environment)
    run(["openssl", "req", "-x509", "-utf8", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key_pem),
         "-outform", "DER", "-out", str(cert_der), "-subj", SUBJECT_ARGUMENT, "-days", "365"],
        "token", "making the key pair and its certificate")
    run(["openssl", "pkey", "-in", str(key_pem), "-outform", "DER", "-out", str(key_der)],
        "token", "converting the key")
    for path, kind in ((cert_der, "cert"), (key_der, "privkey")):
        run(["pkcs11-tool", "--module", str(SOFTHSM_MODULE), "--token-label", TOKEN_LABEL, "--login",
             "--pin", pin, "--write-object", str(path), "--type", kind, "--id", "01", "--label", "imza"],
            "token", f"importing the {kind} object", env=environment)
    key_pem.unlink()
    key_der.unlink()
    token.certificate_der = cert_der.read_bytes()
    return token


class ModuleLink:
    """Places the symbolic link to SoftHSM2's module for the run's length. Anything else at that
    path is a vendor's real middleware or someone else's, and is never touched; a link to SoftHSM2
    is what an interrupted run left behind."""

    def __init__(self):
        self.placed = False

    def place(self):
        if MODULE_LINK.is_symlink():
            if Path(os.readlink(MODULE_LINK)) != SOFTHSM_MODULE:
                raise Failure("token", f"{MODULE_LINK} is a link to {os.readlink(MODULE_LINK)}; not touching it")
            MODULE_LINK.unlink()
        elif MODULE_LINK.exists():
            raise Failure("token", f"{MODULE_LINK} is a real file; not touching it")
        MODULE_LINK.parent.mkdir(parents=True, exist_ok=True)
        MODULE_LINK.symlink_to(SOFTHSM_MODULE)
        self.placed = True

    def remove(self):
        if self.placed and MODULE_LINK.is_symlink() and Path(os.readlink(MODULE_LINK)) == SOFTHSM_MODULE:
            MODULE_LINK.unlink()
        self.placed = False
