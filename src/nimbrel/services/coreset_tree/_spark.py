"""Spark as the engine of builds over partitions (see `_distributed`): a
Spark DataFrame's partitions, in the order of their numbers, are read on the
executors as the pandas frames `mapInPandas` gives (Spark's own conversion,
through Arrow) and the functions of `_partitions` run on them there; what they
give back travels to this process pickled, in a binary column, as the rows of
jobs that run on the partitions asked for, named for what they do
("nimbrel_rows", "nimbrel_categories", "nimbrel_leaves", ...). The rows come
here as Arrow batches, which the JVM passes on as they are (a job over some
partitions: `runJob` of the DataFrame's Arrow batches; over all of them:
`DataFrame.toArrow`): no Python worker unpickles and pickles them again on the
way, and no bytes are re-encoded as Python values.

The leaves of a build come back partition by partition, as their jobs end:
one job a partition, at most a few for each core of the cluster at once, so
that this process merges leaves while the executors compute the next and
holds only the leaves not yet merged. A chunk whose rows lie in several
partitions is computed by a job of its own on an executor once every piece
of it is here (one task, the pieces shipped with its function): its leaf
takes the work of a leaf, which this process, busy merging, would otherwise
do alone while the executors wait. The rows left short of a chunk are only
joined, here. The partition brought here for the first data is read once:
its leaves are computed here, from the frame its job gave, beside the
executors' jobs.

The functions that only move rows or tell where they run are pickled with
their code: the Python workers that run them import no nimbrel.

Errors a partition's work raises travel back as values and are raised here as
they were raised, with their note naming the partition; a task that fails
otherwise (a Python worker killed, an executor lost) is Spark's to try again
(`spark.task.maxFailures`), and gives the same results when it does.

pyspark is an extra (`nimbrel[spark]`): it is imported when a build asks for
it.
"""

import concurrent.futures
import copy
import importlib.metadata
import pickle
import socket
import sys
import uuid

import numpy as np
import pandas as pd

from nimbrel.services.coreset_tree._partitions import (
    PartitionSummary,
    leftover_rows,
    partition_leaves,
    span_leaf,
    text_columns,
)

__all__ = ["SparkEngine", "is_spark_frame", "scored_column", "spark_engine"]

# The rows a task's results travel in: pickled, cut into pieces that Arrow's
# binary columns hold (each under 2 GiB), small enough that the JVM holds
# a few at once.
_RESULT_SCHEMA = "part int, piece int, data binary"
_PIECE_BYTES = 32 << 20


def _imports():
    try:
        import pyspark  # noqa: PLC0415 - the spark extra
        import pyspark.sql  # noqa: PLC0415
    except ImportError as error:
        raise ImportError(
            "Builds from Spark DataFrames need Spark's Python API: "
            "pip install 'nimbrel[spark]'") from error
    return pyspark


def installed_version():
    """The release of nimbrel installed where this runs (on an executor too)."""
    return importlib.metadata.version("nimbrel")


def _accepted_types(types):
    """The Spark types of the columns a build reads: those whose pandas
    values (as `mapInPandas` gives them) the data manager takes as it takes
    a frame's."""
    return (types.NumericType, types.StringType, types.CharType, types.VarcharType,
            types.BooleanType, types.DateType, types.TimestampType, types.TimestampNTZType,
            types.DayTimeIntervalType, types.NullType)


def spark_engine(df):
    """The `SparkEngine` of a build from the Spark DataFrame `df`."""
    pyspark = _imports()
    if not isinstance(df, pyspark.sql.DataFrame):
        raise TypeError(f"build_from_spark takes a pyspark.sql.DataFrame, got "
                        f"{type(df).__module__}.{type(df).__qualname__}; pandas frames build "
                        "with build_from_df")
    try:
        context = df.sparkSession.sparkContext
    except Exception as error:  # noqa: BLE001 - Spark Connect's sessions have none
        raise TypeError(
            "build_from_spark runs on a classic Spark session (a SparkContext in this "
            "process: pyspark's own, or a Databricks cluster in dedicated access mode); this "
            f"DataFrame belongs to a Spark Connect session ({type(error).__name__})") from None
    accepted = _accepted_types(pyspark.sql.types)
    for field in df.schema.fields:
        if not isinstance(field.dataType, accepted):
            raise ValueError(
                f"Column {field.name!r} is of Spark type {field.dataType.simpleString()}, "
                "which a build cannot take: it reads numbers, text, booleans, dates, "
                "timestamps and day-time intervals. Leave the column out "
                "(df.drop or df.select) or convert it first")
    return SparkEngine(df, context)


def _number_types(types):
    """Spark's types of numbers, which `mapInPandas` gives as numbers."""
    return (types.ByteType, types.ShortType, types.IntegerType, types.LongType,
            types.FloatType, types.DoubleType)


def _empty_dtype(data_type, types):
    """The type of an empty column of `data_type`, as `mapInPandas` types
    the values of its kind (a partition without rows gives no batch)."""
    for kind, dtype in ((types.ByteType, np.int8), (types.ShortType, np.int16),
                        (types.IntegerType, np.int32), (types.LongType, np.int64),
                        (types.FloatType, np.float32), (types.DoubleType, np.float64),
                        (types.BooleanType, np.bool_),
                        (types.TimestampType, "datetime64[us]"),
                        (types.TimestampNTZType, "datetime64[us]"),
                        (types.DayTimeIntervalType, "timedelta64[us]")):
        if isinstance(data_type, kind):
            return dtype
    if isinstance(data_type, types.StringType | types.CharType | types.VarcharType):
        # pandas' own type of text (its string type from pandas 3 on).
        return pd.Series(["text"]).dtype
    return object


def _partition_frame(batches, schema):
    """The pandas frame of a partition, from its Arrow batches in order."""
    frames = list(batches)
    if not frames:
        from pyspark.sql import types  # noqa: PLC0415 - the spark extra, on an executor

        return pd.DataFrame({field.name: pd.Series([], dtype=_empty_dtype(field.dataType, types))
                             for field in schema.fields})
    if len(frames) == 1:
        return frames[0]
    return pd.concat(frames, ignore_index=True)


def _check_version(version):
    found = installed_version()
    if found != version:
        raise RuntimeError(
            f"Every Spark executor must run nimbrel {version}, as the driver does: "
            f"{socket.gethostname()} ({sys.executable}) runs nimbrel {found}. Install "
            f"nimbrel=={version} where the executors run")


def _portable(error):
    """`error` as it pickles (with its notes), or a RuntimeError that tells it."""
    try:
        return pickle.loads(pickle.dumps(error))
    except Exception:  # noqa: BLE001 - an error of a type that does not pickle
        copy = RuntimeError(f"{type(error).__name__}: {error}")
        for note in getattr(error, "__notes__", ()):
            copy.add_note(note)
        return copy


def _result_rows(part, kind, value):
    """A task's result as the frame of rows it travels in."""
    try:
        data = pickle.dumps((kind, value), protocol=pickle.HIGHEST_PROTOCOL)
    except Exception as error:  # noqa: BLE001 - told to the driver as the task's error
        data = pickle.dumps(("error", _portable(error)))
    pieces = [data[at:at + _PIECE_BYTES] for at in range(0, len(data), _PIECE_BYTES)]
    return pd.DataFrame({"part": np.full(len(pieces), part, dtype=np.int32),
                         "piece": np.arange(len(pieces), dtype=np.int32), "data": pieces})


def _run_task(version, schema, function, args, wanted, batches):
    """`function(frame, None, part, *args)` of the partition this task reads,
    as the rows of its result: ("value", result) or ("error", the error it
    raised); nothing for a partition not `wanted` (None: every one)."""
    from pyspark import TaskContext  # noqa: PLC0415 - the spark extra, on an executor

    part = TaskContext.get().partitionId()
    if wanted is not None and part not in wanted:
        for _ in batches:
            pass
        return
    frame = _partition_frame(batches, schema)
    try:
        _check_version(version)
        result = ("value", function(frame, None, part, *args))
    except Exception as error:  # noqa: BLE001 - raised again by the driver
        result = ("error", _portable(error))
    yield _result_rows(part, *result)


def _whole(frame, target, part):
    return frame, target


def _partition_leaves_of(frame, target, part, reader, plan, work):
    """The leaves of the partition `part` (`partition_leaves`) by its place in
    `work`; a partition read with other rows than the build counted is
    refused (a DataFrame whose rows change from one read to the next)."""
    start, cuts = work[part]
    rows = max(hi for _, _, hi, _ in cuts)
    if len(frame) != rows:
        raise RuntimeError(
            f"Partition {part} held {rows} rows when the build counted them and "
            f"{len(frame)} when it read them again: the DataFrame gives other rows at each "
            "read (random values, a sample, a source that changed). Cache or checkpoint it "
            "before the build (df.localCheckpoint())")
    return partition_leaves(frame, target, part, reader, plan, start, cuts)


def _kept_leaves(data, part, reader, plan, work):
    """{part: ("value", the result of `_partition_leaves_of`) or ("error",
    what it raised)} of the partition `part` whose pickled (frame, None) is
    `data`, as an executor's task gives it: from the frame the executors'
    job gave, read with copies of `reader` and `plan` of its own."""
    frame, target = _value(pickle.loads(data))
    reader, plan = pickle.loads(pickle.dumps((reader, plan), protocol=pickle.HIGHEST_PROTOCOL))
    try:
        return {part: ("value", _partition_leaves_of(frame, target, part, reader, plan, work))}
    except Exception as error:  # noqa: BLE001 - raised again as a task's error is
        return {part: ("error", error)}


def _span_task(version, pieces, plan, place):
    """The task of the leaf at `place` of a chunk that spans partitions (its
    `pieces` in order)."""

    def task(batches):
        for _ in batches:
            pass
        try:
            _check_version(version)
            result = ("value", span_leaf(pieces, plan, place))
        except Exception as error:  # noqa: BLE001 - raised again by the driver
            result = ("error", _portable(error))
        yield _result_rows(place, *result)

    return task


def _row_tuples():
    """A task function that gives the rows of its partition as tuples;
    pickled with its code, so that the Python workers that run it need no
    nimbrel (nor its import time)."""

    def rows(found):
        return [tuple(row) for row in found]

    return rows


def _probe():
    """A task function that tells where it runs and the nimbrel installed
    there; pickled with its code (no import of nimbrel), so that an executor
    without nimbrel answers too."""

    def probe(batches):
        import importlib.metadata  # noqa: PLC0415 - runs without nimbrel
        import socket  # noqa: PLC0415
        import sys  # noqa: PLC0415

        import pandas  # noqa: PLC0415

        for _ in batches:
            pass
        try:
            version = importlib.metadata.version("nimbrel")
        except importlib.metadata.PackageNotFoundError:
            version = None
        yield pandas.DataFrame({"host": [socket.gethostname()], "python": [sys.executable],
                                "version": [version]})

    return probe


def _arrow_batch_rdd(mapped):
    """The JVM's RDD of the Arrow batches of the result rows of the DataFrame
    `mapped` (`_RESULT_SCHEMA`), partitioned as it is: a row a batch, of
    plain binary, whatever the session's settings of Arrow batches. None
    where this Spark has none to give (the rows then come through the
    DataFrame's RDD of rows)."""
    from py4j.protocol import Py4JError  # noqa: PLC0415 - the spark extra

    try:
        # What `_run` reads them with.
        from pyspark.serializers import NoOpSerializer  # noqa: F401, PLC0415
        from pyspark.util import _load_from_socket  # noqa: F401, PLC0415

        # (rows a batch, time zone, refuse repeated names, large binary)
        return mapped._jdf.toArrowBatchRdd(1, "UTC", False, False)
    except (ImportError, Py4JError):
        return None


def _table_rows(table):
    """The rows of the Arrow table `table`, as tuples."""
    return list(zip(*(column.to_pylist() for column in table.columns), strict=True))


def _arrow_rows(schema, messages):
    """The rows of the Arrow record batch `messages` (serialized, without
    their schema, by `_arrow_batch_rdd`) of a DataFrame of `schema`, as
    tuples."""
    import pyarrow as pa  # noqa: PLC0415 - a dependency of the spark extra
    from pyspark.sql.pandas.types import to_arrow_schema  # noqa: PLC0415

    arrow_schema = to_arrow_schema(schema, timezone="UTC")
    batches = [pa.ipc.read_record_batch(pa.ipc.read_message(pa.py_buffer(message)), arrow_schema)
               for message in messages]
    return _table_rows(pa.Table.from_batches(batches, arrow_schema))


def _joined(rows):
    """{partition: its pickled (kind, value)} of the result rows of tasks."""
    pieces = {}
    for part, piece, data in rows:
        pieces.setdefault(part, []).append((piece, bytes(data)))
    return {part: b"".join(data for _, data in sorted(found)) for part, found in pieces.items()}


def _decoded(rows):
    """{partition: (kind, value)} of the result rows of tasks."""
    return {part: pickle.loads(data) for part, data in _joined(rows).items()}


def _partitions_changed(counted, read):
    """The error of a DataFrame whose partitions, read again, are not the
    `counted` ones the build counted (`read`: what the read found)."""
    return RuntimeError(
        f"The DataFrame had {counted} partitions when the build counted them and {read}: its "
        "partitions change between reads; cache or checkpoint it before the build "
        "(df.localCheckpoint())")


def _value(result):
    kind, value = result
    if kind == "error":
        # Raised as the task raised it, without its frames (its note names
        # the partition).
        raise value.with_traceback(None) from None
    return value


class SparkEngine:
    """A Spark DataFrame's partitions, and the jobs of a build over them."""

    def __init__(self, df, context):
        self.df = df
        self.session = df.sparkSession
        self.context = context
        self.schema = df.schema
        self._group = f"nimbrel-{uuid.uuid4().hex[:12]}"
        self._n_partitions = None
        # (p, the job that brings partition p here, in a thread of its own).
        self._first = None
        # (p, the pickled frame of partition p as the job that brought it
        # here gave it), for its leaves.
        self._kept = None

    @property
    def dtypes(self):
        """{column: the pandas type its values are read as}: the passes
        before the leaves read only the columns they look at."""
        types = _imports().sql.types
        return {field.name: pd.api.types.pandas_dtype(_empty_dtype(field.dataType, types))
                for field in self.schema.fields}

    def _mapped(self, name, function, args, parts=None, columns=None):
        """The DataFrame of result rows of `function` over the partitions (of
        `parts` alone, where given: the others read nothing), which read only
        `columns` where given."""
        version = installed_version()
        wanted = None if parts is None else frozenset(parts)
        df = self.df if columns is None else self.df.select(*[self.df[c] for c in columns])
        schema = df.schema

        def task(batches):
            return _run_task(version, schema, function, args, wanted, batches)

        task.__name__ = name
        return df.mapInPandas(task, _RESULT_SCHEMA)

    def _rdd(self, mapped):
        """The rows of `mapped` partitioned as the DataFrame, for `_run`:
        ("arrow", the JVM's RDD of their Arrow batches) or, where this Spark
        gives none, ("rows", the RDD of its rows)."""
        batches = _arrow_batch_rdd(mapped)
        if batches is not None:
            rdd, n = ("arrow", batches, mapped.schema), batches.getNumPartitions()
        else:
            rows = mapped.rdd
            rdd, n = ("rows", rows, None), rows.getNumPartitions()
        if n != self.n_partitions:
            raise _partitions_changed(self.n_partitions, f"{n} when it read them again")
        return rdd

    @property
    def n_partitions(self):
        if self._n_partitions is None:
            self._n_partitions = self.df.rdd.getNumPartitions()
        return self._n_partitions

    def _described(self, description):
        self.context.setJobGroup(self._group, description, interruptOnCancel=True)

    def _run(self, rdd, parts, description):
        """The result rows of the partitions `parts` of `rdd` (`_rdd`),
        computed by one job of this build's group (which closing `leaves`
        cancels)."""
        self._described(description)
        context = self.context
        kind, found, schema = rdd
        if kind == "rows":
            return context.runJob(found, _row_tuples(), list(parts))
        from pyspark.serializers import NoOpSerializer  # noqa: PLC0415 - the spark extra
        from pyspark.util import _load_from_socket  # noqa: PLC0415

        jvm = context._jvm
        served = jvm.PythonRDD.runJob(
            context._jsc.sc(), jvm.org.apache.spark.api.java.JavaRDD.fromRDD(
                found, found.elementClassTag()), list(parts))
        with _load_from_socket(served, NoOpSerializer()) as stream:
            messages = list(stream)
        return _arrow_rows(schema, messages)

    def _collect(self, mapped, description):
        self._described(description)
        return _table_rows(mapped.toArrow())

    def check_versions(self):
        """Refuse executors that run no nimbrel or another release than this
        process, naming them, before anything is built (every task of the
        build checks its own executor again)."""
        ours = installed_version()
        n = max(1, self.context.defaultParallelism)
        probes = self.session.range(0, n, 1, n).mapInPandas(
            _probe(), "host string, python string, version string")
        found = sorted(set(self._collect(probes, "nimbrel_versions")), key=str)
        wrong = [(host, python, version) for host, python, version in found if version != ours]
        if wrong:
            told = "; ".join(
                f"{host} ({python}) runs nimbrel {version}" if version is not None
                else f"{host} ({python}) has no nimbrel" for host, python, version in wrong)
            raise RuntimeError(
                f"Every Spark executor must run nimbrel {ours}, as the driver does: {told}. "
                f"Install nimbrel=={ours} where the executors run")

    def summaries(self, reader, count_text, parts):
        """The `PartitionSummary` of each partition of `parts` that the pass
        counting the rows gives (`summarize_partition`), computed by Spark
        itself where no value needs reading as the partition's pandas frame:
        the rows of each partition and, of a target of numbers, those
        without a value; the executors then hand no row to Python. None
        where the pass reads the partitions (a first build's text columns to
        count, a target of another type, or none where one is needed)."""
        sql = _imports().sql
        types, functions = sql.types, sql.functions
        names = self.schema.names
        if len(set(names)) != len(names) or (count_text and text_columns(reader, self.dtypes)):
            return None
        target = reader.target_name
        field = next((f for f in self.schema.fields if f.name == target), None)
        if (target is None and reader.supervised) or (target is not None and (
                field is None or not isinstance(field.dataType, _number_types(types)))):
            return None
        counts = [functions.count(functions.lit(1)).alias("rows")]
        if field is not None:
            value = self.df[target]
            missing = value.isNull()
            if isinstance(field.dataType, types.FloatType | types.DoubleType):
                missing = missing | functions.isnan(value)
            counts.append(functions.sum(functions.when(missing, 1).otherwise(0)).alias("missing"))
        counted = self.df.groupBy(functions.spark_partition_id().alias("p")).agg(*counts)
        self._described("nimbrel_rows")
        found = {row["p"]: row for row in counted.collect()}
        if not set(found) <= set(range(self.n_partitions)):
            raise _partitions_changed(self.n_partitions,
                                      f"rows in partition {max(found)} when it read them again")
        numbered = reader.manager.index_col not in names
        summaries = []
        for p in parts:
            row = found.get(p)
            rows = 0 if row is None else int(row["rows"])
            unlabelled = 0 if row is None or field is None else int(row["missing"])
            labelled = reader.classification and field is not None and rows > unlabelled
            summaries.append(PartitionSummary(
                rows=rows, text={}, label_kinds={"number"} if labelled else set(),
                unlabelled=unlabelled, numbered=numbered, warnings=[]))
        return summaries

    def map(self, name, function, args, parts, columns=None):
        """[function(frame, None, p, *args) for p in parts], computed on the
        executors, the frames of only `columns` where given."""
        parts = list(parts)
        if not parts:
            return []
        if len(parts) == 1:
            rows = self._run(self._rdd(self._mapped(name, function, args, columns=columns)),
                             parts, name)
        else:
            # One pass over the partitions, those left out reading nothing.
            rows = self._collect(self._mapped(name, function, args, parts, columns), name)
        got = self._checked(_decoded(rows), parts)
        return [_value(got[p]) for p in parts]

    def _checked(self, got, parts):
        """`got`, the results of the partitions `parts`, refused where some
        gave none."""
        if set(got) != set(parts):
            missing = ", ".join(str(p) for p in sorted(set(parts) - set(got)))
            raise _partitions_changed(self.n_partitions,
                                      f"no partition {missing} when it read them again")
        return got

    def partition(self, p):
        """(frame, None) of partition `p`, here: the target is a column."""
        first, self._first = self._first, None
        if first is not None and first[0] == p:
            try:
                return first[1].result()
            finally:
                first[2].shutdown(wait=True)
        if first is not None:
            self._drop(first)
        return self._partition_job(p)

    def read_first(self, p):
        """Start bringing partition `p` here (the first data, as a rule) in a
        job of its own, beside the pass that counts the rows: it reads alone
        on one core what the leaves wait for. Taken by `partition`, else let
        go of by `release`."""
        if self._first is not None:
            return
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=1,
                                                     thread_name_prefix="nimbrel-spark-first")
        self._first = (p, pool.submit(self._partition_job, p), pool)

    def _partition_job(self, p):
        """(frame, None) of partition `p`, brought here; its pickled frame is
        kept for its leaves (`_leaves`), which this process then computes
        from the frame the executors' job gave rather than read it again."""
        rdd = self._rdd(self._mapped("nimbrel_partition", _whole, ()))
        data = self._checked(_joined(self._run(rdd, [p], "nimbrel_partition")), [p])[p]
        frame = _value(pickle.loads(data))
        self._kept = (p, data)
        return frame

    def _drop(self, first):
        """Let go of a partition brought here ahead: its job is cancelled
        where it still runs (the build's group: no other job runs then), and
        what it raised is not this build's to tell."""
        _, future, pool = first
        if not future.done():
            self.context.cancelJobGroup(self._group)
        pool.shutdown(wait=True)
        self._kept = None

    def release(self):
        """Once the build has ended or failed: let go of the partition
        brought here ahead and not taken."""
        first, self._first = self._first, None
        if first is not None:
            self._drop(first)
        self._kept = None

    def leaves(self, reader, plan, work, buffer_pieces, spans, leftover, first_place,
               all_first=False):
        """("partition", `PartitionResult`) of each partition of `work` ({p:
        (number of its first row or None, its cuts)}), ("span", [leaf]) of
        each chunk that spans partitions, ("leftover", rows) of the rows left
        short of a chunk: as they are computed, or with `all_first` once all
        are (a failure then leaves nothing given). `close()` of the iterator
        cancels the jobs still running."""
        return self._leaves(reader, plan, work, buffer_pieces, spans, leftover, first_place,
                            all_first)

    def _leaves(self, reader, plan, work, buffer_pieces, spans, leftover, first_place,
                all_first):
        context = self.context
        version = installed_version()
        rdd = self._rdd(self._mapped("nimbrel_leaves", _partition_leaves_of,
                                     (reader, plan, work)))
        # The partitions each chunk that spans partitions takes rows from.
        sources = {}
        for p, (_, cuts) in work.items():
            for kind, _, _, key in cuts:
                if kind == "piece":
                    sources.setdefault(key, set()).add(p)
        pieces = {key: {} for key in sources}

        def in_order(key):
            return ([buffer_pieces[key]] if key in buffer_pieces else []) + [
                rows for _, rows in sorted(pieces.get(key, {}).items())]

        def collect_span(key, found):
            # One task over a one-row frame, the pieces in its function.
            place = first_place + key
            one = self.session.range(0, 1, 1, 1).mapInPandas(
                _span_task(version, found, plan, place), _RESULT_SCHEMA)
            return self._collect(one, f"nimbrel_span {place}")

        def job(p):
            return _decoded(self._run(rdd, [p], f"nimbrel_leaves {p}"))

        def run_span(key, found):
            return _decoded(collect_span(key, found))

        window = max(2, 2 * context.defaultParallelism)
        kept, self._kept = self._kept, None
        waiting = [p for p in work if kept is None or p != kept[0]]
        # As many threads again for the jobs of chunks that span partitions,
        # which wait their turn beyond that.
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=2 * window,
                                                     thread_name_prefix="nimbrel-spark")
        running = {}
        given = []
        try:
            if kept is not None and kept[0] in work:
                # The partition brought here: its leaves are computed here,
                # beside the executors' jobs.
                running[pool.submit(_kept_leaves, kept[1], kept[0], reader, plan, work)] = \
                    ("partition", kept[0])
            del kept
            while waiting or running:
                while waiting and sum(kind == "partition" for kind, _ in running.values()) \
                        < window:
                    p = waiting.pop(0)
                    running[pool.submit(job, p)] = ("partition", p)
                done, _ = concurrent.futures.wait(
                    running, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in sorted(done, key=lambda f: running[f]):
                    kind, key = running.pop(future)
                    value = _value(next(iter(future.result().values())))
                    if kind == "span":
                        item = ("span", [value])
                    else:
                        result, found = value
                        item = ("partition", result)
                        for k, rows in found.items():
                            pieces[k][key] = rows
                            if k is not None and len(pieces[k]) == len(sources[k]):
                                running[pool.submit(run_span, k, in_order(k))] = ("span", k)
                                del pieces[k]
                    if all_first:
                        given.append(item)
                    else:
                        yield item
            if leftover is not None:
                item = ("leftover", leftover_rows(in_order(None)))
                if all_first:
                    given.append(item)
                else:
                    yield item
            pieces.clear()
            yield from given
        finally:
            if running:
                context.cancelJobGroup(self._group)
            pool.shutdown(wait=True, cancel_futures=True)


def is_spark_frame(value):
    """Whether `value` is a Spark DataFrame (pyspark not imported for it)."""
    return any(cls.__module__.startswith("pyspark.sql") and cls.__name__ == "DataFrame"
               for cls in type(value).__mro__)


def _spark_type_of(dtype, types):
    """The Spark type of predictions of the numpy `dtype`."""
    if dtype.kind == "b":
        return types.BooleanType()
    if dtype.kind in "iu":
        return types.IntegerType() if dtype.itemsize <= 4 and dtype.kind == "i" \
            else types.LongType()
    if dtype.kind == "f":
        return types.DoubleType()
    return types.StringType()


def _score_rows(scorer, frame):
    """The scores of the rows of `frame` (a batch of the struct of the
    features) as a pandas UDF gives them back: a value a row, or for
    `predict_proba` an array of one value a class."""
    scores = scorer(frame.reset_index(drop=True))
    if isinstance(scores, pd.DataFrame):
        return pd.Series(list(scores.to_numpy(dtype=np.float64)), index=scores.index)
    return scores


def scored_column(df, scorer, method):
    """The model's `method` ("predict", "predict_proba") of the rows of the
    Spark DataFrame `df` as a column, computed by the executors batch by
    batch (a pandas UDF of the features' columns): a value a row, or an
    array of one probability a class (in the order of the model's classes)."""
    pyspark = _imports()
    import pyspark.sql.functions as functions  # noqa: PLC0415 - the spark extra

    types = pyspark.sql.types
    scorer = copy.copy(scorer)
    scorer.method = method
    # What the executors score with is this model and this reading, as they
    # are now: a later fit or build of the service does not reach them.
    scorer.model = copy.deepcopy(scorer.model)
    scorer.dpi = copy.deepcopy(scorer.dpi)
    if method == "predict_proba":
        returned = types.ArrayType(types.DoubleType())
    else:
        returned = _spark_type_of(np.dtype(scorer.prediction_dtype()), types)
    columns = [c for c in scorer.cols if c in df.columns]
    if len(columns) != len(scorer.cols):
        # Read as they are: the reading names the columns missing.
        columns = list(df.columns)

    def score(frame):
        return _score_rows(scorer, frame)

    score.__name__ = method
    udf = functions.pandas_udf(score, returned)
    return udf(functions.struct(*[df[c] for c in columns])).alias(method)
