"""A run stored with the ops: its pH readings checkpointed into a DuckDB file (a table of the
run's own), a summary per block of ten derived from them with SQL, and the run's lines of
`readings.csv` added to the file's `readings` table, which holds every run."""

import _dornick  # noqa: F401  registers "duckdb_checkpoint_cpp" and "duckdb_sql_cpp"
import corrivan
from tarnwell.out_files import database_files, refuse_links
from tarnwell.readings import CSV_COLUMNS

# The readings table's columns, by the CSV column each comes from. A file written by an earlier
# version gains the columns it lacks; nothing is dropped.
READINGS_COLUMNS = {"run": ("run_id", "VARCHAR"), '"time"': ("time", "TIMESTAMPTZ"),
                    "ph": ("pH", "DOUBLE"), "temperature": ("temperature", "DOUBLE"),
                    "mean": ("mean", "DOUBLE"), "se": ("se", "DOUBLE")}
CSV_TYPES = {"run_id": "VARCHAR", "time": "TIMESTAMPTZ", "pH": "DOUBLE", "temperature": "DOUBLE",
             "mean": "DOUBLE", "se": "DOUBLE"}
assert tuple(CSV_TYPES) == CSV_COLUMNS


def sql_text(text):
    return "'" + str(text).replace("'", "''") + "'"


def checkpoint(values, database, run_id, step="ph"):
    """Stores `values` as the run's rows; returns the payload, whose "data_table" names them."""
    refuse_links(database_files(database))  # DuckDB opens whatever the path names
    return corrivan.call("duckdb_checkpoint_cpp", {
        "run_id": run_id,  # names the data table (made safe) and the state row
        "step": step,  # the step within the run
        "duckdb_path": str(database),
        "values": values,  # one row per reading: (idx, value, sample_id)
    })


def summarise_blocks(payload):
    """A table of the run's data table per block of ten readings; returns its name.
    "duckdb_sql_cpp" fills in {in_table} (the payload's "data_table") and {out_table}, runs the
    SQL, and points "data_table" at the new table."""
    payload["out_table"] = payload["data_table"] + "_blocks"
    payload["sql"] = (
        "CREATE TABLE {out_table} AS "
        "SELECT idx // 10 AS block, count(*) AS readings, avg(value) AS mean_ph, "
        "min(value) AS min_ph, max(value) AS max_ph FROM {in_table} GROUP BY block ORDER BY block")
    corrivan.call("duckdb_sql_cpp", payload)
    return payload["data_table"]


def readings_sql(csv_path, run_id):
    """SQL adding the run's lines of the CSV file to {out_table}, in one transaction."""
    columns = ", ".join(f"{name} {kind}" for name, (_, kind) in READINGS_COLUMNS.items())
    added = "; ".join(f"ALTER TABLE {{out_table}} ADD COLUMN IF NOT EXISTS {name} {kind}"
                      for name, (_, kind) in READINGS_COLUMNS.items())
    sources = ", ".join(f'"{source}"' for source, _ in READINGS_COLUMNS.values())
    csv_types = "{" + ", ".join(f"{sql_text(name)}: {sql_text(kind)}"
                                for name, kind in CSV_TYPES.items()) + "}"
    return (f"BEGIN; CREATE TABLE IF NOT EXISTS {{out_table}} ({columns}); {added}; "
            f"INSERT INTO {{out_table}} ({', '.join(READINGS_COLUMNS)}) SELECT {sources} "
            f"FROM read_csv({sql_text(csv_path)}, header = true, columns = {csv_types}) "
            f"WHERE run_id = {sql_text(run_id)}; COMMIT")


def add_to_readings_table(database, csv_path, run_id):
    """Adds the run's lines of `csv_path` to the `readings` table of `database`."""
    refuse_links(database_files(database))
    corrivan.call("duckdb_sql_cpp", {"duckdb_path": str(database), "data_table": "",
                                     "out_table": "readings",
                                     "sql": readings_sql(csv_path, run_id)})


def store_run(readings, csv_path, database, run_id):
    """Checkpoint, block summary and readings table for one run; returns the summary's name."""
    payload = checkpoint([reading["pH"] for reading in readings], database, run_id)
    blocks = summarise_blocks(payload)
    add_to_readings_table(database, csv_path, run_id)
    return blocks
