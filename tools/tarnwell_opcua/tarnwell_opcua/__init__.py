"""tarnwell-opcua: a client certificate, a server's certificate trusted, a server's variables
listed, for secured meters.

Run ``tarnwell-opcua --help``. The command is a compiled program inside this package over the
same OPC UA code as the source op; it finds its shared libraries in the ``.dylibs`` folder beside
the package, wherever the package was installed.
"""

from pathlib import Path

__all__ = ["executable"]


def executable():
    """The path of the compiled command."""
    return Path(__file__).resolve().parent / "tarnwell_opcua"
