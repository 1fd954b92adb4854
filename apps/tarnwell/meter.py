"""A pH meter's names, as the OPC UA op reads them by default, and the simulated meter: started on
127.0.0.1 and stopped on every way out."""

import contextlib
import importlib.util
import os
import selectors
import socket
import subprocess
import sys
import time

# The meter's names for Python, as modules/opcua_ops/meter_names.h gives them to the op and the
# simulator (a test holds the two to each other).
DEFAULT_PORT = 4840
ENDPOINT_PATH = "/DezedarIzIvovod"
NAMESPACE_INDEX = 2
PROBE = "RivevorOrAdori01"
DEFAULT_PH_NODE = f"ns={NAMESPACE_INDEX};s={PROBE}.pH"
DEFAULT_TEMPERATURE_NODE = f"ns={NAMESPACE_INDEX};s={PROBE}.temperature"
START_TIMEOUT = 15.0  # seconds for a simulated meter to say that it listens


def endpoint(port, host="127.0.0.1"):
    return f"opc.tcp://{host}:{port}{ENDPOINT_PATH}"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_is_free(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def first_line(process, timeout):
    """The first line the process prints, or None when none comes within `timeout` seconds."""
    received = b""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while b"\n" not in received:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                return None
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                return None
            received += chunk
    return received.split(b"\n", 1)[0].decode()


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    process.stdout.close()


@contextlib.contextmanager
def simulated_meter(port=None, ph=None, delay_ms=0.0, attempts=3, prefer_default_port=True,
                    options=(), environment=None):
    """Starts the simulated pH meter and stops it on every way out; yields its endpoint. Without
    `port`, the default port when it is free (and preferred), else a free one (another, a bounded
    number of times, when someone took it meanwhile). `options` are further options of the
    simulator (its security), `environment` its environment (this one's when None)."""
    if importlib.util.find_spec("ph_meter_sim") is None:
        raise SystemExit("ph_meter_sim is not installed: install the tarnwell-ops package")
    for attempt in range(attempts):
        default_first = prefer_default_port and attempt == 0 and port_is_free(DEFAULT_PORT)
        chosen = port or (DEFAULT_PORT if default_first else free_port())
        command = [sys.executable, "-m", "ph_meter_sim", "--port", str(chosen)]
        if ph is not None:
            command += ["--ph", f"{ph:.2f}"]
        if delay_ms > 0:
            command += ["--delay", f"{delay_ms:g}"]
        command += list(options)
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=environment)
        try:
            if first_line(process, START_TIMEOUT) is not None:
                yield endpoint(chosen)
                return
        finally:
            stop(process)
        if port:
            break
    raise SystemExit(f"the simulated pH meter did not start (tried {attempt + 1} times)")
