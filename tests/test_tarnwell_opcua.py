"""tarnwell-opcua: a client certificate made with the names asked for, a server's certificate
fetched and saved only when the user confirmed the certificate of that same connection, a secured
server's variables listed within bounds; each failure one line with the source op's reason,
against our simulator and asyncua's server."""

import datetime
import hashlib
import os
import pty
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from testkit.opcua_servers import (
    SERVER_KINDS,
    connections_of,
    free_port,
    running_server,
    start_server,
)
from testkit.pki import make_identity, trust

# The console script installed beside this interpreter, as a user runs it.
COMMAND = str(Path(sys.executable).parent / "tarnwell-opcua")
CLIENT_URI = "urn:tarnwell:test-client"
SERVER_URI = "urn:tarnwell:test-server"
PASSWORD_VARIABLE = "TARNWELL_TEST_OPCUA_PASSWORD"
SECURITY = {"asyncua": "Basic256Sha256_SignAndEncrypt", "ph_meter_sim": "SignAndEncrypt"}
NAMESPACE_URI = {"asyncua": "urn:tarnwell:asyncua-ph-server",
                 "ph_meter_sim": "urn:tarnwell:ph-meter-sim"}


def command_environment(password=None):
    environment = dict(os.environ)
    environment.pop(PASSWORD_VARIABLE, None)
    if password is not None:
        environment[PASSWORD_VARIABLE] = password
    return environment


def run_command(*arguments, password=None, timeout=60, typed=None):
    """Runs the command with `typed` on a pipe as its standard input (no terminal: a test run
    from a terminal must not be asked anything)."""
    return subprocess.run([COMMAND, *map(str, arguments)], capture_output=True, text=True,
                          env=command_environment(password), timeout=timeout, check=False,
                          input=typed or "")


def output_fields(stdout):
    """The "name: value" lines of the command's output, as a dict."""
    return dict(line.split(": ", 1) for line in stdout.splitlines() if ": " in line)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The server's identity (made by the test) and the client's, made by the command; the
    server trusts the client's certificate."""
    root = tmp_path_factory.mktemp("pki")
    made = run_command("certificate", "--out", root / "client", "--application-uri", CLIENT_URI)
    assert made.returncode == 0, made.stderr

    class Pki:
        pass

    pki = Pki()
    pki.root = root
    pki.made = made
    pki.certificate = root / "client" / "certificate.der"
    pki.private_key = root / "client" / "private_key.der"
    pki.server = make_identity(root / "server", "server", SERVER_URI)
    pki.server_trusts = root / "server-trusts"
    pki.server_trusts.mkdir()
    (pki.server_trusts / "client.der").write_bytes(pki.certificate.read_bytes())
    return pki


@pytest.fixture(scope="module", params=SERVER_KINDS)
def server(request, pki):
    """A server of each kind offering only SignAndEncrypt with Basic256Sha256 to the clients it
    trusts, one user name and password, no anonymous sessions."""
    options = ["--ph", "7.0", "--temperature", "25.0", "--certificate", pki.server.certificate,
               "--private-key", pki.server.private_key, "--security", SECURITY[request.param],
               "--trusted-clients", pki.server_trusts, "--user", "operator:secret",
               "--no-anonymous"]
    with running_server(request.param, *map(str, options)) as running:
        yield running


@pytest.mark.aarch64
def test_certificate_is_a_2048_bit_key_and_a_certificate_with_the_uri(pki):
    der = pki.certificate.read_bytes()
    certificate = x509.load_der_x509_certificate(der)
    fields = output_fields(pki.made.stdout)
    assert fields["certificate"] == str(pki.certificate)
    assert fields["private key"] == f"{pki.private_key} (mode 0600)"
    assert fields["application URI"] == CLIENT_URI
    assert fields["SHA-1"] == hashlib.sha1(der).hexdigest()
    assert fields["SHA-256"] == hashlib.sha256(der).hexdigest()
    not_after = certificate.not_valid_after_utc
    assert fields["valid until"] == not_after.strftime("%Y-%m-%d %H:%M:%S UTC")
    assert abs((not_after - datetime.datetime.now(datetime.UTC)).days - 365) <= 1
    uris = certificate.extensions.get_extension_for_class(
        x509.SubjectAlternativeName).value.get_values_for_type(x509.UniformResourceIdentifier)
    assert uris == [CLIENT_URI]
    assert isinstance(certificate.public_key(), rsa.RSAPublicKey)
    assert certificate.public_key().key_size == 2048
    assert stat.S_IMODE(pki.private_key.stat().st_mode) == 0o600
    assert pki.made.stderr == ""


def subject_names(certificate_path):
    """The certificate's common name and organisation, as `cryptography` reads them."""
    subject = x509.load_der_x509_certificate(certificate_path.read_bytes()).subject
    return tuple(subject.get_attributes_for_oid(oid)[0].value
                 for oid in (NameOID.COMMON_NAME, NameOID.ORGANIZATION_NAME))


HOST = socket.gethostname()[:64]


@pytest.mark.parametrize(("options", "names"), [
    ([], (HOST, f"urn:{HOST}:tarnwell")),
    (["--application-uri", "urn:plant:line3"], (HOST, "urn:plant:line3")),
    (["--application-uri", "urn:plant:" + "x" * 70], (HOST, ("urn:plant:" + "x" * 70)[:64])),
    (["--name", "gateway-3", "--organization", "Plant North"], ("gateway-3", "Plant North")),
    # The characters that end a subject's value or attribute, and the edges' spaces and "#".
    (["--name", 'Acme, Inc. +x=y;"q" <z> \\ #', "--organization", " #1 Zürich "],
     ('Acme, Inc. +x=y;"q" <z> \\ #', " #1 Zürich ")),
], ids=["defaults", "organization-from-the-uri", "long-uri-cut-at-64", "given", "special"])
def test_certificate_subject_names_the_client(tmp_path, options, names):
    made = run_command("certificate", "--out", tmp_path, *options)
    assert made.returncode == 0, made.stderr
    assert subject_names(tmp_path / "certificate.der") == names


@pytest.mark.parametrize("days", [1, 30, 3650])
def test_certificate_days_sets_the_expiry(tmp_path, days):
    made = run_command("certificate", "--out", tmp_path, "--days", days)
    assert made.returncode == 0, made.stderr
    certificate = x509.load_der_x509_certificate((tmp_path / "certificate.der").read_bytes())
    left = certificate.not_valid_after_utc - datetime.datetime.now(datetime.UTC)
    assert abs(left.total_seconds() - days * 86400) < 2 * 86400


@pytest.mark.parametrize("existing", ["file", "symlink"])
def test_certificate_never_overwrites_a_key(tmp_path, existing):
    kept = tmp_path / "elsewhere"
    kept.write_bytes(b"kept")
    if existing == "file":
        (tmp_path / "private_key.der").write_bytes(b"kept")
    else:
        (tmp_path / "private_key.der").symlink_to(kept)
    made = run_command("certificate", "--out", tmp_path)
    assert made.returncode == 1
    assert made.stderr == (f"tarnwell-opcua: cannot write {tmp_path / 'private_key.der'}: File "
                           "exists (remove it first, or choose another --out)\n")
    assert (tmp_path / "private_key.der").read_bytes() == b"kept"
    assert kept.read_bytes() == b"kept"
    assert not (tmp_path / "certificate.der").exists()


# ---- trust


def test_trust_shows_the_certificate_and_saves_nothing(server, pki, tmp_path):
    folder = tmp_path / "trusted"
    shown = run_command("trust", server.endpoint, "--trust-list", folder)
    assert shown.returncode == 0, shown.stderr
    fields = output_fields(shown.stdout)
    assert fields["SHA-1"] == pki.server.sha1
    assert fields["SHA-256"] == pki.server.thumbprint
    assert "CN=server" in fields["subject"] and "O=tarnwell tests" in fields["subject"]
    assert fields["application URI"] == SERVER_URI
    assert shown.stdout.splitlines()[-1] == (
        "not saved: compare the thumbprints with what the server's administrator shows; if they "
        f"match, run: tarnwell-opcua trust {server.endpoint} --trust-list {folder} --thumbprint "
        f"{pki.server.sha1} --yes")
    assert not folder.exists()
    assert shown.stderr == ""


def as_copied(thumbprint):
    """A thumbprint as a user may copy it: upper case, its bytes separated by colons."""
    return ":".join(thumbprint[i:i + 2] for i in range(0, len(thumbprint), 2)).upper()


# (the options after the folder, what is typed into the standard input (a pipe), whether it is
# saved, the exit status, the last line of stdout or stderr)
TRUST_CASES = {
    "sha1-and-yes": (["--thumbprint", "{sha1}", "--yes"], None, True, 0, None),
    "sha256-as-copied-and-yes": (["--thumbprint", "{sha256_as_copied}", "--yes"], None, True, 0,
                                 None),
    "yes-without-thumbprint": (
        ["--yes"], None, False, 1,
        "tarnwell-opcua: not saved: --yes saves only the certificate that --thumbprint names; "
        "compare the thumbprints above with what the server's administrator shows, then run: "
        "tarnwell-opcua trust {endpoint} --trust-list {folder} --thumbprint {sha1} --yes"),
    "wrong-thumbprint-and-yes": (
        ["--thumbprint", "{other_sha1}", "--yes"], None, False, 1,
        "tarnwell-opcua: not saved: the certificate the server presented in this connection "
        "({thumbprints}) does not have the thumbprint {other_sha1}; check it with the server's "
        "administrator (something between this client and the server may be presenting another "
        "certificate)"),
    "thumbprint-without-yes": (["--thumbprint", "{sha1}"], None, False, 0,
                               "the thumbprint matches; not saved without --yes"),
    "yes-typed-into-a-pipe": ([], "yes\n", False, 0, None),
}


@pytest.fixture(scope="module")
def other_identity(pki):
    return make_identity(pki.root / "other", "other", "urn:tarnwell:other-server")


@pytest.mark.parametrize("case", TRUST_CASES)
def test_trust_saves_only_the_certificate_the_thumbprint_names(server, pki, other_identity,
                                                               tmp_path, case):
    options, typed, saved, status, last_line = TRUST_CASES[case]
    folder = tmp_path / "trusted"
    values = {"sha1": pki.server.sha1, "sha256_as_copied": as_copied(pki.server.thumbprint),
              "thumbprints": pki.server.thumbprints, "other_sha1": other_identity.sha1,
              "endpoint": server.endpoint, "folder": folder}
    done = run_command("trust", server.endpoint, "--trust-list", folder,
                       *(option.format(**values) for option in options), typed=typed)
    assert done.returncode == status, done.stderr
    assert output_fields(done.stdout)["SHA-1"] == pki.server.sha1
    if last_line is not None:
        output = done.stderr if status else done.stdout
        assert output.splitlines()[-1] == last_line.format(**values)
    if not saved:
        assert not folder.exists()
        return
    path = folder / f"server-{pki.server.thumbprint[:16]}.der"
    assert list(folder.iterdir()) == [path]
    assert path.read_bytes() == pki.server.der
    assert output_fields(done.stdout)["saved"] == f"{path} ({pki.server.thumbprints})"
    again = run_command("trust", server.endpoint, "--trust-list", folder,
                        *(option.format(**values) for option in options))
    assert output_fields(again.stdout)["already trusted"] == f"{path} ({pki.server.thumbprints})"
    assert list(folder.iterdir()) == [path]


def run_on_a_terminal(*arguments, typed, timeout=60):
    """Runs the command with a terminal as its standard input, `typed` already waiting there;
    returns (exit status, stdout, stderr)."""
    controller, terminal = pty.openpty()
    try:
        os.write(controller, typed.encode())
        done = subprocess.run([COMMAND, *map(str, arguments)], stdin=terminal,
                              capture_output=True, text=True, env=command_environment(),
                              timeout=timeout, check=False)
    finally:
        os.close(terminal)
        os.close(controller)
    return done


@pytest.mark.parametrize(("answer", "saved"), [("yes\n", True), ("y\n", True), ("no\n", False),
                                               ("\n", False)])
def test_trust_on_a_terminal_saves_after_a_yes(server, pki, tmp_path, answer, saved):
    folder = tmp_path / "trusted"
    done = run_on_a_terminal("trust", server.endpoint, "--trust-list", folder, typed=answer)
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith(f"save this certificate into {folder}? Only if its thumbprint "
                                  "is the one the server's administrator shows [y/N]")
    assert output_fields(done.stdout)["SHA-1"] == pki.server.sha1
    if saved:
        [path] = folder.iterdir()
        assert path.read_bytes() == pki.server.der
    else:
        assert not folder.exists()


@pytest.fixture(scope="module")
def impostor(pki, tmp_path_factory):
    """Another server with another certificate (and the same application URI)."""
    identity = make_identity(tmp_path_factory.mktemp("impostor"), "server", SERVER_URI)
    options = ["--certificate", identity.certificate, "--private-key", identity.private_key,
               "--security", "SignAndEncrypt"]
    with running_server("ph_meter_sim", *map(str, options)) as running:
        running.identity = identity
        yield running


def test_a_relay_that_switches_servers_never_gets_its_certificate_saved(server, pki, impostor,
                                                                        tmp_path):
    """A device between the user and the server shows the real server to the first connection
    and the impostor to every later one: the thumbprint shown first, given back, saves nothing."""
    folder = tmp_path / "trusted"
    relay = start_server("tcp_peer", "split", "--first", str(server.port),
                         "--rest", str(impostor.port))
    try:
        shown = run_command("trust", relay.endpoint, "--trust-list", folder)
        told = output_fields(shown.stdout)["SHA-1"]
        runs = [run_command("trust", relay.endpoint, "--trust-list", folder, *options)
                for options in (["--thumbprint", told, "--yes"], ["--yes"])]
    finally:
        connections = connections_of(relay)
    assert told == pki.server.sha1
    for run in runs:
        assert run.returncode == 1
        assert output_fields(run.stdout)["SHA-1"] == impostor.identity.sha1
        assert run.stderr.startswith("tarnwell-opcua: not saved: ")
    assert f"({impostor.identity.thumbprints}) does not have the thumbprint {told};" in (
        runs[0].stderr)
    assert not folder.exists()
    assert connections == 3  # one for each run


def secured_options(pki, trust_list, **overrides):
    options = {"--security-mode": "SignAndEncrypt", "--security-policy": "Basic256Sha256",
               "--certificate": pki.certificate, "--private-key": pki.private_key,
               "--trust-list": trust_list, "--username": "operator",
               "--password-env": PASSWORD_VARIABLE}
    options.update(overrides)
    return [str(part) for option, value in options.items() if value is not None
            for part in (option, value)]


@pytest.fixture(scope="module")
def client_trusts(pki):
    return trust(pki.root / "client-trusts", pki.server)


def test_browse_lists_the_meters_variables_in_both_forms(server, pki, client_trusts):
    listed = run_command("browse", server.endpoint, *secured_options(pki, client_trusts),
                         password="secret")
    assert listed.returncode == 0, listed.stderr
    lines = [line.split("\t") for line in listed.stdout.splitlines()]
    assert lines[0] == ["node id", "node id by namespace URI", "data type", "value", "status"]
    rows = {row[0].split(";", 1)[1]: row for row in lines[1:]}
    for name, value in (("RivevorOrAdori01.pH", 7.0), ("RivevorOrAdori01.temperature", 25.0)):
        node_id, by_uri, data_type, shown, status = rows[f"s={name}"]
        assert node_id.startswith("ns=")
        assert by_uri == f"nsu={NAMESPACE_URI[server.kind]};s={name}"
        assert (data_type, float(shown), status) == ("Double", value, "Good")
    assert listed.stderr == ""


def test_a_listed_nsu_node_id_reads_through_the_op(server, pki, client_trusts):
    import _velmora  # noqa: F401
    import corrivan

    listed = run_command("browse", server.endpoint, *secured_options(pki, client_trusts),
                         password="secret")
    [by_uri] = [line.split("\t")[1] for line in listed.stdout.splitlines()
                if line.endswith("\tGood") and ";s=RivevorOrAdori01.pH\t" in line]
    payload = {"endpoint": server.endpoint, "phNode": by_uri, "securityMode": "SignAndEncrypt",
               "certificate": str(pki.certificate), "privateKey": str(pki.private_key),
               "trustList": str(client_trusts), "username": "operator", "password": "secret"}
    assert corrivan.call("opcua_ph_source", payload)["opcua_sample"]["pH"] == 7.0


def failure_cases(pki, client_trusts, empty):
    return {
        "wrong-password": (secured_options(pki, client_trusts), "wrong",
                           "OPC UA status BadUserAccessDenied: the server refused the user name "
                           "or password"),
        "server-not-trusted": (secured_options(pki, empty), "secret",
                               "OPC UA status BadCertificateUntrusted: the server's certificate "
                               f"({pki.server.thumbprints}, subject "),
    }


@pytest.mark.parametrize("case", ["wrong-password", "server-not-trusted"])
def test_browse_failure_is_one_line_with_the_ops_reason(server, pki, client_trusts, tmp_path,
                                                        case):
    (tmp_path / "empty").mkdir()
    options, password, reason = failure_cases(pki, client_trusts, tmp_path / "empty")[case]
    failed = run_command("browse", server.endpoint, *options, password=password)
    assert failed.returncode == 1
    assert failed.stdout == ""
    assert failed.stderr.startswith(
        f"tarnwell-opcua: connect failed for endpoint {server.endpoint}: {reason}")
    assert failed.stderr.count("\n") == 1


@pytest.mark.parametrize("command", ["browse", "trust"])
@pytest.mark.parametrize(("host", "reason"), [
    ("127.0.0.1", "OPC UA status BadConnectionRejected: nothing listens there"),
    ("no-such-meter.invalid", "OPC UA status BadConnectionRejected: the host name "
                              "no-such-meter.invalid does not resolve ("),
], ids=["nothing-listens", "unknown-host"])
def test_unreachable_server_is_one_line_with_the_ops_reason(tmp_path, command, host, reason):
    endpoint = f"opc.tcp://{host}:{free_port()}/meter"
    extra = ["--trust-list", tmp_path] if command == "trust" else []
    failed = run_command(command, endpoint, *extra)
    assert failed.returncode == 1
    assert failed.stderr.count("\n") == 1
    assert reason in failed.stderr


@pytest.mark.parametrize(("arguments", "status", "message"), [
    (["browse", "opc.tcp://127.0.0.1:4840", "--security-mode", "Encrypt"], 2,
     "--security-mode must be \"None\", \"Sign\" or \"SignAndEncrypt\", not \"Encrypt\""),
    (["browse", "opc.tcp://127.0.0.1:4840", "--security-mode", "Sign"], 2,
     "--security-mode \"Sign\" needs --certificate and --private-key and --trust-list"),
    (["browse", "opc.tcp://127.0.0.1:4840", "--password-env", PASSWORD_VARIABLE], 2,
     "--password-env is given without --username"),
    (["trust", "opc.tcp://127.0.0.1:4840"], 2, "trust needs --trust-list DIR"),
    (["trust", "opc.tcp://127.0.0.1:4840", "--trust-list", "x", "--thumbprint", "12ab"], 2,
     "--thumbprint must be a certificate's SHA-1 (40 hex digits) or SHA-256 (64 hex digits) "
     "thumbprint"),
    (["certificate", "--out", "x", "--days", "0"], 2,
     "--days must be a whole number from 1 to 3650, not 0"),
    (["certificate", "--out", "x", "--name", ""], 2, "--name must be 1 to 64 bytes long"),
    (["certificate", "--out", "x", "--organization", "o" * 65], 2,
     "--organization must be 1 to 64 bytes long"),
    (["certificate", "--out", "x", "--name", "line\nfeed"], 2,
     "--name must not hold control characters"),
    (["fly"], 2, "unknown command: fly"),
])
def test_wrong_command_lines_are_refused(arguments, status, message):
    refused = run_command(*arguments)
    assert refused.returncode == status
    assert refused.stderr.splitlines()[0] == f"tarnwell-opcua: {message}"
    assert refused.stderr.splitlines()[1].startswith("usage: tarnwell-opcua")


@pytest.mark.parametrize(("make", "fault"), [
    (lambda path: None, "No such file or directory"),
    (lambda path: path.mkdir(), "Is a directory"),
    (lambda path: os.mkfifo(path), "Invalid argument"),  # never opened for reading: no wait
], ids=["missing", "folder", "fifo"])
def test_unreadable_security_file_is_one_line_without_a_connection(pki, client_trusts, tmp_path,
                                                                   make, fault):
    path = tmp_path / "certificate.der"
    make(path)
    refused = run_command("browse", f"opc.tcp://127.0.0.1:{free_port()}/meter",
                          *secured_options(pki, client_trusts, **{"--certificate": path}),
                          password="secret", timeout=10)
    assert (refused.returncode, refused.stderr) == (
        2, f"tarnwell-opcua: cannot read {path}: {fault}\n")


@pytest.mark.parametrize(("variable", "message"), [
    (PASSWORD_VARIABLE, f"--password-env names {PASSWORD_VARIABLE}, which is not set in the "
                        "environment"),
    # A password typed where the variable's name belongs is never shown.
    ("hunter2 & more!", "--password-env names no variable set in the environment (its value is "
                        "not shown: it does not look like a variable's name)"),
], ids=["variable-name", "typed-password"])
def test_password_variable_not_set_is_refused_without_a_connection(pki, client_trusts, variable,
                                                                   message):
    refused = run_command("browse", f"opc.tcp://127.0.0.1:{free_port()}/meter",
                          *secured_options(pki, client_trusts, **{"--password-env": variable}))
    assert (refused.returncode, refused.stderr) == (2, f"tarnwell-opcua: {message}\n")


# ---- browse within bounds


def browsed_rows(stdout):
    """The listing's rows after its header, each as its fields."""
    lines = [line.split("\t") for line in stdout.splitlines()]
    assert lines[0] == ["node id", "node id by namespace URI", "data type", "value", "status"]
    return lines[1:]


DEEPER_THAN_64 = ("tarnwell-opcua: browse went no deeper than 64 levels below the Objects "
                  "folder; the listing above is incomplete\n")
MORE_THAN_100000 = ("tarnwell-opcua: browse stopped after 100,000 nodes named by the server; the "
                    "listing above is incomplete\n")


@pytest.mark.parametrize(("shape", "size", "listed", "status", "stderr"), [
    # Level63's variable is 64 levels below the Objects folder: the whole chain is listed.
    ("chain", 63, range(1, 64), 0, ""),
    ("chain", 70, range(1, 64), 1, DEEPER_THAN_64),
    # Three pages of references: two continuation points followed to the end.
    ("flat", 250, range(1, 251), 0, ""),
    ("wide", 100_001, (), 1, MORE_THAN_100000),
    # Continuation points that never move on: the same 100 nodes named again and again.
    ("repeating", 150, (), 1, MORE_THAN_100000),
], ids=["chain-63", "chain-70", "flat-250", "wide-100001", "repeating"])
def test_browse_stops_at_its_bounds_with_one_line(shape, size, listed, status, stderr):
    with running_server("asyncua_deep", shape, str(size)) as server:
        listing = run_command("browse", server.endpoint, timeout=120)
    assert (listing.returncode, listing.stderr) == (status, stderr)
    values = sorted(float(row[3]) for row in browsed_rows(listing.stdout))
    assert values == [float(value) for value in listed]


def test_browse_gives_up_on_a_server_that_stops_answering():
    """Every request waits at most the configured timeout (5 s): a server that goes silent once
    the session is up ends the listing with one line, it never hangs it."""
    with running_server("ph_meter_sim") as meter, \
            running_server("tcp_peer", "relay", "--upstream", str(meter.port),
                           "--mute-from-read") as relay:
        started = time.monotonic()
        listed = run_command("browse", relay.endpoint, timeout=60)
        took = time.monotonic() - started
    assert (listed.returncode, listed.stderr) == (
        1, "tarnwell-opcua: browse failed at i=2255: OPC UA status BadTimeout; the listing "
           "above is incomplete\n")
    assert listed.stdout == ""
    assert 4.5 < took < 15


# ---- renewing the client's certificate


def test_renew_makes_the_next_pair_beside_then_switches_keeping_the_old(tmp_path):
    folder = tmp_path / "client"
    made = run_command("certificate", "--out", folder, "--application-uri", CLIENT_URI,
                       "--name", "gateway-3", "--organization", "Plant North", "--days", "20")
    assert made.returncode == 0, made.stderr
    old = x509.load_der_x509_certificate((folder / "certificate.der").read_bytes())

    staged = run_command("certificate", "--out", folder, "--renew")
    assert staged.returncode == 0, staged.stderr
    renewed = x509.load_der_x509_certificate((folder / "certificate.next.der").read_bytes())
    # Nothing the client reads has changed yet: the server's administrator trusts the next one
    # first.
    assert x509.load_der_x509_certificate((folder / "certificate.der").read_bytes()) == old
    assert renewed.subject == old.subject
    assert uris_of(renewed) == [CLIENT_URI]
    assert renewed.public_key().public_numbers() != old.public_key().public_numbers()
    assert os.stat(folder / "private_key.next.der").st_mode & 0o777 == 0o600
    assert output_fields(staged.stdout)["SHA-1"] == renewed.fingerprint(hashes.SHA1()).hex()
    assert staged.stdout.splitlines()[-1] == (
        f"next: have the server's administrator trust {folder / 'certificate.next.der'} (beside "
        f"the one in use), then run: tarnwell-opcua certificate --out {folder} --renew --switch")
    again = run_command("certificate", "--out", folder, "--renew")
    assert again.returncode == 1
    assert "a renewed certificate waits in" in again.stderr

    switched = run_command("certificate", "--out", folder, "--renew", "--switch")
    assert switched.returncode == 0, switched.stderr
    until = old.not_valid_after_utc.strftime("%Y-%m-%d")
    assert x509.load_der_x509_certificate((folder / "certificate.der").read_bytes()) == renewed
    assert x509.load_der_x509_certificate(
        (folder / f"certificate-until-{until}.der").read_bytes()) == old
    assert sorted(path.name for path in folder.iterdir()) == [
        f"certificate-until-{until}.der", "certificate.der", f"private_key-until-{until}.der",
        "private_key.der"]
    # The pair in use belongs together: the op takes it.
    key = serialization.load_der_private_key((folder / "private_key.der").read_bytes(), None)
    assert key.public_key().public_numbers() == renewed.public_key().public_numbers()


@pytest.mark.parametrize(("arguments", "status", "message"), [
    (["--renew"], 1, "nothing to renew: cannot read {folder}/certificate.der: No such file or "
                     "directory"),
    (["--renew", "--switch"], 1, "nothing to renew: cannot read {folder}/certificate.der: No "
                                 "such file or directory"),
    (["--switch"], 2, "--switch goes with --renew"),
    (["--renew", "--name", "x"], 2, "--name does not go with --renew: a renewed certificate "
                                    "keeps the names and the application URI of the one it "
                                    "replaces"),
])
def test_renewals_that_cannot_work_are_refused(tmp_path, arguments, status, message):
    refused = run_command("certificate", "--out", tmp_path, *arguments)
    assert refused.returncode == status
    assert refused.stderr.splitlines()[0] == "tarnwell-opcua: " + message.format(folder=tmp_path)


def test_browse_warns_of_a_client_certificate_that_ends_soon(pki, client_trusts, tmp_path):
    soon = tmp_path / "soon"
    made = run_command("certificate", "--out", soon, "--application-uri", CLIENT_URI,
                       "--days", "1")
    assert made.returncode == 0, made.stderr
    certificate = x509.load_der_x509_certificate((soon / "certificate.der").read_bytes())
    # The server trusts it: the warning comes while readings still work.
    server_trusts = tmp_path / "server-trusts"
    server_trusts.mkdir()
    (server_trusts / "soon.der").write_bytes((soon / "certificate.der").read_bytes())
    options = ["--certificate", pki.server.certificate, "--private-key", pki.server.private_key,
               "--security", "SignAndEncrypt", "--trusted-clients", server_trusts, "--user",
               "operator:secret", "--no-anonymous"]
    with running_server("ph_meter_sim", *map(str, options)) as server:
        listed = run_command("browse", server.endpoint, *secured_options(
            pki, client_trusts, **{"--certificate": soon / "certificate.der",
                                   "--private-key": soon / "private_key.der"}),
            password="secret")
    assert listed.returncode == 0, listed.stderr
    until = certificate.not_valid_after_utc.strftime("%Y-%m-%d %H:%M:%S UTC")
    # Whole days left: 1 for a day's certificate made just now (0 once it is under a day).
    assert listed.stderr in {
        f"tarnwell-opcua: warning: this client's certificate {soon / 'certificate.der'} (SHA-1 "
        f"{certificate.fingerprint(hashes.SHA1()).hex()}, SHA-256 "
        f"{certificate.fingerprint(hashes.SHA256()).hex()}) expires on {until} ({left})\n"
        for left in ("in 1 day", "in 0 days")}


def uris_of(certificate):
    names = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    return names.get_values_for_type(x509.UniformResourceIdentifier)
