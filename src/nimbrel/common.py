"""Thread pools for parallel work of the services, how many BLAS threads each
parallel task may use, and the class weights carried by row weights."""

import atexit
import contextlib
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from joblib import cpu_count
from threadpoolctl import threadpool_limits

__all__ = ["get_parallel_executor", "calc_blas_limits", "class_weight_factors",
           "fit_thread_limits", "SMALL_FIT_ROWS"]

# Below this many rows a model trains faster on one thread: waking BLAS and
# OpenMP threads for each of the many small steps of a fit costs more than the
# work they share. Measured on 4 CPUs of a machine otherwise lightly loaded
# (30 columns, weighted): scikit-learn's KMeans (k=20, one start) ran 4.4 times
# faster on one thread at 10,000 rows, as fast at 20,000, and 1.9 and 2.8 times
# slower at 50,000 and 200,000; LogisticRegression was faster on one thread at
# every size up to 200,000 rows, but its fits take tens of milliseconds there.
# On a machine busy with other work one thread wins at every size
# (bench/bench_small_fits.py), which is no reason to hold a large fit to one
# thread on a quiet one.
SMALL_FIT_ROWS = 20_000

_executors = {}
_executors_lock = threading.Lock()


def _n_workers(n_jobs):
    """The worker count `n_jobs` asks for; None for "run on the caller's thread"."""
    if n_jobs is None:
        return None
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, int):
        raise TypeError(f"n_jobs must be None or an int, found {type(n_jobs).__name__}")
    if n_jobs == -1:
        return cpu_count()
    if n_jobs < 1:
        raise ValueError(f"n_jobs must be None, -1 or a positive int, found {n_jobs}")
    return None if n_jobs == 1 else n_jobs


def get_parallel_executor(n_jobs):
    """(task list, executor) for running work on `n_jobs` threads.

    None or 1 gives (None, None): run on the caller's thread. Otherwise a new
    empty list for the caller's futures and a thread pool with `n_jobs` workers
    (every CPU for -1). Pools are shared per worker count and live until the
    interpreter exits; callers must not shut them down.
    """
    workers = _n_workers(n_jobs)
    if workers is None:
        return None, None
    with _executors_lock:
        executor = _executors.get(workers)
        if executor is None:
            executor = _executors[workers] = ThreadPoolExecutor(
                max_workers=workers, thread_name_prefix=f"nimbrel-{workers}")
    return [], executor


@atexit.register
def _shutdown_executors():
    with _executors_lock:
        pools = list(_executors.values())
        _executors.clear()
    for executor in pools:
        executor.shutdown(wait=True)


def calc_blas_limits(n_jobs):
    """BLAS threads each of `n_jobs` parallel tasks may use, so that together
    they do not ask for more threads than there are CPUs.

    Run serially (None or 1) a task may use every CPU; with one task per CPU
    (-1) each gets one thread.
    """
    workers = _n_workers(n_jobs)
    cpus = cpu_count()
    if workers is None:
        return cpus
    if n_jobs == -1:
        return 1
    return max(1, cpus // workers)


def fit_thread_limits(n_rows):
    """A context in which a model trains on `n_rows` rows: one BLAS/OpenMP
    thread for fewer than `SMALL_FIT_ROWS` rows, the libraries' own settings
    otherwise."""
    if n_rows >= SMALL_FIT_ROWS:
        return contextlib.nullcontext()
    return threadpool_limits(limits=1)


def class_weight_factors(y, class_weight):
    """Per row of `y`, the weight `class_weight` gives its label (1 for a label
    it does not name).

    Services multiply row weights by these before sampling, so that coreset
    weights carry the class weights (merges compose them as any weight), and
    divide them out again where the rows' own weights are asked for.
    """
    labels = np.asarray(y)
    try:
        # One look-up per distinct label, not per row.
        distinct, inverse = np.unique(labels, return_inverse=True)
    except TypeError:
        # Labels that have no order among them (say, text beside None) cannot be
        # sorted into distinct values: each row is looked up on its own.
        return np.array([class_weight.get(label, 1.0) for label in labels.tolist()],
                        dtype=np.float64)
    factors = np.array([class_weight.get(label, 1.0) for label in distinct.tolist()],
                       dtype=np.float64)
    return factors[inverse.reshape(-1)]
