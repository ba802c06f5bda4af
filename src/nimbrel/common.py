"""Thread pools for parallel work of the services, how many BLAS threads each
parallel task may use (and the one place that sets BLAS thread counts), and
the class weights carried by row weights."""

import atexit
import contextlib
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from joblib import cpu_count
from threadpoolctl import OpenBLASController, ThreadpoolController

__all__ = ["get_parallel_executor", "calc_blas_limits", "class_weight_factors",
           "fit_thread_limits", "SMALL_FIT_ROWS", "blas_ceiling", "one_blas_thread",
           "one_thread_limits", "blas_threads", "parallel_limits"]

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


def _release_blas_control():
    """Let any thread set OpenBLAS's limit again (threadpoolctl 3.8 and later
    let only the thread that last set it set it again; earlier releases have
    no such hold)."""
    clear = getattr(OpenBLASController, "clear_controlling_thread", None)
    if clear is not None:
        clear(force=True)


class _BlasThreads:
    """The BLAS thread count of the process, set for everything running in it.

    BLAS thread counts (OpenBLAS's pool of threads) are a setting of the
    process, not of a thread: a limit entered and left by each of several
    threads at once is restored in the wrong order, and one thread's limit
    changes the count under another thread's products mid-way. Products made
    over fixed blocks on one BLAS thread give other bits on two (the kernels
    differ), so two builds in one process would change each other's results.
    Every count set here comes from one place instead, from what all the
    requests inside ask for together:

    - a ceiling (`blas_ceiling`): at most that many threads, and never more
      than were in force when it started (the environment's or a caller's
      limit);
    - one thread (`one_blas_thread`): while any is inside, the process runs
      BLAS on one thread, whatever ceilings come and go meanwhile.

    With no one-thread request inside, the count is the lowest ceiling of
    those inside; the counts found when the first request entered come back
    when the last one leaves."""

    def __init__(self):
        self._lock = threading.Lock()
        self._libraries = None
        self._base = None      # per library: the counts found when the first request entered
        self._applied = None   # per library: the counts wanted last
        self._ceilings = []
        self._single = 0
        self._local = threading.local()

    def _blas(self):
        if self._libraries is None:
            # Built once (it looks through the loaded libraries); the counts
            # themselves are asked each time.
            self._libraries = ThreadpoolController().select(user_api="blas").lib_controllers
        return self._libraries

    def _counts(self):
        return [max(int(lib.get_num_threads() or 1), 1) for lib in self._blas()]

    def now(self):
        """The threads BLAS runs a product on now (1 when no BLAS is known)."""
        return max(self._counts() or [1])

    def in_force(self):
        """The threads this thread's products may use: one inside
        `one_blas_thread`, else the count set by the ceilings in force (not
        by another thread's one-thread requests)."""
        if getattr(self._local, "single", 0):
            return 1
        with self._lock:
            if self._base is None:
                return self.now()
            return max(self._wanted(single=False) or [1])

    def _wanted(self, single=None):
        single = self._single > 0 if single is None else single
        cap = 1 if single else min(self._ceilings, default=None)
        return [count if cap is None else min(count, cap) for count in self._base]

    def _set(self, counts, found=None):
        # Compared with the counts in force, not the ones set last: a count
        # changed meanwhile from elsewhere is set back.
        self._applied = counts
        if counts == (self._counts() if found is None else found):
            return
        # threadpoolctl from 3.8 on ignores a limit set from a thread while
        # another holds one (a caller's threadpool_limits, or the last thread
        # that set a count here): the hold is let go around each setting.
        _release_blas_control()
        try:
            for lib, count in zip(self._blas(), counts):
                lib.set_num_threads(count)
        finally:
            _release_blas_control()

    def _enter(self, ceiling=None, single=False):
        with self._lock:
            counts = self._counts()
            if self._base is None:
                self._base = self._applied = counts
            if ceiling is not None:
                # A count changed by someone else since it was last set here
                # (a caller's limit) is the limit in force for this request.
                found = self._base if counts == self._applied else counts
                self._ceilings.append(min(int(ceiling), max(found or [1])))
            if single:
                self._single += 1
            self._set(self._wanted(), counts)
            return self._ceilings[-1] if ceiling is not None else None

    def _leave(self, ceiling=None, single=False):
        with self._lock:
            if ceiling is not None:
                self._ceilings.remove(ceiling)
            if single:
                self._single -= 1
            if self._ceilings or self._single:
                self._set(self._wanted())
            else:
                self._set(self._base)
                self._base = self._applied = None

    @contextlib.contextmanager
    def ceiling(self, limit):
        if limit is None:
            yield
            return
        taken = self._enter(ceiling=limit)
        try:
            yield
        finally:
            self._leave(ceiling=taken)

    @contextlib.contextmanager
    def single(self):
        self._enter(single=True)
        self._local.single = getattr(self._local, "single", 0) + 1
        try:
            yield
        finally:
            self._local.single -= 1
            self._leave(single=True)


_PROCESS_BLAS = _BlasThreads()


def blas_threads():
    """The BLAS threads the products of the calling thread may use: 1 inside
    `one_blas_thread`, else the count in force (the lowest ceiling of those
    inside `blas_ceiling`, or the libraries' own setting)."""
    return _PROCESS_BLAS.in_force()


def blas_ceiling(limit):
    """A context in which BLAS uses at most `limit` threads (no limit for
    None), never more than were in force when it starts; see `_BlasThreads`."""
    return _PROCESS_BLAS.ceiling(limit)


def one_blas_thread():
    """A context in which BLAS runs on one thread, held while any thread is
    inside one, whatever other limits are set and lifted meanwhile."""
    return _PROCESS_BLAS.single()


@contextlib.contextmanager
def _openmp_limits(limit):
    """OpenMP on at most `limit` threads on the calling thread (OpenMP's
    counts are the thread's own), never more than in force now."""
    controller = ThreadpoolController().select(user_api="openmp")
    found = [lib.get_num_threads() for lib in controller.lib_controllers]
    found = [n for n in found if n]
    if limit is None or not found:
        yield
        return
    with controller.limit(limits=min(int(limit), min(found))):
        yield


@contextlib.contextmanager
def parallel_limits(n_jobs):
    """The thread limits for work split over `n_jobs` tasks: each may use
    `calc_blas_limits(n_jobs)` BLAS and OpenMP threads (no limit run
    serially), never more than were in force when it starts."""
    limit = calc_blas_limits(n_jobs) if _n_workers(n_jobs) is not None else None
    with blas_ceiling(limit), _openmp_limits(limit):
        yield


@contextlib.contextmanager
def one_thread_limits():
    """One BLAS and one OpenMP thread while inside (BLAS through
    `one_blas_thread`, so that threads entering and leaving in any order
    leave the process's count as it was)."""
    with one_blas_thread(), _openmp_limits(1):
        yield


def fit_thread_limits(n_rows):
    """A context in which a model trains on `n_rows` rows: one BLAS/OpenMP
    thread for fewer than `SMALL_FIT_ROWS` rows, the libraries' own settings
    otherwise."""
    if n_rows >= SMALL_FIT_ROWS:
        return contextlib.nullcontext()
    return one_thread_limits()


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
