"""A tree service's build over the partitions an engine holds (see
`_partitions` for what runs where the data is).

`build_over_partitions` is the whole build as the process that holds the
trees runs it; an engine (`_dask.DaskEngine`) is only how partitions reach
the functions of `_partitions` and their results come back:

- `check_versions()`: refuse workers of another nimbrel, before any leaf.
- `worker_memory()` (where the engine knows it): {worker: the bytes it may
  use, or None}; the chunks are sized for the least (`worker_memory_gb`).
- `n_partitions`; `dtypes` (where the engine knows them): {label: dtype} of
  the input's columns, None for a series; `map(name, function, args, parts,
  columns=None)`: the results of `function(frame, target, part_no, *args)`
  over the partitions `parts`, in their order, their frames of only
  `columns` where given; `partition(p)`: the frames of partition `p`, here.
- `leaves(...)`: the leaves of the partitions and of the chunks that span
  them, and the rows left short of a chunk, as they are computed (or all
  computed before the first is given, with `all_first`); where the engine
  `computes_merges`, also the merges of leaves that no one task computes
  (`merges_apart`), so that this process only adds nodes to the trees.
- `read_ahead(parts)` and `release()` (where the engine has them): start
  reading the first of `parts` where their leaves will be computed, kept
  for `partition` and the leaves; let go of what is kept, once the build
  has ended or failed.
- `read_first(p)` (where the engine has it): start bringing partition `p`
  here for `partition`, while the rows are counted.
- `summaries(reader, count_text, parts)` (where the engine has it): the
  `PartitionSummary` of each of `parts` as the engine counts them without
  reading the partitions' frames, or None where it cannot.

The build reads like a local build of the partitions' frames in order
(`build_from_df` of them): the same first data, sizes, categories, chunks,
leaves and draws, so that the same seed gives the same trees on any number of
workers and in one process.
"""

import copy
import math
import sys
import warnings
from collections import Counter

import numpy as np
import pandas as pd
from tqdm import tqdm

from nimbrel._data_checks import check_label_kinds, label_kinds, two_dimensional_message
from nimbrel.common import parallel_limits
from nimbrel.core.tree import n_rows
from nimbrel.core.tree._chunks import take_rows
from nimbrel.data.text_values import TEXT_VALUES_ATTR, TextValues
from nimbrel.services.coreset_tree._partitions import (
    PartitionReader,
    chunk_spans,
    merges_apart,
    partition_categories,
    partition_cuts,
    read_columns,
    summarize_partition,
)

__all__ = ["build_over_partitions", "give_warnings", "row_blocks", "scored_blocks",
           "scored_partitions", "unknown_sizes", "worker_memory_gb"]


def _scoring_copy(scorer, method):
    """`scorer` of the model's `method`, for the workers: what they score
    with is this model and this reading, as they are now (a later fit or
    build of the service does not reach them)."""
    scorer = copy.copy(scorer)
    scorer.method = method
    scorer.model = copy.deepcopy(scorer.model)
    scorer.dpi = copy.deepcopy(scorer.dpi)
    return scorer


def scored_partitions(df, scorer, method):
    """The model's `method` ("predict", "predict_proba") of the rows of the
    Dask DataFrame `df`, partition by partition where they are, lazily (see
    `RowsScorer`): a Dask Series of predictions, or a Dask DataFrame of one
    column per class, indexed as the rows."""
    scorer = _scoring_copy(scorer, method)
    if method == "predict_proba":
        meta = pd.DataFrame({c: pd.Series(dtype=np.float64) for c in scorer.columns()})
    else:
        meta = pd.Series(dtype=scorer.prediction_dtype(), name=method)
    return df.map_partitions(scorer, meta=meta)


def unknown_sizes(sizes):
    """Whether the chunk sizes `sizes` of a Dask array hold one not measured
    (nan)."""
    return any(size != size for size in sizes)


def row_blocks(X):
    """The 2-d Dask array `X` of rows and features in blocks of whole rows
    (its columns in one chunk), refused where it is not that."""
    if X.ndim != 2:
        raise ValueError(two_dimensional_message(X.shape))
    if unknown_sizes(X.chunks[1]):
        raise ValueError("X's columns are of unknown number (its chunks hold nan): measure them "
                         "with X.compute_chunk_sizes() first")
    return X.rechunk({1: -1})


def scored_blocks(X, scorer, method):
    """The model's `method` ("predict", "predict_proba") of the rows of the
    2-d Dask array `X`, block of rows by block of rows where they are,
    lazily (see `RowsScorer`): a Dask array of predictions, or of one column
    per class, chunked as X's rows."""
    X = row_blocks(X)
    scorer = _scoring_copy(scorer, method)
    if method == "predict_proba":
        n = len(scorer.columns())
        return X.map_blocks(scorer, chunks=(X.chunks[0], (n,)), dtype=np.float64,
                            meta=np.empty((0, 0), dtype=np.float64))
    dtype = scorer.prediction_dtype()
    return X.map_blocks(scorer, drop_axis=1, dtype=dtype, meta=np.empty((0,), dtype=dtype))


def give_warnings(caught):
    """Give here the warnings (category, text) met on the workers, each once."""
    seen = set()
    for category, text in caught:
        if (category, text) not in seen:
            seen.add((category, text))
            warnings.warn(text, category, stacklevel=4)


def _refuse_sequence_chunks(service):
    """Chunks by sequence values (data_params "seq_column" with "chunk_by")
    follow the values of rows read one after the other; such a build reads
    its rows in this process."""
    if service._make_chunk_by_params(None) is not None:
        raise ValueError(
            "This service chunks by sequence values (data_params \"seq_column\" with "
            "\"chunk_by\"), which builds over partitions do not: they cut the rows into chunks "
            "of chunk_size rows alone. Build it from the partitions' frames with "
            "build_from_df (for a Dask DataFrame: df.to_delayed() gives them in order), or "
            "leave \"chunk_by\" out")


def worker_memory_gb(max_memory_gb, memory):
    """The max_memory_gb the chunks are sized for on workers that may use
    `memory` ({worker: bytes, or None where unbounded}): the one given,
    refused where a worker may use less; else the least a worker may use
    (None where no worker is bounded)."""
    bounded = {worker: limit for worker, limit in memory.items() if limit}
    if not bounded:
        return max_memory_gb
    worker, least = min(bounded.items(), key=lambda item: (item[1], item[0]))
    least_gb = least / 2**30
    if max_memory_gb is None:
        return least_gb
    if float(max_memory_gb) > least_gb:
        raise ValueError(
            f"max_memory_gb={max_memory_gb!r} is more than Dask lets worker {worker} use "
            f"({least_gb:.4g} GB, its memory_limit), and the chunks are built on the workers: "
            f"give max_memory_gb={math.floor(least_gb * 1000) / 1000} or less, or start the "
            "workers with more memory (LocalCluster(memory_limit=...), "
            "dask worker --memory-limit ...)")
    return max_memory_gb


def _read_pass(engine, name, function, args, parts, columns):
    """`engine.map` of a pass that reads only `columns` of the partitions.
    Where that fails (a partition that lacks a column the input's own
    description names), the pass runs again over whole partitions, whose
    reading says what is wrong as a local build's would."""
    if columns is None:
        return engine.map(name, function, args, parts)
    try:
        return engine.map(name, function, args, parts, columns=columns)
    except Exception:  # noqa: BLE001 - the whole partitions' reading tells
        return engine.map(name, function, args, parts)


def _first_data(engine, reader, first_part, counted):
    """The first data of a first build, read here from the first partition
    with rows by the service's own manager, which learns the columns (and
    judges their text by what the whole input holds: `counted`)."""
    frames = []
    partition = engine.partition(first_part)
    for part in reader.frames(*partition):
        if part is not None:
            # Kept by the joining of a target frame only where both carry it.
            part = part.copy(deep=False)
            part.attrs[TEXT_VALUES_ATTR] = counted
        frames.append(part)
    first = reader.read(*frames)
    if isinstance(partition[0], np.ndarray):
        reader.manager.learnt_from_arrays()
    return first


def _ordered(results, first_place, n_chunks, on_first, awaited=None):
    """The leaves of `results` (engine results as computed) in place order,
    then the rows left short of a chunk; `on_first` is called before the
    first is given. `awaited`: {place: how many ("merge", (place, `NodeRows`
    or None)) results of merges computed apart complete with the leaf at
    place}: the leaf waits for them and holds their nodes (a merge that
    could not be computed apart, None, the trees compute)."""
    awaited = dict(awaited or {})
    pending, merges, left = {}, {}, None
    place, last = first_place, first_place + n_chunks
    started = False
    for kind, value in results:
        if kind == "leftover":
            left = value
        elif kind == "merge":
            at, merged = value
            awaited[at] -= 1
            if merged is not None:
                merges.setdefault(at, {}).update(merged.merges())
        else:
            for leaf in value:
                pending[leaf.place] = leaf
        while place in pending and not awaited.get(place):
            if not started:
                on_first()
                started = True
            leaf = pending.pop(place)
            if place in merges:
                leaf.merges = {**(leaf.merges or {}), **merges.pop(place)}
            yield leaf
            place += 1
    if place != last:
        raise RuntimeError(f"the engine gave {place - first_place} of {n_chunks} leaves")
    if left is not None:
        if not started:
            on_first()
        yield left


def _merges_apart(engine, plan, work, spans, first_place):
    """The merges of the leaves of several tasks (`merges_apart`) where the
    engine computes them where the leaves are, else none (the trees merge
    them)."""
    if not getattr(engine, "computes_merges", False) or plan.merge_encoders is None:
        return []
    sources = {key: p for p, (_, cuts) in work.items()
               for kind, _, _, key in cuts if kind == "leaf"}
    for k in range(len(spans)):
        sources.setdefault(first_place + k, ("span", k))
    return merges_apart(sources, first_place, len(spans))


def build_over_partitions(service, engine, *, partial, chunk_size=None, n_jobs=None, verbose=1):
    """Build (or, `partial`, add to) the trees of `service` from the
    partitions of `engine`."""
    builder = service._builder
    manager = service.data_manager
    _refuse_sequence_chunks(service)
    if chunk_size is not None and builder.trees and chunk_size != builder.chunk_size:
        raise ValueError(f"chunk_size={chunk_size!r}: the trees were built in chunks of "
                         f"{builder.chunk_size!r} rows, which every later build keeps")
    engine.check_versions()
    memory = getattr(engine, "worker_memory", None)
    memory_gb = builder.max_memory_gb if memory is None else \
        worker_memory_gb(builder.max_memory_gb, memory())
    supervised = bool(service.is_supervised)
    reader = PartitionReader(manager, supervised=supervised,
                             classification=bool(builder.is_classification))
    initialized = manager._initialized
    parts = list(range(engine.n_partitions))
    dtypes = getattr(engine, "dtypes", None)
    try:
        read_first = getattr(engine, "read_first", None)
        if read_first is not None and parts and (not initialized or not builder.trees):
            # The first partition (the first data, as a rule) comes here
            # while the rows are counted.
            read_first(parts[0])
        summarized = getattr(engine, "summaries", None)
        summaries = None if summarized is None else summarized(reader, not initialized, parts)
        if summaries is None:
            summaries = _read_pass(
                engine, "nimbrel_rows", summarize_partition, (reader.copy(), not initialized),
                parts, None if dtypes is None else read_columns(reader, dtypes,
                                                                text=not initialized))
        give_warnings([w for s in summaries for w in s.warnings])
        return _build(service, engine, reader, summaries, parts, dtypes, memory_gb, partial,
                      chunk_size, n_jobs, verbose)
    finally:
        release = getattr(engine, "release", None)
        if release is not None:
            release()


def _build(service, engine, reader, summaries, parts, dtypes, memory_gb, partial, chunk_size,
           n_jobs, verbose):
    builder = service._builder
    manager = service.data_manager
    initialized = manager._initialized
    counts = [s.rows for s in summaries]
    total = sum(counts)
    with service._build_call(partial):
        buffer = builder.buffer_rows() if partial else None
        n_buffer = 0 if buffer is None else n_rows(buffer)
        if builder.is_classification:
            kinds = builder.held_label_kinds()
            if buffer is not None and buffer.y is not None:
                kinds |= label_kinds(buffer.y)
            for s in summaries:
                kinds |= s.label_kinds
            check_label_kinds(kinds, reader.target_name or "y")
        if total == 0:
            return service
        first_part = next(p for p, n in enumerate(counts) if n)
        dpi = manager.data_params_internal
        base = dpi.next_index
        first = None
        read_ahead = getattr(engine, "read_ahead", None)
        if read_ahead is not None and (not initialized or not builder.trees):
            # The workers read the first partitions while this process
            # sizes the trees by the first of them.
            read_ahead([p for p in parts if counts[p]])
        if not initialized:
            counted = TextValues()
            for s in summaries:
                counted.merge(s.text)
            first = _first_data(engine, reader, first_part, counted.result())
        elif not builder.trees:
            frame, target = engine.partition(first_part)
            first = reader.read(frame, target)
        # Rows are numbered where the data has no index column: each
        # partition from its place among the rows.
        numbered = summaries[first_part].numbered
        if first is not None:
            if chunk_size is not None:
                builder.chunk_size = chunk_size
            given, given_memory = builder.n_instances, builder.max_memory_gb
            # The rows of the whole input are known: the sizes are chosen
            # for them, as for a build told n_instances, and for the memory of
            # the workers that build the chunks.
            builder.n_instances = given or total + n_buffer
            builder.max_memory_gb = memory_gb
            try:
                builder.size_for(first)
            except ValueError as error:
                if given_memory is None and memory_gb is not None:
                    error.add_note(
                        f"max_memory_gb is not given: the chunks are sized for the least "
                        f"memory a worker may use, {memory_gb:.4g} GB (its Dask memory_limit)")
                raise
            finally:
                builder.n_instances, builder.max_memory_gb = given, given_memory
            del first
        # The categories grow by every partition's values in their order, as
        # a local build's grow frame by frame, before any partition is coded
        # on the workers.
        dpi = manager.data_params_internal
        names = [manager.features_cols[p] for p in dpi.categorical_features_ or []]
        grown = [p for p in parts if counts[p] and (initialized or p != first_part)]
        if names and grown:
            columns = None if dtypes is None else read_columns(reader, dtypes, names=names)
            for distinct in _read_pass(engine, "nimbrel_categories", partition_categories,
                                       (reader.copy(), names), grown, columns):
                manager.grow_categories(distinct)
        builder.save_all = service.save_all
        plan = builder.leaf_plan(merges=True)
        if plan.seed is None:
            raise ValueError(
                "These trees were saved by a release whose leaves draw from the trees' own "
                "generators in turn, so that a leaf's draws depend on the leaves before it: "
                "they grow in this process alone (partial_build_from_df)")
        spans, leftover = chunk_spans([n_buffer, *counts], builder.chunk_size)
        first_place = builder.n_leaves
        offsets = np.concatenate([[0], np.cumsum([n_buffer, *counts])]).tolist()
        buffer_pieces = {}
        if buffer is not None:
            for _, lo, hi, key in partition_cuts(0, n_buffer, spans, leftover, first_place):
                # The buffer holds fewer rows than a chunk: never a chunk alone.
                buffer_pieces[key] = take_rows(buffer, slice(lo, hi))
        work = {p: (None if not numbered else base + offsets[p + 1] - n_buffer,
                    partition_cuts(offsets[p + 1], counts[p], spans, leftover, first_place))
                for p in parts if counts[p]}
        merges = _merges_apart(engine, plan, work, spans, first_place)
        results = engine.leaves(reader.copy(), plan, work, buffer_pieces, spans, leftover,
                                first_place, all_first=builder.built,
                                **({"merges": merges} if merges else {}))
        n_jobs = service._resolve_n_jobs(n_jobs)
        # A partition is done once the last leaf its rows fall into joins
        # the trees (those whose rows wait in the buffer, at the end).
        done_at = {}
        for _, cuts in work.values():
            places = [key if kind == "leaf" else first_place + key
                      for kind, _, _, key in cuts if key is not None]
            last = max(places) if len(places) == len(cuts) else None
            done_at[last] = done_at.get(last, 0) + 1
        bar = tqdm(file=sys.stderr, unit=" partitions", desc="Building coreset tree",
                   total=len(parts), disable=not verbose)
        # Partitions without rows are done at once.
        bar.update(len(parts) - len(work))

        def counted_rows(items):
            for item in items:
                yield item
                bar.update(done_at.pop(item.place, 0) if hasattr(item, "place")
                           else done_at.pop(None, 0))
            bar.update(sum(done_at.values()))
            done_at.clear()

        caught = []

        def leaves_of(results):
            for kind, value in results:
                if kind == "partition":
                    caught.extend(value.warnings)
                    value = value.leaves
                yield kind, value

        cleared = []

        def clear_buffer():
            if buffer is not None:
                builder.clear_buffer()
            cleared.append(True)

        try:
            with bar, parallel_limits(n_jobs):
                builder.add_computed(counted_rows(_ordered(
                    leaves_of(results), first_place, len(spans), clear_buffer,
                    Counter(((position + 1) << height) - 1 for height, position, _, _ in merges))))
        finally:
            close = getattr(results, "close", None)
            if close is not None:
                close()
            if numbered and cleared:
                manager.data_params_internal.next_index = base + total
        give_warnings(caught)
        if builder.chunk_size is not None:
            service.params["chunk_size"] = builder.chunk_size
        service._after_build(sum(s.unlabelled for s in summaries))
    return service
