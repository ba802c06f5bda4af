"""Cutting a stream of datasets into the chunks the leaves of a tree are built on.

Only the rows of the chunk being filled are held: an input item larger than a
chunk is cut into views of itself, and what is left of it waits for the rows
of the next item.
"""

import numpy as np

from nimbrel.data.common import Dataset, concat_arrays

__all__ = ["Chunker", "n_rows", "take_rows"]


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


class Chunker:
    """Chunks of a stream of datasets.

    chunk_size > 0: every `chunk_size` consecutive rows, across items; the
        rows left at the end (fewer than a chunk) are not a chunk: they wait
        in `leftover()`.
    chunk_size == 0: each input item is one chunk.
    chunk_size == -1: all the rows are one chunk.
    """

    def __init__(self, chunk_size):
        self.chunk_size = int(chunk_size)
        self._pieces = []
        self._held = 0

    def chunks(self, datasets):
        size = self.chunk_size
        for ds in datasets:
            ds = Dataset(*ds)
            n = n_rows(ds)
            if n == 0:
                continue
            if size == 0:
                yield ds
                continue
            self._pieces.append(ds)
            self._held += n
            if size < 0 or self._held < size:
                continue
            rows = join(self._pieces)
            full = (self._held // size) * size
            self._pieces = [take_rows(rows, slice(full, None))] if full < self._held else []
            self._held -= full
            for start in range(0, full, size):
                yield take_rows(rows, slice(start, start + size))
        if size < 0 and self._held:
            rows = self.leftover()
            self._pieces, self._held = [], 0
            yield rows

    def leftover(self):
        """The rows received but not yet given out as a chunk, or None."""
        if not self._held:
            return None
        return join(self._pieces)

    def take_leftover(self):
        rows = self.leftover()
        self._pieces, self._held = [], 0
        return rows
