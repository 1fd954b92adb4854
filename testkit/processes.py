"""Processes the tests start: fresh interpreters of the venv, and processes that are not ours."""

import os
import subprocess
import sys
import textwrap

SANITIZER_VARIABLES = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS",
                       "UBSAN_OPTIONS")


def peer_environment():
    """The environment for processes that are not ours (test servers, a second database user):
    in a sanitizer run they need neither the sanitizer runtime nor its slow allocator."""
    return {name: value for name, value in os.environ.items() if name not in SANITIZER_VARIABLES}


def run_python(code, *, cwd=None, env=None, timeout=60):
    """Runs `code` in a fresh interpreter of the venv; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
