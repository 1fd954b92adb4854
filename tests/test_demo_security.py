"""The demo against secured meters: `--secure` (what `make demo SECURE=1` runs) end to end over
SignAndEncrypt with a user name, its certificates made under OUT/pki on first use by
tarnwell-opcua; the security options against asyncua's secured server; refusals before the meter
is asked anything."""

import csv
import math
import os
import stat
import subprocess
import sys

import pytest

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
    (["--security-mode", "Sign"],
     "argument --security-mode Sign needs --certificate and --private-key and --trust-list"),
    (["--password-env", PASSWORD_VARIABLE],
     "argument --password-env is given without --username"),
    (["--username", "operator", "--password-env", PASSWORD_VARIABLE, "--certificate", "c.der",
      "--private-key", "k.der"],
     "argument --username in mode None needs --trust-list: the password is encrypted for the "
     "server's certificate, which the trust list must accept"),
], ids=["secure-with-endpoint", "secure-with-options", "mode-without-files",
        "password-without-user", "password-unchecked"])
def test_security_options_refused_before_the_meter_starts(tmp_path, options, message):
    endpoint = [] if "--secure" in options else ["--endpoint",
                                                  f"opc.tcp://127.0.0.1:{free_port()}/x"]
    done = run_demo(tmp_path / "out", *endpoint, *options)
    assert (done.returncode, done.stderr) == (2, f"tarnwell-demo: error: {message} (see --help)\n")
    assert not (tmp_path / "out").exists()


def test_password_variable_not_set_is_refused(tmp_path, asyncua_meter):
    server, client, trust_list = asyncua_meter
    done = run_demo(tmp_path / "out", "--endpoint", server.endpoint,
                    *security_options(client, trust_list))
    assert done.returncode == 2
    assert done.stderr == (f"tarnwell-demo: error: argument --password-env names "
                           f"{PASSWORD_VARIABLE}, which is not set in the environment (see "
                           "--help)\n")
