"""The timing harness: the ops registered, the place the cases run in, and the clock.

Rounds are interleaved: every round times a batch of each contestant (ours, the peer, each
floor), in an order that turns each round, so that a change in the machine's load falls on all
alike. Each batch gets fresh payloads made beforehand, and its results are freed after its clock
stops.
"""

import contextlib
import gc
import json
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import corrivan

from bench.cases import Place
from bench.peers import opcua as opcua_peer
from testkit.checkout import BUILD_DIR, build_tree_module
from testkit.opcua_servers import endpoint_at, free_port, running_server


def register_ops():
    """Imports the op modules, which registers their ops with the host; the floors' module stays
    in the build tree, as the test-only ops do."""
    import _dornick  # noqa: F401
    import _kelvara  # noqa: F401
    import _velmora  # noqa: F401

    build_tree_module("bench", "_bench_floors")


# The secured meter's one user; a password for the benchmark's own loopback meter only.
SECURED_USER, SECURED_PASSWORD = "bench", "bench-password"


@contextlib.contextmanager
def place():
    """A scratch folder and two simulated meters, an open one and one that takes only
    SignAndEncrypt (Basic256Sha256, 2048-bit keys that tarnwell-opcua makes, as `make demo
    SECURE=1` does) with a user name, for as long as the cases are used."""
    from tarnwell import security

    with tempfile.TemporaryDirectory() as folder:
        keys, secured_options, _ = security.simulated_pki(Path(folder) / "pki")
        with running_server("ph_meter_sim", "--ph", "7.0", "--temperature", "25.0") as server, \
                running_server("ph_meter_sim", "--ph", "7.0", "--temperature", "25.0",
                               *secured_options, "--user",
                               f"{SECURED_USER}:{SECURED_PASSWORD}") as secured:
            closed = endpoint_at(free_port())
            keys = {**keys, "username": SECURED_USER, "password": SECURED_PASSWORD}
            try:
                yield Place(Path(folder), server.endpoint, closed, secured.endpoint, keys)
            finally:
                # The warm client of the OPC UA floor and the peer's kept clients, closed while
                # their servers still run.
                corrivan.call("floor_opcua_close", {})
                opcua_peer.close_kept()


def time_batch(function, payloads):
    gc.collect()
    gc.disable()  # as timeit does: a collection would land in whichever batch it happens to hit
    try:
        start = time.perf_counter()
        for payload in payloads:
            function(payload)
        return (time.perf_counter() - start) / len(payloads)
    finally:
        gc.enable()


def measure(case, rounds, batch_seconds):
    """Median seconds per call of each contestant, by label, from interleaved rounds; and the
    spread of each, (max - min) / median."""
    contestants = case.contestants
    sizes = []
    for contestant in contestants:
        # Warm-up (first use of files and code), which also sizes the batches.
        per_call = time_batch(contestant.function, [contestant.make_payload()])
        per_call = min(per_call, time_batch(contestant.function,
                                            [contestant.make_payload() for _ in range(3)]))
        sizes.append(max(1, min(20000, round(batch_seconds / per_call))))
    times = [[] for _ in contestants]
    for turn in range(rounds):
        for offset in range(len(contestants)):
            index = (turn + offset) % len(contestants)
            contestant = contestants[index]
            payloads = [contestant.make_payload() for _ in range(sizes[index])]
            times[index].append(time_batch(contestant.function, payloads))
            del payloads
    medians = {c.label: statistics.median(t) for c, t in zip(contestants, times, strict=True)}
    spreads = {c.label: (max(t) - min(t)) / statistics.median(t)
               for c, t in zip(contestants, times, strict=True)}
    return medians, spreads


def core_compute():
    """The signal core alone, without Python: tarnwell::average over 10^6 samples per method,
    median seconds by method; empty when the core benchmark is not built."""
    program = BUILD_DIR / "bench" / "bench_core"
    if not program.exists():
        return {}
    completed = subprocess.run(
        [str(program), "--benchmark_filter=bench_average/.*/1000000",
         "--benchmark_format=json"], capture_output=True, text=True, check=True, timeout=120)
    medians = {}
    for benchmark in json.loads(completed.stdout)["benchmarks"]:
        if benchmark.get("aggregate_name") == "median":
            method = benchmark["run_name"].split("/")[1]
            medians[method] = benchmark["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[
                benchmark["time_unit"]]
    return medians
