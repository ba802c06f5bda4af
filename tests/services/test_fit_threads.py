"""Models train on a small coreset under one BLAS/OpenMP thread, on a large one
under a thread per 20,000 rows, never more than the CPUs idle; a fit's limit
does not change the count under another thread's products."""

import json
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs
from sklearn.linear_model import LogisticRegression
from threadpoolctl import threadpool_info, threadpool_limits

import nimbrel.common
from nimbrel.common import SMALL_FIT_ROWS, blas_ceiling, fit_thread_limits, fit_threads
from nimbrel.core.coreset import _tall
from nimbrel.services.coreset import CoresetServiceKMeans, CoresetServiceLG
from nimbrel.services.coreset_tree import CoresetTreeServiceKMeans

from ._flat_service import COLUMNS, make_frame

pytestmark = pytest.mark.usefixtures("isolated")


class Recording(LogisticRegression):
    """Notes the thread counts the libraries allow while it trains."""

    def fit(self, X, y, sample_weight=None):
        type(self).seen = {pool["user_api"]: pool["num_threads"] for pool in threadpool_info()}
        return super().fit(X, y, sample_weight=sample_weight)


def _libraries_default():
    return {pool["user_api"]: pool["num_threads"] for pool in threadpool_info()}


@pytest.fixture
def quiet_machine(monkeypatch):
    """Eight CPUs, none busy with other work."""
    monkeypatch.setattr(nimbrel.common, "cpu_count", lambda: 8)
    monkeypatch.setattr(nimbrel.common.os, "getloadavg", lambda: (0.0, 0.0, 0.0))


@pytest.mark.parametrize("small", [True, False], ids=["small coreset", "large coreset"])
def test_a_fit_on_a_small_coreset_runs_on_one_thread(monkeypatch, quiet_machine, small):
    if not small:
        # Every coreset counts as large: a thread per row.
        monkeypatch.setattr(nimbrel.common, "SMALL_FIT_ROWS", 1)

    s = CoresetServiceLG(data_tuning_params={"coreset_size": 60}, coreset_params={"random_state": 0})
    # The model class fit trains, set on this instance only.
    s.model_cls = Recording
    frame = make_frame()
    s.build(frame[COLUMNS].to_numpy(dtype=object), frame["y"].to_numpy())
    # The libraries are given several threads first, so that a fit left at
    # their setting is told apart from one held to a single thread wherever
    # they would use one thread anyway.
    with threadpool_limits(limits=3):
        outside = _libraries_default()
        assert outside and set(outside.values()) == {3}
        s.fit()
        # The limits are lifted after the fit.
        assert _libraries_default() == outside
    assert Recording.seen.keys() == outside.keys()
    if small:
        assert set(Recording.seen.values()) == {1}
    else:
        assert Recording.seen == outside


@pytest.mark.parametrize("rows, load, threads", [
    (SMALL_FIT_ROWS - 1, 0.0, 1),
    # No step at the old threshold: a fit of 21,000 rows on every CPU of a
    # busy machine took a hundred times one of 14,500 on one.
    (SMALL_FIT_ROWS, 0.0, 1),
    (2 * SMALL_FIT_ROWS - 1, 0.0, 1),
    (2 * SMALL_FIT_ROWS, 0.0, 2),
    (5 * SMALL_FIT_ROWS, 0.0, 5),
    (50 * SMALL_FIT_ROWS, 0.0, 8),                 # at most the CPUs
    (5 * SMALL_FIT_ROWS, 4.4, 4),                  # at most the idle CPUs
    (50 * SMALL_FIT_ROWS, 7.5, 1),
    (50 * SMALL_FIT_ROWS, 30.0, 1),                # at least one
])
def test_a_fit_takes_a_thread_per_small_fit_of_rows_and_no_busy_cpu(monkeypatch, quiet_machine,
                                                                   rows, load, threads):
    monkeypatch.setattr(nimbrel.common.os, "getloadavg", lambda: (load, 0.0, 0.0))
    assert fit_threads(rows) == threads
    # Within the limits in force outside (here 3), which come back after.
    with threadpool_limits(limits=3):
        outside = _libraries_default()
        with fit_thread_limits(rows):
            assert set(_libraries_default().values()) == {min(threads, 3)}
        assert _libraries_default() == outside



def test_a_fit_leaving_its_limit_keeps_another_threads_pass_on_one_thread(three_blas_threads):
    """A small fit on one thread and a pass over row blocks (one BLAS thread)
    on another: the fit ending must not raise the count under the pass, whose
    products give other bits on more threads; afterwards the count is back."""
    before = three_blas_threads
    fitting, passing, fitted = threading.Event(), threading.Event(), threading.Event()

    def fit():
        with fit_thread_limits(SMALL_FIT_ROWS - 1):
            fitting.set()
            passing.wait(10)
        fitted.set()

    thread = threading.Thread(target=fit)
    thread.start()
    fitting.wait(10)
    with _tall.small_work_threads(10, 10):
        passing.set()
        fitted.wait(10)
        during = _tall._blas_threads()
    thread.join(10)
    assert during == 1
    assert _tall._blas_threads() == before


@pytest.mark.parametrize("limit", ["two", 2.5j, object()], ids=["text", "complex", "object"])
def test_a_limit_refused_leaves_no_request_behind(three_blas_threads, limit):
    """A ceiling that is no count is refused before anything is noted: the
    limits set afterwards, and the count they leave, are as without it."""
    with pytest.raises((TypeError, ValueError)):
        with blas_ceiling(limit):
            pass
    with threadpool_limits(limits=2, user_api="blas"):
        with blas_ceiling(8):
            assert _tall._blas_threads() == 2
        assert _tall._blas_threads() == 2
    assert _tall._blas_threads() == three_blas_threads


OPENMP_LATER = textwrap.dedent("""
    import json
    import nimbrel.common as common
    from threadpoolctl import threadpool_info

    with common.one_thread_limits():
        pass
    import lightgbm  # brings OpenMP libraries not loaded before

    def openmp():
        return [pool["num_threads"] for pool in threadpool_info() if pool["user_api"] == "openmp"]

    before = openmp()
    with common.one_thread_limits():
        inside = openmp()
    made, make = [], common.ThreadpoolController
    common.ThreadpoolController = lambda *a, **k: made.append(1) or make(*a, **k)
    for _ in range(20):
        with common.fit_thread_limits(10):
            pass
    print(json.dumps({"before": before, "inside": inside, "after": openmp(),
                      "looked": len(made)}))
""")


def test_openmp_libraries_loaded_later_are_limited_without_looking_on_every_fit():
    """Finding the loaded libraries takes milliseconds: the small fits of a
    build do not look again each time, yet an OpenMP library that an import
    loads later is held to one thread too."""
    out = subprocess.run([sys.executable, "-c", OPENMP_LATER], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    found = json.loads(out.stdout.strip().splitlines()[-1])
    assert found["inside"] and set(found["inside"]) == {1}
    assert found["after"] == found["before"]
    assert found["looked"] == 0


class RecordingKMeans(KMeans):
    """Notes the thread counts the libraries allow while it trains."""

    def fit(self, X, y=None, sample_weight=None):
        type(self).seen = {pool["user_api"]: pool["num_threads"] for pool in threadpool_info()}
        return super().fit(X, y, sample_weight=sample_weight)


def _kmeans_service(kind):
    X, _ = make_blobs(6000, n_features=6, centers=6, cluster_std=3.0, random_state=1)
    if kind == "tree":
        service = CoresetTreeServiceKMeans(optimized_for="training", chunk_size=1500,
                                           coreset_params={"random_state": 0})
        service.build(X, verbose=0)
    else:
        service = CoresetServiceKMeans(coreset_params={"random_state": 0})
        service.build(X)
    return service


@pytest.mark.parametrize("kind", ["tree", "flat"])
def test_seeded_kmeans_fits_on_a_small_coreset_run_on_one_thread_and_repeat_to_the_bit(kind):
    """The k-means services' own fit (weighted seeding, then KMeans) keeps the
    rule of every fit: on several threads KMeans adds its threads' partial
    sums in the order they finish, and a seeded fit differed in its last
    bits from fit to fit."""
    service = _kmeans_service(kind)
    with threadpool_limits(limits=4):
        outside = _libraries_default()
        service.fit(model=RecordingKMeans(n_clusters=6, random_state=0))
        assert set(RecordingKMeans.seen.values()) == {1}
        centres = [service.fit(n_clusters=6, random_state=0).cluster_centers_ for _ in range(6)]
        assert _libraries_default() == outside
    for other in centres[1:]:
        np.testing.assert_array_equal(other, centres[0])
