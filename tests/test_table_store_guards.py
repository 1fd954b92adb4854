"""What the table-store ops refuse or give up so that no data is lost: databases that vanish when
the op closes them, a file another engine of this process has open (or opens meanwhile), a text
that leaves a transaction open, and work interrupted by a signal."""

import json
import os
import threading
import time

import duckdb
import pytest

from testkit.checkout import SANITIZER_BUILD
from testkit.processes import run_python
from testkit.table_store import make_database, op_fails_unchanged, query, table_names

COPY_SQL = "CREATE TABLE {out_table} AS SELECT * FROM {in_table}"


def op_payload(op, path):
    if op == "duckdb_checkpoint_cpp":
        return {"run_id": "r", "values": [1.0, 2.0], "duckdb_path": path}
    return {"duckdb_path": path, "data_table": "mine", "sql": COPY_SQL, "out_table": "copied"}


OPS = ["duckdb_checkpoint_cpp", "duckdb_sql_cpp"]


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize(
    "path, fault",
    [
        ("", "is empty"),
        (":memory:", "names an in-memory database"),
        (":memory:named", "names an in-memory database"),
    ],
)
def test_database_that_vanishes_on_close_is_refused(host, dornick, tmp_path, monkeypatch, op,
                                                    path, fault):
    monkeypatch.chdir(tmp_path)
    op_fails_unchanged(op, host, op_payload(op, path), RuntimeError,
                       f"{op}: payload['duckdb_path'] {fault}")
    assert os.listdir(tmp_path) == []


# --- a file that this process already holds open


@pytest.fixture
def held_database(tmp_path):
    """The duckdb package's connection to a file with one table; closed after the test."""
    path = tmp_path / "work.duckdb"
    connection = duckdb.connect(str(path))
    connection.execute("CREATE TABLE mine AS SELECT 42 AS answer")
    yield path, connection
    connection.close()


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize(
    "spelling", ["absolute", "relative", "dot-slash", "symbolic-link", "home", "file-uri"]
)
def test_file_open_in_this_process_is_refused_until_closed(host, dornick, tmp_path, monkeypatch,
                                                          held_database, op, spelling):
    database, connection = held_database
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    os.symlink(database, tmp_path / "link.duckdb")
    path = {"absolute": str(database), "relative": "work.duckdb", "dot-slash": "./work.duckdb",
            "symbolic-link": "link.duckdb", "home": "~/work.duckdb",
            "file-uri": f"file://{database}"}[spelling]
    payload = op_payload(op, path)
    op_fails_unchanged(op, host, payload, RuntimeError,
                       f"{op}: the database file is already open in this process: {path}")
    # The other connection still owns the file: it writes and checkpoints as before.
    connection.execute("INSERT INTO mine VALUES (43)")
    connection.execute("CHECKPOINT")
    connection.close()
    assert table_names(database) == {"mine"}
    assert query(database, "SELECT answer FROM mine ORDER BY answer") == [(42,), (43,)]

    host.call(op, payload)
    assert payload["data_table"] in table_names(database)


@pytest.mark.aarch64
def test_checkpoint_beside_an_open_connection_loses_no_table(host, dornick, held_database):
    # Both engines would write the file, each unaware of the other: the connection's next
    # checkpoint would drop what the op stored, or leave a file that no longer opens.
    database, connection = held_database
    payload = op_payload("duckdb_checkpoint_cpp", str(database))
    with pytest.raises(RuntimeError, match="already open in this process"):
        host.call("duckdb_checkpoint_cpp", payload)
    connection.execute("CHECKPOINT")
    connection.close()
    assert table_names(database) == {"mine"}
    assert query(database, "SELECT answer FROM mine") == [(42,)]


# --- interrupts: the op holds the interpreter lock, yet a signal ends a long statement


LONG_STATEMENT = "CREATE TABLE {out_table} AS SELECT count(*) AS n FROM range(6000000000)"


@pytest.mark.parametrize(
    "sql, handler_raises, kind, message",
    [
        (LONG_STATEMENT, "KeyboardInterrupt", "KeyboardInterrupt", ""),
        (LONG_STATEMENT, "ValueError('from the handler')", "ValueError", "from the handler"),
        # An open transaction is rolled back: the statement before the long one is not kept.
        ("BEGIN; CREATE TABLE early AS SELECT 1 AS one; " + LONG_STATEMENT, "KeyboardInterrupt",
         "KeyboardInterrupt", ""),
    ],
    ids=["keyboard-interrupt", "handler-exception", "open-transaction"],
)
def test_signal_ends_a_long_statement_with_the_handlers_exception(dornick, tmp_path, sql,
                                                                  handler_raises, kind, message):
    database = tmp_path / "work.duckdb"
    make_database(database, "CREATE TABLE source AS SELECT 1 AS one")
    content = database.read_bytes()
    payload = {"duckdb_path": str(database), "data_table": "source", "sql": sql,
               "out_table": "counted"}
    raised, raised_message, seconds_after_signal, payload_after = sql_with_a_signal(
        payload, handler_raises)
    assert (raised, raised_message) == (kind, message)
    assert seconds_after_signal < 1.0
    assert payload_after == payload
    assert table_names(database) == {"source"}
    assert database.read_bytes() == content


def test_signal_during_the_first_call_on_a_new_path_leaves_no_file(dornick, tmp_path):
    # Nothing was committed: the file that the call made goes, as after any other failure.
    payload = {"duckdb_path": str(tmp_path / "new.duckdb"), "data_table": "none",
               "sql": LONG_STATEMENT, "out_table": "counted"}
    raised, _, seconds_after_signal, payload_after = sql_with_a_signal(payload,
                                                                       "KeyboardInterrupt")
    assert raised == "KeyboardInterrupt"
    assert seconds_after_signal < 1.0
    assert payload_after == payload
    assert os.listdir(tmp_path) == []


def sql_with_a_signal(payload, handler_raises):
    """Runs the SQL op on `payload` with a signal 0.3 s into the call whose handler raises
    `handler_raises`: in a child interpreter, since the signal handler and the timer are per
    process, and a statement that is not interrupted ends in the timeout instead of holding up
    the suite. Returns the exception's type name and message, the seconds from the signal to the
    op's end, and the payload afterwards."""
    result = run_python(
        f"""
        import json, signal, time, corrivan, _dornick

        def handler(signum, frame):
            raise {handler_raises}

        signal.signal(signal.SIGALRM, handler)
        payload = {payload!r}
        signalled_at = time.monotonic() + 0.3
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            corrivan.call("duckdb_sql_cpp", payload)
            outcome = ["returned", ""]
        except BaseException as error:
            outcome = [type(error).__name__, str(error)]
        print(json.dumps([*outcome, time.monotonic() - signalled_at, payload]))
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# Seconds from a signal to the op's exception. In the sanitizer build every allocation records its
# stack, so what no question can cut short (opening the instance, rolling back and closing it)
# takes about 0.6 s there; an op that did not stop would take many seconds more.
SIGNAL_TO_EXCEPTION_SECONDS = 2.0 if SANITIZER_BUILD else 0.1
# When the many-statements text surely has been parsed (whole, before the first statement runs).
SIGNAL_AFTER_SECONDS = 3.0 if SANITIZER_BUILD else 1.0


def test_interrupted_checkpoint_and_its_file_agree(tmp_path):
    # A signal at points spread over a large checkpoint (the conversion, the appended rows, the
    # commit): either nothing is stored and the payload is as it was, or everything is stored and
    # the payload says so, the signal's exception following the call. Either way the file is
    # closed: the next checkpoint in the process and another process can open it.
    result = run_python(
        f"""
        import json, os, signal, subprocess, sys, time
        import corrivan, _dornick

        folder = {str(tmp_path)!r}
        count = {500_000 if SANITIZER_BUILD else 4_000_000}
        values = [float(i) for i in range(count)]

        def checkpoint(path):
            payload = {{"run_id": "r", "values": values, "duckdb_path": path}}
            corrivan.call("duckdb_checkpoint_cpp", payload)
            return payload

        started = time.monotonic()
        checkpoint(os.path.join(folder, "timed.duckdb"))
        duration = time.monotonic() - started
        signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt))

        def descriptors_of(path):
            target = os.stat(path)
            count = 0
            for name in os.listdir("/proc/self/fd"):
                try:
                    status = os.stat(f"/proc/self/fd/{{name}}")
                except OSError:
                    continue
                count += (status.st_dev, status.st_ino) == (target.st_dev, target.st_ino)
            return count

        outcomes = []
        for fraction in (0.1, 0.3, 0.5, 0.7, 0.85, 0.95):
            path = os.path.join(folder, f"at-{{fraction}}.duckdb")
            payload = {{"run_id": "r", "values": values, "duckdb_path": path}}
            signal.setitimer(signal.ITIMER_REAL, duration * fraction)
            signalled_at = time.monotonic() + duration * fraction
            try:
                corrivan.call("duckdb_checkpoint_cpp", payload)
                time.sleep(2 * duration)  # the signal lands in here when the call was quicker
                raised = "nothing"
            except KeyboardInterrupt:
                raised = "KeyboardInterrupt"
            seconds = time.monotonic() - signalled_at
            made = sorted(name for name in os.listdir(folder)
                          if name.startswith(os.path.basename(path)))
            # Another process can take the file now ...
            other = subprocess.run(
                [sys.executable, "-c", "import duckdb, sys; duckdb.connect(sys.argv[1]).close()",
                 path], capture_output=True, text=True, timeout=60)
            # ... and so can the next checkpoint in this process.
            checkpoint(path)
            outcomes.append({{
                "fraction": fraction, "raised": raised, "seconds": seconds,
                "reported": "data_table" in payload, "values_kept": "values" in payload,
                "descriptors": descriptors_of(path), "other_process": other.stderr.strip()[-200:],
                "path": path, "made": made}})
        print(json.dumps({{"count": count, "outcomes": outcomes}}))
        """,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    for outcome in report["outcomes"]:
        rows = query(outcome["path"], "SELECT count(*) FROM data_r_C WHERE sample_id = 0")
        states = query(outcome["path"], "SELECT count(*) FROM pipeline_state")
        # The second checkpoint of each file stored one run's rows and state row of its own.
        stored = rows[0][0] == 2 * report["count"]
        assert outcome["raised"] == "KeyboardInterrupt", outcome
        assert outcome["reported"] == stored, outcome
        assert outcome["values_kept"] == (not stored), outcome
        assert states == [(2 if stored else 1,)], outcome
        assert rows[0][0] in (report["count"], 2 * report["count"]), outcome
        assert outcome["descriptors"] == 0, outcome
        assert outcome["other_process"] == "", outcome
        # The file is this call's own (a new path): stored, it is there; not stored, it is not.
        assert outcome["made"] == ([os.path.basename(outcome["path"])] if stored else []), outcome
        if not stored:
            assert outcome["seconds"] < SIGNAL_TO_EXCEPTION_SECONDS, outcome


def test_signal_during_many_short_statements_ends_the_op_at_once(tmp_path):
    # Each statement is far shorter than the time between two questions within one: the
    # question before each statement still sees the signal.
    database = tmp_path / "work.duckdb"
    make_database(database, "CREATE TABLE source AS SELECT 1 AS one")
    # About 5 s of statements; the signal comes well after the text (parsed whole first, which
    # cannot be stopped) has been parsed, even on a loaded machine.
    statements = 8_000
    result = run_python(
        f"""
        import json, signal, time, corrivan, _dornick
        signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt))
        sql = "CREATE TABLE {{out_table}} (i INTEGER); " + " ".join(
            f"INSERT INTO {{{{out_table}}}} VALUES ({{i}});" for i in range({statements}))
        payload = {{"duckdb_path": {str(database)!r}, "data_table": "source", "sql": sql,
                   "out_table": "many"}}
        signal.setitimer(signal.ITIMER_REAL, {SIGNAL_AFTER_SECONDS})
        signalled_at = time.monotonic() + {SIGNAL_AFTER_SECONDS}
        try:
            corrivan.call("duckdb_sql_cpp", payload)
            raised = "nothing"
        except KeyboardInterrupt:
            raised = "KeyboardInterrupt"
        print(json.dumps([raised, time.monotonic() - signalled_at]))
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    raised, seconds = json.loads(result.stdout)
    assert raised == "KeyboardInterrupt"
    assert seconds < SIGNAL_TO_EXCEPTION_SECONDS
    # The statements before the signal are committed, as each statement commits on its own.
    (kept,), = query(database, "SELECT count(*) FROM many")
    assert 0 < kept < statements


@pytest.mark.parametrize(
    "sql, tables_after",
    [
        ("BEGIN; CREATE TABLE {out_table} AS SELECT * FROM {in_table}", {"source"}),
        # What committed before the BEGIN stays committed.
        ("CREATE TABLE early AS SELECT 1 AS one; BEGIN; "
         "CREATE TABLE {out_table} AS SELECT * FROM {in_table}", {"source", "early"}),
    ],
    ids=["begin-without-commit", "committed-before-the-begin"],
)
def test_text_that_leaves_a_transaction_open_fails(host, dornick, tmp_path, sql, tables_after):
    database = tmp_path / "work.duckdb"
    make_database(database, "CREATE TABLE source AS SELECT 1 AS one")
    payload = {"duckdb_path": str(database), "data_table": "source", "sql": sql,
               "out_table": "copied"}
    op_fails_unchanged("duckdb_sql_cpp", host, payload, RuntimeError,
                       "duckdb_sql_cpp: the SQL text left a transaction open; it was rolled back")
    assert table_names(database) == tables_after


def test_attach_of_a_file_open_in_this_process_is_refused(host, dornick, tmp_path,
                                                         held_database):
    database, connection = held_database
    sql = f"ATTACH '{database}' AS held; INSERT INTO held.mine SELECT 7 FROM range(100000)"
    payload = {"duckdb_path": str(tmp_path / "other.duckdb"), "data_table": "x", "sql": sql,
               "out_table": "y"}
    op_fails_unchanged("duckdb_sql_cpp", host, payload, RuntimeError,
                       f"duckdb_sql_cpp: the database file is already open in this process: "
                       f"{database}")
    connection.execute("CHECKPOINT")
    connection.close()
    assert query(database, "SELECT count(*) FROM mine") == [(1,)]


def test_own_file_attached_under_another_name_is_refused(host, dornick, tmp_path):
    database = tmp_path / "work.duckdb"
    make_database(database, "CREATE TABLE t AS SELECT 1 AS x")
    link = tmp_path / "again.duckdb"
    os.link(database, link)
    sql = f"ATTACH '{link}' AS again; INSERT INTO again.t SELECT 2 FROM range(50000)"
    payload = {"duckdb_path": str(database), "data_table": "t", "sql": sql, "out_table": "y"}
    op_fails_unchanged("duckdb_sql_cpp", host, payload, RuntimeError,
                       f"duckdb_sql_cpp: the database file is already open in this process: {link}")
    assert query(database, "SELECT count(*) FROM t") == [(1,)]


def test_connect_from_another_thread_loses_no_checkpoint(host, dornick, tmp_path):
    # The duckdb package's connect lets go of the interpreter lock, so it may open the file while
    # a checkpoint runs: one of the two must be refused, and every checkpoint and insert reported
    # as done must be in the file.
    database = tmp_path / "work.duckdb"
    make_database(database, "CREATE TABLE mine (x INTEGER)")
    stop = threading.Event()
    inserted = 0

    def insert_again_and_again():
        nonlocal inserted
        while not stop.wait(0.005):
            try:
                with duckdb.connect(str(database)) as connection:
                    connection.execute("INSERT INTO mine VALUES (1)")
                inserted += 1
            except duckdb.Error:
                pass

    other = threading.Thread(target=insert_again_and_again)
    other.start()
    reported = 0
    deadline = time.monotonic() + 20
    try:
        while reported < 100 and time.monotonic() < deadline:
            payload = {"run_id": f"r{reported}", "values": [1.0], "duckdb_path": str(database)}
            try:
                host.call("duckdb_checkpoint_cpp", payload)
                reported += 1
            except RuntimeError as error:
                assert ("already open in this process" in str(error)
                        or "Could not set lock" in str(error)), error
    finally:
        stop.set()
        other.join(timeout=30)
    assert not other.is_alive()
    assert reported > 0 and inserted > 0
    assert query(database, "SELECT count(*) FROM pipeline_state") == [(reported,)]
    assert query(database, "SELECT count(*) FROM mine") == [(inserted,)]
