# The two commands: `make demo` and `make test`. Each sets itself up on a fresh machine.
PYTHON := .venv/bin/python
BUILD_DIR := build/main
ASAN_DIR := build/asan

# Everything the build reads; it reruns only when one of these changes. The folders are CMake's:
# it writes them to build_inputs.mk when it configures (before the first build there is no stamp
# to compare with); of those, the kinds of file that CMake reads. The Python packages are the
# wheel's, as pyproject.toml names them; every file of theirs is installed.
-include $(firstword $(wildcard $(BUILD_DIR)/build_inputs.mk $(ASAN_DIR)/build_inputs.mk))
WHEEL_PACKAGES := $(shell python3.11 -c 'import tomllib; \
	print(*tomllib.load(open("pyproject.toml", "rb"))["tool"]["scikit-build"]["wheel"]["packages"])' \
	2>/dev/null)
BUILD_INPUTS := CMakeLists.txt pyproject.toml scripts/requirements.txt docs/ops.md \
	$(if $(BUILD_FOLDERS),$(shell find $(BUILD_FOLDERS) -type f \( -name '*.cpp' -o -name '*.h' \
		-o -name '*.pyi' -o -name '*.cmake' -o -name CMakeLists.txt \) 2>/dev/null)) \
	$(shell find $(WHEEL_PACKAGES) -type f -not -name '*.pyc' 2>/dev/null)

# libstdc++ is preloaded too: the interpreter does not link it, and ASan must find its
# __cxa_throw at start-up to intercept C++ exceptions.
ASAN_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)

.PHONY: all bootstrap build demo fleet fleet-bench test lint test-cpp test-python test-asan bench soak format clean wheel check-wheel check-reproducible lock \
	bootstrap-aarch64 wheel-aarch64 test-aarch64

all: build

bootstrap:
	@scripts/bootstrap

# The one install recipe, for every build folder: pip builds the project with CMake in the folder
# (the C++ tests on) and installs it; a folder adds its own options in PIP_OPTIONS.
%/.installed: $(BUILD_INPUTS) | bootstrap
	@echo "building the C++ modules and installing them (about 2.5 minutes on two cores; pip prints only errors)"
	@$(PYTHON) -m pip install --quiet --no-build-isolation --no-deps $(PIP_OPTIONS) \
		--config-settings=build-dir=$* \
		--config-settings=cmake.define.TARNWELL_BUILD_TESTS=ON .
	@touch $@

build: bootstrap $(BUILD_DIR)/.installed

# make demo N=300 RATE=20: more readings, faster. OPTIONS passes further options to the driver,
# such as OPTIONS="--endpoint opc.tcp://... --ph-node ..." for a real meter (see its --help).
# make demo SECURE=1: the simulated meter over SignAndEncrypt with a user name, its certificates
# and trust folders made under out/pki on first use.
N ?= 120
RATE ?= 10
OPTIONS ?=
SECURE ?=
demo: build
	.venv/bin/tarnwell-demo --readings $(N) --rate $(RATE) --out out $(if $(filter 1,$(SECURE)),--secure) $(OPTIONS)

# make fleet M=8 N=200: M simulated meters, N readings each, on a local Dask cluster.
M ?= 8
fleet: build
	.venv/bin/tarnwell-fleet --simulated $(M) --readings $(N) --out out/fleet

# Readings per second of the fleet on 1 and 2 worker processes against meters that answer in 20 ms;
# then 50 meters read once per second on 2 workers: their gaps and the CPU per reading.
fleet-bench: build
	$(PYTHON) bench/fleet.py --out out/fleet-bench

test: lint test-cpp test-python

# ruff over every Python file of the checkout, as pyproject.toml configures it.
lint: bootstrap
	$(PYTHON) -m ruff check

# Every op beside its Python peer and its floors: a table, JSON and a plot under out/bench.
# The benchmarks run as modules from the root, where they find the package testkit.
bench: build
	$(PYTHON) -m bench.run --out out/bench

# The demo pipeline for READINGS readings in one process, its resident memory printed as it goes.
READINGS ?= 100000
soak: build
	$(PYTHON) -m bench.soak --readings $(READINGS)

test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error

test-python: build
	TARNWELL_BUILD_DIR=$(BUILD_DIR) $(PYTHON) -m pytest

# The same suites against a build with AddressSanitizer and UndefinedBehaviorSanitizer. The
# modules go into a folder of their own that shadows the normal install; the interpreter needs
# the ASan runtime preloaded.
$(ASAN_DIR)/.installed: PIP_OPTIONS = --upgrade --target $(ASAN_DIR)/site \
	--config-settings=cmake.build-type=RelWithDebInfo --config-settings=cmake.define.TARNWELL_SANITIZE=ON

# Leaks are logged, not fatal, in the Python run: check_leaks.py then fails on those our code
# allocated (the interpreter keeps objects alive until exit on purpose). The interpreter's library
# keeps no frame pointers, so only the slow unwinder finds our frame under a Python object that
# our code leaked (malloc <- PyFloat_FromDouble <- our op); our frames sit within a few frames of
# malloc, and a shorter stack halves the cost of unwinding every allocation.
test-asan: bootstrap $(ASAN_DIR)/.installed
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_DIR) --output-on-failure --no-tests=error
	rm -rf $(ASAN_DIR)/logs && mkdir -p $(ASAN_DIR)/logs
	LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc \
		ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=16:log_path=$(CURDIR)/$(ASAN_DIR)/logs/asan \
		LSAN_OPTIONS=exitcode=0 UBSAN_OPTIONS=print_stacktrace=1 \
		PYTHONPATH=$(ASAN_DIR)/site TARNWELL_BUILD_DIR=$(ASAN_DIR) $(PYTHON) -m pytest -p no:cacheprovider
	$(PYTHON) tests/sanitizer/check_leaks.py $(ASAN_DIR)/logs

# The wheel for an index, in dist/: a release build of its own, tagged with the manylinux policy
# that auditwheel finds it meets.
wheel: bootstrap
	scripts/build_wheel

# The aarch64 wheel in dist/, for 64-bit ARM gateways: cross-built here with Debian's cross
# compiler against the arm64 libraries. Their bootstrap is a step of its own, so that make test
# and make demo never fetch the cross tools.
bootstrap-aarch64:
	@scripts/bootstrap aarch64

wheel-aarch64: bootstrap-aarch64
	scripts/build_wheel aarch64

# The checks of a built wheel build it first; REUSE_WHEELS=1 takes the wheels in dist/ as they are
# (CI: check-reproducible has just built them from clean folders).
REUSE_WHEELS ?=

# The aarch64 wheel installed into bookworm's arm64 python3.11 under emulation (qemu-aarch64-static,
# called directly), and the tests marked aarch64 run there; PYTEST passes options to pytest.
PYTEST ?=
test-aarch64: $(if $(REUSE_WHEELS),bootstrap-aarch64,wheel-aarch64)
	$(PYTHON) scripts/test_aarch64.py dist/tarnwell_ops-*_aarch64.whl $(PYTEST)

# Each wheel (x86_64 and aarch64) built twice from clean folders: the same bytes, or a failure
# naming what differs.
check-reproducible: bootstrap-aarch64
	scripts/check_reproducible

# The wheel installed into a fresh venv outside the checkout, its ops and the example run there.
check-wheel: $(if $(REUSE_WHEELS),bootstrap,wheel)
	$(PYTHON) scripts/check_wheel.py dist/tarnwell_ops-*_x86_64.whl

# Recompiles the lock scripts/requirements.txt, every package with its hashes, from
# scripts/requirements.in, pyproject.toml's extras and its build-system requirements.
lock: bootstrap
	$(PYTHON) scripts/lock_inputs.py build/lock
	$(PYTHON) -m piptools compile --quiet --generate-hashes --allow-unsafe --strip-extras \
		--no-emit-find-links --output-file=scripts/requirements.txt \
		scripts/requirements.in build/lock/build-system.in build/lock/extras.in

format:
	clang-format -i $$(git ls-files '*.c' '*.cpp' '*.h')

clean:
	rm -rf build
