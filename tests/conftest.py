"""Fixtures only: the helpers that tests and benchmarks share are in the package testkit."""

import os
import uuid

import pytest
from hypothesis import settings

from testkit.checkout import build_tree_module
from testkit.opcua_servers import SERVER_KINDS, running_server

# CI (`.ci/run` sets CI) runs the property tests derandomized: the same examples on every run,
# so that a failure there shows again on the next. Example counts stay as each test sets them.
settings.register_profile("derandomized", derandomize=True, database=None)
if os.environ.get("CI"):
    settings.load_profile("derandomized")


@pytest.fixture(scope="session")
def host():
    import corrivan

    return corrivan


@pytest.fixture(scope="session")
def kelvara(host):
    import _kelvara

    return _kelvara


@pytest.fixture(scope="session")
def dornick(host):
    import _dornick

    return _dornick


@pytest.fixture(scope="session")
def velmora(host):
    import _velmora

    return _velmora


@pytest.fixture(scope="session")
def test_ops(host):
    return build_tree_module("tests", "_test_ops")


@pytest.fixture
def fifo_id():
    """A FIFO id no other test uses: the window store lives as long as the process."""
    return f"test-{uuid.uuid4().hex}"


@pytest.fixture(params=SERVER_KINDS)
def opcua_server_kind(request):
    """Each OPC UA server kind, for tests that start (and stop) their own server."""
    return request.param


@pytest.fixture(scope="module", params=SERVER_KINDS)
def opcua_server(request):
    """An OPC UA server of each kind, shared by a test module: the default Double nodes fixed at
    pH 7.0 and 25.0 degrees, and the edge-case nodes."""
    with running_server(request.param, "--ph", "7.0", "--temperature", "25.0",
                        "--edge-case-nodes") as server:
        yield server
