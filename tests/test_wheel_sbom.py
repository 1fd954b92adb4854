"""The wheel's bill of materials and its fixed bytes: scripts/finish_wheel.py on a small wheel
made here, the document checked against the CycloneDX 1.6 schema. The real wheel is checked the
same way by `make check-wheel`, and built twice by `make check-reproducible`."""

import hashlib
import importlib.util
import json
import zipfile

import pytest
from cyclonedx.schema import SchemaVersion
from cyclonedx.validation.json import JsonStrictValidator

from testkit.checkout import ROOT

SPEC = importlib.util.spec_from_file_location("finish_wheel", ROOT / "scripts" / "finish_wheel.py")
finish_wheel = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(finish_wheel)

DIST_INFO = "tarnwell_ops-0.1.0.dist-info"
METADATA = """Metadata-Version: 2.4
Name: tarnwell-ops
Version: 0.1.0
Provides-Extra: demo
Requires-Dist: duckdb==1.4.4; extra == "demo"
Requires-Dist: matplotlib>=3.8; extra == "demo"
Requires-Dist: tarnwell-ops[demo]; extra == "fleet"
Requires-Dist: dask>=2026.11.0; extra == "fleet"
Requires-Dist: duckdb==1.4.4; extra == "test"
"""
# Each wheel's platform tag, with Debian's and npm's names for its architecture.
PLATFORMS = [("manylinux_2_34_x86_64", "x86_64", "amd64", "x64"),
             ("manylinux_2_34_aarch64", "aarch64", "arm64", "arm64")]
# What Debian's packages were unpacked at, as the bootstrap records it.
DEB_VERSIONS = """Package: libmbedcrypto16 Version: 3.6.6-0.1~deb13u1
Package: libmbedx509-7 Version: 3.6.6-0.1~deb13u1
Package: libopen62541-1.4-dev Version: 1.4.11.1-1
Package: libopen62541-1.4 Version: 1.4.11.1-1
"""


def shipped(architecture):
    return {
        f"{DIST_INFO}/METADATA": METADATA.encode(),
        f"{DIST_INFO}/WHEEL": b"Wheel-Version: 1.0\n",
        f"{DIST_INFO}/RECORD": b"",
        f"_kelvara.cpython-311-{architecture}-linux-gnu.so": b"kelvara",
        "ph_meter_sim/ph_meter_sim": b"simulator",
        "tarnwell_opcua/tarnwell_opcua": b"command",
        **{f".dylibs/{name}": name.encode() for name in finish_wheel.BUNDLED},
    }


def record_deb_versions(architecture, folder, monkeypatch):
    """The architecture's Debian packages recorded as unpacked at DEB_VERSIONS."""
    versions = folder / f"versions-{architecture}.txt"
    versions.write_text(DEB_VERSIONS)
    monkeypatch.setitem(finish_wheel.PLATFORMS[architecture], "deb_versions", versions)


@pytest.fixture(params=PLATFORMS, ids=[platform[1] for platform in PLATFORMS])
def platform(request, tmp_path, monkeypatch):
    record_deb_versions(request.param[1], tmp_path, monkeypatch)
    return request.param


def write_wheel(path, files):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in files:
            archive.writestr(name, data)
    return path


@pytest.fixture
def wheel(tmp_path, monkeypatch, platform):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1790000000")
    tag, architecture = platform[:2]
    # Not in order, with other times.
    return write_wheel(tmp_path / f"tarnwell_ops-0.1.0-cp311-cp311-{tag}.whl",
                       reversed(shipped(architecture).items()))


def finished(path):
    finish_wheel.finish(path)
    with zipfile.ZipFile(path) as archive:
        return archive.infolist(), {n: archive.read(n) for n in archive.namelist()}


def test_bill_of_materials_is_valid_and_lists_every_shipped_library(wheel, platform):
    _, architecture, deb_arch, npm_arch = platform
    _, files = finished(wheel)
    text = files[f"{DIST_INFO}/sboms/tarnwell-ops.cdx.json"].decode()
    assert JsonStrictValidator(SchemaVersion.V1_6).validate_str(text) is None
    document = json.loads(text)
    assert document["specVersion"] == "1.6"
    assert document["metadata"]["timestamp"].startswith("2026-09-21T")
    ours = document["metadata"]["component"]
    assert (ours["name"], ours["version"], ours["purl"]) == (
        "tarnwell-ops", "0.1.0", "pkg:pypi/tarnwell-ops@0.1.0")
    assert {c["name"] for c in ours["components"]} == {
        f"_kelvara.cpython-311-{architecture}-linux-gnu.so", "ph_meter_sim/ph_meter_sim",
        "tarnwell_opcua/tarnwell_opcua"}
    libraries = {c["bom-ref"]: c for c in document["components"]
                 if f".dylibs/{c['bom-ref']}" in shipped(architecture)}
    assert set(libraries) == set(finish_wheel.BUNDLED)
    versions = finish_wheel.fetched_versions(architecture)
    for name, component in libraries.items():
        assert component["hashes"] == [{"alg": "SHA-256",
                                        "content": hashlib.sha256(name.encode()).hexdigest()}]
        assert component["version"] in component["purl"] or "%7E" in component["purl"]
    assert libraries["libopen62541.so.1.4"]["purl"] == (
        f"pkg:deb/debian/libopen62541-1.4@1.4.11.1-1?arch={deb_arch}&distro=trixie")
    assert libraries["libmbedx509.so.7"]["purl"] == (
        f"pkg:deb/debian/libmbedx509-7@3.6.6-0.1~deb13u1?arch={deb_arch}&distro=trixie")
    npm_package = f"@duckdb/node-bindings-linux-{npm_arch}"
    assert libraries["libduckdb.so"]["purl"] == (
        f"pkg:npm/%40duckdb/node-bindings-linux-{npm_arch}@{versions[npm_package]}")
    required = {c["name"]: (c.get("version"), sorted(p["value"] for p in c["properties"]))
                for c in document["components"] if c["bom-ref"].startswith("pypi:")}
    assert required == {"dask": (None, ["dask>=2026.11.0", "fleet"]),
                        "duckdb": ("1.4.4", ["demo", "duckdb==1.4.4", "test"]),
                        "matplotlib": (None, ["demo", "matplotlib>=3.8"])}


def test_finished_wheel_is_the_same_bytes_every_time(wheel, platform, tmp_path):
    infos, files = finished(wheel)
    first = wheel.read_bytes()
    # Finishing the same contents written in another order gives the same archive again.
    (tmp_path / "again").mkdir()
    again = write_wheel(tmp_path / "again" / wheel.name, shipped(platform[1]).items())
    finished(again)
    assert again.read_bytes() == first
    names = [info.filename for info in infos]
    assert names[-1] == f"{DIST_INFO}/RECORD" and names[:-1] == sorted(names[:-1])
    assert {info.date_time for info in infos} == {(2026, 9, 21, 14, 13, 20)}
    record = files[f"{DIST_INFO}/RECORD"].decode().splitlines()
    assert len(record) == len(files) and record[-1] == f"{DIST_INFO}/RECORD,,"


def test_each_platform_has_a_bill_of_its_own(tmp_path, monkeypatch):
    """The two wheels of one commit: their bills differ in serial number and in what they name."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1790000000")
    documents = {}
    for tag, architecture, _, _ in PLATFORMS:
        record_deb_versions(architecture, tmp_path, monkeypatch)
        path = write_wheel(tmp_path / f"tarnwell_ops-0.1.0-cp311-cp311-{tag}.whl",
                           shipped(architecture).items())
        _, files = finished(path)
        documents[architecture] = json.loads(files[f"{DIST_INFO}/sboms/tarnwell-ops.cdx.json"])
    assert documents["x86_64"]["serialNumber"] != documents["aarch64"]["serialNumber"]
    purls = {architecture: {c["purl"] for c in document["components"]
                            if any(p["name"] == "tarnwell:file" for p in c.get("properties", []))}
             for architecture, document in documents.items()}
    assert len(purls["x86_64"]) == len(purls["aarch64"]) == len(finish_wheel.BUNDLED)
    assert not purls["x86_64"] & purls["aarch64"]
