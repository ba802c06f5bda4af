"""Cutting a stream of datasets into the chunks the leaves of a tree are built on.

Only the rows of the chunk being filled are held: an input item larger than a
chunk is cut into views of itself, and what is left of it waits for the rows
of the next item.
"""

import numpy as np
import pandas as pd

from nimbrel.data.common import Dataset, concat_arrays

__all__ = ["Chunker", "n_rows", "take_rows", "seq_unplaced", "READ_ROWS", "node_rows"]

# Rows read per piece from files and queries when the service sets no chunk
# size (nor a chunk of -1 or 0): a file's first data holds at most these.
READ_ROWS = 100_000
# A node draws at least this many rows, or 20 per encoded feature and class,
# at most half its chunk's rows.
_MIN_NODE = 1000
_ROWS_PER_FEATURE = 20


def node_rows(chunk_rows, n_features, n_classes=None):
    """The rows a node of a tree in chunks of `chunk_rows` rows draws, for
    `n_features` encoded features and `n_classes` classes (None: one)."""
    return max(1, min(int(chunk_rows) // 2, max(
        _MIN_NODE, _ROWS_PER_FEATURE * int(n_features) * max(int(n_classes or 1), 1))))


def n_rows(ds):
    for f in (ds.ind, ds.X):
        if f is not None:
            return len(f)
    return 0


def take_rows(ds, rows):
    """The rows `rows` (a slice, positions or a mask) of every field."""
    return Dataset(*(None if f is None else np.asarray(f)[rows] for f in ds))


def join(pieces):
    """One dataset of the rows of `pieces`, in order. Rows that came without
    weights get weight 1 when others have weights: a stream may mix both."""
    if len(pieces) == 1:
        return pieces[0]
    if any(p.sample_weight is not None for p in pieces):
        pieces = [p if p.sample_weight is not None else p._replace(sample_weight=np.ones(n_rows(p)))
                  for p in pieces]
    return concat_arrays(pieces)


def _missing(v):
    # pd.NA is how nullable columns (and object columns made from them) hold
    # their gaps; it compares to nothing as a truth value, so it is caught here.
    if v is None or v is pd.NaT or v is pd.NA:
        return True
    if isinstance(v, (float, np.floating)):
        return bool(np.isnan(v))
    if isinstance(v, (np.datetime64, np.timedelta64)):
        return bool(np.isnat(v))
    return False


def seq_unplaced(v):
    """Whether the sequence value `v` has no place in the order of sequence
    values: a missing value, or a key of several columns with a missing part.
    Its rows are a chunk of their own all the same."""
    if isinstance(v, tuple):
        return any(_missing(x) for x in v)
    return _missing(v)


def _same_seq(a, b):
    """Equal sequence values; two missing values are the same value, in a key
    of several columns too."""
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(_same_seq(x, y) for x, y in zip(a, b))
    if _missing(a) or _missing(b):
        return _missing(a) and _missing(b)
    return bool(a == b)


def _seq_changes(seq):
    """Positions 1..n-1 where the sequence value differs from the row before."""
    seq = np.asarray(seq)
    if len(seq) < 2:
        return np.empty(0, dtype=np.intp)
    if seq.dtype.kind in "iubUS":
        differ = seq[1:] != seq[:-1]
    else:
        # Dates, numbers with gaps, tuples of several keys: value by value.
        values = seq.tolist() if seq.dtype == object else list(seq)
        differ = np.array([not _same_seq(a, b) for a, b in zip(values[1:], values[:-1])])
    return np.flatnonzero(differ) + 1


class Chunker:
    """Chunks of a stream of datasets.

    chunk_size > 0: every `chunk_size` consecutive rows, across items; the
        rows left at the end (fewer than a chunk) are not a chunk: they wait
        in `leftover()`.
    chunk_size == 0: each input item is one chunk.
    chunk_size == -1: all the rows are one chunk.

    With `by_seq`, a chunk also ends wherever the rows' sequence value
    (`Dataset.seq`) changes, a chunk size of 0 or -1 sets no other bound, and
    the rows left at the end are a chunk too: a sequence is closed when its
    build ends. `seq_check`, if given, is called with the sequence values of
    each input item where they change (its first row's and each change's)
    before any of its rows is chunked; it may refuse the item.
    """

    def __init__(self, chunk_size, by_seq=False, seq_check=None):
        self.chunk_size = int(chunk_size)
        self.by_seq = bool(by_seq)
        self.seq_check = seq_check
        self._pieces = []
        self._held = 0

    def chunks(self, datasets):
        if self.by_seq:
            yield from self._seq_chunks(datasets)
            return
        size = self.chunk_size
        for ds in datasets:
            ds = Dataset(*ds)
            n = n_rows(ds)
            if n == 0:
                continue
            if size == 0:
                yield ds
                continue
            yield from self._add(ds, n)
        if size < 0 and self._held:
            yield self.take_leftover()

    def _add(self, ds, n):
        """Hold `ds` and give out the full chunks there are."""
        size = self.chunk_size
        self._pieces.append(ds)
        self._held += n
        if size <= 0 or self._held < size:
            return
        rows = join(self._pieces)
        full = (self._held // size) * size
        self._pieces = [take_rows(rows, slice(full, None))] if full < self._held else []
        self._held -= full
        for start in range(0, full, size):
            yield take_rows(rows, slice(start, start + size))

    def _seq_chunks(self, datasets):
        last = None
        for ds in datasets:
            ds = Dataset(*ds)
            n = n_rows(ds)
            if n == 0:
                continue
            if ds.seq is None:
                raise ValueError("chunking by sequence needs the sequence value of every row")
            seq = np.asarray(ds.seq)
            bounds = [0, *_seq_changes(seq).tolist(), n]
            if self.seq_check is not None:
                self.seq_check(seq[bounds[:-1]])
            for start, stop in zip(bounds[:-1], bounds[1:]):
                if self._held and not _same_seq(seq[start], last):
                    yield self.take_leftover()
                last = seq[start]
                yield from self._add(take_rows(ds, slice(start, stop)), stop - start)
        if self._held:
            yield self.take_leftover()

    def leftover(self):
        """The rows received but not yet given out as a chunk, or None."""
        if not self._held:
            return None
        return join(self._pieces)

    def take_leftover(self):
        rows = self.leftover()
        self._pieces, self._held = [], 0
        return rows
