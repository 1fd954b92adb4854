"""`tarnwell-demo`: reads a pH meter through the pipeline, keeps every reading, stores and plots the
run. `tarnwell-demo --help` explains every option."""

import argparse
import contextlib
import math
import os
import subprocess
import sys
import time
from pathlib import Path

from tqdm import tqdm

from tarnwell import meter, out_files, plot, readings, security, store
from tarnwell.options import ArgumentParser, positive_int, reading_rate, window_size

DESCRIPTION = """\
Reads pH and temperature from an OPC UA meter, once per reading, through the pipeline
opcua_ph_source -> fifo_window_buffer -> average -> csv_sink. Each reading appends one line to
readings.csv in the output folder as it is taken: the run id, the time (ISO 8601, UTC), pH,
temperature, and the mean of the latest readings with its standard error. After the last reading
the run is stored in demo.duckdb (the run's own tables, and the table readings that holds every
run), a summary per block of ten readings is derived from it with SQL and printed, and then the
readings are plotted in ph.png.

Without --endpoint a simulated meter is started on 127.0.0.1 and stopped when the run ends. On a
terminal, a progress bar on stderr shows the readings per second and the time left. If a
reading fails part-way (the meter goes away), or the run is stopped with Ctrl-C or SIGTERM, the
readings taken so far are still stored and plotted, and the run ends with one line saying why
and a non-zero exit status (130 when stopped). Once readings were taken, one Ctrl-C at any
moment still has them stored; a second Ctrl-C while they are stored gives up storing them; the
CSV file keeps every reading either way. A run whose pH readings all came back NaN (most often a
node id the meter does not have) ends with exit status 1."""

DATABASE = "demo.duckdb"


def parse_args(argv=None):
    parser = ArgumentParser(prog="tarnwell-demo", description=DESCRIPTION,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument(
        "--readings", type=positive_int, default=120, metavar="N",
        help="How many readings to take. The default is 120.")
    parser.add_argument(
        "--rate", type=reading_rate, default=10.0, metavar="PER_SECOND",
        help="How many readings to take per second; a meter that answers slowly makes the run "
        "slower. The default is 10.")
    parser.add_argument(
        "--window", type=window_size, default=10, metavar="N",
        help="How many of the latest readings the windowed mean and its standard error cover. "
        "The default is 10.")
    parser.add_argument(
        "--out", type=Path, default=Path("out"), metavar="FOLDER",
        help="The folder for readings.csv, demo.duckdb and ph.png; it is created when missing. "
        "Later runs append to the CSV file and the readings table, add their own tables to the "
        "database and replace the plot. The default is out.")
    parser.add_argument(
        "--endpoint", metavar="URL",
        help="The OPC UA endpoint of a running meter, such as "
        "opc.tcp://meter.example:4840/meter. Without it, a simulated meter is started on "
        f"127.0.0.1 (port {meter.DEFAULT_PORT} when it is free) and stopped when the run ends.")
    parser.add_argument(
        "--ph-node", default=meter.DEFAULT_PH_NODE, metavar="NODE_ID",
        help="The node id of the meter's pH variable, in OPC UA text form. The default, "
        f"{meter.DEFAULT_PH_NODE}, is the simulated meter's.")
    parser.add_argument(
        "--temperature-node", default=meter.DEFAULT_TEMPERATURE_NODE, metavar="NODE_ID",
        help="The node id of the meter's temperature variable, in OPC UA text form. The "
        f"default, {meter.DEFAULT_TEMPERATURE_NODE}, is the simulated meter's.")
    parser.add_argument(
        "--secure", action="store_true",
        help="Without --endpoint: start the simulated meter secured (SignAndEncrypt, "
        "Basic256Sha256, a user name) on a free port, with its certificates and trust folders "
        "under OUT/pki, made by tarnwell-opcua on first use.")
    security.add_options(parser)
    settings = parser.parse_args(argv)
    settings.security_keys = {}
    if settings.secure and settings.endpoint:
        parser.error("argument --secure: secures the simulated meter only; for a meter at "
                     "--endpoint give its security options")
    if settings.secure and any(getattr(settings, name) is not None for name in security.SETTINGS):
        parser.error("argument --secure: the simulated meter's security is its own; give no "
                     "other security option")
    try:
        settings.security_keys = security.options_keys(settings)
    except (ValueError, TypeError) as error:
        parser.error(f"argument {error}")
    # Checked before the meter is started, so that a bad folder costs no readings.
    try:
        settings.out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        parser.error(f"argument --out: cannot create the folder {str(settings.out)!r}: "
                     f"{error.strerror}")
    if not os.access(settings.out, os.W_OK | os.X_OK):
        parser.error(f"argument --out: the folder {str(settings.out)!r} is not writable")
    try:
        out_files.refuse_links(files_in_out(settings))
        readings.refuse_other_columns(settings.out / readings.CSV_NAME)
    except (ValueError, OSError) as error:
        parser.error(f"argument --out: {error}")
    return settings


def files_in_out(settings):
    """Every file and folder that the run writes in --out."""
    out = settings.out
    files = [out / readings.CSV_NAME, out / "ph.png", *out_files.database_files(out / DATABASE)]
    return files + (security.simulated_pki_folders(out / "pki") if settings.secure else [])


def warn_about_nan(settings, endpoint, index, reading):
    """One line naming the nodes that gave no number: most often a node id the meter lacks."""
    nodes = [node for node, value in ((settings.ph_node, reading["pH"]),
                                      (settings.temperature_node, reading["temperature"]))
             if math.isnan(value)]
    tqdm.write(
        f"warning: reading {index + 1} came back NaN from {' and '.join(nodes)}: check that "
        f"{endpoint} has these node ids and that they hold a number (--ph-node, "
        f"--temperature-node)",
        file=sys.stderr)


def read_meter(settings, endpoint, csv_path, run_id, interrupts):
    """Takes the readings at the chosen rate. Returns them (a list of dicts), the time the loop
    took and the error that ended it early (None when every reading was taken). The list holds
    exactly the readings whose line reached the CSV file. From the moment the loop ends, by any
    way, `interrupts` only counts a first signal."""
    taken, in_flight, failure, warned = [], {}, None, False
    reading_settings = readings.reading_payload(endpoint, settings.ph_node,
                                                settings.temperature_node, settings.window, "ph")
    reading_settings.update(settings.security_keys)
    interval = 1.0 / settings.rate
    # Progress goes to a terminal only (disable=None), so that logs and pipes get plain lines.
    progress = tqdm(total=settings.readings, unit="reading", file=sys.stderr, disable=None,
                    dynamic_ncols=True)
    started = next_due = time.monotonic()
    try:
        with progress:
            for index in range(settings.readings):
                try:
                    reading = readings.take_reading(reading_settings, csv_path, run_id, in_flight)
                except (RuntimeError, OSError, ValueError, TypeError) as error:
                    # The op's note says why (nothing listens, a refused password, ...).
                    failure = (f"reading {index + 1} of {settings.readings} failed: "
                               f"{readings.reason_of(error)}")
                    break
                taken.append(reading)
                nan = math.isnan(reading["pH"]) or math.isnan(reading["temperature"])
                if nan and not warned:
                    warn_about_nan(settings, endpoint, index, reading)
                    warned = True
                progress.set_postfix_str(f"pH {reading['pH']:.3f}, mean {reading['mean']:.3f} "
                                         f"± {reading['se']:.3f}", refresh=False)
                progress.update(1)
                next_due += interval
                time.sleep(max(0.0, next_due - time.monotonic()))
        interrupts.storing = True
    except KeyboardInterrupt:
        interrupts.storing = True
        if (late := readings.written_in_flight(in_flight, taken)) is not None:
            taken.append(late)
    return taken, time.monotonic() - started, failure


def print_summary_table(database, table):
    import duckdb

    with duckdb.connect(str(database), read_only=True) as connection:
        rows = connection.execute(f"SELECT * FROM {table} ORDER BY block").fetchall()
    print(f"\n{'block':>5} {'readings':>8} {'mean pH':>8} {'min pH':>8} {'max pH':>8}")
    for block, count, mean, low, high in rows:
        print(f"{block:>5} {count:>8} {mean:8.3f} {low:8.3f} {high:8.3f}")


def store_results(settings, taken, csv_path, run_id, duration):
    """Stores and summarises what was read; prints where it went. Returns a short text naming
    the places, for an error line, and the closing line of figures."""
    database = settings.out / DATABASE
    blocks = store.store_run(taken, csv_path, database, run_id)
    print_summary_table(database, blocks)
    valid = [r["pH"] for r in taken if not math.isnan(r["pH"])]
    mean_ph = sum(valid) / len(valid) if valid else float("nan")
    print(f"\nreadings (CSV):           {csv_path}")
    print(f"DuckDB database:          {database} (run {run_id}: tables readings and {blocks})",
          flush=True)
    figures = (f"{len(taken)} readings, mean pH {mean_ph:.3f}, {duration:.1f} s, "
               f"{len(taken) / duration:.1f} readings per second")
    return f"{csv_path}, {database} (run {run_id})", figures


def nan_verdict(settings, taken):
    """None when every pH reading is a number; else a warning (some NaN) or, when none is, the
    error that ends the run with exit status 1."""
    ph_nan, temperature_nan = readings.nan_counts(taken)
    if ph_nan == len(taken):
        return "error", (f"no data: all {len(taken)} pH readings came back NaN from "
                         f"{settings.ph_node}")
    if ph_nan or temperature_nan:
        counts = [f"{count} of {len(taken)} readings of {node}" for count, node in
                  ((ph_nan, settings.ph_node), (temperature_nan, settings.temperature_node))
                  if count]
        return "warning", f"{' and '.join(counts)} came back NaN"
    return None


@contextlib.contextmanager
def secured_simulated_meter(settings):
    """The simulated meter over SignAndEncrypt with a user name and a password made for this
    run; the op's keys for it go into settings.security_keys."""
    pki = settings.out / "pki"
    try:
        keys, options, made = security.simulated_pki(pki)
    except (RuntimeError, OSError, subprocess.SubprocessError) as error:
        raise SystemExit(
            f"tarnwell-demo: error: cannot make the certificates in {pki}: {error}") from None
    if made:
        print(f"made the certificates and trust folders of the secured simulated meter in {pki}",
              flush=True)
    password = security.new_password()
    environment = {**os.environ, security.SIMULATOR_PASSWORD_VARIABLE: password}
    settings.security_keys = {**keys, "username": security.SIMULATOR_USER, "password": password}
    options += ["--user-password-env",
                f"{security.SIMULATOR_USER}:{security.SIMULATOR_PASSWORD_VARIABLE}"]
    # A free port: the default one stays for the open simulated meter that clients expect there.
    with meter.simulated_meter(options=options, environment=environment,
                               prefer_default_port=False) as endpoint:
        yield endpoint


def main(argv=None):
    settings = parse_args(argv)
    program = "tarnwell-demo"
    # Ctrl-C and SIGTERM end the readings; the meter is stopped and the readings are kept.
    interrupts = readings.Interrupts()
    interrupts.install()
    csv_path, plot_path = settings.out / readings.CSV_NAME, settings.out / "ph.png"
    run_id = readings.new_run_id("demo")
    try:
        with contextlib.ExitStack() as stack:
            if settings.endpoint:
                endpoint = settings.endpoint
            elif settings.secure:
                endpoint = stack.enter_context(secured_simulated_meter(settings))
            else:
                endpoint = stack.enter_context(meter.simulated_meter())
            secured = (f" over {settings.security_keys['securityMode']}"
                       if settings.security_keys.get("securityMode", "None") != "None" else "")
            print(f"reading {settings.readings} values from {endpoint}{secured} at "
                  f"{settings.rate:g} per second (run {run_id})", flush=True)
            taken, duration, failure = read_meter(settings, endpoint, csv_path, run_id,
                                                  interrupts)
    except KeyboardInterrupt:
        # Before the readings ended, or a second signal while the meter was stopped.
        print(f"{program}: interrupted; any readings taken are in {csv_path} only",
              file=sys.stderr)
        return 130
    if not taken:
        message = "interrupted" if interrupts.count else f"error: {failure}"
        print(f"{program}: {message}; no readings were taken", file=sys.stderr)
        return 130 if interrupts.count else 1
    # The readings are stored first: a plot that fails, or a first signal meanwhile, keeps them.
    try:
        places, figures = store_results(settings, taken, csv_path, run_id, duration)
    except KeyboardInterrupt:
        print(f"{program}: interrupted again while the {len(taken)} readings were stored; "
              f"storing was given up, all of them are in {csv_path}", file=sys.stderr)
        return 130
    except (RuntimeError, OSError, ValueError) as error:
        # Such as a database file that another process holds open.
        read = f"{failure}; " if failure else ""
        print(f"{program}: error: {read}the {len(taken)} readings could not be stored: {error}",
              file=sys.stderr)
        return 1
    try:
        plot.plot_readings(taken, settings.window, f"pH at {endpoint}", plot_path)
        print(f"plot:                     {plot_path}")
        print(figures)
    except KeyboardInterrupt:
        print(f"{program}: interrupted again while the plot was drawn; the {len(taken)} readings "
              f"taken are in {places}", file=sys.stderr)
        return 130
    except Exception as error:  # matplotlib's own errors as well as the file system's
        read = f"{failure}; " if failure else ""
        print(f"{program}: error: {read}the plot could not be written to {plot_path}: {error}; "
              f"the {len(taken)} readings taken are in {places}", file=sys.stderr)
        return 1
    places = f"{places} and {plot_path}"
    verdict = nan_verdict(settings, taken)
    if verdict is not None and verdict[0] == "warning":
        print(f"{program}: warning: {verdict[1]}", file=sys.stderr)
    if interrupts.count:
        failure = f"interrupted after {len(taken)} of {settings.readings} readings"
    elif failure is None and verdict is not None and verdict[0] == "error":
        failure = verdict[1]
    if failure is None:
        return 0
    print(f"{program}: {'' if interrupts.count else 'error: '}{failure}; the {len(taken)} readings "
          f"taken are in {places}", file=sys.stderr)
    return 130 if interrupts.count else 1


if __name__ == "__main__":
    sys.exit(main())
