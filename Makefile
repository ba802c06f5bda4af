# Everything a fresh clone needs: `make test` and `make demo` set up .venv,
# build the compiled modules (incrementally, in build/) and run.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check
STAMP := $(VENV)/.deps-installed
BUILD_DEPS := scikit-build-core pybind11
RUN_DEPS := numpy pandas scikit-learn scipy packaging pytest databricks-sql-connector

.PHONY: all setup install test demo bench clean

all: test

$(STAMP): constraints.txt pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q -c constraints.txt $(BUILD_DEPS) $(RUN_DEPS)
	touch $(STAMP)

setup: $(STAMP)

# No build isolation: the build tree keeps pointing at the same pybind11, so
# rebuilds only recompile what changed.
install: $(STAMP)
	$(PIP) install -q --no-build-isolation --no-deps -c constraints.txt .

test: install
	$(PY) -m pytest -q

demo: install
	$(PY) examples/demo.py

bench: install
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
