"""The OPC UA source op "opcua_ph_source" of _velmora, against real servers in other processes:
our simulated pH meter and asyncua's server (a peer nobody here wrote)."""

import asyncio
import contextlib
import copy
import json
import math
import signal
import socket
import time

import pytest

from tarnwell.meter import port_is_free

from testkit.name_server import namespaces_available, run_python_with_name_server
from testkit.opcua_servers import (
    DEFAULT_PORT,
    accepted_connections,
    connections_of,
    endpoint_at,
    free_port,
    mute_listener,
    running_server,
    start_server,
)
from testkit.processes import run_python

OP = "opcua_ph_source"
PH_NODE = "ns=2;s=RivevorOrAdori01.pH"
FLOAT_NODE = "ns=2;s=RivevorOrAdori01.phFloat"
INT32_NODE = "ns=2;s=RivevorOrAdori01.temperatureInt32"
ARRAY_NODE = "ns=2;s=RivevorOrAdori01.phArray"
# The library's default response timeout, which bounds a connect to a server that never answers.
LIBRARY_TIMEOUT_SECONDS = 5.0
CONNECT_FAILED = "opcua_ph_source_op: connect failed for endpoint "
# When the test process's timer interrupts a child's call, and how long after it the call may end
# (generous: the machine may be loaded).
INTERRUPT_AFTER_SECONDS = 0.3
INTERRUPT_BOUND_SECONDS = 2.0


def same_floats(actual, expected):
    """Equal element by element, NaN matching NaN."""
    return len(actual) == len(expected) and all(
        (math.isnan(a) and math.isnan(e)) or a == e for a, e in zip(actual, expected, strict=True))


def closed_endpoint():
    return endpoint_at(free_port())


@pytest.fixture
def mute_server():
    with mute_listener() as listener:
        yield listener


@pytest.mark.aarch64
def test_reads_both_nodes_into_a_sample_and_values(host, velmora, opcua_server):
    payload = {"endpoint": opcua_server.endpoint}
    result = host.call(OP, payload)
    assert result is payload
    assert list(payload) == ["endpoint", "opcua_sample", "values"]
    assert list(payload["opcua_sample"].items()) == [
        ("pH", 7.0), ("temperature", 25.0), ("timestamp", None)]
    assert payload["values"] == [7.0]
    assert payload["endpoint"] == opcua_server.endpoint


def test_defaults_reach_the_default_endpoint_and_nodes(host, velmora, opcua_server_kind):
    if not port_is_free(DEFAULT_PORT):
        pytest.skip(f"port {DEFAULT_PORT} is in use by another process")
    try:
        server = start_server(opcua_server_kind, "--ph", "6.5", "--temperature", "21.5",
                              port=DEFAULT_PORT)
    except RuntimeError:
        if port_is_free(DEFAULT_PORT):
            raise
        pytest.skip(f"another process took port {DEFAULT_PORT} meanwhile")
    try:
        payload = host.call(OP, {})
    finally:
        server.stop()
    assert payload == {"opcua_sample": {"pH": 6.5, "temperature": 21.5, "timestamp": None},
                       "values": [6.5]}


@pytest.mark.parametrize(
    ("earlier", "expected_values"),
    [
        ({"values": [7.0, 7.1]}, [7.0, 7.1, 7.0]),
        ({"values": (1, 2.5)}, [1.0, 2.5, 7.0]),
        ({"values": None, "sampleChunk": [1, 2]}, [1.0, 2.0, 7.0]),
        ({"sampleChunk": [4]}, [4.0, 7.0]),
        ({"values": 5}, [7.0]),
        ({"values": "12", "sampleChunk": (3,)}, [3.0, 7.0]),
        ({"values": [1, "x"]}, [7.0]),
        ({"values": {"a": 1}, "sampleChunk": None}, [7.0]),
        ({"values": [], "sampleChunk": [9]}, [7.0]),
    ],
    ids=["values-list", "values-tuple", "values-none-then-chunk", "chunk-only", "single-number",
         "str-then-chunk", "list-with-text", "dict-and-none", "empty-values-wins"],
)
def test_appends_the_ph_to_the_earlier_samples(host, velmora, opcua_server, earlier,
                                               expected_values):
    payload = {"endpoint": opcua_server.endpoint, **earlier}
    originals = {key: payload[key] for key in earlier}
    snapshots = copy.deepcopy(originals)
    host.call(OP, payload)
    assert payload["values"] == expected_values
    assert type(payload["values"]) is list
    assert all(type(value) is float for value in payload["values"])
    # The earlier objects are neither modified nor reused; "sampleChunk" stays as it was.
    for key, original in originals.items():
        assert original == snapshots[key]
        assert payload["values"] is not original
    if "sampleChunk" in earlier:
        assert payload["sampleChunk"] is originals["sampleChunk"]


def test_values_that_raise_while_iterated_pass_the_error_on(host, velmora, opcua_server):
    class Unreadable(list):
        def __iter__(self):
            raise ZeroDivisionError("cannot iterate")

    payload = {"endpoint": opcua_server.endpoint, "values": Unreadable([1.0])}
    with pytest.raises(ZeroDivisionError, match=r"^cannot iterate$"):
        host.call(OP, payload)
    # "opcua_sample" is stored before "values" is read.
    assert payload["opcua_sample"] == {"pH": 7.0, "temperature": 25.0, "timestamp": None}
    assert payload["values"] == [1.0]


@pytest.mark.aarch64
@pytest.mark.parametrize(
    ("nodes", "expected_ph", "expected_temperature"),
    [
        ({"phNode": FLOAT_NODE}, 7.25, 25.0),
        ({"temperatureNode": INT32_NODE}, 7.0, math.nan),
        ({"phNode": "this is not a node id"}, math.nan, 25.0),
        ({"phNode": "ns=2;s=RivevorOrAdori01.missing"}, math.nan, 25.0),
        ({"phNode": "ns=9;i=1", "temperatureNode": "ns=2;s=RivevorOrAdori01"}, math.nan, math.nan),
        ({"phNode": ARRAY_NODE}, math.nan, 25.0),
        ({"phNode": FLOAT_NODE.encode(), "temperatureNode": bytearray(INT32_NODE.encode())},
         7.25, math.nan),
        ({"phNode": "ns=2;s=RivevorOrAdori01.temperature",
          "temperatureNode": "ns=2;s=RivevorOrAdori01.pH"}, 25.0, 7.0),
    ],
    ids=["float-ph", "int32-temperature", "malformed-id", "missing-node",
         "unknown-namespace-and-object",
         "array", "bytes-and-bytearray-ids", "swapped"],
)
def test_node_problems_read_as_nan(host, velmora, opcua_server, nodes, expected_ph,
                                   expected_temperature):
    payload = {"endpoint": opcua_server.endpoint, "values": [7.0], **nodes}
    host.call(OP, payload)
    sample = payload["opcua_sample"]
    assert same_floats([sample["pH"], sample["temperature"]],
                       [expected_ph, expected_temperature])
    assert sample["timestamp"] is None
    assert same_floats(payload["values"], [7.0, expected_ph])


@pytest.mark.aarch64
@pytest.mark.parametrize(
    "endpoint",
    ["<closed port>", b"<closed port>", "not an endpoint", "opc.tcp://127.0.0.1:0/x", ""],
    ids=["refused", "refused-bytes", "not-a-url", "port-zero", "empty"],
)
def test_failed_connect_raises_and_leaves_the_payload(host, velmora, endpoint):
    if endpoint == "<closed port>":
        endpoint = closed_endpoint()
    elif endpoint == b"<closed port>":
        endpoint = closed_endpoint().encode()
    values = [7.0]
    payload = {"endpoint": endpoint, "values": values, "opcua_sample": "earlier"}
    before = copy.deepcopy(payload)
    text = endpoint.decode() if isinstance(endpoint, bytes) else endpoint
    with pytest.raises(RuntimeError) as raised:
        host.call(OP, payload)
    assert str(raised.value) == CONNECT_FAILED + text
    assert payload == before
    assert payload["values"] is values and values == [7.0]


@pytest.mark.aarch64
@pytest.mark.parametrize(
    ("settings", "type_name"),
    [
        ({"endpoint": None}, "NoneType"),
        ({"phNode": None}, "NoneType"),
        ({"temperatureNode": 12}, "int"),
        ({"phNode": ["ns=2;s=RivevorOrAdori01.pH"]}, "list"),
    ],
    ids=["endpoint-none", "ph-node-none", "temperature-node-int", "ph-node-list"],
)
def test_refused_setting_raises_before_any_network_activity(host, velmora, mute_server, settings,
                                                            type_name):
    port = mute_server.getsockname()[1]
    payload = {"endpoint": endpoint_at(port), "values": [1.0],
               **settings}
    before = copy.deepcopy(payload)
    with pytest.raises(TypeError) as raised:
        host.call(OP, payload)
    [key] = settings
    assert str(raised.value) == (f"opcua_ph_source_op: payload['{key}'] must be a string "
                                 f"(str, bytes or bytearray), not {type_name}")
    assert payload == before
    assert accepted_connections(mute_server) == 0


def test_server_that_never_answers_fails_within_the_library_timeout(host, velmora, mute_server):
    port = mute_server.getsockname()[1]
    endpoint = endpoint_at(port)
    payload = {"endpoint": endpoint}
    started, cpu_started = time.monotonic(), time.process_time()
    with pytest.raises(RuntimeError) as raised:
        host.call(OP, payload)
    elapsed, cpu = time.monotonic() - started, time.process_time() - cpu_started
    assert str(raised.value) == CONNECT_FAILED + endpoint
    assert payload == {"endpoint": endpoint}
    assert accepted_connections(mute_server) == 1
    # The configured timeout is waited out, not shortened, and not overrun; the wait sleeps.
    assert LIBRARY_TIMEOUT_SECONDS - 0.1 <= elapsed < LIBRARY_TIMEOUT_SECONDS + 2.0
    assert cpu < 0.5


def test_server_gone_between_calls(host, velmora, opcua_server_kind):
    server = start_server(opcua_server_kind, "--ph", "7.0")
    try:
        payload = {"endpoint": server.endpoint}
        host.call(OP, payload)
        assert payload["values"] == [7.0]
    finally:
        server.stop(signal.SIGKILL)
    before = copy.deepcopy(payload)
    with pytest.raises(RuntimeError) as raised:
        host.call(OP, payload)
    assert str(raised.value) == CONNECT_FAILED + server.endpoint
    assert payload == before


def test_every_call_closes_its_session(host, velmora):
    from asyncua import Client

    async def session_counts(endpoint):
        async with Client(endpoint) as client:
            current = await client.get_node("ns=0;i=2277").read_value()
            cumulated = await client.get_node("ns=0;i=2278").read_value()
            return current, cumulated

    with running_server("ph_meter_sim") as server:
        for _ in range(20):
            host.call(OP, {"endpoint": server.endpoint})
        # The reading client's own session is the only one open.
        assert asyncio.run(session_counts(server.endpoint)) == (1, 21)


def test_calls_print_nothing(opcua_server):
    # The child's file descriptors 1 and 2 are pipes: whatever the library writes, straight to
    # the descriptors or through Python, arrives here.
    child = run_python(f"""
        import corrivan, _velmora
        payload = corrivan.call("opcua_ph_source", {{"endpoint": {opcua_server.endpoint!r}}})
        assert payload["values"] == [7.0], payload
        try:
            corrivan.call("opcua_ph_source", {{"endpoint": {closed_endpoint()!r}}})
        except RuntimeError:
            pass
        else:
            raise AssertionError("connect to a closed port succeeded")
    """)
    assert (child.returncode, child.stdout, child.stderr) == (0, "", "")


def test_server_that_drops_the_handshake_gets_one_connection(host, velmora):
    peer = start_server("tcp_peer", "close")
    try:
        payload = {"endpoint": peer.endpoint}
        started = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            host.call(OP, payload)
        elapsed = time.monotonic() - started
    finally:
        connections = connections_of(peer)
    assert str(raised.value) == CONNECT_FAILED + peer.endpoint
    assert payload == {"endpoint": peer.endpoint}
    # A failed connect at once, not after the library's timeout of reconnecting.
    assert (connections, elapsed < 1.0) == (1, True), elapsed


def test_successful_call_opens_one_connection(host, velmora):
    with running_server("ph_meter_sim", "--ph", "7.0", "--temperature", "25.0") as server:
        relay = start_server("tcp_peer", "relay", "--upstream", str(server.port))
        try:
            payload = host.call(OP, {"endpoint": relay.endpoint})
        finally:
            connections = connections_of(relay)
    assert payload["opcua_sample"] == {"pH": 7.0, "temperature": 25.0, "timestamp": None}
    assert connections == 1


@contextlib.contextmanager
def silent_endpoint(kind):
    """An endpoint whose server stays silent: from the start ("never-answers": the kernel
    completes the connection, nobody reads it) or once the session is activated
    ("after-session": a relay to the simulator that swallows the first Read request on)."""
    if kind == "never-answers":
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            yield endpoint_at(listener.getsockname()[1])
        return
    with (
        running_server("ph_meter_sim", "--ph", "7.0", "--temperature", "25.0") as server,
        running_server("tcp_peer", "relay", "--upstream", str(server.port),
                       "--mute-from-read") as relay,
    ):
        yield relay.endpoint


INTERRUPTED_CALL = """
    import json, signal, time
    import corrivan, _velmora

    def interrupt(*_):
        raise KeyboardInterrupt

    values = [7.0]
    payload = {{"endpoint": {endpoint!r}, "values": values}}
    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, {after})
    started = time.monotonic()
    try:
        corrivan.call("opcua_ph_source", payload)
        outcome = "returned"
    except BaseException as error:
        outcome = type(error).__name__
    ended = time.monotonic()
    unchanged = (payload == {{"endpoint": {endpoint!r}, "values": [7.0]}}
                 and payload["values"] is values)
    print(json.dumps([outcome, ended - started - {after}, unchanged]))
"""


@pytest.mark.parametrize("kind", ["never-answers", "after-session"])
def test_ctrl_c_ends_a_wait_for_a_silent_server(kind):
    with silent_endpoint(kind) as endpoint:
        child = run_python(INTERRUPTED_CALL.format(endpoint=endpoint,
                                                   after=INTERRUPT_AFTER_SECONDS), timeout=60)
    assert (child.returncode, child.stderr) == (0, ""), child.stderr
    outcome, seconds_after_signal, unchanged = json.loads(child.stdout)
    assert (outcome, unchanged) == ("KeyboardInterrupt", True)
    assert -0.05 < seconds_after_signal < INTERRUPT_BOUND_SECONDS


def test_server_silent_after_the_session_reads_nan_within_the_timeouts(host, velmora):
    with silent_endpoint("after-session") as endpoint:
        payload = {"endpoint": endpoint}
        started = time.monotonic()
        host.call(OP, payload)
        elapsed = time.monotonic() - started
    sample = payload["opcua_sample"]
    assert same_floats([sample["pH"], sample["temperature"]], [math.nan, math.nan])
    assert same_floats(payload["values"], [math.nan])
    # Each read, then the disconnect, waits out the configured timeout once.
    assert 3 * LIBRARY_TIMEOUT_SECONDS - 0.3 <= elapsed < 3 * LIBRARY_TIMEOUT_SECONDS + 3.0


NOTE_REFUSED = ("OPC UA status BadConnectionRejected: nothing listens there; check the host and "
                "port, and that the server runs")
NOTE_NOT_A_URL = ("OPC UA status BadTcpEndpointUrlInvalid: the endpoint is not an OPC UA URL; "
                  "write it as opc.tcp://<host>:<port>/<path>")
NOTE_TIMEOUT = ("OPC UA status BadTimeout: no answer within 5 s; check the host and port, and that "
                "no firewall drops the connection")
NOTE_CLOSED = ("OPC UA status BadNotConnected: the server closed the connection before the "
               "session was up; check that an OPC UA server listens there")


@contextlib.contextmanager
def failing_endpoint(kind):
    """An endpoint whose connect fails in the way `kind` names."""
    if kind == "refused":
        yield closed_endpoint()
    elif kind == "closed-in-handshake":
        peer = start_server("tcp_peer", "close")
        try:
            yield peer.endpoint
        finally:
            peer.stop()
    elif kind == "never-answers":
        with silent_endpoint("never-answers") as endpoint:
            yield endpoint
    else:
        yield kind


@pytest.mark.parametrize(
    ("kind", "note"),
    [
        ("refused", NOTE_REFUSED),
        ("opc.tcp://127.0.0.1:0/x", NOTE_REFUSED),
        ("closed-in-handshake", NOTE_CLOSED),
        ("never-answers", NOTE_TIMEOUT),
        ("not an endpoint", NOTE_NOT_A_URL),
        ("http://127.0.0.1:4840/DezedarIzIvovod", NOTE_NOT_A_URL),
        ("opc.tcp://127.0.0.1:99999/x", NOTE_NOT_A_URL),
        ("", NOTE_NOT_A_URL),
        ("opc.tcp://127.0.0.1:4840/x\0y",
         "OPC UA status BadTcpEndpointUrlInvalid: the endpoint holds a null byte; remove it"),
    ],
    ids=["refused", "port-zero", "closed-in-handshake", "never-answers", "not-a-url", "http-url",
         "port-out-of-range", "empty", "null-byte"],
)
def test_failed_connect_says_why_in_a_note(host, velmora, kind, note):
    with failing_endpoint(kind) as endpoint:
        payload = {"endpoint": endpoint, "values": [7.0]}
        with pytest.raises(RuntimeError) as raised:
            host.call(OP, payload)
    # The message is the same for every failure; only the note tells them apart.
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == CONNECT_FAILED + endpoint.replace("\0", "\\0")
    assert raised.value.__notes__ == [note]
    assert payload == {"endpoint": endpoint, "values": [7.0]}


def test_endpoint_by_host_name_reads(host, velmora, opcua_server):
    endpoint = opcua_server.endpoint.replace("127.0.0.1", "localhost")
    payload = host.call(OP, {"endpoint": endpoint})
    assert payload["opcua_sample"] == {"pH": 7.0, "temperature": 25.0, "timestamp": None}


UNRESOLVED_ENDPOINT = "opc.tcp://meter.invalid:4840/DezedarIzIvovod"

LOOKUP_CALL = """
    import json, signal, time
    import corrivan, _velmora

    def interrupt(*_):
        raise KeyboardInterrupt

    after = {after}
    if after:
        signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, after)
    payload = {{"endpoint": {endpoint!r}, "values": [7.0]}}
    started = time.monotonic()
    try:
        corrivan.call("opcua_ph_source", payload)
        outcome = "returned"
    except BaseException as error:
        outcome = [type(error).__name__, str(error), getattr(error, "__notes__", [])]
    ended = time.monotonic()
    print(json.dumps([outcome, ended - started - after,
                      payload == {{"endpoint": {endpoint!r}, "values": [7.0]}}]))
"""

needs_namespaces = pytest.mark.skipif(not namespaces_available(),
                                      reason="unprivileged user and network namespaces needed")


@needs_namespaces
@pytest.mark.parametrize(
    ("answers", "after", "expected", "lowest", "highest"),
    [
        # The resolver would wait 30 s: Ctrl-C ends the call within a slice of the wait.
        ("silent", INTERRUPT_AFTER_SECONDS, ["KeyboardInterrupt", "", []], -0.05, 0.1 + 0.4),
        # The configured timeout covers the lookup.
        ("silent", 0,
         ["RuntimeError", CONNECT_FAILED + UNRESOLVED_ENDPOINT,
          ["OPC UA status BadTimeout: the host name meter.invalid was not resolved within 5 s "
           "(the name server did not answer); check the DNS settings or use the meter's "
           "address"]],
         LIBRARY_TIMEOUT_SECONDS - 0.1, LIBRARY_TIMEOUT_SECONDS + 2.0),
        ("nxdomain", 0,
         ["RuntimeError", CONNECT_FAILED + UNRESOLVED_ENDPOINT,
          ["OPC UA status BadConnectionRejected: the host name meter.invalid does not resolve "
           "(Name or service not known); check the endpoint's host name"]],
         0.0, 1.0),
    ],
    ids=["ctrl-c-while-the-lookup-hangs", "lookup-that-never-answers-times-out",
         "name-that-does-not-resolve-fails-at-once"],
)
def test_host_name_lookup_is_bounded(tmp_path, answers, after, expected, lowest, highest):
    child = run_python_with_name_server(
        LOOKUP_CALL.format(endpoint=UNRESOLVED_ENDPOINT, after=after), answers, tmp_path)
    assert (child.returncode, child.stderr) == (0, ""), child.stderr
    outcome, seconds, unchanged = json.loads(child.stdout)
    assert (outcome, unchanged) == (expected, True)
    assert lowest <= seconds < highest, seconds


# The meter's namespace URI on each server kind.
METER_NAMESPACE = {"ph_meter_sim": "urn:tarnwell:ph-meter-sim",
                   "asyncua": "urn:tarnwell:asyncua-ph-server"}


@pytest.mark.parametrize(
    ("ph_node", "expected_ph", "status"),
    [
        (PH_NODE, 7.0, "Good"),
        (FLOAT_NODE, 7.25, "Good"),
        (INT32_NODE, math.nan, "BadTypeMismatch"),
        (ARRAY_NODE, math.nan, "BadTypeMismatch"),
        ("this is not a node id", math.nan, "BadNodeIdInvalid"),
        ("ns=2;s=RivevorOrAdori01.missing", math.nan, "BadNodeIdUnknown"),
        ("ns=9;i=1", math.nan, "BadNodeIdUnknown"),
        ("ns=2;s=RivevorOrAdori01", math.nan, "BadAttributeIdInvalid"),
        ("nsu=<meter>;s=RivevorOrAdori01.pH", 7.0, "Good"),
        ("nsu=<meter>;s=RivevorOrAdori01.phFloat", 7.25, "Good"),
        ("nsu=urn:nobody;s=RivevorOrAdori01.pH", math.nan, "BadNodeIdUnknown"),
        ("nsu=;s=RivevorOrAdori01.pH", math.nan, "BadNodeIdInvalid"),
        # The standard namespace by its URI: the server's NamespaceArray is no single number.
        ("nsu=http://opcfoundation.org/UA/;i=2255", math.nan, "BadTypeMismatch"),
    ],
    ids=["double", "float", "int32", "array", "malformed", "missing-node", "unknown-index",
         "object-has-no-value", "namespace-uri", "namespace-uri-float", "unknown-uri", "empty-uri",
         "standard-namespace-uri"],
)
def test_report_status_says_why_a_reading_is_nan(host, velmora, opcua_server, ph_node,
                                                  expected_ph, status):
    ph_node = ph_node.replace("<meter>", METER_NAMESPACE[opcua_server.kind])
    payload = {"endpoint": opcua_server.endpoint, "phNode": ph_node, "reportStatus": True}
    host.call(OP, payload)
    assert list(payload) == ["endpoint", "phNode", "reportStatus", "opcua_sample", "values",
                             "opcua_status"]
    assert same_floats([payload["opcua_sample"]["pH"]], [expected_ph])
    assert payload["opcua_status"] == {"pH": status, "temperature": "Good"}
    assert list(payload["opcua_status"]) == ["pH", "temperature"]


@pytest.mark.parametrize("report", [False, None, 1, "True", [True]],
                         ids=["false", "none", "one", "text", "list"])
def test_report_status_other_than_true_changes_nothing(host, velmora, opcua_server, report):
    payload = {"endpoint": opcua_server.endpoint, "phNode": "ns=2;s=RivevorOrAdori01.missing",
               "reportStatus": report}
    host.call(OP, payload)
    assert list(payload) == ["endpoint", "phNode", "reportStatus", "opcua_sample", "values"]
    assert payload["reportStatus"] is report


def test_report_status_of_a_server_silent_after_the_session(host, velmora):
    with silent_endpoint("after-session") as endpoint:
        payload = host.call(OP, {"endpoint": endpoint, "reportStatus": True})
    assert payload["opcua_status"] == {"pH": "BadTimeout", "temperature": "BadTimeout"}


def test_namespace_uri_follows_a_reordered_namespace(host, velmora):
    # The meter's namespace is index 3 here: its "ns=2" ids name another namespace.
    uri = METER_NAMESPACE["asyncua"]
    with running_server("asyncua", "--ph", "6.5", "--temperature", "21.5",
                        "--namespace-before", "urn:tarnwell:first") as server:
        by_uri = host.call(OP, {"endpoint": server.endpoint, "reportStatus": True,
                                "phNode": f"nsu={uri};s=RivevorOrAdori01.pH",
                                "temperatureNode": f"nsu={uri};s=RivevorOrAdori01.temperature"})
        by_index = host.call(OP, {"endpoint": server.endpoint, "reportStatus": True})
    assert by_uri["opcua_sample"] == {"pH": 6.5, "temperature": 21.5, "timestamp": None}
    assert by_uri["opcua_status"] == {"pH": "Good", "temperature": "Good"}
    assert same_floats(by_index["values"], [math.nan])
    assert by_index["opcua_status"] == {"pH": "BadNodeIdUnknown",
                                        "temperature": "BadNodeIdUnknown"}
