"""One node of a coreset tree: the coreset of a chunk (a leaf), of two merged
coresets (an inner node) or of the rows that do not yet fill a chunk (the
buffer), with the indexes it was drawn from and the rows it stands for."""

from typing import Any, NamedTuple

import numpy as np

from nimbrel.core.tree._spill import FileArray, FileCoreset, per_row_arrays
from nimbrel.data.common import time_index_text

__all__ = ["Node", "BUFFER_ID", "IndexRange", "PackedArray", "packed_indexes", "unpacked_indexes",
           "packed_coreset", "unpacked_coreset"]

# The id of the buffer node, also the node id its rows are stored under: the
# HDF5 manager derives the table name "table_buffer" from it.
BUFFER_ID = "buffer"


def index_array(values):
    """Row index values as a one-dimensional array numpy saves without pickle:
    integers as int64, anything else as text."""
    if values is None:
        return np.empty(0, dtype=np.int64)
    a = np.asarray(values)
    if a.ndim != 1:
        a = a.reshape(-1)
    if a.dtype.kind in "iub":
        return a.astype(np.int64, copy=False)
    if a.dtype.kind == "U":
        return a
    if a.size == 0:
        return np.empty(0, dtype=np.int64)
    # Times name rows by the text the data manager keeps them as.
    times = time_index_text(a)
    if times is not None:
        return times.astype(str)
    if a.dtype.kind == "O" and all(isinstance(v, (int, np.integer)) and not isinstance(v, bool)
                                   for v in a.tolist()):
        return a.astype(np.int64)
    return a.astype(str)


class IndexRange(NamedTuple):
    """The int64 index values first, first + 1, ..., first + count - 1.

    Nodes and leaves travel pickled from where they are computed to the
    trees. Their pools' index values are most often numbers one after
    another (rows numbered in the order they come): those travel as their
    first value and count, not as arrays as long as the pools."""
    first: int
    count: int

    @classmethod
    def of(cls, values):
        """The range `values` hold, or None where they hold other values."""
        if not (isinstance(values, np.ndarray) and values.dtype == np.int64
                and values.ndim == 1 and len(values) > 1):
            return None
        if int(values[-1]) - int(values[0]) != len(values) - 1 or \
                not (np.diff(values) == 1).all():
            return None
        return cls(int(values[0]), len(values))

    def values(self):
        return np.arange(self.first, self.first + self.count, dtype=np.int64)


def packed_indexes(fields, names):
    """A copy of the mapping `fields` whose arrays under `names` that hold a
    range of numbers are `IndexRange`s; an array several names share is one
    range."""
    packed, ranges = dict(fields), {}
    for name in names:
        value = fields.get(name)
        if id(value) not in ranges:
            ranges[id(value)] = IndexRange.of(value)
        if ranges[id(value)] is not None:
            packed[name] = ranges[id(value)]
    return packed


def unpacked_indexes(fields, names):
    """The mapping `fields` with the `IndexRange`s under `names` made arrays
    again (in place); a range several names share, one array."""
    made = {}
    for name in names:
        value = fields.get(name)
        if isinstance(value, IndexRange):
            if id(value) not in made:
                made[id(value)] = value.values()
            fields[name] = made[id(value)]
    return fields


class PackedArray(NamedTuple):
    """A coreset's per-row array as it travels pickled, where a short form
    gives it back exactly: one value for all rows (weights of ones), or
    integers of a narrower type (encoded labels)."""
    dtype: str
    count: int
    fill: Any = None  # the one value, as an array of one
    narrow: Any = None

    @classmethod
    def of(cls, values):
        """The short form of `values`, or None where there is none."""
        if not (isinstance(values, np.ndarray) and values.ndim == 1 and len(values) > 1
                and values.dtype.kind in "iuf" and values.dtype.isnative
                and values.dtype.itemsize in (1, 2, 4, 8)):
            return None
        # Alike bit for bit (-0.0 is not 0.0 here).
        bits = values.view(f"u{values.dtype.itemsize}")
        if (bits == bits[0]).all():
            return cls(values.dtype.str, len(values), fill=values[:1].copy())
        if values.dtype.kind in "iu" and values.dtype.itemsize > 1:
            low, high = int(values.min()), int(values.max())
            for dtype in (np.int8, np.int16, np.int32):
                if np.dtype(dtype).itemsize >= values.dtype.itemsize:
                    break
                if np.iinfo(dtype).min <= low and high <= np.iinfo(dtype).max:
                    return cls(values.dtype.str, len(values), narrow=values.astype(dtype))
        return None

    def values(self):
        if self.narrow is not None:
            return self.narrow.astype(self.dtype)
        return np.repeat(self.fill.astype(self.dtype, copy=False), self.count)


def packed_coreset(coreset):
    """`coreset`, or a copy of it whose per-row arrays travel in short forms
    (`PackedArray`) where they have one."""
    if coreset is None or not hasattr(coreset, "__dict__"):
        return coreset
    names = per_row_arrays(coreset)
    packed = {name: PackedArray.of(vars(coreset)[name]) for name in names}
    packed = {name: value for name, value in packed.items() if value is not None}
    if not packed:
        return coreset
    copy = type(coreset).__new__(type(coreset))
    copy.__dict__.update(vars(coreset))
    copy.__dict__.update(packed)
    return copy


def unpacked_coreset(coreset):
    """`coreset` with the arrays `packed_coreset` made short made whole again
    (in place)."""
    if coreset is not None and hasattr(coreset, "__dict__"):
        state = vars(coreset)
        for name, value in list(state.items()):
            if isinstance(value, PackedArray):
                state[name] = value.values()
    return coreset


# The arrays of a node that may hold a pool's index values one after another.
_POOL_INDEXES = ("build_indexes", "preprocessed_indexes")


def _weights(values):
    return np.empty(0) if values is None else np.asarray(values, dtype=np.float64)


def _optional_weights(values):
    return None if values is None else np.asarray(values, dtype=np.float64)


class _Array:
    """A node array, held in memory or, once the node is spilled, in a file
    mapped on each read."""

    def __init__(self, convert):
        self.convert = convert

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, node, owner=None):
        if node is None:
            return self
        value = node._arrays[self.name]
        return value.load() if isinstance(value, FileArray) else value

    def __set__(self, node, value):
        node._arrays[self.name] = self.convert(value)


class Node:
    """A node of a coreset tree.

    Attributes
    ----------
    height, position : int or None
        The address counted in heights (leaves at height 0); the tree turns it
        into a level counted from the root. None for the buffer.
    node_id : str
        ``f"{tree_idx}:{height}:{position}"``, or "buffer".
    storage_id : str or None
        Leaves and the buffer: the node id their rows are stored under in the
        data manager ("leaf_1", "leaf_2", ... or "buffer"). Inner nodes store
        nothing: their samples are rows of the leaves below them.
    build_indexes : ndarray
        Sorted index values of the pool the coreset was drawn from.
    preprocessed_indexes : ndarray
        Sorted index values of the rows the coreset was computed on (the pool
        without rows dropped before sampling); coreset position i is
        ``preprocessed_indexes[i]``.
    random_sample_indexes : ndarray
        A uniform sample of the chunk's rows (leaf and buffer); an inner
        node's is its children's, joined.
    coreset : coreset instance or None
        Holds the sensitivities the sample was drawn from.
    coreset_idxs, coreset_weights : ndarray
        The sample: sorted distinct index values and their weights.
    importance : ndarray or None
        Leaves and buffer: per sampled row, how many rows it is worth (its
        share of the node's total sensitivity times the rows the node stands for).
    sample_size : int
        The number of draws the node was sampled with.
    n_represents : int or dict
        The rows the node stands for; for classification {label: count}.
    seq_from, seq_to : sequence values or None
        The range of sequence values of the rows under the node.
    metadata, model
        What the node metadata and node training functions returned.
    is_buffer : bool
    build_weights : ndarray or None
        The buffer only: the weights of its rows (None for all ones). The data
        manager stores no weights, so rows that wait in the buffer for the
        next build keep theirs here.

    Once the node is finished, `spill` moves its arrays and its coreset's
    per-row arrays to files; reading them then maps the files (read-only).
    """

    build_indexes = _Array(index_array)
    preprocessed_indexes = _Array(index_array)
    random_sample_indexes = _Array(index_array)
    coreset_idxs = _Array(index_array)
    coreset_weights = _Array(_weights)
    importance = _Array(_optional_weights)

    def __init__(self, *, height=None, position=None, node_id=None, storage_id=None,
                 build_indexes=None, preprocessed_indexes=None, random_sample_indexes=None,
                 coreset=None, coreset_idxs=None, coreset_weights=None, importance=None,
                 sample_size=0, n_represents=0, seq_from=None, seq_to=None, metadata=None,
                 model=None, is_buffer=False, build_weights=None):
        self._arrays = {}
        self._spilled = False
        self.height = height
        self.position = position
        self.node_id = node_id
        self.storage_id = storage_id
        self.build_indexes = build_indexes
        self.preprocessed_indexes = preprocessed_indexes
        self.random_sample_indexes = random_sample_indexes
        self.coreset = coreset
        self.coreset_idxs = coreset_idxs
        self.coreset_weights = coreset_weights
        self.importance = importance
        self.sample_size = int(sample_size)
        self.n_represents = n_represents
        self.seq_from = seq_from
        self.seq_to = seq_to
        self.metadata = metadata
        self.model = model
        self.is_buffer = bool(is_buffer)
        self.build_weights = (None if build_weights is None
                              else np.asarray(build_weights, dtype=np.float64))

    @property
    def coreset(self):
        coreset = self._coreset
        return coreset.load() if isinstance(coreset, FileCoreset) else coreset

    @coreset.setter
    def coreset(self, value):
        self._coreset = value

    @property
    def is_spilled(self):
        """Whether `spill` moved the node's arrays to files."""
        return self._spilled

    def spill(self, files, written=None):
        """Move the node's arrays, and its coreset's per-row arrays, to files
        of `files` (a `NodeFiles`). Empty arrays stay, as copies of their
        own: an empty slice of a chunk's indexes would keep them all alive.

        `written` ({id(array): (array, FileArray)}) lets nodes that share an
        array (the leaves of one chunk in several trees) share its file; it
        holds the arrays, so that an id stays theirs while it is in use.
        """
        written = {} if written is None else written
        # Every array not yet in a file goes to one file of this node's.
        new = {}
        for name, value in self._arrays.items():
            if not isinstance(value, np.ndarray):
                continue
            if not value.size:
                self._arrays[name] = value.copy()
            elif id(value) not in written:
                new[id(value)] = value
        coreset = self._coreset
        if coreset is not None and not isinstance(coreset, FileCoreset):
            coreset_names = per_row_arrays(coreset)
        else:
            coreset, coreset_names = None, []
        arrays = list(new.values()) + [vars(coreset)[name] for name in coreset_names]
        handles = files.write(arrays) if arrays else []
        for value, handle in zip(new.values(), handles):
            written[id(value)] = (value, handle)
        for name, value in self._arrays.items():
            if isinstance(value, np.ndarray) and value.size:
                self._arrays[name] = written[id(value)][1]
        if coreset is not None:
            self._coreset = FileCoreset(coreset, dict(zip(coreset_names, handles[len(new):])))
        self._spilled = True
        return self

    def __getstate__(self):
        # A copy holds its arrays, not the files: it may outlive them, or be
        # read in another process or on another machine.
        state = dict(self.__dict__, _spilled=False)
        # An array two fields share (one file) is one array of the copy.
        loaded = {id(value): np.array(value.load()) for value in self._arrays.values()
                  if isinstance(value, FileArray)}
        state["_arrays"] = {name: loaded.get(id(value), value)
                            for name, value in self._arrays.items()}
        state["_arrays"] = packed_indexes(state["_arrays"], _POOL_INDEXES)
        if isinstance(self._coreset, FileCoreset):
            coreset = self._coreset.load()
            copy = type(coreset).__new__(type(coreset))
            copy.__dict__.update({name: np.array(value) if name in self._coreset.spilled
                                  else value for name, value in vars(coreset).items()})
            state["_coreset"] = copy
        state["_coreset"] = packed_coreset(state["_coreset"])
        return state

    def __setstate__(self, state):
        state = dict(state)
        state["_arrays"] = unpacked_indexes(dict(state["_arrays"]), _POOL_INDEXES)
        state["_coreset"] = unpacked_coreset(state.get("_coreset"))
        self.__dict__.update(state)

    @property
    def n_represents_total(self):
        """The number of rows the node stands for, over all classes."""
        if isinstance(self.n_represents, dict):
            return int(sum(self.n_represents.values()))
        return int(self.n_represents)

    def is_empty(self):
        """True when the node has no coreset or was computed on no row."""
        return self.coreset is None or len(self.preprocessed_indexes) == 0

    def __repr__(self):
        return (f"Node({self.node_id!r}, rows={self.n_represents_total}, "
                f"pool={len(self.build_indexes)}, sample={len(self.coreset_idxs)})")
