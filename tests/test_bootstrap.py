"""scripts/bootstrap names a missing prerequisite before it fetches anything."""

import os
import shutil
import subprocess
import sys

import pytest

from testkit.checkout import ROOT

# What the bootstrap runs up to and including its prerequisite check.
TOOLS = ["dirname", "mkdir", "uname", "id", "grep", "apt-get", "dpkg", "dpkg-query", "make",
         "npm", "c++"]


def tool_folder(folder, leave_out):
    """A folder of links to the tools (python3.11 being this interpreter), without `leave_out`."""
    folder.mkdir()
    links = {tool: shutil.which(tool) for tool in TOOLS}
    links["python3.11"] = sys.executable
    for tool, target in links.items():
        if tool != leave_out:
            assert target, f"{tool} is not on this machine"
            os.symlink(target, folder / tool)
    return folder


@pytest.mark.parametrize(
    "missing, message",
    [
        ("npm", "bootstrap: needs 'npm', which was not found "
                 "(Debian: apt-get install make g++ npm)"),
        ("make", "bootstrap: needs 'make', which was not found "
                 "(Debian: apt-get install make g++ npm)"),
        ("c++", "bootstrap: needs 'c++', which was not found "
                 "(Debian: apt-get install make g++ npm)"),
        ("python3.11", "bootstrap: needs python3.11, which was not found "
                       "(Debian: apt-get install python3.11 python3.11-venv python3.11-dev)"),
        ("apt-get", "bootstrap: needs a Debian-family system (apt-get and dpkg were not found)"),
    ],
)
def test_missing_tool_is_named_before_anything_is_fetched(tmp_path, missing, message):
    path = tool_folder(tmp_path / "bin", leave_out=missing)
    result = subprocess.run([shutil.which("bash"), str(ROOT / "scripts" / "bootstrap")],
                            env={"PATH": str(path)}, capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message + "\n")
