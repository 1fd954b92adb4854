"""Set-up shared by the OPC UA attack tests and `python -m testkit.security_report`.

`make_attack_pki(root)` makes every identity and trust folder the attacks need; the server
helpers start asyncua's or node-opcua's server recording the user tokens it receives
(token_record.py); `call_in_process` and `call_isolated` run the source op and say what it did,
the latter in a process of its own (for a call that may block, crash or grow the process).
"""

import contextlib
import dataclasses
import json
import math
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

from testkit.opcua_servers import running_server
from testkit.pki import make_ca, make_identity, trust, write_crl
from testkit.token_record import passwords_in_clear, tokens

HERE = Path(__file__).resolve().parent
ISOLATED_CALL = HERE / "isolated_call.py"
OP = "opcua_ph_source"
CONNECT_FAILED = "opcua_ph_source_op: connect failed for endpoint "
CLIENT_URI = "urn:tarnwell:test-client"
SERVER_URI = "urn:tarnwell:test-server"
OTHER_HOST = "meter-b.plant"
OTHER_URI = "urn:plant:meter-b"
USER = "operator"
PASSWORD = "secret"
# The meter's variables by namespace URI, as asyncua's server registers its namespace.
PH_BY_URI = "nsu=urn:tarnwell:asyncua-ph-server;s=RivevorOrAdori01.pH"
TEMPERATURE_BY_URI = "nsu=urn:tarnwell:asyncua-ph-server;s=RivevorOrAdori01.temperature"
# What asyncua's server is told to offer: every policy of a mode.
ENCRYPTING = "Basic256Sha256_SignAndEncrypt"
SIGNING = "Basic256Sha256_Sign"
OPEN = "NoSecurity"


@dataclasses.dataclass
class AttackPki:
    root: Path
    identities: dict
    folders: dict

    def __getattr__(self, name):
        identities = self.__dict__.get("identities", {})
        if name in identities:
            return identities[name]
        raise AttributeError(name)


def make_attack_pki(root):
    """Identities (each a testkit.pki.Identity) and trust folders:

    server            the meter's self-signed certificate, pinned in the client's trust list
    client            the client's certificate, trusted by the servers
    impostor          a server certificate nobody trusts
    ca_server         issued by the trusted CA for 127.0.0.1 / localhost with the server's URI
    ca_other_host     issued by the trusted CA for meter-b.plant / urn:plant:meter-b only
    ca_other_uri      issued by the trusted CA for 127.0.0.1 with urn:plant:meter-b
    pinned_elsewhere  self-signed for meter-b.plant / urn:plant:meter-b, pinned
    pinned_expired    self-signed, expired, pinned
    pinned_untrusted_issuer  issued by a CA nobody trusts, itself pinned
    ec_client, ec_user       elliptic-curve certificates with their keys
    user              an RSA user certificate

    Folders: client_trusts (server), server_trusts (client), empty, ca_with_crl, ca_without_crl,
    ca_expired_crl, ca_forged_crl (a list in the CA's name signed by another key), and one
    folder pinning each pinned_* identity.
    """
    root = Path(root)
    ca = make_ca(root / "ca")
    forger = make_ca(root / "forger")  # same name as the CA, another key
    stranger = make_ca(root / "stranger", name="an untrusted CA")
    identity = {
        "server": make_identity(root / "server", "server", SERVER_URI),
        "client": make_identity(root / "client", "client", CLIENT_URI),
        "impostor": make_identity(root / "impostor", "server", SERVER_URI),
        "ca_server": make_identity(root / "ca-server", "server", SERVER_URI, authority=ca),
        "ca_other_host": make_identity(root / "ca-other-host", "meter-b", OTHER_URI,
                                       authority=ca, dns_names=(OTHER_HOST,), ip_addresses=()),
        "ca_other_uri": make_identity(root / "ca-other-uri", "server", OTHER_URI, authority=ca),
        "pinned_elsewhere": make_identity(root / "pinned-elsewhere", "meter-b", OTHER_URI,
                                          dns_names=(OTHER_HOST,), ip_addresses=()),
        "pinned_expired": make_identity(root / "pinned-expired", "server", SERVER_URI,
                                        starts_in_days=-400),
        "pinned_untrusted_issuer": make_identity(root / "pinned-untrusted-issuer", "server",
                                                 SERVER_URI, authority=stranger),
        "ec_client": make_identity(root / "ec-client", "client", CLIENT_URI, key_type="ec"),
        "ec_user": make_identity(root / "ec-user", "operator", "urn:tarnwell:operator",
                                 key_type="ec"),
        "user": make_identity(root / "user", "operator", "urn:tarnwell:operator"),
    }
    folders = {
        "client_trusts": trust(root / "client-trusts", identity["server"]),
        "server_trusts": trust(root / "server-trusts", identity["client"]),
        "empty": root / "empty",
    }
    folders["empty"].mkdir()
    for name, crl in [("ca_with_crl", {}), ("ca_without_crl", None),
                      ("ca_expired_crl", {"next_update_days": -1}),
                      ("ca_forged_crl", {"signer": forger})]:
        folder = root / name.replace("_", "-")
        folder.mkdir()
        (folder / "ca.der").write_bytes(ca.certificate.read_bytes())
        if crl is not None:
            write_crl(folder / "ca.crl", ca, **crl)
        folders[name] = folder
    for name in ("pinned_elsewhere", "pinned_expired", "pinned_untrusted_issuer"):
        folders[name] = trust(root / name.replace("_", "-"), identity[name])
    return AttackPki(root, identity, folders)


def secured_keys(pki, **overrides):
    """SignAndEncrypt with the client's identity, the server pinned and the user's password;
    an override of None leaves that key out."""
    keys = {"securityMode": "SignAndEncrypt", "certificate": str(pki.client.certificate),
            "privateKey": str(pki.client.private_key),
            "trustList": str(pki.folders["client_trusts"]), "username": USER,
            "password": PASSWORD}
    keys.update(overrides)
    return {key: value for key, value in keys.items() if value is not None}


def asyncua_options(pki, identity, *, security=(ENCRYPTING,), users=(f"{USER}:{PASSWORD}",),
                    extra=()):
    """asyncua_ph_server's options: `identity`'s certificate, `security` offered, the client
    trusted, `users` taken, no anonymous session."""
    options = ["--ph", "7.0", "--temperature", "25.0",
               "--certificate", str(identity.certificate), "--private-key",
               str(identity.private_key), "--security", ",".join(security),
               "--trusted-clients", str(pki.folders["server_trusts"]), "--no-anonymous"]
    for user in users:
        options += ["--user", user]
    return options + list(extra)


@dataclasses.dataclass
class RecordingServer:
    """A running server and the file of the user tokens it received."""

    server: object  # testkit.opcua_servers.RunningServer
    record: Path

    @property
    def endpoint(self):
        return self.server.endpoint

    @property
    def port(self):
        return self.server.port

    def tokens(self):
        return tokens(self.record)

    def passwords_in_clear(self):
        return passwords_in_clear(self.record)


@contextlib.contextmanager
def recording_server(kind, record, *options):
    """A server of `kind` ("asyncua" or "node_opcua") that records its tokens in `record`."""
    record = Path(record)
    record.parent.mkdir(parents=True, exist_ok=True)
    with running_server(kind, *options, "--record-tokens", str(record)) as server:
        yield RecordingServer(server, record)


@dataclasses.dataclass
class Outcome:
    """What one call of the op did."""

    outcome: str  # "ok", an exception's type name, or "hung" (isolated calls only)
    seconds: float
    message: str = ""
    notes: list = dataclasses.field(default_factory=list)
    errno: int | None = None
    filename: str | None = None
    sample: dict | None = None
    status: dict | None = None
    rss_before: int | None = None
    rss_peak: int | None = None
    exit_signal: int | None = None

    @property
    def note(self):
        return self.notes[0] if self.notes else ""

    @property
    def status_name(self):
        """The OPC UA status that the note names, or ""."""
        prefix = "OPC UA status "
        return self.note[len(prefix):].split(":")[0] if self.note.startswith(prefix) else ""

    def summary(self):
        """One short line: the outcome, its status or errno, the head of its note."""
        if self.outcome == "ok":
            ph = (self.sample or {}).get("pH")
            text = f"ok pH={ph}" if ph is None or not math.isnan(ph) else "ok pH=NaN"
            if self.status:
                text += f" status={self.status.get('pH')}"
            return text
        if self.outcome in ("hung", "crashed"):
            return self.outcome + (f" (signal {self.exit_signal})" if self.exit_signal else "")
        text = self.outcome
        if self.errno is not None:
            text += f" errno={os.strerror(self.errno)}"
        head = self.note or self.message
        return f"{text}: {head[:110]}"


def call_in_process(host, payload):
    started = time.monotonic()
    try:
        host.call(OP, payload)
    except Exception as error:
        return Outcome(type(error).__name__, time.monotonic() - started, str(error),
                       list(getattr(error, "__notes__", [])), getattr(error, "errno", None),
                       getattr(error, "filename", None))
    return Outcome("ok", time.monotonic() - started, sample=payload.get("opcua_sample"),
                   status=payload.get("opcua_status"))


def _limit_memory(limit):
    def limit_it():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return limit_it


def call_isolated(payload, *, timeout=20.0, warmup=None, memory_limit=None):
    """The op called in a fresh interpreter (killed by its pid after `timeout` seconds: then the
    outcome is "hung"). `memory_limit` caps its address space in bytes."""
    request = json.dumps({"payload": payload, "warmup": warmup})
    started = time.monotonic()
    try:
        done = subprocess.run([sys.executable, str(ISOLATED_CALL)], input=request,
                              capture_output=True, text=True, timeout=timeout,
                              preexec_fn=_limit_memory(memory_limit) if memory_limit else None)
    except subprocess.TimeoutExpired:
        return Outcome("hung", time.monotonic() - started)
    if done.returncode < 0:
        return Outcome("crashed", time.monotonic() - started, exit_signal=-done.returncode)
    if done.returncode != 0 or not done.stdout.strip():
        return Outcome("failed", time.monotonic() - started, message=done.stderr[-2000:])
    result = json.loads(done.stdout.splitlines()[-1])
    return Outcome(**{field.name: result[field.name] for field in dataclasses.fields(Outcome)
                      if field.name in result})
