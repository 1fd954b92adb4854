"""The benchmark's cases as plain data: for each, our op, its Python peer and its floors (ops of
_bench_floors, the least work any implementation must do), each with the factory of a fresh
payload, and the goals the report judges.

Building the cases touches nothing: no op is called, no file is made. What a case needs before
its clock starts (full windows, the floors' tables, the SQL step's input files) is its `prepare`,
which bench/run.py calls once before timing the case. That the peers give our ops' results on
these inputs is checked by tests/test_bench.py.
"""

import dataclasses
import json
import random
from collections.abc import Callable
from functools import partial
from pathlib import Path

import corrivan

from bench.peers import average as average_peer
from bench.peers import csv_sink as csv_peer
from bench.peers import opcua as opcua_peer
from bench.peers import tables as table_peer
from bench.peers import window as window_peer

SEED = 7
METHODS = ("arithmetic", "weighted", "harmonic", "geometric")
# (case name, samples per call, window size)
WINDOWS = (("window, 1 sample into 10", 1, 10), ("window, 1,000 into 100,000", 1000, 100_000))
WINDOW_CHUNKS = 257  # chunks per window case, fed in turn
AVERAGE_SIZES = (10, 1000, 10**6)
CHECKPOINT_SIZES = (10, 10**6)
STATS = {"mean": 7.1, "se": 0.02, "standardError": 0.02}
STATS_LINE = "7.1,0.02,0.02\n"
SQL_STATEMENT = ("CREATE OR REPLACE TABLE {out_table} AS SELECT sample_id, count(*) AS n, "
                 "avg(value) AS mean FROM {in_table} GROUP BY sample_id")
DATA_TABLE = "data_bench_C"


@dataclasses.dataclass(frozen=True)
class Inputs:
    """The random inputs, the same on every run."""

    window_chunks: dict  # samples per call -> the chunks fed in turn
    average_samples: dict  # size -> samples
    checkpoint_samples: dict  # size -> samples


@dataclasses.dataclass(frozen=True)
class Place:
    """Where the cases run: a scratch folder, a running meter and an endpoint nobody listens on;
    and a second meter that takes only SignAndEncrypt with a user name, with the op's keys for
    it (a password included)."""

    folder: Path
    endpoint: str
    closed_endpoint: str
    secured_endpoint: str = ""
    secured_keys: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass(frozen=True)
class Goal:
    """A goal the report judges: "faster_than_peer" (peer/ours >= bound), "near_floor"
    (ours / the sum of the case's floors <= bound, or / the floor labelled `floor` alone when
    set), "at_most_ms" (ours <= bound ms) or "beside_core" (ours shown beside the signal core's
    own time for `method`, not judged)."""

    kind: str
    bound: float = 0.0
    method: str = ""
    floor: str = ""


@dataclasses.dataclass(frozen=True)
class Contestant:
    """A callable taking one payload, and the factory of a fresh payload for each call."""

    label: str
    function: Callable
    make_payload: Callable


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    ours: Contestant | None = None
    peer: Contestant | None = None
    floors: tuple = ()  # the goal "near_floor" is judged against their sum
    family: str | None = None  # sized cases of one family share a line in the plot
    size: int | None = None
    goals: tuple = ()
    floor_label: str = ""
    prepare: Callable | None = None  # run once before the case's first call

    @property
    def contestants(self):
        return [c for c in (self.ours, self.peer) if c is not None] + list(self.floors)


def draw_inputs(seed=SEED):
    """Every case's random input, drawn in one order from one seed."""
    rng = random.Random(seed)

    def uniform(count):
        return [rng.uniform(6.0, 8.0) for _ in range(count)]

    return Inputs(
        window_chunks={chunk: [uniform(chunk) for _ in range(WINDOW_CHUNKS)]
                       for _, chunk, _ in WINDOWS},
        average_samples={size: uniform(size) for size in AVERAGE_SIZES},
        checkpoint_samples={size: uniform(size) for size in CHECKPOINT_SIZES})


def host_op(name):
    return partial(corrivan.call, name)


def floor(function, make_payload, label="floor"):
    return Contestant(label, function, make_payload)


def window_feeder(chunks, size, fifo_id):
    """Payloads for one window: the chunks in turn, for as long as it is called."""
    position = iter(range(10**12))
    return lambda: {"values": chunks[next(position) % len(chunks)], "windowSize": size,
                    "fifoId": fifo_id}


def fill_windows(ours_feed, peer_feed, calls):
    # Full windows before the clock starts: a window still growing costs less.
    for _ in range(calls):
        corrivan.call("fifo_window_buffer", ours_feed())
        window_peer.fifo_window_buffer(peer_feed())


def build_floats(size, label="floor"):
    return floor(host_op("floor_build_floats"), lambda: {"n": size}, label)


def window_cases(inputs):
    cases = []
    for name, chunk, size in WINDOWS:
        ours_feed = window_feeder(inputs.window_chunks[chunk], size, f"bench-ours-{size}")
        peer_feed = window_feeder(inputs.window_chunks[chunk], size, f"bench-peer-{size}")
        if chunk == 1:
            # The deque peer hands back float objects it keeps; the op must make new ones.
            floors = (floor(host_op("floor_empty"), dict, "floor: empty op"),
                      build_floats(size, f"floor: {size} new floats"))
            floor_label = f"empty op through the host + building a list of {size} new floats"
            # The least any window op must do here: read the keys, make the result list.
            cases.append(Case(
                "window, 1 into 10: Python side alone",
                floors=(floor(host_op("floor_window_python_side"), ours_feed),),
                floor_label="reading the 4 payload keys, a new list of 10 floats kept from "
                            "earlier calls, stored as \"window\""))
            cases.append(Case(f"building a list of {size} new floats", floors=(build_floats(size),),
                              floor_label="the result made of new float objects"))
        else:
            floors = (build_floats(size),)
            floor_label = f"building a list of {size:,} floats"
        cases.append(Case(
            name, Contestant("ours", host_op("fifo_window_buffer"), ours_feed),
            Contestant("peer", window_peer.fifo_window_buffer, peer_feed), floors,
            family="window", size=size, goals=(Goal("near_floor", 1.5 if chunk == 1 else 1.2),),
            floor_label=floor_label,
            prepare=partial(fill_windows, ours_feed, peer_feed, size // chunk + 1)))
    return cases


def average_cases(inputs):
    cases = []
    for size, samples in inputs.average_samples.items():
        for method in METHODS:
            goals = ()
            if size == 10**6:
                # In-order sums and logarithms bind the harmonic and geometric means: those are
                # set beside the core's own time rather than the read floor.
                goals = (Goal("faster_than_peer", 5),
                         Goal("near_floor", 1.5) if method in ("arithmetic", "weighted")
                         else Goal("beside_core", method=method))
            cases.append(Case(
                f"average {method}, {size:,} floats",
                Contestant("ours", host_op("average"),
                           lambda s=samples, m=method: {"window": s, "averageMethod": m}),
                Contestant("peer", average_peer.METHODS[method], lambda s=samples: {"window": s}),
                (floor(host_op("floor_read_floats"), lambda s=samples: {"values": s}),),
                family=f"average {method}", size=size, goals=goals,
                floor_label=f"reading a list of {size:,} floats"))
    return cases


def csv_cases(place):
    paths = {who: str(place.folder / f"{who}.csv") for who in ("ours", "peer", "floor")}
    return [Case(
        "CSV sink, one stats row",
        Contestant("ours", host_op("csv_sink"),
                   lambda: {"csvPath": paths["ours"], "stats": STATS}),
        Contestant("peer", csv_peer.csv_sink, lambda: {"csvPath": paths["peer"], "stats": STATS}),
        (floor(host_op("floor_append_line"),
               lambda: {"csvPath": paths["floor"], "line": STATS_LINE}),),
        goals=(Goal("faster_than_peer", 3),),
        floor_label="the CSV sink's appender alone: size query, open, one write, close")]


def checkpoint_payload(path, samples):
    return {"run_id": "bench", "step": "C", "values": samples, "sample_id": 1,
            "duckdb_path": path}


def sql_payload(path):
    return {"duckdb_path": path, "data_table": DATA_TABLE, "sql": SQL_STATEMENT,
            "out_table": "blocks"}


def sql_text(text):
    return "'" + text.replace("'", "''") + "'"


def make_floor_tables(path):
    """The floors' tables: one INTEGER column, and the two shapes the checkpoint writes."""
    corrivan.call("floor_duckdb_statements", {"duckdb_path": path, "statements": [
        "CREATE TABLE IF NOT EXISTS floor (x INTEGER)",
        "CREATE TABLE IF NOT EXISTS floor_data (idx BIGINT, value DOUBLE, sample_id BIGINT)",
        "CREATE TABLE IF NOT EXISTS floor_state (run_id TEXT, step TEXT, duckdb_path TEXT, "
        "data_table TEXT, payload_json TEXT)"]})


def make_sql_inputs(paths):
    for path in paths:
        corrivan.call("duckdb_checkpoint_cpp", checkpoint_payload(path, [1.0, 2.0, 4.0]))


def checkpoint_cases(inputs, place):
    floor_path = str(place.folder / "floor.duckdb")
    tables = partial(make_floor_tables, floor_path)

    def statements(*texts):
        return floor(host_op("floor_duckdb_statements"),
                     lambda: {"duckdb_path": floor_path, "statements": list(texts)})

    # The state row of a 10-sample checkpoint, as the op writes it.
    state_path = str(place.folder / "ours-10.duckdb")
    state_json = json.dumps({key: value for key, value in checkpoint_payload(state_path, []).items()
                             if key != "values"})
    state_row = ("INSERT INTO floor_state VALUES ('bench', 'C', " + sql_text(state_path)
                 + ", 'data_bench_C', " + sql_text(state_json) + ")")
    two_tables = statements("BEGIN TRANSACTION", "INSERT INTO floor_data VALUES (0, 7.0, 1)",
                            state_row, "COMMIT")
    two_tables_label = ("open + one transaction inserting one row into each of the checkpoint's "
                        "two table shapes + close")

    cases = []
    for size, samples in inputs.checkpoint_samples.items():
        ours_path, peer_path = (str(place.folder / f"{who}-{size}.duckdb")
                                for who in ("ours", "peer"))
        if size <= 1000:
            floors, floor_label, prepare = (two_tables,), two_tables_label, tables
            goal = (Goal("near_floor", 1.3),)
        else:
            store_path, insert_path = (str(place.folder / f"floor-{kind}-{size}.duckdb")
                                       for kind in ("store", "insert"))
            store_label = "C++ store floor"
            insert_label = "DuckDB insert floor"
            floors = (floor(host_op("floor_duckdb_store"),
                            lambda s=samples, path=store_path: {"values": s, "duckdb_path": path},
                            store_label),
                      floor(host_op("floor_duckdb_insert_range"),
                            lambda s=samples, path=insert_path: {"values": s,
                                                                 "duckdb_path": path},
                            insert_label))
            goal, prepare = (Goal("near_floor", 1.1, floor=store_label),
                             Goal("near_floor", 1.15, floor=insert_label)), None
            floor_label = (f"{store_label}: reading {size:,} floats, then DuckDB storing them from "
                           "C++ (open, CREATE, appender fed whole vectors, COMMIT, close); "
                           f"{insert_label}: array('d', ...) of the list, then open, CREATE, "
                           "INSERT of as many rows from range(), COMMIT, close")
        cases.append(Case(
            f"checkpoint, {size:,} samples",
            Contestant("ours", host_op("duckdb_checkpoint_cpp"),
                       lambda p=ours_path, s=samples: checkpoint_payload(p, s)),
            Contestant("peer", table_peer.checkpoint,
                       lambda p=peer_path, s=samples: checkpoint_payload(p, s)),
            floors, family="checkpoint", size=size, goals=goal,
            floor_label=floor_label, prepare=prepare))

    # The SQL step over a small stored table.
    sql_paths = {who: str(place.folder / f"sql-{who}.duckdb") for who in ("ours", "peer")}
    one_row = statements("INSERT INTO floor VALUES (1)")
    cases.append(Case(
        "SQL, small CREATE TABLE AS",
        Contestant("ours", host_op("duckdb_sql_cpp"), partial(sql_payload, sql_paths["ours"])),
        Contestant("peer", table_peer.sql, partial(sql_payload, sql_paths["peer"])),
        (one_row,), floor_label="open + one committed one-row INSERT + close",
        prepare=lambda: (tables(), make_sql_inputs(sql_paths.values()))))
    cases.append(Case(
        "DuckDB one row into one INTEGER column", floors=(one_row,),
        floor_label="open + one committed one-row INSERT + close: the least a table change costs",
        prepare=tables))
    cases.append(Case("DuckDB the checkpoint's 2 tables, 1 row each", floors=(two_tables,),
                      floor_label=two_tables_label, prepare=tables))
    cases.append(Case(
        "DuckDB open + close of the file",
        floors=(floor(host_op("floor_duckdb_open_close"), lambda: {"duckdb_path": floor_path}),),
        floor_label="duckdb::DuckDB open and close alone", prepare=tables))
    return cases


def refused(function):
    def call(payload):
        try:
            function(payload)
        except (RuntimeError, OSError):
            return
        raise AssertionError("a connect to a closed port succeeded")
    return call


SECURED_CALL = "OPC UA source, secured call (SignAndEncrypt, Basic256Sha256, user name)"


KEPT_CALL = "OPC UA source, call on a kept session"
KEPT_SECURED_CALL = ("OPC UA source, call on a kept session (SignAndEncrypt, Basic256Sha256, "
                     "user name)")
ONE_READ = "one request's round trip on a session kept open"


def kept(make_payload):
    # Ten minutes unused before a kept session closes: longer than the whole benchmark.
    return lambda: {**make_payload(), "keepSession": 600}


def opcua_cases(place):
    def at(endpoint):
        return lambda: {"endpoint": endpoint}

    def secured():
        return {"endpoint": place.secured_endpoint, **place.secured_keys}

    one_read = floor(host_op("floor_opcua_read"), at(place.endpoint))

    return [
        Case("OPC UA source, successful call",
             Contestant("ours", host_op("opcua_ph_source"), at(place.endpoint)),
             Contestant("peer", opcua_peer.opcua_ph_source, at(place.endpoint)),
             (floor(host_op("floor_opcua_cycle"), at(place.endpoint)),),
             goals=(Goal("near_floor", 1.1), Goal("at_most_ms", 2.5)),
             floor_label="connect, 2 reads, disconnect on a client kept warm"),
        Case("OPC UA source, refused connect",
             Contestant("ours", refused(host_op("opcua_ph_source")), at(place.closed_endpoint)),
             Contestant("peer", refused(opcua_peer.opcua_ph_source), at(place.closed_endpoint)),
             goals=(Goal("at_most_ms", 2),)),
        Case(SECURED_CALL,
             Contestant("ours", host_op("opcua_ph_source"), secured),
             Contestant("peer", opcua_peer.opcua_ph_source, secured),
             goals=(Goal("faster_than_peer", 2),)),
        Case("OPC UA one read, session kept open",
             floors=(floor(host_op("floor_opcua_read"), at(place.endpoint)),),
             floor_label="one request's round trip"),
        Case(KEPT_CALL,
             Contestant("ours", host_op("opcua_ph_source"), kept(at(place.endpoint))),
             Contestant("peer", opcua_peer.kept_ph_source, kept(at(place.endpoint))),
             (one_read,), goals=(Goal("near_floor", 1.5), Goal("faster_than_peer", 10)),
             floor_label=ONE_READ),
        Case(KEPT_SECURED_CALL,
             Contestant("ours", host_op("opcua_ph_source"), kept(secured)),
             Contestant("peer", opcua_peer.kept_ph_source, kept(secured)),
             (one_read,), goals=(Goal("near_floor", 3), Goal("faster_than_peer", 6)),
             floor_label=ONE_READ + ", unsecured"),
    ]


def all_cases(inputs, place):
    return (window_cases(inputs) + average_cases(inputs) + csv_cases(place)
            + checkpoint_cases(inputs, place) + opcua_cases(place))
