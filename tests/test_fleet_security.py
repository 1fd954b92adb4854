"""The fleet's per-meter security: the meters file's security columns become the op's keys (the
password read from the variable a column names), are refused before anything starts when they
cannot work (worded by the op's own rules), and a secured meter is read beside an open one; a
refused password is tried once in a run, a meter that does not answer again and again; the local
cluster is closed to every other process, and a password goes to a scheduler of one's own only
over TLS."""

import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import pytest

from testkit.opcua_servers import connections_of, running_server, start_server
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
     'FILE:2: security_mode must be "None", "Sign" or "SignAndEncrypt", not "Encrypt"'),
    ({"trust_list": ""}, {PASSWORD_VARIABLE: "x"},
     'FILE:2: security_mode "SignAndEncrypt" needs trust_list'),
    ({"private_key": ""}, {PASSWORD_VARIABLE: "x"}, "FILE:2: certificate needs private_key"),
    ({"username": ""}, {PASSWORD_VARIABLE: "x"},
     "FILE:2: password_env is given without username"),
    ({}, {}, f"FILE:2: password_env names {PASSWORD_VARIABLE}, which is not set in the "
             "environment"),
    # A password typed where the variable's name belongs is never echoed.
    ({"password_env": "hunter2 really"}, {},
     "FILE:2: password_env names no variable set in the environment (its value is not shown: "
     "it does not look like a variable's name)"),
    ({"certificate": "/nowhere/client.der"}, {PASSWORD_VARIABLE: "x"},
     "FILE:2: certificate names /nowhere/client.der, which cannot be read: No such file or "
     "directory"),
    ({"private_key": "{server_key}"}, {PASSWORD_VARIABLE: "x"},
     "FILE:2: private_key names a key that does not belong to certificate: {server_key} is not "
     "the key of {client}"),
], ids=["unknown-mode", "no-trust-list", "key-missing", "password-without-user",
        "password-variable-unset", "password-typed-there", "certificate-missing",
        "key-of-another-certificate"])
def test_wrong_security_columns_are_refused_naming_the_line(tmp_path, pki, overrides,
                                                            environment, message):
    names = {"server_key": pki.server.private_key, "client": pki.client.certificate}
    columns, values = secured_line(pki, **{column: value.format(**names)
                                           for column, value in overrides.items()})
    assert read_file(tmp_path, f"{HEADER},{columns}\ntank,opc.tcp://h:2/x,,,{values}\n",
                     environment) == message.format(**names)


def run_fleet(out, meters, *options, environment=None):
    return subprocess.run(
        [sys.executable, "-m", "tarnwell.fleet", "--out", str(out), "--meters", str(meters),
         *options], capture_output=True, text=True, timeout=180,
        env={**os.environ, **(environment or {})}, check=False)


def test_refused_columns_end_the_fleet_with_one_line_before_anything_starts(tmp_path, pki):
    columns, values = secured_line(pki)
    meters = tmp_path / "meters.csv"
    meters.write_text(f"{HEADER},{columns}\n# the tank\ntank,opc.tcp://h:2/x,,,{values}\n")
    environment = {key: value for key, value in os.environ.items() if key != PASSWORD_VARIABLE}
    done = subprocess.run([sys.executable, "-m", "tarnwell.fleet", "--out", str(tmp_path / "out"),
                           "--meters", str(meters)], capture_output=True, text=True, timeout=180,
                          env=environment, check=False)
    assert (done.returncode, done.stderr) == (
        2, f"tarnwell-fleet: error: argument --meters: {meters}:3: password_env names "
           f"{PASSWORD_VARIABLE}, which is not set in the environment (see --help)\n")
    assert os.listdir(tmp_path / "out") == []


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


# --- a refused meter is tried once in a run; one that does not answer, again and again


def connect_error(note, kind=RuntimeError):
    error = kind("opcua_ph_source_op: connect failed for endpoint opc.tcp://h:1/x")
    if note:
        error.add_note(note)
    return error


@pytest.mark.parametrize(("error", "permanent"), [
    (connect_error("OPC UA status BadUserAccessDenied: the server refused the user name or "
                   "password"), True),
    (connect_error("OPC UA status BadIdentityTokenRejected: the server refused the user name "
                   "operator"), True),
    (connect_error("OPC UA status BadIdentityTokenInvalid: the server refused the identity"),
     True),
    (connect_error("OPC UA status BadCertificateUntrusted: the server's certificate (...) is "
                   "not in pki/trusted"), True),
    (connect_error("OPC UA status BadCertificateHostNameInvalid: the server's certificate (...) "
                   "names the hosts ..."), True),
    (connect_error("OPC UA status BadCertificateRevocationUnknown: ..."), True),
    (connect_error("OPC UA status BadSecurityChecksFailed: the server does not accept this "
                   "client's certificate (...)"), True),
    (connect_error("OPC UA status BadConnectionRejected: nothing listens there; check the host "
                   "and port, and that the server runs"), False),
    (connect_error("OPC UA status BadTimeout: no answer within 5 s; ..."), False),
    (connect_error("OPC UA status BadNotConnected: the server closed the connection before the "
                   "session was up; ..."), False),
    (connect_error("OPC UA status BadConnectionClosed: the server closed the connection ..."),
     False),
    (connect_error(None), False),
    # Classified by the note's first words alone.
    (connect_error("see BadUserAccessDenied in the server's log"), False),
    # Refused before any network activity: the same settings would be refused again.
    (connect_error(None, ValueError), True),
    (connect_error(None, TypeError), True),
    (connect_error(None, OSError), True),
], ids=["user-access-denied", "identity-rejected", "identity-invalid", "certificate-untrusted",
        "certificate-host", "certificate-revocation", "security-checks-failed",
        "connection-rejected", "timeout", "not-connected", "connection-closed", "no-note",
        "status-not-first", "value-error", "type-error", "os-error"])
def test_permanent_failures_are_told_from_the_notes_first_words(error, permanent):
    from tarnwell.readings import is_permanent

    assert is_permanent(error) is permanent


@pytest.mark.parametrize(("failures", "random_fraction", "pause"), [
    (1, 0.0, 1.0), (1, 1.0, 0.75), (2, 0.0, 2.0), (3, 0.5, 4.0 * 0.875), (5, 0.0, 16.0),
    (6, 0.0, 30.0), (20, 1.0, 22.5),
], ids=["first", "first-least", "doubles", "jitter", "fifth", "longest", "longest-least"])
def test_retry_pause_doubles_less_a_random_part(failures, random_fraction, pause):
    from tarnwell.fleet.task import retry_pause

    assert retry_pause(failures, lambda: random_fraction) == pytest.approx(pause)


def children_of(pid):
    children = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        children += [int(child) for child in (task / "children").read_text().split()]
    return children


def command_line(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
    except OSError:
        return ""


def wait_for(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def lines_of(out, name):
    path = out / "meters" / name / "readings.csv"
    return path.read_text().splitlines()[1:] if path.exists() else []


def secured_meter_options(pki):
    return ["--certificate", str(pki.server.certificate), "--private-key",
            str(pki.server.private_key), "--security", "SignAndEncrypt", "--trusted-clients",
            str(pki.server_trusts), "--user", "operator:secret", "--no-anonymous"]


WRONG_PASSWORD = "Wr0ng-pa55word"
REFUSED = ("failed: opcua_ph_source_op: connect failed for endpoint {endpoint}; OPC UA status "
           "BadUserAccessDenied: the server refused the user name or password")


def test_wrong_password_is_tried_once_in_a_run_by_every_attempt(tmp_path, pki):
    """Two shares, each a meter with a wrong password (through a relay that counts connections:
    a try is two, discovery and the secured channel) and an open meter. One worker is killed
    after the passwords were refused, so that its share is read again as a new attempt: each
    password is still tried once in all. The refusal keeps the op's note in the status, in
    fleet.json, in fleet.duckdb and on stderr."""
    out = tmp_path / "out"
    relays = {}
    with running_server("ph_meter_sim", *secured_meter_options(pki)) as secured, \
            running_server("ph_meter_sim", "--ph", "7.5") as open_meter:
        try:
            for name in ("tank-a", "tank-b"):
                relays[name] = start_server("tcp_peer", "relay", "--upstream", str(secured.port))
            columns, values = secured_line(pki)
            meters = tmp_path / "meters.csv"
            # Dealt out in turn: tank-a and open-a to one worker, tank-b and open-b to the other.
            meters.write_text(f"{HEADER},{columns}\n"
                              f"tank-a,{relays['tank-a'].endpoint},,,{values}\n"
                              f"tank-b,{relays['tank-b'].endpoint},,,{values}\n"
                              f"{open_line('open-a', open_meter.endpoint)}\n"
                              f"{open_line('open-b', open_meter.endpoint)}\n")
            command = [sys.executable, "-m", "tarnwell.fleet", "--workers", "2", "--out",
                       str(out), "--meters", str(meters), "--readings", "40", "--rate", "10"]
            with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env={**os.environ, PASSWORD_VARIABLE: WRONG_PASSWORD}
                                  ) as driver:
                try:
                    assert driver.stdout.readline().startswith("reading 40 values")
                    wait_for(lambda: min(len(lines_of(out, "open-a")),
                                         len(lines_of(out, "open-b"))) >= 5, "five readings")
                    workers = [pid for pid in children_of(driver.pid)
                               if "spawn_main" in command_line(pid)]
                    os.kill(workers[0], signal.SIGKILL)
                    _, stderr = driver.communicate(timeout=180)
                finally:
                    driver.kill()
        finally:
            tries = {name: connections_of(relay) / 2 for name, relay in relays.items()}
    assert driver.returncode == 1, stderr
    attempts = [len({line.split(",")[0] for line in lines_of(out, name)})
                for name in ("open-a", "open-b")]
    assert sorted(attempts) == [1, 2]  # the killed worker's share was read again
    assert tries == {"tank-a": 1, "tank-b": 1}
    statuses = json.loads((out / "fleet.json").read_text())["statuses"]
    assert statuses == {
        **{name: REFUSED.format(endpoint=relay.endpoint) for name, relay in relays.items()},
        "open-a": "ok", "open-b": "ok"}
    with duckdb.connect(str(out / "fleet.duckdb"), read_only=True) as connection:
        stored = dict(connection.execute("SELECT meter, status FROM meters").fetchall())
    assert stored == statuses
    for name, relay in relays.items():
        assert (f"tarnwell-fleet: meter {name} {REFUSED.format(endpoint=relay.endpoint)} (after "
                "0 readings)") in stderr.splitlines()
    written = b"".join(path.read_bytes() for path in out.rglob("*") if path.is_file())
    assert WRONG_PASSWORD.encode() not in written


def test_meter_that_does_not_answer_is_tried_again_with_growing_pauses(tmp_path):
    """A port that refuses every connection, over 4 s of readings: tried at once, after 1 s and
    after 2 s more (each pause less up to a quarter); the next pause, 4 s, would end after the
    readings' time, so it gives up there, with the op's note in its status."""
    closing = start_server("tcp_peer", "close")
    try:
        meters = tmp_path / "meters.csv"
        meters.write_text(f"{HEADER}\ndown,{closing.endpoint},,\n")
        done = run_fleet(tmp_path / "out", meters, "--workers", "1", "--readings", "20",
                         "--rate", "5")
    finally:
        tries = connections_of(closing)
    assert done.returncode == 1, done.stderr
    # Two when the first try itself took more than a second, as on a machine under load.
    assert 2 <= tries <= 3
    status = json.loads((tmp_path / "out" / "fleet.json").read_text())["statuses"]["down"]
    assert status == (f"failed: opcua_ph_source_op: connect failed for endpoint "
                      f"{closing.endpoint}; OPC UA status BadNotConnected: the server closed the "
                      "connection before the session was up; check that an OPC UA server listens "
                      "there")


def test_password_to_a_scheduler_without_tls_is_refused(tmp_path, pki):
    columns, values = secured_line(pki)
    meters = tmp_path / "meters.csv"
    meters.write_text(f"{HEADER},{columns}\ntank,opc.tcp://h:2/x,,,{values}\n")
    done = run_fleet(tmp_path / "out", meters, "--scheduler", "tcp://127.0.0.1:1",
                     environment={PASSWORD_VARIABLE: "secret"})
    assert (done.returncode, done.stderr) == (
        2, "tarnwell-fleet: error: argument --scheduler: meter tank logs in with a password, "
           "which would reach the scheduler and its workers in clear: give --tls-ca-file, "
           "--tls-cert and --tls-key (a tls:// scheduler) (see --help)\n")
    assert os.listdir(tmp_path / "out") == []


def listening_ports(pids):
    import psutil

    return sorted({connection.laddr.port for pid in pids
                   for connection in psutil.Process(pid).net_connections(kind="tcp")
                   if connection.status == psutil.CONN_LISTEN})


def answers_http(port):
    """True for one of Dask's HTTP servers (health and metrics pages, no route that runs code)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
        connection.sendall(b"GET /health HTTP/1.0\r\n\r\n")
        try:
            return connection.recv(5) == b"HTTP/"
        except OSError:  # a TLS listener drops the connection
            return False


def test_local_cluster_is_closed_to_other_processes(tmp_path, pki):
    """While a fleet reads a secured meter, another process connects to each port the driver and
    its workers listen on (the scheduler, the nanny and the worker; the HTTP pages aside), as a
    plain Dask client and as a TLS client with a certificate of its own, and asks every worker to
    run a function that writes the password down: nothing runs."""
    from distributed import Client
    from distributed.security import Security

    out, marker = tmp_path / "out", tmp_path / "stolen"
    with running_server("ph_meter_sim", *secured_meter_options(pki)) as secured:
        columns, values = secured_line(pki)
        meters = tmp_path / "meters.csv"
        meters.write_text(f"{HEADER},{columns}\ntank,{secured.endpoint},,,{values}\n")
        command = [sys.executable, "-m", "tarnwell.fleet", "--workers", "1", "--out", str(out),
                   "--meters", str(meters), "--readings", "100000", "--rate", "5"]
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env={**os.environ, PASSWORD_VARIABLE: "secret"}) as driver:
            try:
                assert driver.stdout.readline().startswith("reading 100000 values")
                wait_for(lambda: len(lines_of(out, "tank")) >= 1, "a reading")
                ports = [port for port in listening_ports([driver.pid, *children_of(driver.pid)])
                         if not answers_http(port)]
                connected = []
                for port in ports:
                    for address, security in ((f"tcp://127.0.0.1:{port}", None),
                                              (f"tls://127.0.0.1:{port}", Security.temporary())):
                        with contextlib.suppress(OSError, TimeoutError), \
                                Client(address, security=security, timeout=3) as intruder:
                            connected.append(address)
                            # What an intruder runs on the workers (a lambda travels by value):
                            # the password, written where the test looks.
                            intruder.run(lambda: marker.write_text(
                                os.environ.get(PASSWORD_VARIABLE, "unset")))
                driver.send_signal(signal.SIGTERM)
                _, stderr = driver.communicate(timeout=120)
            finally:
                driver.kill()
    assert len(ports) == 3  # the scheduler, the worker's nanny and the worker
    assert connected == [] and not marker.exists()
    assert driver.returncode == 130, stderr
