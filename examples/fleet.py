"""A fleet to copy: the pH pipeline for several meters at once, one task per meter on a local
Dask cluster of worker processes, each meter into its own CSV and DuckDB file.

    python examples/fleet.py                 # three simulated meters
    python examples/fleet.py opc.tcp://tank-1.example:4840/meter opc.tcp://tank-2.example:4840/meter

The ops hold the interpreter lock while they wait for a meter, so the tasks run in processes of
one thread each. `tarnwell-fleet` is the full version: a meters file, a cluster of your own, the
merge into one fleet database, failures kept apart, a plot.
"""

import contextlib
import sys
from pathlib import Path

from distributed import Client, LocalCluster

from tarnwell.meter import simulated_meter

READINGS, OUT = 20, Path("out/fleet-example")


def read_one_meter(name, endpoint):
    """Runs in a worker process: the readings, then the checkpoint of their pH values."""
    import _dornick  # noqa: F401  registers the DuckDB ops
    import corrivan
    from tarnwell.meter import DEFAULT_PH_NODE, DEFAULT_TEMPERATURE_NODE
    from tarnwell.readings import new_run_id, reading_payload, take_reading

    # Where to connect, the nodes to read, and the meter's own window of the latest 10 readings.
    settings = reading_payload(endpoint, DEFAULT_PH_NODE, DEFAULT_TEMPERATURE_NODE, 10, name)
    run_id, taken = new_run_id(name), []
    for _ in range(READINGS):
        taken.append(take_reading(settings, OUT / f"{name}.csv", run_id, {}))
    corrivan.call("duckdb_checkpoint_cpp", {"run_id": run_id,
                                            "duckdb_path": str(OUT / f"{name}.duckdb"),
                                            "values": [reading["pH"] for reading in taken]})
    return name, len(taken), sum(r["pH"] for r in taken) / len(taken)


def main(endpoints):
    OUT.mkdir(parents=True, exist_ok=True)
    with contextlib.ExitStack() as stack:
        if not endpoints:  # three simulated meters on free ports
            endpoints = [stack.enter_context(simulated_meter(ph=ph, prefer_default_port=False))
                         for ph in (6.5, 7.0, 7.5)]
        cluster = stack.enter_context(LocalCluster(n_workers=2, threads_per_worker=1,
                                                   host="127.0.0.1", dashboard_address=None))
        client = stack.enter_context(Client(cluster))
        names = [f"meter-{index + 1}" for index in range(len(endpoints))]
        for name, count, mean in client.gather(client.map(read_one_meter, names, endpoints)):
            print(f"{name}: {count} readings, mean pH {mean:.3f}")


if __name__ == "__main__":
    main(sys.argv[1:])
