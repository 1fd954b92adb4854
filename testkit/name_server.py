"""A fresh interpreter whose host-name lookups go to a name server the test controls.

The child runs in new user, network and mount namespaces (`unshare`): its only network is its
own loopback, and /etc/resolv.conf is replaced, for it alone, by a file naming 127.0.0.1 as the
name server. A name server process in the namespaces listens there on UDP port 53 and either
never answers ("silent": a lookup then waits as long as the resolver lets it, 30 s here) or
answers every question with "no such name" ("nxdomain"). /etc/hosts is left as it is, so
"localhost" still resolves.
"""

import shutil
import subprocess
import sys
import textwrap

RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"

# The name server, a process of its own: an op holds the interpreter lock while it waits, so a
# thread of the caller's interpreter could not answer. It prints one line once it listens.
NAME_SERVER = """
import socket, sys

dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns.bind(("127.0.0.1", 53))
print("listening", flush=True)
while True:
    query, peer = dns.recvfrom(512)
    if sys.argv[1] == "silent":
        continue
    end = 12
    while query[end]:
        end += 1 + query[end]
    question = query[12:end + 5]
    # A response (QR), recursion as asked (RD) and available (RA), RCODE 3: no such name.
    flags = 0x8000 | (query[2] & 0x01) << 8 | 0x0080 | 3
    dns.sendto(query[:2] + flags.to_bytes(2, "big") + bytes([0, 1, 0, 0, 0, 0, 0, 0]) + question,
               peer)
"""

# Starts the name server in the namespaces (ended by its pid when the child's code is done).
START_NAME_SERVER = """
import subprocess as _subprocess, sys as _sys

_name_server = _subprocess.Popen([_sys.executable, "-c", {server!r}, {answers!r}],
                                 stdout=_subprocess.PIPE)
assert _name_server.stdout.readline() == b"listening\\n"
try:
{code}
finally:
    _name_server.kill()
    _name_server.wait()
"""

# Brings the namespace's loopback up and puts the file over /etc/resolv.conf, then runs Python.
SETUP = 'ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec "$1" -c "$2"'


def namespaces_available():
    """Whether this machine lets an unprivileged user make the namespaces (and has `ip`)."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    probe = subprocess.run(["unshare", "-rnm", "ip", "link", "set", "lo", "up"],
                           capture_output=True, timeout=30)
    return probe.returncode == 0


def run_python_with_name_server(code, answers, tmp_path, *, env=None, timeout=60):
    """Runs `code` in a fresh interpreter of the venv inside the namespaces; `answers` is
    "silent" or "nxdomain". Returns the completed process."""
    resolv_conf = tmp_path / "resolv.conf"
    resolv_conf.write_text(RESOLV_CONF)
    program = START_NAME_SERVER.format(server=NAME_SERVER, answers=answers,
                                       code=textwrap.indent(textwrap.dedent(code), "    "))
    return subprocess.run(
        ["unshare", "-rnm", "sh", "-c", SETUP, str(resolv_conf), sys.executable, program],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
