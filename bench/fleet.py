"""Fleet scaling: readings per second of tarnwell-fleet on 1 and 2 worker processes against
simulated meters that answer each read after 20 ms, beside the ideal (workers x one worker's
rate), with the efficiency and each worker's resident memory.

    python bench/fleet.py --out out/fleet-bench
"""

import argparse
import json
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
    parser.add_argument("--out", type=Path, default=Path("out/fleet-bench"))
    return parser.parse_args(argv)


def measure(workers, args):
    """One fleet run on `workers` worker processes; returns its figures (fleet.json)."""
    out = args.out / f"workers-{workers}"
    command = [sys.executable, "-m", "tarnwell.fleet", "--simulated", str(args.meters), "--readings",
               str(args.readings), "--delay", f"{args.delay:g}", "--workers", str(workers),
               "--out", str(out)]
    run = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        raise SystemExit(f"the fleet run on {workers} workers failed:\n{run.stderr[-2000:]}")
    return json.loads((out / "fleet.json").read_text())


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
    result = {"meters": args.meters, "readings": args.readings, "delay_ms": args.delay,
              "runs": rows}
    (args.out / "fleet-bench.json").write_text(json.dumps(result, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
