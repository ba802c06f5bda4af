# Everything a fresh clone needs: `make test` and `make demo` set up .venv,
# build the compiled modules (incrementally, in build/make) and run.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check
STAMP := $(VENV)/.build-deps-installed
# Only the benchmarks draw plots.
BENCH_DEPS := matplotlib
BENCH_STAMP := $(VENV)/.bench-deps-installed

.PHONY: all setup install lint test test-extras sanitize-build test-sanitize test-latest demo bench clean emulators

all: test

# The build requirements are read from pyproject.toml and installed into .venv
# once: installs below build without isolation, so the build tree keeps
# pointing at the same pybind11 and a rebuild only recompiles what changed.
BUILD_REQUIRES := import tomllib; \
	print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"])
# pyspark (the spark extra) comes as source alone: built without isolation,
# as every install below builds, its setup takes the venv's setuptools, which
# must make wheels itself.
SOURCE_BUILD_REQUIRES := setuptools
$(STAMP): constraints.txt pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q -c constraints.txt $$($(PY) -c '$(BUILD_REQUIRES)') $(SOURCE_BUILD_REQUIRES)
	touch $(STAMP)

setup: $(STAMP)

# The package with its runtime dependencies and the test extra, all taken from
# pyproject.toml and pinned by constraints.txt (pip only downloads what is
# missing). make keeps a build tree of its own, apart from the one a plain
# `pip install .` uses, so switching between the two rebuilds nothing; it also
# builds the toolkit's test probe, which the tests and benchmarks load and the
# wheel leaves out.
MAKE_BUILD := build/make
# A stamp per install, newer than every file the build reads: an install with
# nothing changed since costs no pip run (`make test` after `make install`).
BUILD_INPUTS = $(shell find src native -type f -not -path '*/__pycache__/*') \
	CMakeLists.txt pyproject.toml constraints.txt
INSTALL_STAMP := $(VENV)/.nimbrel-installed
install: $(INSTALL_STAMP)
# pip writes the wheel it builds from a checkout whose folder name reads like
# name-version ("nimbrel-main") into its cache, under a key made of the path
# alone, and installs from that file: the sanitized build, run beside this
# one, writes the same file, and the release install could take the
# sanitized wheel. So every install of the package here keeps out of the
# cache (the dependencies are installed by then or downloaded once).
$(INSTALL_STAMP): $(STAMP) $(BUILD_INPUTS)
	$(PIP) install -q --no-cache-dir --no-build-isolation -c constraints.txt -C build-dir=$(MAKE_BUILD) \
		-C cmake.define.NIMBREL_TEST_PROBE=ON ".[test]"
	touch $@

# Lint first: it takes seconds, the suite takes minutes.
lint: install
	$(VENV)/bin/ruff check src tests bench examples

# pytest runs one worker per CPU this process may use (pytest-xdist; the
# count follows `taskset`, unlike xdist's own "auto"); an idle worker takes
# tests queued for a busy one, so a long test late in the order does not leave
# the other CPUs idle. The tests marked `serial` need the machine to themselves
# and run afterwards, one at a time. JOBS=1 runs everything in one process.
# The first run lists the files that hold serial tests (tests/conftest.py), so
# the second collects only those.
JOBS ?= $(shell $(PYTHON) -c 'import os; print(len(os.sched_getaffinity(0)))')
SERIAL_FILES := build/serial-test-files
PARALLEL := -n $(if $(filter 1,$(JOBS)),0,$(JOBS)) --dist worksteal -m "not serial"
SERIAL = -m serial $$(cat $(SERIAL_FILES) 2>/dev/null)

test: install lint
	rm -f $(SERIAL_FILES)
	NIMBREL_SERIAL_FILES=$(SERIAL_FILES) $(PY) -m pytest -q $(PARALLEL)
	$(PY) -m pytest -q $(SERIAL)

# Azurite, the Azure Storage emulator of the storage tests (a Node.js program), at
# the versions its lockfile pins; the S3 and GCS emulators come with the test
# extra. Without it the Azure Blob tests skip, unless REQUIRE_EMULATORS=1.
AZURITE_DIR := tests/storage/azurite
AZURITE_STAMP := $(AZURITE_DIR)/node_modules/.installed

$(AZURITE_STAMP): $(AZURITE_DIR)/package.json $(AZURITE_DIR)/package-lock.json
	npm ci --prefix $(AZURITE_DIR) --no-audit --no-fund
	touch $(AZURITE_STAMP)

emulators: $(AZURITE_STAMP)

# The optional extras (torch, TensorFlow) are large, so the default run leaves
# them out and their tests skip; this target installs them (torch as the CPU
# build) and runs the tests that need them. The TensorFlow tests make their
# datasets locally with tensorflow-datasets' builder, which needs
# importlib-resources.
EXTRAS_DEPS := torch tensorflow-cpu tensorflow-datasets importlib-resources
EXTRAS_STAMP := $(VENV)/.extras-installed

$(EXTRAS_STAMP): $(STAMP)
	$(PIP) install -q -c constraints.txt $(EXTRAS_DEPS)
	touch $(EXTRAS_STAMP)

test-extras: install $(EXTRAS_STAMP)
	$(PY) -m pytest -q tests/extras

# The same suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, kept apart from the release install in .venv: its
# own build tree and its own install directory, put first on PYTHONPATH. The
# interpreter is not instrumented, so the sanitizer runtimes are preloaded;
# CPython keeps memory until exit by design, hence no leak check. Any report
# ends the run with a failure.
SAN_BUILD := build/sanitize
SAN_SITE := build/sanitize-site
SAN_ENV = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(SAN_SITE)

# Imports every compiled module of the sanitized install, checks that it is the
# copy loaded and that it carries both sanitizers, then runs pytest in the same
# process, so the tests use exactly these modules. pytest captures output at
# the Python level only: a sanitizer writes its report to file descriptor 2 and
# aborts, which would take a captured report down with the process.
define SAN_PYTEST
import importlib, pathlib, sys
import pytest
site = pathlib.Path(sys.argv.pop(1)).resolve()
found = sorted((site / "nimbrel").rglob("*.so"))
if not found:
    sys.exit(f"no compiled modules under {site}")
for so in found:
    name = ".".join(so.relative_to(site).parent.parts + (so.name.split(".")[0],))
    loaded = pathlib.Path(importlib.import_module(name).__file__).resolve()
    if loaded != so:
        sys.exit(f"{name} was loaded from {loaded}, not from {so}")
    image = so.read_bytes()
    if b"__asan_init" not in image or b"__ubsan_handle_" not in image:
        sys.exit(f"{so} is not built with both sanitizers")
print(f"{len(found)} sanitized modules from {site}")
sys.exit(pytest.main(sys.argv[1:]))
endef
export SAN_PYTEST

# The dependencies come from the release install in .venv (the sanitized
# modules shadow its compiled ones). Tests that repeat the same work many times
# (HDF5 crash and full-disk trials, appends under readers, large listings and
# batched deletions against the emulators) run fewer rounds here
# (REDUCED_REPEATS=1, see the `repeats` fixture): each path is still taken, and
# the release pass runs them in full.
# The xdist workers inherit the preloaded runtimes and PYTHONPATH, so they load
# the same sanitized modules. The build needs only the build requirements, not
# the release install, so CI builds this tree while the release suite runs.
# The package's installs keep out of pip's wheel cache (see install).
SAN_STAMP := build/.sanitize-installed
sanitize-build: $(SAN_STAMP)
$(SAN_STAMP): $(STAMP) $(BUILD_INPUTS)
	$(PIP) install -q --no-cache-dir --no-build-isolation --no-deps -c constraints.txt --upgrade \
		--target $(SAN_SITE) -C build-dir=$(SAN_BUILD) -C install.strip=false \
		-C cmake.define.NIMBREL_SANITIZE=ON -C cmake.define.NIMBREL_TEST_PROBE=ON .
	touch $@

test-sanitize: install sanitize-build
	rm -f $(SERIAL_FILES)
	NIMBREL_SERIAL_FILES=$(SERIAL_FILES) $(SAN_ENV) REDUCED_REPEATS=1 $(PY) -c "$$SAN_PYTEST" $(SAN_SITE) -q --capture=sys $(PARALLEL)
	$(SAN_ENV) REDUCED_REPEATS=1 $(PY) -c "$$SAN_PYTEST" $(SAN_SITE) -q --capture=sys $(SERIAL)

# The tests of tests/core and tests/services and the README's examples once
# more, against what a plain `pip install ".[test]"` resolves today without
# constraints.txt: a release of a dependency that breaks us shows here (CI runs
# it) before a user meets it.
# It starts with a resolution only (pip's dry run with a report; nothing is
# downloaded beyond metadata and nothing installed) of the build requirements
# and of the package's requirements with its test extra, read from
# pyproject.toml. When that is exactly the pinned set, `make test` has tested
# it: the target says so and stops, in well under a minute. Otherwise it lists
# the differences, installs exactly what was resolved into a venv and a build
# tree of its own (build/latest-venv, build/latest: nothing in .venv changes
# and a rerun recompiles only what changed), builds without isolation (an
# isolated build would see a new pybind11 path every time and recompile
# everything) and runs the tests (those marked serial afterwards, when those
# directories hold any).
# An index that cannot be reached is no fault of ours: the target then says so
# loudly and ends without testing, successfully unless LATEST_REQUIRE_INDEX=1.
LATEST_VENV := build/latest-venv
LATEST_PY := $(LATEST_VENV)/bin/python
LATEST_PIP := $(LATEST_PY) -m pip --disable-pip-version-check
LATEST_BUILD := build/latest
LATEST_REQUIREMENTS := build/latest-requirements.txt
LATEST_REPORT := build/latest-resolved.json
LATEST_RESOLVED := build/latest-resolved.txt
LATEST_REQUIRE_INDEX ?= 0
# The files of those tests that hold serial tests: a list of its own, not the
# one `make test` leaves, which names files of the whole suite.
LATEST_SERIAL_FILES := build/latest-serial-test-files

# Writes the requirements a plain install of ".[test]" resolves, the build
# requirements included, one a line: the package's own extras that the test
# extra names (nimbrel[aws,...]) are spelled out, so no metadata build is
# needed to resolve them.
define LATEST_REQUIRES
import re, sys, tomllib
pyproject = tomllib.load(open("pyproject.toml", "rb"))
name = pyproject["project"]["name"]
extras = pyproject["project"]["optional-dependencies"]
def expand(requirements):
    for requirement in requirements:
        own = re.fullmatch(re.escape(name) + r"\[([^\]]*)\]", requirement.replace(" ", ""))
        if own:
            for extra in own.group(1).split(","):
                yield from expand(extras[extra])
        else:
            yield requirement
requirements = [*pyproject["build-system"]["requires"],
                *expand(pyproject["project"]["dependencies"]), *expand(extras["test"])]
open(sys.argv[1], "w").write("\n".join(dict.fromkeys(requirements)) + "\n")
endef
export LATEST_REQUIRES

# Prints the resolved versions (of the pip report given) that differ from
# constraints.txt or that it does not pin, writes the whole resolution as pins
# to the file given, and exits 0 when some differ, 1 when none do.
define LATEST_DIFFERS
import json, re, sys
def norm(name):
    return re.sub(r"[-_.]+", "-", name).lower()
pins = {}
for line in open("constraints.txt"):
    line = line.split("#", 1)[0].strip()
    if "==" in line:
        name, version = line.split("==", 1)
        pins[norm(name)] = version.strip()
resolved = {norm(item["metadata"]["name"]): item["metadata"]["version"]
            for item in json.load(open(sys.argv[1]))["install"]}
open(sys.argv[2], "w").write("".join(f"{n}=={v}\n" for n, v in sorted(resolved.items())))
new = {n: v for n, v in sorted(resolved.items()) if pins.get(n) != v}
for name, version in new.items():
    print(f"  {name} {pins.get(name, '(not pinned)')} -> {version}")
sys.exit(0 if new else 1)
endef
export LATEST_DIFFERS

LATEST_UNREACHABLE := echo "test-latest: SKIPPED: THE PACKAGE INDEX CANNOT BE REACHED, so what a plain" \
	"install resolves today is unknown and was NOT tested (pip index versions pip failed)" >&2; \
	exit $$([ "$(LATEST_REQUIRE_INDEX)" = 1 ] && echo 1 || echo 0)

test-latest:
	@mkdir -p build
	@[ -x $(LATEST_PY) ] || $(PYTHON) -m venv $(LATEST_VENV)
	@$(LATEST_PY) -c "$$LATEST_REQUIRES" $(LATEST_REQUIREMENTS)
	@reachable() { $(LATEST_PIP) index versions pip --retries 1 --timeout 30 > /dev/null 2>&1; }; \
	reachable || { $(LATEST_UNREACHABLE); }; \
	echo "test-latest: resolving what a plain install takes today"; \
	if ! $(LATEST_PIP) install -q --dry-run --ignore-installed --report $(LATEST_REPORT) \
			-r $(LATEST_REQUIREMENTS); then \
		reachable || { $(LATEST_UNREACHABLE); }; \
		echo "test-latest: the requirements of pyproject.toml do not resolve" >&2; exit 1; \
	fi; \
	if $(LATEST_PY) -c "$$LATEST_DIFFERS" $(LATEST_REPORT) $(LATEST_RESOLVED); then \
		echo "test-latest: a plain install resolves the versions above; testing against them"; \
		$(LATEST_PIP) install -q -c $(LATEST_RESOLVED) -r $(LATEST_REQUIREMENTS) && \
		$(LATEST_PIP) install -q --no-cache-dir --no-build-isolation -c $(LATEST_RESOLVED) \
			-C build-dir=$(LATEST_BUILD) -C cmake.define.NIMBREL_TEST_PROBE=ON ".[test]" && \
		rm -f $(LATEST_SERIAL_FILES) && \
		NIMBREL_SERIAL_FILES=$(LATEST_SERIAL_FILES) $(LATEST_PY) -m pytest -q $(PARALLEL) \
			tests/core tests/services tests/docs/test_readme.py && \
		{ [ ! -s $(LATEST_SERIAL_FILES) ] || \
			$(LATEST_PY) -m pytest -q -m serial $$(cat $(LATEST_SERIAL_FILES)); }; \
	else \
		echo "test-latest: a plain install resolves exactly the versions constraints.txt pins;" \
			"make test has tested them, nothing new to test"; \
	fi

demo: install
	$(PY) examples/demo.py

$(BENCH_STAMP): $(STAMP)
	$(PIP) install -q -c constraints.txt $(BENCH_DEPS)
	touch $(BENCH_STAMP)

# BENCH_ARGS=--quick: the coreset comparison alone, on small sizes; names pick
# benchmarks, e.g. BENCH_ARGS="--quick tree_quality flat_quality".
bench: install $(BENCH_STAMP)
	$(PY) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)
