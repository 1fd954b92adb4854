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
SHIPPED = {
    f"{DIST_INFO}/METADATA": METADATA.encode(),
    f"{DIST_INFO}/WHEEL": b"Wheel-Version: 1.0\n",
    f"{DIST_INFO}/RECORD": b"",
    "_kelvara.cpython-311-x86_64-linux-gnu.so": b"kelvara",
    "ph_meter_sim/ph_meter_sim": b"simulator",
    "tarnwell_opcua/tarnwell_opcua": b"command",
    **{f".dylibs/{name}": name.encode() for name in finish_wheel.BUNDLED},
}


@pytest.fixture
def wheel(tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1790000000")
    path = tmp_path / "tarnwell_ops-0.1.0-cp311-cp311-linux_x86_64.whl"
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in reversed(SHIPPED.items()):  # not in order, with other times
            archive.writestr(name, data)
    return path


def finished(path):
    finish_wheel.finish(path)
    with zipfile.ZipFile(path) as archive:
        return archive.infolist(), {n: archive.read(n) for n in archive.namelist()}


def test_bill_of_materials_is_valid_and_lists_every_shipped_library(wheel):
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
        "_kelvara.cpython-311-x86_64-linux-gnu.so", "ph_meter_sim/ph_meter_sim",
        "tarnwell_opcua/tarnwell_opcua"}
    libraries = {c["bom-ref"]: c for c in document["components"] if c["bom-ref"] in SHIPPED
                 or f".dylibs/{c['bom-ref']}" in SHIPPED}
    assert set(libraries) == set(finish_wheel.BUNDLED)
    versions = finish_wheel.fetched_versions()
    for name, component in libraries.items():
        assert component["hashes"] == [{"alg": "SHA-256",
                                        "content": hashlib.sha256(name.encode()).hexdigest()}]
        assert component["version"] in component["purl"] or "%7E" in component["purl"]
    assert libraries["libopen62541.so.1.4"]["purl"] == (
        f"pkg:deb/debian/libopen62541-1.4@{versions['libopen62541-1.4']}"
        "?arch=amd64&distro=trixie")
    assert libraries["libduckdb.so"]["purl"] == (
        f"pkg:npm/%40duckdb/node-bindings-linux-x64@{versions['@duckdb/node-bindings-linux-x64']}")
    required = {c["name"]: (c.get("version"), sorted(p["value"] for p in c["properties"]))
                for c in document["components"] if c["bom-ref"].startswith("pypi:")}
    assert required == {"dask": (None, ["dask>=2026.11.0", "fleet"]),
                        "duckdb": ("1.4.4", ["demo", "duckdb==1.4.4", "test"]),
                        "matplotlib": (None, ["demo", "matplotlib>=3.8"])}


def test_finished_wheel_is_the_same_bytes_every_time(wheel, tmp_path):
    infos, files = finished(wheel)
    first = wheel.read_bytes()
    # Finishing the same contents written in another order gives the same archive again.
    again = tmp_path / "again" / wheel.name
    again.parent.mkdir()
    with zipfile.ZipFile(again, "w") as archive:
        for name, data in SHIPPED.items():
            archive.writestr(name, data)
    finished(again)
    assert again.read_bytes() == first
    names = [info.filename for info in infos]
    assert names[-1] == f"{DIST_INFO}/RECORD" and names[:-1] == sorted(names[:-1])
    assert {info.date_time for info in infos} == {(2026, 9, 21, 14, 13, 20)}
    record = files[f"{DIST_INFO}/RECORD"].decode().splitlines()
    assert len(record) == len(files) and record[-1] == f"{DIST_INFO}/RECORD,,"
