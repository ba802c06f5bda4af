"""The store writes of a build, handed over in batches, and the rows merges
read back before the store has them.

Storing each leaf as its own change of the store costs far more than the rows
it writes (a file store copies, checks and syncs the whole file per change; a
SQL store commits per change). A build therefore keeps the leaves' writes
pending and hands them to the store together, as one change, when their bytes
pass a fixed cap (so memory follows the chunk size, not the file), before a
store read that needs them, and at the end of each build call.

A merge pools the samples of two nodes and reads their rows back. The rows a
merge can still need are those of the heads' samples, at most about
log2(leaves) nodes per tree: `RowCache` keeps those rows of the leaves of the
current build call, as the store would return them, and serves a merge whose
pool it holds whole. Anything else (a head from an earlier build call, data
whose stored form differs from the rows as they arrive) is read from the
store after a flush.
"""

import numpy as np

from nimbrel.core.tree._node import index_array
from nimbrel.data.common import Dataset

__all__ = ["FLUSH_BYTES", "PendingWrites", "RowCache", "rows_of"]

# Pending bytes that make a flush: a few chunks' worth of sampled rows, so a
# build makes few changes of the store and its memory stays bounded.
FLUSH_BYTES = 8 * 2**20


def _nbytes(dataset):
    total = 0
    for field in dataset:
        if field is None:
            continue
        arr = np.asarray(field)
        total += arr.nbytes
        if arr.dtype == object:
            # The objects themselves, roughly: a pointer counts for little.
            total += 8 * arr.size
    return total


def _positions_of(ind, wanted):
    """Positions, ascending, of the values of `wanted` (sorted, distinct)
    that `ind` (strictly increasing) holds: where `np.isin(ind, wanted)` is
    true, found by a binary search per wanted value instead of sorting both."""
    ind, wanted = np.asarray(ind), np.asarray(wanted)
    if ind.dtype.kind != wanted.dtype.kind:
        # Numbers and text never match (and cannot be searched for).
        return np.flatnonzero(np.isin(ind, wanted))
    at = np.searchsorted(ind, wanted)
    found = at < len(ind)
    found[found] = ind[at[found]] == wanted[found]
    return at[found]


def _rows_at(dataset, mask):
    return Dataset(*(None if f is None else np.asarray(f)[mask] for f in dataset))


class PendingWrites:
    """The (dataset, indices, node_id, is_buffer) saves not yet stored."""

    def __init__(self, cap_bytes=FLUSH_BYTES):
        self.cap_bytes = cap_bytes
        self.items = []
        self.nbytes = 0

    def add(self, dataset, indices, node_id, is_buffer=False):
        dataset = Dataset(*dataset)
        if indices is not None and dataset.ind is not None:
            # Only the selected rows wait: a store keeps no other row of the
            # chunk. The store still gets `indices`, and selects the same rows.
            dataset = _rows_at(dataset, np.isin(dataset.ind, indices))
        self.items.append((dataset, indices, node_id, is_buffer))
        self.nbytes += _nbytes(dataset)

    def full(self):
        return self.nbytes > self.cap_bytes

    def take(self):
        items, self.items, self.nbytes = self.items, [], 0
        return items

    def __len__(self):
        return len(self.items)


def _same(a, b):
    """Whether two fields of a read are identical: dtype, shape and values,
    missing values (NaN, None) in the same places."""
    if a is None or b is None:
        return a is None and b is None
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind in "fc":
        return bool(np.array_equal(a, b, equal_nan=True))
    if a.dtype == object:
        for u, v in zip(a.ravel().tolist(), b.ravel().tolist()):
            if type(u) is not type(v) or isinstance(u, (np.ndarray, list, tuple)):
                # Cells that are arrays are not compared: such data is read
                # from the store.
                return False
            if u != v and not (u != u and v != v):
                return False
        return True
    return bool(np.array_equal(a, b))


def _pool_positions(ind, pool):
    """The positions of `pool` (sorted, distinct) among the index values
    `ind` (strictly increasing); None where they do not hold them all."""
    at = _positions_of(ind, pool)
    return at if len(at) == len(pool) else None


def rows_of(ind, X, y, pool):
    """The rows of `pool` (sorted, distinct) among rows of the index values
    `ind` (strictly increasing), `X` and `y` aligned with them, as the store
    would return them; None where they do not hold them all."""
    at = _pool_positions(ind, pool)
    if at is None:
        return None
    return Dataset(ind=ind[at], X=X[at], y=None if y is None else y[at])


class RowCache:
    """Rows of this build call's leaves that merges may still read.

    Rows are kept as they arrived (X, y). Whether that is exactly what the
    store returns is checked against a store read on the first merge the
    cache would serve, and again whenever the store changes how it keeps the
    target; where it differs, the cache stays off and merges read the store.
    """

    def __init__(self, manager):
        self.manager = manager
        self.ind = np.empty(0, np.int64)
        self.X = None
        self.y = None
        self.has_y = None
        self.enabled = True
        self._checked_form = None
        self._disable_unless_plain()

    def _store_form(self):
        """What decides how the store keeps the target."""
        params = self.manager.data_params
        target = getattr(params, "target", None)
        dpi = self.manager.data_params_internal
        return (bool(dpi.y_mixed_types), None if target is None else str(target.dtype))

    def _disable_unless_plain(self):
        # Removed rows are left out of a store read, and the index values of
        # new rows may repeat them: only a store without removals is served.
        try:
            removed = self.manager.get_removed()
        except FileNotFoundError:
            # A store whose file is not made yet holds nothing, removed rows included.
            removed = None
        except NotImplementedError:
            removed = [0]
        if removed is not None and len(removed):
            self.enabled = False

    def disable(self):
        self.enabled = False
        self.ind, self.X, self.y = np.empty(0, np.int64), None, None

    def add(self, ind, X, y, wanted):
        """Keep the rows `wanted` (sorted, distinct index values) of a leaf's
        chunk (`ind` sorted, `X`, `y` aligned with it)."""
        if not self.enabled:
            return
        ind = index_array(ind)
        if len(ind) > 1 and not np.all(ind[1:] > ind[:-1]):
            # Repeated index values: which of the rows the store keeps is its
            # own choice.
            self.disable()
            return
        has_y = y is not None
        if self.has_y is None:
            self.has_y = has_y
        if has_y != self.has_y or not np.asarray(X).ndim == 2:
            self.disable()
            return
        at = _positions_of(ind, wanted)
        X_new = np.asarray(X)[at]
        y_new = None if y is None else np.asarray(y)[at]
        if self.X is None:
            self.ind, self.X, self.y = ind[at], X_new, y_new
            return
        if len(self.ind) and len(at) and not ind[at][0] > self.ind[-1]:
            # Rows out of order (indexes that do not increase): keep it simple
            # and read the store.
            self.disable()
            return
        if X_new.dtype != self.X.dtype or (y_new is not None and y_new.dtype != self.y.dtype) \
                or X_new.shape[1:] != self.X.shape[1:]:
            self.disable()
            return
        self.ind = np.concatenate([self.ind, ind[at]])
        self.X = np.concatenate([self.X, X_new])
        if y_new is not None:
            self.y = np.concatenate([self.y, y_new])

    def keep_only(self, wanted):
        """Forget every row whose index is not in `wanted` (in any order,
        repeats allowed)."""
        if not self.enabled or self.X is None or not len(self.ind):
            return
        # The cache's index values increase strictly (see `add`).
        keep = np.zeros(len(self.ind), dtype=bool)
        keep[_positions_of(self.ind, np.unique(wanted))] = True
        if keep.all():
            return
        self.ind, self.X = self.ind[keep], self.X[keep]
        if self.y is not None:
            self.y = self.y[keep]

    def rows(self, pool):
        """The rows of `pool` (sorted, distinct) as the store would return
        them, or None when the cache does not hold them all."""
        if not self.enabled or self.X is None or not len(pool):
            return None
        return rows_of(self.ind, self.X, self.y, pool)

    def holds(self, pool):
        """Whether `rows(pool)` would give the rows of `pool` (sorted,
        distinct), without taking them out."""
        return (self.enabled and self.X is not None and len(pool) > 0
                and _pool_positions(self.ind, pool) is not None)

    def needs_check(self):
        return self._checked_form != self._store_form()

    def check(self, cached, stored):
        """Compare a cached read with the store's read of the same pool; keep
        the cache only where they are identical."""
        same = (np.array_equal(index_array(cached.ind), index_array(stored.ind))
                and _same(cached.X, stored.X) and _same(cached.y, stored.y))
        if same:
            self._checked_form = self._store_form()
        else:
            self.disable()
        return same
