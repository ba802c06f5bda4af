"""Trees built from Dask DataFrames and Dask arrays on a cluster of worker
processes: the same trees as build_from_df of the partitions' frames in order
(build of an array's blocks of rows in order), whatever the cluster; errors
raised where the build was called, the service left as it was."""

import importlib.metadata
import json
import os
import pathlib
import time

import numpy as np
import pandas as pd
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

from nimbrel.core.estimator import SensitivityEstimatorLightweight  # noqa: E402
from nimbrel.services.coreset_tree import (  # noqa: E402
    CoresetTreeServiceDTC,
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
    CoresetTreeServicePCA,
    CoresetTreeServiceSVD,
    _partitions,  # noqa: E402
)
from nimbrel.services.coreset_tree._partitions import (  # noqa: E402
    chunk_spans,
    merges_apart,
    partition_note,
)

from ._partition_builds import (  # noqa: E402
    _frame,
    _parts,
    _predictions,
    _same_trees,
    assert_loads_without,
)


def _cluster(workers):
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    return cluster, distributed.Client(cluster, set_as_default=False)


@pytest.fixture(scope="module")
def client():
    cluster, client = _cluster(2)
    yield client
    client.close()
    cluster.close()


def _dask(parts):
    """A Dask DataFrame of the frames `parts`, one partition each."""
    return dd.from_delayed([dask.delayed(p, traverse=False) for p in parts],
                           meta=parts[0].iloc[:0], verify_meta=False)


_SIZES = [700, 0, 130, 900, 45, 1111]

_CASES = {
    # service, frame, data params, chunk size
    "lg categories growing": (CoresetTreeServiceLG, dict(), {"target": {"name": "y"}}, 500),
    "lg index, estimation": (
        lambda **kw: CoresetTreeServiceLG(build_w_estimation=True, **kw), dict(index=True),
        {"target": {"name": "y"}, "index": {"name": "key"}}, 400),
    "dtc kept rows": (CoresetTreeServiceDTC, dict(when=True),
                      {"target": {"name": "y"}, "save_orig": True}, 600),
    "lr times": (CoresetTreeServiceLR, dict(when=True, target="number"),
                 {"target": {"name": "y"}}, 333),
    "kmeans": (lambda **kw: CoresetTreeServiceKMeans(k=3, **kw), dict(target=None), {}, 500),
    "pca": (CoresetTreeServicePCA, dict(target=None), {}, 700),
    "svd": (CoresetTreeServiceSVD, dict(target=None), {}, 2000),
}


def _service(case, manager="hdf5", **kw):
    make, _, params, chunk = _CASES[case]
    return make(data_params=params, chunk_size=chunk, data_manager=manager,
                optimized_for="training", coreset_params={"random_state": 11}, **kw)


@pytest.mark.parametrize("case", list(_CASES))
def test_a_dask_build_makes_the_trees_of_the_partitions_built_in_order(client, case):
    _, frame_kw, _, _ = _CASES[case]
    df = _frame(sum(_SIZES), **frame_kw)
    parts = _parts(df, _SIZES)
    got = _service(case).build_from_dask(_dask(parts), client=client, verbose=0)
    want = _service(case).build_from_df(parts, verbose=0)
    _same_trees(got, want)
    rows = df.drop(columns=[c for c in ("y", "key") if c in df.columns]).iloc[:200]
    a, b = _predictions(got, rows), _predictions(want, rows)
    if b is not None:
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("sizes", [[1600, 1600, 800], [1500, 1730, 770, 0, 190]])
def test_the_workers_merge_every_pair_and_this_process_none(client, monkeypatch, tmp_path,
                                                             sizes):
    """Merges draw from streams of their place: those over leaves of one
    partition are computed on its worker, those over leaves of several
    partitions by tasks of their own. Here the trees merge no pair
    themselves (the first merge they take has its rows checked against the
    store); the trees are those of the local build. (Where the store gives
    rows back otherwise than they came, text labels for one, the trees
    merge every pair themselves, reading the store.)"""
    from nimbrel.core.tree._tree import CoresetTree  # noqa: PLC0415

    merged = []
    merge = CoresetTree.merge

    def counted(self, a, b, *args, **kwargs):
        merged.append(self.tree_idx)
        return merge(self, a, b, *args, **kwargs)

    monkeypatch.setattr(CoresetTree, "merge", counted)
    # Rows the store gives back as they came (numbers, labels 0 and 1): the
    # trees' merges read them as the workers' did.
    df = _frame(sum(sizes)).drop(columns="colour")
    df["y"] = (df["y"] == "yes").astype(np.int64)
    parts = _parts(df, sizes)

    def service():
        return CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=200,
                                    optimized_for="training",
                                    coreset_params={"random_state": 5})

    # 20 leaves (the second: chunks that span partitions, and rows left
    # short of a chunk), merged 18 times.
    want = service().build_from_df(parts, verbose=0)
    assert len(merged) == 18 * len(want.trees)
    merged.clear()
    got = service().build_from_dask(_dask(parts), client=client, verbose=0)
    assert merged == []
    _same_trees(got, want)
    _same_saves(got.save(tmp_path / "got"), want.save(tmp_path / "want"))


def _same_saves(got, want):
    """Two saves hold the same: their parameters (but the store file's own
    name and digest) and every array and attribute of their HDF5 stores."""
    import h5py  # noqa: PLC0415

    def params(folder):
        state = json.loads((pathlib.Path(folder) / "service_params.json").read_text())
        store = state["data_manager_schema"]
        del store["db_file_sha256"]
        return store.pop("db_file"), state

    (file_a, a), (file_b, b) = params(got), params(want)
    assert a == b

    def contents(path):
        out = {}

        def visit(name, item):
            out.update({f"{name}@{k}": np.asarray(v) for k, v in item.attrs.items()})
            if isinstance(item, h5py.Dataset):
                out[name] = item[()]
        with h5py.File(path, "r") as f:
            f.visititems(visit)
        return out

    ca, cb = contents(pathlib.Path(got) / file_a), contents(pathlib.Path(want) / file_b)
    assert ca.keys() == cb.keys()
    for key in ca:
        np.testing.assert_array_equal(ca[key], cb[key], err_msg=key)


def test_partial_builds_carry_the_buffer_across_calls(client):
    df = _frame(3000, seed=4)
    first, second = _parts(df, [1234, 1766])
    got = _service("lg categories growing")
    got.build_from_dask(_dask(_parts(first, [600, 634])), client=client, verbose=0)
    got.partial_build_from_dask(_dask(_parts(second, [100, 1666])), client=client, verbose=0)
    want = _service("lg categories growing")
    want.build_from_df(_parts(first, [600, 634]), verbose=0)
    want.partial_build_from_df(_parts(second, [100, 1666]), verbose=0)
    _same_trees(got, want)
    # A local partial build after a Dask one takes over its buffer alike.
    third = _frame(800, seed=5)
    got.partial_build_from_df(third, verbose=0)
    want.partial_build_from_df(third, verbose=0)
    _same_trees(got, want)


def _slow(part, seed):
    """The partition, after a pause of its own: partitions finish out of order."""
    time.sleep(np.random.default_rng(seed).uniform(0, 0.3))
    return part


def test_the_trees_do_not_hang_on_the_workers_or_the_order_they_finish(client):
    df = _frame(5000, seed=7, index=True)
    parts = _parts(df, [800] * 6 + [200])
    want = _service("lg index, estimation").build_from_df(parts, verbose=0)
    for workers, seed in ((1, 1), (4, 2), (2, 3)):
        cluster, other = _cluster(workers) if workers != 2 else (None, client)
        try:
            slow = dd.from_delayed([dask.delayed(_slow)(p, seed * 10 + i)
                                    for i, p in enumerate(parts)], meta=parts[0].iloc[:0])
            got = _service("lg index, estimation").build_from_dask(slow, client=other,
                                                                   verbose=0)
            _same_trees(got, want)
        finally:
            if cluster is not None:
                other.close()
                cluster.close()


@pytest.mark.parametrize("counts", [[5, 0, 7, 3], [10, 10], [0, 0, 4], [1] * 9, [23]])
@pytest.mark.parametrize("chunk", [-1, 0, 1, 4, 10, 100])
def test_chunks_span_the_rows_as_the_chunker_cuts_frames(counts, chunk):
    spans, left = chunk_spans(counts, chunk)
    total = sum(counts)
    ends = [0, *np.cumsum(counts)]
    if chunk > 0:
        assert spans == [(s, s + chunk) for s in range(0, total - total % chunk, chunk)]
        assert left == (None if total % chunk == 0 else (total - total % chunk, total))
    elif chunk == 0:
        assert spans == [(a, b) for a, b in zip(ends[:-1], ends[1:]) if b > a] and left is None
    else:
        assert spans == ([(0, total)] if total else []) and left is None


@pytest.mark.parametrize("first_place", [0, 3, 8])
@pytest.mark.parametrize("layout", [[10, 10], [8, 8, 4], [1] * 9, [3, "span", 4, "span", 6],
                                    [7], ["span", "span", 5]])
def test_the_merges_apart_are_those_no_task_computes(first_place, layout):
    """Every merge whose leaves are all of the build is either a task's own
    (its leaves all of that task) or listed once, after the merges it takes."""
    sources, place = {}, first_place
    for p, leaves in enumerate(layout):
        for _ in range(1 if leaves == "span" else leaves):
            sources[place] = ("span", place) if leaves == "span" else p
            place += 1
    n = place - first_place
    listed = merges_apart(sources, first_place, n)
    done = set()
    for height, position, *children in listed:
        for q, child in zip((2 * position, 2 * position + 1), children):
            under = {sources[leaf] for leaf in range(q << (height - 1), (q + 1) << (height - 1))}
            if child[0] == "merge":
                assert child[1:] == (height - 1, q) and child[1:] in done
            else:
                assert child == ("of", *under, height - 1, q) and len(under) == 1
        assert (height, position) not in done
        done.add((height, position))
    height = 1
    want = set()
    while (1 << height) <= n:
        for position in range(first_place >> height, (first_place + n) >> height):
            leaves = range(position << height, (position + 1) << height)
            if leaves[0] >= first_place and len({sources[leaf] for leaf in leaves}) > 1:
                want.add((height, position))
        height += 1
    assert done == want


@pytest.mark.parametrize("environ, fixed", [
    ({}, None),
    ({"MALLOC_MMAP_THRESHOLD_": "65536"}, None),
    ({"MALLOC_TRIM_THRESHOLD_": "65536"}, (65536, 131072)),
    ({"MALLOC_TRIM_THRESHOLD_": "0", "MALLOC_MMAP_THRESHOLD_": "4096"}, (0, 4096)),
    ({"MALLOC_TRIM_THRESHOLD_": "lots"}, None),
])
def test_a_worker_started_with_a_fixed_trim_threshold_is_told_apart(environ, fixed):
    assert _partitions.fixed_allocator(environ) == fixed


def test_leaf_tasks_keep_freed_memory_while_any_runs_and_give_it_back_after(monkeypatch):
    """The thresholds the process was started with are set again, and what
    is free given back, once the last task that runs at once ends (one that
    raises too); a process without fixed thresholds is left alone."""
    calls = []

    class Libc:
        def mallopt(self, what, value):
            calls.append((what, value))

        def malloc_trim(self, pad):
            calls.append(("trim", pad))

    monkeypatch.setattr(_partitions, "_libc", Libc)
    monkeypatch.delenv("MALLOC_TRIM_THRESHOLD_", raising=False)
    with _partitions._allocator_kept():
        pass
    assert calls == []
    monkeypatch.setenv("MALLOC_TRIM_THRESHOLD_", "65536")
    held = [(-1, 1 << 30), (-3, 32 * 2**20)]
    with pytest.raises(KeyError):
        with _partitions._allocator_kept():
            with _partitions._allocator_kept():
                assert calls == held
            assert calls == held
            raise KeyError("a task that fails")
    assert calls == [*held, (-1, 65536), (-3, 131072), ("trim", 0)]
    assert _partitions._allocator_users == 0
    # A build holds it on a worker from its first reads to its end, over
    # its tasks' own: held once whatever the calls, given back at its end.
    calls.clear()
    _partitions.hold_allocator("build a")
    _partitions.hold_allocator("build a")
    with _partitions._allocator_kept():
        pass
    _partitions.release_allocator("build b")
    assert calls == held
    _partitions.release_allocator("build a")
    _partitions.release_allocator("build a")
    assert calls == [*held, (-1, 65536), (-3, 131072), ("trim", 0)]
    assert _partitions._allocator_users == 0


def test_a_dask_build_from_parquet_files_makes_the_trees_of_their_frames(client, tmp_path):
    """A reader of files (parquet's text as pandas' string type) gives the
    passes before the leaves only the columns they read; the trees are those
    of the frames it reads, built in order."""
    df = _frame(sum(_SIZES), when=True)
    for i, part in enumerate(p for p in _parts(df, _SIZES) if len(p)):
        part.to_parquet(tmp_path / f"part_{i}.parquet")
    data = dd.read_parquet(str(tmp_path))
    frames = [frame.compute() for frame in data.to_delayed()]
    got = _service("dtc kept rows").build_from_dask(data, client=client, verbose=0)
    want = _service("dtc kept rows").build_from_df(frames, verbose=0)
    _same_trees(got, want)
    rows = frames[0].drop(columns="y").iloc[:200]
    np.testing.assert_array_equal(_predictions(got, rows), _predictions(want, rows))


_READ = {
    # data params, columns of the input -> (summary of a first build, of a
    # later build, the categories pass of "colour")
    "target and text": ({"target": {"name": "y"}}, ["a", "colour", "when", "y"],
                        (["colour", "y"], ["y"], ["colour", "y"])),
    "index and features named": (
        {"target": {"name": "y"}, "index": {"name": "key"},
         "features": [{"name": "a"}, {"name": "colour"}]},
        ["key", "a", "b", "colour", "label", "y"],
        (["key", "colour", "y"], ["key", "y"], ["key", "colour", "y"])),
    "numbers alone": ({}, ["a", "b"], (["a"], ["a"], None)),
    "every column": ({"target": {"name": "y"}}, ["colour", "y"], (None, ["y"], None)),
}


@pytest.mark.parametrize("case", list(_READ))
def test_the_passes_before_the_leaves_read_only_the_columns_they_look_at(case):
    from nimbrel.services.coreset_tree._partitions import PartitionReader, read_columns  # noqa: PLC0415

    params, labels, (first, later, categories) = _READ[case]
    dtypes = {label: np.dtype(object) if label in ("colour", "label") else
              np.dtype("datetime64[ns]") if label == "when" else np.dtype(float)
              for label in labels}
    dtypes["colour"] = pd.StringDtype() if "colour" in dtypes else None
    dtypes = {k: v for k, v in dtypes.items() if v is not None}
    service = (CoresetTreeServiceLG(data_params=params, optimized_for="training")
               if "y" in labels else
               CoresetTreeServiceKMeans(k=2, data_params=params, optimized_for="training"))
    reader = PartitionReader(service.data_manager, supervised=service.is_supervised,
                             classification=True)
    assert read_columns(reader, dtypes, text=True) == first
    assert read_columns(reader, dtypes) == later
    if "colour" in labels:
        assert read_columns(reader, dtypes, names=["colour"]) == categories


def _word_in(parts, at, column="a"):
    parts = [p.copy() for p in parts]
    parts[at][column] = parts[at][column].astype(object)
    parts[at].iloc[3, parts[at].columns.get_loc(column)] = "n/a"
    return parts


_REFUSALS = {
    "a word in a number column": lambda parts: _word_in(parts, 3),
    "a regression target of text": lambda parts: _word_in(parts, 5, "y"),
    "a missing target column": lambda parts: [p if i != 2 else p.drop(columns="y")
                                              for i, p in enumerate(parts)],
    "repeated keys": lambda parts: [p if i != 4 else p.assign(key=parts[0]["key"].iloc[:45])
                                    for i, p in enumerate(parts)],
}


@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
@pytest.mark.parametrize("fault", list(_REFUSALS))
def test_a_refused_partition_is_raised_here_and_leaves_the_service_as_it_was(
        client, fault, manager):
    df = _frame(sum(_SIZES), seed=2, index=True, target="number")
    parts = _REFUSALS[fault](_parts(df, _SIZES))
    params = {"target": {"name": "y"}, "index": {"name": "key"}}
    if fault == "a word in a number column":
        # The first partition (700 rows) holds no word: the column is numeric.
        assert "n/a" not in parts[0]["a"].to_numpy()

    def fresh():
        return CoresetTreeServiceLR(data_params=params, chunk_size=500, data_manager=manager,
                                    optimized_for="training", coreset_params={"random_state": 1})

    with pytest.raises(Exception) as local:
        fresh().build_from_df(parts, verbose=0)
    service = fresh()
    files = sorted(os.listdir(service._cache_dir))
    with pytest.raises(type(local.value)) as raised:
        service.build_from_dask(_dask(parts), client=client, verbose=0)
    assert str(raised.value) == str(local.value)
    if fault != "repeated keys":
        # Found on a worker, while it read the partition.
        at = 3 if "number column" in fault else 5 if "target of text" in fault else 2
        assert partition_note(at) in getattr(raised.value, "__notes__", [])
    assert not service._builder.built and service.trees == []
    assert sorted(os.listdir(service._cache_dir)) == files
    assert service.data_manager.data_params.features is None

    # A built service keeps its trees whole when a partial build is refused.
    good = _parts(_frame(2100, seed=9, index=True, target="number"), [1000, 1100])
    service.build_from_dask(_dask(good), client=client, verbose=0)
    before = service.get_coreset(level=0)
    buffer = service.trees[0].buffer_node.build_indexes.copy()
    with pytest.raises(type(local.value)):
        service.partial_build_from_dask(_dask(parts), client=client, verbose=0)
    after = service.get_coreset(level=0)
    np.testing.assert_array_equal(after["ind"], before["ind"])
    np.testing.assert_array_equal(service.trees[0].buffer_node.build_indexes, buffer)


def test_builds_that_cannot_run_on_the_cluster_are_refused_by_name(client, monkeypatch):
    parts = _parts(_frame(1000), [500, 500])
    ddf = _dask(parts)
    by_seq = CoresetTreeServiceLG(data_params={"target": {"name": "y"},
                                               "seq_column": {"name": "a", "chunk_by": True}},
                                  chunk_size=100, optimized_for="training")
    with pytest.raises(ValueError, match="chunk_by"):
        by_seq.build_from_dask(ddf, client=client, verbose=0)
    with pytest.raises(TypeError, match="build_from_df"):
        _service("lg categories growing").build_from_dask(parts[0], client=client)
    with pytest.raises(ValueError, match="partitions"):
        _service("lg categories growing").build_from_dask(
            ddf[["a", "b"]], ddf[["y"]].repartition(npartitions=1), client=client)
    # Workers of another release are named before anything is built.
    # This process runs "0.0.1"; the workers what is installed.
    real = importlib.metadata.version
    monkeypatch.setattr(importlib.metadata, "version",
                        lambda name: "0.0.1" if name == "nimbrel" else real(name))
    service = _service("lg categories growing")
    with pytest.raises(RuntimeError) as error:
        service.build_from_dask(ddf, client=client, verbose=0)
    for worker in client.scheduler_info()["workers"]:
        assert worker in str(error.value)
    assert "0.0.1" in str(error.value)
    assert not service._builder.built


def test_a_scheduler_without_nimbrel_is_refused_by_name(tmp_path):
    """The scheduler unpickles the build's tasks: one that cannot import
    nimbrel is named before anything is built, as a worker would be."""
    import subprocess  # noqa: PLC0415
    import sys  # noqa: PLC0415

    file = tmp_path / "scheduler.json"
    hidden = ("import sys; sys.modules['nimbrel'] = None; "
              "from distributed.cli.dask_scheduler import main; main()")
    scheduler = subprocess.Popen(
        [sys.executable, "-c", hidden, "--scheduler-file", str(file), "--host", "127.0.0.1",
         "--port", "0", "--dashboard-address", ":0"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    worker = None
    try:
        deadline = time.monotonic() + 60
        while not file.exists():
            assert time.monotonic() < deadline and scheduler.poll() is None
            time.sleep(0.1)
        worker = subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(file),
             "--nthreads", "1", "--no-nanny", "--no-dashboard"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with distributed.Client(scheduler_file=str(file), set_as_default=False) as other:
            other.wait_for_workers(1, timeout=60)
            service = _service("lg categories growing")
            with pytest.raises(RuntimeError) as error:
                service.build_from_dask(_dask(_parts(_frame(600), [300, 300])), client=other,
                                        verbose=0)
            assert f"the scheduler {other.scheduler.address} has no nimbrel" in str(
                error.value)
            assert not service._builder.built
    finally:
        for process in (worker, scheduler):
            if process is not None:
                process.terminate()
                try:
                    process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def test_the_progress_bar_counts_the_partitions_whose_leaves_joined_the_trees(client, capsys):
    # Six partitions, one without rows; the last rows wait in the buffer.
    parts = _parts(_frame(sum(_SIZES)), _SIZES)
    _service("lg categories growing").build_from_dask(_dask(parts), client=client, verbose=1)
    err = capsys.readouterr().err
    assert "Building coreset tree: 100%" in err and "| 6/6 [" in err
    assert "7/6" not in err


def test_the_chunks_are_sized_for_the_memory_a_worker_may_use(client, monkeypatch):
    from nimbrel.services.coreset_tree._dask import DaskEngine  # noqa: PLC0415

    parts = _parts(_frame(2000), [1000, 1000])
    least = min(DaskEngine(client, _dask(parts)).worker_memory().values()) / 2**30
    # More than a worker may use: refused before anything is built, naming
    # the worker and how much it may use.
    service = _service("lg categories growing", max_memory_gb=round(least * 2, 1))
    with pytest.raises(ValueError, match=r"is more than Dask lets worker tcp://\S+ use "
                                         r"\([\d.]+ GB, its memory_limit\)"):
        service.build_from_dask(_dask(parts), client=client, verbose=0)
    assert not service._builder.built
    # Within it, the build is that of the same limit here.
    got = _service("lg categories growing", max_memory_gb=round(least / 2, 1)).build_from_dask(
        _dask(parts), client=client, verbose=0)
    want = _service("lg categories growing", max_memory_gb=round(least / 2, 1)).build_from_df(
        parts, verbose=0)
    _same_trees(got, want)
    # Not given: sized for the least a worker may use, which says so when
    # nothing fits in it.
    monkeypatch.setattr(DaskEngine, "worker_memory",
                        lambda self: {"tcp://a:1": 2**20, "tcp://b:1": None})
    with pytest.raises(ValueError) as raised:
        _service("lg categories growing").build_from_dask(_dask(parts), client=client,
                                                          verbose=0)
    assert "the least memory a worker may use, 0.0009766 GB" in " ".join(raised.value.__notes__)


def test_without_a_client_the_refusal_says_how_to_start_one():
    parts = _parts(_frame(100), [100])
    try:
        distributed.default_client()
    except ValueError:
        pass
    else:
        pytest.skip("a default client runs in this process")
    with pytest.raises(ValueError, match=r"Client\(\)"):
        _service("lg categories growing").build_from_dask(_dask(parts), verbose=0)


def test_a_target_apart_pairs_partitions_in_order(client):
    df = _frame(2000, seed=3)
    parts = _parts(df, [900, 1100])
    features = _dask([p.drop(columns="y") for p in parts])
    target = _dask([p[["y"]] for p in parts])
    got = CoresetTreeServiceLG(chunk_size=300, coreset_params={"random_state": 2},
                               optimized_for="training")
    got.build_from_dask(features, target, client=client, verbose=0)
    want = CoresetTreeServiceLG(chunk_size=300, coreset_params={"random_state": 2},
                                optimized_for="training")
    want.build_from_df([p.drop(columns="y") for p in parts],
                       target_datasets=[p[["y"]] for p in parts], verbose=0)
    _same_trees(got, want)


def test_a_save_of_a_dask_build_loads_without_dask(client, tmp_path):
    df = _frame(3000, seed=6)
    service = _service("lg categories growing")
    service.build_from_dask(_dask(_parts(df, [1500, 1500])), client=client, verbose=0)
    assert_loads_without(service, df.drop(columns="y").iloc[:100], ["dask", "distributed"],
                         tmp_path)


def _dies_once(part, marker):
    """The partition; the first worker to read it dies on the spot (its nanny
    starts it again, and the scheduler gives the task to a worker)."""
    if not os.path.exists(marker):
        with open(marker, "w"):
            pass
        os.kill(os.getpid(), 9)
    return part


def test_a_worker_killed_in_the_build_leaves_the_same_trees(client, tmp_path):
    df = _frame(3000, seed=8)
    parts = _parts(df, [1000, 1000, 1000])
    want = _service("lg categories growing").build_from_df(parts, verbose=0)
    marker = str(tmp_path / "died")
    tasks = [dask.delayed(_dies_once)(p, marker) if i == 1 else dask.delayed(p, traverse=False)
             for i, p in enumerate(parts)]
    ddf = dd.from_delayed(tasks, meta=parts[0].iloc[:0], verify_meta=False)
    got = _service("lg categories growing").build_from_dask(ddf, client=client, verbose=0)
    assert os.path.exists(marker)
    _same_trees(got, want)


def test_an_interrupted_build_cancels_its_tasks_and_leaves_the_service_as_it_was(
        client, monkeypatch):
    parts = _parts(_frame(3000, seed=1), [1000, 1000, 1000])
    service = _service("lg categories growing")
    builder = type(service._builder)
    added = builder.add_computed_leaf

    def interrupted(self, leaf):
        if self.n_leaves == 2:
            raise KeyboardInterrupt
        return added(self, leaf)

    monkeypatch.setattr(builder, "add_computed_leaf", interrupted)
    with pytest.raises(KeyboardInterrupt):
        service.build_from_dask(_dask(parts), client=client, verbose=0)
    monkeypatch.undo()
    assert not service._builder.built and service.trees == []
    deadline = time.monotonic() + 30
    while any(str(key).startswith("nimbrel_") for key in client.who_has()):
        assert time.monotonic() < deadline, "the build's tasks were left on the cluster"
        time.sleep(0.1)
    want = _service("lg categories growing").build_from_df(parts, verbose=0)
    _same_trees(service.build_from_dask(_dask(parts), client=client, verbose=0), want)


def test_builds_that_end_early_leave_the_client_to_build_again_at_once(client, monkeypatch):
    """Builds stopped at every stage (interrupted as their leaves join the
    trees, while merges of leaves of one partition and of several run on the
    workers and results are fetched ahead; a partition refused), each
    followed at once by a build on the same client: every later build makes
    the local build's trees. Letting go of the tasks of a build that ended
    early must not cost the client its connection to the scheduler."""
    df = _frame(4000).drop(columns="colour")
    df["y"] = (df["y"] == "yes").astype(np.int64)
    parts = _parts(df, [1000, 700, 1300, 1000])
    refused = _word_in(parts, 3)

    def service():
        return CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=200,
                                    optimized_for="training",
                                    coreset_params={"random_state": 5})

    want = service().build_from_df(parts, verbose=0)
    builder = type(want._builder)
    added = builder.add_computed_leaf
    stop_at = []

    def interrupted(self, leaf):
        if stop_at and self.n_leaves == stop_at[0]:
            raise KeyboardInterrupt
        return added(self, leaf)

    def slow(frames, seed):
        # Partitions that finish in another order each time.
        return dd.from_delayed([dask.delayed(_slow)(p, seed * 10 + i)
                                for i, p in enumerate(frames)], meta=frames[0].iloc[:0])

    monkeypatch.setattr(builder, "add_computed_leaf", interrupted)
    before = set(client.who_has())
    for seed, stop in enumerate([0, 3, None, 7, 12]):
        stop_at[:] = [] if stop is None else [stop]
        if stop is None:
            with pytest.raises(ValueError):
                service().build_from_dask(slow(refused, seed), client=client, verbose=0)
        else:
            with pytest.raises(KeyboardInterrupt):
                service().build_from_dask(slow(parts, seed), client=client, verbose=0)
        stop_at[:] = []
        _same_trees(service().build_from_dask(_dask(parts), client=client, verbose=0), want)
    assert not _left_on(client, before)


def _read_here(folder, part, i):
    """The partition `i`, noting each reading of it and whether the worker
    then kept freed memory for a build (1) or not (0)."""
    held = int(bool(_partitions._allocator_holders))
    pathlib.Path(folder, f"{i}-{os.getpid()}-{time.monotonic_ns()}-{held}").touch()
    return part


def _allocator_holders():
    return sorted(map(repr, _partitions._allocator_holders)), _partitions._allocator_users


def _left_on(client, before):
    deadline = time.monotonic() + 30
    while set(client.who_has()) - before:
        if time.monotonic() > deadline:
            return set(client.who_has()) - before
        time.sleep(0.1)
    return set()


@pytest.mark.parametrize("refused", [False, True], ids=["built", "refused at its sizes"])
def test_the_first_partition_is_read_once_for_this_process_and_its_leaves(
        client, monkeypatch, tmp_path, refused):
    """The workers read the first partitions while this process sizes the
    trees by the first: that read serves its leaves too, and whatever the
    build read is let go when it ends, built or refused."""
    parts = _parts(_frame(3000, seed=2), [500] * 6)
    folder = tmp_path / "read"
    folder.mkdir()
    df = dd.from_delayed([dask.delayed(_read_here)(str(folder), part, i)
                          for i, part in enumerate(parts)],
                         meta=parts[0].iloc[:0], verify_meta=False)
    before = set(client.who_has())
    service = _service("lg categories growing")
    if refused:
        def refuse(self, first):
            raise ValueError("refused here")

        monkeypatch.setattr(type(service._builder), "size_for", refuse)
        with pytest.raises(ValueError, match="refused here"):
            service.build_from_dask(df, client=client, verbose=0)
        monkeypatch.undo()
    else:
        service.build_from_dask(df, client=client, verbose=0)
        _same_trees(service, _service("lg categories growing").build_from_df(parts, verbose=0))
        reads = [int(name.split("-")[0]) for name in os.listdir(folder)]
        # Each partition is read to count its rows, then at most for its
        # categories (those of the first are learnt from its frame here; a
        # partition read ahead serves that pass too) and its leaves; the
        # first is read once for this process and its leaves.
        assert reads.count(0) == 2
        assert all(2 <= reads.count(i) <= 3 for i in range(1, 6))
        # Workers started as Dask's nanny starts them read the partitions of
        # their leaves into memory kept for the build, and the rows pass not.
        if all(client.run(lambda: _partitions.fixed_allocator() is not None).values()):
            held = {int(name.split("-")[0]): int(name.split("-")[-1])
                    for name in sorted(os.listdir(folder), key=lambda n: int(n.split("-")[2]))}
            assert held == dict.fromkeys(range(6), 1)
    assert _left_on(client, before) == set()
    # Built or refused, no worker holds its allocator for the build after.
    assert set(map(str, client.run(_allocator_holders).values())) == {str(([], 0))}


@pytest.mark.parametrize("case", ["lg categories growing", "lr times", "kmeans"])
def test_predict_of_a_dask_frame_runs_on_the_workers_as_predict_of_its_rows(client, case):
    _, frame_kw, _, _ = _CASES[case]
    df = _frame(3000, seed=12, **frame_kw)
    service = _service(case).build_from_df(df, verbose=0)
    service.fit(level=0, **({"random_state": 0} if case == "kmeans" else {}))
    rows = df.drop(columns=[c for c in ("y",) if c in df.columns])
    parts = _parts(rows.iloc[:1500], [400, 0, 1100])
    lazy = service.predict(_dask(parts))
    assert isinstance(lazy, dd.Series)
    got = client.compute(lazy).result()
    np.testing.assert_array_equal(got.to_numpy(), service.predict(rows.iloc[:1500]))
    pd.testing.assert_index_equal(got.index, rows.index[:1500])
    if service.is_classification:
        proba = client.compute(service.predict_proba(_dask(parts))).result()
        np.testing.assert_array_equal(proba.to_numpy(), service.predict_proba(rows.iloc[:1500]))
        assert list(proba.columns) == list(service.model.classes_)


def _unified(df):
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=1000,
                                   optimized_for="training", build_w_estimation=True,
                                   chunk_sample_ratio=0.2, coreset_params={"random_state": 1})
    service.build_from_df(df, verbose=0)
    return service.get_estimator(), df.drop(columns="y"), df["y"]


def _lightweight(df):
    # Scores numbers by a stored mean and spread, without labels.
    estimator = SensitivityEstimatorLightweight(mu=np.array([0.1, -0.2]), di_sum=10.0,
                                                w_sum=4.0, sampling_ratios={0: {1.0: 2.0}})
    return estimator, df[["a", "b"]], None


@pytest.mark.parametrize("make", [_unified, _lightweight], ids=["unified", "lightweight"])
def test_an_estimators_scoring_of_a_dask_frame_runs_on_the_workers(client, make):
    df = _frame(4000, seed=13)
    estimator, rows, labels = make(df)
    weights = pd.Series(np.linspace(0.5, 2, len(df)), index=df.index, name="w")
    sizes = [1500, 0, 2500]

    def in_step(series):
        return None if series is None else \
            _dask([p.to_frame() for p in _parts(series, sizes)])[series.name]

    lazy = estimator.estimate(_dask(_parts(rows, sizes)), in_step(labels), in_step(weights))
    got = client.compute(lazy).result()
    np.testing.assert_array_equal(got.to_numpy(), estimator.estimate(
        rows, None if labels is None else labels.to_numpy(), weights.to_numpy()))
    pd.testing.assert_index_equal(got.index, rows.index)
    with pytest.raises(TypeError, match="Dask Series"):
        estimator.estimate(_dask(_parts(rows, sizes)), in_step(labels), weights.to_numpy())


def _arrays(n, kind, target, seed=0):
    """(X, y or None) of `n` rows: "numbers" (three float columns), "gaps"
    (the same with NaN among them) or "objects" (an object array of numbers
    and a text category with gaps, whose later rows bring categories the
    first rows lack)."""
    df = _frame(n, seed, target=target)
    if kind == "objects":
        X = df[["a", "colour", "b"]].to_numpy(dtype=object)
    else:
        X = np.column_stack([df["a"], df["b"], df["a"] * df["b"]])
        if kind == "gaps":
            X[np.random.default_rng(seed).random(X.shape) < 0.05] = np.nan
    return X, None if target is None else df["y"].to_numpy()


def _dask_arrays(X, y, sizes, columns=2):
    """X and y as Dask arrays in blocks of `sizes` rows (X's columns split
    in chunks of `columns`)."""
    sizes = tuple(sizes)
    return (da.from_array(X, chunks=(sizes, columns)),
            None if y is None else da.from_array(y, chunks=(sizes,)))


_ARRAY_CASES = {
    # service, target, chunk size
    "lg": (CoresetTreeServiceLG, "label", 500),
    "dtc": (CoresetTreeServiceDTC, "label", 600),
    "lr": (CoresetTreeServiceLR, "number", 333),
    "kmeans": (lambda **kw: CoresetTreeServiceKMeans(k=3, **kw), None, 500),
    "pca": (CoresetTreeServicePCA, None, 700),
    "svd": (CoresetTreeServiceSVD, None, 2000),
}


def _array_service(case, **kw):
    make, _, chunk = _ARRAY_CASES[case]
    return make(chunk_size=chunk, optimized_for="training", coreset_params={"random_state": 11},
                **kw)


@pytest.mark.parametrize("case, kind", [
    *((case, "gaps") for case in _ARRAY_CASES),
    ("lg", "objects"), ("lr", "objects"), ("kmeans", "objects"), ("lg", "numbers")])
def test_a_dask_array_build_makes_the_trees_of_its_blocks_built_in_order(client, case, kind):
    _, target, _ = _ARRAY_CASES[case]
    X, y = _arrays(sum(_SIZES), kind, target)
    got = _array_service(case).build_from_dask(*_dask_arrays(X, y, _SIZES), client=client,
                                               verbose=0)
    want = _array_service(case).build(_parts(X, _SIZES),
                                      y=None if y is None else _parts(y, _SIZES), verbose=0)
    _same_trees(got, want)
    assert got.data_manager.features_cols == ["f0", "f1", "f2"]
    assert got.data_manager.data_params.target == want.data_manager.data_params.target
    if kind == "numbers":
        # Numbers without gaps: the first block teaches what the whole array
        # would (no fill, no category), so the trees are the whole array's.
        _same_trees(got, _array_service(case).build(X, y=y, verbose=0))
    a, b = _predictions(got, X[:200]), _predictions(want, X[:200])
    if b is not None:
        np.testing.assert_array_equal(a, b)


def _made_here(folder, block, i):
    """The block `i`, noting the process that made it."""
    pathlib.Path(folder, f"{i}-{os.getpid()}").touch()
    return block


def test_a_dask_array_is_read_and_scored_on_the_workers(client, monkeypatch, tmp_path):
    X, y = _arrays(3000, "gaps", "label", seed=3)
    sizes = [1000, 1200, 800]
    folder = tmp_path / "made"
    folder.mkdir()
    dX = da.concatenate([
        da.from_delayed(dask.delayed(_made_here)(str(folder), block, i), shape=block.shape,
                        dtype=block.dtype) for i, block in enumerate(_parts(X, sizes))])
    _, dy = _dask_arrays(X, y, sizes)

    def refused(*args, **kwargs):
        raise AssertionError("a Dask array was computed in this process")

    # Nothing computes the arrays here: the workers read their blocks.
    monkeypatch.setattr(da.Array, "compute", refused)
    monkeypatch.setattr(da.Array, "__array__", refused)
    got = _array_service("lg").build_from_dask(dX, dy, client=client, verbose=0)
    got.fit(level=0)
    lazy = got.predict_proba(dX)
    monkeypatch.undo()
    want = _array_service("lg").build(_parts(X, sizes), y=_parts(y, sizes), verbose=0)
    _same_trees(got, want)
    want.fit(level=0)
    np.testing.assert_array_equal(client.compute(lazy).result(), want.predict_proba(X))
    made = {int(name.split("-")[1]) for name in os.listdir(folder)}
    workers = set(client.run(os.getpid).values())
    assert made and made <= workers and os.getpid() not in made


def test_blocks_of_unknown_size_build_and_score_as_the_rows_they_hold(client):
    X, y = _arrays(sum(_SIZES), "objects", "label", seed=5)
    keep = np.random.default_rng(5).random(len(X)) > 0.3
    dX, dy = _dask_arrays(X, y, _SIZES)
    kept = da.from_array(keep, chunks=(tuple(_SIZES),))
    rows, targets = dX[kept], dy[kept]
    assert np.isnan(rows.shape[0])
    got = _array_service("lg").build_from_dask(rows, targets, client=client, verbose=0)
    want = _array_service("lg").build(
        [b[k] for b, k in zip(_parts(X, _SIZES), _parts(keep, _SIZES))],
        y=[b[k] for b, k in zip(_parts(y, _SIZES), _parts(keep, _SIZES))], verbose=0)
    _same_trees(got, want)
    got.fit(level=0)
    want.fit(level=0)
    for method in ("predict", "predict_proba"):
        lazy = getattr(got, method)(rows)
        assert isinstance(lazy, da.Array)
        np.testing.assert_array_equal(client.compute(lazy).result(),
                                      getattr(want, method)(X[keep]))


def _unpaired_blocks(X, y):
    # Rows of unknown number in each block, their targets of known number.
    return X[da.from_array(np.arange(len(X)) % 7 != 0, chunks=X.chunks[0])], y


_ARRAY_REFUSALS = {
    # (X, y) -> error, what the message says
    "X of one dimension": (lambda X, y: (X[:, 0], y), ValueError,
                           r"^X must be two-dimensional .*found an array of shape \(2886,\): "
                           r"reshape a single feature with X.reshape\(-1, 1\)$"),
    "X of three dimensions": (lambda X, y: (X[:, :, None], y), ValueError,
                              r"^X must be two-dimensional .*shape \(2886, 3, 1\)$"),
    "columns of unknown number": (
        lambda X, y: (X.T[da.from_array(np.array([True, False, True]))].T, y), ValueError,
        r"X's columns are of unknown number .*X.compute_chunk_sizes\(\)"),
    "targets chunked otherwise": (
        lambda X, y: (X, y.rechunk(1000)), ValueError,
        r"X has 6 blocks of rows and the targets 3.*y.rechunk\(\(X.chunks\[0\],\)\)$"),
    "targets chunked otherwise within": (
        lambda X, y: (X, y.rechunk(((350, 350, 0, 130, 900, 45, 1111),))[350:]), ValueError,
        r"and from block 0 on they differ.*y.rechunk"),
    "targets of unknown number apart": (
        _unpaired_blocks, ValueError,
        r"^The targets of this block of rows number [\d,]+ and its rows [\d,]+: .*"
        r"X.compute_chunk_sizes\(\)"),
    "targets of two dimensions": (lambda X, y: (X, y[:, None]), ValueError,
                                  r"1-d Dask array, .* shape \(2886, 1\): y\[:, 0\]"),
    "targets as a Dask Series": (lambda X, y: (X, dd.from_dask_array(y)), TypeError,
                                 r"1-d Dask array in step with its rows, got dask"),
    "no targets": (lambda X, y: (X, None), TypeError,
                   r"^The target y is missing: .* build_from_dask\(X, y\)"),
    "features named otherwise": (lambda X, y: (X[:, :2], y), ValueError,
                                 r"^data_params \"features\" names 3 features and X has 2 "),
}


@pytest.mark.parametrize("fault", list(_ARRAY_REFUSALS))
def test_a_dask_array_the_build_cannot_read_is_refused_by_what_to_do(client, fault):
    make, error, message = _ARRAY_REFUSALS[fault]
    X, y = _arrays(sum(_SIZES), "numbers", "label")
    params = {"features": [{"name": name} for name in ("f0", "f1", "f2")]} \
        if fault == "features named otherwise" else None
    service = _array_service("lg", data_params=params)
    with pytest.raises(error, match=message) as raised:
        service.build_from_dask(*make(*_dask_arrays(X, y, _SIZES)), client=client, verbose=0)
    if fault == "targets of unknown number apart":
        # Found on a worker, as it read a block (each but the empty one).
        assert any(partition_note(p) in raised.value.__notes__ for p in (0, 2, 3, 4, 5))
    assert not service._builder.built and service.trees == []


def test_partial_builds_of_dask_arrays_carry_the_buffer_across_calls(client):
    X, y = _arrays(3800, "gaps", "label", seed=4)
    parts = [(X[:1234], y[:1234], [600, 634]), (X[1234:3000], y[1234:3000], [100, 1666])]
    got, want = _array_service("lg"), _array_service("lg")
    for (rows, targets, sizes), build in zip(parts, ("build", "partial_build")):
        getattr(got, f"{build}_from_dask")(*_dask_arrays(rows, targets, sizes), client=client,
                                           verbose=0)
        getattr(want, build)(_parts(rows, sizes), y=_parts(targets, sizes), verbose=0)
    _same_trees(got, want)
    # Arrays of another width are refused before anything is added.
    with pytest.raises(ValueError, match=r"^X has 2 columns and the rows built have 3 features"):
        got.partial_build_from_dask(*_dask_arrays(X[3000:, :2], y[3000:], [800]),
                                    client=client, verbose=0)
    _same_trees(got, want)
    # A local partial build after the Dask ones takes over their buffer alike.
    got.partial_build(X[3000:], y=y[3000:], verbose=0)
    want.partial_build(X[3000:], y=y[3000:], verbose=0)
    _same_trees(got, want)


@pytest.mark.parametrize("case", ["lg", "lr", "kmeans"])
def test_predict_of_a_dask_array_runs_on_the_workers_as_predict_of_its_rows(client, case):
    _, target, _ = _ARRAY_CASES[case]
    X, y = _arrays(3000, "objects", target, seed=12)
    service = _array_service(case).build(X, y=y, verbose=0)
    service.fit(level=0, **({"random_state": 0} if case == "kmeans" else {}))
    sizes = (400, 0, 1100)
    rows, _ = _dask_arrays(X[:1500], None, sizes)
    methods = ["predict", "predict_proba"] if service.is_classification else ["predict"]
    for method in methods:
        lazy = getattr(service, method)(rows)
        assert isinstance(lazy, da.Array) and lazy.chunks[0] == sizes
        got = client.compute(lazy).result()
        want = getattr(service, method)(X[:1500])
        assert got.dtype == want.dtype and lazy.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    with pytest.raises(ValueError, match=r"^X must be two-dimensional"):
        service.predict(rows[:, 0])
