"""The fleet command end to end: simulated meters, a local Dask cluster of worker processes,
every meter's files growing across runs, and the merged fleet database."""

import csv
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import pytest

from testkit.opcua_servers import endpoint_at, free_port, running_server, start_server

RUN_TIMEOUT = 180
WAIT_TIMEOUT = 60
COLUMNS = ["run_id", "time", "pH", "temperature", "mean", "se"]


def driver_command(out, *options, workers=2):
    return [sys.executable, "-X", "faulthandler", "-m", "tarnwell.fleet", "--workers",
            str(workers), "--out", str(out), *options]


def run_driver(out, *options, workers=2):
    return subprocess.run(driver_command(out, *options, workers=workers), capture_output=True,
                          text=True, timeout=RUN_TIMEOUT)


def write_meters_file(path, meters):
    lines = ["name,endpoint,ph_node,temperature_node", "# one meter per line"]
    lines += [f"{name},{endpoint},{ph_node},"
              for name, endpoint, *node in meters for ph_node in (node[0] if node else "",)]
    path.write_text("\n".join(lines) + "\n")
    return path


def csv_rows(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


def lines_of(out, name):
    """The meter's CSV lines (without the header), or none when it has no file yet."""
    path = out / "meters" / name / "readings.csv"
    return csv_rows(path)[1:] if path.exists() else []


def fleet_rows(out, sql):
    with duckdb.connect(str(out / "fleet.duckdb"), read_only=True) as connection:
        return connection.execute(sql).fetchall()


def meters_table(out, run):
    return {row[0]: row[1:] for row in fleet_rows(
        out, f"SELECT meter, status, readings, mean_ph, min_ph, max_ph FROM meters "
             f"WHERE run = '{run}'")}


def run_id_of(stdout):
    """The run id that the command's first line names."""
    return stdout.split("(run ", 1)[1].split(")", 1)[0]


@pytest.fixture(scope="module")
def fleet_of_three(tmp_path_factory):
    out = tmp_path_factory.mktemp("fleet") / "out"
    result = run_driver(out, "--simulated", "3", "--readings", "20")
    assert result.returncode == 0, result.stderr
    return out, result


SIMULATED = [("meter-01", 6.0), ("meter-02", 7.0), ("meter-03", 8.0)]


@pytest.mark.parametrize(("name", "ph"), SIMULATED)
def test_every_meter_has_its_lines_and_its_table(fleet_of_three, name, ph):
    out, result = fleet_of_three
    run = run_id_of(result.stdout)
    rows = csv_rows(out / "meters" / name / "readings.csv")
    assert rows[0] == COLUMNS and len(rows) == 1 + 20
    assert {row[0].split("#")[0] for row in rows[1:]} == {run}
    assert [float(row[2]) for row in rows[1:]] == [ph] * 20
    with duckdb.connect(str(out / "meters" / name / "meter.duckdb"), read_only=True) as db:
        [(table,)] = db.execute("SELECT data_table FROM pipeline_state").fetchall()
        assert db.execute(f"SELECT value FROM {table}").fetchall() == [(ph,)] * 20


def test_merge_holds_each_reading_once_with_its_run_and_attempt(fleet_of_three):
    out, result = fleet_of_three
    run = run_id_of(result.stdout)
    assert meters_table(out, run) == {name: ("ok", 20, ph, ph, ph) for name, ph in SIMULATED}
    readings = fleet_rows(out, "SELECT meter, attempt, seq, ph FROM readings ORDER BY meter, seq")
    for name, ph in SIMULATED:
        mine = [row for row in readings if row[0] == name]
        assert [seq for _, _, seq, _ in mine] == list(range(1, 21))
        assert {ph_value for *_, ph_value in mine} == {ph} and len({a for _, a, _, _ in mine}) == 1


def test_run_prints_the_table_plots_and_reports_figures(fleet_of_three):
    out, result = fleet_of_three
    assert "meter-02       20    7.000    7.000    7.000  ok" in result.stdout
    assert result.stdout.strip().splitlines()[-1].startswith("60 readings from 3 meters in ")
    assert (out / "fleet.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    figures = json.loads((out / "fleet.json").read_text())
    assert (figures["meters"], figures["readings"], figures["workers"]) == (3, 60, 2)
    assert figures["failed"] == [] and len(figures["worker_rss_bytes"]) == 2
    # Worker logs go to a file, not to the terminal.
    assert result.stderr == "" and (out / "workers.log").is_file()


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT_TIMEOUT
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def test_runs_add_up_and_a_failed_meter_keeps_earlier_runs(tmp_path):
    out = tmp_path / "out"
    with running_server("ph_meter_sim", "--ph", "6.5") as steady:
        second = start_server("ph_meter_sim", "--ph", "7.5")
        meters = write_meters_file(tmp_path / "meters.csv", [("steady", steady.endpoint),
                                                             ("second", second.endpoint)])
        first = run_driver(out, "--meters", str(meters), "--readings", "5")
        assert first.returncode == 0, first.stderr
        second.stop()
        later = run_driver(out, "--meters", str(meters), "--readings", "5", "--rate", "10")
    assert later.returncode == 1
    runs = [run_id_of(first.stdout), run_id_of(later.stdout)]
    assert [row[0].split("#")[0] for row in lines_of(out, "steady")] == (
        [runs[0]] * 5 + [runs[1]] * 5)
    assert [row[0].split("#")[0] for row in lines_of(out, "second")] == [runs[0]] * 5
    assert meters_table(out, runs[0])["second"] == ("ok", 5, 7.5, 7.5, 7.5)
    status, count, *_ = meters_table(out, runs[1])["second"]
    assert status.startswith("failed: opcua_ph_source_op: connect failed") and count == 0
    assert "tarnwell-fleet: meter second failed: opcua_ph_source_op: connect failed" in later.stderr
    with duckdb.connect(str(out / "meters" / "second" / "meter.duckdb"), read_only=True) as db:
        assert db.execute("SELECT count(*) FROM pipeline_state").fetchall() == [(1,)]


def test_second_run_into_the_same_folder_is_refused_at_once(tmp_path):
    out = tmp_path / "out"
    with subprocess.Popen(driver_command(out, "--simulated", "1", "--readings", "100000",
                                         "--rate", "10"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as first:
        try:
            assert first.stdout.readline().startswith("reading 100000 values")
            wait_for(lambda: len(lines_of(out, "meter-01")) >= 1, "a reading")
            before = sorted(str(path) for path in out.rglob("*"))
            second = run_driver(out, "--simulated", "1", "--readings", "5")
            assert second.returncode == 2
            assert second.stderr.startswith(
                f"tarnwell-fleet: error: another run (pid {first.pid} on ")
            assert second.stderr.endswith(f") is writing to {out}\n")
            assert sorted(str(path) for path in out.rglob("*")) == before
        finally:
            first.send_signal(signal.SIGTERM)
            first.communicate(timeout=RUN_TIMEOUT)


@pytest.mark.parametrize(
    "ph_node, status",
    [("ns=2;s=RivevorOrAdori01.temperatureInt32", "no data: all 5 pH readings came back NaN")],
)
def test_meter_without_numbers_is_no_data_and_fails_the_run(tmp_path, ph_node, status):
    with running_server("ph_meter_sim", "--edge-case-nodes") as meter:
        meters = write_meters_file(tmp_path / "meters.csv", [("typo", meter.endpoint, ph_node)])
        result = run_driver(tmp_path / "out", "--meters", str(meters), "--readings", "5")
    assert result.returncode == 1
    assert meters_table(tmp_path / "out", run_id_of(result.stdout))["typo"][0] == status
    assert (f"tarnwell-fleet: meter typo {status} from {ph_node}: check the node id "
            "(after 5 readings)") in result.stderr


def test_failed_meters_cost_only_their_own_readings(tmp_path):
    """One meter is down from the start, one drops out after a few readings: the third completes,
    the one that dropped keeps its readings, and the run names both and ends non-zero."""
    out = tmp_path / "out"
    down = endpoint_at(free_port())
    with running_server("ph_meter_sim", "--ph", "6.5") as steady:
        dropping = start_server("ph_meter_sim", "--ph", "7.5", "--delay", "25")
        try:
            meters = write_meters_file(tmp_path / "meters.csv", [
                ("steady", steady.endpoint), ("down", down), ("dropping", dropping.endpoint)])
            with subprocess.Popen(driver_command(out, "--meters", str(meters), "--readings", "40",
                                                 "--rate", "10"),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True) as driver:
                try:
                    wait_for(lambda: len(lines_of(out, "dropping")) >= 5, "five readings")
                    dropping.stop()
                    stdout, stderr = driver.communicate(timeout=RUN_TIMEOUT)
                finally:
                    driver.kill()
        finally:
            if dropping.process.returncode is None:
                dropping.stop()
    assert driver.returncode == 1, stderr
    table = meters_table(out, run_id_of(stdout))
    assert table["steady"] == ("ok", 40, 6.5, 6.5, 6.5)
    assert table["down"][0].startswith("failed: opcua_ph_source_op: connect failed")
    assert table["down"][1] == 0 and not lines_of(out, "down")
    kept = table["dropping"][1]
    assert table["dropping"][0].startswith("failed: opcua_ph_source_op: connect failed")
    assert 5 <= kept < 40 and len(lines_of(out, "dropping")) == kept
    failures = [line for line in stderr.splitlines() if line.startswith("tarnwell-fleet: meter ")]
    assert [line.split()[2] for line in failures] == ["down", "dropping"]


def test_checkpoint_that_fails_keeps_the_lines(tmp_path):
    out = tmp_path / "out"
    (out / "meters" / "meter-01" / "meter.duckdb").mkdir(parents=True)  # in the database's way
    result = run_driver(out, "--simulated", "1", "--readings", "5", workers=1)
    assert result.returncode == 1
    status = meters_table(out, run_id_of(result.stdout))["meter-01"]
    assert status[0].startswith("ok; checkpoint failed: ") and status[1] == 5
    assert len(lines_of(out, "meter-01")) == 5


def test_every_meter_is_read_throughout_with_more_meters_than_workers(tmp_path):
    out = tmp_path / "out"
    result = run_driver(out, "--simulated", "4", "--readings", "10", "--rate", "5", workers=1)
    assert result.returncode == 0, result.stderr
    firsts, lasts = [], []
    for index in range(1, 5):
        times = [row[1] for row in lines_of(out, f"meter-0{index}")]
        firsts.append(times[0])
        lasts.append(times[-1])
    # Read side by side: every meter's first reading comes before any meter's last one.
    assert max(firsts) < min(lasts)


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


@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM])
def test_stop_ends_every_task_then_stores_and_merges(tmp_path, stop_signal):
    out = tmp_path / "out"
    command = driver_command(out, "--simulated", "2", "--readings", "100000", "--rate", "20")
    children = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          preexec_fn=as_from_a_terminal) as driver:
        try:
            first_line = driver.stdout.readline()
            assert first_line.startswith("reading 100000 values from each of 2")
            children = children_of(driver.pid)
            assert len([pid for pid in children if "ph_meter_sim" in command_line(pid)]) == 2
            wait_for(lambda: len(lines_of(out, "meter-01")) >= 3, "a few readings")
            driver.send_signal(stop_signal)
            try:
                _, stderr = driver.communicate(timeout=WAIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                driver.send_signal(signal.SIGABRT)
                pytest.fail(f"the driver did not stop:\n{driver.communicate(timeout=10)[1]}")
            assert driver.returncode == 130, stderr
            wait_for(lambda: all(process_is_gone(pid) for pid in children), "the children to end")
        finally:
            driver.kill()
            for pid in children:
                if not process_is_gone(pid):
                    os.kill(pid, signal.SIGKILL)
    assert stderr.endswith("tarnwell-fleet: interrupted; the readings taken are stored and "
                           "merged\n") and "Traceback" not in stderr
    counts = {name: len(lines_of(out, name)) for name in ("meter-01", "meter-02")}
    time.sleep(1.0)  # nothing goes on reading once the driver has ended
    assert {name: len(lines_of(out, name)) for name in counts} == counts
    table = meters_table(out, run_id_of(first_line))
    assert {name: (row[0], row[1]) for name, row in table.items()} == {
        name: ("stopped", count) for name, count in counts.items()}


def test_a_dead_worker_is_replaced_and_both_attempts_are_kept(tmp_path):
    out = tmp_path / "out"
    with subprocess.Popen(driver_command(out, "--simulated", "2", "--readings", "40", "--rate",
                                         "20"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as driver:
        try:
            first_line = driver.stdout.readline()
            assert first_line.startswith("reading 40 values from each of 2")
            workers = [pid for pid in children_of(driver.pid) if "spawn_main" in command_line(pid)]
            assert len(workers) == 2
            wait_for(lambda: len(lines_of(out, "meter-01")) >= 5, "five readings")
            os.kill(workers[0], signal.SIGKILL)
            _, stderr = driver.communicate(timeout=RUN_TIMEOUT)
        finally:
            driver.kill()
    assert driver.returncode == 0, stderr
    run = run_id_of(first_line)
    for name in ("meter-01", "meter-02"):
        attempts = {}
        for row in lines_of(out, name):
            attempts[row[0]] = attempts.get(row[0], 0) + 1
        # The dead attempt's lines stay beside the complete one's.
        assert 40 in attempts.values() and sum(attempts.values()) >= 40
        merged = fleet_rows(out, f"SELECT attempt, count(*) FROM readings WHERE run = '{run}' "
                                 f"AND meter = '{name}' GROUP BY attempt")
        assert {f"{run}#{attempt}": count for attempt, count in merged} == attempts
    assert any(len(set(row[0] for row in lines_of(out, name))) == 2
               for name in ("meter-01", "meter-02"))


def test_runs_on_a_long_lived_scheduler_leave_no_queue_behind(tmp_path):
    from distributed import LocalCluster

    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, protocol="tcp",
                      host="127.0.0.1", dashboard_address=None) as cluster:
        for run in range(2):
            result = run_driver(tmp_path / f"out-{run}", "--simulated", "2", "--readings", "5",
                                "--scheduler", cluster.scheduler_address)
            assert result.returncode == 0, result.stderr
        assert dict(cluster.scheduler.extensions["queues"].queues) == {}


def test_out_folder_with_braces_is_merged(tmp_path):
    out = tmp_path / "{in_table}-{out_table}"
    result = run_driver(out, "--simulated", "1", "--readings", "3", workers=1)
    assert result.returncode == 0, result.stderr
    assert meters_table(out, run_id_of(result.stdout))["meter-01"][:2] == ("ok", 3)


# --- the meters file, as people write it


def meters_file_outcome(tmp_path, content):
    from tarnwell.fleet.meters_file import MetersFileError, read_meters_file

    path = tmp_path / "meters.csv"
    path.write_bytes(content)
    try:
        return [(m["name"], m["endpoint"], m["ph_node"]) for m in read_meters_file(path)]
    except MetersFileError as error:
        return str(error).replace(str(path), "FILE")


DEFAULT_PH = "ns=2;s=RivevorOrAdori01.pH"


@pytest.mark.parametrize(
    "content, outcome",
    [
        (b"\xef\xbb\xbfname,endpoint,ph_node,temperature_node\r\ntank, opc.tcp://h:1/x , , \r\n",
         [("tank", "opc.tcp://h:1/x", DEFAULT_PH)]),
        (b"name, endpoint, ph_node, temperature_node\n# note\n\ntank,opc.tcp://h:1/x,"
         b"\"nsu=urn:lab;s=Probe1.pH\",i=7\n",
         [("tank", "opc.tcp://h:1/x", "nsu=urn:lab;s=Probe1.pH")]),
        (b"name,endpoint,ph_node,temperature_node\ntank,opc.tcp://h:1/x,ns=2;s=caf\xe9,\n",
         "FILE:2: not UTF-8 text (byte 0xe9); save the file as UTF-8"),
        (b"name,endpoint,ph_node,temperature_node\ntank,opc.tcp://h:1/x,ns=2;s=A,B.pH,\n",
         "FILE:2: 5 fields where 4 belong (name,endpoint,ph_node,temperature_node); a comma "
         "inside a field needs quotes"),
        (b"name,endpoint,ph_node,temperature_node\ntank,opc.tcp://h:1/x\n",
         "FILE:2: 2 fields where 4 belong (name,endpoint,ph_node,temperature_node); a comma "
         "inside a field needs quotes"),
        (b"name,endpoint,ph_node,temperature_node\ntank,opc.tcp://h:1/x,Probe1.pH,\n",
         "FILE:2: ph_node 'Probe1.pH' is not a node id (such as ns=2;s=RivevorOrAdori01.pH)"),
        (b"name,endpoint,ph_node,temperature_node\n" + b"t" * 256 + b",opc.tcp://h:1/x,,\n",
         "FILE:2: the meter name is 256 bytes long; a file name takes at most 255"),
        (b"name,endpoint,ph_node,temperature_node\n..,opc.tcp://h:1/x,,\n",
         "FILE:2: the meter name '..' may hold only letters, digits, '_', '-' and '.', and may "
         "not start with '.'"),
        (b"name,endpoint,ph_node,temperature_node\ntank,http://h:1/x,,\n",
         "FILE:2: the endpoint 'http://h:1/x' is not an opc.tcp:// URL"),
        (b"name,endpoint\ntank,opc.tcp://h:1/x\n",
         "FILE:1: the header must be name,endpoint,ph_node,temperature_node, not name,endpoint"),
        (b"name,endpoint,ph_node,temperature_node\na,opc.tcp://h:1/x,,\na,opc.tcp://h:2/x,,\n",
         "FILE:3: the meter name 'a' is used twice"),
    ],
    ids=["byte-order-mark-crlf-blanks", "comments-quotes-uri-node", "latin-1", "unquoted-comma",
         "too-few-fields", "not-a-node-id", "name-too-long", "dot-dot", "not-opc-tcp",
         "other-header", "name-twice"],
)
def test_meters_file_as_people_write_it(tmp_path, content, outcome):
    assert meters_file_outcome(tmp_path, content) == outcome


def test_meters_file_refusal_is_one_line_before_anything_starts(tmp_path):
    meters = tmp_path / "meters.csv"
    meters.write_text("name,endpoint,ph_node,temperature_node\ntank,opc.tcp://h:1/x,Probe1.pH,\n")
    result = run_driver(tmp_path / "out", "--meters", str(meters))
    assert result.returncode == 2
    assert result.stderr == (f"tarnwell-fleet: error: argument --meters: {meters}:2: ph_node "
                             "'Probe1.pH' is not a node id (such as ns=2;s=RivevorOrAdori01.pH) "
                             "(see --help)\n")
    assert os.listdir(tmp_path / "out") == []


def test_help_is_whole():
    result = subprocess.run([sys.executable, "-m", "tarnwell.fleet", "--help"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    # The whole description, not its first line alone.
    assert "bad options; 130 when stopped with Ctrl-C or SIGTERM" in " ".join(result.stdout.split())


def make_certificates(folder):
    """A CA and one certificate it signs, for 127.0.0.1, made with the openssl command."""
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True,
                       timeout=60)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca-key.pem", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=fleet test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "request.pem",
            "-subj", "/CN=127.0.0.1")
    (folder / "names.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "request.pem", "-CA", "ca.pem", "-CAkey", "ca-key.pem",
            "-CAcreateserial", "-out", "cert.pem", "-days", "2", "-extfile", "names.cnf")
    return folder / "ca.pem", folder / "cert.pem", folder / "key.pem"


def test_fleet_on_a_scheduler_behind_tls(tmp_path):
    from distributed import LocalCluster
    from distributed.security import Security

    ca, cert, key = make_certificates(tmp_path)
    security = Security(tls_ca_file=str(ca), tls_scheduler_cert=str(cert),
                        tls_scheduler_key=str(key), tls_worker_cert=str(cert),
                        tls_worker_key=str(key), tls_client_cert=str(cert),
                        tls_client_key=str(key), require_encryption=True)
    # No dashboard, not even on its default port 8787, which another process may hold.
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False, protocol="tls://",
                      host="127.0.0.1", dashboard_address="127.0.0.1:0",
                      scheduler_kwargs={"dashboard": False}, security=security) as cluster:
        assert cluster.scheduler_address.startswith("tls://")
        tls = ["--tls-ca-file", str(ca), "--tls-cert", str(cert), "--tls-key", str(key)]
        plain = run_driver(tmp_path / "plain", "--simulated", "1", "--readings", "3",
                           "--scheduler", cluster.scheduler_address.replace("tls://", "tcp://"))
        assert plain.returncode == 1 and "Traceback" not in plain.stderr
        result = run_driver(tmp_path / "out", "--simulated", "1", "--readings", "3",
                            "--scheduler", cluster.scheduler_address, *tls)
    assert result.returncode == 0, result.stderr
    assert meters_table(tmp_path / "out", run_id_of(result.stdout))["meter-01"][:2] == ("ok", 3)


def test_lost_scheduler_is_one_line_and_what_reached_disk_is_merged(tmp_path):
    out, port = tmp_path / "out", free_port()
    dask = Path(sys.executable).with_name("dask")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    scheduler = subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", str(port),
                                  "--no-dashboard"], **quiet)
    worker = subprocess.Popen([dask, "worker", f"tcp://127.0.0.1:{port}", "--nthreads", "1",
                               "--host", "127.0.0.1", "--no-dashboard"], **quiet)
    try:
        command = driver_command(out, "--simulated", "1", "--readings", "100000", "--rate", "20",
                                 "--scheduler", f"tcp://127.0.0.1:{port}")
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) as driver:
            try:
                first_line = driver.stdout.readline()
                assert first_line.startswith("reading 100000 values"), driver.communicate()
                wait_for(lambda: len(lines_of(out, "meter-01")) >= 3, "a few readings")
                scheduler.kill()
                _, stderr = driver.communicate(timeout=RUN_TIMEOUT)
            finally:
                driver.kill()
    finally:
        for process in (scheduler, worker):
            process.kill()
            process.wait(timeout=30)
    assert driver.returncode == 1, stderr
    assert "Traceback" not in stderr
    assert next(line for line in stderr.splitlines() if "lost the scheduler" in line).startswith(
        "tarnwell-fleet: error: lost the scheduler: ")
    status, count, *_ = meters_table(out, run_id_of(first_line))["meter-01"]
    assert status == "lost" and count == len(lines_of(out, "meter-01")) >= 3


def test_without_a_shared_folder_the_merge_is_left_as_sql(tmp_path):
    """The worker writes into a folder private to it (a tmpfs over --out in a mount namespace of
    its own, as on another machine): the driver names what it cannot see, leaves the merge as SQL
    and makes no database; the SQL merges once the folders are copied over."""
    import shutil

    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespaces here")
    out, port = tmp_path / "out", free_port()
    out.mkdir()
    dask = Path(sys.executable).with_name("dask")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    scheduler = subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", str(port),
                                  "--no-dashboard"], **quiet)
    worker = subprocess.Popen(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         f'mount -t tmpfs tmpfs "{out}" && exec "{dask}" worker tcp://127.0.0.1:{port} '
         "--nthreads 1 --host 127.0.0.1 --no-dashboard"], **quiet)
    try:
        result = run_driver(out, "--simulated", "1", "--readings", "4",
                            "--scheduler", f"tcp://127.0.0.1:{port}")
        private = Path(f"/proc/{worker.pid}/root") / str(out).lstrip("/") / "meters"
        copied = out / "meters"
        shutil.copytree(private, copied, dirs_exist_ok=True)
    finally:
        for process in (scheduler, worker):
            process.kill()
            process.wait(timeout=30)
    assert result.returncode == 1, result.stderr
    run = run_id_of(result.stdout)
    lines = result.stderr.splitlines()
    assert lines[0].startswith("tarnwell-fleet: the files of meter meter-01 are on ")
    assert lines[0].endswith(f" in {out / 'meters' / 'meter-01'}, not here")
    assert lines[1].startswith(f"tarnwell-fleet: copy those folders into {out / 'meters'} here")
    assert not (out / "fleet.duckdb").exists()
    with duckdb.connect(str(out / "fleet.duckdb")) as connection:
        connection.execute((out / f"merge-{run}.sql").read_text())
    assert meters_table(out, run)["meter-01"][:2] == ("ok", 4)


# --- files in --out: never written through a symbolic link

VICTIM_TEXT = b"someone else's file\n"


@pytest.mark.parametrize("name", [
    ".tarnwell-fleet.lock", "fleet.json", "fleet.png", "workers.log", "fleet.duckdb",
    "fleet.duckdb.wal", "meters/meter-01/readings.csv", "meters/meter-01/meter.duckdb",
    "meters/meter-01/meter.duckdb.wal"])
def test_symbolic_link_in_a_files_place_is_refused_before_anything_starts(tmp_path, name):
    out, victim = tmp_path / "out", tmp_path / "victim"
    victim.write_bytes(VICTIM_TEXT)
    (out / name).parent.mkdir(parents=True)
    (out / name).symlink_to(victim)
    before = sorted(out.rglob("*"))
    result = run_driver(out, "--simulated", "1", "--readings", "3", workers=1)
    assert (result.returncode, result.stderr) == (
        2, f"tarnwell-fleet: error: argument --out: {out / name} is a symbolic link, and files "
           "here are never written through one: remove it, or choose another folder (see "
           "--help)\n")
    assert victim.read_bytes() == VICTIM_TEXT
    assert sorted(out.rglob("*")) == before


@pytest.mark.parametrize("name", ["meters", "meters/tank"])
def test_symbolic_link_in_a_folders_place_is_refused(tmp_path, name):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    elsewhere.mkdir()
    (out / name).parent.mkdir(parents=True, exist_ok=True)
    (out / name).symlink_to(elsewhere)
    meters = write_meters_file(tmp_path / "meters.csv", [("tank", "opc.tcp://h:1/x")])
    result = run_driver(out, "--meters", str(meters), workers=1)
    assert result.returncode == 2
    assert result.stderr.startswith(
        f"tarnwell-fleet: error: argument --out: {out / name} is a symbolic link")
    assert list(elsewhere.iterdir()) == []


def lock_in(path):
    from tarnwell.fleet import cluster

    assert path.name == cluster.LOCK_NAME
    with cluster.run_lock(path.parent):
        pass


def log_to(path):
    from tarnwell.out_files import NoFollowFileHandler

    NoFollowFileHandler(path).close()


def write_to(path):
    from tarnwell.out_files import write_file

    write_file(path, b"the merge SQL\n")


@pytest.mark.parametrize(("name", "write"), [
    (".tarnwell-fleet.lock", lock_in), ("workers.log", log_to), ("merge-run.sql", write_to)],
    ids=["lock", "log", "merge-sql"])
def test_a_file_opened_by_the_fleet_is_never_written_through_a_link(tmp_path, name, write):
    from tarnwell.out_files import SymbolicLinkInTheWay

    victim = tmp_path / "victim"
    victim.write_bytes(VICTIM_TEXT)
    (tmp_path / name).symlink_to(victim)
    with pytest.raises(SymbolicLinkInTheWay, match="is a symbolic link"):
        write(tmp_path / name)
    assert victim.read_bytes() == VICTIM_TEXT
    (tmp_path / name).unlink()
    write(tmp_path / name)  # and without the link, it is written
    assert (tmp_path / name).is_file()


def test_replaced_file_is_whole_or_untouched(tmp_path):
    from tarnwell.out_files import replace_file

    path = tmp_path / "fleet.json"
    path.write_bytes(b"{}\n")

    def fails_half_way(file):
        file.write(b'{"meters": ')
        raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left on device"):
        replace_file(path, fails_half_way)
    assert path.read_bytes() == b"{}\n" and [p.name for p in tmp_path.iterdir()] == ["fleet.json"]
    victim = tmp_path / "victim"
    victim.write_bytes(VICTIM_TEXT)
    path.unlink()
    path.symlink_to(victim)
    replace_file(path, lambda file: file.write(b'{"meters": 1}\n'))
    assert not path.is_symlink() and path.read_bytes() == b'{"meters": 1}\n'
    assert victim.read_bytes() == VICTIM_TEXT
