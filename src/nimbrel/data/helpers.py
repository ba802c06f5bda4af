"""Helpers of the data managers and of storage: byte streams over local files
and downloaded bytes, as the storage back-ends return them, and the helpers the
data managers share."""

import concurrent.futures
import contextlib
import functools
import hashlib
import io
import json
import os
import pathlib
import pickle
import threading
from typing import Union

import h5py  # noqa: F401 - registers its fork hook before this module's (see below)
import joblib
import numpy as np
import pandas as pd
import pandas.io.pytables as _pandas_pytables

# PyTables as the stores need it started (without HDF5 file locks).
from nimbrel.data._hdf5_libraries import tables


def localpath_to_bytestream(path: Union[str, os.PathLike]) -> io.BytesIO:
    """The whole content of the local file ``path`` as an in-memory byte stream.

    The file is read at once and closed before returning, so the stream stays
    readable after the file changes or goes. A missing file raises the
    ``FileNotFoundError`` of opening it.
    """
    return io.BytesIO(pathlib.Path(path).read_bytes())


def bytes_to_bytestream(data: bytes) -> io.BytesIO:
    """``data`` as a byte stream positioned at its start."""
    return io.BytesIO(data)


def jsonobj_to_bytes(obj, encoder_cls=None) -> bytes:
    """``obj`` as UTF-8 JSON text, values beyond plain JSON written by ``encoder_cls``."""
    return json.dumps(obj, cls=encoder_cls).encode("utf-8")


def json_from_file(data, path, *, what="The file", remedy=None, encoding=None):
    """The JSON value of ``data``, the bytes (or text) read from the file ``path``.

    A file that holds no whole JSON text (cut short by a killed writer or a
    full disk, or overwritten) is refused with a ValueError that names it as
    ``what`` and says it is damaged, followed by ``remedy`` (what to do) when
    given; the parser's own error is its cause. ``encoding`` decodes bytes
    first; by default the parser detects it, as ``json.loads`` does.
    """
    try:
        if encoding is not None and isinstance(data, (bytes, bytearray)):
            data = data.decode(encoding)
        return json.loads(data)
    except ValueError as e:  # a JSONDecodeError, or bytes of no text encoding
        message = f"{what} {os.fsdecode(path)} is damaged: it holds no valid JSON ({e})"
        raise ValueError(f"{message}; {remedy}" if remedy else message) from e


def sha256_digest(data) -> str:
    """The SHA-256 of ``data`` as hex text: bytes, or a binary file object read
    from its position to its end in blocks (a large file is never held whole).

    Saves record this digest for every file they write, and loads compare it
    before anything reads the file.
    """
    if hasattr(data, "read"):
        return hashlib.file_digest(data, "sha256").hexdigest()
    return hashlib.sha256(bytes(data)).hexdigest()


def joblib_dumps(obj) -> bytes:
    """``obj`` in joblib's pickle format, as bytes (what ``joblib.load`` reads back)."""
    stream = io.BytesIO()
    joblib.dump(obj, stream)
    return stream.getvalue()


# Data-manager helpers


def arr_to_chunks(arr, chunk_size):
    """Consecutive chunks of `arr`, in order, each of at most `chunk_size` items."""
    if chunk_size <= 0:
        raise ValueError(f"chunk_size must be positive, got {chunk_size}")
    arr = np.asarray(arr)
    return [arr[i:i + chunk_size] for i in range(0, len(arr), chunk_size)]


# What a data file may name when its pickled object columns and attributes are
# read: numpy's own array and scalar rebuilding and plain value types. Anything
# else in a pickle (a function to call, a class with side effects) is refused.
_SAFE_PICKLE_GLOBALS = frozenset({
    ("numpy._core.multiarray", "_reconstruct"),
    ("numpy.core.multiarray", "_reconstruct"),
    ("numpy._core.multiarray", "scalar"),
    ("numpy.core.multiarray", "scalar"),
    ("numpy", "ndarray"),
    ("numpy", "dtype"),
    ("builtins", "complex"),
    ("builtins", "set"),
    ("builtins", "frozenset"),
    ("builtins", "slice"),
    ("datetime", "datetime"),
    ("datetime", "date"),
    ("datetime", "time"),
    ("datetime", "timedelta"),
    # pandas' time zone of datetimes with a fixed UTC offset.
    ("datetime", "timezone"),
    ("_codecs", "encode"),
})


class _SafeUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) in _SAFE_PICKLE_GLOBALS:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"a data file may not name {module}.{name}")


class _SafePickle:
    """Stands in for the pickle module inside PyTables while a data file is read."""

    def __getattr__(self, name):
        return getattr(pickle, name)

    @staticmethod
    def loads(data, **kwargs):
        return _SafeUnpickler(io.BytesIO(data), **kwargs).load()


_unpickling_lock = threading.RLock()

# Every HDF5 handle of the data managers is open only inside safe_unpickling
# (the lock also serialises their reads and writes), so a fork that waits for
# the lock leaves the child no descriptor of an open store.  A child's copy of
# one would keep the file's HDF5 lock (an flock, which the copy shares) after
# the parent closes the file, and the parent's next open of it would fail for
# as long as the child runs.  The child needs none of the parent's stores, and
# finds the lock as the forking thread had it.  h5py's own fork hook takes
# h5py's lock, which store operations take inside this one: this hook,
# registered after h5py's (imported above), runs before it.
os.register_at_fork(before=lambda: _unpickling_lock.acquire(),
                    after_in_parent=lambda: _unpickling_lock.release(),
                    after_in_child=lambda: _unpickling_lock.release())


def _pickle_left_alone():
    """Stands in for pandas' `patch_pickle` while a data file is read."""
    return contextlib.nullcontext()


@contextlib.contextmanager
def safe_unpickling():
    """Within the block, objects that PyTables unpickles from a file (object
    columns of pandas' fixed format, pickled attributes) may only be plain
    values and numpy arrays: reading a file someone else made runs none of its
    code. PyTables looks pickle up as a module global, which is swapped for the
    block's duration; the lock keeps concurrent blocks from restoring it early.

    pandas' reads of a store swap the process's own `pickle.loads` for one of
    theirs while they read, which other threads then call too: a Dask
    scheduler running in this process, unpickling a graph meanwhile, failed
    on it (it takes no `buffers`). In the block pandas leaves pickle alone:
    PyTables unpickles with the stand-in above, not with `pickle.loads`.
    """
    modules = (tables.atom, tables.attributeset)
    with _unpickling_lock:
        saved = [m.pickle for m in modules]
        saved_patch = getattr(_pandas_pytables, "patch_pickle", None)
        for m in modules:
            m.pickle = _SafePickle()
        if saved_patch is not None:
            _pandas_pytables.patch_pickle = _pickle_left_alone
        try:
            yield
        finally:
            for m, original in zip(modules, saved):
                m.pickle = original
            if saved_patch is not None:
                _pandas_pytables.patch_pickle = saved_patch


# Conversions the services apply to what users pass in


def is_ndarray(obj) -> bool:
    """True for a numpy array."""
    return isinstance(obj, np.ndarray)


def to_ndarray(obj):
    """`obj` as a numpy array; None stays None. A frame or series gives its values."""
    if obj is None or isinstance(obj, np.ndarray):
        return obj
    if isinstance(obj, (pd.DataFrame, pd.Series)):
        return obj.to_numpy()
    return np.asarray(obj)


def is_pd_array(obj) -> bool:
    """True for a pandas frame or series."""
    return isinstance(obj, (pd.DataFrame, pd.Series))


def to_df(obj):
    """`obj` as a pandas frame; None stays None and a series becomes a one-column frame."""
    if obj is None or isinstance(obj, pd.DataFrame):
        return obj
    if isinstance(obj, pd.Series):
        # The name as an object label: pandas 3 would make text its own string
        # type, which refuses text UTF-8 cannot encode before intake names it.
        # An unnamed series becomes column 0, as `to_frame` names it.
        frame = obj.to_frame(name=0)
        if obj.name is not None:
            frame.columns = pd.Index([obj.name], dtype=object)
        return frame
    return pd.DataFrame(obj)


def is_dataset(obj) -> bool:
    """True when `obj` is one data set (an array, frame or series), false for an
    iterable of them and for None."""
    return is_ndarray(obj) or is_pd_array(obj)


def y_to1d(y):
    """A target given as one column (n, 1) as a flat array of n values; other
    shapes and None pass unchanged."""
    if y is None:
        return None
    if is_pd_array(y):
        y = y.to_numpy()
    y = np.asarray(y)
    if y.ndim == 2 and y.shape[1] == 1:
        return y[:, 0]
    return y


# Locking and the background writer of the SQL managers


def transaction(method):
    """Run `method` holding its instance's re-entrant `tran_lock`, so the table
    operations of one manager never interleave across the caller's threads.
    Arguments, result and exceptions pass through unchanged. An instance without
    a lock yet (while its constructor runs) calls through unlocked."""

    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        lock = getattr(self, "tran_lock", None)
        if lock is None:
            return method(self, *args, **kwargs)
        with lock:
            return method(self, *args, **kwargs)

    return wrapper


class DMThreadPoolExecutor(concurrent.futures.ThreadPoolExecutor):
    """A thread-pool executor with at most `queue_maxsize` submitted units waiting
    to start: `submit` blocks while that many wait, which bounds the frames that
    pending writes keep alive. `queue_maxsize` 0 or None means no bound.
    Submitting after `shutdown` raises RuntimeError, as the standard executor does.
    """

    def __init__(self, max_workers=None, queue_maxsize=None, **kwargs):
        if queue_maxsize is not None and (not isinstance(queue_maxsize, int)
                                          or isinstance(queue_maxsize, bool)
                                          or queue_maxsize < 0):
            raise ValueError(f"queue_maxsize must be a non-negative int or None, "
                             f"got {queue_maxsize!r}")
        super().__init__(max_workers=max_workers, **kwargs)
        self.queue_maxsize = queue_maxsize or 0
        # Waiting is done on this semaphore, outside the executor's own locks, so
        # a full queue never holds up shutdown or other executors' submissions.
        self._slots = threading.Semaphore(self.queue_maxsize) if self.queue_maxsize else None

    def submit(self, fn, /, *args, **kwargs):
        slots = self._slots
        if slots is None:
            return super().submit(fn, *args, **kwargs)
        if self._shutdown:
            raise RuntimeError("cannot schedule new futures after shutdown")
        slots.acquire()

        def run():
            slots.release()
            return fn(*args, **kwargs)

        try:
            return super().submit(run)
        except BaseException:
            slots.release()
            raise

    def __bool__(self):
        return True
