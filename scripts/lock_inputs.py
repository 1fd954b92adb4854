"""Writes what `make lock` compiles from pyproject.toml into a folder, as requirement files:
build-system.in (the build tools' pins) and extras.in (every extra's requirements).

An extra that reuses another names the project itself (``tarnwell-ops[demo]``); the lock holds
the packages of every extra anyway, and never the project, so those names are left out.
"""

import sys
import tomllib
from pathlib import Path


def main(folder):
    pyproject = tomllib.loads(Path("pyproject.toml").read_text())
    own_extra = pyproject["project"]["name"] + "["
    extras = pyproject["project"]["optional-dependencies"]
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "build-system.in").write_text("\n".join(pyproject["build-system"]["requires"]) + "\n")
    requirements = [
        requirement
        for name in sorted(extras)
        for requirement in extras[name]
        if not requirement.startswith(own_extra)
    ]
    (folder / "extras.in").write_text("\n".join(requirements) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
