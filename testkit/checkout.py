"""Where the checkout and the build under test are, and the modules that stay in the build tree."""

import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = ROOT / os.environ.get("TARNWELL_BUILD_DIR", "build/main")
# The sanitizer run (`make test-asan`) preloads the ASan runtime into the interpreter.
SANITIZER_BUILD = "libasan" in os.environ.get("LD_PRELOAD", "")


def build_tree_module(folder, name):
    """Imports the extension module `name` from BUILD_DIR/folder: the test-only and floor op
    modules are never installed. Loaded by file, not through sys.path, so that nothing else in
    the build tree can shadow an installed module."""
    if name in sys.modules:
        return sys.modules[name]
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = BUILD_DIR / folder / (name + suffix)
        if path.is_file():
            break
    else:
        raise ImportError(f"{name} is not in {BUILD_DIR / folder}: run `make build` first",
                          name=name)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module
