"""The shipped shared libraries load and resolve from .dylibs; modules export only their init."""

import ctypes
import importlib
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from testkit.processes import run_python

SITE_PACKAGES = Path(importlib.util.find_spec("corrivan").origin).parent.parent
DYLIBS = SITE_PACKAGES / ".dylibs"
SHIPPED_LIBRARIES = ["libduckdb.so", "libopen62541.so.1.4", "libmbedx509.so.7",
                     "libmbedcrypto.so.16"]
MODULES = ["_kelvara", "_dornick", "_velmora"]
# The op modules and the apps' own module, which checks their security settings.
EXTENSION_MODULES = [*MODULES, "tarnwell._security_keys"]


def installed_module(name):
    return Path(importlib.util.find_spec(name).origin)


def ldd(path):
    return subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout


def resolved_from(output, library):
    """Where ldd found `library`, as a real path."""
    for line in output.splitlines():
        name, _, rest = line.strip().partition(" => ")
        if name == library:
            return Path(rest.split(" (")[0]).resolve()
    return None


@pytest.mark.parametrize("library", SHIPPED_LIBRARIES)
def test_shipped_library_is_a_real_file_whose_dependencies_resolve(library):
    path = DYLIBS / library
    assert path.is_file() and not path.is_symlink()
    output = ldd(path)
    assert "not found" not in output, output


def test_open62541_finds_its_mbedtls_libraries_in_dylibs():
    output = ldd(DYLIBS / "libopen62541.so.1.4")
    for library in ("libmbedx509.so.7", "libmbedcrypto.so.16"):
        assert resolved_from(output, library) == (DYLIBS / library).resolve(), output


@pytest.mark.aarch64
def test_duckdb_library_is_the_pinned_release():
    library = ctypes.CDLL(str(DYLIBS / "libduckdb.so"))
    source_id = library["_ZN6duckdb6DuckDB8SourceIDEv"]
    source_id.restype = ctypes.c_char_p
    assert source_id() == b"6ddac802ff"
    version = library.duckdb_library_version
    version.restype = ctypes.c_char_p
    assert version() == b"v1.4.4"


@pytest.mark.aarch64
def test_open62541_library_loads():
    library = ctypes.CDLL(str(DYLIBS / "libopen62541.so.1.4"))
    assert library.UA_Client_new is not None


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_module_exports_only_its_init_function(name):
    output = subprocess.run(
        ["nm", "-D", "--defined-only", str(installed_module(name))],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert [line.split()[-1] for line in output.splitlines()] == [
        f"PyInit_{name.rpartition('.')[2]}"]


@pytest.mark.parametrize("name", EXTENSION_MODULES)
def test_module_dependencies_resolve(name):
    output = ldd(installed_module(name))
    assert "not found" not in output, output


# The compiled programs shipped inside their Python packages: (package, program, --help's start).
PROGRAMS = [("ph_meter_sim", "ph_meter_sim", "usage: ph_meter_sim"),
            ("tarnwell_opcua", "tarnwell_opcua", "usage: tarnwell-opcua")]


@pytest.mark.parametrize(("package", "program", "usage"), PROGRAMS)
def test_program_ships_in_its_package_and_finds_its_libraries_in_dylibs(package, program, usage):
    installed = importlib.import_module(package).executable()
    assert installed.parent.parent == SITE_PACKAGES, installed
    assert installed.name == program
    output = ldd(installed)
    assert "not found" not in output, output
    expected = (DYLIBS / "libopen62541.so.1.4").resolve()
    assert resolved_from(output, "libopen62541.so.1.4") == expected, output


@pytest.mark.parametrize(("package", "program", "usage"), PROGRAMS)
def test_program_runs_from_a_copy_of_the_install_elsewhere(tmp_path, package, program, usage):
    """As after pip install --target: the folder on the import path, no site-packages at all."""
    shutil.copytree(SITE_PACKAGES / package, tmp_path / package)
    shutil.copytree(DYLIBS, tmp_path / ".dylibs")
    output = ldd(tmp_path / package / program)
    expected = (tmp_path / ".dylibs" / "libopen62541.so.1.4").resolve()
    assert resolved_from(output, "libopen62541.so.1.4") == expected, output
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(tmp_path)}
    result = subprocess.run([sys.executable, "-S", "-m", package, "--help"], cwd="/",
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(usage), result.stdout


@pytest.mark.parametrize(
    "name, library", [("_dornick", "libduckdb.so"), ("_velmora", "libopen62541.so.1.4")]
)
def test_module_takes_its_library_from_dylibs(name, library):
    output = ldd(installed_module(name))
    assert resolved_from(output, library) == (DYLIBS / library).resolve(), output


@pytest.mark.aarch64
def test_everything_imports_from_any_folder_without_environment(tmp_path):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    result = run_python(f"import corrivan, {', '.join(MODULES)}; print('ok')", cwd=tmp_path,
                        env=env)
    assert result.stdout.strip() == "ok", result.stderr


def glibc_versions_needed(path):
    """The GLIBC_x.y symbol versions that `path` needs, as (x, y) tuples."""
    output = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True,
                            check=True).stdout
    return {tuple(int(part) for part in version.split("."))
            for version in re.findall(r"\bGLIBC_(2(?:\.\d+)+)\b", output)}


def test_glibc_floor_is_the_one_the_readme_states():
    # The shipped libraries come prebuilt; the modules are built against this machine's glibc.
    floor = max(max(glibc_versions_needed(DYLIBS / library)) for library in SHIPPED_LIBRARIES)
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    assert f"glibc {floor[0]}.{floor[1]} or later" in readme
