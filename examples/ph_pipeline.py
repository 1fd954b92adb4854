"""The main job: read a pH meter over OPC UA, keep a sliding window, average it, append the
statistics to a CSV file, then checkpoint the run into DuckDB, summarise it with SQL, and plot.

Copy this file to start a pipeline of your own: it uses only the corrivan host (`corrivan.run`,
`corrivan.call`) and the payload keys of each op, explained where they are set.

    python examples/ph_pipeline.py --readings 120 --rate 10 --out out
    python examples/ph_pipeline.py --endpoint opc.tcp://meter.example:4840/meter \\
        --ph-node "ns=3;s=Probe1.pH" --temperature-node "ns=3;s=Probe1.Temperature"
"""

import argparse
import contextlib
import datetime
import importlib.util
import math
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from tqdm import tqdm

import _dornick  # noqa: F401  registers "duckdb_checkpoint_cpp" and "duckdb_sql_cpp"
import _kelvara  # noqa: F401  registers "fifo_window_buffer", "average" and "csv_sink"
import _velmora  # noqa: F401  registers "opcua_ph_source"
import corrivan

DEFAULT_PORT = 4840
ENDPOINT_PATH = "/DezedarIzIvovod"
# The simulated meter's nodes; a real meter names its own (see its manual or an OPC UA browser).
DEFAULT_PH_NODE = "ns=2;s=RivevorOrAdori01.pH"
DEFAULT_TEMPERATURE_NODE = "ns=2;s=RivevorOrAdori01.temperature"
READING_OPS = ["opcua_ph_source", "fifo_window_buffer", "average", "csv_sink"]

DESCRIPTION = """\
Reads pH and temperature from an OPC UA meter, once per reading, through the pipeline
opcua_ph_source -> fifo_window_buffer -> average -> csv_sink. Each reading appends one line of
window statistics (the mean of the latest readings and its standard error) to ph.csv in the
output folder. After the last reading the run is stored in demo.duckdb, a summary per block of
ten readings is derived from it with SQL and printed, and then the readings are plotted in
ph.png.

Without --endpoint a simulated meter is started on 127.0.0.1 and stopped when the run ends. On a
terminal, a progress bar on stderr shows the readings per second and the time left. If a
reading fails part-way (the meter goes away), or the run is stopped with Ctrl-C or SIGTERM, the
readings taken so far are still stored and plotted, and the run ends with one line saying why
and a non-zero exit status (130 when stopped). Once readings were taken, one Ctrl-C at any
moment still has them stored; a second Ctrl-C while they are stored gives up storing them; the
CSV file keeps every reading either way."""


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser, reporting a bad argument on one line; --help shows the usage."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive whole number, not {text!r}")
    return value


def window_size(text):
    value = positive_int(text)
    if value >= 2**63:  # the window op takes a 64-bit size
        raise argparse.ArgumentTypeError(f"must be less than 2**63, not {text!r}")
    return value


def positive_number(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number, not {text!r}")
    return value


# The longest pause between two readings that the clock's waits take.
SLOWEST_RATE = 1.0 / threading.TIMEOUT_MAX


def reading_rate(text):
    value = positive_number(text)
    if value < SLOWEST_RATE:
        raise argparse.ArgumentTypeError(
            f"must be at least {SLOWEST_RATE:.3g} (one reading in {threading.TIMEOUT_MAX:.3g} s), "
            f"not {text!r}")
    return value


def parse_args(argv=None):
    parser = ArgumentParser(
        description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--readings", type=positive_int, default=120, metavar="N",
        help="How many readings to take. The default is 120.",
    )
    parser.add_argument(
        "--rate", type=reading_rate, default=10.0, metavar="PER_SECOND",
        help="How many readings to take per second; a meter that answers slowly makes the run "
        "slower. The default is 10.",
    )
    parser.add_argument(
        "--window", type=window_size, default=10, metavar="N",
        help="How many of the latest readings the windowed mean and its standard error cover. "
        "The default is 10.",
    )
    parser.add_argument(
        "--out", type=Path, default=Path("out"), metavar="FOLDER",
        help="The folder for ph.csv, demo.duckdb and ph.png; it is created when missing. Later "
        "runs append to the CSV file, add their own tables to the database and replace the "
        "plot. The default is out.",
    )
    parser.add_argument(
        "--endpoint", metavar="URL",
        help="The OPC UA endpoint of a running meter, such as "
        "opc.tcp://meter.example:4840/meter. Without it, a simulated meter is started on "
        "127.0.0.1 (port 4840 when it is free) and stopped when the run ends.",
    )
    parser.add_argument(
        "--ph-node", default=DEFAULT_PH_NODE, metavar="NODE_ID",
        help="The node id of the meter's pH variable, in OPC UA text form. The default, "
        f"{DEFAULT_PH_NODE}, is the simulated meter's.",
    )
    parser.add_argument(
        "--temperature-node", default=DEFAULT_TEMPERATURE_NODE, metavar="NODE_ID",
        help="The node id of the meter's temperature variable, in OPC UA text form. The "
        f"default, {DEFAULT_TEMPERATURE_NODE}, is the simulated meter's.",
    )
    settings = parser.parse_args(argv)
    # Checked before the meter is started, so that a bad folder costs no readings.
    try:
        settings.out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        parser.error(f"argument --out: cannot create the folder {str(settings.out)!r}: "
                     f"{error.strerror}")
    if not os.access(settings.out, os.W_OK | os.X_OK):
        parser.error(f"argument --out: the folder {str(settings.out)!r} is not writable")
    return settings


class Interrupts:
    """Ctrl-C and SIGTERM. While readings are taken, the first one stops the readings
    (KeyboardInterrupt); once they are being stored it is only counted, so that they are stored
    whole; a second one always raises, giving up what is under way."""

    def __init__(self):
        self.count = 0
        self.storing = False

    def install(self):
        # A job started in the background without job control inherits SIGINT ignored: kept so.
        if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            signal.signal(signal.SIGINT, self.handle)
        signal.signal(signal.SIGTERM, self.handle)

    def handle(self, signum, frame):
        self.count += 1
        if not self.storing or self.count > 1:
            raise KeyboardInterrupt


def port_is_free(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def simulated_meter():
    """Starts the simulated pH meter (on the default port when it is free) and stops it on every
    way out. Yields its endpoint."""
    if importlib.util.find_spec("ph_meter_sim") is None:
        raise SystemExit("ph_meter_sim is not installed: run `make build` first")
    port = DEFAULT_PORT if port_is_free(DEFAULT_PORT) else free_port()
    meter = subprocess.Popen(
        [sys.executable, "-m", "ph_meter_sim", "--port", str(port)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    try:
        line = meter.stdout.readline()  # the meter says where it listens once it does
        if not line:
            raise SystemExit(f"the simulated pH meter did not start (exit code {meter.wait(5)})")
        yield f"opc.tcp://127.0.0.1:{port}{ENDPOINT_PATH}"
    finally:
        meter.terminate()
        try:
            meter.wait(timeout=5)
        except subprocess.TimeoutExpired:
            meter.kill()
            meter.wait()
        meter.stdout.close()


def warn_about_nan(settings, endpoint, index, sample):
    """One line naming the nodes that gave no number: most often a node id the meter lacks."""
    nodes = [node for node, value in ((settings.ph_node, sample["pH"]),
                                      (settings.temperature_node, sample["temperature"]))
             if math.isnan(value)]
    tqdm.write(
        f"warning: reading {index + 1} came back NaN from {' and '.join(nodes)}: check that "
        f"{endpoint} has these node ids and that they hold a number (--ph-node, "
        f"--temperature-node)",
        file=sys.stderr,
    )


HISTORY_KEYS = ("seconds", "ph", "temperature", "mean", "se")


def reading_row(seconds, payload):
    """One reading as the history keeps it, from a payload that went through every op, and the
    payload's id, to tell whether an interrupted reading was kept."""
    sample = payload["opcua_sample"]
    return (seconds, sample["pH"], sample["temperature"], payload["mean"], payload["se"],
            id(payload))


def read_meter(settings, endpoint, csv_path, interrupts):
    """Runs the pipeline once per reading, each on a fresh payload, at the chosen rate.

    Returns what was read (seconds since the first reading, pH, temperature, window mean and
    standard error, one list each), the time the loop took, the error that ended it early (None
    when every reading was taken) and whether Ctrl-C or SIGTERM ended it. The history holds
    exactly the readings whose line reached the CSV file. From the moment the loop ends, by any
    way, `interrupts` only counts a first signal."""
    rows = []  # a tuple per reading, added in one step: an interrupt never leaves half of one
    failure = None
    interrupted = False
    payload = None
    warned = False
    interval = 1.0 / settings.rate
    # Progress goes to a terminal only (disable=None), so that logs and pipes get plain lines.
    progress = tqdm(total=settings.readings, unit="reading", file=sys.stderr, disable=None,
                    dynamic_ncols=True)
    started = time.monotonic()
    next_due = started
    try:
        with progress:
            for index in range(settings.readings):
                payload = {
                    "endpoint": endpoint,  # where "opcua_ph_source" connects ...
                    "phNode": settings.ph_node,  # ... and the two nodes it reads; it appends
                    "temperatureNode": settings.temperature_node,  # the pH to "values"
                    "windowSize": settings.window,  # "fifo_window_buffer" keeps the latest
                    "fifoId": "ph",  # readings in the window "ph", which lives with this process
                    "averageMethod": "arithmetic",  # "average" reduces "window" to "mean", "se"
                    "csvPath": str(csv_path),  # "csv_sink" appends the "stats" row to this file
                }
                seconds = time.monotonic() - started
                try:
                    corrivan.run(READING_OPS, payload)
                except (RuntimeError, OSError) as error:
                    failure = f"reading {index + 1} of {settings.readings} failed: {error}"
                    break
                rows.append(reading_row(seconds, payload))
                sample = payload["opcua_sample"]
                if not warned and (math.isnan(sample["pH"]) or math.isnan(sample["temperature"])):
                    warn_about_nan(settings, endpoint, index, sample)
                    warned = True
                progress.set_postfix_str(
                    f"pH {sample['pH']:.3f}, mean {payload['mean']:.3f} ± {payload['se']:.3f}",
                    refresh=False)
                progress.update(1)
                next_due += interval
                time.sleep(max(0.0, next_due - time.monotonic()))
        interrupts.storing = True
    except KeyboardInterrupt:
        interrupts.storing = True
        interrupted = True
        # "csv_sink" sets "status" once the line is in the file: a reading interrupted after that
        # counts, so that the stored run and the CSV file hold the same readings. The payload in
        # hand is the last one kept, or a newer one (made while the last one was alive, so its
        # id differs).
        if (payload is not None and "status" in payload
                and (not rows or rows[-1][-1] != id(payload))):
            rows.append(reading_row(seconds, payload))
    history = {key: [row[column] for row in rows] for column, key in enumerate(HISTORY_KEYS)}
    return history, time.monotonic() - started, failure, interrupted


def checkpoint_and_summarise(readings, database):
    """Stores the readings as a run in DuckDB and derives a summary table per block of ten."""
    run_id = "demo-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S-%f")
    payload = corrivan.call(
        "duckdb_checkpoint_cpp",
        {
            "run_id": run_id,  # names the data table (sanitised) and the state row
            "step": "ph",  # the step within the run
            "duckdb_path": str(database),
            "values": readings,  # one row per reading: (idx, value, sample_id)
        },
    )
    # "duckdb_sql_cpp" fills in {in_table} (the payload's "data_table") and {out_table}, runs the
    # SQL, and points "data_table" at the new table.
    payload["out_table"] = payload["data_table"] + "_blocks"
    payload["sql"] = (
        "CREATE TABLE {out_table} AS "
        "SELECT idx // 10 AS block, count(*) AS readings, avg(value) AS mean_ph, "
        "min(value) AS min_ph, max(value) AS max_ph FROM {in_table} GROUP BY block ORDER BY block"
    )
    corrivan.call("duckdb_sql_cpp", payload)
    return run_id, payload["data_table"]


def print_summary_table(database, table):
    import duckdb

    with duckdb.connect(str(database), read_only=True) as connection:
        rows = connection.execute(f"SELECT * FROM {table} ORDER BY block").fetchall()
    print(f"\n{'block':>5} {'readings':>8} {'mean pH':>8} {'min pH':>8} {'max pH':>8}")
    for block, count, mean, low, high in rows:
        print(f"{block:>5} {count:>8} {mean:8.3f} {low:8.3f} {high:8.3f}")


def plot(history, window, endpoint, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    seconds = history["seconds"]
    low = [m - s for m, s in zip(history["mean"], history["se"], strict=True)]
    high = [m + s for m, s in zip(history["mean"], history["se"], strict=True)]
    figure, axes = plt.subplots(figsize=(8, 4), dpi=100)
    axes.plot(seconds, history["ph"], ".", color="tab:gray", markersize=4, label="pH reading")
    axes.plot(seconds, history["mean"], color="tab:blue", label=f"window mean (last {window})")
    axes.fill_between(seconds, low, high, color="tab:blue", alpha=0.25, label="± standard error")
    axes.set_xlabel("time since the first reading (s)")
    axes.set_ylabel("pH")
    axes.set_title(f"pH at {endpoint}")
    axes.legend(loc="best")
    axes.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def store_results(settings, history, duration):
    """Stores and summarises what was read; prints where it went. Returns a short text naming
    the places, for an error line, and the closing line of figures."""
    csv_path, database = settings.out / "ph.csv", settings.out / "demo.duckdb"
    count = len(history["ph"])
    run_id, summary_table = checkpoint_and_summarise(history["ph"], database)
    print_summary_table(database, summary_table)
    valid = [ph for ph in history["ph"] if not math.isnan(ph)]
    mean_ph = sum(valid) / len(valid) if valid else float("nan")
    print(f"\nCSV of window statistics: {csv_path}")
    print(f"DuckDB database:          {database} (run {run_id}, table {summary_table})",
          flush=True)
    figures = (f"{count} readings, mean pH {mean_ph:.3f}, {duration:.1f} s, "
               f"{count / duration:.1f} readings per second")
    return f"{csv_path}, {database} (run {run_id})", figures


def main(argv=None):
    settings = parse_args(argv)
    program = Path(sys.argv[0]).name
    # Ctrl-C and SIGTERM end the readings; the meter is stopped and the readings are kept.
    interrupts = Interrupts()
    interrupts.install()
    csv_path, plot_path = settings.out / "ph.csv", settings.out / "ph.png"
    reading = None
    try:
        with contextlib.ExitStack() as stack:
            endpoint = settings.endpoint or stack.enter_context(simulated_meter())
            print(f"reading {settings.readings} values from {endpoint} at {settings.rate:g} per "
                  "second", flush=True)
            reading = read_meter(settings, endpoint, csv_path, interrupts)
    except KeyboardInterrupt:
        # Before the readings ended, or a second signal while the meter was stopped.
        print(f"{program}: interrupted; any readings taken are in {csv_path} only",
              file=sys.stderr)
        return 130
    history, duration, failure, _ = reading
    count = len(history["ph"])
    if not count:
        message = "interrupted" if interrupts.count else f"error: {failure}"
        print(f"{program}: {message}; no readings were taken", file=sys.stderr)
        return 130 if interrupts.count else 1
    # The readings are stored first: a plot that fails, or a first signal meanwhile, keeps them.
    try:
        places, figures = store_results(settings, history, duration)
    except KeyboardInterrupt:
        print(f"{program}: interrupted again while the {count} readings were stored; storing "
              f"was given up, all of them are in {csv_path}", file=sys.stderr)
        return 130
    except (RuntimeError, OSError) as error:
        # Such as a database file that another process holds open.
        read = f"{failure}; " if failure else ""
        print(f"{program}: error: {read}the {count} readings could not be stored: {error}",
              file=sys.stderr)
        return 1
    try:
        plot(history, settings.window, endpoint, plot_path)
        print(f"plot:                     {plot_path}")
        print(figures)
    except KeyboardInterrupt:
        print(f"{program}: interrupted again while the plot was drawn; the {count} readings "
              f"taken are in {places}", file=sys.stderr)
        return 130
    except Exception as error:  # matplotlib's own errors as well as the file system's
        read = f"{failure}; " if failure else ""
        print(f"{program}: error: {read}the plot could not be written to {plot_path}: {error}; "
              f"the {count} readings taken are in {places}", file=sys.stderr)
        return 1
    places = f"{places} and {plot_path}"
    if interrupts.count:
        failure = f"interrupted after {count} of {settings.readings} readings"
    if failure is None:
        return 0
    print(f"{program}: {'' if interrupts.count else 'error: '}{failure}; the {count} readings "
          f"taken are in {places}", file=sys.stderr)
    return 130 if interrupts.count else 1


if __name__ == "__main__":
    sys.exit(main())
