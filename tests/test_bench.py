"""The benchmark stays honest: on the benchmark's own inputs each Python peer gives our op's
result, every contestant of every case runs, and the report judges the goals make bench prints."""

import math

import duckdb
import pytest

from bench import cases, harness, report
from bench.peers import average as average_peer
from bench.peers import csv_sink as csv_peer
from bench.peers import opcua as opcua_peer
from bench.peers import tables as table_peer
from bench.peers import window as window_peer
from testkit.table_store import query


@pytest.fixture(scope="module")
def inputs():
    return cases.draw_inputs()


@pytest.fixture(scope="module")
def bench_ops(host):
    harness.register_ops()
    return host


@pytest.fixture(scope="module")
def place(bench_ops):
    with harness.place() as place:
        yield place


def same_tables(path_a, path_b, table):
    connection = duckdb.connect()
    try:
        connection.execute(f"ATTACH '{path_a}' AS a (READ_ONLY)")
        connection.execute(f"ATTACH '{path_b}' AS b (READ_ONLY)")
        count_a, count_b = (connection.execute(f"SELECT count(*) FROM {db}.{table}").fetchone()[0]
                            for db in ("a", "b"))
        differ = connection.execute(
            f"SELECT count(*) FROM (SELECT * FROM a.{table} EXCEPT ALL SELECT * FROM b.{table})"
        ).fetchone()[0]
        return count_a == count_b and differ == 0
    finally:
        connection.close()


@pytest.mark.parametrize("name, chunk, size", cases.WINDOWS)
def test_window_peer_keeps_our_windows_call_by_call(bench_ops, inputs, fifo_id, name, chunk,
                                                     size):
    chunks = inputs.window_chunks[chunk]
    ours_feed = cases.window_feeder(chunks, size, fifo_id)
    peer_feed = cases.window_feeder(chunks, size, fifo_id + "-peer")
    for _ in range(size // chunk + 3):  # past a full window
        peer = peer_feed()
        window_peer.fifo_window_buffer(peer)
        assert bench_ops.call("fifo_window_buffer", ours_feed())["window"] == peer["window"]


@pytest.mark.parametrize("method", cases.METHODS)
@pytest.mark.parametrize("size", cases.AVERAGE_SIZES)
def test_average_peer_gives_our_mean_and_standard_error(bench_ops, inputs, size, method):
    samples = inputs.average_samples[size]
    ours = bench_ops.call("average", {"window": samples, "averageMethod": method})
    peer = {"window": samples}
    average_peer.METHODS[method](peer)
    for key in ("mean", "se"):
        assert math.isclose(ours[key], peer[key], rel_tol=1e-9, abs_tol=1e-300), key


def test_csv_peer_writes_our_lines_and_status(bench_ops, tmp_path):
    written = {}
    for who, sink in (("ours", cases.host_op("csv_sink")), ("peer", csv_peer.csv_sink)):
        path = str(tmp_path / who / "stats.csv")
        for _ in range(2):  # the header, then a line without it
            payload = {"csvPath": path, "stats": dict(cases.STATS)}
            sink(payload)
        written[who] = ((tmp_path / who / "stats.csv").read_bytes(),
                        payload["status"].replace(path, "PATH"))
    assert written["ours"] == written["peer"]


@pytest.mark.parametrize("size", cases.CHECKPOINT_SIZES)
def test_checkpoint_peer_stores_our_rows_and_results(bench_ops, inputs, tmp_path, size):
    paths = {who: str(tmp_path / f"{who}.duckdb") for who in ("ours", "peer")}
    stored = {}
    for who, checkpoint in (("ours", cases.host_op("duckdb_checkpoint_cpp")),
                            ("peer", table_peer.checkpoint)):
        payload = cases.checkpoint_payload(paths[who], inputs.checkpoint_samples[size])
        checkpoint(payload)
        stored[who] = {key: str(value).replace(paths[who], "PATH")
                       for key, value in payload.items()}
        stored[who]["state"] = [tuple(str(v).replace(paths[who], "PATH") for v in row)
                                for row in query(paths[who], "SELECT * FROM pipeline_state")]
    assert stored["ours"] == stored["peer"]
    assert same_tables(paths["ours"], paths["peer"], cases.DATA_TABLE)


def test_sql_peer_makes_our_table(bench_ops, tmp_path):
    paths = [str(tmp_path / f"{who}.duckdb") for who in ("ours", "peer")]
    cases.make_sql_inputs(paths)
    ours, peer = cases.sql_payload(paths[0]), cases.sql_payload(paths[1])
    bench_ops.call("duckdb_sql_cpp", ours)
    table_peer.sql(peer)
    assert ours["data_table"] == peer["data_table"] == "blocks"
    assert same_tables(paths[0], paths[1], "blocks")


@pytest.mark.parametrize("secured", [False, True], ids=["open", "secured"])
def test_opcua_peer_reads_what_we_read(bench_ops, place, secured):
    settings = ({"endpoint": place.secured_endpoint, **place.secured_keys} if secured
                else {"endpoint": place.endpoint})
    ours, peer = dict(settings), dict(settings)
    bench_ops.call("opcua_ph_source", ours)
    opcua_peer.opcua_ph_source(peer)
    assert ours == peer
    assert ours["opcua_sample"]["pH"] == 7.0


def test_building_the_cases_touches_nothing(bench_ops, inputs, tmp_path):
    place = cases.Place(tmp_path, "opc.tcp://127.0.0.1:9/none", "opc.tcp://127.0.0.1:9/none")
    built = cases.all_cases(inputs, place)
    assert list(tmp_path.iterdir()) == []
    assert len({case.name for case in built}) == len(built)


def test_every_contestant_of_every_case_runs(bench_ops, inputs, place):
    for case in cases.all_cases(inputs, place):
        if case.prepare is not None:
            case.prepare()
        for contestant in case.contestants:
            contestant.function(contestant.make_payload())


# The goals of the design's table of performance goals, by case.
DESIGN_GOALS = {
    "window, 1 sample into 10": ["ours/floor <= 1.5"],
    "window, 1,000 into 100,000": ["ours/floor <= 1.2"],
    "average arithmetic, 1,000,000 floats": ["peer/ours >= 5", "ours/floor <= 1.5"],
    "average weighted, 1,000,000 floats": ["peer/ours >= 5", "ours/floor <= 1.5"],
    "average harmonic, 1,000,000 floats": ["peer/ours >= 5", "core alone"],
    "average geometric, 1,000,000 floats": ["peer/ours >= 5", "core alone"],
    "CSV sink, one stats row": ["peer/ours >= 3"],
    "checkpoint, 10 samples": ["ours/floor <= 1.3"],
    "checkpoint, 1,000,000 samples": ["ours/C++ store floor <= 1.1",
                                      "ours/DuckDB insert floor <= 1.15"],
    "OPC UA source, successful call": ["ours/floor <= 1.1", "ours <= 2.5 ms"],
    "OPC UA source, refused connect": ["ours <= 2 ms"],
    cases.SECURED_CALL: ["peer/ours >= 2"],
}
# The floors each of those goals is measured against, by the ops that make them.
DESIGN_FLOORS = {
    "window, 1 sample into 10": ["floor_empty", "floor_build_floats"],
    "window, 1,000 into 100,000": ["floor_build_floats"],
    "average arithmetic, 1,000,000 floats": ["floor_read_floats"],
    "checkpoint, 10 samples": ["floor_duckdb_statements"],
    "checkpoint, 1,000,000 samples": ["floor_duckdb_store", "floor_duckdb_insert_range"],
    "OPC UA source, successful call": ["floor_opcua_cycle"],
}


def test_cases_carry_the_design_goals_against_their_floors(bench_ops, inputs, tmp_path):
    place = cases.Place(tmp_path, "opc.tcp://127.0.0.1:9/none", "opc.tcp://127.0.0.1:9/none")
    built = {case.name: case for case in cases.all_cases(inputs, place)}
    core = {method: 1e-3 for method in cases.METHODS}
    for name, goals in DESIGN_GOALS.items():
        case = built[name]
        medians = {contestant.label: 1e-3 for contestant in case.contestants}
        judged = report.make_row(case, medians, {}, core)["goals"]
        assert len(judged) == len(goals), name
        assert [g["goal"][:len(text)] for g, text in zip(judged, goals, strict=True)] == goals, name
    for name, ops in DESIGN_FLOORS.items():
        assert [floor.function.args[0] for floor in built[name].floors] == ops, name
    two_tables = built["checkpoint, 10 samples"].floors[0].make_payload()["statements"]
    assert [text.split()[0:3] for text in two_tables] == [
        ["BEGIN", "TRANSACTION"], ["INSERT", "INTO", "floor_data"],
        ["INSERT", "INTO", "floor_state"], ["COMMIT"]]


GOAL_VERDICTS = [
    # goal, ours, peer, floors, core by method -> text, met
    (cases.Goal("near_floor", 1.5), 2.9, None, [1.0, 1.0], {}, "ours/floor <= 1.5", True),
    (cases.Goal("near_floor", 1.5), 3.1, None, [1.0, 1.0], {}, "ours/floor <= 1.5", False),
    (cases.Goal("near_floor", 1.15, floor="floor 1"), 2.2, None, [1.0, 2.0], {},
     "ours/floor 1 <= 1.15", True),
    (cases.Goal("near_floor", 1.15, floor="floor 0"), 2.2, None, [1.0, 2.0], {},
     "ours/floor 0 <= 1.15", False),
    (cases.Goal("faster_than_peer", 5), 1.0, 5.0, [], {}, "peer/ours >= 5", True),
    (cases.Goal("faster_than_peer", 5), 1.0, 4.9, [], {}, "peer/ours >= 5", False),
    (cases.Goal("at_most_ms", 2.5), 0.0025, None, [], {}, "ours <= 2.5 ms", True),
    (cases.Goal("at_most_ms", 2.5), 0.0026, None, [], {}, "ours <= 2.5 ms", False),
    (cases.Goal("beside_core", method="harmonic"), 0.006, None, [], {"harmonic": 0.004},
     "core alone 4 ms, ours/core 1.50", None),
    (cases.Goal("beside_core", method="harmonic"), 0.006, None, [], {},
     "core alone: not measured", None),
]


@pytest.mark.parametrize("goal, ours, peer, floors, core, text, met", GOAL_VERDICTS)
def test_goal_is_judged_against_the_sum_of_the_case_floors(goal, ours, peer, floors, core, text,
                                                           met):
    case = cases.Case("case", cases.Contestant("ours", None, dict),
                      cases.Contestant("peer", None, dict) if peer else None,
                      tuple(cases.Contestant(f"floor {i}", None, dict) for i in range(len(floors))),
                      goals=(goal,))
    medians = {"ours": ours, "peer": peer, **{f"floor {i}": s for i, s in enumerate(floors)}}
    row = report.make_row(case, medians, {}, core)
    assert (row["goals"][0]["goal"], row["goals"][0]["met"]) == (text, met)
    named = {"floor 0": floors[:1], "floor 1": floors[1:2]}.get(goal.floor, floors)
    assert row["floor"] == (sum(named) if floors else None)
    assert report.render([row]).splitlines()[2].endswith(
        text if met is None else f"{text}: {'met' if met else 'NOT met'}")
