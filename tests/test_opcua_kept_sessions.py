"""Kept sessions ("keepSession"): the session a call leaves open for the next one, as the server
sees it (its own session count, the connections a relay in front of it counted), and what
becomes of it when it sits idle, when its settings change, when its connection drops or the
server hangs, when the process forks, is interrupted or exits."""

import json
import math
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from asyncua.sync import Client

from tarnwell.meter import first_line

from testkit.opcua_servers import connections_of, running_server, start_server
from testkit.pki import make_identity, trust
from testkit.processes import run_python

OP = "opcua_ph_source"
LIBRARY_TIMEOUT_SECONDS = 5.0


def server_sessions(endpoint):
    """The sessions the server holds (its CurrentSessionCount), this count's own left out."""
    with Client(endpoint, timeout=10) as client:
        return client.get_node("i=2277").read_value() - 1


@pytest.fixture
def meter():
    with running_server("ph_meter_sim", "--ph", "7.0", "--temperature", "25.0") as server:
        yield server


def kept_call(host, endpoint, keep=30, **keys):
    payload = {"endpoint": endpoint, "keepSession": keep, "reportStatus": True, **keys}
    host.call(OP, payload)
    return payload


@pytest.mark.parametrize(("value", "error", "words"), [
    (True, TypeError, "must be a number of seconds (int or float), not bool"),
    ("30", TypeError, "must be a number of seconds (int or float), not str"),
    (0, ValueError, "must be a finite number of seconds above 0, not 0"),
    (-1.5, ValueError, "must be a finite number of seconds above 0, not -1.5"),
    (math.nan, ValueError, "must be a finite number of seconds above 0, not nan"),
    (math.inf, ValueError, "must be a finite number of seconds above 0, not inf"),
])
def test_keep_session_values_that_cannot_work_are_refused_before_connecting(host, velmora, value,
                                                                             error, words):
    payload = {"endpoint": "opc.tcp://127.0.0.1:1/meter", "keepSession": value}
    with pytest.raises(error) as raised:
        host.call(OP, payload)
    assert str(raised.value) == f"opcua_ph_source_op: payload['keepSession'] {words}"
    assert payload == {"endpoint": "opc.tcp://127.0.0.1:1/meter", "keepSession": value}


def test_calls_share_one_session_and_a_call_without_the_key_leaves_none(host, velmora, meter):
    statuses = [kept_call(host, meter.endpoint)["opcua_status"]["session"] for _ in range(30)]
    assert statuses == ["new"] + ["kept"] * 29
    assert server_sessions(meter.endpoint) == 1
    plain = {"endpoint": meter.endpoint, "reportStatus": True}
    host.call(OP, plain)
    # The session is the Part's own: opened and closed by the call, no "session" reported.
    assert plain["opcua_status"] == {"pH": "Good", "temperature": "Good"}
    assert plain["opcua_sample"] == {"pH": 7.0, "temperature": pytest.approx(25.0),
                                     "timestamp": None}
    assert server_sessions(meter.endpoint) == 1


def test_an_idle_session_is_closed_by_the_next_kept_call_to_any_endpoint(host, velmora, meter):
    with running_server("ph_meter_sim") as other:
        kept_call(host, meter.endpoint, keep=0.3)
        assert server_sessions(meter.endpoint) == 1
        time.sleep(0.5)
        kept_call(host, other.endpoint, keep=30)
        # Closing never waits: CloseSession is sent and the socket closed at once.
        assert server_sessions(meter.endpoint) == 0
        assert kept_call(host, meter.endpoint, keep=30)["opcua_status"]["session"] == "new"


def test_other_settings_get_a_session_of_their_own_and_a_renewed_file_supersedes(
        host, velmora, tmp_path):
    client = make_identity(tmp_path / "client", "client", "urn:tarnwell:test-client")
    server = make_identity(tmp_path / "server", "server", "urn:tarnwell:test-server")
    trusted = trust(tmp_path / "trusted", server)
    with running_server("ph_meter_sim", "--certificate", str(server.certificate),
                        "--private-key", str(server.private_key), "--security",
                        "None,SignAndEncrypt") as meter:
        secured = {"securityMode": "SignAndEncrypt", "certificate": str(client.certificate),
                   "privateKey": str(client.private_key), "trustList": str(trusted)}
        assert kept_call(host, meter.endpoint)["opcua_status"]["session"] == "new"
        assert kept_call(host, meter.endpoint, **secured)["opcua_status"]["session"] == "new"
        assert kept_call(host, meter.endpoint, **secured)["opcua_status"]["session"] == "kept"
        assert server_sessions(meter.endpoint) == 2
        # The same certificate written again: a new modification time, a new session, and the
        # old one closed as soon as its successor opened.
        stamp = os.stat(client.certificate).st_mtime_ns + 10**9
        os.utime(client.certificate, ns=(stamp, stamp))
        assert kept_call(host, meter.endpoint, **secured)["opcua_status"]["session"] == "new"
        assert server_sessions(meter.endpoint) == 2


def test_a_changed_trust_folder_starts_a_new_session(host, velmora, tmp_path):
    client = make_identity(tmp_path / "client", "client", "urn:tarnwell:test-client")
    server = make_identity(tmp_path / "server", "server", "urn:tarnwell:test-server")
    trusted = trust(tmp_path / "trusted", server)
    secured = {"securityMode": "SignAndEncrypt", "certificate": str(client.certificate),
               "privateKey": str(client.private_key), "trustList": str(trusted)}
    with running_server("ph_meter_sim", "--certificate", str(server.certificate),
                        "--private-key", str(server.private_key), "--security",
                        "None,SignAndEncrypt") as meter:
        sessions = [kept_call(host, meter.endpoint, **secured)["opcua_status"]["session"]]
        (trusted / "plant.crl").write_bytes(b"a revocation list")  # an entry added
        sessions.append(kept_call(host, meter.endpoint, **secured)["opcua_status"]["session"])
        sessions.append(kept_call(host, meter.endpoint, **secured)["opcua_status"]["session"])
        # The same entry copied over with other contents: the folder itself does not change.
        (trusted / "plant.crl").write_bytes(b"the next revocation list")
        later = os.stat(trusted / "plant.crl").st_mtime_ns + 10**9
        os.utime(trusted / "plant.crl", ns=(later, later))
        sessions.append(kept_call(host, meter.endpoint, **secured)["opcua_status"]["session"])
        assert sessions == ["new", "new", "kept", "new"]
        # Each successor closed the session it replaced.
        assert server_sessions(meter.endpoint) == 1


@pytest.fixture
def secured_meter(tmp_path):
    """A simulator that offers None and SignAndEncrypt, and the op's keys for the latter."""
    root = tmp_path
    client = make_identity(root / "client", "client", "urn:tarnwell:test-client")
    server = make_identity(root / "server", "server", "urn:tarnwell:test-server")
    keys = {"securityMode": "SignAndEncrypt", "certificate": str(client.certificate),
            "privateKey": str(client.private_key),
            "trustList": str(trust(root / "trusted", server))}
    with running_server("ph_meter_sim", "--certificate", str(server.certificate),
                        "--private-key", str(server.private_key), "--security",
                        "None,SignAndEncrypt") as running:
        running.keys = keys
        yield running


# (whether the session is secured, the connections its first call opens: a secured one asks
# for the endpoints over a None channel first)
@pytest.mark.parametrize(("secured", "first_connections"), [(False, 1), (True, 2)],
                         ids=["unsecured", "secured"])
def test_a_dropped_connection_reactivates_the_session_over_one_new_connection(
        host, velmora, secured_meter, secured, first_connections):
    keys = secured_meter.keys if secured else {}
    relay = start_server("tcp_peer", "relay", "--upstream", str(secured_meter.port))
    try:
        assert kept_call(host, relay.endpoint, **keys)["opcua_status"]["session"] == "new"
        relay.process.send_signal(signal.SIGUSR1)
        assert first_line(relay.process, 10) == "dropped 1"
        payload = kept_call(host, relay.endpoint, **keys)
        # The server kept the session: it is reactivated on the new channel, with no discovery.
        assert (payload["opcua_status"]["pH"], payload["opcua_status"]["session"]) == ("Good",
                                                                                       "kept")
        assert server_sessions(secured_meter.endpoint) == 1
    finally:
        assert connections_of(relay) == first_connections + 1


def test_a_restarted_server_gives_a_new_session_on_the_first_call_after(host, velmora):
    meter = start_server("ph_meter_sim", "--ph", "7.0")
    port = meter.port
    try:
        kept_call(host, meter.endpoint)
        meter.stop()
        meter = start_server("ph_meter_sim", "--ph", "7.5", port=port)
        payload = kept_call(host, meter.endpoint)
        assert payload["opcua_status"]["session"] == "new"
        assert payload["opcua_sample"]["pH"] == 7.5
        assert server_sessions(meter.endpoint) == 1
    finally:
        meter.stop()


def test_a_hung_server_is_given_up_within_two_timeouts(host, velmora, meter):
    kept_call(host, meter.endpoint)
    meter.process.send_signal(signal.SIGSTOP)
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            kept_call(host, meter.endpoint)
        elapsed = time.monotonic() - started
    finally:
        meter.process.send_signal(signal.SIGCONT)
    assert raised.value.__notes__[0].startswith("OPC UA status BadTimeout:")
    assert 2 * LIBRARY_TIMEOUT_SECONDS - 0.3 <= elapsed < 2 * LIBRARY_TIMEOUT_SECONDS + 1.5
    assert kept_call(host, meter.endpoint)["opcua_status"]["session"] == "new"


FORK = """
    import json, os
    import corrivan, _velmora

    def call():
        payload = {{"endpoint": {endpoint!r}, "keepSession": 30, "reportStatus": True}}
        corrivan.call("opcua_ph_source", payload)
        return payload["opcua_status"]["session"]

    first = call()
    child = os.fork()
    if child == 0:
        # The inherited session is the parent's: the child opens its own.
        os._exit(0 if call() == "new" else 1)
    _, status = os.waitpid(child, 0)
    print(json.dumps([first, os.waitstatus_to_exitcode(status), call()]))
"""


def test_a_forked_child_leaves_the_parents_session_alone(meter):
    done = run_python(FORK.format(endpoint=meter.endpoint), timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout) == ["new", 0, "kept"]


EXIT = """
    import corrivan, _velmora
    corrivan.call("opcua_ph_source", {{"endpoint": {endpoint!r}, "keepSession": 30}})
    print("read", flush=True)
    {ending}
"""


@pytest.mark.parametrize("ending", ["pass", "raise KeyboardInterrupt"])
def test_kept_sessions_are_closed_when_the_interpreter_exits(meter, ending):
    done = run_python(EXIT.format(endpoint=meter.endpoint, ending=ending), timeout=60)
    assert done.stdout == "read\n"
    assert server_sessions(meter.endpoint) == 0


def run_python_in_background(code):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


INTERRUPTED = """
    import json, signal, time
    import corrivan, _velmora

    def interrupt(*_):
        raise KeyboardInterrupt

    payload = {{"endpoint": {endpoint!r}, "keepSession": 30}}
    corrivan.call("opcua_ph_source", payload)
    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    started = time.monotonic()
    try:
        corrivan.call("opcua_ph_source", payload)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    print(json.dumps([outcome, time.monotonic() - started - 0.3]), flush=True)
    time.sleep(60)
"""


def test_an_interrupt_closes_the_session_it_interrupted():
    # A meter that answers each read after 2 s: the second call is waiting when the signal comes.
    with running_server("ph_meter_sim", "--delay", "2000") as slow:
        child = run_python_in_background(INTERRUPTED.format(endpoint=slow.endpoint))
        try:
            line = first_line(child, 30)
            outcome, after_signal = json.loads(line)
            assert outcome == "KeyboardInterrupt"
            assert after_signal < 0.1 + 0.05
            # The process still runs: the server learnt of the close from the CloseSession.
            assert server_sessions(slow.endpoint) == 0
        finally:
            child.kill()
            child.wait(timeout=10)
            child.stdout.close()
