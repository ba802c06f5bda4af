"""How many rows of data fit in memory at once."""

import math
import os

import numpy as np

__all__ = ["evaluate_max_batch_size", "encoded_rows_per_batch", "MAX_BATCH_ROWS", "memory_bytes",
           "rows_in_memory", "memory_for_rows", "CHUNK_SHARE", "forced_rows"]

# When set (here, or through the environment variable NIMBREL_MAX_BATCH_ROWS),
# the row budget is this number whatever the memory: it lets a test force the
# batching paths on small data. Compiled callers hold their own reference to
# `evaluate_max_batch_size`, so the budget is read here, on every call.
MAX_BATCH_ROWS = None
_ENV_NAME = "NIMBREL_MAX_BATCH_ROWS"

# Share of the memory one batch may take, and the number of copies of a batch
# that its processing keeps alive at once.
_MEMORY_SHARE = 0.8
_COPIES = 4
# Bytes of one entry of a CSR matrix of float64 values: the value and its
# column's int32 index.
_CSR_ENTRY = 12
# A chunk holds at most this share (one in so many) of the rows one batch may
# hold: the build keeps a chunk, its encoding and the coresets' work at once.
CHUNK_SHARE = 4


def _meminfo_bytes(key):
    with open("/proc/meminfo") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name == key:
                return int(rest.split()[0]) * 1024
    raise RuntimeError(f"/proc/meminfo has no {key} entry")


def forced_rows():
    """The row budget a test forced (`MAX_BATCH_ROWS`, or the environment
    variable), else None."""
    if MAX_BATCH_ROWS is not None:
        return int(MAX_BATCH_ROWS)
    text = os.environ.get(_ENV_NAME)
    if text:
        try:
            return int(text)
        except ValueError:
            raise ValueError(f"{_ENV_NAME} must be a whole number of rows, found {text!r}") from None
    return None


def memory_bytes(max_memory_gb=None, available=False):
    """The memory a build may use, in bytes: `max_memory_gb` when given, else
    what the system has now (`available`) or in all."""
    if max_memory_gb is not None:
        return float(max_memory_gb) * 2**30
    return _meminfo_bytes("MemAvailable" if available else "MemTotal")


def encoded_rows_per_batch(n_features, one_hot_categories=(), max_memory_gb=None,
                           sparse_columns=0):
    """The rows a user gives a model that one batch of its work (predict,
    scoring) may take: their dense encoding, `n_features` features and the
    categories each one-hot column expands to (`one_hot_categories`, a list
    of categories per column) in float64, within a batch's share of
    `max_memory_gb` (None: the machine's memory). At least one row.

    `sparse_columns` of those encoded columns (one-hot categories) the work
    reads from the rows' CSR block by its structure and never makes dense:
    they cost a row no dense value. The block itself holds an entry (a value
    and its column, `_CSR_ENTRY` bytes against a dense value's 8) per
    feature of a row, whatever the categories."""
    width = int(n_features) + sum(len(c) for c in one_hot_categories)
    if sparse_columns:
        width += int(n_features) * _CSR_ENTRY / 8 - int(sparse_columns)
    return evaluate_max_batch_size(max(1, math.ceil(width)), dtype="float64",
                                   max_memory_gb=max_memory_gb)


def rows_in_memory(n_features, memory, dtype="float32"):
    """The rows of `n_features` values of `dtype` that one batch may hold in
    `memory` bytes (a share of it, for several copies). At least one row."""
    row_bytes = max(1, int(n_features)) * np.dtype(dtype).itemsize
    return max(1, int(_MEMORY_SHARE * memory / _COPIES / row_bytes))


def memory_for_rows(rows, n_features, dtype="float32"):
    """The memory in bytes in which one batch may hold `rows` rows of
    `n_features` values (the inverse of `rows_in_memory`)."""
    return rows * max(1, int(n_features)) * np.dtype(dtype).itemsize * _COPIES / _MEMORY_SHARE


def evaluate_max_batch_size(n_features, available=False, dtype="float32", max_memory_gb=None):
    """The number of rows of `n_features` values of `dtype` that one batch may hold.

    The memory is `max_memory_gb` when given, else what the system has now
    (`available`) or in all. At least one row.
    """
    forced = forced_rows()
    if forced is not None:
        return forced
    return rows_in_memory(n_features, memory_bytes(max_memory_gb, available), dtype)
