"""The installed type information, as a user's type checker sees it: mypy --strict over small user
scripts, each expected to pass or to be flagged with the named error."""

import subprocess
import sys
import textwrap
import typing

import pytest

from testkit.checkout import SANITIZER_BUILD

pytestmark = pytest.mark.skipif(SANITIZER_BUILD, reason="the type check reads no build")

# script name: (its text, the errors mypy must report for it, in order; none: it must pass)
SCRIPTS = {
    "pipeline_passes": ("""
        from typing import Any

        import _dornick
        import _kelvara
        import _velmora
        import corrivan
        from corrivan.payloads import AveragePayload, CsvSinkPayload, DuckdbCheckpointPayload

        window = corrivan.call("fifo_window_buffer", {"sampleChunk": [7.0, 7.1], "windowSize": 10})
        out = corrivan.call("average", {"window": [1.0, 2.0]})
        mean: float = out["mean"]  # a result is what the op made it, not the list passed in
        stats: AveragePayload = {"window": range(5), "averageMethod": b"harmonic"}
        corrivan.call("average", stats)
        row: CsvSinkPayload = {"stats": stats.get("stats", {}), "csvPath": "x.csv"}
        status: str = corrivan.call("csv_sink", row)["status"]
        checkpoint: DuckdbCheckpointPayload = {"run_id": "r", "values": (7.0, 7.1), "sample_id": 3}
        corrivan.call("duckdb_checkpoint_cpp", checkpoint)
        corrivan.call("opcua_ph_source", {"endpoint": "opc.tcp://127.0.0.1:4841/DezedarIzIvovod"})
        anything: dict[str, Any] = {"sampleChunk": [1.0], "csvPath": "x.csv", "averageMethod": 3}
        corrivan.call("an_op_of_another_module", anything)
        final: dict[str, Any] = corrivan.run(["fifo_window_buffer", "average"], anything)
        corrivan.run(("average",), stats)
        names: list[str] = corrivan.ops() + corrivan.registrations()
        version: str = corrivan.__version__
        print(window, mean, status, final, names, version, _dornick, _kelvara, _velmora)
        """, []),
    "misspelt_key": ("""
        from corrivan.payloads import CsvSinkPayload

        payload: CsvSinkPayload = {"stats": {"mean": 7.0}, "csv_path": "out/typo.csv"}
        """, ['Extra key "csv_path" for TypedDict "CsvSinkPayload"  [typeddict-unknown-key]']),
    "result_key_used_as_a_list": ("""
        import corrivan
        from corrivan.payloads import AveragePayload

        payload: AveragePayload = {"window": [1.0, 2.0]}
        corrivan.call("average", payload)
        payload["mean"].append(3.0)
        """, ['"float" has no attribute "append"  [attr-defined]']),
    "value_of_the_wrong_type": ("""
        from corrivan.payloads import FifoWindowBufferPayload

        payload: FifoWindowBufferPayload = {"sampleChunk": [1.0], "windowSize": 2.0}
        """, ['expression has type "float", TypedDict item "windowSize" has type "int"']),
    "payload_of_another_op": ("""
        import corrivan
        from corrivan.payloads import AveragePayload

        payload: AveragePayload = {"window": [1.0, 2.0]}
        corrivan.call("csv_sink", payload)
        """, ['No overload variant of "call" matches argument types "str", "AveragePayload"']),
}


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy --strict run once over every script: its output lines, per script name."""
    folder = tmp_path_factory.mktemp("user_scripts")
    for name, (text, _) in SCRIPTS.items():
        (folder / f"{name}.py").write_text(textwrap.dedent(text))
    # mypy reads the types of the packages installed into this interpreter, as a user's would.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
         "--cache-dir", str(folder / ".mypy_cache"), *(f"{name}.py" for name in SCRIPTS)],
        cwd=folder, capture_output=True, text=True, timeout=300)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    report = {name: [] for name in SCRIPTS}
    for line in result.stdout.splitlines():
        if ": error: " in line:  # notes only explain an error
            report[line.split(".py:", 1)[0]].append(line)
    return report


@pytest.mark.parametrize("name", SCRIPTS)
def test_mypy_strict_judges_user_scripts(mypy_report, name):
    expected = SCRIPTS[name][1]
    lines = mypy_report[name]
    assert len(lines) == len(expected), "\n".join(lines)
    for line, message in zip(lines, expected, strict=True):
        assert message in line, line


@pytest.mark.parametrize("module", ["_kelvara", "_dornick", "_velmora"])
def test_each_module_has_an_installed_stub(module):
    from importlib import metadata

    installed = {str(path) for path in metadata.files("tarnwell-ops")}
    assert f"{module}-stubs/__init__.pyi" in installed


def test_payload_types_name_every_key_of_the_op_reference():
    """Each op's TypedDict holds exactly the keys that the key tables of its section of ops.md
    name (Reads, Writes, and those of its subsections)."""
    from pathlib import Path

    import corrivan
    from corrivan import payloads

    reference = Path(corrivan.__file__).with_name("ops.md").read_text()
    for op, payload_type in [
        ("fifo_window_buffer", payloads.FifoWindowBufferPayload),
        ("average", payloads.AveragePayload),
        ("csv_sink", payloads.CsvSinkPayload),
        ("duckdb_checkpoint_cpp", payloads.DuckdbCheckpointPayload),
        ("duckdb_sql_cpp", payloads.DuckdbSqlPayload),
        ("opcua_ph_source", payloads.OpcuaPhSourcePayload),
    ]:
        section = reference.split(f"\n## {op}\n", 1)[1].split("\n## ", 1)[0]
        keys, in_key_table = set(), False
        for line in section.splitlines():
            # Only tables of keys (their header's first column is "key"); other tables of the
            # section list values, such as the status names the op writes.
            in_key_table = line.startswith("| key") or (in_key_table and line.startswith("|"))
            if in_key_table and line.startswith("| `\""):
                first_cell = line.split("|")[1]
                keys.update(part.strip('"') for part in first_cell.split("`")
                            if part.startswith('"'))
        assert keys == set(payload_type.__annotations__), op
        assert not payload_type.__required_keys__, op
        assert typing.is_typeddict(payload_type)
