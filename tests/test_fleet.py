"""The fleet driver end to end: simulated meters, a local Dask cluster of worker processes, one
CSV and one DuckDB file per meter, and the merged fleet database."""

import csv
import json
import math
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import pytest

from testkit.opcua_servers import free_port, running_server, start_server

DRIVER = Path(__file__).resolve().parent.parent / "examples" / "fleet.py"
RUN_TIMEOUT = 180
WAIT_TIMEOUT = 60


def driver_command(out, *options):
    return [sys.executable, "-X", "faulthandler", str(DRIVER), "--workers", "2",
            "--out", str(out), *options]


def run_driver(out, *options):
    return subprocess.run(driver_command(out, *options), capture_output=True, text=True,
                          timeout=RUN_TIMEOUT)


def write_meters_file(path, meters):
    lines = ["name,endpoint,ph_node,temperature_node", "# one meter per line"]
    lines += [f"{name},{endpoint},," for name, endpoint in meters]
    path.write_text("\n".join(lines) + "\n")
    return path


def csv_rows(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


def meter_readings(database):
    """The (idx, value) rows of the meter's one data table."""
    with duckdb.connect(str(database), read_only=True) as connection:
        (table,) = connection.execute(
            "SELECT data_table FROM pipeline_state").fetchone()
        return connection.execute(f"SELECT idx, value FROM {table} ORDER BY idx").fetchall()


def fleet_tables(out):
    with duckdb.connect(str(out / "fleet.duckdb"), read_only=True) as connection:
        meters = {row[0]: row[1:] for row in connection.execute("SELECT * FROM meters").fetchall()}
        readings = connection.execute(
            "SELECT meter, idx, ph FROM readings ORDER BY meter, idx").fetchall()
    return meters, readings


def same_number(left, right):
    return (left is None and right is None) or (math.isnan(left) and math.isnan(right)) or \
        math.isclose(left, right)


def check_summary(out, name, expected_status_start):
    """The merged row of one meter against its own DuckDB file; returns its reading count."""
    values = [value for _, value in meter_readings(out / "meters" / f"{name}.duckdb")]
    meters, readings = fleet_tables(out)
    status, count, mean, low, high = meters[name]
    assert status.startswith(expected_status_start)
    assert count == len(values)
    assert [(idx, ph) for meter, idx, ph in readings if meter == name] == list(enumerate(values))
    if values:
        assert same_number(mean, sum(values) / len(values))
        assert (low, high) == (min(values), max(values))
    else:
        assert (mean, low, high) == (None, None, None)
    return len(values)


@pytest.fixture(scope="module")
def fleet_of_three(tmp_path_factory):
    out = tmp_path_factory.mktemp("fleet") / "out"
    started = time.monotonic()
    result = run_driver(out, "--simulated", "3", "--readings", "20")
    print(f"fleet of 3 x 20 readings: {time.monotonic() - started:.1f} s")
    assert result.returncode == 0, result.stderr
    return out, result


SIMULATED = [("meter-01", 6.0), ("meter-02", 7.0), ("meter-03", 8.0)]


@pytest.mark.parametrize(("name", "ph"), SIMULATED)
def test_every_meter_has_its_csv_and_database(fleet_of_three, name, ph):
    out, _ = fleet_of_three
    rows = csv_rows(out / "meters" / f"{name}.csv")
    assert rows[0] == ["mean", "se", "standardError"]
    assert [float(mean) for mean, _, _ in rows[1:]] == [ph] * 20
    assert meter_readings(out / "meters" / f"{name}.duckdb") == [(idx, ph) for idx in range(20)]


@pytest.mark.parametrize(("name", "ph"), SIMULATED)
def test_merged_tables_summarise_each_meter(fleet_of_three, name, ph):
    out, _ = fleet_of_three
    assert check_summary(out, name, "ok") == 20
    meters, _ = fleet_tables(out)
    assert meters[name] == ("ok", 20, ph, ph, ph)


def test_run_prints_the_table_plots_and_reports_figures(fleet_of_three):
    out, result = fleet_of_three
    assert "meter-02       20    7.000    7.000    7.000  ok" in result.stdout
    assert result.stdout.strip().splitlines()[-1].startswith("60 readings from 3 meters in ")
    assert (out / "fleet.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    figures = json.loads((out / "fleet.json").read_text())
    assert (figures["meters"], figures["readings"], figures["workers"]) == (3, 60, 2)
    assert figures["failed"] == [] and len(figures["worker_rss_bytes"]) == 2
    assert sorted(path.name for path in (out / "meters").iterdir()) == sorted(
        f"{name}.{kind}" for name, _ in SIMULATED for kind in ("csv", "duckdb"))


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT_TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def data_lines_written(out, name):
    """Data lines of the meter's CSV so far, in whichever attempt's file is being written."""
    return max((len(path.read_text().splitlines()) - 1
                for path in (out / "meters").glob(f"{name}.csv*")), default=0)


def test_failed_meters_cost_only_their_own_task(tmp_path):
    """One meter is down from the start, one drops out after a few readings: the third completes,
    the one that dropped keeps its readings, and the run names both and ends non-zero."""
    out = tmp_path / "out"
    down = f"opc.tcp://127.0.0.1:{free_port()}/DezedarIzIvovod"
    with running_server("ph_meter_sim", "--ph", "6.5") as steady:
        dropping = start_server("ph_meter_sim", "--ph", "7.5", "--delay", "25")
        try:
            meters = write_meters_file(tmp_path / "meters.csv", [
                ("steady", steady.endpoint), ("down", down), ("dropping", dropping.endpoint)])
            with subprocess.Popen(driver_command(out, "--meters", str(meters), "--readings", "60",
                                                 "--rate", "20"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True) as driver:
                try:
                    wait_for(lambda: data_lines_written(out, "dropping") >= 5, "five readings")
                    dropping.stop()
                    stdout, stderr = driver.communicate(timeout=RUN_TIMEOUT)
                finally:
                    driver.kill()
        finally:
            if dropping.process.returncode is None:
                dropping.stop()
    assert driver.returncode == 1, stderr
    failures = [line for line in stderr.splitlines() if line.startswith("fleet: meter ")]
    assert failures == [
        f"fleet: meter down failed: opcua_ph_source_op: connect failed for endpoint {down} "
        "(after 0 readings)",
        failures[1]]
    assert failures[1].startswith(
        "fleet: meter dropping failed: opcua_ph_source_op: connect failed")
    assert check_summary(out, "steady", "ok") == 60
    assert check_summary(out, "down", "failed: opcua_ph_source_op: connect failed") == 0
    kept = check_summary(out, "dropping", "failed: opcua_ph_source_op: connect failed")
    assert 5 <= kept < 60
    assert len(csv_rows(out / "meters" / "dropping.csv")) == 1 + kept
    assert not (out / "meters" / "down.csv").exists()
    assert "down" in stdout and "dropping" in stdout


def children_of(pid):
    children = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        children += [int(child) for child in (task / "children").read_text().split()]
    return children


def command_line(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
    except OSError:
        return ""


def process_is_gone(pid):
    stat = Path(f"/proc/{pid}/stat")
    try:
        return stat.read_text().split()[2] == "Z"
    except OSError:
        return True


def as_from_a_terminal():
    # A job started in the background by a shell without job control (as CI may run us) inherits
    # SIGINT ignored, and Python keeps it so: run the driver as from a terminal.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_ctrl_c_stops_the_fleet_the_cluster_and_every_meter(tmp_path):
    command = driver_command(tmp_path / "out", "--simulated", "2", "--readings", "100000",
                             "--rate", "20")
    children = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          preexec_fn=as_from_a_terminal) as driver:
        try:
            assert driver.stdout.readline().startswith("reading 100000 values from each of 2")
            children = children_of(driver.pid)
            meters = [pid for pid in children if "ph_meter_sim" in command_line(pid)]
            assert len(meters) == 2
            wait_for(lambda: data_lines_written(tmp_path / "out", "meter-01") >= 1, "a reading")
            driver.send_signal(signal.SIGINT)
            try:
                assert driver.wait(timeout=WAIT_TIMEOUT) == 130
            except subprocess.TimeoutExpired:
                driver.send_signal(signal.SIGABRT)
                pytest.fail(f"the driver did not stop:\n{driver.communicate(timeout=10)[1]}")
            wait_for(lambda: all(process_is_gone(pid) for pid in children), "the children to end")
        finally:
            driver.kill()
            for pid in children:
                if not process_is_gone(pid):
                    os.kill(pid, signal.SIGKILL)


def test_a_dead_worker_is_replaced_and_its_meter_read_again_whole(tmp_path):
    out = tmp_path / "out"
    with subprocess.Popen(driver_command(out, "--simulated", "2", "--readings", "40", "--rate",
                                         "20"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as driver:
        try:
            assert driver.stdout.readline().startswith("reading 40 values from each of 2")
            workers = [pid for pid in children_of(driver.pid) if "spawn_main" in command_line(pid)]
            assert len(workers) == 2
            wait_for(lambda: data_lines_written(out, "meter-01") >= 5, "five readings")
            os.kill(workers[0], signal.SIGKILL)
            _, stderr = driver.communicate(timeout=RUN_TIMEOUT)
        finally:
            driver.kill()
    assert driver.returncode == 0, stderr
    for name in ("meter-01", "meter-02"):
        assert check_summary(out, name, "ok") == 40
        # The dead attempt's lines never reach the meter's file.
        assert len(csv_rows(out / "meters" / f"{name}.csv")) == 1 + 40
    assert sorted(path.name for path in (out / "meters").iterdir()) == [
        "meter-01.csv", "meter-01.duckdb", "meter-02.csv", "meter-02.duckdb"]


def test_runs_on_a_long_lived_scheduler_leave_no_queue_behind(tmp_path):
    from distributed import LocalCluster

    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, protocol="tcp",
                      host="127.0.0.1", dashboard_address=None) as cluster:
        for run in range(2):
            result = run_driver(tmp_path / f"out-{run}", "--simulated", "2", "--readings", "5",
                                "--scheduler", cluster.scheduler_address)
            assert result.returncode == 0, result.stderr
        assert dict(cluster.scheduler.extensions["queues"].queues) == {}
