"""The secured OPC UA client under attack, one line per attack: what the client did and what the
server received. Runs against the modules and tools installed beside this interpreter.

    python -m testkit.security_report [--only NAME ...]

Each line: the attack, what happened (outcome, OPC UA status or errno, the head of the note, the
seconds it took) and what the server received (the user tokens it recorded, the passwords that
reached it in clear). The same servers, certificates and relays as tests/test_opcua_attacks.py.
"""

import argparse
import contextlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from testkit.attack_kit import (
    ENCRYPTING,
    OPEN,
    PASSWORD,
    PH_BY_URI,
    SERVER_URI,
    SIGNING,
    TEMPERATURE_BY_URI,
    USER,
    asyncua_options,
    call_in_process,
    call_isolated,
    make_attack_pki,
    recording_server,
    secured_keys,
)
from testkit.opcua_servers import (
    connections_of,
    mute_listener,
    node_opcua_missing,
    running_server,
    start_server,
)
from testkit.opcua_servers import endpoint_at as endpoint_of_port
from testkit.pki import make_identity

TARNWELL_OPCUA = str(Path(sys.executable).parent / "tarnwell-opcua")
PASSWORD_VARIABLE = "TARNWELL_REPORT_PASSWORD"


def received(server):
    """What a recording server received: its tokens and the passwords that came in clear."""
    tokens = server.tokens()
    if not tokens:
        return "no token"
    described = ", ".join(
        f"{token['token']}({token.get('user')!r}, password {token.get('password')!r}, "
        f"token {'encrypted' if token.get('encrypted') else 'not encrypted'}, "
        f"channel {token['channelMode']})" if token["token"] == "UserName" else token["token"]
        for token in tokens)
    in_clear = server.passwords_in_clear()
    return f"{len(tokens)} token(s): {described}; in clear: {in_clear or 'none'}"


def tool(*arguments, timeout=60.0, stack_limit=None):
    """tarnwell-opcua with the password in the environment; returns (summary, seconds, the
    completed process or None)."""
    import resource

    environment = dict(os.environ, **{PASSWORD_VARIABLE: PASSWORD})

    def limit_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (stack_limit, stack_limit))

    started = time.monotonic()
    try:
        done = subprocess.run([TARNWELL_OPCUA, *map(str, arguments)], capture_output=True,
                              text=True, env=environment, timeout=timeout, check=False,
                              preexec_fn=limit_stack if stack_limit else None)
    except subprocess.TimeoutExpired:
        return f"still running after {timeout:.0f} s (killed)", time.monotonic() - started, None
    seconds = time.monotonic() - started
    if done.returncode < 0:
        return f"crashed (signal {-done.returncode})", seconds, done
    said = done.stderr.strip().splitlines()
    text = f"exit {done.returncode}, {len(done.stdout.splitlines())} lines of output"
    return text + (f": {said[-1][:140]}" if said else ""), seconds, done


class Report:
    def __init__(self, pki, folder):
        self.pki = pki
        self.folder = folder

    def record(self, name):
        return self.folder / f"{name}.jsonl"

    # ---- a password to any server

    def password_to_an_impostor(self, host):
        options = asyncua_options(self.pki, self.pki.impostor, security=(OPEN, ENCRYPTING))
        with recording_server("asyncua", self.record("impostor"), *options) as server:
            outcome = call_in_process(host, {"endpoint": server.endpoint, **secured_keys(
                self.pki, securityMode="None")})
            return outcome.summary(), outcome.seconds, received(server)

    def browse_password_to_an_impostor(self, host):
        options = asyncua_options(self.pki, self.pki.impostor, security=(OPEN, ENCRYPTING))
        with recording_server("asyncua", self.record("impostor-browse"), *options) as server:
            summary, seconds, _ = tool(
                "browse", server.endpoint, "--security-mode", "None", "--certificate",
                self.pki.client.certificate, "--private-key", self.pki.client.private_key,
                "--trust-list", self.pki.folders["client_trusts"], "--username", USER,
                "--password-env", PASSWORD_VARIABLE)
            return summary, seconds, received(server)

    def simulator_with_an_empty_trust_list(self, host):
        options = ["--certificate", str(self.pki.impostor.certificate), "--private-key",
                   str(self.pki.impostor.private_key), "--security", "None", "--user",
                   f"{USER}:{PASSWORD}", "--no-anonymous"]
        with running_server("ph_meter_sim", *options) as server:
            outcome = call_in_process(host, {"endpoint": server.endpoint, **secured_keys(
                self.pki, securityMode="None", trustList=str(self.pki.folders["empty"]))})
        taken = "the login was taken" if outcome.outcome == "ok" else "no login"
        return outcome.summary(), outcome.seconds, f"(the simulator records nothing: {taken})"

    # ---- a password in clear

    def password_in_clear_over_sign(self, host):
        options = asyncua_options(self.pki, self.pki.server, security=(SIGNING,),
                                  extra=["--token-policy-uri", "None"])
        with recording_server("asyncua", self.record("clear"), *options) as server:
            outcome = call_in_process(host, {"endpoint": server.endpoint, **secured_keys(
                self.pki, securityMode="Sign")})
            return outcome.summary(), outcome.seconds, received(server)

    def relay_answering_discovery(self, host):
        real_options = asyncua_options(self.pki, self.pki.server, security=(SIGNING,))
        fake_options = asyncua_options(self.pki, self.pki.server, security=(SIGNING,),
                                       extra=["--token-policy-uri", "None"])
        fake_options[fake_options.index("--private-key") + 1] = str(self.pki.impostor.private_key)
        with (recording_server("asyncua", self.record("real"), *real_options) as real,
              recording_server("asyncua", self.record("fake"), *fake_options) as fake):
            relay = start_server("tcp_peer", "split", "--first", str(fake.port), "--rest",
                                 str(real.port))
            try:
                outcome = call_in_process(host, {"endpoint": relay.endpoint, **secured_keys(
                    self.pki, securityMode="Sign")})
            finally:
                connections_of(relay)
            return outcome.summary(), outcome.seconds, "real server: " + received(real)

    # ---- any certificate of a trusted CA

    def certificate_case(self, host, name, identity, folder, application_uri=None):
        extra = ["--application-uri", application_uri] if application_uri else []
        options = asyncua_options(self.pki, identity, extra=extra)
        with recording_server("asyncua", self.record(name), *options) as server:
            outcome = call_in_process(host, {"endpoint": server.endpoint, **secured_keys(
                self.pki, trustList=str(self.pki.folders[folder]))})
            return outcome.summary(), outcome.seconds, received(server)

    def ca_certificate_for_another_host(self, host):
        return self.certificate_case(host, "ca-other-host", self.pki.ca_other_host, "ca_with_crl")

    def ca_certificate_with_another_uri(self, host):
        return self.certificate_case(host, "ca-other-uri", self.pki.ca_other_uri, "ca_with_crl",
                                     SERVER_URI)

    def ca_without_its_crl(self, host):
        return self.certificate_case(host, "ca-without-crl", self.pki.ca_server,
                                     "ca_without_crl")

    # ---- more found

    def null_byte_in_the_password(self, host):
        options = asyncua_options(self.pki, self.pki.server, users=(f"{USER}:{PASSWORD[:3]}",))
        with recording_server("asyncua", self.record("null-byte"), *options) as server:
            outcome = call_in_process(host, {"endpoint": server.endpoint, **secured_keys(
                self.pki, password=PASSWORD[:3] + "\0" + PASSWORD[3:])})
            return outcome.summary(), outcome.seconds, received(server)

    def refused_before_the_network(self, host, keys, timeout=10.0):
        with mute_listener() as listener:
            endpoint = endpoint_of_port(listener.getsockname()[1])
            outcome = call_isolated({"endpoint": endpoint, **secured_keys(self.pki, **keys)},
                                    timeout=timeout)
            listener.setblocking(False)
            count = 0
            with contextlib.suppress(BlockingIOError):
                while True:
                    listener.accept()[0].close()
                    count += 1
        return outcome.summary(), outcome.seconds, f"{count} connection(s) to the listener"

    def key_of_another_certificate(self, host):
        return self.refused_before_the_network(host, {"privateKey": str(
            self.pki.server.private_key)})

    def ec_certificate(self, host):
        return self.refused_before_the_network(host, {
            "certificate": str(self.pki.ec_client.certificate),
            "privateKey": str(self.pki.ec_client.private_key)})

    def fifo_as_certificate(self, host):
        fifo = self.folder / "certificate.fifo"
        if not fifo.exists():
            os.mkfifo(fifo)
        return self.refused_before_the_network(host, {"certificate": str(fifo)})

    def looping_link_in_the_trust_folder(self, host):
        folder = self.folder / "trust-with-a-loop"
        folder.mkdir(exist_ok=True)
        (folder / "server.der").write_bytes(self.pki.server.der)
        loop = folder / "loop.der"
        if not loop.is_symlink():
            loop.symlink_to(loop)
        with recording_server("asyncua", self.record("looping"),
                              *asyncua_options(self.pki, self.pki.server)) as server:
            outcome = call_isolated({"endpoint": server.endpoint,
                                     **secured_keys(self.pki, trustList=str(folder))})
            return outcome.summary(), outcome.seconds, received(server)

    def huge_namespace_array(self, host):
        with running_server("asyncua", "--huge-namespace-array", "66") as server:
            outcome = call_isolated({"endpoint": server.endpoint, "reportStatus": True,
                                     "phNode": PH_BY_URI, "temperatureNode": TEMPERATURE_BY_URI},
                                    warmup={"endpoint": server.endpoint}, timeout=60.0)
        grown = (outcome.rss_peak - outcome.rss_before) / 2**20 if outcome.rss_peak else None
        figures = f"client RSS {outcome.rss_before / 2**20:.0f} MiB, grew by {grown:.0f} MiB" \
            if grown is not None else "no figures"
        return outcome.summary(), outcome.seconds, f"66 MB namespace array sent; {figures}"

    def browse_on_endless_references(self, host):
        with running_server("asyncua", "--endless-references", "1") as server:
            summary, seconds, _ = tool("browse", server.endpoint, timeout=120.0)
        return summary, seconds, "(every browse answered with a new child)"

    def trust_step_against_node_opcua(self, host):
        if missing := node_opcua_missing():
            return f"not run: {missing}", 0.0, ""
        pem = make_identity(self.folder / "node-server", "server", SERVER_URI, pem=True)
        trusted = self.folder / "node-client-trusts"
        trusted.mkdir(exist_ok=True)
        (trusted / "server.der").write_bytes(pem.der)
        options = ["--pki", str(self.folder / "node-pki"), "--certificate", str(pem.certificate),
                   "--private-key", str(pem.private_key), "--application-uri", SERVER_URI,
                   "--user", f"{USER}:{PASSWORD}"]
        with recording_server("node_opcua", self.record("node-opcua"), *options) as server:
            outcome = call_in_process(host, {"endpoint": server.endpoint, **secured_keys(
                self.pki, trustList=str(trusted))})
            rejected = sorted(path.name for path in
                              (self.folder / "node-pki" / "server" / "rejected").iterdir())
            named = "names the rejected file's SHA-1" if self.pki.client.sha1 in outcome.note \
                else "does not name the rejected file's SHA-1"
            return (outcome.summary(), outcome.seconds,
                    f"{received(server)}; rejected folder {rejected}; the note {named}")

    def trust_yes_through_a_relay(self, host):
        """`trust` shows the certificate of the relay's first connection (the real server); the
        user then saves with `trust --yes --thumbprint <shown>` (plain --yes where the tool has
        no --thumbprint), which the relay sends to the other server."""
        options = asyncua_options(self.pki, self.pki.server)
        other_options = asyncua_options(self.pki, self.pki.impostor)
        folder = self.folder / "trust-relay"
        with (recording_server("asyncua", self.record("trust-real"), *options) as real,
              recording_server("asyncua", self.record("trust-other"), *other_options) as other):
            relay = start_server("tcp_peer", "split", "--first", str(real.port), "--rest",
                                 str(other.port))
            try:
                tool("trust", relay.endpoint, "--trust-list", folder)
                summary, seconds, done = tool("trust", relay.endpoint, "--trust-list", folder,
                                              "--yes", "--thumbprint", self.pki.server.sha1)
                if done is not None and done.returncode == 2:  # no --thumbprint in this build
                    summary, seconds, _ = tool("trust", relay.endpoint, "--trust-list", folder,
                                               "--yes")
            finally:
                connections_of(relay)
        saved = [path.read_bytes() for path in folder.iterdir()] if folder.exists() else []
        what = ("nothing saved" if not saved else
                ", ".join("the other server's certificate" if data == self.pki.impostor.der
                          else "the real server's certificate" if data == self.pki.server.der
                          else "an unknown file" for data in saved) + " saved")
        return summary, seconds, f"shown: the real server's certificate; {what}"


ATTACKS = [
    ("password to an impostor (mode None)", "password_to_an_impostor"),
    ("password to an impostor (tarnwell-opcua browse)", "browse_password_to_an_impostor"),
    ("simulator, empty trust list, mode None + password", "simulator_with_an_empty_trust_list"),
    ("password in clear over Sign (token policy None)", "password_in_clear_over_sign"),
    ("relay answering discovery with a None token policy", "relay_answering_discovery"),
    ("CA certificate for another host", "ca_certificate_for_another_host"),
    ("CA certificate with another application URI", "ca_certificate_with_another_uri"),
    ("CA in the trust list without its CRL", "ca_without_its_crl"),
    ("null byte in the password (sec\\0ret)", "null_byte_in_the_password"),
    ("private key of another certificate", "key_of_another_certificate"),
    ("EC certificate and key", "ec_certificate"),
    ("FIFO as certificate", "fifo_as_certificate"),
    ("looping link in the trust folder", "looping_link_in_the_trust_folder"),
    ("66 MB namespace array (nsu= node ids)", "huge_namespace_array"),
    ("tarnwell-opcua browse on endless references", "browse_on_endless_references"),
    ("node-opcua that does not trust us yet", "trust_step_against_node_opcua"),
    ("trust --yes through a relay (2nd connection elsewhere)", "trust_yes_through_a_relay"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", default=None,
                        help="run only these attacks (their method names)")
    options = parser.parse_args()
    import _velmora  # noqa: F401  (registers the op)
    import corrivan

    with tempfile.TemporaryDirectory(prefix="security-report-") as folder:
        folder = Path(folder)
        report = Report(make_attack_pki(folder / "pki"), folder)
        for title, method in ATTACKS:
            if options.only is not None and method not in options.only:
                continue
            try:
                happened, seconds, server_side = getattr(report, method)(corrivan)
            except Exception as error:  # one attack's set-up failing must not hide the others
                happened, seconds, server_side = f"report failed: {error!r}", 0.0, ""
            print(f"{title}: {happened} ({seconds:.2f} s) | server: {server_side}", flush=True)


if __name__ == "__main__":
    main()
