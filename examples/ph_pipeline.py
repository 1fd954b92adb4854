"""A pH pipeline to copy: read a meter over OPC UA, keep a sliding window, average it, append each
reading to a CSV file, then checkpoint the run into DuckDB and summarise it with SQL.

    python examples/ph_pipeline.py                       # against a simulated meter
    python examples/ph_pipeline.py opc.tcp://meter.example:4840/meter "ns=3;s=Probe1.pH"

It uses the corrivan host and the payload keys of each op (see corrivan/ops.md); the package
tarnwell brings the simulated meter. `tarnwell-demo` is the full version: options, a progress
bar, Ctrl-C handling, the readings table across runs and a plot.
"""

import contextlib
import datetime
import sys
import time

import _dornick  # noqa: F401  registers "duckdb_checkpoint_cpp" and "duckdb_sql_cpp"
import _kelvara  # noqa: F401  registers "fifo_window_buffer", "average" and "csv_sink"
import _velmora  # noqa: F401  registers "opcua_ph_source"
import corrivan
from tarnwell.meter import DEFAULT_PH_NODE, simulated_meter

READINGS, RATE = 30, 10.0  # readings, per second


def read(endpoint, ph_node, run_id):
    ph_values = []
    for _ in range(READINGS):
        payload = {
            "endpoint": endpoint,  # "opcua_ph_source" reads the meter's pH and temperature ...
            "phNode": ph_node,  # ... from these nodes (the temperature's default is kept)
            "windowSize": 10,  # "fifo_window_buffer" keeps the latest 10 readings ...
            "fifoId": "ph",  # ... in the window "ph", which lives as long as this process
            "averageMethod": "arithmetic",  # "average" reduces the window to "mean" and "se"
        }
        taken_at = datetime.datetime.now(datetime.UTC).isoformat(timespec="milliseconds")
        corrivan.run(["opcua_ph_source", "fifo_window_buffer", "average"], payload)
        sample = payload["opcua_sample"]
        row = {"run_id": run_id, "time": taken_at, "pH": sample["pH"],
               "temperature": sample["temperature"], "mean": payload["mean"], "se": payload["se"]}
        corrivan.call("csv_sink", {"data": row, "csvPath": "out/example.csv"})  # one line each
        ph_values.append(sample["pH"])
        time.sleep(1.0 / RATE)
    return ph_values


def store(ph_values, run_id):
    payload = corrivan.call("duckdb_checkpoint_cpp", {
        "run_id": run_id, "duckdb_path": "out/example.duckdb", "values": ph_values})
    payload["out_table"] = payload["data_table"] + "_summary"  # {in_table} is "data_table"
    payload["sql"] = ("CREATE TABLE {out_table} AS SELECT count(*) AS readings, "
                      "avg(value) AS mean_ph, min(value) AS min_ph, max(value) AS max_ph "
                      "FROM {in_table}")
    corrivan.call("duckdb_sql_cpp", payload)
    return payload["data_table"]


def main(argv):
    run_id = "example-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    with contextlib.ExitStack() as stack:
        endpoint = argv[0] if argv else stack.enter_context(simulated_meter())
        ph_node = argv[1] if len(argv) > 1 else DEFAULT_PH_NODE
        ph_values = read(endpoint, ph_node, run_id)
    table = store(ph_values, run_id)
    print(f"{len(ph_values)} readings in out/example.csv; summary table {table} in "
          "out/example.duckdb")


if __name__ == "__main__":
    main(sys.argv[1:])
