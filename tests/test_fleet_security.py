"""The fleet's per-meter security: the meters file's security columns become the op's keys (the
password read from the variable a column names), are refused before anything starts when they
cannot work, and a secured meter is read beside an open one."""

import os
import subprocess
import sys

import duckdb
import pytest

from testkit.opcua_servers import running_server
from testkit.pki import make_identity, trust

PASSWORD_VARIABLE = "TARNWELL_TEST_FLEET_PASSWORD"
HEADER = "name,endpoint,ph_node,temperature_node"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    root = tmp_path_factory.mktemp("pki")

    class Pki:
        pass

    pki = Pki()
    pki.server = make_identity(root / "server", "server", "urn:tarnwell:test-server")
    pki.client = make_identity(root / "client", "client", "urn:tarnwell:test-client")
    pki.client_trusts = trust(root / "client-trusts", pki.server)
    pki.server_trusts = trust(root / "server-trusts", pki.client)
    return pki


def read_file(tmp_path, text, environment=None):
    from tarnwell.fleet.meters_file import MetersFileError, read_meters_file

    path = tmp_path / "meters.csv"
    path.write_text(text)
    try:
        return read_meters_file(path, environment or {})
    except MetersFileError as error:
        return str(error).replace(str(path), "FILE")


def secured_line(pki, **columns):
    values = {"security_mode": "SignAndEncrypt", "certificate": str(pki.client.certificate),
              "private_key": str(pki.client.private_key), "trust_list": str(pki.client_trusts),
              "username": "operator", "password_env": PASSWORD_VARIABLE}
    values.update(columns)
    return ",".join(values), ",".join(value or "" for value in values.values())


def open_line(name, endpoint):
    """A meter without security in a file with the six security columns of secured_line."""
    return f"{name},{endpoint}" + "," * (2 + 6)


def test_security_columns_become_the_ops_keys(tmp_path, pki):
    columns, values = secured_line(pki)
    meters = read_file(tmp_path, f"{HEADER},{columns}\n{open_line('open', 'opc.tcp://h:1/x')}\n"
                                 f"tank,opc.tcp://h:2/x,,,{values}\n",
                       {PASSWORD_VARIABLE: "secret"})
    assert "security" not in meters[0]
    assert meters[1]["security"] == {
        "securityMode": "SignAndEncrypt", "certificate": str(pki.client.certificate),
        "privateKey": str(pki.client.private_key), "trustList": str(pki.client_trusts),
        "username": "operator", "password": "secret"}


@pytest.mark.parametrize(("overrides", "environment", "message"), [
    ({"security_mode": "Encrypt"}, {PASSWORD_VARIABLE: "x"},
     "FILE:2: security_mode must be one of None, Sign, SignAndEncrypt, not 'Encrypt'"),
    ({"trust_list": ""}, {PASSWORD_VARIABLE: "x"},
     "FILE:2: security_mode SignAndEncrypt needs trust_list"),
    ({"private_key": ""}, {PASSWORD_VARIABLE: "x"},
     "FILE:2: certificate and private_key go together"),
    ({}, {}, f"FILE:2: password_env names {PASSWORD_VARIABLE}, which is not set in the "
             "environment"),
    ({"certificate": "/nowhere/client.der"}, {PASSWORD_VARIABLE: "x"},
     "FILE:2: certificate '/nowhere/client.der' is not a file"),
], ids=["unknown-mode", "no-trust-list", "key-missing", "password-variable-unset",
        "certificate-missing"])
def test_wrong_security_columns_are_refused_naming_the_line(tmp_path, pki, overrides,
                                                            environment, message):
    columns, values = secured_line(pki, **overrides)
    assert read_file(tmp_path, f"{HEADER},{columns}\ntank,opc.tcp://h:2/x,,,{values}\n",
                     environment) == message


def test_unknown_column_is_refused(tmp_path):
    assert read_file(tmp_path, f"{HEADER},password\ntank,opc.tcp://h:2/x,,,secret\n") == (
        "FILE:1: the column 'password' is none of the security columns (security_mode,"
        "security_policy,certificate,private_key,trust_list,username,password_env,"
        "user_certificate,user_private_key)")


def test_secured_meter_read_beside_an_open_one(tmp_path, pki):
    secured_options = ["--ph", "6.5", "--certificate", str(pki.server.certificate),
                       "--private-key", str(pki.server.private_key), "--security",
                       "SignAndEncrypt", "--trusted-clients", str(pki.server_trusts),
                       "--user", "operator:secret", "--no-anonymous"]
    with running_server("ph_meter_sim", *secured_options) as secured, \
            running_server("ph_meter_sim", "--ph", "7.5") as open_meter:
        columns, values = secured_line(pki)
        meters = tmp_path / "meters.csv"
        meters.write_text(f"{HEADER},{columns}\n{open_line('open', open_meter.endpoint)}\n"
                          f"tank,{secured.endpoint},,,{values}\n")
        out = tmp_path / "out"
        done = subprocess.run(
            [sys.executable, "-m", "tarnwell.fleet", "--workers", "1", "--out", str(out),
             "--meters", str(meters), "--readings", "3"], capture_output=True, text=True,
            timeout=180, env={**os.environ, PASSWORD_VARIABLE: "secret"}, check=False)
    assert done.returncode == 0, done.stderr
    with duckdb.connect(str(out / "fleet.duckdb"), read_only=True) as connection:
        rows = connection.execute(
            "SELECT meter, status, readings, mean_ph FROM meters ORDER BY meter").fetchall()
    assert rows == [("open", "ok", 3, 7.5), ("tank", "ok", 3, 6.5)]
    stored = b"".join(path.read_bytes() for path in out.rglob("*") if path.is_file())
    assert b"secret" not in stored
