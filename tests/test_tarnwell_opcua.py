"""tarnwell-opcua: a client certificate made, a server's certificate fetched and trusted only when
told, a secured server's variables listed; each failure one line with the source op's reason,
against our simulator and asyncua's server."""

import datetime
import hashlib
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa

from testkit.opcua_servers import SERVER_KINDS, free_port, running_server
from testkit.pki import make_identity, trust

# The console script installed beside this interpreter, as a user runs it.
COMMAND = str(Path(sys.executable).parent / "tarnwell-opcua")
CLIENT_URI = "urn:tarnwell:test-client"
SERVER_URI = "urn:tarnwell:test-server"
PASSWORD_VARIABLE = "TARNWELL_TEST_OPCUA_PASSWORD"
SECURITY = {"asyncua": "Basic256Sha256_SignAndEncrypt", "ph_meter_sim": "SignAndEncrypt"}
NAMESPACE_URI = {"asyncua": "urn:tarnwell:asyncua-ph-server",
                 "ph_meter_sim": "urn:tarnwell:ph-meter-sim"}


def run_command(*arguments, password=None, timeout=60):
    environment = dict(os.environ)
    environment.pop(PASSWORD_VARIABLE, None)
    if password is not None:
        environment[PASSWORD_VARIABLE] = password
    return subprocess.run([COMMAND, *map(str, arguments)], capture_output=True, text=True,
                          env=environment, timeout=timeout, check=False)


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
    certificate = x509.load_der_x509_certificate(pki.certificate.read_bytes())
    fields = output_fields(pki.made.stdout)
    assert fields["certificate"] == str(pki.certificate)
    assert fields["private key"] == f"{pki.private_key} (mode 0600)"
    assert fields["application URI"] == CLIENT_URI
    assert fields["SHA-256"] == hashlib.sha256(pki.certificate.read_bytes()).hexdigest()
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


@pytest.mark.parametrize("days", [1, 30, 3650])
def test_certificate_days_sets_the_expiry(tmp_path, days):
    made = run_command("certificate", "--out", tmp_path, "--days", days)
    assert made.returncode == 0, made.stderr
    certificate = x509.load_der_x509_certificate((tmp_path / "certificate.der").read_bytes())
    left = certificate.not_valid_after_utc - datetime.datetime.now(datetime.UTC)
    assert abs(left.total_seconds() - days * 86400) < 2 * 86400


def test_certificate_never_overwrites_a_key(tmp_path):
    (tmp_path / "private_key.der").write_bytes(b"kept")
    made = run_command("certificate", "--out", tmp_path)
    assert made.returncode == 1
    assert made.stderr == (f"tarnwell-opcua: cannot write {tmp_path / 'private_key.der'}: File "
                           "exists (remove it first, or choose another --out)\n")
    assert (tmp_path / "private_key.der").read_bytes() == b"kept"
    assert not (tmp_path / "certificate.der").exists()


def test_trust_shows_the_certificate_and_saves_it_only_when_told(server, pki, tmp_path):
    folder = tmp_path / "trusted"
    shown = run_command("trust", server.endpoint, "--trust-list", folder)
    assert shown.returncode == 0, shown.stderr
    fields = output_fields(shown.stdout)
    assert fields["SHA-256"] == pki.server.thumbprint
    assert "CN=server" in fields["subject"] and "O=tarnwell tests" in fields["subject"]
    assert fields["application URI"] == SERVER_URI
    assert not folder.exists()
    assert "run again with --yes" in shown.stdout

    saved = run_command("trust", server.endpoint, "--trust-list", folder, "--yes")
    assert saved.returncode == 0, saved.stderr
    [path] = folder.iterdir()
    assert output_fields(saved.stdout)["saved"] == str(path)
    assert path.read_bytes() == pki.server.der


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
                               f"(SHA-256 {pki.server.thumbprint}, subject "),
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
     "--security-mode must be None, Sign or SignAndEncrypt, not Encrypt"),
    (["browse", "opc.tcp://127.0.0.1:4840", "--security-mode", "Sign"], 2,
     "--security-mode Sign needs --certificate and --private-key and --trust-list"),
    (["browse", "opc.tcp://127.0.0.1:4840", "--password-env", PASSWORD_VARIABLE], 2,
     "--password-env is given without --username"),
    (["trust", "opc.tcp://127.0.0.1:4840"], 2, "trust needs --trust-list DIR"),
    (["certificate", "--out", "x", "--days", "0"], 2,
     "--days must be a whole number from 1 to 3650, not 0"),
    (["fly"], 2, "unknown command: fly"),
])
def test_wrong_command_lines_are_refused(arguments, status, message):
    refused = run_command(*arguments)
    assert refused.returncode == status
    assert refused.stderr.splitlines()[0] == f"tarnwell-opcua: {message}"
    assert refused.stderr.splitlines()[1].startswith("usage: tarnwell-opcua")


def test_password_variable_not_set_is_refused_without_a_connection(pki, client_trusts):
    refused = run_command("browse", f"opc.tcp://127.0.0.1:{free_port()}/meter",
                          *secured_options(pki, client_trusts))
    assert (refused.returncode, refused.stderr) == (
        1, f"tarnwell-opcua: --password-env names {PASSWORD_VARIABLE}, which is not set in the "
           "environment\n")
