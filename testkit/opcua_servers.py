"""OPC UA servers for the tests, each in its own process on a free loopback port.

`start_server(kind, ...)` starts our simulator ("ph_meter_sim"), asyncua's server ("asyncua"),
node-opcua's ("node_opcua", see node_opcua/ph_server.cjs; it needs Node.js and the packages that
scripts/bootstrap installs), asyncua's server with an address space too deep or too wide to walk
("asyncua_deep", see asyncua_deep_server.py) or a TCP peer that misbehaves on purpose ("tcp_peer",
see tcp_peer.py beside this file), waits (bounded) for the one line saying where it listens, and
returns a `RunningServer`; `RunningServer.stop()` ends it by its pid. tests/conftest.py wraps
them in fixtures.
"""

import contextlib
import dataclasses
import os
import shutil
import signal
import socket
import subprocess
import sys
from pathlib import Path

from tarnwell.meter import DEFAULT_PORT, first_line, free_port
from tarnwell.meter import endpoint as endpoint_at

from testkit.processes import peer_environment

SERVER_KINDS = ("ph_meter_sim", "asyncua")
HERE = Path(__file__).resolve().parent
# Found through its package, as in any install layout; the package replaces the interpreter with
# the server, so the process started is the server itself.
SIMULATOR = (sys.executable, "-m", "ph_meter_sim")
ASYNCUA_SERVER = HERE / "asyncua_ph_server.py"
ASYNCUA_DEEP_SERVER = HERE / "asyncua_deep_server.py"
TCP_PEER = HERE / "tcp_peer.py"
NODE_OPCUA_SERVER = HERE / "node_opcua" / "ph_server.cjs"
# Where scripts/bootstrap installs node-opcua from testkit/node_opcua's lock.
NODE_OPCUA_MODULES = HERE.parent / "third_party" / "node-opcua" / "node_modules"
START_TIMEOUT = 30.0  # asyncua builds its whole standard address space at start-up
STOP_TIMEOUT = 10.0


@dataclasses.dataclass
class RunningServer:
    kind: str
    port: int
    process: subprocess.Popen
    stdout_rest: str = ""  # what it printed after its first line, once stopped
    stderr_text: str = ""

    @property
    def endpoint(self):
        return endpoint_at(self.port)

    def stop(self, sig=signal.SIGTERM):
        """Signals the server by its pid and waits (bounded) for it; returns its exit status."""
        if self.process.poll() is None:
            os.kill(self.process.pid, sig)
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=STOP_TIMEOUT)
        with self.process.stdout:
            self.stdout_rest = self.process.stdout.read().decode(errors="replace")
        with self.process.stderr:
            self.stderr_text = self.process.stderr.read().decode(errors="replace")
        return self.process.returncode


@contextlib.contextmanager
def mute_listener():
    """A loopback port that completes TCP connections (the kernel's backlog) but never reads or
    writes: a server that never answers. Yields the listening socket."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener


def accepted_connections(listener):
    """How many connections wait on the listener; each is accepted and closed."""
    listener.setblocking(False)
    count = 0
    while True:
        try:
            connection, _ = listener.accept()
        except BlockingIOError:
            return count
        connection.close()
        count += 1




def node_executable():
    """Node.js, or None where the machine has none."""
    return shutil.which("node") or shutil.which("nodejs")


def node_opcua_missing():
    """Why node-opcua's server cannot run here, or None when it can."""
    if node_executable() is None:
        return "Node.js is not installed (node-opcua's server runs on it)"
    if not NODE_OPCUA_MODULES.is_dir():
        return f"node-opcua is not installed in {NODE_OPCUA_MODULES.parent}: run scripts/bootstrap"
    return None


def server_environment(kind):
    environment = peer_environment()
    if kind == "node_opcua":
        environment["NODE_PATH"] = str(NODE_OPCUA_MODULES)
    return environment


def server_command(kind, port, options):
    if kind == "ph_meter_sim":
        command = [*SIMULATOR]
        # The simulator's own default is the port under test, so it is not named.
        if port != DEFAULT_PORT:
            command += ["--port", str(port)]
    elif kind == "asyncua":
        command = [sys.executable, str(ASYNCUA_SERVER), "--port", str(port)]
    elif kind == "node_opcua":
        command = [node_executable(), str(NODE_OPCUA_SERVER), "--port", str(port)]
    elif kind == "asyncua_deep":
        command = [sys.executable, str(ASYNCUA_DEEP_SERVER), "--port", str(port)]
    elif kind == "tcp_peer":
        command = [sys.executable, str(TCP_PEER), "--port", str(port)]
    else:
        raise ValueError(f"unknown OPC UA server kind {kind!r}")
    return command + list(options)


def start_server(kind, *options, port=None, attempts=3):
    """Starts a server of `kind` ("ph_meter_sim", "asyncua", "node_opcua", "asyncua_deep" or
    "tcp_peer") with
    extra command-line `options`.

    Without `port` it takes a free one, trying again (a bounded number of times) if another
    process took that port meanwhile. Returns the RunningServer once it says where it listens.
    """
    program = {"asyncua": "asyncua_ph_server", "node_opcua": "node_opcua_ph_server",
               "asyncua_deep": "asyncua_deep_server"}.get(kind, kind)
    failures = []
    for _ in range(attempts if port is None else 1):
        chosen = free_port() if port is None else port
        process = subprocess.Popen(server_command(kind, chosen, options),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=server_environment(kind))
        server = RunningServer(kind, chosen, process)
        line = first_line(process, START_TIMEOUT)
        if line == f"{program}: listening on {server.endpoint}":
            return server
        server.stop(signal.SIGKILL)
        failures.append(
            f"port {chosen}: first line {line!r}, stderr {server.stderr_text[-1000:]!r}")
    raise RuntimeError(f"{kind} did not start: " + "; ".join(failures))


@contextlib.contextmanager
def running_server(kind, *options, port=None):
    server = start_server(kind, *options, port=port)
    try:
        yield server
    finally:
        server.stop()


def connections_of(peer):
    """How many connections a "tcp_peer" accepted: stops it by its pid and reads its count."""
    assert peer.stop() == 0, peer.stderr_text
    lines = peer.stdout_rest.splitlines()
    assert len(lines) == 1 and lines[0].startswith("connections "), peer.stdout_rest
    return int(lines[0].split()[1])

