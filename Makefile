# The two commands: `make demo` and `make test`. Each sets itself up on a fresh machine.
PYTHON := .venv/bin/python
BUILD_DIR := build/main
# Everything the compiled build reads; the build reruns only when one of these changes.
BUILD_INPUTS := CMakeLists.txt pyproject.toml scripts/requirements.txt docs/ops.md \
	$(shell find cmake common signal_core modules host tools apps tests/CMakeLists.txt tests/cpp tests/support \
		-type f -not -name '*.pyc' 2>/dev/null) \
	$(wildcard bench/CMakeLists.txt bench/*.cpp bench/floors/*.cpp)

ASAN_DIR := build/asan
# libstdc++ is preloaded too: the interpreter does not link it, and ASan must find its
# __cxa_throw at start-up to intercept C++ exceptions.
ASAN_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)

.PHONY: all bootstrap build demo fleet fleet-bench test test-cpp test-python test-asan bench soak format clean wheel check-wheel check-reproducible lock

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD_DIR)/.installed: $(BUILD_INPUTS) | bootstrap
	@echo "building the C++ modules and installing them into .venv (about 2.5 minutes on two cores; pip prints only errors)"
	@$(PYTHON) -m pip install --quiet --no-build-isolation --no-deps \
		--config-settings=build-dir=$(BUILD_DIR) \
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

test: test-cpp test-python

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
$(ASAN_DIR)/.installed: $(BUILD_INPUTS) | bootstrap
	$(PYTHON) -m pip install --quiet --no-build-isolation --no-deps --upgrade \
		--target $(ASAN_DIR)/site \
		--config-settings=build-dir=$(ASAN_DIR) \
		--config-settings=cmake.build-type=RelWithDebInfo \
		--config-settings=cmake.define.TARNWELL_BUILD_TESTS=ON \
		--config-settings=cmake.define.TARNWELL_SANITIZE=ON .
	@touch $@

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

# Two wheels built from clean folders: the same bytes, or a failure naming what differs.
check-reproducible: bootstrap
	scripts/check_reproducible

# The wheel installed into a fresh venv outside the checkout, its ops and the example run there.
check-wheel: wheel
	$(PYTHON) scripts/check_wheel.py dist/tarnwell_ops-*.whl

# Recompiles the lock scripts/requirements.txt, every package with its hashes, from
# scripts/requirements.in, pyproject.toml's extras and its build-system requirements.
lock: bootstrap
	mkdir -p build/lock
	$(PYTHON) -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")' \
		>build/lock/build-system.in
	$(PYTHON) -m piptools compile --quiet --generate-hashes --allow-unsafe --strip-extras \
		--no-emit-find-links --extra=demo --extra=fleet --extra=test --output-file=scripts/requirements.txt \
		pyproject.toml scripts/requirements.in build/lock/build-system.in

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
