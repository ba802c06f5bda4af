import os

import pytest


@pytest.fixture
def one_cpu():
    """The CPU a benchmark run is pinned to: one of this process's, a different one
    for each pytest-xdist worker, so that parallel workers do not queue on one CPU."""
    cpus = sorted(os.sched_getaffinity(0))
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    return cpus[int(worker.removeprefix("gw") or 0) % len(cpus)]
