"""The simulated pH meter tools/ph_meter_sim, as installed into the venv."""

import contextlib
import math
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from testkit.checkout import ROOT
from testkit.opcua_servers import (
    DEFAULT_PORT,
    SIMULATOR,
    endpoint_at,
    running_server,
    start_server,
)

USAGE = ("usage: ph_meter_sim [--port N] [--ph VALUE] [--temperature VALUE] [--delay MS] "
         "[--edge-case-nodes]\n"
         "                    [--certificate PATH --private-key PATH] [--trusted-clients FOLDER]\n"
         "                    [--security MODE,...] [--user NAME:PASSWORD]... "
         "[--user-password-env NAME:VAR]...\n"
         "                    [--no-anonymous]\n")


@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_prints_one_line_and_stops_cleanly(stop_signal):
    server = start_server("ph_meter_sim")
    assert server.stop(stop_signal) == 0
    assert (server.stdout_rest, server.stderr_text) == ("", "")


def test_readings_drift_around_their_set_points(host, velmora):
    with running_server("ph_meter_sim") as server:
        readings = []
        for _ in range(3):
            payload = host.call("opcua_ph_source", {"endpoint": server.endpoint})
            readings.append(payload["opcua_sample"])
            time.sleep(0.6)  # the simulator moves its readings every 100 ms
    assert all(6.5 < reading["pH"] < 7.5 for reading in readings), readings
    assert all(24.0 < reading["temperature"] < 26.0 for reading in readings), readings
    assert len({reading["pH"] for reading in readings}) == 3
    assert len({reading["temperature"] for reading in readings}) == 3


def test_fixed_values_stay_fixed(host, velmora):
    with running_server("ph_meter_sim", "--ph", "4.01", "--temperature", "-3.5") as server:
        first = host.call("opcua_ph_source", {"endpoint": server.endpoint})["opcua_sample"]
        time.sleep(0.3)
        second = host.call("opcua_ph_source", {"endpoint": server.endpoint})["opcua_sample"]
    assert first == second == {"pH": 4.01, "temperature": -3.5, "timestamp": None}


def test_edge_case_nodes_only_when_asked(host, velmora):
    payload = {"phNode": "ns=2;s=RivevorOrAdori01.phFloat"}
    with running_server("ph_meter_sim") as server:
        plain = host.call("opcua_ph_source", {"endpoint": server.endpoint, **payload})
    with running_server("ph_meter_sim", "--edge-case-nodes") as server:
        with_edge_cases = host.call("opcua_ph_source", {"endpoint": server.endpoint, **payload})
    assert math.isnan(plain["opcua_sample"]["pH"])
    assert with_edge_cases["opcua_sample"]["pH"] == 7.25


def test_delay_answers_each_read_late(host, velmora):
    with running_server("ph_meter_sim", "--ph", "7.5", "--temperature", "25",
                        "--delay", "150") as server:
        started = time.monotonic()
        sample = host.call("opcua_ph_source", {"endpoint": server.endpoint})["opcua_sample"]
        elapsed = time.monotonic() - started
    assert sample == {"pH": 7.5, "temperature": 25.0, "timestamp": None}
    assert elapsed >= 2 * 0.150  # a reading is two reads (pH, temperature), each answered late


def test_help_lists_every_option_with_its_default():
    child = subprocess.run([*SIMULATOR, "--help"], capture_output=True, text=True, timeout=10)
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.startswith(USAGE)
    options = [word.strip("[]") for word in USAGE.split() if word.startswith("[--")]
    assert options == ["--port", "--ph", "--temperature", "--delay", "--edge-case-nodes",
                       "--certificate", "--trusted-clients", "--security", "--user",
                       "--user-password-env", "--no-anonymous"]
    # Each option's entry: its line and the indented lines under it, up to the next option.
    entries = {}
    for line in child.stdout.split("\noptions:\n", 1)[1].splitlines():
        if line.startswith("  -"):
            name = line.split()[0] if not line.startswith("  -h,") else "--help"
            entries[name] = line
        else:
            entries[name] += " " + line.strip()
    assert list(entries) == [*options, "--help"]
    for option in options:
        assert "(default" in entries[option], entries[option]
    assert (f"(default {DEFAULT_PORT}, the endpoint {endpoint_at(DEFAULT_PORT)})"
            in entries["--port"])
    assert "(default 0: at once)" in entries["--delay"]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["--port", "x"], "not a number: x"),
        (["--port", "70000"], "not a port number: 70000"),
        (["--port", "0"], "not a port number: 0"),
        (["--ph", "7,0"], "not a number: 7,0"),
        (["--ph"], "unknown or incomplete option: --ph"),
        (["--verbose"], "unknown or incomplete option: --verbose"),
        (["--delay", "-1"], "not a delay from 0 to 60000 ms: -1"),
        (["--delay", "1e9"], "not a delay from 0 to 60000 ms: 1e9"),
        (["--user-password-env", "operator"], "not NAME:VARIABLE: operator"),
        (["--user-password-env", "operator:TARNWELL_TEST_UNSET_VARIABLE"],
         "the environment variable is not set: TARNWELL_TEST_UNSET_VARIABLE"),
    ],
)
def test_bad_options_are_refused(arguments, message):
    child = subprocess.run([*SIMULATOR, *arguments], capture_output=True, text=True,
                           timeout=10)
    assert (child.returncode, child.stdout, child.stderr) == (
        2, "", f"ph_meter_sim: {message}\n{USAGE}")


@contextlib.contextmanager
def port_taken_by(holder):
    """A loopback port that a plain listening socket or a running simulator holds."""
    if holder == "socket":
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            yield taken.getsockname()[1]
    else:
        with running_server("ph_meter_sim") as server:
            yield server.port


@pytest.mark.parametrize("holder", ["socket", "simulator"])
def test_port_in_use_is_an_error(holder):
    with port_taken_by(holder) as port:
        child = subprocess.run([*SIMULATOR, "--port", str(port)], capture_output=True,
                               text=True, timeout=10)
    assert (child.returncode, child.stdout, child.stderr) == (
        1, "", f"ph_meter_sim: cannot listen on {endpoint_at(port)}: "
               "the port is in use\n")


@pytest.mark.parametrize("client", ["disconnected", "still connected"])
def test_restarts_on_its_port_right_after_a_client(host, velmora, client):
    server = start_server("ph_meter_sim", "--ph", "7.0")
    with contextlib.ExitStack() as stack:
        try:
            host.call("opcua_ph_source", {"endpoint": server.endpoint})
            if client == "still connected":
                # The server then closes the connection first, and its side of it waits out
                # TIME_WAIT on the port after the server has gone.
                held = stack.enter_context(socket.create_connection(("127.0.0.1", server.port)))
                held.settimeout(5)
        finally:
            assert server.stop() == 0
    with running_server("ph_meter_sim", "--ph", "7.0", port=server.port) as again:
        assert host.call("opcua_ph_source", {"endpoint": again.endpoint})["values"] == [7.0]


@pytest.mark.skipif(shutil.which("ss") is None, reason="needs ss (iproute2)")
def test_listens_on_loopback_only():
    with running_server("ph_meter_sim") as server:
        listening = subprocess.run(["ss", "-Hltnp", f"sport = :{server.port}"],
                                   capture_output=True, text=True, timeout=10).stdout
    addresses = {line.split()[3] for line in listening.splitlines()}
    assert addresses == {f"127.0.0.1:{server.port}"}


def test_python_names_of_the_meter_agree_with_the_header():
    # meter_names.h names the meter for the op and the simulator; tarnwell.meter for Python.
    from tarnwell import meter

    header = (ROOT / "modules" / "opcua_ops" / "meter_names.h").read_text()

    def constant(name):
        return re.search(rf"constexpr [^=]+ {name} = \"?([^\";]+)\"?;", header).group(1)

    assert int(constant("default_port")) == meter.DEFAULT_PORT
    assert constant("endpoint_path") == meter.ENDPOINT_PATH
    namespace = int(constant("namespace_index"))
    assert f"ns={namespace};s={constant('ph')}" == meter.DEFAULT_PH_NODE
    assert f"ns={namespace};s={constant('temperature')}" == meter.DEFAULT_TEMPERATURE_NODE
