"""The simulated pH meter: an OPC UA server on 127.0.0.1 for the demo and the tests.

Start it with ``python -m ph_meter_sim [--port N] [--ph VALUE] [--temperature VALUE]
[--delay MS] [--edge-case-nodes]``; ``--help`` lists every option with its default. The server
is a compiled program inside this package; it finds its shared libraries in the ``.dylibs``
folder beside the package, wherever the package was installed.
"""

from pathlib import Path

__all__ = ["executable"]


def executable():
    """The path of the compiled server."""
    return Path(__file__).resolve().parent / "ph_meter_sim"
