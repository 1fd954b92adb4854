"""`tarnwell-fleet`: the demo's pipeline for a fleet of pH meters on a Dask cluster of worker
processes, every meter read throughout the run, each into files of its own that grow across runs,
merged afterwards into one fleet database.

    tarnwell-fleet --simulated 8 --readings 200            # 8 simulated meters, local cluster
    tarnwell-fleet --meters meters.csv --scheduler tls://scheduler.example:8786 \\
        --tls-ca-file ca.pem --tls-cert client.pem --tls-key client-key.pem

The meters are shared out among the workers; each worker reads its meters in turn, each at the
requested rate. A meter that does not answer is tried again later, with a growing pause; one
refused for good (a wrong password, a refused identity or certificate) is tried once in a run, so
that no account is locked. The ops hold the interpreter lock while they wait for a meter, so the
workers are processes of one thread each. The local cluster talks TLS with a certificate made for
the run: no other process can connect to it; with --scheduler, a meter with a password needs the
TLS options.

A meters file is CSV with the header name,endpoint,ph_node,temperature_node; "#" starts a comment
line, empty node ids take the simulated meter's, and a byte-order mark, CRLF line ends and blanks
after commas are fine. A name holds letters, digits, "_", "-" and "." (it names the meter's
folder). A file that cannot work is refused before anything starts, naming its line. Secured
meters take optional columns after the four: security_mode, security_policy, certificate,
private_key, trust_list, username, password_env (the name of the environment variable that holds
the password; never the password itself), user_certificate, user_private_key.

Under --out (out/fleet), runs add up; nothing a run wrote is ever removed: meters/NAME/readings.csv
(a line per reading: run_id as "RUN#ATTEMPT", time, pH, temperature, window mean and standard
error), meters/NAME/meter.duckdb (a table of pH readings per run and attempt), fleet.duckdb
(tables readings and meters, each row with its run), and this run's fleet.png and fleet.json.
One run at a time may use a folder; a symbolic link where one of these goes is refused. Exit
status 0 when every meter delivered all its readings as numbers; 1 when any failed, gave NaN, or
the scheduler was lost (one line each on stderr); 2 for bad options; 130 when stopped with Ctrl-C
or SIGTERM, the readings taken stored and merged first.
"""

import argparse
import contextlib
import json
import sys
import time
from pathlib import Path

from tarnwell import meter as meters_module
from tarnwell import out_files
from tarnwell import plot as plots
from tarnwell.fleet import cluster, merge, task
from tarnwell.fleet.meters_file import MetersFileError, read_meters_file
from tarnwell.options import ArgumentParser, positive_int
from tarnwell.readings import Interrupts, new_run_id, reason_of

PROGRAM = "tarnwell-fleet"
WINDOW = 10  # readings in each meter's windowed mean
STOP_GRACE = 30.0  # seconds the tasks get to end once asked to stop


def non_negative_number(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a number of 0 or more, not {text!r}")
    return value


def parse_args(argv=None):
    parser = ArgumentParser(prog=PROGRAM, description=__doc__,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--simulated", type=positive_int, default=8, metavar="M",
                        help="Start M simulated meters on free loopback ports. The default is 8.")
    source.add_argument("--meters", type=Path, metavar="FILE", help="Read the meters from FILE.")
    parser.add_argument("--readings", type=positive_int, default=200, metavar="N",
                        help="Readings per meter. The default is 200.")
    parser.add_argument("--rate", type=non_negative_number, default=0.0, metavar="PER_SECOND",
                        help="Readings per second of each meter; 0 reads each as fast as it "
                        "answers. The default is 0.")
    parser.add_argument("--workers", type=positive_int, metavar="W",
                        help="Worker processes of the local cluster. The default is one per "
                        "core, at most one per meter.")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="Use the running Dask scheduler at ADDRESS (tcp:// or tls://) "
                        "instead of a local cluster.")
    parser.add_argument("--tls-ca-file", type=Path, metavar="FILE",
                        help="With --scheduler: the CA certificate that the scheduler's and the "
                        "workers' certificates are signed by; needs --tls-cert and --tls-key.")
    parser.add_argument("--tls-cert", type=Path, metavar="FILE",
                        help="With --tls-ca-file: this client's certificate.")
    parser.add_argument("--tls-key", type=Path, metavar="FILE",
                        help="With --tls-ca-file: this client's private key.")
    parser.add_argument("--delay", type=non_negative_number, default=0.0, metavar="MS",
                        help="Simulated meters answer each read after MS milliseconds. The "
                        "default is 0.")
    parser.add_argument("--out", type=Path, default=Path("out/fleet"), metavar="FOLDER",
                        help="The output folder, made when missing. The default is out/fleet.")
    args = parser.parse_args(argv)
    tls = [args.tls_ca_file, args.tls_cert, args.tls_key]
    if any(tls) and not (all(tls) and args.scheduler):
        parser.error("--tls-ca-file, --tls-cert and --tls-key go together, with --scheduler")
    for option, path in zip(("--tls-ca-file", "--tls-cert", "--tls-key"), tls, strict=True):
        if path and not path.is_file():
            parser.error(f"argument {option}: {path} is not a readable file")
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        args.out = args.out.resolve()  # the workers write to the same path
    except OSError as error:
        parser.error(f"argument --out: cannot create the folder {str(args.out)!r}: "
                     f"{error.strerror}")
    try:
        args.meter_list = read_meters_file(args.meters) if args.meters else None
    except (MetersFileError, OSError) as error:
        parser.error(f"argument --meters: {error}")
    if args.meter_list:
        longest = max(len(str(task.database_path(args.out, m["name"])).encode()) for m in
                      args.meter_list) + len(".wal")
        if longest >= 4096:
            parser.error(f"argument --out: the meters' file paths under {args.out} would be "
                         f"{longest} bytes long; a path takes at most 4095")
    names = ([m["name"] for m in args.meter_list] if args.meter_list
             else simulated_names(args.simulated))
    try:
        out_files.refuse_links(files_in_out(args.out, names))
    except ValueError as error:
        parser.error(f"argument --out: {error}")
    # Without TLS a password would cross to the scheduler and its workers in the pickled task,
    # readable on the wire (the local cluster is always behind TLS).
    with_password = [meter["name"] for meter in args.meter_list or ()
                     if "password" in meter.get("security", {})]
    if args.scheduler and with_password and not args.tls_ca_file:
        parser.error(f"argument --scheduler: meter {with_password[0]} logs in with a password, "
                     "which would reach the scheduler and its workers in clear: give "
                     "--tls-ca-file, --tls-cert and --tls-key (a tls:// scheduler)")
    return args


def files_in_out(out, names):
    """Every file and folder that a run writes in --out, for meters of these names."""
    files = [out / cluster.LOCK_NAME, out / cluster.LOG_NAME, out / "fleet.json",
             out / "fleet.png", *out_files.database_files(out / "fleet.duckdb"), out / "meters"]
    for name in names:
        files += [task.meter_folder(out, name), task.csv_path(out, name),
                  *out_files.database_files(task.database_path(out, name))]
    return files


def simulated_names(count):
    return [f"meter-{index + 1:02d}" for index in range(count)]


def simulated_meters(count, delay_ms, stack):
    """`count` simulated meters on free ports, each with its own pH level between 6.0 and 8.0;
    `stack` stops them on every way out."""
    meters = []
    for index in range(count):
        ph = 6.0 + 2.0 * index / max(1, count - 1)
        endpoint = stack.enter_context(meters_module.simulated_meter(
            ph=ph, delay_ms=delay_ms, prefer_default_port=False))
        meters.append({"name": simulated_names(count)[index], "endpoint": endpoint,
                       "ph_node": meters_module.DEFAULT_PH_NODE,
                       "temperature_node": meters_module.DEFAULT_TEMPERATURE_NODE})
    return meters


def shares(meters, workers):
    """The meters dealt out among the workers, in turn."""
    count = max(1, min(len(meters), len(workers)))
    return [(meters[index::count], workers[index % len(workers)] if workers else None)
            for index in range(count)]


def drop_run_state(queue, event, run_id, dask_scheduler=None):
    """Removes the run's queue, stop event and record of refused meters from the scheduler, run
    there: the scheduler keeps a queue while any handle made of it is open (every task's copy is
    one), so a long-lived scheduler would otherwise keep every run's."""
    queues = dask_scheduler.extensions["queues"]
    while queue in queues.queues:
        queues.release(name=queue)
    events = dask_scheduler.extensions["events"]
    events._events.pop(event, None)
    events._waiter_count.pop(event, None)
    runs = dask_scheduler.task_metadata.get(task.refusals_key(run_id)[0], {})
    runs.pop(run_id, None)
    if not runs:
        dask_scheduler.task_metadata.pop(task.refusals_key(run_id)[0], None)


class Run:
    """What the driver follows of a run: its tasks, the progress they report, and how it ended."""

    def __init__(self, client, meters, args, run_id):
        from distributed import Event, Queue

        self.client, self.meters, self.run_id = client, meters, run_id
        self.queue = Queue(f"fleet-progress-{run_id}", client=client)
        self.stop_event = Event(f"fleet-stop-{run_id}", client=client)
        plan = {"readings": args.readings, "rate": args.rate, "window": WINDOW}
        self.futures = {}
        for index, (group, worker) in enumerate(shares(meters, sorted(client.nthreads()))):
            # Each share starts on a worker of its own; a share whose worker died may go on
            # any other.
            placement = {"workers": [worker], "allow_other_workers": True} if worker else {}
            future = client.submit(task.read_meters, group, plan, str(args.out), run_id,
                                   self.queue, self.stop_event.name,
                                   key=f"fleet-{run_id}-{index}", retries=1, pure=False,
                                   **placement)
            self.futures[future] = group
        self.results, self.counts, self.lost = {}, {m["name"]: 0 for m in meters}, None

    def follow(self, progress, until=None):
        """Waits for the tasks (until `until`, a monotonic time, when given), taking their
        progress and results; a task that raised or whose workers died gives its meters a failed
        status. Raises KeyboardInterrupt from a signal, and the scheduler's errors."""
        from distributed import wait

        pending = [future for future in self.futures if future.key not in self.results]
        while pending and (until is None or time.monotonic() < until):
            with contextlib.suppress(TimeoutError):  # none finished within the interval
                wait(pending, timeout=task.PROGRESS_INTERVAL, return_when="FIRST_COMPLETED")
            for counts in self.queue.get(batch=True):
                self.counts.update(counts)
            for future in [f for f in pending if f.done()]:
                self.results[future.key] = self.finished(future)
                pending.remove(future)
            progress.n = sum(self.counts.values())
            progress.refresh()

    def finished(self, future):
        try:
            results = future.result()
        except Exception as error:  # its workers died twice, or the task itself failed
            reason = f"failed: {type(error).__name__}: {reason_of(error)}"
            return [{"name": m["name"], "status": reason} for m in self.futures[future]]
        for result in results:
            self.counts[result["name"]] = result["count"]
        return results

    def stop(self):
        with contextlib.suppress(Exception):
            self.stop_event.set()

    def close(self):
        with contextlib.suppress(Exception):  # a scheduler that refuses keeps them
            self.client.run_on_scheduler(drop_run_state, self.queue.name, self.stop_event.name,
                                         self.run_id)

    def statuses(self, ended):
        """Each meter's result; a meter whose task gave none has the status `ended`, and the
        count its task last reported."""
        found = {r["name"]: r for results in self.results.values() for r in results}
        return [found.get(m["name"], {"name": m["name"], "status": ended,
                                      "count": self.counts[m["name"]]}) for m in self.meters]


def worker_usage():
    """A worker process's resident memory (bytes) and the CPU time it has used (seconds)."""
    import psutil

    process = psutil.Process()
    cpu = process.cpu_times()
    return {"rss": process.memory_info().rss, "cpu": cpu.user + cpu.system}


def read_fleet(args, run_id, interrupts):
    """Starts what the run needs, reads the fleet, and stops it all again. Returns each meter's
    result, the line that says how the run ended early (None when it did not), and each worker's
    resident memory and CPU time."""
    from tqdm import tqdm

    with contextlib.ExitStack() as stack:
        meters = args.meter_list or simulated_meters(args.simulated, args.delay, stack)
        client = cluster.connect(args, len(meters), stack)
        print(f"reading {args.readings} values from each of {len(meters)} meters on "
              f"{len(client.nthreads())} workers (run {run_id})", flush=True)
        run = Run(client, meters, args, run_id)
        # The bar shows on a terminal only: in a log or a pipe it would be a screenful of updates.
        progress = stack.enter_context(tqdm(total=len(meters) * args.readings, unit="reading",
                                            file=sys.stderr, desc=f"{len(meters)} meters",
                                            mininterval=0.5, disable=None))
        ended = None
        try:
            try:
                run.follow(progress)
            except KeyboardInterrupt:
                interrupts.storing = True
                ended = "interrupted"
                run.stop()
                run.follow(progress, until=time.monotonic() + STOP_GRACE)
        except KeyboardInterrupt:
            raise
        except Exception as error:  # the scheduler is gone
            ended = f"lost the scheduler: {type(error).__name__}: {error}"
        interrupts.storing = True
        statuses = run.statuses("stopped" if ended == "interrupted" else "lost")
        usage = {}
        if ended is None:
            with contextlib.suppress(Exception):
                usage = client.run(worker_usage)
        run.close()
    return statuses, ended, usage


def merge_run(args, run_id, results):
    """Merges the run's CSV lines into fleet.duckdb. Returns None, or the lines that say why the
    merge could not be done here (then the merge SQL is written to a file in --out instead)."""
    statuses = {r["name"]: r["status"] for r in results}
    csvs = {r["name"]: task.csv_path(args.out, r["name"]) for r in results}
    unseen = [r for r in results if r.get("count") and not csvs[r["name"]].is_file()]
    sql = merge.merge_sql(run_id, statuses,
                          {name: path for name, path in csvs.items() if path.is_file()})
    if not unseen:
        merge.merge(args.out / "fleet.duckdb", sql)
        return None
    sql_file = args.out / f"merge-{run_id}.sql"
    out_files.write_file(sql_file, merge.merge_sql(run_id, statuses, csvs).encode())
    return [f"{PROGRAM}: the files of meter {r['name']} are on {r['host']} in "
            f"{task.meter_folder(args.out, r['name'])}, not here" for r in unseen] + [
        f"{PROGRAM}: copy those folders into {args.out / 'meters'} here, then run {sql_file} on "
        f"{args.out / 'fleet.duckdb'} (python -c \"import duckdb; duckdb.connect('"
        f"{args.out / 'fleet.duckdb'}').execute(open('{sql_file}').read())\")"]


def print_meters_table(database, run_id):
    import duckdb

    with duckdb.connect(str(database), read_only=True) as connection:
        rows = connection.execute(
            "SELECT meter, status, readings, mean_ph, min_ph, max_ph FROM meters WHERE run = ? "
            "ORDER BY meter", [run_id]).fetchall()
    width = max(len("meter"), *(len(row[0]) for row in rows))
    print(f"{'meter':<{width}} {'readings':>8} {'mean pH':>8} {'min pH':>8} {'max pH':>8}  status")
    for name, status, count, mean, low, high in rows:
        numbers = "".join(f" {value:8.3f}" if value is not None else f" {'-':>8}"
                          for value in (mean, low, high))
        print(f"{name:<{width}} {count:>8}{numbers}  {status}")


def figures(results):
    """Readings per second over the span in which readings were taken (the cluster's start-up
    and the merge left out)."""
    times = [t for r in results for t in r.get("times", [])]
    seconds = max(times) - min(times) if len(times) > 1 else 0.0
    total = sum(r.get("count", 0) for r in results)
    return {"meters": len(results), "readings": total, "seconds": seconds,
            "readings_per_second": total / seconds if seconds > 0 else 0.0,
            "failed": [r["name"] for r in results if r["status"] != "ok"],
            "statuses": {r["name"]: r["status"] for r in results}}


def problem_lines(results):
    lines = []
    for r in results:
        if r["status"] == "ok":
            continue
        nodes = (f" from {r['ph_node']}: check the node id" if r["status"].startswith(
            ("no data", "partial")) else "")
        lines.append(f"{PROGRAM}: meter {r['name']} {r['status']}{nodes} "
                     f"(after {r.get('count', 0)} readings)")
    return lines


def run_fleet(args, interrupts):
    run_id = new_run_id("fleet")
    started = time.monotonic()
    try:
        results, ended, usage = read_fleet(args, run_id, interrupts)
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted; any readings taken are in {args.out / 'meters'}, not "
              "merged", file=sys.stderr)
        return 130
    except OSError as error:
        print(f"{PROGRAM}: error: cannot reach the cluster: {error}", file=sys.stderr)
        return 1
    try:
        unmerged = merge_run(args, run_id, results)
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted again while merging; the readings taken are in "
              f"{args.out / 'meters'}, not merged", file=sys.stderr)
        return 130
    if unmerged is None:
        print_meters_table(args.out / "fleet.duckdb", run_id)
        plots.plot_meters([(r["name"], r.get("times", []), r.get("means", [])) for r in results],
                          WINDOW, args.out / "fleet.png")
        print(f"\nfleet database: {args.out / 'fleet.duckdb'} (tables meters, readings; run "
              f"{run_id})\nplot:           {args.out / 'fleet.png'}")
    run_figures = {**figures(results), "workers": len(usage),
                   "worker_rss_bytes": sorted(u["rss"] for u in usage.values()),
                   "worker_cpu_seconds": sum(u["cpu"] for u in usage.values())}
    figures_text = (json.dumps(run_figures, indent=2) + "\n").encode()
    out_files.replace_file(args.out / "fleet.json", lambda file: file.write(figures_text))
    print(f"{run_figures['readings']} readings from {run_figures['meters']} meters in "
          f"{run_figures['seconds']:.1f} s: {run_figures['readings_per_second']:.1f} readings per "
          f"second ({time.monotonic() - started:.1f} s in all)")
    for line in (unmerged or []) + problem_lines(results):
        print(line, file=sys.stderr)
    if ended == "interrupted":
        print(f"{PROGRAM}: interrupted; the readings taken are stored and merged", file=sys.stderr)
        return 130
    if ended is not None:
        print(f"{PROGRAM}: error: {ended}; what reached disk is kept and merged", file=sys.stderr)
    return 0 if ended is None and not unmerged and not run_figures["failed"] else 1


def main(argv=None):
    args = parse_args(argv)
    interrupts = Interrupts()
    interrupts.install()
    try:
        with cluster.run_lock(args.out):
            return run_fleet(args, interrupts)
    except cluster.RunLocked as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return 2
