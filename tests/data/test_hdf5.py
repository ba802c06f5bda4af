"""The HDF5 data manager: round trips through the file, the file's layout read
with plain h5py and pandas, and the faults of earlier designs."""

import datetime
import errno
import hashlib
import json
import os
import pathlib
import pickle
import re
import warnings

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

import nimbrel.data.hdf5 as hdf5
from nimbrel.data.common import DataParams, Dataset
from nimbrel.data.hdf5 import DataManagerHDF5, _get_table_name_by_node_id
from nimbrel.data.manager import DefaultDataManager
from nimbrel.data.storage.disk_store import StorageLocal
from nimbrel.data.utils import resolve_manager_cls

TARGET = np.array([1, "x", 2.5, "y", 3], dtype=object)


def make_manager(tmp_path, save_orig=False, properties=("p",), **params):
    dp = DataParams(target={"name": "t"},
                    properties=[{"name": p} for p in properties] or None, **params)
    m = DataManagerHDF5(working_directory=tmp_path / "work", data_params=dp)
    m.schema.save_orig = save_orig
    return m


def frame(n, start=0):
    ind = np.arange(start, start + n)
    return pd.DataFrame({
        "a": ind * 0.5,
        "b": ind * 10,
        "t": TARGET[ind % len(TARGET)],
        "p": ind * 100,
    })


def datasets(m, n, start=0):
    (ds,) = list(m.init_and_preprocess([frame(n, start)]))
    return ds


def store_frame(m, key):
    if not pathlib.Path(m.db_file).exists():
        return None
    with pd.HDFStore(m.db_file, mode="r") as s:
        return s[key] if key in s else None


# ---------------------------------------------------------------------------
# Names, paths, openers
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("node_id, name", [
    (5, "table_5"), ("a1", "table_a1"), ("buffer", "table_buffer"), (0, 0), (None, None), ("", ""),
])
def test_table_name_by_node_id(node_id, name):
    assert _get_table_name_by_node_id(node_id) == name


def test_paths_follow_the_schema(tmp_path):
    m = make_manager(tmp_path)
    m.dataset_schema.table_name = 7
    m.schema.data_schema.table_name = "orig"
    assert m.table_name == 7
    assert (m.table_root_path, m.indices_table_path, m.indices_buffer_table_path,
            m.table_mapping_path, m.removed_path, m.orig_table_root_path) == \
        ("/7", "/7/indices", "/7/indices_buffer", "/7/table_mapping", "/7/removed", "/orig")
    m.db_file = tmp_path / "x.h5"
    assert m.schema.db_file == str(tmp_path / "x.h5")
    for falsy in ("", None):
        m.db_file = falsy
        assert m.schema.db_file is None


def test_construction_touches_no_file(tmp_path):
    m = make_manager(tmp_path)
    m._prepare_schema()
    m._close()
    assert not (tmp_path / "work").exists()


def test_openers_make_directories_as_documented(tmp_path):
    m = make_manager(tmp_path)
    m.db_file = tmp_path / "one" / "two" / "f.h5"
    with pytest.raises(FileNotFoundError):
        m._get_connection("a")
    m._get_connection_pd("a").close()
    assert pathlib.Path(m.db_file).exists()
    m.db_file = tmp_path / "one" / "three" / "g.h5"
    m._get_connection("a").close()
    with m._get_connection() as f:
        with pytest.raises(tables.FileModeError):
            f.create_group("/", "g")


# ---------------------------------------------------------------------------
# Round trips and layout
# ---------------------------------------------------------------------------

def test_round_trip_100k_rows(tmp_path):
    n, nodes = 100_000, 4
    m = make_manager(tmp_path, save_orig=True)
    ds = datasets(m, n)
    cuts = np.array_split(np.arange(n), nodes)
    for node, rows in enumerate(cuts, start=1):
        m.save_selected_samples(ds, rows, node_id=node)
    expected = frame(n)

    got = m.get_by_index(np.arange(n)[::-1], with_props=True)
    np.testing.assert_array_equal(got.ind, np.arange(n))
    np.testing.assert_array_equal(got.X, expected[["a", "b"]].to_numpy())
    assert got.y.tolist() == expected["t"].tolist()
    np.testing.assert_array_equal(got.props[:, 0], expected["p"])

    as_df = m.get_by_index([3, 1], as_df=True)
    assert as_df.index.tolist() == [1, 3] and as_df["y"].tolist() == ["x", "y"]

    # Layout, read without the manager.
    mapping = store_frame(m, "/dataset/table_mapping")
    assert mapping["table_name"].tolist() == [f"table_{i}" for i in range(1, nodes + 1)]
    assert mapping["table_idx"].tolist() == list(range(1, nodes + 1))
    index = store_frame(m, "/dataset/indices")
    assert index.columns.tolist() == ["index_column", "table_idx", "idx"]
    np.testing.assert_array_equal(index["index_column"], np.arange(n))
    np.testing.assert_array_equal(index["idx"], np.concatenate([np.arange(len(c)) for c in cuts]))
    with h5py.File(m.db_file, "r") as f:
        np.testing.assert_array_equal(f["/dataset/idx/table_2"][()], cuts[1])
        assert f["/dataset/X/table_1"].shape == (len(cuts[0]), 2)
        assert f["/dataset/y/table_1"].dtype == np.int64    # mixed target stored as codes
        assert "props" in f and "table_3" in f["props"]
    props = store_frame(m, "/props/table_3")
    assert props.columns.tolist() == ["p"]
    np.testing.assert_array_equal(props["p"], expected["p"].to_numpy()[cuts[2]])
    orig = store_frame(m, "/orig_data/table_4")
    assert orig.columns.tolist() == ["a", "b", "t", "index_column"]
    assert orig.index.tolist() == list(range(len(cuts[3])))
    np.testing.assert_array_equal(orig["index_column"], cuts[3])

    # Remove values and a node, replace rows.
    m.remove(np.arange(0, n, 2))
    m.remove_nodes([4])
    m.replace(np.array([1, 3]), np.array([[-1.0, -1.0], [-3.0, -3.0]]), np.array(["new", 9], dtype=object))
    left = m.get_by_index(np.arange(n))
    np.testing.assert_array_equal(left.ind, np.concatenate(cuts[:3])[1::2])
    assert left.X[:2].tolist() == [[-1.0, -1.0], [-3.0, -3.0]]
    assert left.y[:2].tolist() == ["new", 9]
    origs = m.get_orig_by_index([1, 2, 5, cuts[3][1]])
    assert origs["t"].tolist() == ["x", 1]
    assert "index_column" not in origs.columns

    (tmp_path / "save").mkdir()
    saved = json.loads(json.dumps(m.save(tmp_path / "save")))
    loaded = DataManagerHDF5.load(DataManagerHDF5.schema_cls(**saved), working_directory=tmp_path / "new",
                                  load_dir=tmp_path / "save")
    again = loaded.get_by_index(np.arange(n))
    np.testing.assert_array_equal(again.ind, left.ind)
    np.testing.assert_array_equal(again.X, left.X)
    assert again.y.tolist() == left.y.tolist()


def test_node_numbers(tmp_path):
    m = make_manager(tmp_path)
    ds = datasets(m, 6)
    m.save_selected_samples(ds, [0, 1], node_id=1)
    m.save_selected_samples(ds, [2, 3], node_id=2)
    m.save_selected_samples(ds, [0], node_id=1)
    assert store_frame(m, m.table_mapping_path)["table_idx"].tolist() == [1, 2]
    m.remove_nodes([2])
    m.save_selected_samples(ds, [4, 5], node_id=3)
    assert dict(store_frame(m, m.table_mapping_path).values.tolist()) == {"table_1": 1, "table_3": 2}
    m.save_selected_samples(ds, [4], node_id=0)
    names = store_frame(m, m.table_mapping_path)["table_name"].tolist()
    assert len(names[-1]) == len("table_") + 32 and names[-1] != "table_0"


def test_rewriting_a_node_replaces_its_rows(tmp_path):
    m = make_manager(tmp_path)
    ds = datasets(m, 12)
    m.save_selected_samples(ds, np.arange(5), node_id=1)
    m.save_selected_samples(ds, np.array([10, 11]), node_id=1)
    got = m.get_by_index(np.arange(12))
    assert got.ind.tolist() == [10, 11]
    assert got.X[:, 1].tolist() == [100, 110]
    assert store_frame(m, m.indices_table_path)["idx"].tolist() == [0, 1]


def test_buffer(tmp_path):
    m = make_manager(tmp_path)
    ds = datasets(m, 8)
    m.save_selected_samples(ds, [0, 1, 2], node_id=1)
    m.save_selected_samples(ds, [5, 6], node_id="buffer", is_buffer=True)
    m.save_selected_samples(ds, [2, 7], node_id="buffer", is_buffer=True)
    buffer = store_frame(m, m.indices_buffer_table_path)
    assert buffer["index_column"].tolist() == [2, 7] and buffer["idx"].tolist() == [0, 1]
    # 2 lies in node 1 and in the buffer: the main table's row wins.
    assert m._resolve_idx([2, 7]) and {g[0]: g[1].tolist() for g in m._resolve_idx([2, 7])} == \
        {"table_1": [2], "table_buffer": [1]}
    assert m.get_by_index([0, 5, 7]).ind.tolist() == [0, 7]

    m.clear_buffer()
    assert m.index_cache is None
    assert m.get_by_index(np.arange(8)).ind.tolist() == [0, 1, 2]
    with h5py.File(m.db_file, "r") as f:
        assert "indices_buffer" not in f["dataset"]
        assert "table_buffer" not in f["dataset/X"] and "table_buffer" not in f["dataset/y"]
        assert "table_buffer" in f["dataset/idx"] and "table_buffer" in f["props"]
    m.clear_buffer()


def test_read_by_nodes(tmp_path):
    m = make_manager(tmp_path)
    ds = datasets(m, 6)
    m.save_selected_samples(ds, [0, 1, 2], node_id=1)
    m.save_selected_samples(ds, [3, 4], node_id=2)
    m.save_selected_samples(ds, [5], node_id="buffer", is_buffer=True)
    m.remove([1])
    got = m.get_by_nodes([2, "buffer", 1, 2])
    assert got.ind.tolist() == [3, 4, 5, 0, 2, 3, 4]
    # The stored target is decoded as reading by index decodes it.
    assert got.y.tolist() == ["y", 3, 1, 1, 2.5, "y", 3]
    assert m.get_by_nodes([1], with_removed=True).ind.tolist() == [0, 1, 2]
    as_df = m.get_by_nodes([1], as_df=True, with_props=True)
    assert as_df.index.tolist() == [0, 2] and as_df["p"].tolist() == [0, 200]
    empty = m.get_by_nodes([])
    assert empty.ind.dtype == np.int32 and empty.X.shape == (0, 2)
    with pytest.raises(tables.NoSuchNodeError):
        m.get_by_nodes(["table_buffer"])


def test_reads_leave_the_process_pickle_alone(tmp_path, monkeypatch):
    """pandas swaps pickle.loads for one of its own (taking no `buffers`)
    while it reads a store: a Dask scheduler in the same process unpickling a
    graph on its own thread meanwhile failed. The store's reads leave it be."""
    original = pickle.loads
    seen = []
    get_node = pd.HDFStore.get_node

    def watched(self, key):
        seen.append(pickle.loads)
        return get_node(self, key)

    monkeypatch.setattr(pd.HDFStore, "get_node", watched)
    m = make_manager(tmp_path)
    ds = datasets(m, 6)
    m.save_selected_samples(ds, [0, 1, 2], node_id=1)
    m.save_selected_samples(ds, [3, 4], node_id="buffer", is_buffer=True)
    assert m.get_by_index(np.arange(6)).ind.tolist() == [0, 1, 2, 3, 4]
    assert m.get_by_nodes([1], as_df=True, with_props=True).index.tolist() == [0, 1, 2]
    assert seen and all(loads is original for loads in seen)
    assert pickle.loads is original


# ---------------------------------------------------------------------------
# Array-valued feature columns
# ---------------------------------------------------------------------------

def _array_frame():
    cells = [[3, None, 4.0, float("nan")], np.array([1.0, np.nan, 2.0]), np.array([7, 8], dtype=np.int32),
             [5], np.array([9, 10], dtype=np.int64)]
    return pd.DataFrame({
        "f0": np.arange(5) * 1.5,
        "arr1": pd.Series(cells, dtype=object),
        "f2": np.arange(5),
        "arr3": pd.Series([np.array([i], dtype=np.int32) for i in range(5)], dtype=object),
        "f4": np.arange(5) * 2.0,
        "t": np.arange(5),
    })


@pytest.mark.parametrize("threshold", [0.0, 1.0], ids=["one-selection", "chunks"])
def test_array_valued_columns(tmp_path, monkeypatch, threshold):
    monkeypatch.setattr(hdf5, "SLICE_THRESHOLD", threshold)
    m = DataManagerHDF5(working_directory=tmp_path, data_params=DataParams(target={"name": "t"}))
    (ds,) = list(m.init_and_preprocess([_array_frame()]))
    assert m.data_params_internal.array_features_ == [1, 3]
    before = list(ds.X[:, 1])
    m.save_selected_samples(ds, None, node_id=1)
    # The caller's cells are left as given.
    assert all(cell is was for cell, was in zip(ds.X[:, 1], before))
    assert ds.X[0, 1][1] is None
    with h5py.File(m.db_file, "r") as f:
        assert f["/dataset/X/table_1"].shape == (5, 3)
        assert f["/dataset/X/table_1"].dtype == np.float64
        assert f["/dataset/Array/arr1/table_1"][0].tolist() == [3, 4]
    for got in (m.get_by_index([4, 0, 2]), m.get_by_nodes([1])):
        rows = {i: r for i, r in zip(got.ind.tolist(), got.X)}
        assert got.X.dtype == object and got.X.shape[1] == 5
        assert rows[0][1].tolist() == [3, 4] and rows[0][1].dtype == np.int32
        assert rows[2][1].tolist() == [7, 8] and rows[4][3].tolist() == [4]
        assert [rows[i][2] for i in (0, 2, 4)] == [0.0, 2.0, 4.0]


def test_slices_agree_with_one_selection(tmp_path, monkeypatch):
    m = make_manager(tmp_path)
    ds = datasets(m, 1000)
    m.save_selected_samples(ds, None, node_id=1)
    wanted = np.arange(0, 1000, 6)                  # 167 positions: two chunks
    results = []
    for threshold in (0.0, 1.0):
        monkeypatch.setattr(hdf5, "SLICE_THRESHOLD", threshold)
        results.append(m.get_by_index(wanted))
    np.testing.assert_array_equal(results[0].X, results[1].X)
    np.testing.assert_array_equal(results[0].ind, wanted)


# ---------------------------------------------------------------------------
# Removal
# ---------------------------------------------------------------------------

def test_removed_list(tmp_path):
    m = make_manager(tmp_path)
    m.save_selected_samples(datasets(m, 3), None, node_id=1)
    got = m._get_removed()
    assert got.dtype == np.float64 and got.size == 0
    assert m._exclude_removed([1, 2]).tolist() == [1, 2]
    m.remove([5, 7])
    m.remove([7])
    m._clear_removed_cache()
    assert m.get_removed().tolist() == [5, 7, 7]
    assert store_frame(m, m.removed_path)[0].tolist() == [5, 7, 7]


def test_removal_by_a_loaded_manager_adds_to_the_stored_list(tmp_path):
    # A loaded manager's first change meets a file its caches were not read
    # from: the values it removes join the stored list, neither is lost.
    m = make_manager(tmp_path)
    m.save_selected_samples(datasets(m, 6), None, node_id=1)
    m.remove([1])
    (tmp_path / "save").mkdir()
    saved = json.loads(json.dumps(m.save(tmp_path / "save")))
    loaded = DataManagerHDF5.load(DataManagerHDF5.schema_cls(**saved), working_directory=tmp_path / "new",
                                  load_dir=tmp_path / "save")
    loaded.remove([3])
    assert loaded.get_removed().tolist() == [1, 3]
    loaded._clear_removed_cache()
    assert loaded.get_removed().tolist() == [1, 3]
    assert loaded.get_by_index(np.arange(6)).ind.tolist() == [0, 2, 4, 5]


@pytest.mark.parametrize("request_values, kept", [([1, 2, 3], [1, 3]), ([2], []), ([2, 2], [])])
def test_exclude_removed(tmp_path, request_values, kept):
    m = make_manager(tmp_path)
    m.save_selected_samples(datasets(m, 1), None, node_id=1)
    m.remove([2])
    assert m._exclude_removed(request_values).tolist() == kept


def test_exclude_removed_with_dataset(tmp_path):
    m = make_manager(tmp_path)
    m.save_selected_samples(datasets(m, 1), None, node_id=1)
    ds = Dataset(ind=np.array([1, 2, 3]), X=np.arange(6).reshape(3, 2))
    kept, same = m._exclude_removed(ds.ind, ds)
    assert same is ds
    m.remove([2])
    kept, out = m._exclude_removed(ds.ind, ds)
    assert kept.tolist() == [1, 3] and out.X.tolist() == [[0, 1], [4, 5]] and out.props is None


def test_remove_nodes(tmp_path):
    m = DataManagerHDF5(working_directory=tmp_path, data_params=DataParams(target={"name": "t"}))
    m.schema.save_orig = True
    (ds,) = list(m.init_and_preprocess([_array_frame()]))
    m.save_selected_samples(ds, [0, 1], node_id=3)
    m.save_selected_samples(ds, [2, 3], node_id=4)
    m.remove([4])
    m.get_by_index([0])
    m.remove_nodes([3, 3])
    assert (m.index_cache, m.mapping_cache, m.removed_cache) == (None, None, None)
    with h5py.File(m.db_file, "r") as f:
        for path in ("dataset/idx", "dataset/X", "dataset/y", "dataset/Array/arr1", "dataset/Array/arr3"):
            assert "table_3" not in f[path] and "table_4" in f[path]
        assert "table_3" in f["orig_data"]
    assert store_frame(m, m.table_mapping_path)["table_name"].tolist() == ["table_4"]
    assert set(store_frame(m, m.indices_table_path)["table_idx"]) == {2}
    assert m.get_removed().tolist() == [4]


@pytest.mark.parametrize("node_ids", [(3,), None, np.array([3])])
def test_remove_nodes_takes_a_list(tmp_path, node_ids):
    m = make_manager(tmp_path)
    with pytest.raises(TypeError, match="node_ids"):
        m.remove_nodes(node_ids)


def test_remove_nodes_faults(tmp_path):
    m = make_manager(tmp_path)
    ds = datasets(m, 4)
    m.save_selected_samples(ds, [0, 1], node_id=3)
    with pytest.raises(TypeError, match="table_name"):
        m.remove_nodes([0])
    with pd.HDFStore(m.db_file, "a") as s:
        s.append(m.table_mapping_path, pd.DataFrame({"table_name": ["table_3"], "table_idx": [9]}),
                 data_columns=["table_name", "table_idx"], min_itemsize=100)
    with pytest.raises(AssertionError, match="^Multiple nodes found with table name table_3$"):
        m.remove_nodes([3])
    assert len(store_frame(m, m.table_mapping_path)) == 2


def test_remove_index_reads_both_tables_before_writing(tmp_path):
    m = make_manager(tmp_path)
    ds = datasets(m, 4)
    m.save_selected_samples(ds, [0, 1], node_id=1)
    with pd.HDFStore(m.db_file, "a") as s:
        s.remove(m.indices_table_path)
    with pytest.raises(KeyError):
        m._remove_index("table_1")
    assert store_frame(m, m.table_mapping_path)["table_name"].tolist() == ["table_1"]


# ---------------------------------------------------------------------------
# Chunked reads, original rows, resolution
# ---------------------------------------------------------------------------

def test_read_data_chunks(tmp_path):
    m = make_manager(tmp_path)
    ds = datasets(m, 7)
    m.save_selected_samples(ds, [0, 1, 2, 3, 4], node_id=1)
    m.save_selected_samples(ds, [5, 6], node_id="buffer", is_buffer=True)
    m.remove([2, 3])
    assert [d.ind.tolist() for d in m.read_data(2)] == [[0, 1], [], [4]]
    assert [d.ind.tolist() for d in m._read_data(10, "anything")] == [[0, 1, 4]]


@pytest.mark.parametrize("chunk_size, error", [
    (None, TypeError), (np.int64(2), TypeError), (True, TypeError), (2.0, TypeError),
    (0, ValueError), (-1, ValueError),
])
def test_read_data_refuses_bad_chunk_sizes_at_the_call(tmp_path, chunk_size, error):
    m = make_manager(tmp_path)
    with pytest.raises(error, match="chunk_size"):
        m._read_data(chunk_size)
    with pytest.raises(TypeError, match="condition"):
        m._read_data(2, 5)


def test_orig_rows_by_index(tmp_path):
    m = make_manager(tmp_path, save_orig=True)
    ds = datasets(m, 6)
    m.save_selected_samples(ds, [0, 1, 2], node_id=1)
    m.save_selected_samples(ds, [3, 4, 5], node_id=2)
    m.remove([1])
    with_index = m.get_orig_by_index([4, 1, 0], with_index=True)
    assert with_index["index_column"].tolist() == [0, 4]
    assert with_index.index.tolist() == [0, 1]
    plain = m.get_orig_by_index([4, 0])
    assert plain.index.tolist() == [0, 1] and plain["t"].tolist() == [1, 3]
    assert m.get_orig_by_index([1]) is None


def test_resolution_faults(tmp_path):
    m = make_manager(tmp_path)
    m._get_connection_pd("a").close()
    m.remove([1])                                    # a file without index tables
    assert m._resolve_idx([1]) == []
    m.save_selected_samples(datasets(m, 3), None, node_id=1)
    groups = m._resolve_idx([2, 2, 0, 99], use_polars=False)
    assert [(g[0], g[1].tolist(), g[2].tolist()) for g in groups] == [("table_1", [0, 2], [0, 2])]
    assert m._resolve_idx([]) == []


def test_polars_path_gives_the_same_groups(tmp_path, monkeypatch):
    pytest.importorskip("polars")
    # Polars answers from this many index rows on: here from the first.
    monkeypatch.setattr(hdf5, "POLARS_MIN_ROWS", 0)
    m = make_manager(tmp_path)
    ds = datasets(m, 9)
    m.save_selected_samples(ds, [6, 7], node_id=3)
    m.save_selected_samples(ds, [3, 4, 5], node_id=2)
    m.save_selected_samples(ds, [0, 8, 1, 2], node_id=1)
    table = store_frame(m, m.indices_table_path)
    names = dict(store_frame(m, m.table_mapping_path)[["table_idx", "table_name"]].values.tolist())

    def listed(groups):
        return [(g[0], g[1].tolist(), g[2].tolist()) for g in groups]

    for request in ([5, 1, 3, 8, 7], [2, 0], ["5", "x"], []):
        # Node by node in ascending node number, rows in table order: pandas'
        # groupby of the matching rows.
        rows = table[table[m.index_col].isin(request)]
        expected = [(names[number], group["idx"].tolist(), group[m.index_col].tolist())
                    for number, group in rows.groupby("table_idx")]
        assert listed(m._resolve_idx(request)) == expected
        assert listed(m._resolve_idx(request, use_polars=False)) == expected


@pytest.mark.parametrize("keys", [None, "text"], ids=["counter index", "text index"])
def test_appended_tables_read_as_pandas_wrote_them(tmp_path, keys):
    """Index and mapping rows appended to existing tables read back through
    pandas as the frames written, node after node (text as its UTF-8)."""
    params = {} if keys is None else {"index": {"name": "key"}}
    m = make_manager(tmp_path, properties=(), **params)
    df = frame(9).assign(t=np.arange(9) % 2)
    if keys is not None:
        df = df.assign(key=["é1", "b2", "c3", "日本", "e5", "f6", "g7", "h8", "i9"])
    (ds,) = list(m.init_and_preprocess([df]))
    for node, rows in [(1, [0, 1, 2]), ("é", [3, 4]), (3, [5, 6, 7, 8])]:
        m.save_selected_samples(ds, np.asarray(ds.ind)[rows], node_id=node)
    table = store_frame(m, m.indices_table_path)
    assert table[m.index_col].tolist() == list(np.asarray(ds.ind))
    assert table["table_idx"].tolist() == [1, 1, 1, 2, 2, 3, 3, 3, 3]
    assert table["idx"].tolist() == [0, 1, 2, 0, 1, 0, 1, 2, 3]
    mapping = store_frame(m, m.table_mapping_path)
    assert mapping.values.tolist() == [["table_1", 1], ["table_é", 2], ["table_3", 3]]
    got = make_manager(tmp_path, properties=(), **params)
    got.db_file = m.db_file
    list(got.init_and_preprocess([df]))
    # Read back in index order, as every read gives its rows.
    order = np.argsort(np.asarray(ds.ind), kind="stable")
    np.testing.assert_array_equal(got.get_by_index(np.asarray(ds.ind)).X, np.asarray(ds.X)[order])


def test_caches_follow_appends_and_other_writers(tmp_path, monkeypatch):
    """Appends keep the loaded caches in step with the file instead of dropping
    them; a failed append leaves nothing of itself in them, and a change that
    another manager made to the file is never hidden by them (a node number
    taken from a stale mapping would make two nodes one)."""
    m = make_manager(tmp_path)
    df = frame(40).assign(t=np.arange(40) % 2)
    (ds,) = list(m.init_and_preprocess([df]))
    m.save_selected_samples(ds, np.arange(0, 10), node_id=1)
    m.get_by_index([0])
    m.save_selected_samples(ds, np.arange(10, 20), node_id=2)
    assert m.index_cache is not None and m.mapping_cache == {"table_1": 1, "table_2": 2}
    assert m.get_by_index(np.arange(40)).ind.tolist() == list(range(20))

    def failing(self, *args, **kwargs):
        raise RuntimeError("the disk went away")

    m.schema.save_orig = True
    monkeypatch.setattr(type(m), "_add_orig", failing)
    with pytest.raises(RuntimeError, match="disk went away"):
        m.save_selected_samples(ds, np.arange(30, 35), node_id=9)
    monkeypatch.undo()
    m.schema.save_orig = False
    assert m.get_by_index(np.arange(40)).ind.tolist() == list(range(20))

    other = make_manager(tmp_path)
    other.db_file = m.db_file
    list(other.init_and_preprocess([df]))
    other.save_selected_samples(ds, np.arange(20, 30), node_id=3)
    m.save_selected_samples(ds, np.arange(30, 40), node_id=4)
    mapping = store_frame(m, m.table_mapping_path)
    assert mapping.values.tolist() == [["table_1", 1], ["table_2", 2], ["table_3", 3], ["table_4", 4]]
    fresh = make_manager(tmp_path)
    fresh.db_file = m.db_file
    list(fresh.init_and_preprocess([df]))
    for reader in (m, fresh):
        got = reader.get_by_index(np.arange(40))
        assert got.ind.tolist() == list(range(40))
        np.testing.assert_array_equal(got.X, ds.X)


def _file_content(path):
    """Every group and array of an HDF5 file with its attributes, dtype and
    values: what a reader can tell of a file, without its byte layout."""
    content = {}

    def visit(name, obj):
        attrs = {}
        for key in obj.attrs:
            value = obj.attrs[key]
            attrs[key] = value.tolist() if isinstance(value, np.ndarray) else value
        entry = {"attrs": attrs}
        if isinstance(obj, h5py.Dataset):
            entry.update(dtype=str(obj.dtype), values=obj[()].tolist())
        content[name] = entry

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return content


def test_a_batch_writes_what_node_by_node_saves_write(tmp_path):
    """Nodes saved as one batch give the file, node for node, what saving them
    one by one gives: the same groups, tables, arrays, attributes and values,
    and the same index cache (a value stored again keeps its first row)."""
    items = [((0, 10), 1, False), ((10, 20), 2, False), ((15, 25), 3, False),
             ((30, 34), "buffer", True), ((5, 12), 2, False), ((40, 50), 4, False)]
    files = []
    for batched in (False, True):
        m = make_manager(tmp_path / str(batched))
        (ds,) = list(m.init_and_preprocess([frame(60)]))
        m.save_selected_samples(ds, np.arange(50, 55), node_id=9)
        m.get_by_index([50])  # the caches are loaded: the writes extend them
        work = [(ds, np.arange(*rows), node, buffer) for rows, node, buffer in items]
        if batched:
            m.save_selected_samples_batch(work)
        else:
            for item in work:
                m.save_selected_samples(*item)
        files.append(_file_content(m.db_file))
        reloaded = make_manager(tmp_path / str(batched))
        reloaded.db_file = m.db_file
        reloaded._read_index_cache()
        if m.index_cache is not None:
            pd.testing.assert_frame_equal(m.index_cache, reloaded.index_cache)
        got = m.get_by_index(np.arange(60))
        # Node 2 written again holds only its new rows.
        assert got.ind.tolist() == list(range(0, 12)) + list(range(15, 25)) + list(range(30, 34)) + \
            list(range(40, 55))
        np.testing.assert_array_equal(got.X, np.asarray(ds.X)[got.ind])
    assert files[0] == files[1]
    assert "dataset/idx/table_buffer" in files[0] and "dataset/X/table_4" in files[0]


@pytest.mark.parametrize("batched", [False, True], ids=["one_by_one", "batch"])
def test_index_cache_extended_by_appends_reads_as_a_reload(tmp_path, batched):
    """The index rows of appended nodes join the loaded cache as a reload of
    the file reads them, repeated values keeping their first row, and a cache
    dropped or set meanwhile takes none of the rows pending for the old one."""
    m = make_manager(tmp_path)
    (ds,) = list(m.init_and_preprocess([frame(80)]))
    m.save_selected_samples(ds, np.arange(0, 10), node_id=1)
    m.get_by_index([0])
    nodes = [(np.arange(start, start + 10), node) for node, start in enumerate(range(5, 65, 6), 2)]
    if batched:
        m.save_selected_samples_batch([(ds, rows, node, False) for rows, node in nodes])
    else:
        for rows, node in nodes:
            m.save_selected_samples(ds, rows, node_id=node)

    def reload():
        fresh = make_manager(tmp_path)
        fresh.db_file = m.db_file
        fresh._read_index_cache()
        return fresh.index_cache

    first = m.index_cache
    pd.testing.assert_frame_equal(first, reload())
    assert first[m.index_col].is_unique and len(first) == 69
    # Each value is found in the node that stored it first.
    groups = {name: values.tolist() for name, _, values in m._resolve_idx([3, 8, 12, 70])}
    assert groups == {"table_1": [3, 8], "table_2": [12]}
    m.save_selected_samples(ds, np.arange(74, 80), node_id=20)
    m.index_cache = None
    m._read_index_cache()
    pd.testing.assert_frame_equal(m.index_cache, reload())
    m.save_selected_samples(ds, np.arange(68, 78), node_id=21)
    assert m.get_by_index(np.arange(80)).ind.tolist() == list(range(80))
    pd.testing.assert_frame_equal(m.index_cache, reload())


def test_gather_data(tmp_path):
    m = make_manager(tmp_path)
    datasets(m, 1)
    empty = m._gather_data([], False)
    assert empty.ind.dtype == np.int32 and empty.X.shape == (0, 2)
    one = Dataset(ind=np.array([1]), X=np.ones((1, 2)), y=np.array([0]))
    assert m._gather_data(iter([one]), False) is one
    assert m._gather_data([one], True).index.tolist() == [1]


# ---------------------------------------------------------------------------
# Faults of earlier designs
# ---------------------------------------------------------------------------

def test_failed_write_leaves_no_index_rows(tmp_path):
    m = make_manager(tmp_path, properties=())
    datasets(m, 2)
    bad_X = np.array([[object(), 1], [object(), 2]], dtype=object)
    with pytest.raises(TypeError):
        m._add(np.array([0, 1]), bad_X, None, node_id=1)
    # The mapping and index rows written before the failure are taken out again.
    assert store_frame(m, m.table_mapping_path) is None
    assert store_frame(m, m.indices_table_path) is None


def test_text_index_values_longer_than_the_first_write(tmp_path):
    m = make_manager(tmp_path, properties=(), index={"name": "key"})
    df = frame(3).assign(key=["a", "b", "c"])
    (ds,) = list(m.init_and_preprocess([df]))
    m.save_selected_samples(ds, None, node_id=1)
    df2 = frame(2, 3).assign(key=["a much longer key", "d"])
    (ds2,) = list(m.preprocess([df2]))
    m.save_selected_samples(ds2, None, node_id=2)
    got = m.get_by_index(["a", "a much longer key", "d"])
    assert got.ind.tolist() == ["a", "a much longer key", "d"]
    assert got.X[:, 1].tolist() == [0, 30, 40]


@pytest.mark.parametrize("where", ["node", "feature"])
def test_names_with_a_slash_are_refused(tmp_path, where):
    if where == "node":
        m = make_manager(tmp_path, properties=())
        ds = datasets(m, 2)
        with pytest.raises(ValueError, match="/"):
            m.add("a/b", frame(2))
    else:
        m = DataManagerHDF5(working_directory=tmp_path, data_params=DataParams(target={"name": "t"}))
        df = _array_frame().rename(columns={"arr1": "arr/1"})
        (ds,) = list(m.init_and_preprocess([df]))
        with pytest.raises(ValueError, match="/"):
            m.save_selected_samples(ds, None, node_id=1)
    assert store_frame(m, m.indices_table_path) is None
    assert store_frame(m, m.table_mapping_path) is None


def test_add_stores_a_frame_under_a_name(tmp_path):
    m = make_manager(tmp_path)
    datasets(m, 1)
    m.add("", frame(3, 10).assign(index_column=[10, 11, 12]))
    m.add("mine", frame(2, 20).assign(index_column=[20, 21]))
    names = store_frame(m, m.table_mapping_path)["table_name"].tolist()
    assert len(names[0]) == len("table_") + 32 and names[1] == "mine"
    assert m.get_by_index([11, 21]).X[:, 1].tolist() == [110, 210]


# ---------------------------------------------------------------------------
# Saving and loading
# ---------------------------------------------------------------------------

def _saved(tmp_path, **params):
    m = make_manager(tmp_path, save_orig=True, **params)
    ds = datasets(m, 6)
    m.save_selected_samples(ds, [0, 1, 2], node_id=1)
    m.save_selected_samples(ds, [3, 4, 5], node_id=2)
    m.remove([1])
    (tmp_path / "save").mkdir()
    saved = m.save(tmp_path / "save")
    return m, json.loads(json.dumps(saved))


def test_save_and_load_round_trip(tmp_path):
    m, saved = _saved(tmp_path)
    name = pathlib.Path(m.db_file).name
    assert saved["db_file"] == name and (tmp_path / "save" / name).exists()
    loaded = DataManagerHDF5.load(DataManagerHDF5.schema_cls(**saved),
                                  working_directory=tmp_path / "new", load_dir=tmp_path / "save")
    assert loaded.db_file == str(tmp_path / "new" / name)
    got = loaded.get_by_index(np.arange(6), with_props=True)
    assert got.ind.tolist() == [0, 2, 3, 4, 5]
    assert got.y.tolist() == [1, 2.5, "y", 3, 1]
    assert got.props[:, 0].tolist() == [0, 200, 300, 400, 500]
    assert loaded.get_orig_by_index([5])["t"].tolist() == [1]
    # The saved copy is independent of both managers.
    loaded.remove([0])
    assert m.get_by_index([0]).ind.tolist() == [0]


def test_index_times_with_a_fixed_utc_offset_load(tmp_path):
    # pandas keeps such a time zone pickled, in the buffer's attributes and
    # in the index table's description.
    when = pd.date_range("2024-03-01", periods=8, freq="h", name="e.g.",
                         tz=datetime.timezone(datetime.timedelta(hours=5, minutes=30)))
    m = DataManagerHDF5(working_directory=tmp_path / "work",
                        data_params=DataParams(target={"name": "t"}, index={"name": "No."}))
    (ds,) = list(m.init_and_preprocess([pd.DataFrame({"No.": when, "a": np.arange(8) * 0.5,
                                                      "t": np.arange(8) % 2})]))
    m.save_selected_samples(ds, ds.ind[:3], node_id=1)
    m.save_selected_samples(ds, ds.ind[5:], node_id="buffer", is_buffer=True)
    (tmp_path / "save").mkdir()
    loaded = _load(tmp_path, json.loads(json.dumps(m.save(tmp_path / "save"))))
    assert loaded.get_by_index(ds.ind).ind.tolist() == [*when[:3], *when[5:]]


def test_saving_into_the_files_own_directory_copies_nothing(tmp_path):
    m = make_manager(tmp_path)
    m.save_selected_samples(datasets(m, 2), None, node_id=1)
    saved = m.save(tmp_path / "work")
    assert saved["db_file"] == pathlib.Path(m.db_file).name
    assert len(list((tmp_path / "work").iterdir())) == 1


def test_load_looks_only_inside_the_load_directory(tmp_path):
    m, saved = _saved(tmp_path)
    # A saved absolute path names a file elsewhere: only its name counts.
    saved["db_file"] = str(tmp_path / "work" / saved["db_file"])
    other = tmp_path / "other_save"
    other.mkdir()
    with pytest.raises(FileNotFoundError, match="doesn't exist"):
        DataManagerHDF5.load(DataManagerHDF5.schema_cls(**saved), working_directory=tmp_path / "new",
                             load_dir=other)
    loaded = DataManagerHDF5.load(DataManagerHDF5.schema_cls(**saved),
                                  working_directory=tmp_path / "new", load_dir=tmp_path / "save")
    assert loaded.db_file == str(tmp_path / "new" / pathlib.Path(m.db_file).name)


def test_load_replaces_a_stale_local_copy(tmp_path):
    m, saved = _saved(tmp_path)
    stale = tmp_path / "new" / saved["db_file"]
    stale.parent.mkdir()
    stale.write_bytes(b"stale")
    loaded = DataManagerHDF5.load(DataManagerHDF5.schema_cls(**saved),
                                  working_directory=tmp_path / "new", load_dir=tmp_path / "save")
    assert loaded.get_by_index([0]).ind.tolist() == [0]


def test_load_tells_apart_a_full_disk_from_other_failures(tmp_path, monkeypatch):
    _, saved = _saved(tmp_path)
    for code, expected in ((errno.ENOSPC, ValueError), (errno.EACCES, PermissionError)):
        def failing(self, source, dest, code=code):
            raise OSError(code, os.strerror(code))
        monkeypatch.setattr(StorageLocal, "storage_to_local", failing)
        with pytest.raises(expected) as info:
            DataManagerHDF5.load(DataManagerHDF5.schema_cls(**saved),
                                 working_directory=tmp_path / "new", load_dir=tmp_path / "save")
        if expected is ValueError:
            assert "sufficient free disk space" in str(info.value)
            assert isinstance(info.value.__context__, OSError)


def _load(tmp_path, saved):
    return DataManagerHDF5.load(DataManagerHDF5.schema_cls(**saved), working_directory=tmp_path / "new",
                                load_dir=tmp_path / "save")


def _damage(path, how, tmp_path):
    data = bytearray(path.read_bytes())
    if how == "flipped bytes":
        # Bytes flipped all over the file: HDF5 itself crashed on such files.
        for i in range(0, len(data), 997):
            data[i] ^= 0xFF
    elif how == "truncated":
        data = data[:len(data) // 2]
    else:
        # A sound file of another manager, under the saved name.
        other = make_manager(tmp_path / "other")
        other.save_selected_samples(datasets(other, 4), None, node_id=1)
        data = pathlib.Path(other.db_file).read_bytes()
    path.write_bytes(bytes(data))


def test_save_records_the_digest_of_the_file_it_writes(tmp_path):
    m, saved = _saved(tmp_path)
    copy = tmp_path / "save" / saved["db_file"]
    assert saved["db_file_sha256"] == hashlib.sha256(copy.read_bytes()).hexdigest()
    loaded = _load(tmp_path, saved)
    assert loaded.schema.db_file_sha256 is None        # its file is a working copy
    loaded.remove([0])
    (tmp_path / "again").mkdir()
    again = loaded.save(tmp_path / "again")
    assert again["db_file_sha256"] == \
        hashlib.sha256((tmp_path / "again" / saved["db_file"]).read_bytes()).hexdigest()
    assert again["db_file_sha256"] != saved["db_file_sha256"]
    # A save into the file's own directory writes no file and records nothing.
    assert m.save(tmp_path / "work")["db_file_sha256"] is None


@pytest.mark.parametrize("how", ["flipped bytes", "truncated", "replaced"])
def test_load_refuses_a_damaged_or_replaced_file(tmp_path, how):
    _, saved = _saved(tmp_path)
    path = tmp_path / "save" / saved["db_file"]
    _damage(path, how, tmp_path)
    with pytest.raises(ValueError, match=re.escape(f"The saved data file {path} is not the file that "
                                                   "was saved (its SHA-256 differs")):
        _load(tmp_path, saved)
    assert not (tmp_path / "new" / saved["db_file"]).exists()    # the refused copy is gone
    assert path.exists()                                          # the save is the user's


def test_saves_without_a_digest_still_load(tmp_path):
    _, saved = _saved(tmp_path)
    del saved["db_file_sha256"]
    assert _load(tmp_path, saved).get_by_index(np.arange(6)).ind.tolist() == [0, 2, 3, 4, 5]


def _flip(path, start, step):
    data = bytearray(path.read_bytes())
    for i in range(start, len(data), step):
        data[i] ^= 0xFF
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("damage", [
    # Damage that made HDF5 itself crash the process on reading.
    lambda path: _flip(path, 200, 53),
    lambda path: _flip(path, 0, 997),
    lambda path: path.write_bytes(path.read_bytes()[:len(path.read_bytes()) // 2]),
], ids=["every-53rd-byte", "every-997th-byte", "truncated"])
def test_a_damaged_file_of_a_save_without_a_digest_is_refused(tmp_path, damage):
    _, saved = _saved(tmp_path)
    del saved["db_file_sha256"]
    path = tmp_path / "save" / saved["db_file"]
    damage(path)
    with pytest.raises(ValueError, match=re.escape(f"The saved data file {path} is damaged: it "
                                                   "cannot be read as an HDF5 file")):
        _load(tmp_path, saved)
    assert not (tmp_path / "new" / saved["db_file"]).exists()    # the refused copy is gone
    assert path.exists()


def test_a_file_without_index_tables_is_named_on_reading(tmp_path):
    # A save made before digests were recorded, whose file holds no tables of
    # a manager: the first read names the file.
    _, saved = _saved(tmp_path)
    del saved["db_file_sha256"]
    with h5py.File(tmp_path / "save" / saved["db_file"], "w") as f:
        f["x"] = np.arange(3)
    loaded = _load(tmp_path, saved)
    for read in (lambda: loaded.get_by_index([0]), lambda: loaded.get_orig_by_index([0]),
                 lambda: list(loaded.read_data(10))):
        with pytest.raises(ValueError, match=re.escape(f"The data file {loaded.db_file} has no index "
                                                       "table (/dataset/indices)")):
            read()


def test_reads_after_every_node_is_taken_out(tmp_path):
    m = make_manager(tmp_path, save_orig=True)
    ds = datasets(m, 4)
    m.save_selected_samples(ds, [0, 1], node_id=1)
    m.save_selected_samples(ds, [2, 3], node_id=2)
    m.remove_nodes([1, 2])
    assert m.get_by_index([0, 1, 2, 3]).ind.tolist() == []
    assert m.get_orig_by_index([0, 2]) is None
    assert list(m.read_data(10)) == []


def weekly(x):
    return x


def test_callable_granularity_is_saved_by_reference(tmp_path, monkeypatch):
    m = make_manager(tmp_path, seq_column={"name": "s", "granularity": weekly})
    m.save_selected_samples(datasets(m, 2), None, node_id=1)
    (tmp_path / "save").mkdir()
    saved = m.save(tmp_path / "save")
    ref = {"module": __name__, "qualname": "weekly"}
    assert saved["data_params"]["seq_column"]["granularity"] == ref
    assert saved["data_params_internal"]["seq_granularity_"] == ref
    assert saved["data_params_internal"]["seq_granularity_serialized_"] == ref
    # A form already held is written again without serializing the callable.
    m.data_params_internal.seq_granularity_serialized_ = {"module": "m", "qualname": "held"}
    monkeypatch.setattr(hdf5, "serialize_function", None)
    assert m.save(tmp_path / "save")["data_params"]["seq_column"]["granularity"] == \
        {"module": "m", "qualname": "held"}
    m.data_params.seq_column = {"name": "s", "granularity": "D"}
    assert m.save(tmp_path / "save")["data_params"]["seq_column"]["granularity"] == "D"
    # A sequence column given without a granularity saves as one without.
    m.data_params.seq_column = {"name": "s"}
    assert m.save(tmp_path / "save")["data_params"]["seq_column"]["granularity"] is None


def test_default_manager_is_the_hdf5_manager(tmp_path):
    assert issubclass(DefaultDataManager, DataManagerHDF5)
    assert resolve_manager_cls("DefaultDataManager") is DefaultDataManager
    m = DefaultDataManager(working_directory=tmp_path,
                           data_params=DataParams(target={"name": "t"}, properties=[{"name": "p"}]))
    assert m.db_file.endswith(".h5") and m.db_file.startswith(str(tmp_path))
    (ds,) = list(m.init_and_preprocess([frame(3)]))
    m.save_selected_samples(ds, None, node_id=1)
    (tmp_path / "save").mkdir()
    saved = m.save(tmp_path / "save")
    loaded = DefaultDataManager.load(DefaultDataManager.schema_cls(**saved),
                                     working_directory=tmp_path / "new", load_dir=tmp_path / "save")
    assert type(loaded) is DefaultDataManager
    assert loaded.get_by_index([0, 1, 2]).X[:, 1].tolist() == [0, 10, 20]


CALLED = []


def _record_call(value):
    CALLED.append(value)
    return value


class _Payload:
    """An object whose unpickling calls a function of the file's choosing."""

    def __reduce__(self):
        return (_record_call, ("ran",))


def test_reading_a_foreign_file_runs_none_of_its_code(tmp_path):
    m = make_manager(tmp_path, save_orig=True)
    m.save_selected_samples(datasets(m, 3), None, node_id=1)
    bad = pd.DataFrame({"a": [0.0], "b": [0], "t": pd.Series([_Payload()], dtype=object),
                        "index_column": [0]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
        with pd.HDFStore(m.db_file, "a") as s:
            s.put("/orig_data/table_1", bad, track_times=True)
    CALLED.clear()
    with pytest.raises(pickle.UnpicklingError, match="_record_call"):
        m.get_orig_by_index([0])
    assert CALLED == []
    # The same read through pandas alone runs the payload.
    with pd.HDFStore(m.db_file, "r") as s:
        s["/orig_data/table_1"]
    assert CALLED == ["ran"]


def test_text_is_kept_as_utf8_bytes(tmp_path):
    m = make_manager(tmp_path, properties=(), index={"name": "key"})
    df = frame(3).assign(key=["é", "b", "日本"], t=["ñ", "x", "ß"])
    (ds,) = list(m.init_and_preprocess([df]))
    m.save_selected_samples(ds, None, node_id=1)
    # The file keeps text as bytes: the UTF-8 of the values, ASCII unchanged.
    with h5py.File(m.db_file, "r") as f:
        assert f["/dataset/y/table_1"][()].tolist() == ["ñ".encode(), b"x", "ß".encode()]
        assert f["/dataset/idx/table_1"][()].tolist() == ["é".encode(), b"b", "日本".encode()]
    got = m.get_by_index(["日本", "é"])
    assert got.ind.tolist() == ["é", "日本"] and got.y.tolist() == ["ñ", "ß"]
    nodes = m.get_by_nodes([1])
    assert nodes.ind.tolist() == ["é", "b", "日本"] and nodes.y.tolist() == ["ñ", "x", "ß"]
    # A replacement wider than the stored bytes widens the array.
    m.replace(np.array(["b"]), np.zeros((1, 3)), np.array(["ÿÿÿÿ"]))
    assert m.get_by_index(["b"]).y.tolist() == ["ÿÿÿÿ"]


@pytest.mark.parametrize("values", [
    ["a\x00", "b"],          # fixed-width bytes drop trailing NULs
    ["a", "\ud800"],         # a lone surrogate has no UTF-8 form
])
def test_text_bytes_cannot_hold_is_kept_as_codes(tmp_path, values):
    m = make_manager(tmp_path, properties=())
    (ds,) = m.init_and_preprocess([frame(2).assign(t=["a", "b"])])
    assert not m.data_params_internal.y_mixed_types
    m.save_selected_samples(ds._replace(y=np.array(values, dtype=object)), None, node_id=1)
    assert m.data_params_internal.y_mixed_types
    assert m.get_by_index([0, 1]).y.tolist() == values
