"""A fleet of pH meters: the main job's pipeline once per meter on a Dask cluster, one DuckDB file
per meter, merged afterwards with SQL into one fleet database.

    python examples/fleet.py --simulated 8 --readings 200  # 8 simulated meters, local cluster
    python examples/fleet.py --meters meters.csv --scheduler tcp://scheduler.example:8786

Every meter is one task: it runs `opcua_ph_source` -> `fifo_window_buffer` -> `average` ->
`csv_sink` for each reading (a fresh payload per reading), then checkpoints its readings into its
own DuckDB file. The ops hold the interpreter lock while they wait for the meter, so the tasks run
in worker processes (one thread each), never as threads of one process.

A meters file is CSV with a header line; lines starting with "#" are comments:

    name,endpoint,ph_node,temperature_node
    tank-1,opc.tcp://tank-1.example:4840/DezedarIzIvovod,,
    tank-2,opc.tcp://tank-2.example:4840/DezedarIzIvovod,ns=2;s=Probe.pH,ns=2;s=Probe.temperature

A name holds letters, digits, "_", "-" and "." (it names the meter's files); empty node ids take
the op's defaults.

Output under --out (out/fleet): meters/NAME.csv (window statistics per reading), meters/NAME.duckdb
(the meter's readings), fleet.duckdb (tables `meters`: one row per meter with its status, count,
mean, min and max; `readings`: every reading with its meter's name), fleet.png (every meter's
windowed mean over time) and fleet.json (the run's figures). Exit status 0 when every meter
delivered all its readings; 1 otherwise, with one line on stderr per failed meter.
"""

import argparse
import contextlib
import csv
import datetime
import importlib.util
import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import time
import uuid
from pathlib import Path

ENDPOINT_PATH = "/DezedarIzIvovod"
READING_OPS = ["opcua_ph_source", "fifo_window_buffer", "average", "csv_sink"]
METER_NAME = re.compile(r"[A-Za-z0-9_.-]+")
START_TIMEOUT = 15.0  # seconds for a simulated meter to say it listens
PROGRESS_INTERVAL = 0.5  # seconds between a task's progress reports


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--simulated", type=int, default=8, metavar="M",
                        help="start M simulated meters on free loopback ports (8)")
    source.add_argument("--meters", type=Path, metavar="FILE", help="read the meters from FILE")
    parser.add_argument("--readings", type=int, default=200, metavar="N",
                        help="readings per meter (200)")
    parser.add_argument("--rate", type=float, default=0.0,
                        help="readings per second per meter; 0 reads as fast as the meter "
                             "answers (0)")
    parser.add_argument("--workers", type=int, metavar="W",
                        help="worker processes of the local cluster (one per core, at most "
                             "one per meter)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="use the running Dask scheduler at ADDRESS instead of a local cluster")
    parser.add_argument("--delay", type=float, default=0.0, metavar="MS",
                        help="simulated meters answer each read after MS milliseconds (0)")
    parser.add_argument("--out", type=Path, default=Path("out/fleet"),
                        help="output folder (out/fleet)")
    args = parser.parse_args(argv)
    if args.readings < 1 or args.simulated < 1:
        parser.error("--readings and --simulated take a positive count")
    return args


# --- the meters --------------------------------------------------------------------------------


def read_meters_file(path):
    """The meters of a meters file, as dicts of name, endpoint, ph_node and temperature_node."""
    with open(path, newline="") as file:
        lines = [line for line in file if line.strip() and not line.lstrip().startswith("#")]
    meters = []
    for row in csv.DictReader(lines):
        name, endpoint = (row.get("name") or "").strip(), (row.get("endpoint") or "").strip()
        if not METER_NAME.fullmatch(name) or not endpoint:
            raise SystemExit(f"{path}: a meter needs a name ({METER_NAME.pattern}) "
                             f"and an endpoint: {row}")
        meters.append({"name": name, "endpoint": endpoint,
                       "ph_node": (row.get("ph_node") or "").strip(),
                       "temperature_node": (row.get("temperature_node") or "").strip()})
    names = [meter["name"] for meter in meters]
    if not meters or len(set(names)) != len(names):
        raise SystemExit(f"{path}: needs at least one meter and distinct names")
    return meters


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def first_line(process, timeout):
    """The first line the process prints, or None when none comes within `timeout` seconds."""
    received = b""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while b"\n" not in received:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                return None
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                return None
            received += chunk
    return received.split(b"\n", 1)[0].decode()


def stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    process.stdout.close()


def start_simulator(ph, delay_ms, stack, attempts=3):
    """Starts one simulated meter on a free port (another, a bounded number of times, when someone
    took the port meanwhile); `stack` stops it on every way out. Returns its endpoint."""
    for _ in range(attempts):
        port = free_port()
        command = [sys.executable, "-m", "ph_meter_sim", "--port", str(port), "--ph", f"{ph:.2f}"]
        if delay_ms > 0:
            command += ["--delay", f"{delay_ms:g}"]
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        stack.callback(stop_process, process)
        if first_line(process, START_TIMEOUT) is not None:
            return f"opc.tcp://127.0.0.1:{port}{ENDPOINT_PATH}"
        stop_process(process)
    raise SystemExit(f"a simulated pH meter did not start in {attempts} attempts")


def simulated_meters(count, delay_ms, stack):
    """`count` simulated meters, each with its own pH level between 6.0 and 8.0."""
    if importlib.util.find_spec("ph_meter_sim") is None:
        raise SystemExit("ph_meter_sim is not installed: run `make build` first")
    meters = []
    for index in range(count):
        ph = 6.0 + 2.0 * index / max(1, count - 1)
        meters.append({"name": f"meter-{index + 1:02d}",
                       "endpoint": start_simulator(ph, delay_ms, stack),
                       "ph_node": "", "temperature_node": ""})
    return meters


# --- one meter's task, run in a worker process -------------------------------------------------


def report_progress(queue, name, done):
    if queue is not None:
        with contextlib.suppress(Exception):  # progress is a courtesy; the readings count
            queue.put((name, done))


def read_one_meter(meter, readings, rate, folder, run_id, progress_queue):
    """Runs the pipeline `readings` times against one meter, then checkpoints its readings into
    the meter's own DuckDB file. A meter that fails stops this task only: the readings so far are
    still checkpointed, and the failure is returned as the meter's status, not raised (a raise
    would make the scheduler run the meter again)."""
    import _dornick  # noqa: F401  registers "duckdb_checkpoint_cpp"
    import _kelvara  # noqa: F401  registers "fifo_window_buffer", "average", "csv_sink"
    import _velmora  # noqa: F401  registers "opcua_ph_source"
    import corrivan

    name = meter["name"]
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    # A worker that dies is replaced and the scheduler runs this task again, while the first
    # attempt may, on another machine, still be writing. So each attempt writes files of its own
    # (named by a fresh token) and renames them into place when done: a rename replaces a file
    # whole, so a meter's files always hold one attempt's complete output, and no DuckDB file
    # ever has two writers. The token also names the window, so an attempt that runs in the same
    # process as an earlier one starts with an empty window.
    attempt = uuid.uuid4().hex[:12]
    csv_part = folder / f"{name}.csv.part-{attempt}"
    database_part = folder / f"{name}.duckdb.part-{attempt}"
    history = {"t": [], "ph": [], "mean": [], "se": []}
    status = "ok"
    interval = 1.0 / rate if rate > 0 else 0.0
    started = time.time()
    next_due, next_report = time.monotonic(), time.monotonic() + PROGRESS_INTERVAL
    for _ in range(readings):
        payload = {"endpoint": meter["endpoint"], "windowSize": 10, "fifoId": f"{name}-{attempt}",
                   "averageMethod": "arithmetic", "csvPath": str(csv_part)}
        if meter.get("ph_node"):
            payload["phNode"] = meter["ph_node"]
        if meter.get("temperature_node"):
            payload["temperatureNode"] = meter["temperature_node"]
        try:
            corrivan.run(READING_OPS, payload)
        except Exception as error:  # the meter is down or dropped out: keep what we have
            status = f"failed: {error}"
            break
        history["t"].append(time.time())
        history["ph"].append(payload["opcua_sample"]["pH"])
        history["mean"].append(payload["mean"])
        history["se"].append(payload["se"])
        if time.monotonic() >= next_report:
            report_progress(progress_queue, name, len(history["ph"]))
            next_report = time.monotonic() + PROGRESS_INTERVAL
        next_due += interval
        time.sleep(max(0.0, next_due - time.monotonic()))
    finished = time.time()
    checkpoint = corrivan.call("duckdb_checkpoint_cpp", {
        "run_id": run_id, "step": "ph", "duckdb_path": str(database_part),
        "values": history["ph"]})
    database = folder / f"{name}.duckdb"
    os.replace(database_part, database)
    csv_path = folder / f"{name}.csv"
    if csv_part.exists():
        os.replace(csv_part, csv_path)
    else:  # no reading at all: no statistics, and none of an earlier run either
        csv_path.unlink(missing_ok=True)
    report_progress(progress_queue, name, len(history["ph"]))
    return {"name": name, "status": status, "database": str(database), "csv": str(csv_path),
            "table": checkpoint["data_table"], "started": started, "finished": finished,
            "history": history, "pid": os.getpid()}


# --- the cluster and the driver's view of the fleet --------------------------------------------


def quiet_dask():
    import logging

    import dask

    dask.config.set({"logging.distributed": "error",
                     # A task whose worker dies runs once more; a second death gives up on it.
                     "distributed.scheduler.allowed-failures": 1})
    for logger in ("distributed", "tornado", "bokeh"):
        logging.getLogger(logger).setLevel(logging.ERROR)
    return logging.ERROR


def connect(args, meter_count, stack):
    from distributed import Client, LocalCluster

    silence = quiet_dask()
    if args.scheduler:
        return stack.enter_context(Client(args.scheduler, timeout=30))
    workers = args.workers or max(1, min(meter_count, os.cpu_count() or 1))
    # Processes, one thread each: the ops hold the interpreter lock while they wait for a meter,
    # so threads of one process would read one meter at a time.
    cluster = stack.enter_context(LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address=None, silence_logs=silence))
    return stack.enter_context(Client(cluster))


def drop_queue(name, dask_scheduler=None):
    """Removes a queue from the scheduler, run there. The scheduler keeps a queue while any
    handle made of it is open, and every task's copy is one: without this, each run would leave
    its queue on a long-lived scheduler."""
    queues = dask_scheduler.extensions["queues"]
    while name in queues.queues:
        queues.release(name=name)


def run_fleet(client, meters, args, run_id):
    """Submits one task per meter and follows them with one progress bar; returns each meter's
    result (a dict with its status), in the order of `meters`."""
    from distributed import Queue

    queue = Queue(f"fleet-progress-{run_id}", client=client)
    try:
        return follow_meters(client, meters, args, run_id, queue)
    finally:
        with contextlib.suppress(Exception):  # a scheduler that refuses it keeps the queue
            client.run_on_scheduler(drop_queue, queue.name)


def follow_meters(client, meters, args, run_id, queue):
    from distributed import wait
    from tqdm import tqdm

    folder = str((args.out / "meters").resolve())
    futures = {client.submit(read_one_meter, meter, args.readings, args.rate, folder, run_id,
                             queue, key=f"meter-{meter['name']}-{run_id}", retries=1,
                             pure=False): meter
               for meter in meters}
    done_counts = {meter["name"]: 0 for meter in meters}
    results = {}
    # The bar shows on a terminal only: in a log or a pipe it would be a screenful of updates.
    with tqdm(total=len(meters) * args.readings, unit="reading", file=sys.stderr,
              desc=f"{len(meters)} meters", mininterval=0.5, disable=None) as bar:
        pending = set(futures)
        while pending:
            try:
                finished, pending = wait(pending, timeout=PROGRESS_INTERVAL,
                                         return_when="FIRST_COMPLETED")
            except TimeoutError:  # none finished within the interval: just show the progress
                finished = set()
            for name, done in queue.get(batch=True):
                done_counts[name] = done
            for future in finished:
                meter = futures[future]
                results[meter["name"]] = finished_meter(future, meter)
                done_counts[meter["name"]] = len(results[meter["name"]]["history"]["ph"])
            bar.n = sum(done_counts.values())
            bar.refresh()
    return [results[meter["name"]] for meter in meters]


def finished_meter(future, meter):
    """The result of a meter's task; a task that raised (twice, or its workers died) becomes a
    failed meter without files."""
    try:
        return future.result()
    except Exception as error:
        return {"name": meter["name"], "status": f"failed: {type(error).__name__}: {error}",
                "database": None, "table": None, "started": None, "finished": None,
                "history": {"t": [], "ph": [], "mean": [], "se": []}, "pid": None}


def remove_dead_attempts(folder, results):
    """Removes what attempts that died left behind: the files of unfinished attempts (by then the
    meter's task has ended, so no live attempt of this run is writing them)."""
    for result in results:
        for leftover in folder.glob(f"{result['name']}.*.part-*"):
            leftover.unlink(missing_ok=True)


# --- merging, reporting, plotting --------------------------------------------------------------


def sql_text(text):
    return "'" + str(text).replace("'", "''") + "'"


def merge_sql(results):
    """The SQL that builds the fleet tables: every meter's file attached read-only, the union of
    their readings, and one row per meter (also for a meter without readings or a file)."""
    attached = [result for result in results if result["database"]]
    statements = [f"ATTACH {sql_text(result['database'])} AS meter_{index} (READ_ONLY)"
                  for index, result in enumerate(attached)]
    parts = [f"SELECT {sql_text(result['name'])} AS meter, idx, value AS ph "
             f"FROM meter_{index}.{result['table']}" for index, result in enumerate(attached)]
    if not parts:
        parts = ["SELECT NULL::VARCHAR AS meter, NULL::BIGINT AS idx, NULL::DOUBLE AS ph "
                 "WHERE false"]
    statements.append("CREATE OR REPLACE TABLE {in_table} AS " + " UNION ALL ".join(parts))
    meters = ", ".join(f"({sql_text(result['name'])}, {sql_text(result['status'])})"
                       for result in results)
    statements.append(
        "CREATE OR REPLACE TABLE {out_table} AS SELECT m.meter, m.status, count(r.ph) AS readings, "
        "avg(r.ph) AS mean_ph, min(r.ph) AS min_ph, max(r.ph) AS max_ph "
        f"FROM (VALUES {meters}) AS m(meter, status) LEFT JOIN {{in_table}} AS r USING (meter) "
        "GROUP BY m.meter, m.status ORDER BY m.meter")
    return ";\n".join(statements)


def merge(results, database):
    import _dornick  # noqa: F401  registers "duckdb_sql_cpp"
    import corrivan

    corrivan.call("duckdb_sql_cpp", {"duckdb_path": str(database), "data_table": "readings",
                                     "out_table": "meters", "sql": merge_sql(results)})


def print_meters_table(database):
    import duckdb

    with duckdb.connect(str(database), read_only=True) as connection:
        rows = connection.execute("SELECT * FROM meters ORDER BY meter").fetchall()
    width = max(len("meter"), *(len(row[0]) for row in rows))
    print(f"{'meter':<{width}} {'readings':>8} {'mean pH':>8} {'min pH':>8} {'max pH':>8}  status")
    for meter, status, count, mean, low, high in rows:
        numbers = "".join(f" {value:8.3f}" if value is not None else f" {'-':>8}"
                          for value in (mean, low, high))
        print(f"{meter:<{width}} {count:>8}{numbers}  {status}")


def plot(results, path, start):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(9, 4.5), dpi=100)
    for result in results:
        history = result["history"]
        if history["t"]:
            seconds = [t - start for t in history["t"]]
            axes.plot(seconds, history["mean"], linewidth=1, label=result["name"])
    axes.set_xlabel("time since the fleet's first reading (s)")
    axes.set_ylabel("window mean pH (last 10)")
    axes.set_title(f"{len(results)} pH meters: windowed mean")
    if len(results) <= 12:
        axes.legend(loc="best", fontsize="small", ncol=2)
    axes.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def worker_memory(client):
    """The resident memory of each worker process, in bytes."""
    import psutil

    return client.run(lambda: psutil.Process().memory_info().rss)


def figures(results, client):
    """Readings per second over the span in which the tasks read (cluster start-up and the merge
    left out), and the workers' memory."""
    spans = [(r["started"], r["finished"]) for r in results if r["started"] is not None]
    total = sum(len(result["history"]["ph"]) for result in results)
    seconds = max(end for _, end in spans) - min(start for start, _ in spans) if spans else 0.0
    memory = worker_memory(client)
    return {"meters": len(results), "readings": total, "seconds": seconds,
            "readings_per_second": total / seconds if seconds > 0 else 0.0,
            "workers": len(memory), "worker_rss_bytes": sorted(memory.values()),
            "failed": [r["name"] for r in results if r["status"] != "ok"]}


def main(argv=None):
    args = parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    run_id = "fleet-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S-%f")
    # SIGTERM ends the run like Ctrl-C does: the cluster and every simulated meter are stopped.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        with contextlib.ExitStack() as stack:
            meters = (read_meters_file(args.meters) if args.meters
                      else simulated_meters(args.simulated, args.delay, stack))
            client = connect(args, len(meters), stack)
            print(f"reading {args.readings} values from each of {len(meters)} meters on "
                  f"{len(client.nthreads())} workers", flush=True)
            results = run_fleet(client, meters, args, run_id)
            remove_dead_attempts(args.out / "meters", results)
            run_figures = figures(results, client)
    except KeyboardInterrupt:
        print("\ninterrupted: the fleet, the cluster and the simulated meters are stopped",
              file=sys.stderr)
        return 130
    database, plot_path = args.out / "fleet.duckdb", args.out / "fleet.png"
    merge(results, database)
    print_meters_table(database)
    starts = [r["started"] for r in results if r["started"] is not None]
    plot(results, plot_path, min(starts) if starts else 0.0)
    (args.out / "fleet.json").write_text(json.dumps(run_figures, indent=2) + "\n")
    print(f"\nfleet database: {database} (tables meters, readings)\nplot:           {plot_path}")
    print(f"{run_figures['readings']} readings from {run_figures['meters']} meters in "
          f"{run_figures['seconds']:.1f} s: {run_figures['readings_per_second']:.1f} readings per "
          f"second on {run_figures['workers']} workers")
    for result in results:
        if result["status"] != "ok":
            print(f"fleet: meter {result['name']} {result['status']} "
                  f"(after {len(result['history']['ph'])} readings)", file=sys.stderr)
    return 0 if not run_figures["failed"] else 1


if __name__ == "__main__":
    sys.exit(main())
