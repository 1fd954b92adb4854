"""Every op beside its Python peer and its floors, in one run: `make bench`.

    .venv/bin/python -m bench.run [--out out/bench] [--quick] [--only TEXT]

For each case (bench/cases.py): the median time per call of our op through the host, of the
Python peer (bench/peers/) doing the same work in this process, and of the floors (ops of
_bench_floors, the least work any implementation must do, through the same host); then
peer / ours and ours / floor, and the case's goals. The timing is bench/harness.py's, the table
and the plot bench/report.py's. Writes table.txt, results.json and cost.png (cost against input
size, log-log) into --out. Run from the checkout's root. That the peers give our ops' results is
checked by the test suite (tests/test_bench.py).
"""

import argparse
import json
import os
import platform
import time
from pathlib import Path

from bench import cases, harness, report


def measured_rows(case_list, rounds, batch_seconds, core):
    """Each case prepared and timed in turn; its row printed as soon as it is known."""
    rows = []
    for case in case_list:
        if case.prepare is not None:
            case.prepare()
        medians, spreads = harness.measure(case, rounds, batch_seconds)
        row = report.make_row(case, medians, spreads, core)
        rows.append(row)
        print(report.render_row(row, len(row["case"])), flush=True)
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out/bench")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, no core benchmark")
    parser.add_argument("--only", default="", help="run only cases whose name contains this")
    options = parser.parse_args(argv)
    out = Path(options.out)
    out.mkdir(parents=True, exist_ok=True)
    rounds = 5 if options.quick else 9
    batch_seconds = 0.01 if options.quick else 0.02

    harness.register_ops()
    started = time.perf_counter()
    load_before = os.getloadavg()
    # The core first: the harmonic and geometric rows are shown beside it.
    core = {} if options.quick else harness.core_compute()
    with harness.place() as place:
        chosen = [case for case in cases.all_cases(cases.draw_inputs(), place)
                  if options.only in case.name]
        rows = measured_rows(chosen, rounds, batch_seconds, core)
    load_after = os.getloadavg()
    elapsed = time.perf_counter() - started

    notes = [f"median of {rounds} interleaved rounds per case; {elapsed:.0f} s in all; "
             f"load average {load_before[0]:.2f} before, {load_after[0]:.2f} after "
             f"({os.cpu_count()} cores)"]
    if core:
        notes.append("signal core alone (no Python), 10^6 samples: " + ", ".join(
            f"{method} {report.duration(seconds)}" for method, seconds in core.items()))
    text = "\n".join([report.render(rows), "", *notes]) if rows else "no case matches --only"
    print()
    print(text)
    (out / "table.txt").write_text(text + "\n")
    (out / "results.json").write_text(json.dumps({
        "rounds": rounds, "seconds": elapsed, "load_before": load_before,
        "load_after": load_after, "cores": os.cpu_count(), "machine": platform.platform(),
        "core_compute_seconds": core, "rows": rows}, indent=2) + "\n")
    if any(row["family"] for row in rows):
        report.plot(rows, out / "cost.png")
    print(f"\nwritten: {out / 'table.txt'}, {out / 'results.json'}, {out / 'cost.png'}")


if __name__ == "__main__":
    main()
