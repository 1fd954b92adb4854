"""Finishes a built wheel for release: adds its bill of materials, a CycloneDX 1.6 JSON file under
.dist-info/sboms/, and writes the archive again so that two builds of one commit give the same
bytes (entries sorted, every time stamp the commit's, RECORD updated).

    python scripts/finish_wheel.py dist/tarnwell_ops-*.whl

The bill lists what the wheel ships: our package and its modules, the bundled libraries (each with
its version as fetched, its origin as a package URL, its licence and the SHA-256 of the file
shipped) and the Python packages its extras require. Its serial number and time come from the
commit, like everything else in the wheel.
"""

import argparse
import base64
import datetime
import hashlib
import os
import re
import subprocess
import uuid
import zipfile
from email.parser import Parser
from pathlib import Path

from cyclonedx.model import HashAlgorithm, HashType, Property
from cyclonedx.model.bom import Bom, BomMetaData
from cyclonedx.model.component import Component, ComponentType
from cyclonedx.model.license import DisjunctiveLicense, LicenseExpression
from cyclonedx.output.json import JsonV1Dot6
from packageurl import PackageURL

ROOT = Path(__file__).resolve().parent.parent
THIRD_PARTY_LOCK = ROOT / "scripts" / "third_party.lock"
SBOM_NAME = "tarnwell-ops.cdx.json"

# Each wheel's architecture (the end of its platform tag): Debian's name for it, the end of the
# name of DuckDB's npm package for it, and the record of the Debian packages unpacked for it.
PLATFORMS = {
    "x86_64": {"deb_arch": "amd64", "npm_arch": "x64",
               "deb_versions": ROOT / "third_party" / "open62541" / "versions.txt"},
    "aarch64": {"deb_arch": "arm64", "npm_arch": "arm64",
                "deb_versions": ROOT / "third_party" / "aarch64" / "open62541" / "versions.txt"},
}

# The libraries in .dylibs: where each comes from (a Debian package of trixie, or an npm package
# whose release is recorded in scripts/third_party.lock), the name it is known by and its licence.
BUNDLED = {
    "libduckdb.so": {"npm": "@duckdb/node-bindings-linux-{npm_arch}", "name": "duckdb",
                     "license": "MIT", "license_file": "duckdb/LICENSE"},
    "libopen62541.so.1.4": {"deb": "libopen62541-1.4", "name": "open62541",
                            "license": "MPL-2.0", "license_file": "libopen62541-1.4/copyright"},
    "libmbedcrypto.so.16": {"deb": "libmbedcrypto16", "name": "mbedtls (libmbedcrypto)",
                            "license": "Apache-2.0 OR GPL-2.0-or-later",
                            "license_file": "libmbedcrypto16/copyright"},
    "libmbedx509.so.7": {"deb": "libmbedx509-7", "name": "mbedtls (libmbedx509)",
                         "license": "Apache-2.0 OR GPL-2.0-or-later",
                         "license_file": "libmbedx509-7/copyright"},
}


def platform_tag_of(wheel):
    """The platform tag of a wheel: the last part of its file name."""
    return Path(wheel).name.removesuffix(".whl").rsplit("-", 1)[-1]


def architecture_of(platform_tag):
    return next(arch for arch in PLATFORMS if platform_tag.endswith(f"_{arch}"))


def commit_time():
    """The time of the commit being built (SOURCE_DATE_EPOCH when set, as the build used)."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
        ["git", "log", "-1", "--format=%ct"], cwd=ROOT, capture_output=True, text=True,
        check=True).stdout.strip()
    return int(epoch)


def commit_id():
    return subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True, text=True,
                          check=True).stdout.strip()


def fetched_versions(architecture="x86_64"):
    """The version of each third-party package as fetched for `architecture`: Debian's from what
    was unpacked, npm's from the lock."""
    versions = {}
    for line in PLATFORMS[architecture]["deb_versions"].read_text().splitlines():
        match = re.match(r"Package: (\S+) Version: (\S+)", line)
        if match:
            versions[match.group(1)] = match.group(2)
    for line in THIRD_PARTY_LOCK.read_text().splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[0] == "npm":
            versions[parts[1]] = parts[2]
    return versions


def sha256(data):
    return HashType(alg=HashAlgorithm.SHA_256, content=hashlib.sha256(data).hexdigest())


def license_of(expression):
    if " " in expression:
        return LicenseExpression(expression)
    return DisjunctiveLicense(id=expression)


def bundled_component(file_name, data, versions, licenses_folder, architecture):
    origin, platform = BUNDLED[file_name], PLATFORMS[architecture]
    if "deb" in origin:
        version = versions[origin["deb"]]
        purl = PackageURL("deb", "debian", origin["deb"], version,
                          {"arch": platform["deb_arch"], "distro": "trixie"})
    else:
        package = origin["npm"].format(npm_arch=platform["npm_arch"])
        version = versions[package]
        namespace, name = package.split("/")
        purl = PackageURL("npm", namespace, name, version)
    return Component(
        type=ComponentType.LIBRARY, name=origin["name"], version=version, purl=purl,
        bom_ref=file_name, hashes=[sha256(data)], licenses=[license_of(origin["license"])],
        properties=[Property(name="tarnwell:file", value=f".dylibs/{file_name}"),
                    Property(name="tarnwell:license-text",
                             value=f"{licenses_folder}/{origin['license_file']}")])


def our_file(name, data):
    return Component(type=ComponentType.FILE, name=name, bom_ref=name, hashes=[sha256(data)])


def required_packages(metadata):
    """A component per package that Requires-Dist names (our own, which extras name to reuse
    each other, left out): the requirement as stated and the extras that ask for it."""
    wanted = {}
    for requirement in metadata.get_all("Requires-Dist") or []:
        name = re.match(r"[A-Za-z0-9_.-]+", requirement).group(0)
        if name.lower().replace("_", "-") == metadata["Name"].lower():
            continue
        stated = requirement.split(";")[0].strip()
        extra = re.search(r"extra\s*==\s*['\"]([^'\"]+)", requirement)
        entry = wanted.setdefault(name.lower(), {"name": name, "stated": set(), "extras": set()})
        entry["stated"].add(stated)
        entry["extras"].add(extra.group(1) if extra else "")
    components = []
    for key, entry in sorted(wanted.items()):
        pins = {m.group(1) for text in entry["stated"]
                if (m := re.search(r"==\s*([^\s;,]+)", text))}
        version = pins.pop() if len(pins) == 1 else None
        components.append(Component(
            type=ComponentType.LIBRARY, name=entry["name"], version=version,
            purl=PackageURL("pypi", None, key, version), bom_ref=f"pypi:{key}",
            properties=[Property(name="tarnwell:requirement", value=text)
                        for text in sorted(entry["stated"])]
            + [Property(name="tarnwell:extra", value=extra)
               for extra in sorted(entry["extras"]) if extra]))
    return components


def bill_of_materials(files, dist_info, when, commit, platform_tag):
    """The CycloneDX document for the wheel whose entries are `files` (name -> bytes), built for
    `platform_tag`."""
    metadata = Parser().parsestr(files[f"{dist_info}/METADATA"].decode())
    name, version = metadata["Name"], metadata["Version"]
    architecture = architecture_of(platform_tag)
    versions = fetched_versions(architecture)
    ours = Component(
        type=ComponentType.LIBRARY, name=name, version=version, bom_ref=name,
        purl=PackageURL("pypi", None, name, version), licenses=[license_of("MIT")],
        properties=[Property(name="tarnwell:commit", value=commit)],
        components=[our_file(path, data) for path, data in sorted(files.items())
                    if (path.endswith(".so") and not path.startswith(".dylibs/"))
                    or path in ("ph_meter_sim/ph_meter_sim", "tarnwell_opcua/tarnwell_opcua")])
    bundled = [bundled_component(path.removeprefix(".dylibs/"), data, versions,
                                 f"{dist_info}/licenses", architecture)
               for path, data in sorted(files.items()) if path.startswith(".dylibs/")]
    bom = Bom(
        # One bill per wheel: each platform's has a serial number of its own.
        serial_number=uuid.uuid5(uuid.NAMESPACE_URL,
                                 f"tarnwell-ops/{version}/{commit}/{platform_tag}"),
        metadata=BomMetaData(component=ours, timestamp=when),
        components=bundled + required_packages(metadata))
    for component in bundled:
        bom.register_dependency(ours, [component])
    mbedtls = [c for c in bundled if c.name.startswith("mbedtls")]
    for component in bundled:
        if component.name == "open62541":
            bom.register_dependency(component, mbedtls)
    return JsonV1Dot6(bom).output_as_string(indent=2) + "\n"


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def finish(wheel):
    when = datetime.datetime.fromtimestamp(max(commit_time(), 315532800), datetime.UTC)
    with zipfile.ZipFile(wheel) as archive:
        entries = {info.filename: info for info in archive.infolist()}
        files = {name: archive.read(name) for name in entries}
    dist_info = next(n for n in files if n.endswith(".dist-info/METADATA")).rsplit("/", 1)[0]
    record = f"{dist_info}/RECORD"
    sbom = f"{dist_info}/sboms/{SBOM_NAME}"
    files[sbom] = bill_of_materials(files, dist_info, when, commit_id(),
                                    platform_tag_of(wheel)).encode()
    modes = {name: (entries[name].external_attr >> 16) & 0o777 if name in entries else 0o644
             for name in files}
    files.pop(record, None)
    lines = [record_line(name, files[name]) for name in sorted(files)] + [f"{record},,"]
    files[record] = ("\n".join(lines) + "\n").encode()
    stamp = when.timetuple()[:6]
    temporary = wheel.with_suffix(".tmp")
    with zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        # RECORD last, as the wheel format asks; every other entry in name order.
        for name in sorted(files, key=lambda n: (n == record, n)):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.external_attr = ((modes.get(name) or 0o644) | 0o100000) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, files[name], compresslevel=9)
    os.replace(temporary, wheel)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel", type=Path)
    finish(parser.parse_args().wheel)


if __name__ == "__main__":
    main()
