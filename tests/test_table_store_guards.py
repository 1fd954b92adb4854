"""What the table-store ops refuse or give up so that no data is lost: databases that vanish when
the op closes them, a file another engine of this process has open, and a statement interrupted
by a signal."""

import json
import os

import duckdb
import pytest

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
    # In a child interpreter: the signal handler and the timer are per process, and a statement
    # that is not interrupted ends in the timeout instead of holding up the suite.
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
    raised, raised_message, seconds_after_signal, payload_after = json.loads(result.stdout)
    assert (raised, raised_message) == (kind, message)
    assert seconds_after_signal < 1.0
    assert payload_after == payload
    assert table_names(database) == {"source"}
    assert database.read_bytes() == content
