"""The tree service base: coreset trees grown over everything a service is fed.

A tree service keeps one `TreeBuilder`, which owns the trees (one per sampling
combination of the tuning parameters, and a cleaning tree when asked for), the
chunking and the build rules. This class gives the builder its data: the
public build methods route every source through the service base's intake
pipeline, whose lazy stream of datasets reaches `_build_internal`. Everything
read from the trees (coresets of a level, cleaning samples, tuning data, fits)
is answered here from the nodes and the rows the data manager keeps.

The mixins of `_mixin` stand ahead of this class in the tree services, and
`_mixin` imports this module when it loads: nothing here imports it back.
"""

import contextlib
import copy as _copy
import gc
import inspect
import io
import itertools
import math
import numbers
import sys
import threading

import numpy as np
import pandas as pd
from joblib import cpu_count
from scipy import sparse
from sklearn.base import ClassifierMixin, RegressorMixin, clone, is_classifier, is_regressor
from sklearn.decomposition import PCA
from tqdm import tqdm

from nimbrel._data_checks import missing_target_message
from nimbrel._sparse_route import SPARSE_THRESHOLD
from nimbrel.common import (
    calc_blas_limits,
    class_weight_factors,
    is_dask_array,
    is_dask_collection,
    parallel_limits,
)
from nimbrel.core.tree import (
    ALREADY_BUILT,
    TreeBuilder,
    TreeOptimizedFor,
    index_array,
    missing_target,
    n_rows,
    present_labels,
)
from nimbrel.core.tree._chunks import READ_ROWS as _DEFAULT_READ_ROWS
from nimbrel.core.tree._chunks import Chunker
from nimbrel.core.tree._encoding_size import ReadInBlocks, file_read
from nimbrel.core.tree._level import SEED_BY_POSITIONS, SEED_BY_WEIGHTS
from nimbrel.core.tree._state import check_state_widths
from nimbrel.data import DefaultDataManager
from nimbrel.data.common import Dataset
from nimbrel.data.kinds import labels_of_their_kind
from nimbrel.data.manager import DataManagerMemory, RowReader
from nimbrel.data.utils import file_build_paths, path_arg, refuse_unencodable_path
from nimbrel.services._build_undo import first_build
from nimbrel.services._encoding import EncodedDataMixin, stage_hint
from nimbrel.services._service_foundation import CoresetServiceBase, DataManagerT
from nimbrel.services.common import CoresetParams, DataTuningParams
from nimbrel.services.coreset_tree._cleaning import cleaning_samples
from nimbrel.services.coreset_tree._distributed import (
    build_over_partitions,
    scored_blocks,
    scored_partitions,
)
from nimbrel.services.coreset_tree._docs import documented
from nimbrel.services.coreset_tree._rows import align, fetch, sample_of
from nimbrel.services.coreset_tree._spark import is_spark_frame, scored_column
from nimbrel.services.coreset_tree._tuning import tuning_data
from nimbrel.utils import user_warning

__all__ = ["CoresetTreeService", "calc_blas_limits", "DataManagerT"]


# The most memory a machine can have: a 64-bit address space, 2**64 bytes.
_MOST_MEMORY_GB = 2 ** 34


def _check_memory_gb(value):
    """`max_memory_gb` as a plain number, refused when it is no amount of
    memory: a whole number or a fraction of a gigabyte (0.25) greater than 0
    and no more than a machine can address; None for the machine's memory.
    Numpy numbers are numbers here: the value is an amount, used as a float
    (a bool is not)."""
    if value is None:
        return None
    kind = type(value)
    if isinstance(value, (np.integer, np.floating)):
        value = value.item()
        kind = type(value)
    if kind not in (int, float):
        # Named as the other argument checks name it (the type's C name).
        heap = kind.__flags__ & (1 << 9)
        name = (kind.__name__ if heap or kind.__module__ == "builtins"
                else f"{kind.__module__}.{kind.__name__}")
        raise TypeError("Argument 'max_memory_gb' has incorrect type (expected int or float, "
                        f"got {name})")
    if not value > 0:
        raise ValueError(f"max_memory_gb must be a number of gigabytes greater than 0 (a fraction "
                         f"such as 0.25 is allowed), found {value!r}")
    if value > _MOST_MEMORY_GB:
        raise ValueError(f"max_memory_gb={value!r} is more memory than any machine has: a 64-bit "
                         f"machine addresses at most {_MOST_MEMORY_GB:,} GB (2**34); give the "
                         "memory the build may use, or None for the machine's")
    return value


class _ServiceLock:
    """A re-entrant lock that a copy of the service holding it (copy,
    deepcopy, pickle) gets afresh: a lock itself cannot be copied, and a
    copy shares no waiting with its original."""

    __slots__ = ("_lock",)

    def __init__(self):
        self._lock = threading.RLock()

    def __enter__(self):
        return self._lock.__enter__()

    def __exit__(self, *exc):
        return self._lock.__exit__(*exc)

    def __reduce__(self):
        return type(self), ()

NOT_BUILT = "Coreset tree is not built. Call one of the build methods first."
NOT_BUILT_SAVE = ("Nothing to save: the coreset tree is not built yet. Call one of the build "
                  "methods first.")
_USAGES = ("training", "cleaning")
_STAGES = ("user", "original", "auto")
_READER_CHUNK_PARAMS = ("chunksize", "chunk_size", "batch_size")
TREES_DATA_VERSION = 1


def _read_as_decided(run):
    """`run(blocks)` of files read as `file_read` decided before the read
    (`blocks` false); where the check of the build refuses it beside a file
    parsed at once but not beside blocks (`ReadInBlocks`: what the file's
    first lines told, its later rows did not), before anything was built,
    once more with the files read in blocks."""
    try:
        return run(False)
    except ReadInBlocks:
        pass
    # What the first read held (its frames, in cycles with the error's
    # frames) is let go before the second.
    gc.collect()
    return run(True)


def _unmarked_draw_seed(trees_data):
    """The rule of the level draws (see `nimbrel.core.tree._level`) of trees
    saved before saves recorded it. Releases seeded the draws by the sampled
    positions and the weights' bytes, then a few by the positions alone,
    recording neither; of those few, the ones that record the form of a fit's
    rows ("sparse" in the model's preprocessing description, written by a fit
    in the "auto" stage) mark their fitted saves by it. Every other unmarked
    save is read as one of the earlier releases, which made all but a few:
    a later save without such a fit cannot be told from theirs."""
    info = trees_data.get("model_preprocessing_info")
    if isinstance(info, dict) and "sparse" in info:
        return SEED_BY_POSITIONS
    return SEED_BY_WEIGHTS


def _mixin_operation(mixin, name):
    """The function `name` of the mixin class `mixin`, imported on first use."""
    # The compiled mixins derive from this module's base class.
    from nimbrel.services.coreset_tree import _mixin  # noqa: PLC0415

    return getattr(getattr(_mixin, mixin), name)


class _Unlabelled:
    """Counts, as the stream passes, the rows whose target is missing (NaN,
    None, or an empty text, which the data manager made None): a tree keeps
    them in the store but leaves them out of its nodes."""

    def __init__(self):
        self.count = 0

    def count_in(self, datasets):
        for dataset in datasets:
            if dataset.y is not None:
                self.count += int(np.count_nonzero(missing_target(dataset.y)))
            yield dataset

    def warn(self, target_name):
        if not self.count:
            return
        target = "The target (y)" if target_name is None else f"The target column {target_name!r}"
        rows = "row" if self.count == 1 else "rows"
        user_warning(f"{target} has no value (NaN, None or empty text \"\") on {self.count} "
                     f"{rows} of this build: they are stored but left out of every coreset, so "
                     "no model, tuning data or cleaning sample uses them; drop them or fill in "
                     "their targets (an empty text meant as a label: give it a name) before "
                     "building to silence this warning")


class _RowCount:
    """Counts the rows of a stream of datasets as it passes (and collects
    their distinct labels into `labels`, a set, when given one), handing on
    shells of them: their row counts and sequence values alone, so that
    cutting the shells into chunks holds no rows of the data."""

    def __init__(self, labels=None):
        self.rows = 0
        self.labels = labels

    def shells(self, datasets):
        for dataset in datasets:
            dataset = Dataset(*dataset)
            n = n_rows(dataset)
            self.rows += n
            if self.labels is not None and dataset.y is not None:
                self.labels.update(present_labels(dataset.y))
            yield Dataset(X=np.empty((n, 0)), seq=dataset.seq)


def _rows_given(data):
    """The rows of an array, a frame or a list or tuple of them, or None when
    they cannot be counted before reading (a generator, say)."""
    if data is None:
        return None
    if isinstance(data, (list, tuple)):
        counts = [_rows_given(part) for part in data]
        return None if any(c is None for c in counts) else sum(counts)
    shape = getattr(data, "shape", None)
    if shape is not None and len(shape) >= 1:
        return int(shape[0])
    return None


class _FileRows:
    """An estimate of the rows a build from local files will read: the rows
    per byte of the files read whole so far (known once the first one is)
    times the bytes of all the files."""

    def __init__(self, manager, total_bytes):
        self.manager = manager
        self.total_bytes = total_bytes
        self.start = manager.local_files_read

    def __call__(self, rows):
        read_bytes, read_rows = (now - then for now, then in
                                 zip(self.manager.local_files_read, self.start))
        if read_bytes <= 0 or read_rows <= 0:
            return None
        return max(rows, round(read_rows * self.total_bytes / read_bytes))


def _with_build_sequence(datasets, manager):
    """`datasets` whose rows carry the sequence value of this build: arrays
    come without one (frames get it from the data manager)."""
    for ds in datasets:
        ds = Dataset(*ds)
        if ds.seq is None:
            ds = ds._replace(seq=manager.every_build_sequence(n_rows(ds)))
        yield ds


def _progress(datasets, verbose, total=None):
    """The stream as given; with `verbose`, a progress bar of the rows read on
    stderr (stdout stays the caller's). `total` is the number of rows when
    known, or a function of the rows read that estimates it (None while it
    cannot): with it the bar shows how much is left and when it will end."""
    if not verbose:
        yield from datasets
        return
    known = total if isinstance(total, int) else None
    with tqdm(file=sys.stderr, unit=" rows", desc="Building coreset tree",
              total=known) as bar:
        for dataset in datasets:
            bar.update(n_rows(dataset))
            if callable(total):
                estimate = total(bar.n)
                if estimate is not None and estimate != bar.total:
                    bar.total = estimate
                    bar.refresh()
            yield dataset
        if callable(total):
            # Every file is read: the rows counted are the total.
            bar.total = bar.n
            bar.refresh()


def _reconstruction_score(model, X, w):
    """Minus the weighted mean squared distance between the rows of `X` and
    their reconstruction by the PCA `model` (larger is better): the cost PCA
    itself minimises, finite for every finite input."""
    X = X.toarray() if sparse.issparse(X) else np.asarray(X)
    if X.shape[0] == 0:
        return 0.0
    residual = X - model.inverse_transform(model.transform(X))
    errors = np.einsum("ij,ij->i", residual, residual)
    w = None if w is None else np.asarray(w, dtype=np.float64)
    if w is None or not w.sum() > 0:
        return -float(errors.mean())
    return -float(np.average(errors, weights=w))


class CoresetTreeService(EncodedDataMixin, CoresetServiceBase):
    """Base of the services that build coreset trees.

    Parameters (keyword-only)
    -------------------------
    data_manager, data_params, working_directory, cache_dir
        As for every service.
    data_tuning_params
        Sampling candidates: one training tree per combination.
    n_instances, max_memory_gb, n_classes
        Hints for the default chunk and node sizes.
    optimized_for
        "training", "cleaning" or a list of both.
    chunk_size
        Rows per leaf: > 0 (the rest waits in a buffer for the next partial
        build), 0 one leaf per input item, -1 one leaf per build, None chosen
        from the first data and the memory.
    chunk_by
        Leaves end where this key changes: a column label, labels, a function
        of the frame, or "every_build".
    coreset_params
        Coreset parameters: one record or dict for every tree, or a dict of
        them by usage ("training", "cleaning").
    node_train_function, node_train_function_params, node_metadata_func
        Called for every leaf: a model trained on its coreset, its metadata.
    chunk_sample_ratio
        Share of each chunk kept as a uniform random sample (validation data).
    model_cls
        The model class `fit` trains when given no model.
    """

    _coreset_cls = None
    _coreset_params_cls = CoresetParams
    _data_tuning_params_cls = DataTuningParams
    model_cls = None
    data_manager_cls = DefaultDataManager
    _n_folds = 5

    def __init__(self, *, data_manager=None, data_params=None, data_tuning_params=None,
                 n_instances=None, max_memory_gb=None, n_classes=None,
                 optimized_for=TreeOptimizedFor.training, chunk_size=None, chunk_by=None,
                 coreset_params=None, working_directory=None, cache_dir=None,
                 node_train_function=None, node_train_function_params=None,
                 node_metadata_func=None, chunk_sample_ratio=None, model_cls=None):
        """Set up the service from keyword arguments, each optional: data_manager,
        data_params, data_tuning_params, n_instances, max_memory_gb, n_classes,
        optimized_for, chunk_size, chunk_by, coreset_params, working_directory,
        cache_dir, node_train_function, node_train_function_params,
        node_metadata_func, chunk_sample_ratio and model_cls. The class
        documentation says what each means."""
        max_memory_gb = _check_memory_gb(max_memory_gb)
        optimized_for = self._check_optimized_for(optimized_for)
        if isinstance(chunk_by, (list, tuple)) and not len(chunk_by):
            # No column to split by: every row would have the same empty key.
            raise ValueError("chunk_by must name at least one column, found an empty "
                             f"{type(chunk_by).__name__}")
        if isinstance(chunk_size, dict):
            raise ValueError("chunk_size must be an int >= -1 or None; "
                             "a chunk size per usage is not supported")
        if model_cls is not None:
            self.model_cls = model_cls
        if not hasattr(self, "user_set_model"):
            self.user_set_model = model_cls is not None
        if not hasattr(self, "build_w_estimation"):
            self.build_w_estimation = False
        if data_tuning_params is None:
            data_tuning_params = self._data_tuning_params_cls()
        elif isinstance(data_tuning_params, dict):
            data_tuning_params = self._data_tuning_params_cls(**data_tuning_params)
        elif not isinstance(data_tuning_params, DataTuningParams):
            # Its sampling candidates are read right below.
            raise TypeError("data_tuning_params must be a DataTuningParams or a dict, found "
                            f"{type(data_tuning_params).__name__}")
        usage_params = self._coreset_params_by_usage(coreset_params)
        training = usage_params["training"]
        if self.build_w_estimation:
            self._check_union_algorithm(getattr(training, "algorithm", None))
        # The builder checks chunk_size and chunk_sample_ratio: before the
        # service base makes its cache directory and data manager.
        self._builder = TreeBuilder(
            self, coreset_cls=self._coreset_cls, coreset_params=usage_params,
            sample_params=(data_tuning_params.create_sample_params()
                           if "training" in optimized_for else []),
            optimized_for=optimized_for, is_classification=bool(self._is_classification),
            is_supervised=bool(getattr(type(self), "_is_supervised", False)),
            chunk_size=chunk_size, n_instances=n_instances, max_memory_gb=max_memory_gb,
            n_classes=n_classes, chunk_sample_ratio=chunk_sample_ratio,
            rng=getattr(training, "random_state", None),
            node_metadata_func=node_metadata_func, node_train_function=node_train_function,
            node_train_function_params=node_train_function_params)
        super().__init__(data_manager=data_manager, data_params=data_params,
                         data_tuning_params=data_tuning_params, coreset_params=None,
                         working_directory=working_directory, cache_dir=cache_dir,
                         chunk_by=chunk_by)
        self.coreset_params = self.params["coreset_params"] = usage_params
        for name, value in (("n_instances", n_instances), ("max_memory_gb", max_memory_gb),
                            ("n_classes", n_classes), ("chunk_size", chunk_size),
                            ("chunk_sample_ratio", chunk_sample_ratio)):
            if value is not None:
                self.params[name] = value
        if isinstance(chunk_by, str) or (isinstance(chunk_by, list)
                                         and all(isinstance(c, str) for c in chunk_by)):
            self.params["chunk_by"] = chunk_by
        self.params["optimized_for"] = list(optimized_for)
        if self.build_w_estimation:
            self.params["build_w_estimation"] = True
        self.optimized_for = list(optimized_for)
        self.n_instances = n_instances
        self.max_memory_gb = max_memory_gb
        self.n_classes = n_classes
        self.chunk_size = chunk_size
        self.chunk_sample_ratio = chunk_sample_ratio
        self.node_train_function = node_train_function
        self.node_train_function_params = node_train_function_params
        self.node_metadata_func = node_metadata_func
        self.fit_params = {}
        self._pending_partial = False
        self._seen_cleaning = set()
        # Held while cleaning samples are chosen and marked seen, and while
        # a save reads the seen rows: calls from several threads then each
        # take rows no other call took.
        self._lock = _ServiceLock()
        self.preprocessing_info = None

    @staticmethod
    def _check_optimized_for(optimized_for):
        if isinstance(optimized_for, str):
            optimized_for = [optimized_for]
        try:
            values = [str(TreeOptimizedFor(v)) for v in optimized_for]
        except (TypeError, ValueError):
            raise ValueError(f"optimized_for must be {TreeOptimizedFor.training.value!r}, "
                             f"{TreeOptimizedFor.cleaning.value!r} or a list of them, "
                             f"found {optimized_for!r}") from None
        if not values:
            raise ValueError("optimized_for must name at least one usage")
        return list(dict.fromkeys(values))

    def _check_union_algorithm(self, algorithm):
        """With `build_w_estimation` every training node keeps its estimation
        state and an estimator unites those of a level: refused up front, with
        the coreset class's own text, for an algorithm whose states the class
        cannot unite, before any directory is made or any row is read."""
        if algorithm not in list(getattr(self._coreset_cls, "_possible_unions", None) or []):
            raise ValueError(f"union for {algorithm} does not exist yet")

    def _coreset_params_by_usage(self, coreset_params):
        cls = self._coreset_params_cls

        def record(value):
            if value is None:
                return cls()
            if isinstance(value, dict):
                return cls(**value)
            # Anything else would be found out only by the first build.
            if not isinstance(value, CoresetParams):
                raise TypeError("coreset_params must be a CoresetParams or a dict, found "
                                f"{type(value).__name__}")
            return _copy.deepcopy(value)

        if isinstance(coreset_params, dict) and coreset_params \
                and set(coreset_params) <= set(_USAGES):
            return {usage: record(coreset_params.get(usage)) for usage in _USAGES}
        return {usage: record(coreset_params) for usage in _USAGES}

    # ------------------------------------------------------------------
    # State
    # ------------------------------------------------------------------

    @property
    def trees(self):
        return self._builder.trees

    @property
    def _built(self):
        return self._builder.built

    @property
    def _index_monotone(self):
        return self._builder.index_monotone

    @property
    def rng(self):
        """The service's generator, seeded by the training coreset parameters'
        `random_state`: the random samples, the trees' draws and the refinement
        subsample all come from it, so a seeded service reproduces."""
        return self._builder.rng

    @property
    def save_all(self):
        return bool(getattr(self.data_manager.data_params, "save_all", False))

    def _holds_data(self):
        return bool(self._builder.built and self.trees)

    def _requires_tree(self):
        if not self._builder.built or not self.trees:
            raise ValueError(NOT_BUILT)

    def get_max_level(self):
        """The level number of the leaves (0 is the root level)."""
        self._requires_tree()
        return self.trees[0].get_max_level()

    def _tree_coreset_params(self, tree_idx):
        """The coreset keywords of tree `tree_idx`: those it was built with, or,
        before any build (a service made only to load a saved estimator), those
        the tree at that position will be built with."""
        if self.trees:
            usages = [tree.optimized_for for tree in self.trees]
        else:
            usages = ["training"] * (self._n_trees() - ("cleaning" in self.optimized_for))
            if "cleaning" in self.optimized_for:
                usages.append("cleaning")
        if isinstance(tree_idx, (bool, np.bool_)) or not isinstance(tree_idx, numbers.Integral):
            raise TypeError(f"tree_idx must be an int, found {type(tree_idx).__name__}")
        if not 0 <= tree_idx < len(usages):
            raise ValueError(f"tree_idx must lie in 0..{len(usages) - 1}, found {tree_idx}")
        if self.trees:
            return self.trees[tree_idx].coreset_params
        return self._builder._usage_params(usages[tree_idx])

    def _get_tree_heads(self):
        return {address: node.n_represents for address, node in self.trees[0].get_heads()}

    def _get_level_specific_n_samples_upper_bound(self, tree_idx, level):
        return self.trees[tree_idx]._level_n_samples_upper_bound(level)

    # The resampling and refinement operations live in `_mixin`, which imports
    # this module when it loads: they are reached on first use, and called
    # with this service, so they call one another through it.
    def _get_resampling_level(self, *args, **kwargs):
        return _mixin_operation("ResampleMixin", "_get_resampling_level")(self, *args, **kwargs)

    @staticmethod
    def _n_resampling_rounds(*args, **kwargs):
        return _mixin_operation("ResampleMixin", "_n_resampling_rounds")(*args, **kwargs)

    def _get_resample_nodes(self, *args, **kwargs):
        return _mixin_operation("ResampleMixin", "_get_resample_nodes")(self, *args, **kwargs)

    def _get_resample_training_data(self, *args, **kwargs):
        return _mixin_operation("ResampleMixin", "_get_resample_training_data")(
            self, *args, **kwargs)

    def _get_resample_iteration_data(self, *args, **kwargs):
        return _mixin_operation("ResampleMixin", "_get_resample_iteration_data")(
            self, *args, **kwargs)

    def _get_refinement_data(self, *args, **kwargs):
        return _mixin_operation("RefinementMixin", "_get_refinement_data")(self, *args, **kwargs)

    @staticmethod
    def _n_refinement_rounds(*args, **kwargs):
        return _mixin_operation("RefinementMixin", "_n_refinement_rounds")(*args, **kwargs)

    def _training_tree(self, tree_idx):
        """Tree `tree_idx`, which must be a training tree."""
        if isinstance(tree_idx, (bool, np.bool_)) or not isinstance(tree_idx, numbers.Integral):
            raise TypeError(f"tree_idx must be an int, found {type(tree_idx).__name__}")
        trees = self.trees
        training = [i for i, t in enumerate(trees) if t.optimized_for == "training"]
        if tree_idx not in training:
            raise ValueError(f"tree_idx {tree_idx} is not a tree optimized_for 'training': "
                             f"this service (optimized_for={self.optimized_for!r}) has the "
                             f"training trees {training}")
        return trees[tree_idx]

    def _usage_record(self, tree):
        return self.coreset_params[tree.optimized_for]

    def _class_weight(self, tree):
        if not self.is_classification:
            return None
        return getattr(self._usage_record(tree), "class_weight", None) or None

    # ------------------------------------------------------------------
    # Building: public entry points
    # ------------------------------------------------------------------

    @contextlib.contextmanager
    def _build_call(self, partial):
        """A build call. A full build of a built service is refused before the
        intake reads anything. The first build (a partial one included) is
        undone when it fails part way, so the service is left not built."""
        if not partial and self._builder.built:
            raise ValueError(ALREADY_BUILT)
        with (contextlib.nullcontext() if self._builder.built
              else first_build(self, self._builder)):
            self._pending_partial = partial
            yield

    def _read_chunk_rows(self):
        """The rows of a piece a read of the build's input asks for: those
        `file_read` decided for the files being read, else its chunks'."""
        rows = getattr(self, "_file_read_rows", None)
        if rows is not None:
            return rows
        chunk = self._builder.chunk_size
        return chunk if chunk is not None and chunk > 0 else _DEFAULT_READ_ROWS

    def _reader_kwargs(self, reader_f, reader_kwargs, reader_chunk_size_param_name):
        rk = dict(reader_kwargs or {})
        name = reader_chunk_size_param_name
        if name == "ignore":
            return rk
        if name is None:
            try:
                params = inspect.signature(reader_f).parameters
            except (TypeError, ValueError):
                params = {}
            name = next((p for p in _READER_CHUNK_PARAMS if p in params), None)
        if name is not None:
            rk[name] = self._read_chunk_rows()
        return rk

    def _array_build(self, partial, X, sample_weight, indices, props, y, seq, copy, n_jobs,
                     verbose):
        with self._build_call(partial), self._progress_of(_rows_given(X)):
            self._build(self._convert_build_params(X, y, indices, sample_weight, props),
                        copy=copy, sequence=seq, n_jobs=n_jobs, verbose=verbose, partial=partial)
        return self

    @documented
    def build(self, X, sample_weight=None, indices=None, props=None, *, y=None, seq=None,
              copy=False, n_jobs=None, verbose=1):
        """Build the trees from arrays (or lists of arrays in step)."""
        return self._array_build(False, X, sample_weight, indices, props, y, seq, copy, n_jobs,
                                 verbose)

    @documented
    def partial_build(self, X, sample_weight=None, indices=None, props=None, *, y=None,
                      seq=None, copy=False, n_jobs=None, verbose=1):
        """Add arrays to the trees (builds them when there are none)."""
        return self._array_build(True, X, sample_weight, indices, props, y, seq, copy, n_jobs,
                                 verbose)

    def _df_build(self, partial, datasets, target_datasets, seq, copy, n_jobs, verbose):
        with self._build_call(partial), self._progress_of(_rows_given(datasets)):
            self._build_from_df(datasets, target_datasets, copy=copy, seq=seq, n_jobs=n_jobs,
                                verbose=verbose, partial=partial)
        return self

    @documented
    def build_from_df(self, datasets, *, target_datasets=None, seq=None, copy=False,
                      n_jobs=None, verbose=1):
        """Build the trees from a frame or an iterable of frames."""
        return self._df_build(False, datasets, target_datasets, seq, copy, n_jobs, verbose)

    @documented
    def partial_build_from_df(self, datasets, *, target_datasets=None, seq=None, copy=False,
                              n_jobs=None, verbose=1):
        """Add frames to the trees."""
        return self._df_build(True, datasets, target_datasets, seq, copy, n_jobs, verbose)

    def _file_build(self, partial, file_path, target_file_path, reader_f, reader_kwargs,
                    reader_chunk_size_param_name, local_copy_dir, seq, n_jobs, verbose):
        file_path, target_file_path, local_copy_dir = file_build_paths(
            file_path, target_file_path, local_copy_dir)

        def build(blocks):
            with self._build_call(partial), \
                    self._whole_files_within_memory(file_path, reader_f, reader_kwargs, blocks):
                rk = self._reader_kwargs(reader_f, reader_kwargs, reader_chunk_size_param_name)
                with self._progress_of(self._file_rows(file_path, target_file_path, verbose)):
                    self._build_from_file(file_path, target_file_path, reader_f=reader_f,
                                          reader_kwargs=rk, local_copy_dir=local_copy_dir,
                                          seq=seq, n_jobs=n_jobs, verbose=verbose,
                                          partial=partial)
            return self

        # A pipe is copied first: its read is decided by the copy's bytes,
        # as a file's is, and a read again in blocks reads the copy.
        with self.data_manager.copied_pipes([file_path, target_file_path], reader_f):
            return _read_as_decided(build)

    @contextlib.contextmanager
    def _whole_files_within_memory(self, file_path, reader_f, reader_kwargs, blocks=False):
        """The files of `file_path` read as `file_read` decides, before they
        are read, for the build's memory: parsed at once only where that
        holds no more than the build counts for reading them and its chunks
        fit beside it (with `blocks`, the read again after `ReadInBlocks`,
        only where that holds no more than reading them in blocks), in
        pieces of the rows it decides. Every read of files for a build (the build, its insights)
        is read so."""
        manager = self.data_manager
        limit = self._builder.max_memory_gb
        about = None if limit is None else manager.files_about(file_path, reader_f,
                                                               reader_kwargs)
        labels = getattr(about, "labels", None) or ()
        read = file_read(limit, about, self._builder.chunk_size, blocks,
                         states=self._builder._estimation_states(),
                         features=manager.feature_kinds(labels).get)
        manager.whole_file_bytes = read.whole_bytes
        self._file_read_rows = read.rows
        # Under a limit nothing is read ahead of the first frame until the
        # build's check of its memory has passed (`reads_checked`).
        manager._held_reads = None if limit is None else []
        try:
            yield
        finally:
            manager.whole_file_bytes = None
            manager._held_reads = None
            self._file_read_rows = None

    def _file_rows(self, file_path, target_file_path, verbose):
        """The estimate of the rows a build from these files reads (None
        without a progress bar, or when some file is in a cloud store or
        there are target files)."""
        # Target files are read beside the feature files, whose rows they
        # repeat: their bytes would not stand for rows of their own.
        if not verbose or target_file_path is not None:
            return None
        size = self.data_manager.data_file_sizes(file_path)
        return _FileRows(self.data_manager, size) if size else None

    @contextlib.contextmanager
    def _progress_of(self, total):
        """The rows (or their estimate) the build's progress bar counts to."""
        self._progress_total = total
        try:
            yield
        finally:
            self._progress_total = None

    @documented
    def build_from_file(self, file_path, *, target_file_path=None, reader_f=pd.read_csv,
                        reader_kwargs=None, reader_chunk_size_param_name=None,
                        local_copy_dir=None, seq=None, n_jobs=None, verbose=1):
        """Build the trees from files (a path, a directory or several of them)."""
        return self._file_build(False, file_path, target_file_path, reader_f, reader_kwargs,
                                reader_chunk_size_param_name, local_copy_dir, seq, n_jobs,
                                verbose)

    @documented
    def partial_build_from_file(self, file_path, *, target_file_path=None, reader_f=pd.read_csv,
                                reader_kwargs=None, reader_chunk_size_param_name=None,
                                local_copy_dir=None, seq=None, n_jobs=None, verbose=1):
        """Add files to the trees."""
        return self._file_build(True, file_path, target_file_path, reader_f, reader_kwargs,
                                reader_chunk_size_param_name, local_copy_dir, seq, n_jobs,
                                verbose)

    def _databricks_build(self, partial, query, target_query, catalog, schema, http_path, seq,
                          local_copy_dir, n_jobs, verbose):
        with self._build_call(partial):
            self._build_from_databricks(query, target_query, catalog=catalog, schema=schema,
                                        http_path=http_path, local_copy_dir=local_copy_dir,
                                        seq=seq, n_jobs=n_jobs, verbose=verbose, partial=partial,
                                        chunk_size=self._read_chunk_rows())
        return self

    @documented
    def build_from_databricks(self, query, *, target_query=None, catalog=None, schema=None,
                              http_path=None, seq=None, local_copy_dir=None, n_jobs=None,
                              verbose=1):
        """Build the trees from the results of Databricks SQL queries."""
        return self._databricks_build(False, query, target_query, catalog, schema, http_path,
                                      seq, local_copy_dir, n_jobs, verbose)

    @documented
    def partial_build_from_databricks(self, query, *, target_query=None, catalog=None,
                                      schema=None, http_path=None, seq=None,
                                      local_copy_dir=None, n_jobs=None, verbose=1):
        """Add the results of Databricks SQL queries to the trees."""
        return self._databricks_build(True, query, target_query, catalog, schema, http_path,
                                      seq, local_copy_dir, n_jobs, verbose)

    def _dask_build(self, partial, df, target_df, client, chunk_size, n_jobs, verbose):
        from nimbrel.services.coreset_tree._dask import dask_engine  # noqa: PLC0415 - the dask extra

        if is_dask_array(df) and target_df is None and self.is_supervised:
            # As a build from arrays refuses it: an array holds no target column.
            name = "partial_build_from_dask" if partial else "build_from_dask"
            raise TypeError(f"{missing_target_message(name)}, y a 1-d Dask array chunked as "
                            "X's rows")
        engine = dask_engine(df, target_df, client)
        if is_dask_array(df):
            self.data_manager.check_array_width(int(df.shape[1]))
        return build_over_partitions(self, engine, partial=partial, chunk_size=chunk_size,
                                     n_jobs=n_jobs, verbose=verbose)

    @documented
    def build_from_dask(self, df, target_df=None, *, client=None, chunk_size=None, n_jobs=None,
                        verbose=1):
        """Build the trees from a Dask DataFrame, or from a 2-d Dask array and
        the 1-d Dask array of its targets, chunked as its rows: the workers
        of a Dask cluster read its partitions (an array's blocks of rows) and
        compute the leaves; this process receives the leaves' sampled rows
        and merges them up the trees. The trees equal those build_from_df
        makes of the partitions' frames in order (build, of an array's blocks
        in order)."""
        return self._dask_build(False, df, target_df, client, chunk_size, n_jobs, verbose)

    @documented
    def partial_build_from_dask(self, df, target_df=None, *, client=None, chunk_size=None,
                                n_jobs=None, verbose=1):
        """Add a Dask DataFrame or Dask array to the trees (builds them when
        there are none), its leaves computed on the workers."""
        return self._dask_build(True, df, target_df, client, chunk_size, n_jobs, verbose)

    def _spark_build(self, partial, df, chunk_size, n_jobs, verbose):
        from nimbrel.services.coreset_tree._spark import spark_engine  # noqa: PLC0415 - the spark extra

        return build_over_partitions(self, spark_engine(df), partial=partial,
                                     chunk_size=chunk_size, n_jobs=n_jobs, verbose=verbose)

    @documented
    def build_from_spark(self, df, *, chunk_size=None, n_jobs=None, verbose=1):
        """Build the trees from a Spark DataFrame: the executors read its
        partitions and compute the leaves; this process receives the leaves'
        sampled rows and merges them up the trees. The trees equal those
        build_from_df makes of the partitions' pandas frames in order."""
        return self._spark_build(False, df, chunk_size, n_jobs, verbose)

    @documented
    def partial_build_from_spark(self, df, *, chunk_size=None, n_jobs=None, verbose=1):
        """Add a Spark DataFrame to the trees (builds them when there are
        none), its leaves computed on the executors."""
        return self._spark_build(True, df, chunk_size, n_jobs, verbose)

    @documented
    def build_from_tensor(self, dataset, **kw):
        """Build the trees from a torch tensor (extra `torch`), as one frame."""
        with self._build_call(False):
            self._build_from_tensor(dataset, **kw)
        return self

    @documented
    def partial_build_from_tensor(self, dataset, **kw):
        """Add a torch tensor to the trees, as one frame."""
        with self._build_call(True):
            self._partial_build_from_tensor(dataset, **kw)
        return self

    # ------------------------------------------------------------------
    # Building: the trees
    # ------------------------------------------------------------------

    def _n_trees(self):
        n = len(self._builder.sample_params) if "training" in self.optimized_for else 0
        if "training" in self.optimized_for and n == 0:
            n = 1
        return n + ("cleaning" in self.optimized_for)

    def _resolve_n_jobs(self, n_jobs):
        """None: one thread per tree, at most one per CPU."""
        if n_jobs is None:
            n_jobs = max(1, min(cpu_count(), len(self.trees) or self._n_trees()))
        return n_jobs

    def _build_internal(self, datasets, **build_params):
        partial = build_params.get("partial", self._pending_partial)
        n_jobs = self._resolve_n_jobs(build_params.get("n_jobs"))
        verbose = build_params.get("verbose", 1)
        unlabelled = _Unlabelled()
        if self.is_supervised:
            datasets = unlabelled.count_in(datasets)
        stream = _progress(datasets, verbose, getattr(self, "_progress_total", None))
        chunk_by = build_params.get("chunk_by")
        if isinstance(chunk_by, str) and chunk_by == "every_build":
            stream = _with_build_sequence(stream, self.data_manager)
        # Read at every build: the data parameters say it, and may be changed.
        self._builder.save_all = self.save_all
        # Each tree's coreset runs on its own thread: together they use the
        # CPUs once, not once each (and never more threads than the caller's
        # limit allows).
        with parallel_limits(n_jobs):
            self._builder.build(stream, partial=partial, chunk_by=build_params.get("chunk_by"),
                                n_jobs=n_jobs, verbose=(verbose or 0) - 1)
        if self._builder.chunk_size is not None:
            self.params["chunk_size"] = self._builder.chunk_size
        self._after_build(unlabelled.count)

    def _after_build(self, unlabelled):
        """Refuse a build whose rows have no target, else warn of the
        `unlabelled` rows it kept without one."""
        if self.is_supervised and self.trees and not self._holds_labelled_rows():
            # Rows without a target are kept but never sampled: with no target
            # at all every coreset is empty, and only a fit would say so. The
            # error says it all; the warning about some rows would only repeat it.
            target = self.data_manager.data_params.target
            name = f" {target.name!r}" if target is not None else ""
            raise ValueError(f"No row built has a target: the target{name} is missing in every "
                             "row, so the coresets hold no rows; give the rows their target values")
        counter = _Unlabelled()
        counter.count = unlabelled
        counter.warn(self._target_column_name())

    def _holds_labelled_rows(self):
        """Whether a row with a target is among the rows the trees hold."""
        tree = self.trees[0]
        nodes = list(tree.tree[0]) + ([tree.buffer_node] if tree.buffer_node is not None else [])
        return any(len(n.preprocessed_indexes) for n in nodes)

    # ------------------------------------------------------------------
    # Insights: what a build of the same input would make
    # ------------------------------------------------------------------

    def _insights(self, datasets, chunk_by=None):
        """The sizes and the leaves a build of the stream `datasets` would
        make: its sizes resolved from the first dataset by the same rules, on
        a scratch builder of the same settings, and every row of every
        dataset cut into chunks as the build cuts them (also where the
        sequence value changes, with `chunk_by`), a dataset at a time."""
        stream = iter(datasets)
        if isinstance(chunk_by, str) and chunk_by == "every_build":
            stream = _with_build_sequence(stream, self.data_manager)
        first = next(stream, None)
        if first is None:
            raise ValueError("No data to compute insights from.")
        first = Dataset(*first)
        own = self._builder
        scratch = TreeBuilder(
            self, coreset_cls=own.coreset_cls, coreset_params=own.coreset_params,
            sample_params=own.sample_params, optimized_for=own.optimized_for,
            is_classification=own.is_classification, is_supervised=own.is_supervised,
            chunk_size=own.chunk_size, n_instances=own.n_instances,
            max_memory_gb=own.max_memory_gb, n_classes=own.n_classes)
        # The same refusal or warning of the encoding as the build's.
        scratch._check_encoding(first)
        scratch._make_trees(scratch._resolve_sizes(first))
        self.data_manager.reads_checked()
        chunk = scratch.chunk_size
        n_features = int(np.shape(first.X)[1])
        labels = set() if self.is_classification and self.n_classes is None else None
        count = _RowCount(labels)
        chunker = Chunker(chunk, by_seq=chunk_by is not None)
        chunks = chunker.chunks(count.shells(itertools.chain([first], stream)))
        del first
        # Rows short of a chunk at the end wait in the buffer, a coreset of
        # their own when no leaf was made (by sequence, they close a leaf).
        n_leaves = max(1, sum(1 for _ in chunks))
        out = {"n_instances": count.rows, "n_features": n_features,
               "n_features_expected": int(self.data_manager.n_features_expected)}
        if self.is_classification:
            out["n_classes"] = self.n_classes if labels is None else len(labels)
        out.update(chunk_size=int(chunk), coreset_size=int(scratch.trees[0].node_size),
                   n_leaves=int(n_leaves), n_levels=int(math.floor(math.log2(n_leaves))) + 1,
                   single_coreset=bool(chunk == -1 or n_leaves == 1))
        return out

    def _insights_from(self, make_stream):
        """Insights of the whole stream, read as a build reads it.

        A data manager learns its columns and encoding from the first data it
        sees, and numbers the rows it reads: the stream is read by a scratch
        in-memory manager holding a copy of what the service's own manager
        knows, so that asking for insights leaves the service as it was.
        """
        own = self.data_manager
        scratch = DataManagerMemory(
            working_directory=self.working_directory,
            data_params=_copy.deepcopy(own.data_params))
        scratch.data_params_internal = _copy.deepcopy(own.data_params_internal)
        # What the manager knows beside its parameters: that its columns are
        # fixed, and the file they came from.
        for name in ("_columns_seen", "_features_source", "_declared_features", "_text_values",
                     "_read_from_files", "_files_about", "_held_reads"):
            if hasattr(own, name):
                setattr(scratch, name, getattr(own, name))
        self.data_manager = scratch
        try:
            chunk_by = self._insights_chunk_by()
            return self._insights(make_stream(chunk_by), chunk_by)
        finally:
            self.data_manager = own

    def _insights_chunk_by(self):
        """The chunking mode a build call would resolve, on the scratch
        manager (which alone records a build's sequence value). Insights take
        no sequence value: all the rows of one "every_build" build share one,
        whatever it is, so a stand-in is given (written in the sequence
        column's date format when it has one), which also keeps the build's
        warning about a missing one from being given for insights."""
        seq_column = self.data_manager.data_params.seq_column or {}
        fmt = seq_column.get("datetime_format")
        return self._make_chunk_by_params(pd.Timestamp(2000, 1, 1).strftime(fmt) if fmt else 1)

    @documented
    def build_insights(self, X, *, y=None):
        """Sizes of the trees a build of `X` (every array of it) would make."""
        datasets = self._norm_datasets(self._convert_build_params(X, y, None, None, None))
        return self._insights_from(lambda chunk_by: self._preprocess_datasets(datasets))

    def _df_insights(self, datasets, target_datasets):
        frames = self._norm_dfs(datasets)
        targets = self._norm_dfs(target_datasets)
        stream = frames if targets is None else zip(frames, targets)
        return self._insights_from(lambda chunk_by: self._preprocess_df(stream, chunk_by=chunk_by))

    @documented
    def build_from_df_insights(self, datasets, *, target_datasets=None):
        """Sizes of the trees a build of the frames (every one of them) would make."""
        return self._df_insights(datasets, target_datasets)

    @documented
    def build_from_file_insights(self, file_paths, *, target_file_path=None,
                                 reader_f=pd.read_csv, reader_kwargs=None,
                                 reader_chunk_size_param_name=None):
        """Sizes of the trees a build of the files (every row of every file,
        read a chunk at a time as the build reads them) would make."""
        file_paths, target_file_path, _ = file_build_paths(file_paths, target_file_path)

        def insights(blocks):
            frames = targets = None
            try:
                with self._whole_files_within_memory(file_paths, reader_f, reader_kwargs,
                                                     blocks):
                    rk = self._reader_kwargs(reader_f, reader_kwargs,
                                             reader_chunk_size_param_name)
                    # In the build's order: a directory's files by name; read
                    # as the build reads them.
                    read_kw = {"reader_f": reader_f, "reader_kwargs": rk, "sort_by_name": True}
                    frames = self.data_manager.read_file(file_paths, **read_kw)
                    if target_file_path is not None:
                        targets = self.data_manager.read_file(target_file_path, **read_kw)
                return self._df_insights(frames, targets)
            finally:
                # The files are closed, and reading ahead stopped, also when
                # the count ends early on an error.
                for stream in (targets, frames):
                    close = getattr(stream, "close", None)
                    if close is not None:
                        close()

        with self.data_manager.copied_pipes([file_paths, target_file_path], reader_f):
            return _read_as_decided(insights)

    # ------------------------------------------------------------------
    # Coresets of a level
    # ------------------------------------------------------------------

    def _level_nodes(self, tree, level, seq_from=None, seq_to=None):
        nodes, addresses, _, buffer = tree.get_all_nodes_at_some_generalised_level(level)
        if seq_from is None and seq_to is None:
            return nodes + ([buffer] if buffer is not None else [])
        taken = tree.compute_seq_nodes(dict.fromkeys(addresses), [seq_from, seq_to])
        if buffer is not None and buffer.seq_from is not None:
            lo, hi = (tree._parse_seq_bound(b) for b in (seq_from, seq_to))
            if (hi is None or buffer.seq_from <= hi) and (lo is None or buffer.seq_to >= lo):
                taken.append(buffer)
        return taken

    def _stage_rows(self, ind, X, stage, sparse_threshold, as_df, with_index):
        """X of the stored rows `ind` in `stage`, and the encoded column names."""
        features_out = None
        if stage == "original":
            manager = self.data_manager
            if not manager._save_orig:
                raise ValueError("preprocessing_stage 'original' needs the original data: "
                                 "build with data_params save_orig=True")
            frame = manager.get_orig_by_index(ind, with_index=True)
            at, _ = align(ind, index_array(frame[manager.index_col].to_numpy()))
            X = frame.iloc[at][manager.features_cols].reset_index(drop=True)
            if not as_df:
                X = X.to_numpy(dtype=object)
        elif stage == "auto":
            X, features_out = self._encode(X, None, sparse_threshold=sparse_threshold,
                                           return_features=True)
            if as_df:
                # Sparse rows stay sparse as a frame: columns of their nonzeros
                # alone, which scikit-learn takes as a sparse matrix.
                X = pd.DataFrame.sparse.from_spmatrix(X, columns=features_out) \
                    if sparse.issparse(X) else pd.DataFrame(X, columns=features_out)
        elif stage == "user":
            if as_df:
                X = self._set_df_dtypes(X)
        else:
            raise ValueError(f"preprocessing_stage must be one of {list(_STAGES)}, found {stage!r}")
        if with_index:
            index_col = self.data_manager.index_col
            if isinstance(X, pd.DataFrame):
                X = X.copy()
                X.insert(0, index_col, self.data_manager.given_index(ind))
            elif sparse.issparse(X):
                X = sparse.hstack([sparse.csr_matrix(ind.reshape(-1, 1)), X], format="csr")
            else:
                X = np.column_stack([ind, X])
        return X, features_out

    def _get_tree_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                          preprocessing_stage="user", sparse_threshold=SPARSE_THRESHOLD, as_df=False,
                          with_index=False, inverse_class_weight=True,
                          return_preprocessing=False):
        tree = self._training_tree(tree_idx)
        nodes = self._level_nodes(tree, level, seq_from, seq_to)
        ind, w, n_represents = sample_of(tree, nodes)
        kept, X, y, props = fetch(self.data_manager, ind)
        ind, w = ind[kept], w[kept]
        class_weight = self._class_weight(tree)
        if inverse_class_weight and class_weight and y is not None:
            w = w / class_weight_factors(y, class_weight)
        X, features_out = self._stage_rows(ind, X, preprocessing_stage, sparse_threshold,
                                           as_df, with_index)
        result = {"ind": self.data_manager.given_index(ind), "X": X, "y": y, "w": w,
                  "n_represents": n_represents,
                  "features_out": features_out, "props": props}
        if return_preprocessing:
            result["preprocessing"] = self._current_preprocessing()
        return result

    @documented
    def get_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                    preprocessing_stage="user", sparse_threshold=SPARSE_THRESHOLD, as_df=False,
                    with_index=False, save_path=None):
        """The coreset of a level of a training tree: {"ind", "X", "y", "w",
        "n_represents", "features_out", "props"}; written to `save_path` too
        when given."""
        self._requires_tree()
        save_path = self._coreset_save_path(save_path)
        data = self._get_tree_coreset(tree_idx=tree_idx, level=level, seq_from=seq_from,
                                      seq_to=seq_to, preprocessing_stage=preprocessing_stage,
                                      sparse_threshold=sparse_threshold, as_df=as_df,
                                      with_index=with_index)
        if save_path:
            self._save_coreset(save_path, tree_idx=tree_idx, level=level,
                               preprocessing_stage=preprocessing_stage, with_index=with_index,
                               coreset_data=data if as_df else None, seq_from=seq_from,
                               seq_to=seq_to)
        return data

    def _coreset_save_path(self, save_path):
        """`save_path` of get_coreset as the text it is written to (bytes as
        Python's file calls take them), checked before the coreset is read: a
        local path no file can have would otherwise fail only at the write."""
        if save_path is None:
            return None
        save_path = path_arg("`save_path`", save_path, encodable=False)
        if self.storage_manager.is_local(save_path):
            refuse_unencodable_path("`save_path`", save_path)
        return save_path

    def _save_coreset(self, save_path, tree_idx=0, level=0, preprocessing_stage="user",
                      with_index=False, coreset_data=None, seq_from=None, seq_to=None,
                      inverse_class_weight=True):
        """Write a coreset as a table of its features, "y" and "w": CSV, or
        parquet for a ".parquet" path. `coreset_data` (as frames) is written as
        given, else the coreset is read anew with the same selection."""
        if coreset_data is None:
            coreset_data = self._get_tree_coreset(
                tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
                preprocessing_stage=preprocessing_stage, as_df=True, with_index=with_index,
                inverse_class_weight=inverse_class_weight)
        X = coreset_data["X"]
        # A copy: the caller's data stays as handed over.
        if isinstance(X, pd.DataFrame) and any(isinstance(t, pd.SparseDtype) for t in X.dtypes):
            # The table holds every entry: sparse columns are written dense,
            # made as one frame (a column at a time would fragment it).
            frame = pd.DataFrame(dict(enumerate(
                X[c].sparse.to_dense() if isinstance(t, pd.SparseDtype) else X[c]
                for c, t in zip(X.columns, X.dtypes, strict=True))))
            frame.columns = X.columns
        else:
            frame = X.copy() if isinstance(X, pd.DataFrame) else pd.DataFrame(
                X.toarray() if sparse.issparse(X) else np.asarray(X))
        frame = frame.reset_index(drop=True)
        if coreset_data.get("y") is not None:
            frame["y"] = np.asarray(coreset_data["y"])
        frame["w"] = np.asarray(coreset_data["w"])
        buffer = io.BytesIO()
        if str(save_path).endswith(".parquet"):
            frame.columns = [str(c) for c in frame.columns]
            frame.to_parquet(buffer, index=False)
        else:
            frame.to_csv(buffer, index=False)
        save_path = str(save_path)
        if self.storage_manager.is_local(save_path):
            # A link planted at the path is replaced, never written through.
            self.storage_manager._backend(save_path).dump_bytes(buffer.getvalue(), save_path,
                                                                follow_links=False)
        else:
            self.storage_manager.dump_bytes(buffer.getvalue(), save_path)

    def _get_coreset_internal(self, *, purpose, tree_idx=0, level=0, seq_from=None, seq_to=None,
                              inverse_class_weight=True, **_):
        if purpose != "fit":
            raise ValueError(f"purpose must be 'fit', found {purpose!r}")
        # Rounds trained after the first (resampling) weigh their rows as it did.
        self._fit_inverse_class_weight = bool(inverse_class_weight)
        data = self._get_tree_coreset(tree_idx=tree_idx, level=level, seq_from=seq_from,
                                      seq_to=seq_to, preprocessing_stage="user",
                                      inverse_class_weight=bool(inverse_class_weight))
        out = {key: data[key] for key in ("ind", "X", "y", "w")}
        if out["y"] is not None:
            # A target with gaps is stored coded and read back as objects: the
            # model trains on labels of their own kind and predicts in it.
            out["y"] = labels_of_their_kind(out["y"])
        return out

    # ------------------------------------------------------------------
    # Models
    # ------------------------------------------------------------------

    def _print_model_warning(self, model, model_type="Regressor"):
        if model is None:
            return
        if isinstance(model, type):
            classifier = issubclass(model, ClassifierMixin)
            regressor = issubclass(model, RegressorMixin)
        else:
            try:
                classifier, regressor = is_classifier(model), is_regressor(model)
            except AttributeError:
                # Not a scikit-learn estimator: later scikit-learn releases refuse to
                # tell instead of answering no; its declared type is all there is.
                kind = getattr(model, "_estimator_type", None)
                classifier, regressor = kind == "classifier", kind == "regressor"
        name = model.__name__ if isinstance(model, type) else type(model).__name__
        if model_type == "Classifier" and regressor:
            user_warning(f"{name} is a regressor, but this service trains classifiers")
        elif model_type == "Regressor" and classifier:
            user_warning(f"{name} is a classifier, but this service trains regressors")

    def fit(self, tree_idx=0, level=0, seq_from=None, seq_to=None, model=None,
            preprocessing_stage="auto", sparse_threshold=SPARSE_THRESHOLD, model_fit_params=None,
            refine=False, resample=False, training_nodes_levels_indexes=None, **model_params):
        """Train a model on the coreset of a level of a training tree, keep it
        on the service (for `predict`) and return it.

        tree_idx : the training tree (one per combination of the tuning
            parameters; 0 by default).
        level : the tree level whose coreset trains the model; 0, the head,
            stands for all the data built.
        seq_from, seq_to : only the nodes whose sequence values lie in this
            range (with `data_params` "seq_column").
        model : a model instance to train; by default a new `model_cls`,
            constructed with `model_params` (any further keyword, say
            `C=0.5`, `n_clusters=5` or `n_components=3`).
        preprocessing_stage : "auto" (categorical features one-hot encoded,
            missing values filled), "user" or "original" (the rows as given;
            needs `data_params` "save_orig").
        sparse_threshold : below this density the encoded features are a
            sparse matrix.
        model_fit_params : further keywords of the model's `fit`.
        resample : train further rounds on fresh draws from the node
            coresets and keep the one that scores best on the random samples
            kept beside the leaves (`chunk_sample_ratio`; without them the
            first round is kept, with a warning). Any service.
        refine : after training, refine the model's leaf values on those
            random samples; needs `chunk_sample_ratio` above 0. Only the
            decision-tree service refines: scikit-learn decision trees and
            forests and LightGBM models (other models are kept as trained,
            with a warning); the other services refuse it.
        training_nodes_levels_indexes : the nodes (level, index) whose random
            samples resampling and refinement read, instead of every leaf.

        The coreset rows train with their weights as `sample_weight`. Class
        weights given in `coreset_params` stay in those weights, unless the
        model weights classes itself (a `class_weight` on the model or among
        `model_params`): then they are divided out.
        """
        self._requires_tree()
        tree = self._training_tree(tree_idx)
        sparse_threshold = float(sparse_threshold)
        # Refused before anything is trained.
        if (resample or refine) and training_nodes_levels_indexes is not None and \
                not len(training_nodes_levels_indexes):
            raise ValueError("training_nodes_levels_indexes names no node: give the (level, "
                             "position) of at least one node, or leave it None")
        if resample:
            self._check_resample(tree)
        if refine and type(self)._refine_model is CoresetTreeService._refine_model:
            # A service that cannot refine says so now, not after training.
            self._refine_model(model, None, None, None, 0)
        if refine and not self.chunk_sample_ratio:
            raise ValueError("fit(refine=True) refines on the random samples the build keeps of "
                             "every chunk, and this service keeps none: build it with "
                             f"chunk_sample_ratio above 0 (found {self.chunk_sample_ratio!r})")
        self.fit_params = {"level": level, "refine": refine, "resample": resample}
        if training_nodes_levels_indexes is not None:
            self.fit_params["training_nodes_levels_indexes"] = training_nodes_levels_indexes
        if self.is_supervised and (model is not None or self.user_set_model):
            self._print_model_warning(model if model is not None else self.model_cls,
                                      "Classifier" if self.is_classification else "Regressor")
        params = {"level": level, "seq_from": seq_from, "seq_to": seq_to,
                  "preprocessing_stage": preprocessing_stage}
        with stage_hint(preprocessing_stage):
            self._fit(tree_idx, model, model_params or None, self._usage_record(tree),
                      sparse_threshold, model_fit_params, level=level, seq_from=seq_from,
                      seq_to=seq_to, preprocessing_stage=preprocessing_stage)
            kept_round_data = None
            if resample:
                kept_round_data = self._fit_resampled(tree_idx, level, params, sparse_threshold,
                                                      model_fit_params)
            if refine:
                self._fit_refined(tree_idx, level, params, sparse_threshold, kept_round_data)
        return self.model

    def _check_resample(self, tree):
        """Refuse resampling that cannot run, before a model is trained."""
        if not self._index_monotone:
            raise ValueError("fit(resample=True) needs the rows' indexes to increase in the "
                             "order the rows were built: this service was built with "
                             "indexes out of order")
        # A coreset class that cannot draw several rounds at once refuses a
        # (rounds, size) request with its own message: ask one node now, with
        # no draw and a throwaway generator, so the node's stream and sample
        # are left as they were.
        nodes = [n for level in tree.tree for n in level]
        if tree.buffer_node is not None:
            nodes.append(tree.buffer_node)
        node = next((n for n in nodes if not n.is_empty()), None)
        if node is None:
            return
        coreset = node.coreset
        had_info = hasattr(coreset, "sample_info_")
        info = getattr(coreset, "sample_info_", None)
        try:
            coreset.sample(coreset_size=(self._n_resampling_rounds() - 1, 0),
                           random_state=np.random.default_rng(0))
        finally:
            if had_info:
                coreset.sample_info_ = info

    def _score(self, model, data):
        """`model`'s score on (X, y, w), weighted where its `score` takes weights.

        A PCA model is scored by how well it rebuilds the rows instead: its
        own score is the log-likelihood of a Gaussian, which does not exist
        when the covariance is singular (one-hot encoded categories, columns
        that depend on one another, fewer rows than columns), and the rounds
        of one fit must all be scored the same way."""
        X, y, w = data
        if isinstance(model, PCA):
            return _reconstruction_score(model, X, w)
        try:
            weighted = "sample_weight" in inspect.signature(model.score).parameters
        except (TypeError, ValueError):
            weighted = False
        return model.score(X, y, sample_weight=w) if weighted else model.score(X, y)

    def _fit_resampled(self, tree_idx, level, params, sparse_threshold, model_fit_params):
        """Rounds 2.. of a fit with resampling, each on its own draws; the round
        that scores best on the leaves' random samples is kept (the first on a
        tie, or when no random samples were kept). Returns the kept round's
        training data, or None for the first round."""
        if not self.chunk_sample_ratio:
            user_warning("fit(resample=True) picks the best round on the random samples "
                         "kept of every chunk, and this service keeps none "
                         "(chunk_sample_ratio): the first round is kept")
            return None
        n_rounds = self._n_resampling_rounds()
        first = self.model
        info = self.preprocessing_info
        # Every round trains, and is scored, on rows in the form the first
        # was trained on, which predict gives the kept round: each set of
        # rows would otherwise take the form of its own density.
        X, y, w = self._get_refinement_data(tree_idx, first, params, info, sparse_threshold)
        selection = (self._in_trained_form(X, info, first), y, w)
        data = self._get_resample_training_data(tree_idx, n_rounds, level, first, params, info,
                                                sparse_threshold)
        tree = self.trees[tree_idx]
        divided = getattr(self, "_fit_inverse_class_weight", True)
        class_weight = self._class_weight(tree) if divided else None
        best, best_score, best_data = first, self._score(first, selection), None
        for iteration in range(n_rounds - 1):
            X, y, w = self._get_resample_iteration_data(data, iteration)
            if X.shape[0] == 0:
                continue
            X = self._in_trained_form(X, info, first)
            if class_weight and y is not None:
                w = w / class_weight_factors(y, class_weight)
            model = self._fit_internal(X, y, w, model=clone(first), params=params,
                                       preprocessing_info=info,
                                       sparse_threshold=sparse_threshold,
                                       model_fit_params=model_fit_params)
            score = self._score(model, selection)
            if score > best_score:
                best, best_score, best_data = model, score, (X, y, w)
        self._fit_after(best, params, preprocessing_info=info)
        return best_data

    def _fit_refined(self, tree_idx, level, params, sparse_threshold, train_data):
        """Refine the fitted model's leaves on the leaves' random samples."""
        tree = self.trees[tree_idx]
        nodes = self._level_nodes(tree, level)
        rounds = self._n_refinement_rounds(
            int(self._get_level_specific_n_samples_upper_bound(tree_idx, level)),
            int(sum(n.n_represents_total for n in nodes)))
        info = self.preprocessing_info
        X, y, w = self._get_refinement_data(tree_idx, self.model, params, info, sparse_threshold)
        X = self._in_trained_form(X, info)
        self._refine_context = {"tree_idx": tree_idx, "params": params,
                                "sparse_threshold": sparse_threshold, "data": train_data}
        try:
            refined = self._refine_model(self.model, X, y, w, rounds)
        finally:
            self._refine_context = None
        if refined is not None:
            self._fit_after(refined, params, preprocessing_info=info)

    def _refine_training_data(self):
        """(X, y, w) the model being refined was trained on, encoded; None
        outside a refinement. A model refit during refinement (a booster whose
        iterations are refined as they grow) trains on these rows again."""
        context = getattr(self, "_refine_context", None)
        if not context:
            return None
        if context["data"] is None:
            params = context["params"]
            coreset = self._get_coreset_internal(
                purpose="fit", tree_idx=context["tree_idx"], level=params["level"],
                seq_from=params["seq_from"], seq_to=params["seq_to"],
                inverse_class_weight=getattr(self, "_fit_inverse_class_weight", True))
            encoded = self._prepare_encoded_data(
                coreset["X"], coreset.get("y"), weights=coreset["w"], params=params,
                model=self.model, preprocessing_params=self.preprocessing_info,
                sparse_threshold=context["sparse_threshold"])
            X, y, w = encoded["data"][1:]
            context["data"] = (self._in_trained_form(X, self.preprocessing_info), y, w)
        return context["data"]

    def predict(self, X, preprocessing_stage=None):
        """Predictions of the model `fit` trained for the rows `X`, given as the
        data was (a frame with the feature columns, or an array of the features
        in order), encoded the way the training rows were. `preprocessing_stage`
        defaults to the fit's. Of a Spark DataFrame, a column the executors
        compute: `df.withColumn("p", service.predict(df))`.

        The PCA service's model (WPCA) predicts nothing: there this raises
        AttributeError; transform rows with the model instead,
        `service.model.transform(X)` (the model `fit` returned)."""
        self._requires_model("predict")
        return self._in_batches(self._predict, X, preprocessing_stage)

    def predict_proba(self, X, preprocessing_stage=None):
        """Class probabilities of the fitted classifier for the rows `X`, given
        as for `predict`; columns in the order of the model's `classes_`.
        `preprocessing_stage` defaults to the fit's."""
        self._requires_model("predict_proba")
        return self._in_batches(self._predict_proba, X, preprocessing_stage)

    def _in_batches(self, method, X, preprocessing_stage):
        """`method` (`_predict`, `_predict_proba`) of the rows `X` encoded; in
        batches of rows where their encoding would take more than one
        batch's share of the memory the service may use (`max_memory_gb`,
        else the machine's): a predict of millions of rows would otherwise
        hold all their encoded rows at once. A one-hot block the model takes
        sparse costs a batch its entries, not its categories
        (`RowsScorer.rows_within`)."""
        scorer = self._scorer(preprocessing_stage)
        scorer.batch_rows = scorer.rows_within(self.max_memory_gb)
        if is_dask_collection(X):
            # Scored where the partitions are, lazily.
            return scored_partitions(X, scorer, method.__name__.lstrip("_"))
        if is_dask_array(X):
            return scored_blocks(X, scorer, method.__name__.lstrip("_"))
        if is_spark_frame(X):
            # A column, scored by the executors where it is used.
            return scored_column(X, scorer, method.__name__.lstrip("_"))
        return scorer.score(X, method)

    def _refine_model(self, model, X, y, w, rounds):
        raise NotImplementedError(f"{type(self).__name__} does not refine models")

    # ------------------------------------------------------------------
    # Cleaning samples
    # ------------------------------------------------------------------

    def _get_cleaning_samples(self, size=None, class_size=None, ignore_indices=None,
                              select_from_indices=None, select_from_function=None,
                              ignore_seen_samples=True):
        # Choosing the rows and marking them seen is one step: two calls
        # between them would both take the rows neither had marked yet.
        with self._lock:
            return cleaning_samples(self, size=size, class_size=class_size,
                                    ignore_indices=ignore_indices,
                                    select_from_indices=select_from_indices,
                                    select_from_function=select_from_function,
                                    ignore_seen_samples=ignore_seen_samples)

    @documented
    def get_cleaning_samples(self, size=None, ignore_indices=None, select_from_indices=None,
                             select_from_function=None, ignore_seen_samples=True):
        """The rows most worth a look, by importance: {"idx", "X", "y", "importance"}."""
        self._requires_tree()
        return self._get_cleaning_samples(size=size, class_size=None,
                                          ignore_indices=ignore_indices,
                                          select_from_indices=select_from_indices,
                                          select_from_function=select_from_function,
                                          ignore_seen_samples=ignore_seen_samples)

    # ------------------------------------------------------------------
    # Hyper-parameter tuning data
    # ------------------------------------------------------------------

    def _get_hyperparameter_tuning_data(self, tree_idx=0, level=None,
                                        validation_method="cross validation",
                                        preprocessing_stage="user", sparse_threshold=SPARSE_THRESHOLD,
                                        validation_size=0.2, seq_train_from=None,
                                        seq_train_to=None, seq_validate_from=None,
                                        seq_validate_to=None, inverse_class_weight=True,
                                        as_df=True):
        return tuning_data(self, tree_idx=tree_idx, level=level,
                           validation_method=validation_method,
                           preprocessing_stage=preprocessing_stage,
                           sparse_threshold=sparse_threshold, validation_size=validation_size,
                           seq_train_from=seq_train_from, seq_train_to=seq_train_to,
                           seq_validate_from=seq_validate_from, seq_validate_to=seq_validate_to,
                           inverse_class_weight=inverse_class_weight, as_df=as_df)

    @documented
    def get_hyperparameter_tuning_data(self, tree_idx=0, level=None,
                                       validation_method="cross validation",
                                       preprocessing_stage="user", sparse_threshold=SPARSE_THRESHOLD,
                                       validation_size=0.2, seq_train_from=None,
                                       seq_train_to=None, seq_validate_from=None,
                                       seq_validate_to=None, as_df=True):
        """Training rows of every fold, then validation rows of every fold, with
        the `FoldIterator` that splits them ({"ind", "X", "y", "w", "splitter",
        "model_params"}).

        The stage: "user" (the default) gives the features as the service
        reads them, categories as codes and gaps as NaN, for a model that
        takes those (XGBoost, LightGBM); a scikit-learn search needs "auto",
        the features `fit` trains on (categorical features one-hot encoded,
        gaps filled).

        The size: the folds split the nodes of one level (`level`, by default
        the deepest with a node per fold: the leaves), and each fold trains on
        the coreset rows of the nodes outside it. With cross validation over
        k folds (5) every node's coreset rows come k - 1 times, and every
        node's validation rows (its random samples, else its coreset rows)
        once: the rows follow the coreset rows of that level, not the rows
        built, and can outnumber them where the leaves' coresets are large; a
        higher level gives fewer."""
        self._requires_tree()
        return self._get_hyperparameter_tuning_data(
            tree_idx=tree_idx, level=level, validation_method=validation_method,
            preprocessing_stage=preprocessing_stage, sparse_threshold=float(sparse_threshold),
            validation_size=float(validation_size), seq_train_from=seq_train_from,
            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
            seq_validate_to=seq_validate_to, inverse_class_weight=True, as_df=as_df)

    # ------------------------------------------------------------------
    # Saving and loading
    # ------------------------------------------------------------------

    def _trees_data(self):
        state = self._builder.to_state()
        with self._lock:
            seen = sorted(int(i) if isinstance(i, (int, np.integer)) else i
                          for i in self._seen_cleaning)
        state.update(
            trees_data_version=TREES_DATA_VERSION,
            seen_cleaning_samples=seen,
            model_preprocessing_info=self._preprocessing_info_to_json(self.preprocessing_info),
            fit_preprocessing_stage=(self.preprocessing_info or {}).get("stage"),
        )
        return state

    def save(self, dir_path=None, name=None, override=False):
        """Save the service into a new directory inside `dir_path` (the working
        directory by default) and return its path, which `load` takes. The
        directory is named `name` (the class name in lower case by default) and
        the UTC time of the save; with `override`, `name` alone, replacing an
        earlier save of that name once the new one is complete."""
        # Before anything is written: an unbuilt service has no stored rows
        # (its data file does not exist yet), and a failed save must leave no
        # directory behind.
        if not self._builder.built:
            raise ValueError(NOT_BUILT_SAVE)
        self.data_manager.commit()
        service_params = {"tree_params": self._builder.tree_params(),
                          "trees_data": self._trees_data()}
        return self._save(dir_path, name, override, service_params=service_params, is_tree=True)

    def _post_load(self, load_dir):
        # Only the saved parameters are read, never `load_dir`: a cloud save
        # restores the same way.
        service_params = self.service_params or {}
        data = service_params.get("trees_data")
        if data and data.get("trees"):
            self._builder.set_state(data, sample_params=service_params.get("tree_params"),
                                    unmarked_draw_seed=_unmarked_draw_seed(data))
            # The nodes' estimation states score rows as this service encodes
            # them: a state of another width is refused with the save.
            check_state_widths(self._builder.trees,
                               RowReader(self.data_manager.reading_record()).encoded_width)
        if data:
            self._seen_cleaning = set(data.get("seen_cleaning_samples") or [])
            self.preprocessing_info = self._preprocessing_info_from_json(
                data.get("model_preprocessing_info"))

