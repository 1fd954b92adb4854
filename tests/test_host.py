"""The stand-in host: op table, calls, and how exceptions thrown by ops reach Python."""

import ast
import inspect
import traceback
from importlib import metadata
from pathlib import Path

import pytest

from testkit.checkout import ROOT
from testkit.opcua_servers import free_port
from testkit.processes import run_python


@pytest.mark.parametrize(
    "op, exception, message",
    [
        ("raise_cast_error", TypeError, "cast refused"),
        ("raise_invalid_argument", ValueError, "bad argument"),
        ("raise_bad_alloc", MemoryError, ""),
        ("raise_runtime_error", RuntimeError, "runtime failure"),
        ("raise_length_error", RuntimeError, "too long"),
        ("raise_unknown", RuntimeError, "unknown C++ exception"),
    ],
)
def test_cpp_exceptions_map_to_python(host, test_ops, op, exception, message):
    with pytest.raises(exception) as caught:
        host.call(op, {})
    assert type(caught.value) is exception
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "exception, python_type",
    [
        ("cast_error", TypeError),
        ("invalid_argument", ValueError),
        ("runtime_error", RuntimeError),
        ("length_error", RuntimeError),
    ],
)
def test_message_that_is_not_utf8_reaches_python_whole(host, test_ops, exception, python_type):
    payload = {"exception": exception, "message": b"bad \xff\xfe bytes, then \xc3\xa9 and more"}
    with pytest.raises(python_type) as caught:
        host.call("raise_with_message", payload)
    assert type(caught.value) is python_type
    assert str(caught.value) == "bad \ufffd\ufffd bytes, then \u00e9 and more"


def test_op_message_holding_payload_bytes_that_are_not_utf8(host, velmora):
    port = free_port()
    endpoint = f"opc.tcp://127.0.0.1:{port}/".encode() + b"\xff"
    payload = {"endpoint": endpoint}
    with pytest.raises(RuntimeError) as caught:
        host.call("opcua_ph_source", payload)
    assert str(caught.value) == (
        f"opcua_ph_source_op: connect failed for endpoint opc.tcp://127.0.0.1:{port}/\ufffd")
    assert payload == {"endpoint": endpoint}


def test_filesystem_error_becomes_oserror_with_code_message_and_path(host, test_ops):
    with pytest.raises(IsADirectoryError) as caught:
        host.call("raise_filesystem_error", {})
    error = caught.value
    assert (error.errno, error.strerror, error.filename) == (21, "Is a directory", "/no/such")


def test_python_exception_is_restored_as_it_was(host, test_ops):
    class Custom(Exception):
        pass

    def failing_callable():
        raise Custom("from Python", 7)

    with pytest.raises(Custom) as caught:
        host.call("raise_python_error", {"callable": failing_callable})
    assert caught.value.args == ("from Python", 7)
    frames = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert frames[-1] == "failing_callable"


def test_what_an_op_wrote_before_failing_stays(host, test_ops):
    payload = {}
    with pytest.raises(RuntimeError, match="after writing"):
        host.call("write_then_raise", payload)
    assert payload == {"written": True}


def test_call_returns_the_same_dict_uncopied(host, test_ops):
    payload = {"a": 1}
    assert host.call("noop", payload) is payload


def test_call_returns_the_dict_the_record_holds_after_the_op(host, test_ops):
    payload = {"a": 1}
    assert host.call("replace_payload", payload) == {"replaced": True}
    assert payload == {"a": 1}


def test_dict_subclass_passes_and_other_payloads_are_refused(host, test_ops):
    class Payload(dict):
        pass

    payload = Payload(a=1)
    assert host.call("noop", payload) is payload
    for not_a_dict in ([], None, "x", [("a", 1)]):
        with pytest.raises(TypeError, match="payload must be a dict"):
            host.call("noop", not_a_dict)
        with pytest.raises(TypeError, match="payload must be a dict"):
            host.run(["noop"], not_a_dict)


NO_OPS_YET = "none yet (importing _kelvara, _dornick or _velmora registers their ops)"
KELVARA_OPS = "'fifo_window_buffer', 'average', 'csv_sink'"


@pytest.mark.parametrize(
    "imports, name, message",
    [
        ("", "csv_sink",
         f"no op named 'csv_sink' is registered: it comes with _kelvara, so `import _kelvara` "
         f"first. Registered ops: {NO_OPS_YET}"),
        ("_kelvara", "duckdb_sql_cpp",
         f"no op named 'duckdb_sql_cpp' is registered: it comes with _dornick, so "
         f"`import _dornick` first. Registered ops: {KELVARA_OPS}"),
        ("_kelvara", "opcua_ph_source",
         f"no op named 'opcua_ph_source' is registered: it comes with _velmora, so "
         f"`import _velmora` first. Registered ops: {KELVARA_OPS}"),
        ("_kelvara", "averge",
         f"no op named 'averge' is registered; did you mean 'average'? "
         f"Registered ops: {KELVARA_OPS}"),
        ("_kelvara", "csv_snk",
         f"no op named 'csv_snk' is registered; did you mean 'csv_sink'? "
         f"Registered ops: {KELVARA_OPS}"),
        ("_kelvara", "duckdb_checkpoint",
         "no op named 'duckdb_checkpoint' is registered; did you mean 'duckdb_checkpoint_cpp' "
         f"(from `import _dornick`)? Registered ops: {KELVARA_OPS}"),
        ("_kelvara", "nope", f"no op named 'nope' is registered; registered ops: {KELVARA_OPS}"),
        ("", "nope", f"no op named 'nope' is registered; registered ops: {NO_OPS_YET}"),
    ],
)
def test_unknown_op_keyerror_says_what_to_import_or_what_is_registered(imports, name, message):
    # A fresh interpreter, so that only the named imports have registered anything.
    result = run_python(f"""
        import corrivan
        {"import " + imports if imports else ""}
        for attempt in (lambda: corrivan.call({name!r}, {{}}),
                        lambda: corrivan.run([{name!r}], {{}})):
            try:
                attempt()
            except KeyError as error:
                assert type(error) is KeyError and len(error.args) == 1, error.args
                print(error.args[0])
        """)
    assert result.stdout.splitlines() == [message, message], result.stderr


def test_unknown_op_message_is_whole_for_a_name_that_is_not_utf8(host):
    with pytest.raises(KeyError) as caught:
        host.call("bad\udc80name", {})
    assert caught.value.args[0].startswith("no op named 'bad\\udc80name' is registered")


def test_run_checks_every_name_before_running_any_op(host, test_ops):
    payload = {}
    with pytest.raises(KeyError):
        host.run(["write_then_raise", "no such op"], payload)
    assert payload == {}


def test_run_passes_one_record_through_the_ops_in_order(host, test_ops):
    result = host.run(["replace_payload", "noop"], {"a": 1})
    assert result == {"replaced": True}
    with pytest.raises(RuntimeError, match="after writing"):
        host.run(["noop", "write_then_raise", "raise_unknown"], {})


def test_second_registration_replaces_the_op_and_keeps_its_place(host, test_ops):
    assert host.ops().count("duplicate") == 1
    assert host.ops().index("duplicate") == host.ops().index("convert") + 1
    assert host.registrations().count("duplicate") == 2
    host.call("duplicate", {})  # the second function, which does nothing


def test_registration_log_keeps_every_call_in_order(host, test_ops):
    log = host.registrations()
    start = log.index("raise_python_error")
    assert log[start : start + 3] == ["raise_python_error", "raise_cast_error",
                                      "raise_invalid_argument"]


@pytest.mark.parametrize(
    "name, signature",
    [("call", "(op, payload, /)"), ("run", "(ops, payload, /)"), ("ops", "()"),
     ("registrations", "()")],
)
def test_host_functions_have_signatures_and_docstrings(host, name, signature):
    function = getattr(host, name)
    assert str(inspect.signature(function)) == signature
    assert len(inspect.getdoc(function).splitlines()) >= 2  # a summary and more


@pytest.mark.parametrize("name", ["call", "run"])
def test_help_points_to_the_installed_op_reference(host, name):
    text = inspect.getdoc(getattr(host, name))
    assert "corrivan/ops.md" in text and "docs/" not in text
    assert Path(host.__file__).with_name("ops.md").is_file()


def test_version_is_the_projects_one(host):
    project = (ROOT / "pyproject.toml").read_text()
    assert f'version = "{host.__version__}"' in project
    assert host.__version__ == metadata.version("tarnwell-ops")


def test_op_reference_is_installed_with_the_package(host):
    installed = Path(host.__file__).with_name("ops.md")
    assert installed.read_text() == (ROOT / "docs" / "ops.md").read_text()
    assert "corrivan/ops.md" in {str(path) for path in metadata.files("tarnwell-ops")}


def test_type_stub_is_installed_and_matches_the_package(host):
    package = Path(host.__file__).parent
    assert (package / "py.typed").is_file()
    installed = {str(path) for path in metadata.files("tarnwell-ops")}
    assert {"corrivan/py.typed", "corrivan/__init__.pyi"} <= installed
    text = (package / "__init__.pyi").read_text()
    stub = {}
    exec(compile(text, "__init__.pyi", "exec"), stub)
    assert sorted(stub["__all__"]) == sorted(host.__all__)
    # Every definition of a name, each overload included, has the function's parameters.
    definitions = [node for node in ast.parse(text).body if isinstance(node, ast.FunctionDef)]
    for name in ("call", "run", "ops", "registrations"):
        parameters = list(inspect.signature(getattr(host, name)).parameters.values())
        expected = [(p.name, p.kind) for p in parameters]
        stubbed = [node.args for node in definitions if node.name == name]
        assert stubbed, name
        for arguments in stubbed:
            assert [(a.arg, inspect.Parameter.POSITIONAL_ONLY) for a in arguments.posonlyargs] + [
                (a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in arguments.args
            ] == expected
            assert (arguments.vararg, arguments.kwonlyargs, arguments.kwarg) == (None, [], None)
