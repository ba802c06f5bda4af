"""Dask's distributed scheduler as the engine of builds over partitions (see
`_distributed`): a Dask DataFrame's partitions, or the blocks of a Dask
array's rows, are read and their leaves computed by the cluster's workers,
as tasks of a graph whose names say what they do ("nimbrel_rows",
"nimbrel_categories", "nimbrel_leaves", "nimbrel_span", "nimbrel_leftover");
only the leaves' rows and what the build learns of each partition come back
to this process.

Dask is an extra (`nimbrel[dask]`): it is imported when a build asks for it.
"""

import importlib.metadata
import uuid

from nimbrel.common import is_dask_array, is_dask_collection
from nimbrel.services.coreset_tree._distributed import row_blocks, unknown_sizes
from nimbrel.services.coreset_tree._partitions import (
    hold_allocator,
    leftover_rows,
    merged_node_rows,
    partition_leaves,
    release_allocator,
    span_leaf,
    task_node_rows,
)

__all__ = ["DaskEngine", "dask_engine"]

_NO_CLIENT = (
    "No Dask client is running in this process: start one before the build, on this "
    "machine with `from distributed import Client; client = Client()` (a LocalCluster of "
    "worker processes) or on a cluster with `client = Client(\"tcp://scheduler:8786\")`, "
    "or give it as client=")


def _imports():
    try:
        import dask  # noqa: PLC0415 - the dask extra
        import distributed  # noqa: PLC0415
    except ImportError as error:
        raise ImportError(
            "Builds from Dask DataFrames need Dask's data frames and distributed scheduler: "
            "pip install 'nimbrel[dask]'") from error
    return dask, distributed


def installed_version():
    """The release of nimbrel installed where this runs (on a worker too)."""
    return importlib.metadata.version("nimbrel")


def _type_name(value):
    return f"{type(value).__module__}.{type(value).__qualname__}"


def _rows_and_targets(X, y):
    """(X, y) of a build from the Dask array `X` of rows and features and its
    1-d array of targets `y` (or None), refused where they are not that, X
    in blocks of whole rows (its columns in one chunk): its blocks of rows
    are the partitions, each paired with the block of targets of its rows."""
    X = row_blocks(X)
    if y is None:
        return X, None
    if not is_dask_array(y):
        raise TypeError("The targets of a Dask array are a 1-d Dask array in step with its "
                        f"rows, got {_type_name(y)}")
    if y.ndim != 1:
        raise ValueError(f"The targets must be a 1-d Dask array, one value a row of X, found "
                         f"an array of shape {y.shape}"
                         + (": y[:, 0] takes its one column" if y.ndim == 2 and
                            y.shape[1] == 1 else ""))
    rows, targets = X.chunks[0], y.chunks[0]
    if len(rows) != len(targets) or not (unknown_sizes(rows) or unknown_sizes(targets) or
                                         rows == targets):
        at = next((i for i, (a, b) in enumerate(zip(rows, targets)) if a != b),
                  min(len(rows), len(targets)))
        raise ValueError(
            f"The targets' row chunks differ from X's: X has {len(rows):,} blocks of rows and "
            f"the targets {len(targets):,}, and from block {at} on they differ; each block of "
            "targets is paired with the block of rows it stands beside: chunk them alike, "
            "y.rechunk((X.chunks[0],))"
            + (" once X's are measured by X.compute_chunk_sizes()" if unknown_sizes(rows)
               else ""))
    return X, y


def dask_engine(df, target_df=None, client=None):
    """The `DaskEngine` of a build from the Dask DataFrame (or Series) `df`,
    its target `target_df` in step with it where the target comes apart, or
    from the 2-d Dask array `df` and its 1-d array of targets `target_df`,
    on the client `client` (the process's current client by default)."""
    _, distributed = _imports()
    if is_dask_array(df):
        df, target_df = _rows_and_targets(df, target_df)
    elif not is_dask_collection(df):
        raise TypeError(f"build_from_dask takes a Dask DataFrame or Series, or a 2-d Dask array, "
                        f"got {_type_name(df)}; pandas frames build with build_from_df, numpy "
                        "arrays with build")
    elif target_df is not None:
        if not is_dask_collection(target_df):
            raise TypeError("target_df must be a Dask DataFrame or Series in step with df, got "
                            f"{_type_name(target_df)}")
        if target_df.npartitions != df.npartitions:
            raise ValueError(f"target_df has {target_df.npartitions} partitions and df "
                             f"{df.npartitions}: their partitions are paired one to one, in "
                             "order (repartition one like the other)")
    if client is None:
        try:
            client = distributed.default_client()
        except ValueError:
            raise ValueError(_NO_CLIENT) from None
    elif not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a distributed.Client, got {type(client).__name__}")
    return DaskEngine(client, df, target_df)


def _raise_here(error):
    """Raise the error a task raised as it was raised, without the workers'
    frames (its note names the partition)."""
    raise error.with_traceback(None) from None


def _partition_leaves_alone(frame, target, part_no, reader, plan, start, cuts):
    """The `PartitionResult` of a partition whose rows all fall into leaves
    of its own (`partition_leaves`, which gives no pieces then)."""
    return partition_leaves(frame, target, part_no, reader, plan, start, cuts)[0]


def _version_told(where, version):
    """What the check of releases found at `where`: the release it runs, or
    the error asking for it raised there."""
    if isinstance(version, str):
        return f"{where} runs nimbrel {version}"
    if isinstance(version, ImportError):
        return f"{where} has no nimbrel ({type(version).__name__})"
    return f"{where} could not tell its nimbrel ({type(version).__name__}: {version})"


class DaskEngine:
    """A Dask DataFrame's partitions (and its target's), or the blocks of a
    Dask array's rows (and of its targets), on a distributed client, and the
    tasks of a build over them. A block of rows reaches the functions of
    `_partitions` as the array it is, which they read as a build from arrays
    reads one (`PartitionReader.frames`)."""

    def __init__(self, client, df, target_df=None):
        self.dask, self.distributed = _imports()
        self.client = client
        self.df = df
        self.dtypes = dict(df.dtypes.items()) if hasattr(df, "columns") else None
        # An array's blocks: one a block of rows (its columns are one chunk).
        self.parts = list(df.to_delayed().ravel()) if is_dask_array(df) else df.to_delayed()
        self.targets = None if target_df is None else (
            list(target_df.to_delayed().ravel()) if is_dask_array(target_df)
            else target_df.to_delayed())
        self.n_partitions = len(self.parts)
        self._token = uuid.uuid4().hex[:12]
        self._passes = 0
        # {p: futures of partition p's frames}, read ahead of its leaves.
        self._ahead = {}
        # Whether the workers hold their allocator for this build.
        self._holding = False

    def _key(self, name, *where):
        return "-".join([name, *map(str, where), self._token])

    def _target(self, p):
        return None if self.targets is None else self.targets[p]

    def _shared(self, name, value):
        """`value` as one task of the graph, which every task that takes it
        shares (sent to a worker once, not once a task)."""
        return self.dask.delayed(value, name=self._key(name), traverse=False)

    def check_versions(self):
        """Refuse workers, or a scheduler, that run no nimbrel or another
        release than this process, naming them, before anything is built.
        The scheduler unpickles the graphs it is sent, the build's tasks
        with their functions and arguments: it needs nimbrel too."""
        ours = installed_version()
        # A worker without nimbrel cannot even load the function: its error
        # says so.
        found = self.client.run(installed_version, on_error="return")
        if not found:
            raise RuntimeError("The Dask cluster has no worker to build on")
        try:
            scheduler = self.client.run_on_scheduler(installed_version)
        except ImportError as error:
            scheduler = error
        except Exception:  # noqa: BLE001 - a scheduler that runs no function sent to it
            # (where its deployment forbids that) tells nothing; the graphs it
            # cannot unpickle fail with Dask's own error.
            scheduler = ours
        found = dict(sorted(found.items()))
        found[f"the scheduler {self.client.scheduler.address}"] = scheduler
        wrong = {where: version for where, version in found.items() if version != ours}
        if wrong:
            told = "; ".join(_version_told(where, version) for where, version in wrong.items())
            raise RuntimeError(
                f"Every Dask worker, and the scheduler, must run nimbrel {ours}, as this "
                f"process does: {told}. Install nimbrel=={ours} where they run")

    def _workers(self):
        """{worker: what the scheduler tells of it}, of every worker."""
        return self.client.scheduler_info(n_workers=-1)["workers"]

    def worker_memory(self):
        """{worker: the memory Dask lets it use, in bytes, or None where
        unbounded}."""
        return {worker: int(info.get("memory_limit") or 0) or None
                for worker, info in self._workers().items()}

    def _gather(self, futures, keep=False):
        """The results of `futures`, which are let go of after (unless
        `keep`: other tasks are to take them) or when one failed."""
        try:
            got = self.client.gather(futures)
        except Exception as error:  # noqa: BLE001 - raised again as the task raised it
            self.client.cancel(futures)
            _raise_here(error)
        if not keep:
            self.client.cancel(futures)
        return got

    def map(self, name, function, args, parts, columns=None):
        """[function(frame, target, p, *args) for p in parts], computed on
        the workers; the frames of only `columns` where given (the readers of
        files read no other)."""
        delayed = self.dask.delayed
        # A pass run again (over whole partitions) has keys of its own: the
        # first's may still be cancelling.
        self._passes += 1
        shared = [self.dask.delayed(arg, name=self._key(f"{name}_args{i}", self._passes),
                                    traverse=False) for i, arg in enumerate(args)]
        frames = self.parts if columns is None else self.df[columns].to_delayed()
        tasks = [delayed(function, pure=False)(frames[p], self._target(p), p, *shared,
                                               dask_key_name=self._key(name, p, self._passes))
                 for p in parts]
        return self._gather(self.client.compute(tasks))

    def _frames(self, p):
        return [self.parts[p]] + ([] if self.targets is None else [self.targets[p]])

    def _hold(self):
        """Have the workers read the build's partitions into memory kept as
        the leaves keep theirs (`hold_allocator`), until `release`."""
        if not self._holding:
            self._holding = True
            self.client.run(hold_allocator, self._token, on_error="ignore")

    def read_ahead(self, parts):
        """Start reading the first of `parts` (two a worker) on the workers,
        while this process readies the build: their leaves then begin with
        their rows read. The reads are kept until the leaves take them
        (`leaves`), or `release`."""
        self._hold()
        n_workers = max(len(self._workers()), 1)
        ahead = [p for p in parts[:2 * n_workers] if p not in self._ahead]
        n = len(ahead)
        for rank, p in enumerate(ahead):
            self._ahead[p] = self.client.compute(self._frames(p), priority=n - rank)

    def _let_go_ahead(self):
        """Let go of the partitions read ahead: the workers forget them
        unless tasks still to run take them (cancelling them would cancel
        those tasks too)."""
        held, self._ahead = self._ahead, {}
        for futures in held.values():
            for future in futures:
                future.release()

    def release(self):
        """Once the build has ended or failed: let go of the partitions read
        ahead, and the workers of their allocator (a worker that cannot be
        reached holds it no more than its process lives)."""
        self._let_go_ahead()
        if self._holding:
            self._holding = False
            try:
                self.client.run(release_allocator, self._token, on_error="ignore")
            except Exception:  # noqa: BLE001, S110 - never hides the build's own end
                pass

    def partition(self, p):
        """(frame, target frame or None) of partition `p`, here."""
        futures = self._ahead.get(p)
        if futures is None:
            got = self._gather(self.client.compute(self._frames(p)))
        else:
            # Read ahead: kept for the partition's leaves.
            got = self._gather(futures, keep=True)
        return got[0], (got[1] if len(got) > 1 else None)

    # The merges of leaves of several partitions are computed here too
    # (`merges_apart`), where the leaves are.
    computes_merges = True

    def leaves(self, reader, plan, work, buffer_pieces, spans, leftover, first_place,
               all_first=False, merges=()):
        """("partition", `PartitionResult`) of each partition of `work` ({p:
        (number of its first row or None, its cuts)}), ("span", [leaf]) of
        each chunk that spans partitions, ("merge", (the place of the leaf it
        completes with, `NodeRows` or None)) of each of `merges`
        (`merges_apart` of the tasks' leaves, whose sources are partition
        numbers and ("span", chunk number)), ("leftover",
        rows) of the rows left short of a chunk: in the order the trees take
        them, each as soon as it and those before it are computed, or with
        `all_first` once all are (a failure then leaves nothing given)."""
        delayed = self.dask.delayed
        self._hold()
        reader_task = self._shared("nimbrel_reader", reader)
        plan_task = self._shared("nimbrel_plan", plan)
        # The workers take the tasks in the order the trees take their
        # leaves: by the place of the first leaf a task's result holds or
        # leads to (of the leaf a merge completes with; a merge after the
        # task of that leaf), the first the most urgent.
        firsts = {p: min((key if kind == "leaf" else first_place + key
                          for kind, _, _, key in cuts if key is not None),
                         default=first_place + len(spans))
                  for p, (_, cuts) in work.items()}
        order = sorted([(place, False) for place in firsts.values()]
                       + [(first_place + k, False) for k in range(len(spans))]
                       + [(((position + 1) << height) - 1, True) for height, position, _, _ in merges]
                       + [(first_place + len(spans), False)])
        ranks = {}
        for rank, key in enumerate(order):
            ranks.setdefault(key, len(order) - rank)

        def urgent(place, merge=False):
            return self.dask.annotate(priority=ranks[place, merge])

        pieces = {}
        # (the place of the first leaf a task's result holds or leads to, or
        # of the leaf a merge completes with, its kind, the task)
        tasks = []
        # What each task computes: {partition number or ("span", k): task}
        computed = {}
        for p, (start, cuts) in work.items():
            args = (self.parts[p], self._target(p), p, reader_task, plan_task, start, cuts)
            name = self._key("nimbrel_leaves", p)
            with urgent(firsts[p]):
                if all(kind == "leaf" for kind, _, _, _ in cuts):
                    # The task's result is the leaves: no task that takes
                    # them out of it, which would wait on the worker behind
                    # the task it runs next.
                    leaves = delayed(_partition_leaves_alone, pure=False)(
                        *args, dask_key_name=name)
                else:
                    result = delayed(partition_leaves, nout=2, pure=False)(
                        *args, dask_key_name=name)
                    leaves = result[0]
                    for kind, _, _, key in cuts:
                        if kind == "piece":
                            pieces.setdefault(key, []).append((p, result[1][key]))
                tasks.append((firsts[p], "partition", leaves))
                computed[p] = leaves

        def in_order(key):
            got = pieces.get(key, [])
            return ([self._shared(f"nimbrel_buffer_{key}", buffer_pieces[key])]
                    if key in buffer_pieces else []) + [piece for _, piece in sorted(
                        got, key=lambda pair: pair[0])]

        for k in range(len(spans)):
            if k in pieces or k in buffer_pieces:
                with urgent(first_place + k):
                    leaf = delayed(span_leaf, pure=False)(
                        in_order(k), plan_task, first_place + k,
                        dask_key_name=self._key("nimbrel_span", first_place + k))
                tasks.append((first_place + k, "span", leaf))
                computed[("span", k)] = leaf
        merged = {}

        def node_of(child):
            if child[0] == "merge":
                return merged[child[1:]]
            _, source, height, position = child
            return delayed(task_node_rows, pure=False)(
                computed[source], plan_task, height, position,
                dask_key_name=self._key("nimbrel_node", height, position))

        for height, position, a, b in merges:
            place = ((position + 1) << height) - 1
            with urgent(place, True):
                merged[height, position] = task = delayed(merged_node_rows, pure=False)(
                    node_of(a), node_of(b), plan_task,
                    dask_key_name=self._key("nimbrel_merge", height, position))
            tasks.append((place, "merge", task))
        if leftover is not None:
            with urgent(first_place + len(spans)):
                task = delayed(leftover_rows, pure=False)(
                    in_order(None), dask_key_name=self._key("nimbrel_leftover"))
            tasks.append((first_place + len(spans), "leftover", task))
        # This process fetches each result when the trees take it: results
        # computed ahead wait on the workers, not here.
        tasks.sort(key=lambda task: (task[0], task[1] == "merge"))
        # A partition's tasks go to the scheduler with its reading, which
        # thereby shares their priority; the other tasks, whose own priority
        # each carries, all at once.
        futures = {}
        for place, kind, task in tasks:
            if kind == "partition":
                futures[task.key] = self.client.compute(task, priority=ranks[place, False])
        rest = [task for _, kind, task in tasks if kind != "partition"]
        futures.update((future.key, future) for future in self.client.compute(rest))
        futures = [futures[task.key] for _, _, task in tasks]
        # The leaves' tasks hold the partitions read ahead from here on.
        self._let_go_ahead()
        return self._results(futures, [(kind, place) for place, kind, _ in tasks], all_first)

    # Results fetched ahead of the one the trees take: each fetch is a round
    # trip to a worker, which the trees' work on the results before hides;
    # a few results only, so that what waits here stays small.
    FETCH_AHEAD = 3

    def _fetch(self, future):
        """Start fetching the result of `future` to this process: a
        concurrent future of it (raising as the task raised)."""
        import asyncio  # noqa: PLC0415

        return asyncio.run_coroutine_threadsafe(
            self.client.gather([future], asynchronous=True), self.client.loop.asyncio_loop)

    def _results(self, futures, kinds, all_first):
        distributed = self.distributed
        fetching = {}
        try:
            done, given = set(), 0

            def fetch_ahead():
                for i in range(given, min(given + self.FETCH_AHEAD, len(futures))):
                    if i not in fetching and futures[i].key in done:
                        fetching[i] = self._fetch(futures[i])

            for future in distributed.as_completed(futures, loop=self.client.loop):
                # A failure anywhere ends the build at once.
                if future.status == "error":
                    _raise_here(future.exception())
                done.add(future.key)
                if all_first and len(done) < len(futures):
                    continue
                while given < len(futures) and futures[given].key in done:
                    fetch_ahead()
                    yield from self._fetched(fetching.pop(given), kinds[given])
                    futures[given].release()
                    given += 1
                fetch_ahead()
        finally:
            # Fetches under way are left to end (Dask's client shares one
            # fetch among those asked at once: cancelling one breaks the
            # others), and the build's futures released, not cancelled:
            # the scheduler then forgets every task no one wants, those
            # still to run too. Cancelling a key whose dependents no client
            # holds (a merge's node of a partition's leaves), or one already
            # released that they still hold, fails an assertion of Dask's
            # scheduler, which then drops this client.
            for future in futures:
                future.release()

    @staticmethod
    def _fetched(fetch, kind_place):
        kind, place = kind_place
        try:
            value = fetch.result()[0]
        except Exception as error:  # noqa: BLE001 - raised again as the task raised it
            failed = error
        else:
            failed = None
        if failed is not None:
            _raise_here(failed)
        yield kind, [value] if kind == "span" else (place, value) if kind == "merge" else value
