"""BLAS thread counts in tree builds: a build never raises the count above the
caller's limit, builds running at once in threads of one process do not
change the count under each other's products, so each gives the bits it gives
alone, and limits that other threads take and lift meanwhile neither change
the count under a build nor are undone by it: the count before the builds is
the count after."""

import contextlib
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pandas as pd
import pytest
from joblib import cpu_count
from sklearn.cluster import _kmeans
from threadpoolctl import threadpool_limits

import nimbrel.common
from nimbrel.core.coreset import _tall
from nimbrel.services.coreset_tree import CoresetTreeServiceKMeans, CoresetTreeServiceLR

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
    """The highest BLAS thread count in force while inside, looked at every
    fraction of a millisecond from a thread of its own (threadpoolctl, asked
    from a thread outside the builds, tells the count outside them)."""

    def __init__(self):
        self.value = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch)

    def _watch(self):
        while True:
            self.value = max(self.value, _tall._blas_threads())
            if self._stop.wait(0.0002):
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.value = max(self.value, _tall._blas_threads())



def _in_pass(monkeypatch, step):
    """Call `step()` each time a build maps a block of rows into its kept
    directions (inside a pass on one BLAS thread)."""
    coordinates = _tall._Coordinates.__call__

    def mapping(self, B, owned=False):
        step()
        return coordinates(self, B, owned)

    monkeypatch.setattr(_tall._Coordinates, "__call__", mapping)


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


def test_a_build_finishing_does_not_lift_the_one_thread_limit_of_a_concurrent_build(
        monkeypatch, three_blas_threads):
    """One build (one BLAS thread per task) finishes while another is in the
    middle of a pass over row blocks: the pass must go on on one BLAS thread
    (its products give other bits on more), both builds give the bits they
    give alone, and the process's count is what it was before."""
    frames = _frames()
    alone = _lr_build(frames, n_jobs=4)
    before = three_blas_threads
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


class _Limiter(threading.Thread):
    """A thread that takes `threadpool_limits(1)` when told, and lifts it when
    told, as scikit-learn's KMeans does around its iterations."""

    def __init__(self):
        super().__init__()
        self.enter, self.entered = threading.Event(), threading.Event()
        self.leave, self.left = threading.Event(), threading.Event()

    def run(self):
        self.enter.wait(60)
        with threadpool_limits(limits=1, user_api="blas"):
            self.entered.set()
            self.leave.wait(60)
        self.left.set()

    def take(self):
        self.enter.set()
        assert self.entered.wait(60)

    def lift(self):
        self.leave.set()
        assert self.left.wait(60)


@pytest.mark.parametrize("take, lift", [
    ("before", "in pass"),
    ("in pass", "after"),
    ("before", "after"),
    ("in pass", "in pass"),
])
def test_another_threads_limit_neither_changes_the_count_under_a_build_nor_outlives_it(
        monkeypatch, three_blas_threads, take, lift):
    """Another thread takes a one-thread limit before a build starts or while
    it is in a pass on one BLAS thread, and lifts it while the build is in
    the pass or after it ends: the pass stays on one thread, the build gives
    the bits it gives alone, and the count afterwards is the count before."""
    frames = _frames()
    alone = _lr_build(frames, n_jobs=4)
    limiter = _Limiter()
    limiter.start()
    seen = []

    def step():
        if not seen:
            if take == "in pass":
                limiter.take()
            if lift == "in pass":
                limiter.lift()
        seen.append(_tall._blas_threads())

    _in_pass(monkeypatch, step)
    if take == "before":
        limiter.take()
    try:
        indices, weights = _lr_build(frames, n_jobs=4)
    finally:
        limiter.take()
        limiter.lift()
        limiter.join(60)
    np.testing.assert_array_equal(indices, alone[0])
    np.testing.assert_array_equal(weights, alone[1])
    assert seen and set(seen) == {1}
    assert _tall._blas_threads() == three_blas_threads


def test_limits_taken_and_lifted_in_a_loop_beside_a_build_leave_the_count_as_it_was(
        monkeypatch, three_blas_threads):
    frames = _frames()
    alone = _lr_build(frames, n_jobs=4)
    seen = []
    _in_pass(monkeypatch, lambda: seen.append(_tall._blas_threads()))
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            with threadpool_limits(limits=1, user_api="blas"):
                pass

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        results = [_lr_build(frames, n_jobs=n_jobs) for n_jobs in (4, None, -1)]
    finally:
        stop.set()
        thread.join(60)
    for indices, weights in results:
        np.testing.assert_array_equal(indices, alone[0])
        np.testing.assert_array_equal(weights, alone[1])
    assert seen and set(seen) == {1}
    assert _tall._blas_threads() == three_blas_threads


def _kmeans_tree(X, work):
    """The root coreset's weights of a k-means tree built on X, the tree
    fitted and its predictions for X."""
    service = CoresetTreeServiceKMeans(optimized_for="training", chunk_size=1_000,
                                       working_directory=work, coreset_params={"random_state": 0})
    service.build(X, verbose=0)
    service.fit(random_state=0)
    return np.asarray(service.get_coreset()["w"]), service.predict(X)


def test_a_kmeans_tree_fit_beside_a_build_leaves_the_count_as_it_was(
        monkeypatch, tmp_path, three_blas_threads):
    """scikit-learn's KMeans holds BLAS at one thread through its iterations.
    A k-means tree, built and fitted in one thread, holds that limit when an
    LR build starts in another, and lifts it while the build is in a pass on
    one BLAS thread: the pass stays on one thread, both give the results
    they give alone, and the count afterwards is the count before."""
    frames = _frames()
    X = np.random.default_rng(1).normal(size=(4_000, 8))
    alone = _lr_build(frames, n_jobs=4), _kmeans_tree(X, str(tmp_path))
    holding, in_pass, fitted = threading.Event(), threading.Event(), threading.Event()
    iterate = _kmeans.lloyd_iter_chunked_dense
    seen = []

    def iterating(*args, **kwargs):
        # The first iteration of the fit, inside KMeans's limit, waits for
        # the LR build to be inside its pass.
        if not holding.is_set():
            holding.set()
            in_pass.wait(60)
        return iterate(*args, **kwargs)

    def step():
        if not in_pass.is_set():
            in_pass.set()
            fitted.wait(60)
        seen.append(_tall._blas_threads())

    monkeypatch.setattr(_kmeans, "lloyd_iter_chunked_dense", iterating)
    _in_pass(monkeypatch, step)
    results = {}

    def kmeans():
        try:
            results["kmeans"] = _kmeans_tree(X, str(tmp_path))
        finally:
            holding.set()
            fitted.set()

    def lr():
        holding.wait(60)
        try:
            results["lr"] = _lr_build(frames, n_jobs=4)
        finally:
            in_pass.set()

    threads = [threading.Thread(target=kmeans), threading.Thread(target=lr)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    for got, want in zip((results["lr"], results["kmeans"]), alone):
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    assert seen and set(seen) == {1}
    assert _tall._blas_threads() == three_blas_threads


# Python from 3.12 warns of any fork in a process with threads; this one is the point.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_during_a_build_starts_with_no_requests(monkeypatch, three_blas_threads):
    """A child forked while another thread of its parent is in a pass on one
    BLAS thread starts with the parent's count, builds what a lone build
    gives, and ends with that count; the parent's build goes on unharmed."""
    frames = _frames()
    alone = _lr_build(frames, n_jobs=None)
    in_pass, forked = threading.Event(), threading.Event()

    def step():
        if not in_pass.is_set():
            in_pass.set()
            forked.wait(60)

    _in_pass(monkeypatch, step)
    results = {}
    thread = threading.Thread(target=lambda: results.setdefault("parent", _lr_build(frames, 4)))
    thread.start()
    assert in_pass.wait(60)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report, and never return into the test run
        code = 1
        try:
            os.close(read_end)
            start = _tall._blas_threads()
            indices, weights = _lr_build(frames, n_jobs=None)
            same = np.array_equal(indices, alone[0]) and np.array_equal(weights, alone[1])
            os.write(write_end, f"{start} {_tall._blas_threads()} {same}".encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    forked.set()
    thread.join(120)
    try:
        deadline = time.monotonic() + 120
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            assert time.monotonic() < deadline, "the forked child did not finish"
            time.sleep(0.05)
        with os.fdopen(read_end) as report:
            assert report.read() == "3 3 True"
    finally:
        with contextlib.suppress(ProcessLookupError, ChildProcessError):
            os.kill(pid, 9)
            os.waitpid(pid, 0)
    np.testing.assert_array_equal(results["parent"][0], alone[0])
    np.testing.assert_array_equal(results["parent"][1], alone[1])
    assert _tall._blas_threads() == three_blas_threads
