"""The examples of docs/ops.md run as written, so the op reference cannot drift from the ops."""

from pathlib import Path

from testkit.processes import run_python

REFERENCE = Path(__file__).resolve().parent.parent / "docs" / "ops.md"


def test_reference_examples_run_in_a_fresh_interpreter_and_an_empty_folder(tmp_path):
    # A fresh interpreter: the window store and the op table start empty, as for a reader.
    result = run_python(f"""
        import doctest, sys
        failures, tried = doctest.testfile({str(REFERENCE)!r}, module_relative=False,
                                           optionflags=doctest.ELLIPSIS)
        sys.exit(1 if failures or not tried else 0)
        """, cwd=tmp_path, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
