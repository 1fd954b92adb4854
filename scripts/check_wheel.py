"""Checks a built wheel as a user gets it: its contents, then an install into a fresh venv of the
machine's Python 3.11 in a temporary folder, with the demo and fleet extras, hash-checked from the
lock. From "/", with nothing of this checkout on any path, it imports the host and the three
modules, runs every op once (the OPC UA source against the simulator from the wheel), runs the
installed commands tarnwell-demo and tarnwell-fleet and a copy of the example pipeline, asks
every command for its help, and starts the simulator and tarnwell-opcua from an install made
with pip install --target.

    .venv/bin/python scripts/check_wheel.py dist/tarnwell_ops-*_x86_64.whl

The aarch64 wheel cannot run here: scripts/test_aarch64.py checks its contents with the same
functions and installs it under emulation (make test-aarch64).
"""

import argparse
import hashlib
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from email.parser import Parser
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LOCK = ROOT / "scripts" / "requirements.txt"
SHIPPED_LIBRARIES = ["libduckdb.so", "libopen62541.so.1.4", "libmbedx509.so.7",
                     "libmbedcrypto.so.16"]
LICENSE_FILES = ["LICENSE", "duckdb/LICENSE", "libopen62541-1.4/copyright",
                 "libmbedcrypto16/copyright", "libmbedx509-7/copyright", "common-licenses/MPL-2.0",
                 "common-licenses/Apache-2.0"]
METADATA_FIELDS = ["License-Expression", "Description-Content-Type", "Classifier", "Requires-Dist"]
TIMEOUT = 300  # for any one command; none should take near that long

# Runs inside the fresh venv, from "/". Prints "ok" when every check passed.
INSTALLED_CHECK = r"""
import os, signal, subprocess, sys, tempfile
from pathlib import Path

checkout, venv = Path(sys.argv[1]), Path(sys.prefix)
outside = [p for p in sys.path if p and Path(p).resolve().is_relative_to(checkout)]
assert not outside, f"the checkout is on sys.path: {outside}"

import corrivan, _kelvara, _dornick, _velmora, ph_meter_sim
for module in (corrivan, _kelvara, _dornick, _velmora, ph_meter_sim):
    assert Path(module.__file__).resolve().is_relative_to(venv), module.__file__

work = Path(tempfile.mkdtemp())
payload = {"sampleChunk": [7.0, 7.2, 7.4], "windowSize": 2, "fifoId": "check",
           "csvPath": str(work / "ph.csv")}
corrivan.run(["fifo_window_buffer", "average", "csv_sink"], payload)
assert payload["window"] == [7.2, 7.4] and abs(payload["mean"] - 7.3) < 1e-12, payload
assert (work / "ph.csv").read_text().count("\n") == 2

payload = corrivan.call("duckdb_checkpoint_cpp", {"run_id": "check", "step": "s",
                        "duckdb_path": str(work / "check.duckdb"), "values": [1.0, 2.0, 3.0]})
payload["out_table"] = payload["data_table"] + "_sum"
payload["sql"] = "CREATE TABLE {out_table} AS SELECT sum(value) AS total FROM {in_table}"
corrivan.call("duckdb_sql_cpp", payload)

meter = subprocess.Popen(
    [sys.executable, "-m", "ph_meter_sim", "--port", sys.argv[2], "--ph", "6.5"],
    stdout=subprocess.PIPE, text=True)
try:
    assert meter.stdout.readline().startswith("ph_meter_sim: listening on"), "no meter"
    payload = corrivan.call("opcua_ph_source",
                            {"endpoint": f"opc.tcp://127.0.0.1:{sys.argv[2]}/DezedarIzIvovod"})
    assert payload["values"] == [6.5], payload
finally:
    os.kill(meter.pid, signal.SIGTERM)
    meter.wait(timeout=10)
    meter.stdout.close()
print("ok")
"""


def fail(message):
    sys.exit(f"check_wheel: {message}")


def run(command, **options):
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                            timeout=TIMEOUT, **options)
    if result.returncode != 0:
        fail(f"{' '.join(map(str, command))} failed ({result.returncode}):\n"
             f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
    return result.stdout


# The ELF machine (e_machine) of each architecture that a wheel's platform tag may name.
ELF_MACHINES = {"x86_64": 62, "aarch64": 183}


def check_contents(wheel):
    tag = re.search(r"-cp311-cp311-manylinux_\d+_\d+_(x86_64|aarch64)\.whl$", wheel.name)
    if not tag:
        fail(f"{wheel.name} has no manylinux platform tag")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        check_machine(archive, tag.group(1))
        sources = [n for n in names if n.endswith((".cpp", ".h", "CMakeLists.txt", ".cmake"))]
        if sources:
            fail(f"sources or build files in the wheel: {sources}")
        info = next(n for n in names if n.endswith(".dist-info/METADATA"))
        dist_info = info.rsplit("/", 1)[0]
        licenses = [n for n in names if n.startswith(f"{dist_info}/licenses/")]
        missing = [f for f in LICENSE_FILES if not any(n.endswith("/" + f) for n in licenses)]
        if missing:
            fail(f"license files missing from {dist_info}/licenses: {missing}")
        metadata = Parser().parsestr(archive.read(info).decode())
        absent = [field for field in METADATA_FIELDS if field not in metadata]
        extras = metadata.get_all("Provides-Extra") or []
        if absent or not {"demo", "test"} <= set(extras):
            fail(f"metadata lacks {absent} or the demo and test extras ({extras})")
        if not {"tarnwell/demo.py", "tarnwell/fleet/__init__.py"} <= set(names):
            fail("the apps package tarnwell is not in the wheel")
        entry_points = archive.read(f"{dist_info}/entry_points.txt").decode()
        commands = ("tarnwell-demo", "tarnwell-fleet", "tarnwell-opcua")
        if not all(f"{command} =" in entry_points for command in commands):
            fail(f"the commands {', '.join(commands)} are not all in {entry_points!r}")
        check_bill_of_materials(archive, dist_info)
        if "corrivan/ops.md" not in names:
            fail("the op reference corrivan/ops.md is not in the wheel")
        for program in ("ph_meter_sim/ph_meter_sim", "tarnwell_opcua/tarnwell_opcua"):
            if not (archive.getinfo(program).external_attr >> 16) & 0o100:
                fail(f"{program} is not executable in the wheel")


def check_machine(archive, architecture):
    """Every program and library in the wheel is built for the architecture its tag names."""
    foreign = []
    for name in archive.namelist():
        with archive.open(name) as member:
            header = member.read(20)
        if header[:4] == b"\x7fELF" and (
                int.from_bytes(header[18:20], "little") != ELF_MACHINES[architecture]):
            foreign.append(name)
    if foreign:
        fail(f"built for another machine than {architecture}: {foreign}")


def check_bill_of_materials(archive, dist_info):
    """The CycloneDX file in .dist-info/sboms/: valid against the 1.6 schema, listing every
    library in .dylibs with the SHA-256 of the file shipped."""
    import json

    from cyclonedx.schema import SchemaVersion
    from cyclonedx.validation.json import JsonStrictValidator

    name = f"{dist_info}/sboms/tarnwell-ops.cdx.json"
    if name not in archive.namelist():
        fail(f"the wheel holds no bill of materials {name}")
    text = archive.read(name).decode()
    if (error := JsonStrictValidator(SchemaVersion.V1_6).validate_str(text)) is not None:
        fail(f"{name} is not valid CycloneDX 1.6: {error}")
    listed = {}
    for component in json.loads(text)["components"]:
        for prop in component.get("properties", []):
            if prop["name"] == "tarnwell:file":
                listed[prop["value"]] = component["hashes"][0]["content"]
    shipped = {n: hashlib.sha256(archive.read(n)).hexdigest() for n in archive.namelist()
               if n.startswith(".dylibs/")}
    if listed != shipped:
        fail(f"{name} lists {sorted(listed)} with other digests than the wheel ships "
             f"({sorted(shipped)})")


def check_stripped(site_packages):
    for library in SHIPPED_LIBRARIES:
        sections = run(["readelf", "-S", "-W", site_packages / ".dylibs" / library])
        if ".symtab" in sections or ".debug_" in sections:
            fail(f".dylibs/{library} is not stripped")


EXTRAS = ("demo", "fleet")


def extras_closure(wheel, extras=EXTRAS):
    """The lock's entries that the wheel's `extras` need, transitive ones included."""
    with zipfile.ZipFile(wheel) as archive:
        info = next(n for n in archive.namelist() if n.endswith(".dist-info/METADATA"))
        metadata = Parser().parsestr(archive.read(info).decode())
    wanted = "|".join(extras)
    needed = {normalized(re.match(r"[A-Za-z0-9_.-]+", r).group(0))
              for r in metadata.get_all("Requires-Dist")
              if re.search(rf"extra\s*==\s*.({wanted})\b", r)}
    # Extras that name our own package reuse another extra, whose entries are here already.
    needed.discard(normalized(metadata["Name"]))
    return locked_closure(needed)


def locked_closure(names):
    """The lock's entries for the packages `names` and everything they need: found from the
    lock's "# via" notes (which name each entry's dependants)."""
    entries, dependants, name = {}, {}, None
    for line in LOCK.read_text().splitlines():
        pin = re.match(r"^([A-Za-z0-9_.-]+)==", line)
        if pin:
            name = normalized(pin.group(1))
            entries[name], dependants[name] = [line], set()
        elif name and line.startswith("    --hash"):
            entries[name].append(line)
        elif name and (via := re.match(r"^\s*#\s+(?:via\s+)?([A-Za-z0-9_.-]+)\s*$", line)):
            dependants[name].add(normalized(via.group(1)))
    needed = {normalized(name) for name in names}
    while True:
        more = {n for n, parents in dependants.items() if parents & needed} - needed
        if not more:
            break
        needed |= more
    unpinned = needed - entries.keys()
    if unpinned:
        fail(f"the lock pins none of {sorted(unpinned)}")
    return ["\n".join(entries[n]).rstrip(" \\") for n in sorted(needed)]


def normalized(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def free_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def check_install(wheel, folder):
    clean_env = {"PATH": "/usr/bin:/bin", "HOME": str(folder), "LANG": "C.UTF-8"}
    python3 = shutil.which("python3.11")
    run([python3, "-m", "venv", folder / "venv"])
    venv_python = folder / "venv" / "bin" / "python"
    digest = hashlib.sha256(wheel.read_bytes()).hexdigest()
    requirements = folder / "requirements.txt"
    requirements.write_text("\n".join(
        [f"tarnwell-ops[{','.join(EXTRAS)}] @ {wheel.resolve().as_uri()} --hash=sha256:{digest}",
         *extras_closure(wheel)]) + "\n")
    pip = [venv_python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check"]
    run([*pip, "--require-hashes", "-r", requirements])
    run([venv_python, "-m", "pip", "check"])

    purelib = "import sysconfig; print(sysconfig.get_path('purelib'))"
    site_packages = Path(run([venv_python, "-c", purelib], cwd="/", env=clean_env).strip())
    check_stripped(site_packages)
    output = run([venv_python, "-c", INSTALLED_CHECK, ROOT, free_port()], cwd="/", env=clean_env)
    if output.strip() != "ok":
        fail(f"the installed check printed {output!r}")

    # The installed commands, from a folder that is neither the checkout nor the venv.
    commands = folder / "venv" / "bin"
    run([commands / "tarnwell-demo", "--readings", "5", "--rate", "50", "--out", folder / "demo"],
        cwd="/", env=clean_env)
    for made in ("readings.csv", "demo.duckdb", "ph.png"):
        if not (folder / "demo" / made).is_file():
            fail(f"tarnwell-demo made no {made}")
    run([commands / "tarnwell-fleet", "--simulated", "2", "--readings", "5", "--workers", "1",
         "--out", folder / "fleet"], cwd="/", env=clean_env)
    for made in ("fleet.duckdb", "fleet.png", "fleet.json"):
        if not (folder / "fleet" / made).is_file():
            fail(f"tarnwell-fleet made no {made}")
    for command in ("tarnwell-demo", "tarnwell-fleet", "tarnwell-opcua"):
        if "usage:" not in run([commands / command, "--help"], cwd="/", env=clean_env):
            fail(f"{command} --help printed no usage")

    example = folder / "ph_pipeline.py"
    shutil.copy(ROOT / "examples" / "ph_pipeline.py", example)
    run([venv_python, example], cwd=folder, env=clean_env)
    if not (folder / "out" / "example.csv").is_file():
        fail("the example pipeline made no out/example.csv")

    target = folder / "target"
    run([*pip, "--no-deps", "--no-index", "--target", target, wheel])
    # Without site (-S) the venv's own site-packages stays off the path: only the target folder.
    usage = run([venv_python, "-S", "-m", "ph_meter_sim", "--help"], cwd="/",
                env={**clean_env, "PYTHONPATH": str(target)})
    if not usage.startswith("usage: ph_meter_sim"):
        fail(f"the simulator from pip install --target printed {usage!r}")
    usage = run([venv_python, "-S", "-m", "tarnwell_opcua", "--help"], cwd="/",
                env={**clean_env, "PYTHONPATH": str(target)})
    if not usage.startswith("usage: tarnwell-opcua"):
        fail(f"tarnwell-opcua from pip install --target printed {usage!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel", type=Path)
    wheel = parser.parse_args().wheel.resolve()
    if not wheel.name.endswith(f"_{platform.machine()}.whl"):
        fail(f"{wheel.name} is not for this machine ({platform.machine()}); the aarch64 wheel is "
             "checked by make test-aarch64")
    started = time.monotonic()
    check_contents(wheel)
    with tempfile.TemporaryDirectory(prefix="tarnwell-wheel-") as folder:
        check_install(wheel, Path(folder))
    print(f"check_wheel: {wheel.name} installs and runs in a clean venv "
          f"({time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
