"""What the table-store ops refuse so that no data is lost: databases that vanish when the op
closes them."""

import os

import pytest
from table_store_support import op_fails_unchanged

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
