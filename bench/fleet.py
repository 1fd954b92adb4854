"""Fleet scaling: readings per second of tarnwell-fleet on 1 and 2 worker processes against
simulated meters that answer each read after 20 ms, beside the ideal (workers x one worker's
rate), with the efficiency and each worker's resident memory. Then many meters on 2 workers, each
read once per second for 30 s: how close each meter's readings keep to their period, and the
workers' CPU time per reading beside a run of one meter.

    python bench/fleet.py --out out/fleet-bench
"""

import argparse
import csv
import datetime
import itertools
import json
import shutil
import subprocess
import sys
from pathlib import Path


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2],
                        help="worker counts to measure, the first is the base (1 2)")
    parser.add_argument("--meters", type=int, default=4, help="simulated meters (4)")
    parser.add_argument("--readings", type=int, default=100, help="readings per meter (100)")
    parser.add_argument("--delay", type=float, default=20.0,
                        help="the meters answer each read after this many ms (20)")
    parser.add_argument("--many", type=int, default=50,
                        help="meters of the on-time run, each read once per second (50)")
    parser.add_argument("--seconds", type=int, default=30,
                        help="length of the on-time runs in seconds (30)")
    parser.add_argument("--out", type=Path, default=Path("out/fleet-bench"))
    return parser.parse_args(argv)


def measure(workers, args):
    """One fleet run on `workers` worker processes; returns its figures (fleet.json)."""
    return run_fleet(args.out / f"workers-{workers}", "--simulated", str(args.meters),
                     "--readings", str(args.readings), "--delay", f"{args.delay:g}",
                     "--workers", str(workers))


def run_fleet(out, *options):
    """One fleet run into a fresh `out` (runs add up in a folder: the bench wants this one's)."""
    shutil.rmtree(out, ignore_errors=True)
    command = [sys.executable, "-m", "tarnwell.fleet", "--out", str(out), *options]
    run = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{run.stderr[-2000:]}")
    return json.loads((out / "fleet.json").read_text())


def gaps(out):
    """Seconds between each meter's consecutive readings, over every meter of the run."""
    found = []
    for readings in (out / "meters").glob("*/readings.csv"):
        with open(readings, newline="") as file:
            times = [datetime.datetime.fromisoformat(row["time"]).timestamp()
                     for row in csv.DictReader(file)]
        found += [later - earlier for earlier, later in itertools.pairwise(times)]
    return found


def on_time(args):
    """`args.many` meters at one reading per second on 2 workers, and one meter alone."""
    rows = {}
    for meters in (1, args.many):
        out = args.out / f"on-time-{meters}"
        figures = run_fleet(out, "--simulated", str(meters), "--readings", str(args.seconds),
                            "--rate", "1", "--workers", "2")
        spread = gaps(out)
        rows[meters] = {
            "meters": meters, "readings": figures["readings"],
            "gaps_within_20_percent": sum(0.8 <= gap <= 1.2 for gap in spread) / len(spread),
            "largest_gap": max(spread), "smallest_gap": min(spread),
            "cpu_ms_per_reading": 1e3 * figures["worker_cpu_seconds"] / figures["readings"]}
    return rows


def main(argv=None):
    args = parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    runs = {workers: measure(workers, args) for workers in args.workers}
    base = runs[args.workers[0]]["readings_per_second"] / args.workers[0]
    rows = []
    for workers, figures in runs.items():
        ideal = workers * base
        rows.append({"workers": workers, "readings_per_second": figures["readings_per_second"],
                     "ideal": ideal, "efficiency": figures["readings_per_second"] / ideal,
                     "worker_rss_mib": [rss / 2**20 for rss in figures["worker_rss_bytes"]],
                     "readings": figures["readings"], "seconds": figures["seconds"]})
    print(f"{args.meters} simulated meters x {args.readings} readings, each read answered after "
          f"{args.delay:g} ms")
    print(f"{'workers':>7} {'readings/s':>10} {'ideal':>8} {'efficiency':>10}  worker RSS (MiB)")
    for row in rows:
        memory = ", ".join(f"{mib:.0f}" for mib in row["worker_rss_mib"])
        print(f"{row['workers']:>7} {row['readings_per_second']:>10.1f} {row['ideal']:>8.1f} "
              f"{row['efficiency']:>10.1%}  {memory}")
    timing = on_time(args)
    print(f"\n{'meters':>6} {'readings':>8} {'gaps within 20 %':>16} {'gaps (s)':>12} "
          f"{'worker CPU per reading':>22}")
    for row in timing.values():
        print(f"{row['meters']:>6} {row['readings']:>8} {row['gaps_within_20_percent']:>16.1%} "
              f"{row['smallest_gap']:>5.2f}-{row['largest_gap']:<6.2f} "
              f"{row['cpu_ms_per_reading']:>19.2f} ms")
    result = {"meters": args.meters, "readings": args.readings, "delay_ms": args.delay,
              "runs": rows, "on_time": list(timing.values())}
    (args.out / "fleet-bench.json").write_text(json.dumps(result, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
