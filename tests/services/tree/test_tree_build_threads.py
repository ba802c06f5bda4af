"""BLAS thread counts in tree builds: a build never raises the count above the
caller's limit, and builds running at once in threads of one process do not
change the count under each other's products, so each gives the bits it gives
alone."""

import os
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pandas as pd
import pytest
from joblib import cpu_count
from threadpoolctl import ThreadpoolController, threadpool_limits

import nimbrel.common
from nimbrel.core.coreset import _tall
from nimbrel.services.coreset_tree import CoresetTreeServiceLR

from ._tree_services import frame, lg

N_ROWS, N_COLS, CHUNK = 6_000, 120, 1_500


def _frames():
    """The rows of the LR builds, a frame per chunk."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_COLS))
    out = pd.DataFrame(X, columns=[f"f{i}" for i in range(N_COLS)])
    out["y"] = X @ rng.normal(size=N_COLS) + rng.normal(size=N_ROWS)
    return [out.iloc[i:i + CHUNK] for i in range(0, N_ROWS, CHUNK)]


def _lr_build(frames, n_jobs):
    """(indices, weights) of the root coreset of an LR tree over `frames`."""
    with tempfile.TemporaryDirectory() as work:
        service = CoresetTreeServiceLR(optimized_for="training", chunk_size=CHUNK,
                                       data_params={"target": {"name": "y"}},
                                       working_directory=work, coreset_params={"random_state": 0})
        service.build_from_df(frames, n_jobs=n_jobs, verbose=0)
        root = service.get_coreset()
        return np.asarray(root["ind"]), np.asarray(root["w"])


class _Highest:
    """The highest BLAS thread count seen while inside, looked at every
    fraction of a millisecond from a thread of its own."""

    def __init__(self):
        self._blas = ThreadpoolController().select(user_api="blas").lib_controllers
        self.value = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def _watch(self):
        while True:
            self.value = max([self.value] + [lib.get_num_threads() for lib in self._blas])
            if self._stop.wait(0.0002):
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.value = max([self.value] + [lib.get_num_threads() for lib in self._blas])


def _more_cpus(monkeypatch):
    # `n_jobs=4` would leave each task one thread on a machine of fewer than 8
    # CPUs (as on CI): with more CPUs counted, each task is allowed at least
    # two, and one more than the machine has, so that a limit the tree
    # services set is seen wherever this runs.
    monkeypatch.setattr(nimbrel.common, "cpu_count", lambda: 4 * (cpu_count() + 1))


def _build_and_estimate(tmp_path):
    """An LR tree build, and an LG tree build with its estimator, each on 4
    threads: the highest BLAS count seen while they ran."""
    service = lg(chunk_size=1_000, chunk_sample_ratio=0.2, build_w_estimation=True,
                 working_directory=str(tmp_path))
    with _Highest() as highest:
        _lr_build(_frames(), n_jobs=4)
        service.build_from_df(frame(3_000, seed=1), n_jobs=4, verbose=0)
        service.get_estimator(n_jobs=4)
    return highest.value


SCRIPT = r"""
import sys
import pytest
sys.path.insert(0, sys.argv[1])
from services.tree.test_tree_build_threads import _build_and_estimate, _more_cpus
with pytest.MonkeyPatch.context() as mp:
    _more_cpus(mp)
    print(_build_and_estimate(sys.argv[2]))
"""
TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_a_build_never_raises_blas_threads_above_the_environments_limit(tmp_path):
    # OpenBLAS reads its thread count once, when loaded: a process of its own.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", SCRIPT, TESTS, str(tmp_path)], env=env,
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().splitlines()[-1] == "1"


def test_a_build_never_raises_blas_threads_above_the_callers_limit(monkeypatch, tmp_path):
    _more_cpus(monkeypatch)
    with threadpool_limits(limits=1, user_api="blas"):
        assert _build_and_estimate(tmp_path) == 1
        # The caller's limit is still in force afterwards.
        assert _tall._blas_threads() == 1


def test_a_build_finishing_does_not_lift_the_one_thread_limit_of_a_concurrent_build(monkeypatch):
    """One build (one BLAS thread per task) finishes while another is in the
    middle of a pass over row blocks: the pass must go on on one BLAS thread
    (its products give other bits on more), both builds give the bits they
    give alone, and the process's count is what it was before."""
    frames = _frames()
    alone = _lr_build(frames, n_jobs=4)
    before = _tall._blas_threads()
    if before < 2:
        pytest.skip("the BLAS here runs on one thread only")
    first_in, second_in, first_done = threading.Event(), threading.Event(), threading.Event()
    seen = []
    coordinates = _tall._Coordinates.__call__

    def pausing(self, B, owned=False):
        # The second build, about to map its first block of rows into the
        # kept directions, waits for the first build to finish.
        if not second_in.is_set():
            second_in.set()
            first_done.wait(60)
            seen.append(_tall._blas_threads())
        return coordinates(self, B, owned)

    def held_back():
        # Read once the first build has set its limits; its rows come once
        # the second build is inside its pass.
        first_in.set()
        second_in.wait(60)
        yield from frames

    results = {}

    def first():
        try:
            results["first"] = _lr_build(held_back(), n_jobs=-1)
        finally:
            first_done.set()

    def second():
        first_in.wait(60)
        results["second"] = _lr_build(frames, n_jobs=4)

    monkeypatch.setattr(_tall._Coordinates, "__call__", pausing)
    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    for name in ("first", "second"):
        np.testing.assert_array_equal(results[name][0], alone[0])
        np.testing.assert_array_equal(results[name][1], alone[1])
    assert seen == [1]
    assert _tall._blas_threads() == before


def test_concurrent_builds_give_the_bits_of_a_lone_build():
    frames = _frames()
    alone = _lr_build(frames, n_jobs=4)
    results = [None] * 8

    def build(k):
        # Builds of several job counts: their limits differ, their results must not.
        results[k] = _lr_build(frames, n_jobs=(4, -1, 2, None)[k % 4])

    threads = [threading.Thread(target=build, args=(k,)) for k in range(len(results))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    for indices, weights in results:
        np.testing.assert_array_equal(indices, alone[0])
        np.testing.assert_array_equal(weights, alone[1])
