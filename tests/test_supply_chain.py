"""The locked supply chain: every PyPI package pinned with hashes in one lock that agrees with
pyproject.toml, and the npm tarballs checked against their recorded integrity."""

import base64
import hashlib
import json
import re
import subprocess
import tomllib
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

ROOT = Path(__file__).resolve().parent.parent
LOCK = ROOT / "scripts" / "requirements.txt"
CHECK_INTEGRITY = ROOT / "scripts" / "check_integrity"


def locked_pins():
    """{name: (version, number of hashes)} of the lock."""
    pins, name = {}, None
    for line in LOCK.read_text().splitlines():
        if match := re.match(r"^([A-Za-z0-9_.-]+)==(\S+)", line):
            name = canonicalize_name(match.group(1))
            pins[name] = (match.group(2), 0)
        elif name and re.match(r"^\s+--hash=sha256:[0-9a-f]{64}", line):
            pins[name] = (pins[name][0], pins[name][1] + 1)
    return pins


PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())


def own_extras(requirement):
    """The project's extras that a requirement of an extra reuses (tarnwell-ops[demo]), or none."""
    if canonicalize_name(requirement.name) != canonicalize_name(PROJECT["project"]["name"]):
        return set()
    return requirement.extras


def declared_requirements():
    """Every requirement of another package that pyproject.toml and scripts/requirements.in
    state (an extra that reuses another names the project itself, which is never locked)."""
    texts = list(PROJECT["build-system"]["requires"])
    for extra in PROJECT["project"]["optional-dependencies"].values():
        texts += extra
    for line in (ROOT / "scripts" / "requirements.in").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            texts.append(line.strip())
    return [requirement for requirement in map(Requirement, texts) if not own_extras(requirement)]


def test_extras_reuse_each_other_instead_of_repeating_a_package():
    extras = {name: [Requirement(text) for text in texts]
              for name, texts in PROJECT["project"]["optional-dependencies"].items()}
    stated = [canonicalize_name(requirement.name)
              for requirements in extras.values() for requirement in requirements
              if not own_extras(requirement)]
    assert len(stated) == len(set(stated)), sorted(stated)
    reused = {extra for requirements in extras.values() for requirement in requirements
              for extra in own_extras(requirement)}
    assert reused and reused <= set(extras)


def test_every_locked_package_is_pinned_with_a_hash():
    pins = locked_pins()
    assert len(pins) > 10
    assert not [name for name, (_, hashes) in pins.items() if hashes == 0]
    lines = [line for line in LOCK.read_text().splitlines()
             if line and not line.startswith(("#", " "))]
    assert all("==" in line for line in lines), lines


@pytest.mark.parametrize("requirement", declared_requirements(), ids=str)
def test_the_lock_satisfies_every_declared_requirement(requirement):
    pins = locked_pins()
    name = canonicalize_name(requirement.name)
    assert name in pins, f"{requirement} is not in the lock: run make lock"
    assert requirement.specifier.contains(pins[name][0]), f"the lock has {name}=={pins[name][0]}"


def integrity_of(data, algorithm="sha512"):
    return f"{algorithm}-" + base64.b64encode(hashlib.new(algorithm, data).digest()).decode()


@pytest.mark.parametrize(
    "recorded, code, message",
    [
        (integrity_of(b"the tarball"), 0, ""),
        (integrity_of(b"the tarball", "sha256"), 0, ""),
        (integrity_of(b"another tarball"), 1, "package.tgz does not match its recorded integrity"),
        ("md5-AAAA", 2, "unsupported integrity string"),
    ],
)
def test_check_integrity_accepts_only_the_recorded_digest(tmp_path, recorded, code, message):
    tarball = tmp_path / "package.tgz"
    tarball.write_bytes(b"the tarball")
    result = subprocess.run([CHECK_INTEGRITY, tarball, recorded], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == code, result.stderr
    assert message in result.stderr


def test_bootstrap_checks_each_npm_tarball_it_fetches():
    """Each version that bootstrap fetches has its integrity recorded."""
    bootstrap = (ROOT / "scripts" / "bootstrap").read_text()
    recorded = (ROOT / "scripts" / "third_party.lock").read_text()
    for variable, package in [("duckdb_version", "duckdb"),
                              ("duckdb_bindings_version", "@duckdb/node-bindings-linux-x64"),
                              ("duckdb_bindings_version", "@duckdb/node-bindings-linux-arm64")]:
        version = re.search(rf"^{variable}=(\S+)$", bootstrap, re.M).group(1)
        assert re.search(rf"^npm {re.escape(package)} {re.escape(version)} sha512-\S+$", recorded,
                         re.M), (package, version)


def test_node_opcua_lock_pins_every_package_with_its_integrity():
    """The test server's npm packages: exact versions, each with its integrity, and no
    download address (npm ci takes them from the configured registry)."""
    folder = ROOT / "testkit" / "node_opcua"
    wanted = json.loads((folder / "package.json").read_text())["dependencies"]
    lock = json.loads((folder / "package-lock.json").read_text())
    assert lock["packages"][""]["dependencies"] == wanted
    assert all(re.fullmatch(r"\d+\.\d+\.\d+", version) for version in wanted.values()), wanted
    packages = {path: entry for path, entry in lock["packages"].items() if path}
    assert packages
    assert not [path for path, entry in packages.items()
                if not re.fullmatch(r"sha512-\S+", entry.get("integrity", ""))
                or "resolved" in entry]
