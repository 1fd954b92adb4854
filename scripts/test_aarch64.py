"""The aarch64 wheel under emulation: its contents checked as `make check-wheel` checks them, then
installed with pip into a venv of bookworm's arm64 python3.11 (no compiler, wheels only: as on a
gateway), and the tests marked `aarch64` run there. Everything arm64 runs under
`qemu-aarch64-static` with the root that `scripts/bootstrap aarch64` unpacked; the machine has no
binfmt_misc handler, so tests/aarch64/exec_in_emulator.c, preloaded into each emulated process,
starts the arm64 programs that the tests start. Prints each step's time.

    .venv/bin/python scripts/test_aarch64.py dist/tarnwell_ops-*_aarch64.whl [pytest options]
    .venv/bin/python scripts/test_aarch64.py --fetch FOLDER    # what bootstrap downloads

The suite's Python packages are aarch64 wheels from PyPI, pinned with their hashes by the lock
(scripts/requirements.txt): the wheel's demo extra and TEST_PACKAGES, with what they need.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import tomllib
from pathlib import Path

from check_wheel import check_contents, check_stripped, locked_closure

ROOT = Path(__file__).resolve().parent.parent
THIRD_PARTY = ROOT / "third_party" / "aarch64"
SYSROOT = THIRD_PARTY / "sysroot" / "root"
WHEELS = THIRD_PARTY / "wheels"
WORK = ROOT / "build" / "aarch64"
VENV = WORK / "venv"
EXEC_SHIM_SOURCE = ROOT / "tests" / "aarch64" / "exec_in_emulator.c"
EXEC_SHIM = WORK / "exec_in_emulator.so"
CROSS_COMPILER = "aarch64-linux-gnu-gcc"
EMULATOR = "qemu-aarch64-static"

# Besides the demo extra: the test runner, the property-test library that tests/conftest.py
# loads, and the library that makes the secured-read tests' certificates.
TEST_PACKAGES = ["pytest", "hypothesis", "cryptography"]
# Wheels that pip may take: Debian 12's glibc 2.36 and every older manylinux policy.
PLATFORMS = [f"manylinux_2_{minor}_aarch64" for minor in range(36, 16, -1)]
TIMEOUT = 1800  # for any one step; the suite takes a few minutes


def fail(message):
    sys.exit(f"test_aarch64: {message}")


def demo_packages():
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text())
    return [re.match(r"[A-Za-z0-9_.-]+", requirement).group(0)
            for requirement in pyproject["project"]["optional-dependencies"]["demo"]]


def fetch(folder):
    """Downloads the suite's aarch64 wheels, and pip's own, into `folder`, checked against the
    lock's hashes."""
    requirements = folder / "requirements.txt"
    folder.mkdir(parents=True, exist_ok=True)
    requirements.write_text(
        "\n".join(locked_closure([*demo_packages(), *TEST_PACKAGES, "pip"])) + "\n")
    platforms = [option for platform in PLATFORMS for option in ("--platform", platform)]
    subprocess.run([sys.executable, "-m", "pip", "download", "--quiet", "--no-deps",
                    "--only-binary=:all:", *platforms, "--implementation", "cp",
                    "--python-version", "3.11", "--abi", "cp311", "--require-hashes",
                    "--dest", folder, "-r", requirements], check=True, timeout=TIMEOUT)


def emulated_environment():
    """The environment of the emulated processes: the library that starts the arm64 programs
    they start, and nothing of this machine's Python."""
    home = WORK / "home"
    home.mkdir(parents=True, exist_ok=True)
    return {"PATH": f"{VENV / 'bin'}:/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8",
            "LD_PRELOAD": str(EXEC_SHIM),
            **{name: os.environ[name] for name in ("CI", "TMPDIR") if name in os.environ}}


def run(command, **options):
    result = subprocess.run([str(part) for part in command], timeout=TIMEOUT, **options)
    if result.returncode != 0:
        fail(f"{' '.join(map(str, command))} failed ({result.returncode})")


def emulated(*command):
    """`command` run by the emulator, absolute paths looked up in the arm64 root first."""
    return [shutil.which(EMULATOR), "-L", SYSROOT, *command]


def build_exec_shim():
    run([CROSS_COMPILER, "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC",
         f'-DEMULATOR="{shutil.which(EMULATOR)}"', f'-DROOT="{SYSROOT}"', "-o", EXEC_SHIM,
         EXEC_SHIM_SOURCE])


def install(wheel):
    """A fresh venv of the emulated interpreter; the wheel with its demo extra and the test
    packages installed there by the emulated pip, from the fetched wheels alone, hash-checked."""
    shutil.rmtree(VENV, ignore_errors=True)
    environment = emulated_environment()
    run(emulated(SYSROOT / "usr" / "bin" / "python3.11", "-m", "venv", "--without-pip", VENV),
        env=environment)
    digest = hashlib.sha256(wheel.read_bytes()).hexdigest()
    requirements = WORK / "requirements.txt"
    requirements.write_text("\n".join(
        [f"tarnwell-ops[demo] @ {wheel.as_uri()} --hash=sha256:{digest}",
         *locked_closure([*demo_packages(), *TEST_PACKAGES])]) + "\n")
    pip = next(WHEELS.glob("pip-*.whl"), None)
    if pip is None:
        fail(f"no pip wheel in {WHEELS}: run scripts/bootstrap aarch64")
    # Byte code is compiled as the tests import, rather than for every file of every package.
    run(emulated(VENV / "bin" / "python", pip / "pip", "install", "--quiet", "--no-compile",
                 "--disable-pip-version-check", "--no-index", "--find-links", WHEELS,
                 "--require-hashes", "-r", requirements), env=environment)


def marked_test_files():
    return sorted(str(path.relative_to(ROOT)) for path in (ROOT / "tests").glob("test_*.py")
                  if "pytest.mark.aarch64" in path.read_text())


def run_tests(pytest_options):
    # asyncua's server is the x86_64 suites' peer; here the servers are the wheel's simulator.
    run(emulated(VENV / "bin" / "python", "-m", "pytest", "-p", "no:cacheprovider", "-m",
                 "aarch64", "-k", "not asyncua", *pytest_options, *marked_test_files()),
        cwd=ROOT, env=emulated_environment())


def timed(step, action, *arguments):
    started = time.monotonic()
    action(*arguments)
    print(f"test_aarch64: {step}: {time.monotonic() - started:.1f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fetch", type=Path, metavar="FOLDER")
    parser.add_argument("wheel", type=Path, nargs="?")
    arguments, pytest_options = parser.parse_known_args()
    if arguments.fetch:
        fetch(arguments.fetch)
        return
    if arguments.wheel is None or not arguments.wheel.name.endswith("_aarch64.whl"):
        parser.error("name the aarch64 wheel")
    wheel = arguments.wheel.resolve()
    if not SYSROOT.is_dir() or not WHEELS.is_dir():
        fail("the arm64 root or the suite's wheels are missing: run scripts/bootstrap aarch64")
    WORK.mkdir(parents=True, exist_ok=True)
    timed("the wheel's contents", check_contents, wheel)
    timed("the exec library", build_exec_shim)
    timed("install under emulation", install, wheel)
    timed("stripped libraries", check_stripped,
          VENV / "lib" / "python3.11" / "site-packages")
    timed("the suite under emulation", run_tests, pytest_options)


if __name__ == "__main__":
    main()
