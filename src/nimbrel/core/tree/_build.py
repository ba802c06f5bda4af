"""Growing the trees of a service over a stream of datasets.

All trees of a service share one shape: the same chunks become their leaves,
in the same order, and they differ only in how each samples. A `TreeBuilder`
holds that shared part: the chunk size, the leaf count, the buffer of rows that
do not yet fill a chunk, and the build rules (one full build, then partial
builds that continue from the leaves kept). Per chunk it encodes the rows once,
lets every tree compute its leaf coreset (on threads with `n_jobs`), stores
the rows the trees need in the data manager, then appends the leaves, which
merge up their trees.

The builder reaches the data manager and the encoding through `service`: an
object with `data_manager` and `_encode(X, preprocessing_info, sparse_threshold, share=,
sparse_from=)` (the tree services, through `EncodedDataMixin`).
"""

import copy
import datetime
import itertools
import math
import time
import warnings

import numpy as np
import pandas as pd

from nimbrel._checks import check_random_state
from nimbrel._data_checks import check_label_kinds, label_kinds
from nimbrel._undo import attrs_checkpoint, restore_attrs
from nimbrel.common import get_parallel_executor
from nimbrel.core.coreset import CoresetKMeans
from nimbrel.core.coreset._state import rng_from_state, rng_state
from nimbrel.core.tree import _state
from nimbrel.core.tree._batch import FLUSH_BYTES, PendingWrites, RowCache
from nimbrel.core.tree._chunks import READ_ROWS, Chunker, n_rows, node_rows, seq_unplaced
from nimbrel.core.tree._encoding_size import (
    ReadInBlocks,
    check_encoding_size,
    chunk_rows,
    in_blocks,
    most_chunk_rows,
    read_whole,
)
from nimbrel.core.tree._leaf import (
    Leaf,
    LeafPlan,
    LeafStreams,
    leaf_from_rows,
    leaf_node,
    leaf_rows,
    node_fields,
)
from nimbrel.core.tree._level import SEED_BY_WEIGHTS
from nimbrel.core.tree._node import BUFFER_ID, Node, index_array
from nimbrel.core.tree._spill import NodeFiles
from nimbrel.core.tree._tree import CoresetTree, rows_encoder, takes_sparse_rows
from nimbrel.core.tree.common import TreeOptimizedFor
from nimbrel.core.tree.utils import CHUNK_SHARE, forced_rows
from nimbrel.data.common import Dataset
from nimbrel.data.kinds import refuse_key_kind, refuse_target_kind
from nimbrel.records import SampleParams, SampleParamsClassification
from nimbrel.utils import colored, localtime, user_warning

__all__ = ["TreeBuilder", "ALREADY_BUILT", "STATE_VERSION", "distinct_labels"]

ALREADY_BUILT = "The service is already built. Use a partial_build* method to add data."
STATE_VERSION = 1

# Default sizes: a chunk is at most this many rows (or 1/32 of the data),
# fewer where the memory estimate of the route the build takes holds fewer
# (`chunk_rows`); a node draws `node_rows`.
_MIN_CHUNK = 10_000
_CHUNKS_PER_DATA = 32
# A build whose chunk size the sizing set to -1 (one chunk per build: its rows
# all held at once) warns when its rows pass what the memory lets a chunk
# hold; the build whose first data stood for the whole also when it reads
# more than this many times the rows that sizing was made for.
_SINGLE_CHUNK_OVERRUN = 10


def _count_in(run, values):
    """How many of `values` the sorted array `run` holds (0 for values of
    another kind, numbers against text)."""
    if not len(run) or not len(values):
        return 0
    try:
        at = np.minimum(np.searchsorted(run, values), len(run) - 1)
        return int(np.count_nonzero(run[at] == values))
    except TypeError:
        return 0


def present_labels(y):
    """The distinct labels `y` holds, missing ones left out."""
    return pd.Series(np.asarray(y, dtype=object)).dropna().unique()


def distinct_labels(y):
    """How many distinct labels `y` holds, missing ones not counted."""
    return len(present_labels(y))


# Sequence values a saved tree keeps as they are; others are looked at.
_KEPT_KEYS = (str, int, float, pd.Timestamp, pd.Timedelta, datetime.date)


class TreeBuilder:
    """Builds and extends the coreset trees of one service.

    Parameters (keyword-only after `service`)
    ------------------------------------------
    coreset_cls : the coreset class of every node.
    coreset_params : constructor keywords of the coreset class (a dict or a
        record), or a dict {"training": ..., "cleaning": ...} of them per usage.
    sample_params : list of SampleParams, one training tree each.
    optimized_for : "training", "cleaning" or a list of them.
    is_classification, is_supervised : as for `CoresetTree`.
    chunk_size : int or None. > 0 rows per chunk (the rest waits in the
        buffer); 0 one chunk per input item; -1 one chunk per build; None
        chosen from the first data and the memory.
    n_instances, max_memory_gb, n_classes : hints for the default sizes.
    chunk_sample_ratio : share of each chunk kept as a uniform random sample.
    rng : None, int or Generator for the random samples and the trees' draws.
    save_all : store every row of a chunk, not only those the trees sampled.
    node_metadata_func, node_train_function, node_train_function_params :
        called per leaf: metadata of the chunk, a model per tree trained on the
        leaf's coreset.
    """

    def __init__(self, service, *, coreset_cls, coreset_params=None, sample_params=None,
                 optimized_for=TreeOptimizedFor.training, is_classification=False,
                 is_supervised=None, chunk_size=None, n_instances=None, max_memory_gb=None,
                 n_classes=None, chunk_sample_ratio=None, rng=None, save_all=False,
                 node_metadata_func=None, node_train_function=None,
                 node_train_function_params=None):
        if chunk_size is not None and (isinstance(chunk_size, bool) or not isinstance(chunk_size, int)
                                       or chunk_size < -1):
            raise ValueError(f"chunk_size must be an int >= -1 or None, found {chunk_size!r}")
        if chunk_sample_ratio is not None and not 0 <= chunk_sample_ratio <= 1:
            raise ValueError(f"chunk_sample_ratio must lie in [0, 1], found {chunk_sample_ratio!r}")
        self.service = service
        self.coreset_cls = coreset_cls
        self.coreset_params = coreset_params
        self.sample_params = list(sample_params) if sample_params is not None else []
        if isinstance(optimized_for, str):
            optimized_for = [optimized_for]
        self.optimized_for = [str(TreeOptimizedFor(v)) for v in optimized_for]
        self.is_classification = bool(is_classification)
        self.is_supervised = self.is_classification if is_supervised is None else bool(is_supervised)
        self.chunk_size = chunk_size
        self.n_instances = n_instances
        self.max_memory_gb = max_memory_gb
        self.n_classes = n_classes
        self.chunk_sample_ratio = chunk_sample_ratio
        self.rng = check_random_state(rng, none="new")
        self.save_all = bool(save_all)
        self.node_metadata_func = node_metadata_func
        self.node_train_function = node_train_function
        self.node_train_function_params = node_train_function_params or {}
        self.trees = []
        self.node_size = None
        self.n_leaves = 0
        # The seed of the leaves' streams (see `_leaf`), drawn when the trees
        # are made; None for trees saved before leaves drew so, whose leaves
        # draw from the builder's and the trees' generators in turn.
        self.leaf_seed = None
        self.built = False
        self.index_monotone = True
        self._last_leaf_max = None
        self._node_files = None
        # Pending bytes of store writes that make a flush (see _batch); 0 or
        # less stores every leaf at once and reads every merge from the store.
        self.flush_bytes = FLUSH_BYTES
        self._writes = None
        self._cache = None
        self._head_idxs = {}
        self._checkpoint = None
        self._flushed = False
        self._flush_failed = False
        # Every index value the leaves hold, as sorted runs (see `_hold`);
        # made when a chunk's values do not all follow those of the leaves
        # before it.
        self._leaf_idxs = None
        # The rows the sizing expected, when it chose one chunk per build, and
        # the rows the memory lets a chunk hold.
        self._single_chunk_rows = None
        self._chunk_memory_rows = None
        # The chunk chunk_size None chooses, with the first data it was chosen
        # for (`_chosen_chunk`), until the sizes are resolved.
        self._chosen = None

    @property
    def data_manager(self):
        return self.service.data_manager

    # ------------------------------------------------------------------
    # Sizes and trees, fixed by the first data
    # ------------------------------------------------------------------

    def _usage_params(self, usage):
        params = self.coreset_params
        if isinstance(params, dict) and params and set(params) <= {"training", "cleaning"}:
            params = params.get(usage) or params.get("training")
        if hasattr(params, "to_coreset_kwargs"):
            params = params.to_coreset_kwargs()
        params = dict(params or {})
        if usage == "training" and getattr(self.service, "build_w_estimation", False):
            # Every training node keeps its estimation state, so that an
            # estimator of any level unites the states of its nodes instead of
            # computing sensitivities again.
            params["enable_estimation"] = True
        return params

    def _chosen_chunk(self, first):
        """(the rows of a chunk a build of chunk_size None chooses, the most
        rows one chunk of the whole input may hold within the memory), for
        the first data `first`: the cheapest chunk whose estimate fits the
        memory, by the estimate the encoding is checked by, for the route the
        build takes (`chunk_rows`). The check of the encoding judges this
        chunk, and the build takes it: made once for both."""
        chosen = getattr(self, "_chosen", None)
        if chosen is not None and chosen[0] is first:
            return chosen[1]
        most = self._most_chunk(first)
        forced = forced_rows()
        if forced is not None:
            # A row budget forced on the build (tests of small chunks).
            memory_rows = max(1, forced // CHUNK_SHARE)
            found = min(memory_rows, most), memory_rows
        else:
            # A chunk of wide one-hot codes that the check lets through is
            # not shrunk for their dense width.
            found = chunk_rows(
                self.data_manager, most, max(1, n_rows(first)), self.max_memory_gb,
                n_instances=self.n_instances, sparse_rows=self._sparse_rows(),
                states=self._estimation_states(first), first=first,
                classes=self._estimated_classes(first), clustering=self._clustering())
        self._chosen = (first, found)
        return found

    def _most_chunk(self, first):
        """The most rows of a chunk chunk_size None may choose for the first
        data `first` (of files read in short pieces, half a piece)."""
        most = max(_MIN_CHUNK, (self.n_instances or n_rows(first)) // _CHUNKS_PER_DATA)
        return most_chunk_rows(most, getattr(self.service, "_file_read_rows", None))

    def _resolve_sizes(self, first):
        n_first = n_rows(first)
        n_features = self.data_manager.n_features_expected
        n_instances = self.n_instances or n_first
        chunk = self.chunk_size
        if chunk is None:
            chunk, memory_rows = self._chosen_chunk(first)
            # The first data is not held past the sizing.
            self._chosen = None
            if n_instances <= chunk:
                chunk = -1
                self._single_chunk_rows = n_instances
                self._chunk_memory_rows = memory_rows
        rows_per_chunk = chunk if chunk > 0 else n_instances
        self.node_size = node_rows(rows_per_chunk, n_features, self._node_classes(first))
        self.chunk_size = chunk
        return rows_per_chunk

    def _check_encoding(self, first):
        """Refuse a one-hot encoding of text columns that chunks cannot hold
        (`check_encoding_size`), before the first chunk is built. A chunk's
        rows: the chunk size given; all the rows of the build (-1) or of the
        first input item (0); else the chunk the build chooses by itself
        (`_chosen_chunk`), which fits the memory wherever a chunk does: a
        larger memory never refuses what a smaller one builds."""
        n_first = n_rows(first)
        n_instances = self.n_instances or n_first
        chunk = self.chunk_size

        def chosen():
            rows = min(self._chosen_chunk(first)[0], n_instances)
            return rows, "the chunk the build chooses, of those it may choose the one that " \
                "holds least" if rows < n_instances else "all the rows"

        if chunk is None:
            rows, rule = chosen()
        elif chunk > 0:
            rows, rule = chunk, "chunk_size"
        elif chunk == -1:
            rows, rule = n_instances, "chunk_size -1: all the rows"
        else:
            rows, rule = n_first, "chunk_size 0: the first input item"
        # Several one-hot columns are sized from the first chunk's rows where
        # the first data holds them: a file's first piece holds at most
        # `READ_ROWS` of a chunk of all the rows, and a frame of more rows
        # is sized as the file is.
        sized_from = None if chunk == -1 and rows > READ_ROWS else first

        def check():
            check_encoding_size(self.data_manager, max(1, rows), max(1, n_first),
                                self.max_memory_gb, rule, n_instances=self.n_instances,
                                sparse_rows=self._sparse_rows(),
                                states=self._estimation_states(first), first=sized_from,
                                classes=self._estimated_classes(first),
                                chosen=chunk is None and forced_rows() is None,
                                clustering=self._clustering(), most=self._most_chunk(first))

        manager = self.data_manager
        if self.max_memory_gb is None or not read_whole(manager):
            check()
            return
        try:
            check()
        except ValueError:
            # The file was parsed at once, as `file_read` decided before the
            # read by what the file's first lines tell of its columns; the
            # rest of its rows told otherwise (see `ReadInBlocks`: no
            # decision before the read can know it). Read in blocks, which
            # hold less, the build may fit, and then reads the file again
            # so; else the refusal is the one of blocks, whose advice names
            # less memory.
            self._chosen = None
            try:
                with in_blocks(manager), warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    if chunk is None:
                        rows, rule = chosen()
                    check()
            finally:
                self._chosen = None
            raise ReadInBlocks() from None

    def _estimation_states(self, first=None):
        """The classes whose estimation state every training node keeps (1
        for rows without classes), or 0 where the nodes keep none; before
        the first data (`first` None) a classification of classes not given
        keeps the least, two."""
        if "training" not in self.optimized_for or \
                not self._usage_params("training").get("enable_estimation", False):
            return 0
        return max(1, int(self._node_classes(first) or 1))

    def _node_classes(self, first=None):
        """The classes the nodes draw for (`node_rows`, the estimation
        states): those given, else those of the first data's labels; before
        the first data (`first` None) a classification's least, two; None
        for rows without classes."""
        n_classes = self.n_classes
        if n_classes is None and self.is_classification:
            if first is None:
                n_classes = 2
            elif first.y is not None:
                counted = getattr(self, "_counted_labels", None)
                n_classes = counted[1] if counted is not None and counted[0] is first \
                    else distinct_labels(first.y)
        return n_classes

    def _estimated_classes(self, first):
        """The `classes` the memory estimate takes: the classes the nodes
        draw for (at least one), 0 for rows without classes."""
        if not self.is_classification:
            return 0
        return max(1, int(self._node_classes(first) or 1))

    def _clustering(self):
        """Whether the trees' nodes are k-means coresets (their work on a
        chunk holds less than a regression's)."""
        return issubclass(self.coreset_cls, CoresetKMeans)

    def _sparse_rows(self):
        """Whether every tree the build makes takes sparse rows (their chunks
        are then encoded sparse: see `encode_rows`), told before the trees
        are made."""
        usages = [u for u in ("training", "cleaning") if u in self.optimized_for]
        return bool(usages) and all(
            takes_sparse_rows(self.coreset_cls, self._usage_params(u)) for u in usages)

    def _make_trees(self, rows_per_chunk):
        specs = []
        if "training" in self.optimized_for:
            params = self.sample_params or [
                (SampleParamsClassification if self.is_classification else SampleParams)()]
            specs += [("training", sp) for sp in params]
        if "cleaning" in self.optimized_for:
            # Cleaning looks for the rows that matter most: the top
            # sensitivities, taken deterministically.
            cls = SampleParamsClassification if self.is_classification else SampleParams
            specs.append(("cleaning", cls(coreset_size=self.node_size, deterministic_size=1.0)))
        self.trees = []
        for idx, (usage, sp) in enumerate(specs):
            tree = CoresetTree(idx, usage, self.coreset_cls, self._usage_params(usage), sp,
                               self.is_classification, self.chunk_sample_ratio,
                               np.random.default_rng(int(self.rng.integers(2**63))),
                               is_supervised=self.is_supervised)
            tree.service = self.service
            tree.resolve_size(rows_per_chunk, self.node_size)
            self.trees.append(tree)
        # Each leaf draws from streams of its place, derived from this seed
        # (see `_leaf`): the same leaves whoever computes them, in any order.
        self.leaf_seed = int(self.rng.integers(2**63))
        # Merges too, from streams of their place.
        for tree in self.trees:
            tree.merge_seed = self.leaf_seed

    def tree_params(self):
        """Per tree, what a save keeps of its parameters."""
        return [{"sample_params": t.sample_params.to_json(), "optimized_for": t.optimized_for}
                for t in self.trees]

    # ------------------------------------------------------------------
    # Node arrays in files
    # ------------------------------------------------------------------

    def _files(self):
        """Where finished nodes keep their arrays: below the service's cache
        directory (where its data manager works), or nowhere (None) for a
        service that has neither."""
        if self._node_files is None:
            root = (getattr(self.service, "_cache_dir", None)
                    or getattr(self.data_manager, "working_directory", None))
            if root:
                self._node_files = NodeFiles(root)
        return self._node_files

    def _spill(self, nodes, written=None):
        files = self._files()
        if files is None:
            return
        for node in nodes:
            if not node.is_spilled:
                node.spill(files, written)

    def _spill_finished(self, tree, written=None):
        """After a leaf joins `tree`: the leaf and the nodes its merges made
        are each the last of their level, and are finished."""
        self._spill((level[-1] for level in tree.tree if level), written)

    # ------------------------------------------------------------------
    # Building
    # ------------------------------------------------------------------

    def build(self, datasets, *, partial=False, chunk_by=None, n_jobs=None, verbose=0):
        """Add the rows of `datasets` to the trees.

        A full build (`partial` false) is refused once the trees hold data. A
        partial build continues from the leaves kept: the rows waiting in the
        buffer come first, then the new ones. With `chunk_by` (resolved by the
        intake: "every_build", "seq_column", column labels or a function),
        chunks also end where the rows' sequence value changes, and the rows
        left at the end close a leaf instead of waiting in the buffer.
        """
        if self.built and not partial:
            raise ValueError(ALREADY_BUILT)
        stream = iter(datasets)
        if self.trees and self.trees[0].buffer_node is not None:
            stream = itertools.chain([self._take_buffer_rows()], stream)
        if self.is_classification or self.is_supervised:
            stream = self._targets_of_their_kind(stream)
        first = next(stream, None)
        if first is None:
            return self
        first = Dataset(*first)
        stream = itertools.chain([first], stream)
        sized_here = self.size_for(first)
        # Checked: the files' next pieces may be read ahead of the rows.
        checked = getattr(self.data_manager, "reads_checked", None)
        if checked is not None:
            checked()
        # (A builder pickled before this attribute existed has none.)
        if getattr(self, "_single_chunk_rows", None) is not None and chunk_by is None:
            stream = self._watch_single_chunk(stream, sized_here)

        _, executor = get_parallel_executor(n_jobs)
        chunker = Chunker(self.chunk_size, by_seq=chunk_by is not None,
                          seq_check=None if chunk_by is None else self._seq_order(chunk_by))
        self._begin_batch()
        try:
            for chunk in chunker.chunks(stream):
                start = time.perf_counter()
                self._add_leaf(chunk, executor)
                if verbose and verbose >= 1:
                    print(localtime(), f" Leaf {self.n_leaves} built in ",
                          colored(f"{time.perf_counter() - start:.3f} seconds", "yellow"), sep="")
        except BaseException:
            # Keep the rows received so far, above all those a partial build
            # took out of the buffer (a service undoes a first build that
            # raises as a whole); the stream's own error is the one to
            # report, whatever keeping them meets. After a failed store write
            # the trees went back to what the store holds: rows that follow
            # the lost ones are not kept either.
            if not self._flush_failed:
                try:
                    self._keep_leftover(chunker, executor)
                except Exception:
                    pass
            raise
        else:
            self._keep_leftover(chunker, executor)
        finally:
            self._finish_batch()
        return self

    def _finish_batch(self):
        """End a build's batch: every leaf built so far reaches the store,
        also when the build raised (KeyboardInterrupt included)."""
        try:
            self._flush()
        finally:
            self._end_batch()
            self.data_manager.commit()
            self.built = self.built or self.n_leaves > 0 or (
                bool(self.trees) and self.trees[0].buffer_node is not None)

    def size_for(self, first):
        """Size the trees by the first data `first` (a dataset) and make them,
        refusing an encoding the chunks cannot hold: once, as trees made keep
        their sizes. Whether they were sized here."""
        if self.trees:
            return False
        # The first data's labels are counted once for every rule that sizes
        # by them: a count sorts a copy of them.
        self._counted_labels = None
        if self.is_classification and self.n_classes is None and first.y is not None:
            self._counted_labels = (first, distinct_labels(first.y))
        try:
            self._check_encoding(first)
            self._make_trees(self._resolve_sizes(first))
        finally:
            self._counted_labels = None
        return True

    def add_computed(self, items):
        """Add to the trees, in order, leaves computed apart from them
        (`Leaf`, see `compute_leaf`) and, last, the rows short of a chunk (a
        dataset), which wait in the buffer. Each leaf's index values are
        refused when they name rows the leaves hold. The sizes are those of
        `size_for`."""
        self._begin_batch()
        try:
            for item in items:
                if isinstance(item, Leaf):
                    self._refuse_held(item.ind)
                    self.add_computed_leaf(item)
                else:
                    self._set_buffer(item)
        finally:
            self._finish_batch()
        return self

    def checkpoint(self):
        """What `undo` takes the builder back to: its attributes and the
        state of its generator as they are now."""
        return attrs_checkpoint(self), copy.deepcopy(self.rng.bit_generator.state)

    def undo(self, checkpoint):
        """Forget the builds since `checkpoint` was taken, which found no
        trees: the trees, the sizes they resolved and the counters go, the
        node files they wrote are removed, and the generator draws again
        what it drew since (a corrected build then makes the trees a new
        service of the same seed makes)."""
        attrs, rng_state = checkpoint
        files = self._node_files
        if files is not None and files is not attrs["_node_files"][0]:
            files.remove()
        restore_attrs(self, attrs)
        self.rng.bit_generator.state = rng_state

    def _watch_single_chunk(self, stream, sized_here):
        """`stream`, warning once when the rows it holds in memory outgrow
        the estimate that made the sizing choose one chunk per build (a build
        of one chunk holds every row it reads). The build that was sized
        (`sized_here`) took its first data (or `n_instances`) for the whole,
        and warns once it reads many times that; every build warns where its
        rows pass what the memory lets a chunk hold. A later partial build
        holds only its own rows, which the caller hands over together: more
        rows there than the first build's are no fault of the sizing."""
        expected = self._single_chunk_rows
        # (A builder pickled before the memory bound was kept has none.)
        memory_rows = getattr(self, "_chunk_memory_rows", None)
        overrun = _SINGLE_CHUNK_OVERRUN * expected if sized_here else None
        bound = min(b for b in (overrun, memory_rows, math.inf) if b is not None)
        source = ("n_instances" if self.n_instances
                  else "the first data read, as n_instances was not given")
        read = 0
        for ds in stream:
            read += n_rows(ds)
            if read > bound:
                if overrun is not None and read > overrun:
                    reason = (f"more than {_SINGLE_CHUNK_OVERRUN} times the {expected:,} rows the "
                              f"chunk size was chosen for ({source})")
                else:
                    memory = ("the machine's memory" if self.max_memory_gb is None
                              else f"max_memory_gb={self.max_memory_gb!r}")
                    reason = (f"more than the {memory_rows:,} rows a chunk may hold in {memory}; "
                              f"the chunk size was chosen for {expected:,} rows ({source})")
                user_warning(
                    f"This build has read {read:,} rows, {reason}. For so "
                    f"few rows it chose chunk_size -1, one coreset over the whole build, which "
                    f"holds every row of the build in memory. Give n_instances (the total "
                    f"number of rows) or chunk_size to build in chunks.")
                bound = math.inf
            yield ds

    def held_label_kinds(self):
        """The kinds of the labels the leaves of a classification hold
        (`label_kinds`); none for other services."""
        kinds = set()
        for tree in self.trees[:1] if self.is_classification else ():
            for leaf in tree.tree[0] if tree.tree else []:
                if isinstance(leaf.n_represents, dict):
                    kinds |= label_kinds(np.array(list(leaf.n_represents), dtype=object))
        return kinds

    def _targets_of_their_kind(self, stream):
        """The datasets of `stream`, each refused before it is chunked when
        its target holds values the service cannot learn (see
        `refuse_target_kind`: no labels for a classification, no numbers for
        a regression) or, for a classification, labels of another kind than
        those of the rows before it (the leaves', the buffer's and this
        build's): labels of several kinds have no order, and the first merge
        of their nodes could not sort them."""
        kinds = self.held_label_kinds()
        for data in stream:
            data = Dataset(*data)
            if data.y is not None:
                # The target's name is known once the first data is taken in.
                target = self.data_manager.data_params.target
                name = target.name if target is not None else "y"
                refuse_target_kind(name, data.y, self.is_classification)
                if self.is_classification:
                    kinds |= label_kinds(data.y)
                    check_label_kinds(kinds, name)
            yield data

    def _seq_order(self, chunk_by):
        """A check of each dataset's sequence values (`Chunker`'s seq_check)
        that refuses the dataset before it is chunked when a value cannot be
        ordered with the values before it (those of the leaves and of this
        build): numbers against text, say. Merged nodes keep the least and
        greatest value under them, and the first merge of such values could
        not order them. Missing values have no place in the order and are
        left out, in keys of several columns part by part."""
        first = {}  # the first value seen, by key part (None for a plain value)

        def take(value):
            parts = enumerate(value) if isinstance(value, tuple) else ((None, value),)
            for part, v in parts:
                if seq_unplaced(v):
                    continue
                # As the leaves keep them (numpy's own dates would give numbers).
                if isinstance(v, np.datetime64):
                    v = pd.Timestamp(v)
                elif isinstance(v, np.timedelta64):
                    v = pd.Timedelta(v)
                elif isinstance(v, np.generic):
                    v = v.item()
                if not isinstance(v, _KEPT_KEYS):
                    # Sequence values are saved with the tree, as JSON. The
                    # value is one cell, even when it is a list.
                    one = np.empty(1, dtype=object)
                    one[0] = v
                    refuse_key_kind(f"The {self._seq_source(chunk_by, part)}", one)
                ref = first.setdefault(part, v)
                try:
                    v <= ref  # noqa: B015 - only whether they compare
                except TypeError:
                    kinds = sorted({kind for x in (ref, v)
                                    for kind in label_kinds(np.array([x], dtype=object))})
                    raise ValueError(
                        f"The {self._seq_source(chunk_by, part)} holds values of different "
                        f"types ({', '.join(kinds)}), here or across builds: sequence values "
                        "must have an order; give every value the same type (say, all text)"
                    ) from None

        for tree in self.trees[:1]:
            for leaf in tree.tree[0] if tree.tree else []:
                if leaf.seq_from is not None:
                    take(leaf.seq_from)
                    break

        def check(values):
            # Values of an array of one type (numbers, text, dates) order
            # among themselves: its first value stands for all. Of an object
            # array, each distinct value once, in the order first met (a
            # sequence column holds few values over many rows).
            if values.dtype != object:
                values = values[:1]
            else:
                try:
                    values = dict.fromkeys(values.tolist())
                except TypeError:
                    pass  # unhashable values: each is looked at
            for value in values:
                take(value)

        return check

    def _seq_source(self, chunk_by, part):
        """What gives the sequence values of `chunk_by` (part `part` of a key
        of several columns), for a message."""
        if isinstance(chunk_by, (list, tuple)) and part is not None:
            return f"chunk_by column {chunk_by[part]!r}"
        if callable(chunk_by):
            name = getattr(chunk_by, "__qualname__", None) or repr(chunk_by)
            return f"chunk_by key of {name}"
        if isinstance(chunk_by, str) and chunk_by == "every_build":
            return "sequence value (seq) of every build"
        if isinstance(chunk_by, str) and chunk_by == "seq_column":
            seq_column = getattr(self.data_manager.data_params, "seq_column", None) or {}
            return f"sequence column {seq_column.get('name')!r}"
        return f"chunk_by column {chunk_by!r}"

    # ------------------------------------------------------------------
    # Store writes in batches
    # ------------------------------------------------------------------

    def _batching(self):
        return self.flush_bytes is not None and self.flush_bytes > 0

    def _begin_batch(self):
        self._writes = PendingWrites(max(self.flush_bytes or 0, 0))
        self._cache = RowCache(self.data_manager) if self._batching() else None
        self._flush_failed = False
        self._flushed = False
        self._head_idxs = {}
        self._checkpoint = self._snapshot()
        for tree in self.trees:
            tree.row_source = self._merge_rows if self._cache is not None else None

    def _end_batch(self):
        self._writes = self._cache = self._checkpoint = None
        self._head_idxs = {}
        for tree in self.trees:
            tree.row_source = None

    def _snapshot(self):
        """What a failed store write takes the trees and the builder back to:
        nodes are only ever appended, so the level lengths say which to keep."""
        return {
            "builder": (self.n_leaves, self.index_monotone, self._last_leaf_max,
                        copy.deepcopy(self.rng.bit_generator.state)),
            "trees": [([len(level) for level in t.tree], t.n_leaves,
                       copy.deepcopy(t.rng.bit_generator.state), t.buffer_node)
                      for t in self.trees],
        }

    def _roll_back(self):
        state = self._checkpoint
        self._leaf_idxs = None
        (self.n_leaves, self.index_monotone, self._last_leaf_max,
         self.rng.bit_generator.state) = state["builder"]
        for tree, (lengths, n_leaves, rng, buffer) in zip(self.trees, state["trees"]):
            tree.tree = [level[:n] for level, n in zip(tree.tree, lengths)]
            tree.n_leaves = n_leaves
            tree.rng.bit_generator.state = rng
            tree.buffer_node = buffer
        if self._cache is not None:
            self._cache.disable()

    def _store(self, dataset, indices, node_id, is_buffer=False):
        self._writes.add(dataset, indices, node_id, is_buffer)
        if not self._batching():
            self._flush()

    def _flush(self):
        """Hand the pending writes to the store as one change. When the store
        fails, the trees and the builder go back to the last point at which
        everything they hold was stored, and the store's error is raised:
        leaves whose rows never reached the store would otherwise drop out of
        every merge and coreset without a word."""
        writes = self._writes
        if writes is None or not len(writes):
            return
        items = writes.take()
        try:
            self.data_manager.save_selected_samples_batch(items)
        except BaseException:
            self._flush_failed = True
            self._roll_back()
            raise
        self._flushed = True

    def _leaf_done(self):
        """After a leaf joined every tree: flush when the writes pass the cap,
        and make the state a point to roll back to once the store holds it."""
        if self._writes.full():
            self._flush()
        if self._flushed:
            self._checkpoint = self._snapshot()
            self._flushed = False

    def _reads_as_held(self, pool):
        """Whether a merge of `pool` reads its rows as the leaves hold them:
        from this build call's rows, checked against the store (see
        `_checked_rows`)."""
        cache = self._cache
        if cache is None or not cache.holds(pool):
            return False
        return not cache.needs_check() or self._checked_rows(pool)[0] is not None

    def _checked_rows(self, pool):
        """(the rows of `pool` of this build call, or None where the cache
        does not hold them as the store does, the store's read of them where
        it was read). The cache's first use compares its rows with the
        store's, once the pending writes are in it."""
        cache = self._cache
        rows = None if cache is None else cache.rows(pool)
        if rows is None or not cache.needs_check():
            return rows, None
        self._flush()
        stored = self.data_manager.get_by_index(pool)
        return (rows if cache.check(rows, stored) else None), stored

    def _merge_rows(self, pool):
        """A merge's read of its pool: from the rows of this build call when
        they hold the pool as the store does, else from the store once the
        pending writes are in it."""
        rows, stored = self._checked_rows(pool)
        if rows is not None:
            return rows
        if stored is None:
            self._flush()
            stored = self.data_manager.get_by_index(pool)
        return stored

    def _cache_leaf(self, chunk, sampled):
        """Keep the rows `sampled` (sorted, distinct) of a leaf's chunk for
        the merges to come."""
        cache = self._cache
        if cache is None:
            return
        if not self.index_monotone:
            cache.disable()
            return
        cache.add(chunk.ind, chunk.X, chunk.y, sampled)

    def _prune_cache(self):
        cache = self._cache
        if cache is None or not cache.enabled:
            return
        # The heads' samples are kept here while they are heads: a finished
        # head's arrays are in files, and mapping each of them back after
        # every leaf costs more than the rows they name. There are at most
        # about log2(leaves) heads per tree.
        known = self._head_idxs
        self._head_idxs = {}
        for tree in self.trees:
            for _, node in tree.get_heads():
                idxs = known.get(node)
                self._head_idxs[node] = (index_array(node.coreset_idxs) if idxs is None
                                         else idxs)
        heads = list(self._head_idxs.values())
        cache.keep_only(np.concatenate(heads) if heads else np.empty(0, np.int64))

    def _keep_leftover(self, chunker, executor):
        """Rows short of a chunk wait in the buffer; in sequence modes they
        close a leaf, since sequence values are not stored with the rows."""
        leftover = chunker.take_leftover()
        if leftover is None:
            return
        if chunker.by_seq:
            self._add_leaf(leftover, executor)
        else:
            self._set_buffer(leftover)

    def _take_buffer_rows(self):
        """The buffered rows read back for the next chunk; the buffer is emptied."""
        rows = self.buffer_rows()
        self.clear_buffer()
        return rows

    def clear_buffer(self):
        """Empty the buffer (its rows read by `buffer_rows` first)."""
        self.data_manager.clear_buffer()
        for tree in self.trees:
            tree.clear_buffer()

    def buffer_rows(self):
        """The rows waiting in the buffer, as the next chunk takes them
        (None when none wait); the buffer keeps them."""
        if not self.trees or self.trees[0].buffer_node is None:
            return None
        buffer = self.trees[0].buffer_node
        manager = self.data_manager
        wanted = buffer.build_indexes
        rows = manager.get_by_index(wanted, with_props=True)
        ind = index_array(rows.ind)
        # The store keeps no weights: the buffer node kept them.
        w = None
        if buffer.build_weights is not None:
            w = buffer.build_weights[np.searchsorted(wanted, ind)]
        orig = orig_target = None
        if getattr(manager, "_save_orig", False):
            frame = manager.get_orig_by_index(wanted, with_index=True)
            if frame is not None:
                at = np.searchsorted(index_array(frame[manager.index_col].to_numpy()), ind)
                frame = frame.iloc[at]
                orig = frame[manager.features_cols].to_numpy(dtype=object)
                target = manager.data_params.target
                if rows.y is not None and target is not None and target.name in frame.columns:
                    orig_target = frame[target.name].to_numpy()
        return Dataset(ind=rows.ind, X=rows.X, y=rows.y, sample_weight=w, props=rows.props,
                       orig=orig, orig_target=orig_target)

    def leaf_plan(self, merges=False):
        """What this build's leaves are computed with (see `_leaf`); with
        `merges`, what merges computed with them are (`merged_nodes`)."""
        merge_encoders = None
        if merges and getattr(self, "leaf_seed", None) is not None:
            merge_encoders = [rows_encoder(self.service, [t]) for t in self.trees]
        return LeafPlan(trees=[t.blank() for t in self.trees], merge_encoders=merge_encoders,
                        encode=rows_encoder(self.service, self.trees),
                        chunk_sample_ratio=self.chunk_sample_ratio, save_all=self.save_all,
                        seed=getattr(self, "leaf_seed", None),
                        node_metadata_func=self.node_metadata_func,
                        node_train_function=self.node_train_function,
                        node_train_function_params=self.node_train_function_params)

    def _own_streams(self):
        """The streams of the next leaf of trees without a leaf seed (saved
        before leaves drew from streams of their place): the builder's and
        the trees' generators, drawn from in the order the leaves come; None
        for trees with a seed."""
        if getattr(self, "leaf_seed", None) is not None:
            return None
        return LeafStreams(self.rng, [t.rng for t in self.trees])

    def _chunk_rows(self, chunk, plan):
        """The chunk sorted by index and its valid rows (`leaf_rows`), refused
        when its index values repeat one another or name rows the leaves hold."""
        rows = leaf_rows(chunk, plan)
        self._refuse_held(rows.ind)
        return rows

    def _refuse_held(self, ind):
        """ValueError when the sorted index values `ind` of a chunk name rows
        the leaves hold: the store keeps one row per index value, so such
        rows would collapse into one when read back."""
        if not len(ind) or not self.n_leaves:
            return
        try:
            # Values that follow every value of the leaves cannot repeat one.
            if self.index_monotone and self._last_leaf_max is not None and ind[0] > self._last_leaf_max:
                return
        except TypeError:
            pass
        repeats = sum(_count_in(run, ind) for run in self._held_runs())
        if repeats:
            raise ValueError(f"The data repeats index values: {repeats} rows have the index "
                             "value of a row the service already holds; every row needs an "
                             "index value of its own")

    def _held_runs(self):
        """The index values of the leaves as sorted runs, read from the leaves
        the first time a chunk does not follow them."""
        if self._leaf_idxs is None:
            self._leaf_idxs = []
            leaves = self.trees[0].tree[0] if self.trees and self.trees[0].tree else []
            for node in leaves:
                self._hold(index_array(node.build_indexes))
        return self._leaf_idxs

    def _hold(self, ind):
        """Add the sorted index values `ind` of a new leaf to the runs. Runs
        of like size are merged, so that there are about log2(leaves) of
        them and each value is merged about as often."""
        runs = self._leaf_idxs
        runs.append(np.asarray(ind))
        # Numbers and text are kept in runs apart: they never match.
        while (len(runs) > 1 and len(runs[-2]) <= 2 * len(runs[-1])
               and runs[-2].dtype.kind == runs[-1].dtype.kind):
            last = runs.pop()
            runs[-1] = np.union1d(runs[-1], last)

    def _add_leaf(self, chunk, executor):
        plan = self.leaf_plan()
        rows = self._chunk_rows(chunk, plan)
        self.add_computed_leaf(leaf_from_rows(rows, plan, self.n_leaves,
                                              streams=self._own_streams(), executor=executor))

    def add_computed_leaf(self, leaf):
        """Append the `Leaf` computed of the next chunk to every tree (its
        rows to the store), merging up the trees."""
        storage_id = f"leaf_{self.n_leaves + 1}"
        ind = leaf.ind
        # The rows are queued for the store before the leaves join the trees:
        # a merge reads them back, from the cache or from the store once
        # flushed.
        self._store(leaf.rows, leaf.indices, storage_id)
        self.n_leaves += 1
        if self._leaf_idxs is not None:
            self._hold(ind)
        try:
            if self.index_monotone and len(ind):
                if self._last_leaf_max is not None and not ind[0] > self._last_leaf_max:
                    self.index_monotone = False
                self._last_leaf_max = ind[-1]
        except TypeError:
            self.index_monotone = False
        self._cache_leaf(leaf.rows, leaf.sampled)
        merges = leaf.merges or {}
        for t, tree in enumerate(self.trees):
            given = {(height, position): node for (k, height, position), node in merges.items()
                     if k == t}
            tree.add_leaf(leaf_node(leaf, t, storage_id), given, self._reads_as_held)
        self._prune_cache()
        # The trees' leaves share the chunk's index arrays: one file each.
        written = {}
        for tree in self.trees:
            self._spill_finished(tree, written)
        self._leaf_done()

    def _set_buffer(self, rows):
        plan = self.leaf_plan()
        rows = self._chunk_rows(rows, plan)
        self._store(rows.chunk, None, BUFFER_ID, is_buffer=True)
        # The buffer draws as the leaf its rows would make.
        streams = self._own_streams() or plan.streams(self.n_leaves)
        sample, _, n_represents, results = node_fields(rows, plan, streams)
        ind, pre, chunk = rows.ind, rows.pre, rows.chunk
        weights = None if chunk.sample_weight is None else np.asarray(chunk.sample_weight,
                                                                      dtype=np.float64)
        for tree, fields in zip(self.trees, results):
            tree.set_buffer(Node(build_indexes=ind, preprocessed_indexes=pre,
                                 random_sample_indexes=sample, n_represents=n_represents,
                                 build_weights=weights, **fields))

    # ------------------------------------------------------------------
    # Persistence
    # ------------------------------------------------------------------

    def to_state(self):
        """The trees and the shared build state as JSON-safe data."""
        return {
            "version": STATE_VERSION,
            "trees": [t.to_state() for t in self.trees],
            "n_leaves": self.n_leaves,
            "built": self.built,
            "index_monotone": self.index_monotone,
            "chunk_size": self.chunk_size,
            "node_size": self.node_size,
            "rng": rng_state(self.rng),
            "last_leaf_max": _state.value_to_json(self._last_leaf_max),
            "leaf_seed": getattr(self, "leaf_seed", None),
        }

    def set_state(self, state, sample_params=None, unmarked_draw_seed=SEED_BY_WEIGHTS):
        """Restore `to_state` data; `sample_params` gives each tree's record
        (as a save keeps them), else the builder's own. `unmarked_draw_seed`:
        the draw rule of trees saved before saves recorded it (see
        `CoresetTree.from_state`)."""
        _state.check_type(state, dict, "trees_data", "a mapping")
        if state.get("version") != STATE_VERSION:
            raise ValueError(f"cannot read tree data of version {state.get('version')!r}; "
                             f"this version reads {STATE_VERSION}")
        _state.check_type(state.get("trees"), list, "trees_data.trees", "a list")
        for name in ("n_leaves", "chunk_size", "node_size"):
            _state.check_int(state.get(name), f"trees_data.{name}",
                             low=-1 if name == "chunk_size" else 0, none=name != "n_leaves")
        for name in ("built", "index_monotone"):
            _state.check_type(state.get(name), bool, f"trees_data.{name}", "true or false")
        # Saves made before leaves drew from streams of their place hold no
        # seed: their leaves go on drawing from the generators in turn.
        leaf_seed = _state.check_int(state.get("leaf_seed"), "trees_data.leaf_seed", none=True)
        if sample_params is not None:
            _state.check_type(sample_params, list, "tree_params", "a list")
            if len(sample_params) != len(state["trees"]):
                _state.refuse("tree_params", f"holds {len(sample_params)} entries for "
                                             f"{len(state['trees'])} trees")
        trees = []
        for i, tree_state in enumerate(state["trees"]):
            _state.check_type(tree_state, dict, f"trees_data.trees[{i}]", "a mapping")
            usage = tree_state.get("optimized_for")
            if sample_params is not None:
                sp = sample_params[i]
            elif usage == "training" and i < len(self.sample_params):
                sp = self.sample_params[i]
            else:
                cls = SampleParamsClassification if self.is_classification else SampleParams
                sp = cls(coreset_size=tree_state.get("node_size"), deterministic_size=1.0)
            if usage not in ("training", "cleaning"):
                _state.refuse(f"trees_data.trees[{i}].optimized_for",
                              f"must be \"training\" or \"cleaning\", found {usage!r:.60}")
            tree = CoresetTree.from_state(tree_state, coreset_cls=self.coreset_cls,
                                          coreset_params=self._usage_params(usage),
                                          sample_params=sp, field=f"trees_data.trees[{i}]",
                                          unmarked_draw_seed=unmarked_draw_seed)
            tree.service = self.service
            trees.append(tree)
        self.trees = trees
        self._leaf_idxs = None
        for tree in trees:
            self._spill(node for level in tree.tree for node in level)
        self.sample_params = [t.sample_params for t in trees if t.optimized_for == "training"]
        if trees:
            # What shaped the saved trees goes on shaping them.
            first = trees[0]
            self.chunk_sample_ratio = first.chunk_sample_ratio
            self.is_classification = first.is_classification
            self.is_supervised = first.is_supervised
        self.n_leaves = int(state["n_leaves"])
        self.built = bool(state["built"])
        self.index_monotone = bool(state["index_monotone"])
        self.chunk_size = state["chunk_size"]
        self.node_size = state["node_size"]
        self.rng = rng_from_state(state["rng"]) or self.rng
        self._last_leaf_max = _state.value_from_json(state.get("last_leaf_max"))
        self.leaf_seed = leaf_seed
        for tree in trees:
            tree.merge_seed = leaf_seed
        return self
