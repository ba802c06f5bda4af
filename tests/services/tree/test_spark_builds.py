"""Trees built from Spark DataFrames on the executors of a local Spark: the
same trees as build_from_df of the partitions' pandas frames in order,
whatever the cores and the order tasks finish in; errors raised where the
build was called, the service left as it was."""

import importlib.metadata
import os
import pickle
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

pyspark = pytest.importorskip("pyspark")

# Under the sanitizers (their runtimes preloaded) every Python worker of a
# Spark session holds 0.5-1 GB: the module's sessions run one at a time there,
# with the machine to themselves, rather than beside other workers' sessions.
pytestmark = [pytest.mark.serial] if "libasan" in os.environ.get("LD_PRELOAD", "") else []

from pyspark import TaskContext, cloudpickle  # noqa: E402

from nimbrel.services.coreset_tree import (  # noqa: E402
    CoresetTreeServiceDTC,
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)
from nimbrel.services.coreset_tree import _spark as _spark_engine  # noqa: E402
from nimbrel.services.coreset_tree._partitions import (  # noqa: E402
    PartitionReader,
    partition_note,
    summarize_partition,
)

from ._partition_builds import (  # noqa: E402
    _frame,
    _parts,
    _predictions,
    _same_trees,
    assert_loads_without,
)

# A Spark of two cores whose tasks are tried twice (the second number): a
# task whose Python worker dies is run again. Quiet, small and in UTC, so
# that times read back as they were written. Under the sanitizers (their
# runtimes preloaded), the JVM starts without them, which it does not run
# under, and hands them to the Python workers it starts, which run
# nimbrel's compiled code.
_SESSION = """
import os, sys
os.environ["PYSPARK_PYTHON"] = sys.executable
from pyspark.sql import SparkSession
def session(master):
    builder = (SparkSession.builder.master(master).appName("nimbrel-tests")
               .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
               .config("spark.sql.shuffle.partitions", "2")
               .config("spark.sql.session.timeZone", "UTC")
               .config("spark.driver.memory", "1g")
               .config("spark.python.worker.reuse", "true"))
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        if preload:
            builder = builder.config("spark.executorEnv.LD_PRELOAD", preload)
        spark = builder.getOrCreate()
    finally:
        if preload:
            os.environ["LD_PRELOAD"] = preload
    spark.sparkContext.setLogLevel("ERROR")
    return spark
"""
exec(_SESSION)  # the same settings here as in the subprocesses below


@pytest.fixture(scope="module")
def spark():
    session = globals()["session"]("local[2,2]")
    yield session
    session.stop()


def _schema(frame):
    kinds = {"f": "double", "i": "bigint", "b": "boolean", "M": "timestamp"}
    return ", ".join(f"`{name}` {kinds.get(dtype.kind, 'string')}"
                     for name, dtype in frame.dtypes.items())


def _rows_of(parts, pause=None):
    """A task function that gives the rows of parts[i] to partition i, as
    Python values; `pause(i)`: seconds it waits first."""
    blobs = [pickle.dumps(p.reset_index(drop=True)) for p in parts]

    def rows(numbers):
        for i in numbers:
            if pause is not None:
                time.sleep(pause(i))
            frame = pickle.loads(blobs[i])
            yield from zip(*(list(frame[c].dt.to_pydatetime()) if frame[c].dtype.kind == "M"
                             else frame[c].astype(object).where(frame[c].notna(), None).tolist()
                             for c in frame))

    return rows


def _spark(spark, parts, pause=None):
    """A Spark DataFrame whose partition i holds the rows of parts[i] (made
    by Python workers that import nothing of nimbrel)."""
    rdd = spark.sparkContext.parallelize(range(len(parts)), len(parts)).mapPartitions(
        _rows_of(parts, pause))
    return spark.createDataFrame(rdd, _schema(parts[0]))


def _read_back(sdf):
    """The pandas frames of the partitions of `sdf`, in order, as Spark gives
    them to pandas."""

    def give(batches):
        frames = list(batches)
        frame = pd.concat(frames, ignore_index=True) if frames else None
        yield pd.DataFrame({"p": [TaskContext.get().partitionId()],
                            "data": [pickle.dumps(frame)]})

    rows = sorted(sdf.mapInPandas(give, "p int, data binary").collect())
    frames = [pickle.loads(row.data) for row in rows]
    empty = next(f for f in frames if f is not None).iloc[:0]
    return [empty if f is None else f for f in frames]


_SIZES = [700, 0, 130, 900, 45, 1111]

_CASES = {
    # service, frame, data params, chunk size
    "lg categories growing": (CoresetTreeServiceLG, dict(), {"target": {"name": "y"}}, 500),
    "lg index, estimation": (
        lambda **kw: CoresetTreeServiceLG(build_w_estimation=True, **kw), dict(index=True),
        {"target": {"name": "y"}, "index": {"name": "key"}}, 400),
    "dtc kept rows, times": (CoresetTreeServiceDTC, dict(when=True),
                             {"target": {"name": "y"}, "save_orig": True}, 600),
    "lr": (CoresetTreeServiceLR, dict(target="number"), {"target": {"name": "y"}}, 333),
    "kmeans": (lambda **kw: CoresetTreeServiceKMeans(k=3, **kw), dict(target=None), {}, 500),
}


def _service(case, manager="hdf5", **kw):
    make, _, params, chunk = _CASES[case]
    return make(data_params=params, chunk_size=chunk, data_manager=manager,
                optimized_for="training", coreset_params={"random_state": 11}, **kw)


def _levels(service):
    """Every level's coreset: {level: (ind, w)}."""
    return {level: (service.get_coreset(level=level)["ind"], service.get_coreset(level=level)["w"])
            for level in range(service.get_max_level() + 1)}


@pytest.mark.parametrize("case", list(_CASES))
def test_a_spark_build_makes_the_trees_of_the_partitions_built_in_order(spark, case):
    _, frame_kw, _, _ = _CASES[case]
    sdf = _spark(spark, _parts(_frame(sum(_SIZES), **frame_kw), _SIZES))
    parts = _read_back(sdf)
    assert [len(p) for p in parts] == _SIZES
    got = _service(case).build_from_spark(sdf, verbose=0)
    want = _service(case).build_from_df(parts, verbose=0)
    _same_trees(got, want)
    rows = pd.concat(parts).drop(columns=[c for c in ("y", "key") if c in parts[0]]).iloc[:200]
    np.testing.assert_array_equal(_predictions(got, rows), _predictions(want, rows))


def test_the_first_partition_comes_here_while_the_rows_are_counted(spark, monkeypatch):
    """The first partition is brought here beside the pass that counts the
    rows; where it holds none, what it brought is let go of and the first
    partition with rows is read instead. The leaves of the partition brought
    here are computed here, from the frame its job gave."""
    brought, here = [], []
    read_first = _spark_engine.SparkEngine.read_first
    monkeypatch.setattr(_spark_engine.SparkEngine, "read_first",
                        lambda self, p: (brought.append(p), read_first(self, p)))
    kept_leaves = _spark_engine._kept_leaves
    monkeypatch.setattr(_spark_engine, "_kept_leaves",
                        lambda data, p, *args: (here.append(p), kept_leaves(data, p, *args))[1])
    for sizes in ([700, 130, 900], [0, 0, 700, 130]):
        sdf = _spark(spark, _parts(_frame(sum(sizes)), sizes))
        parts = _read_back(sdf)
        got = _service("lg categories growing").build_from_spark(sdf, verbose=0)
        _same_trees(got, _service("lg categories growing").build_from_df(parts, verbose=0))
    assert brought == [0, 0] and here == [0, 2]
    assert not [t for t in threading.enumerate() if t.name.startswith("nimbrel-spark-first")]


@pytest.mark.parametrize("route", ["arrow batches", "rows"])
def test_results_come_here_alike_through_arrow_batches_or_rows(spark, monkeypatch, route):
    """The results of one partition's job (the first partition's frame, its
    times and kept rows too, and each partition's leaves) come here as the
    Arrow batches of the JVM where Spark gives them, else as the rows of the
    DataFrame: the same trees either way."""
    given = []
    batches = _spark_engine._arrow_batch_rdd
    monkeypatch.setattr(_spark_engine, "_arrow_batch_rdd", lambda mapped: given.append(
        None if route == "rows" else batches(mapped)) or given[-1])
    _, frame_kw, _, _ = _CASES["dtc kept rows, times"]
    sdf = _spark(spark, _parts(_frame(sum(_SIZES), seed=3, **frame_kw), _SIZES))
    got = _service("dtc kept rows, times").build_from_spark(sdf, verbose=0)
    _same_trees(got, _service("dtc kept rows, times").build_from_df(_read_back(sdf), verbose=0))
    # The first partition's job and the leaves' jobs.
    assert len(given) == 2
    assert all(found is not None for found in given) == (route == "arrow batches")


def _numbers(n, seed, target):
    """Numbers only: an index, two features and a target of `target`
    ("labels": 0/1, "gaps": numbers with missing values, None: none)."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"key": rng.permutation(n) * 2 + 7, "a": rng.normal(size=n),
                       "b": rng.normal(size=n)})
    if target == "labels":
        df["y"] = (df["a"] + rng.normal(size=n) > 0).astype(np.int64)
    elif target == "gaps":
        df["y"] = np.where(rng.random(n) < 0.1, np.nan, df["a"] - df["b"])
    return df


_COUNTED = {
    "lg, labels and an index": (lambda **kw: CoresetTreeServiceLG(**kw), "labels",
                                {"target": {"name": "y"}, "index": {"name": "key"}}),
    "lr, a target with gaps": (lambda **kw: CoresetTreeServiceLR(**kw), "gaps",
                               {"target": {"name": "y"}}),
    "kmeans, no target": (lambda **kw: CoresetTreeServiceKMeans(k=3, **kw), None, {}),
}


@pytest.mark.parametrize("case", list(_COUNTED))
def test_spark_counts_the_rows_itself_as_the_pass_over_the_frames_counts_them(spark, case):
    """Where nothing of the count needs a value read as pandas reads it (a
    target of numbers or none, no text to count), Spark counts the rows of
    each partition and the targets missing; the summaries are those of the
    pass over the partitions' frames, and the trees those of the frames."""
    make, target, params = _COUNTED[case]
    sizes = [0, 500, 130, 0, 700]
    sdf = _spark(spark, _parts(_numbers(sum(sizes), 3, target), sizes))
    parts = _read_back(sdf)

    def service():
        return make(data_params=params, chunk_size=300, optimized_for="training",
                    coreset_params={"random_state": 5})

    built = service()
    reader = PartitionReader(built.data_manager, supervised=bool(built.is_supervised),
                             classification=bool(built._builder.is_classification))
    engine = _spark_engine.SparkEngine(sdf, spark.sparkContext)
    for count_text in (True, False):
        got = engine.summaries(reader, count_text, list(range(len(parts))))
        want = [summarize_partition(frame, None, p, reader, count_text)
                for p, frame in enumerate(parts)]
        assert got == want
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        _same_trees(built.build_from_spark(sdf, verbose=0),
                    service().build_from_df(parts, verbose=0))
    # Rows without a target are told of alike, counted alike.
    texts = [str(w.message) for w in told if "has no value" in str(w.message)]
    assert len(texts) == (2 if target == "gaps" else 0) and len(set(texts)) <= 1
    # A target of text, and text columns a first build counts, are read.
    texts = _spark(spark, _parts(_frame(330), [200, 130]))
    text_reader = PartitionReader(_service("lg categories growing").data_manager,
                                  supervised=True, classification=True)
    assert _spark_engine.SparkEngine(texts, spark.sparkContext).summaries(
        text_reader, False, [0, 1]) is None


@pytest.mark.parametrize("counted, read, told", [
    # Spark's count of the rows finds a partition past those counted.
    (2, lambda engine, reader: engine.summaries(reader, False, [0, 1]), "rows in partition 2"),
    # One partition's job finds fewer partitions; a pass over several, none
    # of those asked for.
    (5, lambda engine, reader: engine.map("nimbrel_rows", summarize_partition,
                                          (reader, False), [0]), "3"),
    (5, lambda engine, reader: engine.map("nimbrel_rows", summarize_partition,
                                          (reader, False), [3, 4]), "no partition 3, 4"),
])
def test_partitions_that_change_between_reads_are_refused_alike(spark, counted, read, told):
    sdf = _spark(spark, _parts(_numbers(900, 1, "labels"), [300, 300, 300]))
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   optimized_for="training")
    reader = PartitionReader(service.data_manager, supervised=True, classification=True)
    engine = _spark_engine.SparkEngine(sdf, spark.sparkContext)
    # As though the build had counted other partitions before.
    engine._n_partitions = counted
    with pytest.raises(RuntimeError) as raised:
        read(engine, reader)
    assert str(raised.value) == (
        f"The DataFrame had {counted} partitions when the build counted them and {told} when "
        "it read them again: its partitions change between reads; cache or checkpoint it "
        "before the build (df.localCheckpoint())")


def test_partial_builds_carry_the_buffer_across_calls(spark):
    df = _frame(3000, seed=4)
    first, second = (_spark(spark, _parts(part, sizes)) for part, sizes in
                     zip(_parts(df, [1234, 1766]), ([600, 634], [100, 1666])))
    got = _service("lg categories growing")
    got.build_from_spark(first, verbose=0)
    got.partial_build_from_spark(second, verbose=0)
    want = _service("lg categories growing")
    want.build_from_df(_read_back(first), verbose=0)
    want.partial_build_from_df(_read_back(second), verbose=0)
    _same_trees(got, want)
    # A local partial build after a Spark one takes over its buffer alike.
    third = _frame(800, seed=5)
    got.partial_build_from_df(third, verbose=0)
    want.partial_build_from_df(third, verbose=0)
    _same_trees(got, want)


_OTHER_CORES = _SESSION + """
import pickle
from pyspark import cloudpickle
from nimbrel.services.coreset_tree import CoresetTreeServiceLG
with open(sys.argv[1], "rb") as f:
    n, schema, rows_of, out = pickle.load(f)
found = {}
for master in ("local[1]", "local[4]"):
    spark = session(master)
    rdd = spark.sparkContext.parallelize(range(n), n).mapPartitions(
        cloudpickle.loads(rows_of[master]))
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}, "index": {"name": "key"}},
                                   build_w_estimation=True, chunk_size=400,
                                   optimized_for="training", coreset_params={"random_state": 11})
    service.build_from_spark(spark.createDataFrame(rdd, schema), verbose=0)
    found[master] = {level: (service.get_coreset(level=level)["ind"],
                             service.get_coreset(level=level)["w"])
                     for level in range(service.get_max_level() + 1)}
    spark.stop()
with open(out, "wb") as f:
    pickle.dump(found, f)
"""


def test_the_trees_follow_the_partitions_whatever_the_cores_and_finishing_order(
        spark, tmp_path):
    df = _frame(5000, seed=7, index=True)
    sizes = [800] * 6 + [200]
    sdf = _spark(spark, _parts(df, sizes))
    parts = _read_back(sdf)
    want = _service("lg index, estimation").build_from_df(parts, verbose=0)
    # The same partitions on one core and on four, finishing in other orders.
    spec = tmp_path / "spec.pkl"
    # Partitions that finish in an order of their own on each.
    rows_of = {master: cloudpickle.dumps(_rows_of(parts, lambda p, seed=seed: np.random.default_rng(
        seed * 10 + p).uniform(0, 0.3))) for master, seed in (("local[1]", 1), ("local[4]", 2))}
    with open(spec, "wb") as f:
        pickle.dump((len(parts), _schema(parts[0]), rows_of, str(tmp_path / "found.pkl")), f)
    other = subprocess.Popen([sys.executable, "-c", _OTHER_CORES, str(spec)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # Repartitioned, the frame builds the trees of its new partitions.
        for n in (3, 1):
            again = sdf.repartition(n, "key")
            got = _service("lg index, estimation").build_from_spark(again, verbose=0)
            _same_trees(got, _service("lg index, estimation").build_from_df(
                _read_back(again), verbose=0))
    finally:
        _, err = other.communicate(timeout=600)
    assert other.returncode == 0, err
    with open(tmp_path / "found.pkl", "rb") as f:
        found = pickle.load(f)
    assert found.keys() == {"local[1]", "local[4]"}
    for master, levels in found.items():
        assert levels.keys() == _levels(want).keys(), master
        for level, (ind, w) in _levels(want).items():
            np.testing.assert_array_equal(levels[level][0], ind, err_msg=master)
            np.testing.assert_array_equal(levels[level][1], w, err_msg=master)


def _text_in(parts, at, column):
    # Objects: pyspark does not take pandas' Arrow-backed text from a UDF.
    parts = [p.assign(**{column: p[column].map(repr).astype(object)}) for p in parts]
    parts[at].iloc[3, parts[at].columns.get_loc(column)] = "n/a"
    return parts


_REFUSALS = {
    "a regression target of text": lambda parts: _text_in(parts, 5, "y"),
    "repeated keys": lambda parts: [p if i != 4 else p.assign(key=parts[0]["key"].iloc[:45])
                                    for i, p in enumerate(parts)],
}


@pytest.mark.parametrize("fault, manager", [("a regression target of text", "hdf5"),
                                             ("repeated keys", "sqlite")])
def test_a_refused_partition_is_raised_here_and_leaves_the_service_as_it_was(
        spark, fault, manager):
    df = _frame(sum(_SIZES), seed=2, index=True, target="number")
    sdf = _spark(spark, _REFUSALS[fault](_parts(df, _SIZES)))
    parts = _read_back(sdf)
    params = {"target": {"name": "y"}, "index": {"name": "key"}}

    def fresh():
        return CoresetTreeServiceLR(data_params=params, chunk_size=500, data_manager=manager,
                                    optimized_for="training", coreset_params={"random_state": 1})

    with pytest.raises(Exception) as local:
        fresh().build_from_df(parts, verbose=0)
    service = fresh()
    files = sorted(os.listdir(service._cache_dir))
    with pytest.raises(type(local.value)) as raised:
        service.build_from_spark(sdf, verbose=0)
    assert str(raised.value) == str(local.value)
    if fault == "a regression target of text":
        # Found on an executor, while it read the partition; the message
        # names the column.
        assert "'y'" in str(raised.value)
        assert partition_note(5) in getattr(raised.value, "__notes__", [])
    assert not service._builder.built and service.trees == []
    assert sorted(os.listdir(service._cache_dir)) == files
    assert service.data_manager.data_params.features is None

    # A built service keeps its trees whole when a partial build is refused.
    good = _parts(_frame(2100, seed=9, index=True, target="number"), [1000, 1100])
    service.build_from_spark(_spark(spark, good), verbose=0)
    before = service.get_coreset(level=0)
    buffer = service.trees[0].buffer_node.build_indexes.copy()
    with pytest.raises(type(local.value)):
        service.partial_build_from_spark(sdf, verbose=0)
    after = service.get_coreset(level=0)
    np.testing.assert_array_equal(after["ind"], before["ind"])
    np.testing.assert_array_equal(service.trees[0].buffer_node.build_indexes, buffer)


_TYPED = """
select id, cast(id * 7 % 13 as int) as small, if(id % 5 = 0, null, cast(id % 11 as int)) as gaps,
       cast(id % 100 * 1.25 as decimal(10, 2)) as price,
       if(id % 7 = 0, null, concat('c', cast(id % 4 as string))) as code,
       id % 3 = 0 as flag, if(id % 4 = 0, null, id % 2 = 0) as maybe,
       timestamp'2021-03-01 10:00:00' + make_interval(0, 0, 0, cast(id % 97 as int)) as at,
       timestamp_ntz'2022-01-01 00:00:00' + make_interval(0, 0, 0, 0, cast(id % 50 as int))
           as local_at,
       date_add(date'2020-01-01', cast(id % 9 as int)) as day,
       null as nothing,
       if(rand(3) > 0.5, 'yes', 'no') as y
from range(0, 2400, 1, 4)
"""


def test_sparks_types_build_as_their_pandas_values_do(spark):
    sdf = spark.sql(_TYPED).localCheckpoint()
    parts = _read_back(sdf)
    dtypes = parts[0].dtypes
    assert dtypes["at"].kind == dtypes["local_at"].kind == "M"
    assert {dtypes["day"], dtypes["price"], dtypes["maybe"]} == {np.dtype(object)}
    features = [c for c in sdf.columns if c not in ("id", "y")]
    # A decimal column is refused as a frame's Decimal values are, naming
    # it, unless its type is declared.
    with pytest.raises(ValueError, match="'price'") as raised:
        CoresetTreeServiceLG(data_params={"target": {"name": "y"}, "index": {"name": "id"}},
                             chunk_size=500, optimized_for="training").build_from_spark(
            sdf, verbose=0)
    with pytest.raises(ValueError) as local:
        CoresetTreeServiceLG(data_params={"target": {"name": "y"}, "index": {"name": "id"}},
                             chunk_size=500, optimized_for="training").build_from_df(
            parts, verbose=0)
    assert str(raised.value) == str(local.value)

    def service():
        params = {"target": {"name": "y"}, "index": {"name": "id"},
                  "features": [{"name": c, "dtype": "float64"} if c == "price" else
                               {"name": c, "dtype": "datetime64[ns]"} if c == "day" else c
                               for c in features]}
        return CoresetTreeServiceLG(data_params=params, chunk_size=500, optimized_for="training",
                                    coreset_params={"random_state": 5})

    got = service().build_from_spark(sdf, verbose=0)
    _same_trees(got, service().build_from_df(parts, verbose=0))
    # Times, dates and decimals are numbers; text with gaps, booleans with
    # gaps and the column of nulls are read as their pandas values are.
    assert got.get_coreset(level=0, preprocessing_stage="user")["X"].shape[1] == len(features)


@pytest.mark.parametrize("column, kind", [
    ("array(1, 2) as tags", "array<int>"),
    ("map('a', 1) as props", "map<string,int>"),
    ("named_struct('a', 1) as nested", "struct<a:int>"),
    ("cast('x' as binary) as raw", "binary"),
])
def test_a_column_type_the_build_cannot_take_is_refused_by_name(spark, column, kind):
    sdf = spark.sql(f"select id, {column}, id % 2 as y from range(10)")
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=5,
                                   optimized_for="training")
    name = column.rsplit(" ", 1)[1]
    with pytest.raises(ValueError, match=f"Column '{name}' is of Spark type {kind}"):
        service.build_from_spark(sdf, verbose=0)
    assert not service._builder.built
    # Left out, the rest builds.
    service.build_from_spark(sdf.drop(name), verbose=0)
    assert service._builder.built


def test_bad_input_is_refused_on_the_driver(spark):
    parts = _parts(_frame(1000), [500, 500])
    sdf = _spark(spark, parts)
    by_seq = CoresetTreeServiceLG(data_params={"target": {"name": "y"},
                                               "seq_column": {"name": "a", "chunk_by": True}},
                                  chunk_size=100, optimized_for="training")
    with pytest.raises(ValueError, match="chunk_by"):
        by_seq.build_from_spark(sdf, verbose=0)
    with pytest.raises(TypeError, match="build_from_df"):
        _service("lg categories growing").build_from_spark(parts[0])
    # A missing target column: build_from_df's error, raised here.
    missing = sdf.drop("y")
    with pytest.raises(ValueError) as local:
        _service("lg categories growing").build_from_df(_read_back(missing), verbose=0)
    with pytest.raises(ValueError) as raised:
        _service("lg categories growing").build_from_spark(missing, verbose=0)
    assert str(raised.value) == str(local.value)


# Loaded first by the Python workers of the executors below: nimbrel is not
# there, or is another release.
_EXECUTOR_SITE = """
import importlib.metadata, sys
_real = importlib.metadata.version
def version(name):
    if name == "nimbrel":
        if {missing}:
            raise importlib.metadata.PackageNotFoundError(name)
        return "0.0.1"
    return _real(name)
importlib.metadata.version = version
if {missing}:
    sys.modules["nimbrel"] = None
"""


@pytest.mark.parametrize("missing", [True, False], ids=["without nimbrel", "another release"])
def test_executors_without_this_release_are_refused_before_any_leaf(
        spark, tmp_path, monkeypatch, missing):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(_EXECUTOR_SITE.format(missing=missing))
    python = tmp_path / "python"
    python.write_text(f'#!/bin/sh\nPYTHONPATH="{site}${{PYTHONPATH:+:$PYTHONPATH}}" '
                      f'exec {sys.executable} "$@"\n')
    python.chmod(0o755)
    sdf = _spark(spark, _parts(_frame(1000), [500, 500]))
    service = _service("lg categories growing")
    # The Python the executors run for the jobs of this build.
    monkeypatch.setattr(spark.sparkContext, "pythonExec", str(python))
    with pytest.raises(RuntimeError) as error:
        service.build_from_spark(sdf, verbose=0)
    told = str(error.value)
    assert importlib.metadata.version("nimbrel") in told and sys.executable in told
    assert ("has no nimbrel" if missing else "runs nimbrel 0.0.1") in told
    assert not service._builder.built and service.trees == []


def test_a_save_of_a_spark_build_loads_and_predicts_without_spark(spark, tmp_path):
    sdf = _spark(spark, _parts(_frame(3000, seed=6), [1500, 1500]))
    service = _service("lg categories growing").build_from_spark(sdf, verbose=0)
    assert_loads_without(service, pd.concat(_read_back(sdf)).drop(columns="y").iloc[:100],
                         ["pyspark", "py4j"], tmp_path)


def test_a_python_worker_killed_in_the_build_leaves_the_same_trees(spark, tmp_path):
    sdf = _spark(spark, _parts(_frame(3000, seed=8), [1000, 1000, 1000]))
    want = _service("lg categories growing").build_from_df(_read_back(sdf), verbose=0)
    marker = str(tmp_path / "died")

    def dies_once(batches):
        # The first task to read partition 1 kills its Python worker; Spark
        # tries the task again.
        for batch in batches:
            if TaskContext.get().partitionId() == 1 and not os.path.exists(marker):
                open(marker, "w").close()
                os.kill(os.getpid(), 9)
            yield batch

    got = _service("lg categories growing").build_from_spark(
        sdf.mapInPandas(dies_once, sdf.schema), verbose=0)
    assert os.path.exists(marker)
    _same_trees(got, want)


def test_an_interrupted_build_cancels_its_jobs_and_leaves_the_service_as_it_was(
        spark, monkeypatch):
    sdf = _spark(spark, _parts(_frame(3000, seed=1), [1000, 1000, 1000]),
                 pause=lambda p: 2.0 * (p == 2))
    service = _service("lg categories growing")
    builder = type(service._builder)
    added = builder.add_computed_leaf

    def interrupted(self, leaf):
        if self.n_leaves == 1:
            raise KeyboardInterrupt
        return added(self, leaf)

    monkeypatch.setattr(builder, "add_computed_leaf", interrupted)
    with pytest.raises(KeyboardInterrupt):
        service.build_from_spark(sdf, verbose=0)
    monkeypatch.undo()
    assert not service._builder.built and service.trees == []
    assert spark.sparkContext.statusTracker().getActiveJobsIds() == []
    want = _service("lg categories growing").build_from_df(_read_back(sdf), verbose=0)
    _same_trees(service.build_from_spark(sdf, verbose=0), want)


@pytest.mark.parametrize("case", ["lg categories growing", "lr", "kmeans"])
def test_predict_of_a_spark_frame_is_a_column_equal_to_predict_of_its_rows(spark, case):
    _, frame_kw, _, _ = _CASES[case]
    df = _frame(3000, seed=12, **frame_kw)
    sdf = _spark(spark, _parts(df, [1000, 0, 2000]))
    rows = pd.concat(_read_back(sdf), ignore_index=True).drop(
        columns=[c for c in ("y",) if c in df.columns])
    service = _service(case).build_from_df(rows.assign(**({"y": df["y"]} if "y" in df else {})),
                                           verbose=0)
    service.fit(level=0, **({"random_state": 0} if case == "kmeans" else {}))
    # The rows keep their order through a column of their own.
    got = [row.p for row in sdf.withColumn("p", service.predict(sdf)).collect()]
    np.testing.assert_array_equal(np.array(got), service.predict(rows))
    if service.is_classification:
        proba = [row.predict_proba for row in sdf.select(service.predict_proba(sdf)).collect()]
        np.testing.assert_array_equal(np.array(proba), service.predict_proba(rows))
