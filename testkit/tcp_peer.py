"""A TCP peer for the OPC UA client's fault tests, run in its own process.

    python tcp_peer.py --port N close
    python tcp_peer.py --port N relay --upstream M [--mute-from-read]
    python tcp_peer.py --port N split --first M --rest K

"close" accepts each connection and closes it at once: a server that drops every client during
the handshake. "relay" forwards each connection to 127.0.0.1:M; with --mute-from-read it stops
forwarding the client's messages at its first Read request and holds the connection open, so the
client meets a server that goes silent once the session is activated; SIGUSR1 makes it drop
every connection it holds (both sides closed) and print "dropped N": a network that fails under
a client whose session the server keeps. "split" is a relay that
sends the first connection to 127.0.0.1:M and every later one to 127.0.0.1:K: something between
a client and its server that answers discovery (the client's first connection) itself, or that
lets a certificate be fetched from one server and the next connection reach another.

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


RELAYED = []  # (client, upstream) pairs of the connections being relayed
RELAYED_LOCK = threading.Lock()


def relay(client, upstream_port, mute_from_read):
    with client, socket.create_connection(("127.0.0.1", upstream_port)) as upstream:
        pair = (client, upstream)
        with RELAYED_LOCK:
            RELAYED.append(pair)
        threading.Thread(target=forward_bytes, args=(upstream, client), daemon=True).start()
        with contextlib.suppress(OSError):
            forward_client_chunks(client, upstream, mute_from_read)
        # The client closed it: no longer one to drop.
        with RELAYED_LOCK:
            if pair in RELAYED:
                RELAYED.remove(pair)


def drop_relayed():
    """Closes both sides of every relayed connection; prints "dropped N" once done."""
    with RELAYED_LOCK:
        for pair in RELAYED:
            for side in pair:
                with contextlib.suppress(OSError):
                    side.shutdown(socket.SHUT_RDWR)
        print(f"dropped {len(RELAYED)}", flush=True)
        RELAYED.clear()


def parse_options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    modes = parser.add_subparsers(dest="mode", required=True)
    modes.add_parser("close")
    relay_mode = modes.add_parser("relay")
    relay_mode.add_argument("--upstream", type=int, required=True)
    relay_mode.add_argument("--mute-from-read", action="store_true")
    split_mode = modes.add_parser("split")
    split_mode.add_argument("--first", type=int, required=True)
    split_mode.add_argument("--rest", type=int, required=True)
    return parser.parse_args()


def upstream_of(options, number):
    """Where the relay sends its `number`th connection (counted from 0)."""
    if options.mode == "split":
        return options.first if number == 0 else options.rest
    return options.upstream


def accept_waiting(listener, options, accepted_before):
    """Takes every connection waiting in the backlog; returns how many there were."""
    count = 0
    while True:
        try:
            connection, _ = listener.accept()
        except BlockingIOError:
            return count
        if options.mode == "close":
            connection.close()
        else:
            connection.setblocking(True)
            upstream = upstream_of(options, accepted_before + count)
            threading.Thread(target=relay, daemon=True,
                             args=(connection, upstream,
                                   getattr(options, "mute_from_read", False))).start()
        count += 1


def main():
    options = parse_options()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(128)
    listener.setblocking(False)
    stopping = threading.Event()
    dropping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGUSR1, lambda *_: dropping.set())
    print(f"tcp_peer: listening on {endpoint(options.port)}", flush=True)
    accepted = 0
    # The stop is only noted by the handler: connections are counted here alone, and the ones
    # still in the backlog when it comes are counted too.
    with selectors.DefaultSelector() as selector:
        selector.register(listener, selectors.EVENT_READ)
        while not stopping.is_set():
            selector.select(0.1)
            accepted += accept_waiting(listener, options, accepted)
            if dropping.is_set():
                dropping.clear()
                drop_relayed()
    accepted += accept_waiting(listener, options, accepted)
    print(f"connections {accepted}", flush=True)


if __name__ == "__main__":
    main()
