"""A TCP peer for the OPC UA client's fault tests, run in its own process.

    python tcp_peer.py --port N close
    python tcp_peer.py --port N relay --upstream M [--then-upstream L] [--mute-from-read]

"close" accepts each connection and closes it at once: a server that drops every client during
the handshake. "relay" forwards each connection to 127.0.0.1:M; with --then-upstream only the
first one, and every later one to 127.0.0.1:L (a device that shows a client the real server once,
then another); with --mute-from-read it stops forwarding the client's messages at its first Read
request and holds the connection open, so the client meets a server that goes silent once the
session is activated.

Listens on 127.0.0.1, prints one line saying where, and on SIGTERM prints "connections N" (the
connections accepted, those still waiting in the backlog included) and exits.
"""

import argparse
import contextlib
import selectors
import signal
import socket
import threading

from tarnwell.meter import endpoint

# A message chunk's header: message type (3 bytes), chunk type (1), size (4, little-endian).
HEADER_SIZE = 8
# In a chunk of the unsecured channel, the request's type id follows the channel id, the token
# id, the sequence number and the request id: ReadRequest, ns=0;i=631 in its four-byte form.
TYPE_ID_OFFSET = 16
READ_REQUEST_TYPE_ID = b"\x01\x00" + (631).to_bytes(2, "little")


def read_exactly(connection, size):
    data = b""
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def is_read_request(header, body):
    return header[:3] == b"MSG" and body[TYPE_ID_OFFSET:TYPE_ID_OFFSET + 4] == READ_REQUEST_TYPE_ID


def forward_client_chunks(client, upstream, mute_from_read):
    while (header := read_exactly(client, HEADER_SIZE)) is not None:
        body = read_exactly(client, int.from_bytes(header[4:8], "little") - HEADER_SIZE)
        if body is None:
            return
        if mute_from_read and is_read_request(header, body):
            # Silent from here on: whatever else the client sends is swallowed.
            while client.recv(65536):
                pass
            return
        upstream.sendall(header + body)


def forward_bytes(source, target):
    try:
        while data := source.recv(65536):
            target.sendall(data)
    except OSError:
        pass


def relay(client, upstream_port, mute_from_read):
    with client, socket.create_connection(("127.0.0.1", upstream_port)) as upstream:
        threading.Thread(target=forward_bytes, args=(upstream, client), daemon=True).start()
        with contextlib.suppress(OSError):
            forward_client_chunks(client, upstream, mute_from_read)


def parse_options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    modes = parser.add_subparsers(dest="mode", required=True)
    modes.add_parser("close")
    relay_mode = modes.add_parser("relay")
    relay_mode.add_argument("--upstream", type=int, required=True)
    relay_mode.add_argument("--then-upstream", type=int)
    relay_mode.add_argument("--mute-from-read", action="store_true")
    return parser.parse_args()


def upstream_port(options, earlier_connections):
    if options.then_upstream is not None and earlier_connections > 0:
        return options.then_upstream
    return options.upstream


def accept_waiting(listener, options, earlier_connections):
    """Takes every connection waiting in the backlog; returns how many there were."""
    count = 0
    while True:
        try:
            connection, _ = listener.accept()
        except BlockingIOError:
            return count
        count += 1
        if options.mode == "close":
            connection.close()
        else:
            connection.setblocking(True)
            upstream = upstream_port(options, earlier_connections + count - 1)
            threading.Thread(target=relay, daemon=True,
                             args=(connection, upstream, options.mute_from_read)).start()


def main():
    options = parse_options()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(128)
    listener.setblocking(False)
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    print(f"tcp_peer: listening on {endpoint(options.port)}", flush=True)
    accepted = 0
    # The stop is only noted by the handler: connections are counted here alone, and the ones
    # still in the backlog when it comes are counted too.
    with selectors.DefaultSelector() as selector:
        selector.register(listener, selectors.EVENT_READ)
        while not stopping.is_set():
            selector.select(0.1)
            accepted += accept_waiting(listener, options, accepted)
    accepted += accept_waiting(listener, options, accepted)
    print(f"connections {accepted}", flush=True)


if __name__ == "__main__":
    main()
