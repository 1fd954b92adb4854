"""Faults from outside the ops: a read-only or full file system, a database that runs out of
room in the middle of a large append, a new database that runs out of room while it is made, OPC
UA servers that die or talk nonsense, and the window store hit from several threads at once.
Each fault ends in the op's documented exception, with files, tables and the payload as they
were, and the process alive.

Faults covered where the op is tested: a CSV path that is a directory and a file size limit in
the middle of a line (test_csv_sink.py); a database locked by another process and a corrupt
database file (test_checkpoint.py, test_sql_op.py); an OPC UA server killed between calls and one
that accepts and stays mute (test_opcua_source.py)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from testkit.checkout import ROOT, SANITIZER_BUILD
from testkit.opcua_servers import endpoint_at, start_server
from testkit.processes import peer_environment

NAMESPACE_TIMEOUT = 120


def in_private_mounts(folder, *code):
    """Runs `code` in a fresh interpreter inside a mount namespace of its own, where it may
    mount file systems under `folder` (given to the code as FOLDER) without touching the
    machine's mounts. Returns the JSON the code prints last. Skips where mount namespaces are not
    allowed."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, env=peer_environment())
    if probe.returncode != 0:
        pytest.skip("no mount namespaces here: " + probe.stderr.decode(errors="replace").strip())
    prelude = textwrap.dedent(f"""
        import json, os, subprocess, sys
        sys.path.insert(0, {str(ROOT)!r})
        from testkit.processes import peer_environment
        FOLDER = {str(folder)!r}

        def mount(*options):
            subprocess.run(["mount", *options], check=True, env=peer_environment())
    """)
    result = subprocess.run(
        ["unshare", "-m", "--propagation", "private", sys.executable, "-c",
         prelude + "".join(textwrap.dedent(part) for part in code)],
        capture_output=True, text=True, timeout=NAMESPACE_TIMEOUT)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


# --- CSV sink

CALL_SINK = """
    import corrivan, _kelvara

    def sink(payload):
        try:
            corrivan.call("csv_sink", payload)
            return ["ok", payload.get("status")]
        except Exception as error:
            return [type(error).__name__, str(error), sorted(payload)]
"""


def test_csv_sink_on_a_read_only_folder(tmp_path):
    outcome = in_private_mounts(tmp_path, CALL_SINK, """
        mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", FOLDER)
        existing = os.path.join(FOLDER, "existing.csv")
        with open(existing, "wb") as file:
            file.write(b"x\\n1\\n")
        mount("-o", "remount,ro", FOLDER)
        row = {"x": 2}
        print(json.dumps({
            "existing": sink({"csvPath": existing, "data": row}),
            "new": sink({"csvPath": os.path.join(FOLDER, "new.csv"), "data": row}),
            "new_folder": sink({"csvPath": os.path.join(FOLDER, "sub", "new.csv"), "data": row}),
            "content": open(existing, "rb").read().decode(),
            "listing": sorted(os.listdir(FOLDER)),
        }))
    """)
    failed = "csv_sink_op: failed to open file: "
    keys = ["csvPath", "data"]
    assert outcome == {
        "existing": ["RuntimeError", failed + f"{tmp_path}/existing.csv", keys],
        "new": ["RuntimeError", failed + f"{tmp_path}/new.csv", keys],
        "new_folder": ["RuntimeError", failed + f"{tmp_path}/sub/new.csv", keys],
        "content": "x\n1\n",
        "listing": ["existing.csv"],
    }


def test_csv_sink_on_a_full_file_system(tmp_path):
    # tmpfs counts whole pages: a short line still fits into the file's last page, a long one
    # gets part of its text written (a short write) and must be cut back.
    outcome = in_private_mounts(tmp_path, CALL_SINK, """
        mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", FOLDER)
        path = os.path.join(FOLDER, "out.csv")
        first = sink({"csvPath": path, "data": {"x": 1}})
        with open(os.path.join(FOLDER, "filler"), "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"\\0" * 4096)
            except OSError as error:
                full = error.strerror
        short = sink({"csvPath": path, "data": {"x": 2}})
        long = sink({"csvPath": path, "data": {"x": "y" * 10000}})
        new = sink({"csvPath": os.path.join(FOLDER, "new.csv"), "data": {"x": 3}})
        print(json.dumps({
            "full": full, "first": first, "short": short, "long": long, "new": new,
            "content": open(path, "rb").read().decode(),
            "new_content": open(os.path.join(FOLDER, "new.csv"), "rb").read().decode(),
        }))
    """)
    path = f"{tmp_path}/out.csv"
    keys = ["csvPath", "data"]
    assert outcome == {
        "full": "No space left on device",
        "first": ["ok", f"handled via csv://{path}"],
        "short": ["ok", f"handled via csv://{path}"],
        "long": ["RuntimeError", f"csv_sink_op: failed to write file: {path}", keys],
        "new": ["RuntimeError", f"csv_sink_op: failed to write file: {tmp_path}/new.csv", keys],
        "content": "x\n1\n2\n",
        "new_content": "",
    }


# --- checkpoint

CHECKPOINT_ON_A_SMALL_FILE_SYSTEM = """
    import shutil
    import corrivan, _dornick

    def checkpoint(payload):
        try:
            corrivan.call("duckdb_checkpoint_cpp", payload)
            return "ok"
        except Exception as error:
            return [type(error).__name__, str(error)]

    def counts(path):
        # Read back by a peer process with the room restored.
        query = ("import duckdb, json, sys; c = duckdb.connect(sys.argv[1], read_only=True); "
                 "print(json.dumps([c.execute(f'SELECT count(*) FROM {t}').fetchone()[0] "
                 "for t in ('data_r_C', 'pipeline_state')]))")
        result = subprocess.run([sys.executable, "-c", query, path], capture_output=True,
                                text=True, env=peer_environment())
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    mount("-t", "tmpfs", "-o", "size=64m", "tmpfs", FOLDER)
    path = os.path.join(FOLDER, "work.duckdb")
    first = checkpoint({"run_id": "r", "values": [9.0], "duckdb_path": path})
    used = shutil.disk_usage(FOLDER).used
    # Room for about 256 KiB more: far less than the 1,000,000 rows below need.
    mount("-o", f"remount,size={used + 256 * 1024}", FOLDER)
    values = [float(i) for i in range(1_000_000)]
    payload = {"run_id": "r", "values": values, "duckdb_path": path, "note": "big"}
    big = checkpoint(payload)
    unchanged = payload == {"run_id": "r", "values": values, "duckdb_path": path,
                            "note": "big"} and payload["values"] is values
    mount("-o", "remount,size=64m", FOLDER)
    after_failure = counts(path)
    again = checkpoint({"run_id": "r", "values": [1.0, 2.0], "duckdb_path": path})
    print(json.dumps({"first": first, "big": big, "unchanged": unchanged,
                      "after_failure": after_failure, "again": again,
                      "after_again": counts(path)}))
"""


def test_checkpoint_runs_out_of_room_in_a_large_append(tmp_path):
    outcome = in_private_mounts(tmp_path, CHECKPOINT_ON_A_SMALL_FILE_SYSTEM)
    kind, message = outcome.pop("big")
    assert kind == "RuntimeError"
    assert message.startswith("duckdb_checkpoint_cpp failed: ")
    assert "No space left on device" in message
    assert outcome == {"first": "ok", "unchanged": True, "after_failure": [1, 1],
                       "again": "ok", "after_again": [3, 2]}


# The first call on a new path, on a file system with only `ROOM_PAGES` pages of room left: DuckDB
# creates the file and runs out of room while it writes the file's header (0 or 1 page), or while
# the first commit writes the log beside it (3 pages: the header fits).
FIRST_CALL_ON_A_FULL_FILE_SYSTEM = """
    import corrivan, _dornick

    def call(op, payload):
        try:
            corrivan.call(op, payload)
            return "ok"
        except Exception as error:
            return [type(error).__name__, str(error)]

    def files():
        return {name: os.path.getsize(os.path.join(FOLDER, name))
                for name in sorted(os.listdir(FOLDER)) if name != "filler"}

    mount("-t", "tmpfs", "-o", "size=1m", "tmpfs", FOLDER)
    path = os.path.join(FOLDER, "work.duckdb")
    filler = os.path.join(FOLDER, "filler")
    with open(filler, "wb", buffering=0) as file:
        try:
            while True:
                file.write(b"\\0" * 4096)
        except OSError:
            pass
    # tmpfs counts whole pages: cutting the filler short leaves exactly this much room.
    os.truncate(filler, os.path.getsize(filler) - ROOM_PAGES * 4096)
    payload = {"duckdb_checkpoint_cpp": {"run_id": "r", "values": [1.0] * 10},
               "duckdb_sql_cpp": {"data_table": "t", "out_table": "made",
                                  "sql": "CREATE TABLE {out_table} AS SELECT 1 AS one"}}[OP]
    payload["duckdb_path"] = path
    first = call(OP, payload)
    left = files()
    os.remove(filler)
    later = [call("duckdb_checkpoint_cpp", {"run_id": "r", "values": [2.0], "duckdb_path": path}),
             call("duckdb_sql_cpp", {"duckdb_path": path, "data_table": "data_r_C",
                                     "sql": "CREATE TABLE {out_table} AS SELECT * FROM {in_table}",
                                     "out_table": "copied"})]
    print(json.dumps({"first": first, "left": left, "later": later, "after": sorted(files())}))
"""


@pytest.mark.parametrize(
    "op, room_pages, failure",
    [
        ("duckdb_checkpoint_cpp", 0, 'duckdb_checkpoint_cpp failed: IO Error: Could not write file '
         '"{path}": No space left on device'),
        ("duckdb_checkpoint_cpp", 1, 'duckdb_checkpoint_cpp failed: IO Error: Could not write file '
         '"{path}": No space left on device'),
        ("duckdb_checkpoint_cpp", 3, "duckdb_checkpoint_cpp failed: TransactionContext Error: "
         'Failed to commit: Could not write file "{path}.wal": No space left on device'),
        ("duckdb_sql_cpp", 0, 'IO Error: Could not write file "{path}": No space left on device'),
        ("duckdb_sql_cpp", 1, 'IO Error: Could not write file "{path}": No space left on device'),
        ("duckdb_sql_cpp", 3, "duckdb_sql_cpp failed: TransactionContext Error: Failed to commit: "
         'Could not write file "{path}.wal": No space left on device'),
    ],
    ids=["checkpoint-no-room", "checkpoint-half-a-header", "checkpoint-no-room-for-the-log",
         "sql-no-room", "sql-half-a-header", "sql-no-room-for-the-log"],
)
def test_first_call_on_a_full_file_system_leaves_no_file_behind(tmp_path, op, room_pages,
                                                               failure):
    # A file left empty or half-written would fail every later call on the path ("not a valid
    # DuckDB database file") until someone deleted it by hand.
    outcome = in_private_mounts(tmp_path, f"OP = {op!r}\nROOM_PAGES = {room_pages}\n",
                                FIRST_CALL_ON_A_FULL_FILE_SYSTEM)
    assert outcome == {
        "first": ["RuntimeError", failure.format(path=tmp_path / "work.duckdb")],
        "left": {},
        "later": ["ok", "ok"],
        "after": ["work.duckdb"],
    }


# --- OPC UA source

CONNECT_FAILED = "opcua_ph_source_op: connect failed for endpoint "


def run_source_in_child(endpoint):
    """Starts a child interpreter that calls the source once and prints the outcome and the
    seconds the call took."""
    code = f"""
        import json, time, corrivan, _velmora
        payload = {{"endpoint": {endpoint!r}, "values": [1.0]}}
        started = time.monotonic()
        try:
            corrivan.call("opcua_ph_source", payload)
            outcome = ["ok", payload["values"]]
        except Exception as error:
            outcome = [type(error).__name__, str(error), payload]
        print(json.dumps([outcome, time.monotonic() - started]), flush=True)
    """
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_opcua_server_killed_during_a_call():
    # The server is stopped (it accepts no more bytes), the call starts and waits for its
    # answer, then the server is killed: the call fails as soon as the socket closes.
    server = start_server("ph_meter_sim")
    try:
        os.kill(server.process.pid, signal.SIGSTOP)
        child = run_source_in_child(server.endpoint)
        time.sleep(1.0)
    finally:
        server.stop(signal.SIGKILL)
    stdout, stderr = child.communicate(timeout=30)
    assert child.returncode == 0, stderr
    outcome, seconds = json.loads(stdout)
    assert outcome == ["RuntimeError", CONNECT_FAILED + server.endpoint,
                       {"endpoint": server.endpoint, "values": [1.0]}]
    assert seconds < 4.0  # well before the library's 5 s timeout: the close was noticed


NONSENSE_SERVER = """
import socket, sys
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    connection.recv(4096)
    connection.sendall(bytes(range(256)) * 4)
"""


def test_opcua_server_answering_nonsense():
    server = subprocess.Popen([sys.executable, "-c", NONSENSE_SERVER], stdout=subprocess.PIPE,
                              text=True, env=peer_environment())
    try:
        port = int(server.stdout.readline())
        endpoint = endpoint_at(port)
        child = run_source_in_child(endpoint)
        stdout, stderr = child.communicate(timeout=30)
    finally:
        server.kill()
        server.wait(timeout=10)
        server.stdout.close()
    assert child.returncode == 0, stderr
    outcome, seconds = json.loads(stdout)
    assert outcome == ["RuntimeError", CONNECT_FAILED + endpoint,
                       {"endpoint": endpoint, "values": [1.0]}]
    assert seconds < 6.0


# --- window store from several threads

def test_window_store_from_several_threads(host, kelvara, fifo_id):
    threads, calls, size = 8, 300, 16
    shared, windows, errors = f"{fifo_id}-shared", [[] for _ in range(threads)], []

    def worker(number):
        try:
            own = f"{fifo_id}-{number}"
            for call in range(calls):
                sample = float(number * 1_000_000 + call)
                for fifo in (shared, own):
                    payload = {"fifoId": fifo, "windowSize": size, "values": [sample]}
                    windows[number].append((fifo, sample, host.call("fifo_window_buffer",
                                                                    payload)["window"]))
        except Exception as error:  # reported by the main thread
            errors.append(error)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter allows
    try:
        workers = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
        for thread in workers:
            thread.start()
        for thread in workers:
            thread.join(timeout=120)
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    assert not any(thread.is_alive() for thread in workers)

    for number in range(threads):
        for index, (fifo, sample, window) in enumerate(windows[number]):
            # Every window ends with the sample its own call appended, holds no sample twice,
            # and holds each thread's samples in the order that thread appended them, without
            # gaps: a consistent suffix of one sequence of appends.
            assert window[-1] == sample
            assert len(window) == len(set(window)) <= size
            for other in range(threads):
                theirs = [x for x in window if x // 1_000_000 == other]
                assert theirs == [theirs[0] + i for i in range(len(theirs))] if theirs else True
            if fifo != shared:
                call = index // 2
                assert window == [number * 1_000_000 + float(c)
                                  for c in range(max(0, call - size + 1), call + 1)]
    final = host.call("fifo_window_buffer", {"fifoId": shared, "windowSize": size})["window"]
    assert len(final) == len(set(final)) == size


# --- errors that are not ordinary errors, met while an op reads the payload

class Raises:
    """A number whose conversions raise `error`, and a cell whose text does."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error

    def __str__(self):
        raise self.error


class KeysRaise:
    """A mapping for dict() whose keys raise `error`; its text is plain."""

    def __init__(self, error):
        self.error = error

    def keys(self):
        raise self.error

    def __str__(self):
        return "text"


class HugeLength:
    def __getitem__(self, index):
        return 1.0

    def __len__(self):
        return 2**60


PASSING_ERRORS = [KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError]

# (op, payload from the odd value, the folder and the FIFO id)
OPS_MEETING_ODD_VALUES = {
    "window samples": ("fifo_window_buffer",
                       lambda odd, folder, fifo: {"values": [1.0, odd], "fifoId": fifo}),
    "window size": ("fifo_window_buffer",
                    lambda odd, folder, fifo: {"values": [1.0], "windowSize": odd, "fifoId": fifo}),
    "average samples": ("average", lambda odd, folder, fifo: {"values": [2.0, odd]}),
    "average data": ("average", lambda odd, folder, fifo: {"window": [], "data": (odd,)}),
    "csv cell": ("csv_sink",
                 lambda odd, folder, fifo: {"csvPath": f"{folder}/out.csv", "data": {"x": odd}}),
    "csv row as dict": ("csv_sink", lambda odd, folder, fifo: {
        "csvPath": f"{folder}/out.csv", "data": KeysRaise(odd.error)}),
    "checkpoint values": ("duckdb_checkpoint_cpp", lambda odd, folder, fifo: {
        "run_id": "r", "values": [1.0, odd], "duckdb_path": f"{folder}/work.duckdb"}),
    "checkpoint sample id": ("duckdb_checkpoint_cpp", lambda odd, folder, fifo: {
        "run_id": "r", "values": [1.0], "sample_id": odd, "duckdb_path": f"{folder}/work.duckdb"}),
}


@pytest.mark.parametrize("error", PASSING_ERRORS)
@pytest.mark.parametrize("case", OPS_MEETING_ODD_VALUES)
def test_error_that_is_not_ordinary_passes_through_the_op(host, kelvara, dornick, tmp_path,
                                                          fifo_id, case, error):
    op, make_payload = OPS_MEETING_ODD_VALUES[case]
    host.call("fifo_window_buffer", {"values": [9.0], "fifoId": fifo_id})
    odd = Raises(error("from the payload"))
    payload = make_payload(odd, tmp_path, fifo_id)
    before = dict(payload)
    with pytest.raises(error) as caught:
        host.call(op, payload)
    assert caught.value is odd.error
    assert payload == before
    assert os.listdir(tmp_path) == []
    assert host.call("fifo_window_buffer", {"fifoId": fifo_id})["window"] == [9.0]


def test_checkpoint_of_a_length_no_vector_holds_is_a_memory_error(host, dornick, tmp_path):
    payload = {"run_id": "r", "values": HugeLength(), "duckdb_path": f"{tmp_path}/work.duckdb"}
    before = dict(payload)
    with pytest.raises(MemoryError):
        host.call("duckdb_checkpoint_cpp", payload)
    assert payload == before
    assert os.listdir(tmp_path) == []


INTERRUPTED_WINDOW = """
    import fractions, signal, sys
    import corrivan, _kelvara

    # Big terms make each __float__ slow enough that the conversion outlasts the timer.
    samples = [fractions.Fraction(10**40 + i, 7**30) for i in range(int(sys.argv[1]))]
    signal.signal(signal.SIGALRM, signal.default_int_handler)  # Ctrl-C's handler
    payload = {"values": samples, "fifoId": "interrupted"}
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        corrivan.call("fifo_window_buffer", payload)
        print("returned")
    except KeyboardInterrupt:
        print("KeyboardInterrupt", sorted(payload),
              corrivan.call("fifo_window_buffer", {"fifoId": "interrupted"})["window"])
"""


def test_interrupt_during_a_conversion_reaches_the_caller():
    # Under the sanitizers each sample costs many times more: a tenth of them outlasts the timer.
    count = 10**5 if SANITIZER_BUILD else 10**6
    command = [sys.executable, "-c", textwrap.dedent(INTERRUPTED_WINDOW), str(count)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[0] == "KeyboardInterrupt ['fifoId', 'values'] []"


# --- exit while daemon threads are inside ops

EXIT_WITH_DAEMON_THREADS = """
    import os, sys, threading, time
    import corrivan, _dornick, _kelvara

    class Sample:  # converted by Python code, so threads switch inside the ops
        def __init__(self, value):
            self.value = value

        def __float__(self):
            return self.value

    def worker(number):
        samples = [Sample(float(i)) for i in range(2000)]
        path = os.path.join(sys.argv[1], f"{number}.duckdb")
        while True:
            corrivan.call("fifo_window_buffer", {"values": samples, "windowSize": 50,
                                                 "fifoId": str(number)})
            corrivan.call("average", {"values": samples})
            if number == 0:
                corrivan.call("duckdb_checkpoint_cpp", {"run_id": "r", "values": samples[:20],
                                                        "duckdb_path": path})

    for number in range(4):
        threading.Thread(target=worker, args=(number,), daemon=True).start()
    time.sleep(0.3)
    sys.exit(0)
"""


def test_exit_while_daemon_threads_call_ops(tmp_path):
    # Each run used to abort or crash more often than not; 20 runs, 4 at a time.
    environment = dict(os.environ)
    if SANITIZER_BUILD:
        # The interpreter never releases what the frames of a daemon thread it ended still held
        # (an op's result on its way back, say): not a leak of the ops, so not checked here.
        environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    outcomes = []
    for batch in range(5):
        children = []
        for run in range(4):
            folder = tmp_path / f"{batch}-{run}"
            folder.mkdir()
            children.append(subprocess.Popen(
                [sys.executable, "-c", textwrap.dedent(EXIT_WITH_DAEMON_THREADS), str(folder)],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=environment))
        for child in children:
            try:
                _, stderr = child.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                child.kill()
                _, stderr = child.communicate(timeout=10)
            outcomes.append((child.returncode, stderr[-300:]))
    assert [code for code, _ in outcomes] == [0] * 20, outcomes
