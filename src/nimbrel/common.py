"""Thread pools for parallel work of the services, how many BLAS threads each
parallel task may use (and the one place that sets BLAS thread counts), and
the class weights carried by row weights."""

import atexit
import contextlib
import functools
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from joblib import cpu_count
from threadpoolctl import ThreadpoolController

__all__ = ["get_parallel_executor", "calc_blas_limits", "class_weight_factors",
           "fit_thread_limits", "fit_threads", "SMALL_FIT_ROWS", "blas_ceiling", "one_blas_thread",
           "one_thread_limits", "blas_threads", "parallel_limits", "is_dask_collection",
           "is_dask_array"]


def is_dask_collection(data):
    """Whether `data` is a Dask DataFrame or Series (told without importing
    Dask, an extra): rows held as partitions, scored where they are."""
    return type(data).__module__.split(".")[0] in ("dask", "dask_expr") and \
        hasattr(data, "map_partitions") and hasattr(data, "npartitions")


def is_dask_array(data):
    """Whether `data` is a Dask array (told without importing Dask): rows
    held as blocks, scored where they are."""
    return type(data).__module__.split(".")[0] == "dask" and \
        hasattr(data, "map_blocks") and hasattr(data, "chunks")

# A model trains on one BLAS/OpenMP thread per this many rows of its coreset
# (one thread below twice as many), and never on more threads than the CPUs
# the machine's load leaves idle. Waking threads for each of the many small
# steps of a fit costs more than the work they share on a small coreset:
# measured on 4 CPUs of a machine otherwise lightly loaded (30 columns,
# weighted), scikit-learn's KMeans (k=20, one start) ran 4.4 times faster on
# one thread at 10,000 rows, as fast at 20,000, and 1.9 and 2.8 times slower
# at 50,000 and 200,000. And threads beyond the idle CPUs wait on each other:
# on 8 CPUs at load 14 to 34, fits on all CPUs took 2.5 to 210 times as long
# as on one for KMeans, 34 to 640 times for XGBoost (0.89 s on one thread at
# 14,500 rows, 56.6 s on all at 21,000; bench/bench_small_fits.py). Threads
# that grow with the rows, no more than are idle, take no such step.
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


class _BlasThreads:
    """The BLAS thread count of the process, set for everything running in it.

    BLAS thread counts (OpenBLAS's pool of threads) are a setting of the
    process, not of a thread: a limit entered and left by each of several
    threads at once is restored in the wrong order, and one thread's limit
    changes the count under another thread's products mid-way. Products made
    over fixed blocks on one BLAS thread give other bits on two (the kernels
    differ), so two builds in one process would change each other's results.
    (OpenBLAS's per-thread setting does not help: in the pthreads builds that
    numpy and scipy bundle it sets the count of the whole process too.)
    Every count set here comes from one place instead, from what all the
    requests inside ask for together:

    - a ceiling (`blas_ceiling`): at most that many threads, and never more
      than are in force outside (the environment's or a caller's limit);
    - one thread (`one_blas_thread`): while any is inside, the process runs
      BLAS on one thread, whatever ceilings come and go meanwhile.

    Outside the requests the count is the libraries' own: found when the
    first request enters, it comes back when the last one leaves. Limits
    that other code sets through threadpoolctl meanwhile (scikit-learn's
    KMeans holds BLAS at one thread in each fit and predict) change that
    outside count and read it back, while the count in force stays the
    lowest of it and what the requests ask for. So a limit a thread held
    when the first request entered, and lifted meanwhile, is not put back
    at the end; a limit entered meanwhile does not read, and later put back,
    a count set for the requests; and no one lifts the count above a
    request's ceiling while it is inside. Limits set inside a request, on
    its own thread, apply at once, never above what the requests ask for.
    A count changed behind threadpoolctl's back is taken as the outside
    count from then on.

    A forked child starts with the requests of the thread that forked only
    (the other threads are not in the child), and with the parent's outside
    count when it has none."""

    def __init__(self):
        self._libraries = None  # the BLAS libraries' controllers
        self._raw = []          # per library: (get, set) straight to the library
        self._index = {}        # library file -> position in the lists
        self._modules = -1      # modules imported when the libraries were last looked for
        self._lock = threading.RLock()
        self._outside = None    # per library: the count outside the requests; None with none inside
        self._applied = None    # per library: the count in force, as set here last
        self._ceilings = []
        self._single = 0
        self._local = threading.local()  # .ceilings, .single: the calling thread's requests
        # A fork waits until no thread is changing the counts or the requests;
        # the child takes a lock of its own (the one here stays held in it).
        os.register_at_fork(before=lambda: self._lock.acquire(),
                            after_in_parent=lambda: self._lock.release(),
                            after_in_child=self._after_fork_in_child)

    # -- the libraries

    def _find(self):
        """Look for BLAS libraries loaded since last looked, when modules were
        imported since (looking takes milliseconds; the libraries come with
        the modules that use them). Called holding the lock."""
        modules = len(sys.modules)
        if modules == self._modules:
            return
        known = self._libraries or []
        new = [lib for lib in ThreadpoolController().select(user_api="blas").lib_controllers
               if lib.filepath not in self._index]
        if new or self._libraries is None:
            for cls in {type(lib) for lib in new}:
                _route_through(self, cls)
            # The lists grow before the libraries are published: readers
            # without the lock pair them up by position.
            self._raw = self._raw + [(type(lib)._nimbrel_get, type(lib)._nimbrel_set)
                                     for lib in new]
            self._index = {**self._index, **{lib.filepath: len(known) + i
                                            for i, lib in enumerate(new)}}
            self._libraries = known + new
        self._modules = modules

    def _blas(self):
        if self._libraries is None:
            with self._lock:
                self._find()
        return self._libraries

    def _counts(self):
        libraries = self._blas()
        return [max(int(get(lib) or 1), 1) for lib, (get, _) in zip(libraries, self._raw)]

    def _put(self, counts, found):
        for lib, (_, set_), count, now in zip(self._libraries, self._raw, counts, found):
            if count != now:
                set_(lib, count)

    def now(self):
        """The threads BLAS runs a product on now (1 when no BLAS is known)."""
        return max(self._counts() or [1])

    # -- the requests

    def _inside(self):
        return bool(getattr(self._local, "ceilings", None) or getattr(self._local, "single", 0))

    @staticmethod
    def _wanted_for(outside, ceilings, single):
        cap = 1 if single else min(ceilings, default=None)
        return [count if cap is None else min(count, cap) for count in outside]

    def _wanted(self, single=None):
        single = self._single > 0 if single is None else single
        return self._wanted_for(self._outside, self._ceilings, single)

    def in_force(self):
        """The threads this thread's products may use: one inside
        `one_blas_thread`, else the count set by the ceilings in force (not
        by another thread's one-thread requests)."""
        if getattr(self._local, "single", 0):
            return 1
        with self._lock:
            if self._outside is None:
                return self.now()
            return max(self._wanted(single=False) or [1])

    def _outside_now(self, found):
        """The outside counts, given the counts `found` in force: a count
        changed behind threadpoolctl's back since it was set here is the
        outside count from now on."""
        if self._outside is None:
            return list(found)
        # Libraries found since the first request entered start at their own count.
        return [now if now != applied else outside
                for outside, applied, now in zip(self._outside, self._applied, found)
                ] + found[len(self._outside):]

    def _enter(self, ceiling=None, single=False):
        if ceiling is not None:
            ceiling = max(int(ceiling), 1)
        with self._lock:
            self._find()
            found = self._counts()
            outside = self._outside_now(found)
            ceilings = self._ceilings + [ceiling] if ceiling is not None else self._ceilings
            singles = self._single + bool(single)
            wanted = self._wanted_for(outside, ceilings, singles > 0)
            try:
                self._put(wanted, found)
            except BaseException:
                self._put(found, self._counts())
                raise
            # Nothing below raises: the request is either wholly in or not at all.
            self._outside, self._applied = outside, wanted
            self._ceilings, self._single = ceilings, singles
            local = self._local
            if ceiling is not None:
                local.ceilings = getattr(local, "ceilings", []) + [ceiling]
            if single:
                local.single = getattr(local, "single", 0) + 1
            return ceiling

    def _leave(self, ceiling=None, single=False):
        with self._lock:
            local = self._local
            if ceiling is not None:
                self._ceilings = list(self._ceilings)
                self._ceilings.remove(ceiling)
                local.ceilings = list(local.ceilings)
                local.ceilings.remove(ceiling)
            if single:
                self._single -= 1
                local.single -= 1
            found = self._counts()
            outside = self._outside_now(found)
            if self._ceilings or self._single:
                self._outside = outside
                self._applied = self._wanted()
            else:
                self._outside = self._applied = None
            self._put(outside if self._outside is None else self._applied, found)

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
        try:
            yield
        finally:
            self._leave(single=True)

    # -- other code's limits, through threadpoolctl

    def _foreign_get(self, lib, get):
        i = self._index.get(lib.filepath)
        if i is None or self._inside():
            return get(lib)
        with self._lock:
            if self._outside is None or i >= len(self._outside):
                return get(lib)
            return self._outside[i]

    def _foreign_set(self, lib, count, set_):
        i = self._index.get(lib.filepath)
        if i is None:
            return set_(lib, count)
        with self._lock:
            # Held while a count is set with no request inside too, so that a
            # first request never enters between another's look and its setting.
            if self._outside is None or i >= len(self._outside):
                return set_(lib, count)
            found = self._counts()
            count = max(int(count or 1), 1)
            if self._inside():
                applied = list(self._applied)
                applied[i] = min(count, self._wanted()[i])
                self._put(applied, found)
                self._applied = applied
            else:
                self._outside = self._outside_now(found)
                self._outside[i] = count
                self._applied = self._wanted()
                self._put(self._applied, found)
            return None

    # -- fork

    def _after_fork_in_child(self):
        # The other threads, and their requests, are not in the child; a lock
        # one of them held would never be let go.
        self._lock = threading.RLock()
        if self._outside is None:
            return
        local = self._local
        self._ceilings = list(getattr(local, "ceilings", []))
        self._single = getattr(local, "single", 0)
        found = self._counts()
        if self._ceilings or self._single:
            self._applied = self._wanted()
            self._put(self._applied, found)
        else:
            self._put(self._outside, found)
            self._outside = self._applied = None


def _setter(cls):
    """The name of the method of threadpoolctl's controller class `cls` that
    sets the library's count. From threadpoolctl 3.8 on, `set_num_threads`
    first decides whether the calling thread may set OpenBLAS's count at all
    (one thread at a time, while it holds a limit) and then sets it in
    `_real_set_num_threads`: that rule is kept, and only the setting routed."""
    return "_real_set_num_threads" if hasattr(cls, "_real_set_num_threads") else "set_num_threads"


def _route_through(controller, cls):
    """Route the counts that threadpoolctl's controllers of class `cls` read
    and set through `controller` (while it has no request inside, they go to
    the library as before); the library's own calls stay as `_nimbrel_get`
    and `_nimbrel_set`."""
    if "_nimbrel_get" in cls.__dict__:
        return
    name = _setter(cls)
    get, set_ = cls.get_num_threads, getattr(cls, name)
    cls._nimbrel_get, cls._nimbrel_set = get, set_

    @functools.wraps(get)
    def get_num_threads(self):
        return controller._foreign_get(self, get)

    @functools.wraps(set_)
    def set_num_threads(self, num_threads):
        return controller._foreign_set(self, num_threads, set_)

    cls.get_num_threads = get_num_threads
    setattr(cls, name, set_num_threads)


_PROCESS_BLAS = _BlasThreads()


def blas_threads():
    """The BLAS threads the products of the calling thread may use: 1 inside
    `one_blas_thread`, else the count in force (the lowest ceiling of those
    inside `blas_ceiling`, or the libraries' own setting)."""
    return _PROCESS_BLAS.in_force()


def blas_ceiling(limit):
    """A context in which BLAS uses at most `limit` threads (no limit for
    None), never more than are in force outside; see `_BlasThreads`."""
    return _PROCESS_BLAS.ceiling(limit)


def one_blas_thread():
    """A context in which BLAS runs on one thread, held while any thread is
    inside one, whatever other limits are set and lifted meanwhile."""
    return _PROCESS_BLAS.single()


class _OpenMP:
    """The OpenMP libraries loaded: looked for again only once modules were
    imported since (a library such as LightGBM brings its own OpenMP when
    imported), not on every limit (looking takes milliseconds)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._found = (-1, None)
        os.register_at_fork(after_in_child=self._after_fork_in_child)

    def _after_fork_in_child(self):
        self._lock = threading.Lock()

    def controller(self):
        modules = len(sys.modules)
        seen, controller = self._found
        if seen != modules:
            with self._lock:
                seen, controller = self._found
                if seen != modules:
                    controller = ThreadpoolController().select(user_api="openmp")
                    self._found = (modules, controller)
        return controller


_OPENMP = _OpenMP()


@contextlib.contextmanager
def _openmp_limits(limit):
    """OpenMP on at most `limit` threads on the calling thread (OpenMP's
    counts are the thread's own), never more than in force now."""
    if limit is None:
        yield
        return
    controller = _OPENMP.controller()
    found = [lib.get_num_threads() for lib in controller.lib_controllers]
    found = [n for n in found if n]
    if not found:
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


def _busy_cpus():
    """The CPUs other work keeps busy: the load average of the last minute,
    rounded (none where the system tells no load)."""
    try:
        return int(os.getloadavg()[0] + 0.5)
    except (AttributeError, OSError):
        return 0


def fit_threads(n_rows):
    """The BLAS/OpenMP threads a model trains on `n_rows` rows with: one per
    `SMALL_FIT_ROWS` rows, at most the CPUs the machine's load leaves idle,
    at least one."""
    cpus = cpu_count()
    return max(1, min(int(n_rows) // SMALL_FIT_ROWS, cpus, cpus - _busy_cpus()))


@contextlib.contextmanager
def _thread_ceiling(limit):
    """At most `limit` BLAS and OpenMP threads while inside, never more than
    in force outside."""
    with blas_ceiling(limit), _openmp_limits(limit):
        yield


def fit_thread_limits(n_rows):
    """A context in which a model trains on `n_rows` rows, on `fit_threads`
    BLAS/OpenMP threads: one thread for fewer than twice `SMALL_FIT_ROWS`
    rows (or on a busy machine), held process-wide as `one_thread_limits`
    holds it."""
    threads = fit_threads(n_rows)
    if threads == 1:
        return one_thread_limits()
    return _thread_ceiling(threads)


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
