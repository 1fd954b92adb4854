"""The demo against secured meters: `--secure` (what `make demo SECURE=1` runs) end to end over
SignAndEncrypt with a user name on a free port, its certificates made under OUT/pki on first use
by tarnwell-opcua; the security options against asyncua's secured server; refusals before the
meter is asked anything, worded by the op's own rules (tarnwell._security_keys)."""

import csv
import math
import os
import stat
import subprocess
import sys

import pytest

from tarnwell.meter import DEFAULT_PORT

from testkit.opcua_servers import free_port, running_server
from testkit.pki import make_identity, trust

DEMO = [sys.executable, "-m", "tarnwell.demo"]
PASSWORD_VARIABLE = "TARNWELL_TEST_DEMO_PASSWORD"


def run_demo(out, *options, password=None):
    environment = dict(os.environ)
    environment.pop(PASSWORD_VARIABLE, None)
    if password is not None:
        environment[PASSWORD_VARIABLE] = password
    return subprocess.run([*DEMO, "--readings", "4", "--rate", "50", "--window", "2",
                           "--out", str(out), *options], capture_output=True, text=True,
                          env=environment, timeout=180, check=False)


def readings_of(out):
    with open(out / "readings.csv", newline="") as file:
        return list(csv.DictReader(file))


def test_secure_simulated_meter_end_to_end(tmp_path):
    out = tmp_path / "out"
    first = run_demo(out, "--secure")
    assert first.returncode == 0, first.stderr
    assert f"made the certificates and trust folders of the secured simulated meter in " \
           f"{out / 'pki'}" in first.stdout
    assert " over SignAndEncrypt at " in first.stdout
    # A free port: the default one is left to the open simulated meter.
    port = int(first.stdout.split("opc.tcp://127.0.0.1:", 1)[1].split("/", 1)[0])
    assert port != DEFAULT_PORT
    rows = readings_of(out)
    assert len(rows) == 4 and all(not math.isnan(float(row["pH"])) for row in rows)
    for side in ("client", "meter"):
        key = out / "pki" / side / "private_key.der"
        assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert ((out / "pki" / "client-trusts" / "meter.der").read_bytes()
            == (out / "pki" / "meter" / "certificate.der").read_bytes())
    assert ((out / "pki" / "meter-trusts" / "client.der").read_bytes()
            == (out / "pki" / "client" / "certificate.der").read_bytes())

    kept = {path: path.read_bytes() for path in (out / "pki").rglob("*") if path.is_file()}
    second = run_demo(out, "--secure")
    assert second.returncode == 0, second.stderr
    assert "made the certificates" not in second.stdout
    assert {path: path.read_bytes() for path in kept} == kept
    assert len(readings_of(out)) == 8


@pytest.fixture(scope="module")
def asyncua_meter(tmp_path_factory):
    root = tmp_path_factory.mktemp("pki")
    server = make_identity(root / "server", "server", "urn:tarnwell:test-server")
    client = make_identity(root / "client", "client", "urn:tarnwell:test-client")
    options = ["--ph", "7.0", "--temperature", "25.0", "--certificate", server.certificate,
               "--private-key", server.private_key, "--security",
               "Basic256Sha256_SignAndEncrypt", "--trusted-clients",
               trust(root / "server-trusts", client), "--user", "operator:secret",
               "--no-anonymous"]
    with running_server("asyncua", *map(str, options)) as running:
        yield running, client, trust(root / "client-trusts", server)


def security_options(client, trust_list):
    return ["--security-mode", "SignAndEncrypt", "--certificate", str(client.certificate),
            "--private-key", str(client.private_key), "--trust-list", str(trust_list),
            "--username", "operator", "--password-env", PASSWORD_VARIABLE]


def test_security_options_read_a_secured_meter(tmp_path, asyncua_meter):
    server, client, trust_list = asyncua_meter
    done = run_demo(tmp_path, "--endpoint", server.endpoint,
                    *security_options(client, trust_list), password="secret")
    assert done.returncode == 0, done.stderr
    assert [float(row["pH"]) for row in readings_of(tmp_path)] == [7.0] * 4
    assert "secret" not in done.stdout + done.stderr


def test_refused_login_names_the_reason(tmp_path, asyncua_meter):
    server, client, trust_list = asyncua_meter
    done = run_demo(tmp_path, "--endpoint", server.endpoint,
                    *security_options(client, trust_list), password="wrong")
    assert done.returncode == 1
    assert done.stderr == (
        f"tarnwell-demo: error: reading 1 of 4 failed: opcua_ph_source_op: connect failed for "
        f"endpoint {server.endpoint}; OPC UA status BadUserAccessDenied: the server refused the "
        "user name or password; no readings were taken\n")


@pytest.mark.parametrize(("options", "message"), [
    (["--secure", "--endpoint", "opc.tcp://127.0.0.1:4840/x"],
     "argument --secure: secures the simulated meter only; for a meter at --endpoint give its "
     "security options"),
    (["--secure", "--username", "operator"],
     "argument --secure: the simulated meter's security is its own; give no other security "
     "option"),
    (["--security-mode", "Encrypt"],
     'argument --security-mode must be "None", "Sign" or "SignAndEncrypt", not "Encrypt"'),
    (["--security-policy", "Basic128Rsa15"],
     'argument --security-policy must be "Basic256Sha256", "Aes128_Sha256_RsaOaep", '
     '"Aes256_Sha256_RsaPss" or the full URI of one of them, not "Basic128Rsa15"'),
    (["--security-mode", "Sign"],
     'argument --security-mode "Sign" needs --certificate and --private-key and --trust-list'),
    (["--password-env", PASSWORD_VARIABLE],
     "argument --password-env is given without --username"),
    (["--certificate", "c.der"], "argument --certificate needs --private-key"),
    (["--username", "operator", "--user-certificate", "u.der", "--user-private-key", "u.key"],
     "argument --username and --user-certificate are two identities: give one"),
    (["--username", "operator", "--password-env", PASSWORD_VARIABLE, "--certificate", "c.der",
      "--private-key", "k.der"],
     "argument --username in mode None needs --trust-list: the password is encrypted for the "
     "server's certificate, which the trust list must accept"),
], ids=["secure-with-endpoint", "secure-with-options", "unknown-mode", "unknown-policy",
        "mode-without-files", "password-without-user", "certificate-without-key",
        "two-identities", "password-unchecked"])
def test_security_options_refused_before_the_meter_starts(tmp_path, options, message):
    endpoint = [] if "--secure" in options else ["--endpoint",
                                                  f"opc.tcp://127.0.0.1:{free_port()}/x"]
    done = run_demo(tmp_path / "out", *endpoint, *options)
    assert (done.returncode, done.stderr) == (2, f"tarnwell-demo: error: {message} (see --help)\n")
    assert not (tmp_path / "out").exists()


@pytest.fixture(scope="module")
def identities(tmp_path_factory):
    root = tmp_path_factory.mktemp("identities")
    client = make_identity(root / "client", "client", "urn:tarnwell:test-client")
    other = make_identity(root / "other", "other", "urn:tarnwell:test-other")
    return root, client, other, trust(root / "trusted", other)


@pytest.mark.parametrize(("files", "message"), [
    ({"--certificate": "{root}/missing.der"},
     "--certificate names {root}/missing.der, which cannot be read: No such file or directory"),
    ({"--trust-list": "{root}/missing"},
     "--trust-list names {root}/missing, which cannot be read: No such file or directory"),
    ({"--certificate": "{root}"},
     "--certificate names {root}, which cannot be read: Is a directory"),
    ({"--certificate": "{client_key}"},
     "--certificate names a file that holds no certificate: {client_key}"),
    ({"--private-key": "{other_key}"},
     "--private-key names a key that does not belong to --certificate: {other_key} is not the "
     "key of {client}"),
], ids=["certificate-missing", "trust-list-missing", "certificate-a-folder", "key-as-certificate",
        "key-of-another-certificate"])
def test_security_files_refused_before_the_meter_starts(tmp_path, identities, files, message):
    root, client, other, trusted = identities
    names = {"root": root, "client": client.certificate, "client_key": client.private_key,
             "other_key": other.private_key}
    options = {"--security-mode": "SignAndEncrypt", "--certificate": str(client.certificate),
               "--private-key": str(client.private_key), "--trust-list": str(trusted)}
    options.update({option: value.format(**names) for option, value in files.items()})
    done = run_demo(tmp_path / "out", "--endpoint", f"opc.tcp://127.0.0.1:{free_port()}/x",
                    *(part for pair in options.items() for part in pair))
    assert (done.returncode, done.stderr) == (
        2, f"tarnwell-demo: error: argument {message.format(**names)} (see --help)\n")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(("variable", "message"), [
    (PASSWORD_VARIABLE,
     f"--password-env names {PASSWORD_VARIABLE}, which is not set in the environment"),
    # A password typed where the variable's name belongs is never echoed.
    ("s3cret pass!", "--password-env names no variable set in the environment (its value is not "
                     "shown: it does not look like a variable's name)"),
    ("9lives", "--password-env names no variable set in the environment (its value is not "
               "shown: it does not look like a variable's name)"),
], ids=["variable-name", "password-typed-there", "starts-with-a-digit"])
def test_password_variable_not_set_is_refused(tmp_path, identities, variable, message):
    _, client, _, trusted = identities
    done = run_demo(tmp_path / "out", "--endpoint", f"opc.tcp://127.0.0.1:{free_port()}/x",
                    "--security-mode", "SignAndEncrypt", "--certificate", str(client.certificate),
                    "--private-key", str(client.private_key), "--trust-list", str(trusted),
                    "--username", "operator", "--password-env", variable)
    assert (done.returncode, done.stderr) == (
        2, f"tarnwell-demo: error: argument {message} (see --help)\n")
    assert not (tmp_path / "out").exists()
