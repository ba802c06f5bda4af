"""Helpers of the data managers and of storage: byte streams over local files
and downloaded bytes, as the storage back-ends return them, and the helpers the
data managers share."""

import contextlib
import io
import os
import pathlib
import pickle
import threading
from typing import Union

import numpy as np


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


@contextlib.contextmanager
def safe_unpickling():
    """Within the block, objects that PyTables unpickles from a file (object
    columns of pandas' fixed format, pickled attributes) may only be plain
    values and numpy arrays: reading a file someone else made runs none of its
    code. PyTables looks pickle up as a module global, which is swapped for the
    block's duration; the lock keeps concurrent blocks from restoring it early.
    """
    import tables.atom
    import tables.attributeset

    modules = (tables.atom, tables.attributeset)
    with _unpickling_lock:
        saved = [m.pickle for m in modules]
        for m in modules:
            m.pickle = _SafePickle()
        try:
            yield
        finally:
            for m, original in zip(modules, saved):
                m.pickle = original
