"""The fleet database: every run's readings and meters, read from the meters' CSV lines in one
transaction. `readings` (run, meter, attempt, seq, time, ph, temperature, mean, se) holds each
line of the run once, with the attempt that took it; `meters` (run, meter, status, readings,
nan_readings, mean_ph, min_ph, max_ph) one row per meter and run. Earlier runs' rows stay."""

import _dornick  # noqa: F401  registers "duckdb_sql_cpp"
import corrivan
from tarnwell.out_files import database_files, refuse_links
from tarnwell.store import CSV_TYPES, sql_text

READINGS_TABLE = ("CREATE TABLE IF NOT EXISTS readings (run VARCHAR, meter VARCHAR, "
                  'attempt VARCHAR, seq BIGINT, "time" TIMESTAMPTZ, ph DOUBLE, '
                  "temperature DOUBLE, mean DOUBLE, se DOUBLE)")
METERS_TABLE = ("CREATE TABLE IF NOT EXISTS meters (run VARCHAR, meter VARCHAR, status VARCHAR, "
                "readings BIGINT, nan_readings BIGINT, mean_ph DOUBLE, min_ph DOUBLE, "
                "max_ph DOUBLE)")


def csv_lines(csv, run_id):
    columns = "{" + ", ".join(f"{sql_text(name)}: {sql_text(kind)}"
                              for name, kind in CSV_TYPES.items()) + "}"
    return (f"(SELECT * FROM read_csv({sql_text(csv)}, header = true, columns = {columns}) "
            f"WHERE split_part(run_id, '#', 1) = {sql_text(run_id)})")


def merge_sql(run_id, statuses, csvs):
    """The SQL: `statuses` maps each meter to its status, `csvs` each meter whose lines are to be
    merged to its CSV file (as the merging process sees it)."""
    run = sql_text(run_id)
    statements = ["BEGIN", READINGS_TABLE, METERS_TABLE,
                  # A merge of the same run again replaces that run's rows: each reading once.
                  f"DELETE FROM readings WHERE run = {run}",
                  f"DELETE FROM meters WHERE run = {run}"]
    for name, csv in csvs.items():
        statements.append(
            f"INSERT INTO readings SELECT {run}, {sql_text(name)}, split_part(run_id, '#', 2), "
            'row_number() OVER (PARTITION BY run_id ORDER BY "time"), "time", pH, temperature, '
            f"mean, se FROM {csv_lines(csv, run_id)}")
    rows = ", ".join(f"({sql_text(name)}, {sql_text(status)})" for name, status in statuses.items())
    statements.append(
        f"INSERT INTO meters SELECT {run}, m.meter, m.status, count(r.ph), "
        "count(r.ph) FILTER (WHERE isnan(r.ph)), avg(r.ph) FILTER (WHERE NOT isnan(r.ph)), "
        "min(r.ph) FILTER (WHERE NOT isnan(r.ph)), max(r.ph) FILTER (WHERE NOT isnan(r.ph)) "
        f"FROM (VALUES {rows}) AS m(meter, status) LEFT JOIN readings AS r "
        f"ON r.run = {run} AND r.meter = m.meter GROUP BY m.meter, m.status")
    statements.append("COMMIT")
    return ";\n".join(statements) + ";\n"


def merge(database, sql):
    refuse_links(database_files(database))  # DuckDB opens whatever the path names
    # The text names no placeholder of the op's; each is given itself as its table, so that a
    # path holding "{in_table}" or "{out_table}" reaches DuckDB as it is.
    corrivan.call("duckdb_sql_cpp", {"duckdb_path": str(database), "data_table": "{in_table}",
                                     "out_table": "{out_table}", "sql": sql})
