"""The benchmark harness stays runnable and its peers keep giving our ops' results."""

import subprocess
import sys

from testkit.checkout import ROOT, SANITIZER_BUILD

# Under the sanitizers every allocation costs a stack walk: the same check takes many times
# longer there.
CHECK_TIMEOUT = 900 if SANITIZER_BUILD else 120


def test_every_peer_gives_our_result_and_every_contestant_runs():
    finished = subprocess.run([sys.executable, str(ROOT / "bench" / "run.py"), "--check"],
                              capture_output=True, text=True, timeout=CHECK_TIMEOUT)
    assert finished.returncode == 0, finished.stderr
    assert "every peer gives our op's result" in finished.stdout
