"""The demo command, end to end against the simulated meter: CSV, DuckDB and plot."""

import csv
import datetime
import math
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import pytest

from testkit.opcua_servers import free_port, running_server, start_server

DEMO = [sys.executable, "-m", "tarnwell.demo"]
READINGS = 6
WINDOW = 3
COLUMNS = ["run_id", "time", "pH", "temperature", "mean", "se"]


def run_driver(out, endpoint, *options):
    return subprocess.run(
        [*DEMO, "--readings", str(READINGS), "--rate", "100",
         "--window", str(WINDOW), "--out", str(out), "--endpoint", endpoint, *options],
        capture_output=True,
        text=True,
        timeout=120,
    )


def csv_rows(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


def stored_runs(database):
    """Each run's readings in the order of the runs, read after the driver has exited."""
    with duckdb.connect(str(database), read_only=True) as connection:
        tables = connection.execute(
            "SELECT data_table FROM pipeline_state ORDER BY run_id").fetchall()
        return [[value for (value,) in connection.execute(
            f"SELECT value FROM {table} ORDER BY idx").fetchall()] for (table,) in tables]


@pytest.fixture(scope="module")
def two_runs(tmp_path_factory):
    """The driver run twice into one output folder; returns the folder and both results."""
    out = tmp_path_factory.mktemp("demo") / "out"
    with running_server("ph_meter_sim") as meter:
        results = [run_driver(out, meter.endpoint) for _ in range(2)]
    for result in results:
        assert result.returncode == 0, result.stderr
    return out, results


def test_csv_has_one_header_and_a_whole_reading_per_line(two_runs):
    out, _ = two_runs
    rows = csv_rows(out / "readings.csv")
    assert rows[0] == COLUMNS
    assert len(rows) == 1 + 2 * READINGS
    runs = [row[0] for row in rows[1:]]
    assert len(set(runs)) == 2 and runs == sorted(runs)  # each run's lines together, in order
    stored = [value for run in stored_runs(out / "demo.duckdb") for value in run]
    for (_, time_text, ph, temperature, mean, se), value in zip(rows[1:], stored, strict=True):
        taken = datetime.datetime.fromisoformat(time_text)
        assert taken.utcoffset() == datetime.timedelta(0)
        assert float(ph) == value and 20.0 < float(temperature) < 30.0
        assert 6.0 < float(mean) < 8.0 and float(se) >= 0.0


def test_window_option_sets_how_many_readings_each_mean_covers(two_runs):
    out, _ = two_runs
    means = [float(row[4]) for row in csv_rows(out / "readings.csv")[1:]]
    expected = []
    for readings in stored_runs(out / "demo.duckdb"):  # each run starts its own window
        expected += [readings[max(0, i + 1 - WINDOW):i + 1] for i in range(len(readings))]
    assert means == [pytest.approx(sum(window) / len(window), abs=1e-12) for window in expected]


def test_readings_table_holds_every_run_as_its_csv_lines(two_runs):
    out, _ = two_runs
    lines = csv_rows(out / "readings.csv")[1:]
    with duckdb.connect(str(out / "demo.duckdb"), read_only=True) as connection:
        table = connection.execute(
            'SELECT run, strftime("time", \'%Y-%m-%dT%H:%M:%S.%g+00:00\'), ph, temperature, mean, '
            'se FROM readings ORDER BY run, "time"').fetchall()
    assert [list(map(str, row)) for row in table] == [
        [run, time_text, str(float(ph)), str(float(temperature)), str(float(mean)),
         str(float(se))] for run, time_text, ph, temperature, mean, se in lines]


def test_database_holds_each_run_its_state_row_and_its_summary(two_runs):
    out, _ = two_runs
    with duckdb.connect(str(out / "demo.duckdb"), read_only=True) as connection:
        states = connection.execute(
            "SELECT run_id, step, data_table FROM pipeline_state ORDER BY run_id").fetchall()
        assert len(states) == 2 and states[0][0] != states[1][0]
        for _, step, table in states:
            assert step == "ph"
            rows = connection.execute(f"SELECT idx, value FROM {table} ORDER BY idx").fetchall()
            assert [idx for idx, _ in rows] == list(range(READINGS))
            assert all(6.0 < value < 8.0 for _, value in rows)
            blocks = connection.execute(f"SELECT block, readings FROM {table}_blocks").fetchall()
            assert blocks == [(0, READINGS)]


def test_plot_is_a_png(two_runs):
    out, _ = two_runs
    assert (out / "ph.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_summary_line_reports_the_readings(two_runs):
    _, results = two_runs
    last_line = results[-1].stdout.strip().splitlines()[-1]
    assert last_line.startswith(f"{READINGS} readings, mean pH ")
    mean = float(last_line.split("mean pH ")[1].split(",")[0])
    assert not math.isnan(mean) and 6.0 < mean < 8.0


def test_normal_run_writes_nothing_on_stderr(two_runs):
    _, results = two_runs
    assert [result.stderr for result in results] == ["", ""]


@pytest.mark.aarch64
def test_installed_command_starts_its_meter_and_stores_a_few_readings(tmp_path):
    """The console script that pip installed, as a user runs it, with its own simulated meter."""
    command = Path(sys.executable).with_name("tarnwell-demo")
    result = subprocess.run([command, "--readings", "3", "--rate", "50", "--out", tmp_path],
                            capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stderr) == (0, "")
    rows = csv_rows(tmp_path / "readings.csv")
    assert rows[0] == COLUMNS and len(rows) == 4
    assert stored_runs(tmp_path / "demo.duckdb") == [[float(row[2]) for row in rows[1:]]]
    assert (tmp_path / "ph.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_help_explains_every_option_in_full_sentences():
    result = subprocess.run([*DEMO, "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    description, options = result.stdout.split("\noptions:\n")
    options, secured = options.split("\na secured meter:\n")
    assert " ".join(description.split()).endswith(
        "A run whose pH readings all came back NaN (most often a node id the meter does not have) "
        "ends with exit status 1.")
    # Each option starts on a line of its own; its help may go on over further lines.
    for section, names in ((options, {"-h", "--readings", "--rate", "--window", "--out",
                                      "--endpoint", "--ph-node", "--temperature-node",
                                      "--secure"}),
                           (secured.split("\n\n", 1)[1],
                            {"--security-mode", "--security-policy", "--certificate",
                             "--private-key", "--trust-list", "--username", "--password-env",
                             "--user-certificate", "--user-private-key"})):
        blocks = [" ".join(block.split()) for block in re.split(r"\n  (?=-)", section)]
        helps = {block.split()[0].rstrip(","): block for block in blocks}
        assert set(helps) == names
        for name, block in helps.items():
            assert name == "-h" or block.endswith("."), block


@pytest.mark.parametrize(
    "options, status, message",
    [
        # The op's note says why, with or without security options.
        ([], 1, "error: reading 1 of 6 failed: opcua_ph_source_op: connect failed for endpoint "
                "{endpoint}; OPC UA status BadConnectionRejected: nothing listens there; check "
                "the host and port, and that the server runs; no readings were taken"),
        (["--readings", "0"], 2,
         "error: argument --readings: must be a positive whole number, not '0' (see --help)"),
        (["--readings", "many"], 2,
         "error: argument --readings: must be a positive whole number, not 'many' (see --help)"),
        (["--rate", "-1"], 2,
         "error: argument --rate: must be a positive number, not '-1' (see --help)"),
        (["--rate", "nan"], 2,
         "error: argument --rate: must be a positive number, not 'nan' (see --help)"),
        # The pause between two readings would be longer than the clock's waits take.
        (["--rate", "1e-10"], 2,
         "error: argument --rate: must be at least 1.08e-10 (one reading in 9.22e+09 s), not "
         "'1e-10' (see --help)"),
        (["--window", str(2**63)], 2,
         f"error: argument --window: must be less than 2**63, not '{2**63}' (see --help)"),
        (["--window", "0"], 2,
         "error: argument --window: must be a positive whole number, not '0' (see --help)"),
        (["--out", "{file}"], 2,
         "error: argument --out: cannot create the folder '{file}': File exists (see --help)"),
        (["--out", "{file}/out"], 2,
         "error: argument --out: cannot create the folder '{file}/out': Not a directory "
         "(see --help)"),
        (["--frequency", "3"], 2, "error: unrecognized arguments: --frequency 3 (see --help)"),
    ],
    ids=["refused endpoint", "no readings", "readings not a number", "negative rate",
         "rate not a number", "rate too slow", "window too large", "empty window", "out is a file",
         "out under a file", "unknown option"],
)
def test_expected_failure_is_one_line_without_a_traceback(tmp_path, options, status, message):
    endpoint = f"opc.tcp://127.0.0.1:{free_port()}/x"  # refused: nothing listens there
    in_the_way = tmp_path / "a_file"
    in_the_way.write_text("in the way")
    options = [option.replace("{file}", str(in_the_way)) for option in options]
    result = run_driver(tmp_path / "out", endpoint, *options)
    assert (result.returncode, result.stderr) == (
        status, "tarnwell-demo: " + message.format(endpoint=endpoint, file=in_the_way) + "\n")


def lines_in(path):
    try:
        return path.read_bytes().count(b"\n")
    except FileNotFoundError:
        return 0


def test_meter_gone_mid_run_keeps_the_readings_taken(tmp_path):
    out = tmp_path / "out"
    meter = start_server("ph_meter_sim", "--ph", "7.0")
    try:
        command = [*DEMO, "--readings", "100000", "--rate", "50",
                   "--out", str(out), "--endpoint", meter.endpoint]
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) as driver:
            try:
                deadline = time.monotonic() + 60
                while lines_in(out / "readings.csv") < 1 + 12 and time.monotonic() < deadline:
                    assert driver.poll() is None, driver.communicate()
                    time.sleep(0.05)
                assert lines_in(out / "readings.csv") >= 1 + 12
                meter.stop(signal.SIGKILL)
                stdout, stderr = driver.communicate(timeout=60)
            finally:
                driver.kill()
    finally:
        if meter.process.returncode is None:  # not stopped above
            meter.stop()
    assert driver.returncode == 1
    readings = len(csv_rows(out / "readings.csv")) - 1
    [stored] = stored_runs(out / "demo.duckdb")
    assert len(stored) == readings >= 12
    # The meter may die while a reading is under way: that reading is NaN, with its warning.
    assert all(value == 7.0 for value in stored[:-1])
    assert stored[-1] == 7.0 or math.isnan(stored[-1])
    *warnings, error = stderr.splitlines()
    assert [line.split(":")[0] for line in warnings] == ([] if stored[-1] == 7.0 else ["warning"])
    assert re.fullmatch(
        rf"tarnwell-demo: error: reading {readings + 1} of 100000 failed: opcua_ph_source_op: "
        rf"connect failed for endpoint {re.escape(meter.endpoint)}; OPC UA status Bad\w+: "
        rf".+; the {readings} readings taken "
        rf"are in {re.escape(str(out / 'readings.csv'))}, {re.escape(str(out / 'demo.duckdb'))} "
        rf"\(run demo-[0-9-]+\) and {re.escape(str(out / 'ph.png'))}", error)
    assert stdout.strip().splitlines()[-1].startswith(f"{readings} readings, mean pH ")
    assert (out / "ph.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def meter_with_other_nodes():
    with running_server("ph_meter_sim", "--temperature", "25.0", "--edge-case-nodes") as meter:
        yield meter


OTHER_PH_NODE = "ns=2;s=RivevorOrAdori01.phFloat"  # a Float of 7.25
TEMPERATURE_NODE = "ns=2;s=RivevorOrAdori01.temperature"


@pytest.mark.parametrize(
    "ph_node, temperature_node, ph, nan_nodes, status, closing",
    [
        (OTHER_PH_NODE, TEMPERATURE_NODE, 7.25, None, 0, None),
        # Temperature without numbers is a warning with its count; the run succeeds.
        (OTHER_PH_NODE, "ns=2;s=RivevorOrAdori01.temperatureInt32", 7.25,
         "ns=2;s=RivevorOrAdori01.temperatureInt32", 0,
         "tarnwell-demo: warning: 6 of 6 readings of ns=2;s=RivevorOrAdori01.temperatureInt32 "
         "came back NaN"),
        # No pH at all is no data: the run fails, naming the node.
        ("ns=2;s=NoSuchProbe.pH", TEMPERATURE_NODE, math.nan, "ns=2;s=NoSuchProbe.pH", 1,
         "tarnwell-demo: error: no data: all 6 pH readings came back NaN from "
         "ns=2;s=NoSuchProbe.pH; the 6 readings taken are in "),
        ("not a node id", "ns=2;s=NoSuchProbe.temperature", math.nan,
         "not a node id and ns=2;s=NoSuchProbe.temperature", 1,
         "tarnwell-demo: error: no data: all 6 pH readings came back NaN from not a node id; "
         "the 6 readings taken are in "),
    ],
    ids=["other pH node", "temperature not a number", "missing pH node", "both nodes wrong"],
)
def test_node_options_choose_what_is_read_and_nan_is_reported(
    tmp_path, meter_with_other_nodes, ph_node, temperature_node, ph, nan_nodes, status, closing
):
    endpoint = meter_with_other_nodes.endpoint
    result = run_driver(tmp_path, endpoint, "--ph-node", ph_node,
                        "--temperature-node", temperature_node)
    assert result.returncode == status, result.stderr
    lines = result.stderr.splitlines()
    warning = (f"warning: reading 1 came back NaN from {nan_nodes}: check that {endpoint} has "
               "these node ids and that they hold a number (--ph-node, --temperature-node)")
    assert lines[:1] == ([warning] if nan_nodes else [])
    assert len(lines) == (2 if closing else 0)
    if closing:
        assert lines[1].startswith(closing)
    [stored] = stored_runs(tmp_path / "demo.duckdb")
    rows = csv_rows(tmp_path / "readings.csv")
    assert len(stored) == len(rows) - 1 == READINGS
    assert [str(value) for value in stored] == [str(ph)] * READINGS
    assert {row[2] for row in rows[1:]} == {str(ph)}


def process_is_gone(pid):
    stat = Path(f"/proc/{pid}/stat")
    return not stat.exists() or stat.read_text().split()[2] == "Z"


def stop_within(driver, seconds):
    """The driver's exit status; when it is still running after `seconds`, fails with the Python
    stack it is stuck in (faulthandler prints it on SIGABRT)."""
    try:
        return driver.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        driver.send_signal(signal.SIGABRT)
        _, stderr = driver.communicate(timeout=10)
        pytest.fail(f"the driver was still running {seconds} s after the signal:\n{stderr}")


@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM])
def test_interrupted_run_stops_the_meter_and_keeps_the_readings(tmp_path, stop_signal):
    command = [sys.executable, "-X", "faulthandler", "-m", "tarnwell.demo", "--readings", "100000",
               "--rate", "50", "--out", str(tmp_path)]
    meter = None
    # A job started in the background by a shell without job control (as CI may run us) inherits
    # SIGINT ignored, and the driver, like Python itself, keeps it so: run it as from a terminal.
    def interruptible():
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          preexec_fn=interruptible) as driver:
        try:
            assert driver.stdout.readline().startswith("reading 100000 values from opc.tcp://")
            children = Path(f"/proc/{driver.pid}/task/{driver.pid}/children").read_text().split()
            assert len(children) == 1
            meter = int(children[0])
            deadline = time.monotonic() + 60
            while lines_in(tmp_path / "readings.csv") < 1 + 5 and time.monotonic() < deadline:
                time.sleep(0.05)
            driver.send_signal(stop_signal)
            assert stop_within(driver, 30) == 130
            deadline = time.monotonic() + 10
            while not process_is_gone(meter) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert process_is_gone(meter)
            stderr = driver.stderr.read()
        finally:
            driver.kill()
            if meter is not None and not process_is_gone(meter):
                os.kill(meter, signal.SIGKILL)  # never left behind to hold the default port
    readings = len(csv_rows(tmp_path / "readings.csv")) - 1
    [stored] = stored_runs(tmp_path / "demo.duckdb")
    assert len(stored) == readings >= 5
    assert re.fullmatch(
        rf"tarnwell-demo: interrupted after {readings} of 100000 readings; the {readings} "
        rf"readings taken are in {re.escape(str(tmp_path / 'readings.csv'))}, "
        rf"{re.escape(str(tmp_path / 'demo.duckdb'))} \(run demo-[0-9-]+\) and "
        rf"{re.escape(str(tmp_path / 'ph.png'))}\n", stderr)
    assert (tmp_path / "ph.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def meter():
    with running_server("ph_meter_sim") as server:
        yield server


def run_driver_signalled_when_storing(out, endpoint, stop_signal, signals, *options):
    """The driver in a child interpreter whose storing step first sends the driver `signals`
    signals of its own: the moment after the last reading, when one Ctrl-C used to give the
    readings up, hit every time."""
    code = f"""
import os, sys
from tarnwell import demo, store

store_run = store.store_run

def signalled_store(*args):
    for _ in range({signals}):
        os.kill(os.getpid(), {int(stop_signal)})
    return store_run(*args)

store.store_run = signalled_store
sys.exit(demo.main({[
    "--readings", str(READINGS), "--rate", "100", "--out", str(out), "--endpoint", endpoint,
    *options]!r}))
"""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, preexec_fn=lambda: signal.signal(signal.SIGINT,
                                                                         signal.SIG_DFL))


@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM])
def test_one_signal_after_the_last_reading_still_stores_them(meter, tmp_path, stop_signal):
    out = tmp_path / "out"
    result = run_driver_signalled_when_storing(out, meter.endpoint, stop_signal, 1)
    assert result.returncode == 130, result.stderr
    [stored] = stored_runs(out / "demo.duckdb")
    assert len(stored) == READINGS == len(csv_rows(out / "readings.csv")) - 1
    assert (out / "ph.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert re.fullmatch(
        rf"tarnwell-demo: interrupted after {READINGS} of {READINGS} readings; the {READINGS} "
        rf"readings taken are in {re.escape(str(out / 'readings.csv'))}, "
        rf"{re.escape(str(out / 'demo.duckdb'))} \(run demo-[0-9-]+\) and "
        rf"{re.escape(str(out / 'ph.png'))}\n", result.stderr)


def test_second_signal_while_storing_gives_it_up(meter, tmp_path):
    out = tmp_path / "out"
    result = run_driver_signalled_when_storing(out, meter.endpoint, signal.SIGINT, 2)
    assert result.returncode == 130, result.stderr
    assert result.stderr == (
        f"tarnwell-demo: interrupted again while the {READINGS} readings were stored; storing "
        f"was given up, all of them are in {out / 'readings.csv'}\n")
    assert len(csv_rows(out / "readings.csv")) - 1 == READINGS
    assert not (out / "demo.duckdb").exists()


def test_plot_that_fails_keeps_the_readings_stored(meter, tmp_path):
    out = tmp_path / "out"
    (out / "ph.png").mkdir(parents=True)
    result = run_driver(out, meter.endpoint)
    assert result.returncode == 1, result.stderr
    assert re.fullmatch(
        rf"tarnwell-demo: error: the plot could not be written to "
        rf"{re.escape(str(out / 'ph.png'))}: .*Is a directory.*; the {READINGS} readings taken are "
        rf"in {re.escape(str(out / 'readings.csv'))}, {re.escape(str(out / 'demo.duckdb'))} "
        rf"\(run demo-[0-9-]+\)\n", result.stderr)
    [stored] = stored_runs(out / "demo.duckdb")
    assert len(stored) == READINGS


def test_killed_run_leaves_only_whole_readings(meter, tmp_path):
    # Each reading's line is written as it is taken: a run killed without warning keeps every
    # reading so far, raw pH and temperature included, each line whole.
    with subprocess.Popen([*DEMO, "--readings", "100000", "--rate", "50", "--out", str(tmp_path),
                           "--endpoint", meter.endpoint], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL) as driver:
        try:
            deadline = time.monotonic() + 60
            while lines_in(tmp_path / "readings.csv") < 1 + 10 and time.monotonic() < deadline:
                time.sleep(0.02)
        finally:
            driver.kill()
    rows = csv_rows(tmp_path / "readings.csv")
    assert rows[0] == COLUMNS and len(rows) >= 1 + 10
    assert (tmp_path / "readings.csv").read_bytes().endswith(b"\n")
    for run_id, time_text, *numbers in rows[1:]:
        assert run_id == rows[1][0] and datetime.datetime.fromisoformat(time_text)
        assert len(numbers) == 4 and all(math.isfinite(float(number)) for number in numbers)


def test_csv_of_other_columns_is_never_appended_to(meter, tmp_path):
    (tmp_path / "readings.csv").write_text("mean,se,standardError\n7.0,0.1,0.1\n")
    result = run_driver(tmp_path, meter.endpoint)
    assert result.returncode == 2
    assert result.stderr == (
        f"tarnwell-demo: error: argument --out: {tmp_path / 'readings.csv'} holds other columns "
        "(mean,se,standardError), not run_id,time,pH,temperature,mean,se: choose another folder "
        "(see --help)\n")
    assert (tmp_path / "readings.csv").read_text() == "mean,se,standardError\n7.0,0.1,0.1\n"


# --- files in --out: never written through a symbolic link


@pytest.mark.parametrize("name", ["readings.csv", "ph.png", "demo.duckdb", "demo.duckdb.wal"])
def test_symbolic_link_in_a_files_place_is_refused_before_anything_starts(tmp_path, name):
    out, victim = tmp_path / "out", tmp_path / "victim"
    out.mkdir()
    victim.write_bytes(b"someone else's file\n")
    (out / name).symlink_to(victim)
    result = run_driver(out, f"opc.tcp://127.0.0.1:{free_port()}/x")
    assert (result.returncode, result.stderr) == (
        2, f"tarnwell-demo: error: argument --out: {out / name} is a symbolic link, and files "
           "here are never written through one: remove it, or choose another folder (see "
           "--help)\n")
    assert victim.read_bytes() == b"someone else's file\n"
    assert sorted(path.name for path in out.iterdir()) == [name]


def test_secure_refuses_a_symbolic_link_among_its_certificate_folders(tmp_path):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    (out / "pki").mkdir(parents=True)
    elsewhere.mkdir()
    (out / "pki" / "client-trusts").symlink_to(elsewhere)
    result = subprocess.run([*DEMO, "--secure", "--out", str(out)], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 2
    assert result.stderr.startswith(
        f"tarnwell-demo: error: argument --out: {out / 'pki' / 'client-trusts'} is a symbolic "
        "link")
    assert list(elsewhere.iterdir()) == []


def failing_savefig(partial):
    """A savefig that writes `partial` bytes of a plot and then fails, as a full disk would."""
    def savefig(figure, target, **options):
        if hasattr(target, "write"):
            target.write(partial)
        else:
            with open(target, "wb") as file:
                file.write(partial)
        raise OSError(28, "No space left on device")

    return savefig


@pytest.mark.parametrize("old_plot", [None, b"\x89PNG\r\n\x1a\n an earlier run's plot"],
                         ids=["no-plot-yet", "earlier-plot"])
def test_plot_that_fails_leaves_no_empty_or_partial_file(tmp_path, monkeypatch, old_plot):
    import matplotlib.figure

    from tarnwell import plot

    path = tmp_path / "ph.png"
    if old_plot is not None:
        path.write_bytes(old_plot)
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", failing_savefig(b"\x89PNG half"))
    readings = [{"t": 0.0, "pH": 7.0, "mean": 7.0, "se": 0.0}]
    with pytest.raises(OSError, match="No space left on device"):
        plot.plot_readings(readings, 3, "pH", path)
    assert (path.read_bytes() if path.exists() else None) == old_plot
    assert [p.name for p in tmp_path.iterdir()] == (["ph.png"] if old_plot else [])


def test_plot_replaces_a_symbolic_link_never_writing_through_it(tmp_path):
    from tarnwell import plot

    victim = tmp_path / "victim"
    victim.write_bytes(b"someone else's file\n")
    (tmp_path / "ph.png").symlink_to(victim)
    plot.plot_readings([{"t": 0.0, "pH": 7.0, "mean": 7.0, "se": 0.0}], 3, "pH",
                       tmp_path / "ph.png")
    assert victim.read_bytes() == b"someone else's file\n"
    assert not (tmp_path / "ph.png").is_symlink()
    assert (tmp_path / "ph.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
