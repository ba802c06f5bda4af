"""Builds whose leaves are computed where the data is.

An engine (Dask's distributed scheduler) holds the input as partitions, pandas
frames in a known order, and runs functions of this module on them where they
lie; only what the functions give back travels to the process that holds the
trees. A build takes three kinds of pass over the partitions:

1. Each partition's summary (`summarize_partition`): its rows, what its text
   columns hold (the `block_text_values` a first build judges the encoding
   by, over the whole input), the kinds of its labels and its rows without a
   target.
2. After the process that holds the trees has read the first partition with
   rows, as a local build reads its first frame (the data manager learns the
   columns, and the trees are sized from it), each later partition's
   distinct values of every categorical feature (`partition_categories`):
   the categories grow by them in partition order, as they grow frame by
   frame in a local build, so that every partition is then coded alike
   wherever it is read.
   The first two passes read only the columns they look at (`read_columns`):
   an engine that reads the input from files (parquet's columns) reads no
   other.
3. The leaves (`partition_leaves`, `span_leaf`): the rows are cut into chunks
   as a local build of the partitions' frames in order cuts them
   (`chunk_spans`, by the build's own `Chunker`), a partition computes the
   leaves of the chunks that lie in it (`compute_leaf`, the function every
   build computes a leaf with) and hands the rows of chunks that span
   partitions to a task that joins them. A leaf draws from streams of its
   place, so a leaf is the same wherever and whenever it is computed; so do
   merges, and a partition computes those of its own leaves too
   (`with_merges`).

The process that holds the trees adds the leaves in their order
(`TreeBuilder.add_computed`) and merges them up as a local build does. Every
partition is read into a dataset by `PartitionReader.read`, the data
manager's own reading of a frame, in that process and on the workers alike.

An error met on a partition is raised again where the build was called, as
it was raised (its type and message), with a note naming the partition; the
warnings a partition's reading gives are given there too, each once.
"""

import contextlib
import ctypes
import dataclasses
import os
import pickle
import threading
import warnings

import numpy as np
import pandas as pd

from nimbrel._data_checks import frame_source, label_kinds, missing_column_message
from nimbrel.core.tree import missing_target, n_rows
from nimbrel.core.tree._chunks import Chunker, join, take_rows
from nimbrel.core.tree._leaf import compute_leaf, merge_node_rows, node_rows, with_merges
from nimbrel.data.common import Dataset
from nimbrel.data.kinds import refuse_target_kind
from nimbrel.data.text_values import block_text_values
from nimbrel.data.value_forms import distinct_category_values
from nimbrel.services._service_foundation import (
    MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE,
)

__all__ = ["PartitionReader", "PartitionSummary", "PartitionResult", "chunk_spans",
           "partition_cuts", "read_columns", "summarize_partition", "partition_categories",
           "partition_leaves", "span_leaf", "leftover_rows", "partition_note", "merges_apart",
           "task_node_rows", "merged_node_rows", "fixed_allocator", "text_columns"]


def partition_note(part_no):
    """The note an error met on partition `part_no` is raised with."""
    return f"Raised on partition {part_no} of the input (numbered from 0)."


@contextlib.contextmanager
def _on_partition(part_no, caught):
    """Run a partition's work: the warnings it gives are kept in `caught`
    (to be given where the build was called), an error it raises is noted
    with the partition's number."""
    try:
        with warnings.catch_warnings(record=True) as found:
            warnings.simplefilter("always")
            yield
        for w in found:
            key = (w.category, str(w.message))
            if key not in caught:
                caught.append(key)
    except Exception as error:
        note = partition_note(part_no)
        if note not in getattr(error, "__notes__", ()):
            error.add_note(note)
        raise


# glibc's mallopt parameters, and the mmap threshold it starts with.
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3
_DEFAULT_MMAP_THRESHOLD = 128 * 1024
# While a task computes leaves: freed memory is kept up to this much, and
# arrays up to this size come from the heap (glibc's largest mmap threshold).
_TASK_TRIM_THRESHOLD, _TASK_MMAP_THRESHOLD = 1 << 30, 32 * 2**20
_allocator_lock = threading.Lock()
_allocator_users = 0
# Who holds the allocator so: tasks, and builds (`hold_allocator`).
_allocator_holders = set()


def fixed_allocator(environ=os.environ):
    """(trim threshold, mmap threshold) of a process whose glibc allocator
    was started with a fixed trim threshold (`MALLOC_TRIM_THRESHOLD_`, as
    Dask's nanny starts its workers); None otherwise."""
    if "MALLOC_TRIM_THRESHOLD_" not in environ:
        return None
    try:
        return (int(environ["MALLOC_TRIM_THRESHOLD_"]),
                int(environ.get("MALLOC_MMAP_THRESHOLD_", _DEFAULT_MMAP_THRESHOLD)))
    except ValueError:
        return None


def _libc():
    try:
        libc = ctypes.CDLL(None)
        return libc if hasattr(libc, "mallopt") and hasattr(libc, "malloc_trim") else None
    except OSError:
        return None


def _keep_freed(holder):
    """Keep the memory this process frees for its next arrays, for `holder`
    (a task, or a build that holds it on a worker), until `_hand_back` of
    the same holder. A process started with a fixed trim threshold
    (`fixed_allocator`) returns each freed array to the system and maps
    every array of more than 128 KB afresh, which makes the leaves' numeric
    work 1.3-1.5 times slower and a partition's reading twice as slow.
    Whether it was taken (a process without that setting, or a holder
    already holding, takes nothing)."""
    global _allocator_users
    fixed = fixed_allocator()
    libc = None if fixed is None else _libc()
    if libc is None:
        return False
    with _allocator_lock:
        if holder in _allocator_holders:
            return False
        if not _allocator_users:
            libc.mallopt(_M_TRIM_THRESHOLD, _TASK_TRIM_THRESHOLD)
            libc.mallopt(_M_MMAP_THRESHOLD, _TASK_MMAP_THRESHOLD)
        _allocator_holders.add(holder)
        _allocator_users += 1
    return True


def _hand_back(holder):
    """End `holder`'s `_keep_freed`: once no one holds it, the thresholds the
    process was started with are set again and what is free given back
    (`malloc_trim`)."""
    global _allocator_users
    with _allocator_lock:
        if holder not in _allocator_holders:
            return
        _allocator_holders.discard(holder)
        _allocator_users -= 1
        if not _allocator_users:
            fixed, libc = fixed_allocator(), _libc()
            libc.mallopt(_M_TRIM_THRESHOLD, fixed[0])
            libc.mallopt(_M_MMAP_THRESHOLD, fixed[1])
            libc.malloc_trim(0)


@contextlib.contextmanager
def _allocator_kept():
    """Run a task's leaf work with the memory it frees kept for its next
    arrays (`_keep_freed`), then hand it back."""
    holder = object()
    taken = _keep_freed(holder)
    try:
        yield
    finally:
        if taken:
            _hand_back(holder)


def hold_allocator(build):
    """On a worker, for the build `build` (a token), from its first reads to
    `release_allocator`: the partitions the engine reads for it (its own
    tasks, before the leaves') are read into memory kept as the leaves keep
    theirs (`_keep_freed`)."""
    _keep_freed(("build", build))


def release_allocator(build):
    """End `hold_allocator` of the build `build` (a worker restarted since
    holds nothing)."""
    _hand_back(("build", build))


def _as_frame(data):
    return data.to_frame() if isinstance(data, pd.Series) else data


class PartitionReader:
    """Reads a partition (a frame, and its target frame where the target comes
    apart) into the dataset a build takes, as the data manager reads a frame
    of a local build (`init_and_preprocess`), with the checks a build from
    frames makes of it: the target column present, a target for every
    supervised build, of a kind the service learns. The process that holds
    the trees reads the first partition with the service's own manager,
    which learns the columns from it; the workers read with a copy of that
    manager (`copy`) once it has."""

    def __init__(self, manager, *, supervised, classification):
        self.manager = manager
        self.supervised = bool(supervised)
        self.classification = bool(classification)

    def copy(self):
        """A reader of a copy of the manager (`reading_copy`), which shares
        nothing with it."""
        return pickle.loads(pickle.dumps(PartitionReader(
            self.manager.reading_copy(), supervised=self.supervised,
            classification=self.classification)))

    @property
    def target_name(self):
        target = self.manager.data_params.target
        return None if target is None else target.name

    def frames(self, frame, target=None):
        """(frame, target frame or None) of a partition. A partition of an
        array (a block of its rows, and of its targets) is read as the frames
        a build from arrays reads an array as (`array_frames`)."""
        if not isinstance(frame, np.ndarray):
            return frame, target
        if target is not None and len(target) != len(frame):
            raise ValueError(
                f"The targets of this block of rows number {len(target):,} and its rows "
                f"{len(frame):,}: the targets' row chunks must be X's, each block of targets "
                "paired with the block of rows it stands beside (y.rechunk((X.chunks[0],)); "
                "chunks of unknown size are measured first by X.compute_chunk_sizes() and "
                "y.compute_chunk_sizes())")
        return self.manager.array_frames(frame, target)

    def _item(self, frame, target):
        frame, target = self.frames(frame, target)
        frame = _as_frame(frame)
        name = self.target_name
        if target is None and self.supervised and name is not None and \
                name not in frame.columns:
            raise ValueError(missing_column_message("target", name, frame.columns,
                                                    frame_source(frame)))
        return frame if target is None else (frame, _as_frame(target))

    def joined(self, frame, target=None):
        """The frame of features and target the manager reads (`_join_pair`)."""
        return self.manager._join_pair(self._item(frame, target))

    def read(self, frame, target=None, start=None):
        """The dataset of the partition; `start`: the number of its first row,
        where the manager numbers the rows (the data has no index column)."""
        manager = self.manager
        if start is not None:
            manager.data_params_internal.next_index = int(start)
        dataset = next(iter(manager.init_and_preprocess([self._item(frame, target)])), None)
        if dataset is None:
            # A frame without rows before the manager learnt its columns.
            return None
        dataset = Dataset(*dataset)
        if self.supervised and dataset.y is None:
            raise ValueError(MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE)
        if dataset.y is not None and n_rows(dataset):
            refuse_target_kind(self.target_name or "y", dataset.y, self.classification)
        return dataset


@dataclasses.dataclass
class PartitionSummary:
    """What a build learns of a partition before it builds: its `rows`, what
    its text columns hold (`block_text_values`, where asked for), the kinds
    of its labels and its rows without a target."""
    rows: int
    text: dict
    label_kinds: set
    unlabelled: int
    numbered: bool
    warnings: list


def _may_hold_text(dtype):
    """Whether a column of `dtype` may hold the text values a first build
    counts (`block_text_values`), once read as the manager reads it."""
    return (dtype == np.dtype(object) or isinstance(dtype, (pd.StringDtype, pd.ArrowDtype,
                                                            pd.CategoricalDtype)))


def text_columns(reader, dtypes):
    """The feature columns, of the input's columns `dtypes` ({label:
    dtype}), that may hold the text values a first build counts."""
    labels = list(dtypes)
    features = set(reader.manager.feature_columns_of(pd.DataFrame(columns=labels)))
    return [label for label in labels if label in features and _may_hold_text(dtypes[label])]


def read_columns(reader, dtypes, *, text=False, names=()):
    """The columns of a partition a pass reads, of the input's columns
    `dtypes` ({label: dtype}): the target and the index column where the
    input holds them, the feature columns that may hold text with `text`,
    and `names`. None where that is every column; at least one column, so
    that the rows are counted."""
    manager = reader.manager
    labels = list(dtypes)
    target = reader.target_name
    wanted = {label for label in (target, manager.index_col) if label is not None}
    wanted.update(names)
    if text:
        wanted.update(text_columns(reader, dtypes))
    # The frame's own order; a name it lacks is left for the read to refuse.
    columns = [label for label in labels if label in wanted] or labels[:1]
    return None if len(columns) == len(labels) else columns


def summarize_partition(frame, target, part_no, reader, count_text):
    """The `PartitionSummary` of a partition, read by `reader` (which does
    not learn from it); `count_text`: whether to count its text columns."""
    caught = []
    with _on_partition(part_no, caught):
        df = reader.joined(frame, target)
        manager = reader.manager
        text = block_text_values(df, manager.feature_columns_of(df)) if count_text else {}
        name = reader.target_name
        kinds, unlabelled = set(), 0
        if name is not None and name in df.columns:
            y = df[name].to_numpy()
            unlabelled = int(np.count_nonzero(missing_target(y)))
            if reader.classification and len(y):
                kinds = label_kinds(y)
    return PartitionSummary(rows=len(df), text=text, label_kinds=kinds, unlabelled=unlabelled,
                            numbered=manager.index_col not in df.columns, warnings=caught)


def partition_categories(frame, target, part_no, reader, names):
    """{categorical feature of `names`: its distinct values in the partition}
    (`distinct_category_values`), for the categories to grow by."""
    caught = []
    with _on_partition(part_no, caught):
        df = reader.joined(frame, target)
        return {name: distinct_category_values(df[name]) for name in names}


def chunk_spans(counts, chunk_size):
    """([start, stop) of each chunk, [start, stop) of the rows left short of a
    chunk or None) of rows that come from sources of `counts` rows in order,
    cut as the build cuts them (its `Chunker`, on shells of the rows)."""
    chunker = Chunker(chunk_size)
    spans, start = [], 0
    for chunk in chunker.chunks(Dataset(X=np.empty((int(n), 0))) for n in counts):
        n = n_rows(chunk)
        spans.append((start, start + n))
        start += n
    left = chunker.leftover()
    return spans, None if left is None else (start, start + n_rows(left))


def partition_cuts(offset, rows, spans, leftover, first_place):
    """How the rows [offset, offset + rows) of a source fall into the chunks
    `spans` (the chunk k is the leaf at `first_place` + k) and the rows left
    `leftover`: [(kind, start, stop, key)] in the source's own rows, `kind`
    "leaf" for a chunk that lies in it (`key` its place), "piece" for a part
    of a chunk that spans sources (`key` its chunk number) or of the rows
    left (`key` None)."""
    cuts, end = [], offset + rows
    for k, (s, e) in enumerate(spans):
        lo, hi = max(s, offset), min(e, end)
        if lo >= hi:
            continue
        if s >= offset and e <= end:
            cuts.append(("leaf", lo - offset, hi - offset, first_place + k))
        else:
            cuts.append(("piece", lo - offset, hi - offset, k))
    if leftover is not None:
        lo, hi = max(leftover[0], offset), min(leftover[1], end)
        if lo < hi:
            cuts.append(("piece", lo - offset, hi - offset, None))
    return cuts


@dataclasses.dataclass
class PartitionResult:
    """The leaves a partition computed (in place order) and the warnings its
    reading gave."""
    leaves: list
    warnings: list


def partition_leaves(frame, target, part_no, reader, plan, start, cuts):
    """(`PartitionResult`, {chunk number or None: the partition's rows of a
    chunk that spans partitions, or of the rows left}) of a partition whose
    rows fall into chunks as `cuts` says (`partition_cuts`); `start`: the
    number of its first row, where the rows are numbered."""
    caught, leaves, pieces = [], [], {}
    with _on_partition(part_no, caught), _allocator_kept():
        dataset = reader.read(frame, target, start)
        for kind, lo, hi, key in cuts:
            rows = take_rows(dataset, slice(lo, hi))
            if kind == "leaf":
                leaves.append(compute_leaf(rows, plan, key))
            else:
                pieces[key] = rows
        with_merges(leaves, plan)
    return PartitionResult(leaves, caught), pieces


def span_leaf(pieces, plan, place):
    """The leaf at `place` of a chunk whose rows come from several sources:
    `pieces`, in order."""
    with _allocator_kept():
        return compute_leaf(join(list(pieces)), plan, place)


def merges_apart(sources, first_place, n_leaves):
    """The merges of a build's leaves that no one task computes with its
    leaves: [(height, position, a, b)], children before parents, where the
    children `a` and `b` are ("merge", height, position) of another of them
    or ("of", source, height, position) of a node a task computes with its
    leaves. `sources`: the task (a partition's number, or another key) that
    computes the leaf at each of the places `first_place` ... `first_place +
    n_leaves - 1`. Only merges whose leaves are all of this build are
    listed: the trees merge the others themselves."""
    end = first_place + n_leaves

    def child(height, position):
        lo, hi = position << height, (position + 1) << height
        if height and sources[lo] != sources[hi - 1]:
            return ("merge", height, position)
        return ("of", sources[lo], height, position)

    merges, height = [], 1
    while (1 << height) <= n_leaves:
        lo_position = -(-first_place >> height)
        for position in range(lo_position, end >> height):
            lo, hi = position << height, (position + 1) << height
            if sources[lo] != sources[hi - 1]:
                merges.append((height, position, child(height - 1, 2 * position),
                               child(height - 1, 2 * position + 1)))
        height += 1
    return merges


def task_node_rows(result, plan, height, position):
    """The `NodeRows` at (`height`, `position`) of what a task computed: a
    partition's `PartitionResult`, or a chunk's `Leaf`."""
    leaves = result.leaves if isinstance(result, PartitionResult) else [result]
    return node_rows(leaves, plan, height, position)


def merged_node_rows(a, b, plan):
    """The `NodeRows` of the merge of the sibling `NodeRows` `a` and `b`
    (see `merge_node_rows`)."""
    with _allocator_kept():
        return merge_node_rows(a, b, plan)


def leftover_rows(pieces):
    """The rows left short of a chunk, joined from their `pieces` in order."""
    return join(list(pieces))
