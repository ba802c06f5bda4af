"""Column labels of every kind users bring through the SQLite store: a tree
service built, fitted, saved and loaded over it gives the models, coresets
and stored rows (under the labels given) that it gives over the HDF5 store;
and the HDF5 store, whose index tables hold text column names only, takes
the index labels the store keeping rows in memory takes."""

import sqlite3

import numpy as np
import pandas as pd
import pytest

from nimbrel.data.hdf5 import DataManagerHDF5
from nimbrel.data.manager import DataManagerMemory
from nimbrel.data.sql import DataManagerSqlite
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

N = 360
# Rows per leaf: several leaves, whose merges read stored rows back.
CHUNK = 90
LONG = "n" * 5000
HOSTILE = 'a"); DROP TABLE "dataset"; --'

# id: (feature labels, target label, index label or None)
LABELS = {
    "int": ([1, "b"], "t", None),
    "numpy-int64": ([np.int64(1), "b"], "t", None),
    "float": ([1.5, "b"], "t", None),
    "numeric-text": (["1", "b"], "t", None),
    "int-beside-its-text": ([1, "1"], "t", None),
    "spaces": (["a b", " c "], "t", None),
    "quotes": (["it's", 'say "hi"', HOSTILE], "t", None),
    "brackets": (["[x]", "(y)"], "t", None),
    "sql-keywords": (["select", "order"], "from", None),
    "unicode": (["größe", "名前"], "t", None),
    "empty": (["", "b"], "t", None),
    "long": ([LONG, "b"], "t", None),
    "letter-case": (["B", "b"], "t", None),
    "named-as-stored-target": (["y", "b"], "t", None),
    "target-int": (["a", "b"], 7, None),
    "index-int": (["a", "b"], "t", 9),
}


def _frame(features, target, index):
    rng = np.random.default_rng(3)
    first = rng.normal(size=N)
    df = pd.DataFrame({features[0]: first, features[1]: rng.integers(0, 5, size=N)})
    for name in features[2:]:
        df[name] = rng.normal(size=N)
    df[target] = (first + rng.normal(scale=0.5, size=N) > 0).astype(np.int64)
    if index is not None:
        df[index] = 5 + 3 * np.arange(N)
    return df


def _service(manager_cls, tmp_path, target, index):
    params = {"target": {"name": target}, "save_orig": True}
    if index is not None:
        params["index"] = {"name": index}
    return CoresetTreeServiceLG(data_params=params, chunk_size=CHUNK, data_manager=manager_cls(),
                                working_directory=tmp_path, coreset_params={"random_state": 5})


def _outcome(manager_cls, tmp_path, features, target, index):
    """What a service over the manager gives: predictions, the coreset, its
    stored rows (as a dataset and a frame), its original rows, and all of
    that again from the service saved and loaded."""
    df = _frame(features, target, index)
    service = _service(manager_cls, tmp_path / "work", target, index)
    service.build_from_df(df, verbose=0)
    service.fit()
    rows = df[features]

    def seen(s):
        coreset = s.get_coreset()
        ind = np.asarray(coreset["ind"])
        m = s.data_manager
        return {"predict": s.predict(rows), "coreset": coreset, "stored": m.get_by_index(ind),
                "frame": m.get_by_index(ind, as_df=True),
                "orig": m.get_orig_by_index(ind, with_index=True)}

    before = seen(service)
    saved = service.save(tmp_path / "saves")
    loaded = CoresetTreeServiceLG.load(saved, working_directory=tmp_path / "loaded")
    after = seen(loaded)
    after["service"] = loaded  # its manager's file lives as long as it does
    return df, before, after


def _labels(frame):
    # A label as given: 1 is not "1" (a loaded service has the numbers of
    # its saved schema, whatever type they had).
    return [(isinstance(c, str), c) for c in frame.columns]


def _assert_same(got, want):
    np.testing.assert_array_equal(got["predict"], want["predict"])
    for key in ("ind", "X", "y", "w"):
        np.testing.assert_array_equal(got["coreset"][key], want["coreset"][key])
    for key in ("ind", "X", "y"):
        np.testing.assert_array_equal(getattr(got["stored"], key), getattr(want["stored"], key))
    frame, want_frame = got["frame"], want["frame"]
    assert _labels(frame) == _labels(want_frame)
    assert _labels(got["orig"]) == _labels(want["orig"])
    # Stored features come back in the type the store keeps them in (HDF5
    # holds them as floats), with the same values.
    pd.testing.assert_frame_equal(frame, want_frame, check_dtype=False, check_column_type=False)
    pd.testing.assert_frame_equal(got["orig"], want["orig"], check_column_type=False)


@pytest.mark.parametrize("features, target, index", LABELS.values(), ids=LABELS.keys())
def test_sqlite_keeps_column_labels_as_hdf5_does(tmp_path, features, target, index):
    df, want, want_loaded = _outcome(DataManagerHDF5, tmp_path / "ref", features, target, index)
    got, got_loaded = _outcome(DataManagerSqlite, tmp_path / "sqlite", features, target, index)[1:]
    _assert_same(got, want)
    _assert_same(got_loaded, want_loaded)
    _assert_same(got_loaded, got)

    # The original rows are the rows given, under their labels.
    orig = got["orig"]
    key = index if index is not None else "index_column"
    ind = orig[key].to_numpy()
    positions = ind if index is None else (ind - 5) // 3
    want_rows = df.iloc[positions][[*features, target]].reset_index(drop=True)
    pd.testing.assert_frame_equal(orig[[*features, target]], want_rows, check_column_type=False)
    if "y" in features:
        # The feature "y" keeps its own values beside the target's.
        np.testing.assert_array_equal(got["frame"].iloc[:, 0], df.iloc[positions]["y"])


def _sql_columns(path, table):
    with sqlite3.connect(path) as conn:
        return [row[1] for row in conn.execute(f'PRAGMA table_info("{table}")')]


@pytest.mark.parametrize("features, stored", [
    # Text SQLite holds as a column of its own is the column's name, as
    # tables have always been written (saved files stay readable).
    (["it's", HOSTILE, "select"], ["it's", HOSTILE, "select"]),
    # Other labels take their text, made unique.
    ([1, "1"], ["1_1", "1"]),
    (["B", "b"], ["B", "b_1"]),
    (["", 1.5], ["_", "1.5"]),
    # The target's column is "y" whatever the features are named.
    (["y", "b"], ["y_1", "b"]),
], ids=["text", "int-beside-its-text", "letter-case", "empty-and-float", "named-as-stored-target"])
def test_sql_names_of_the_tables(tmp_path, features, stored):
    service = _service(DataManagerSqlite, tmp_path, "t", None)
    service.build_from_df(_frame(features, "t", None), verbose=0)
    service.data_manager.commit()
    db = service.data_manager.db_file
    assert _sql_columns(db, "dataset") == ["index_column", *stored, "y"]
    orig = features if features == ["y", "b"] else stored
    assert _sql_columns(db, "orig_data") == [*orig, "t", "index_column"]


def _changed(manager, ind, node_id):
    """Stored rows of `ind` after some are removed, some replaced, and a node
    taken out (the index tables rewritten without its rows)."""
    manager.remove(ind[:3])
    removed = manager.get_by_index(ind, as_df=True)
    stored = manager.get_by_index(ind[3:6])
    manager.replace(stored.ind, stored.X + 1, 1 - stored.y)
    replaced = manager.get_by_index(ind, as_df=True)
    manager.remove_nodes([node_id])
    return removed, replaced, manager.get_by_index(ind, as_df=True)


@pytest.mark.parametrize("features, index", [
    (["a", "b"], 9),
    (["a", "b"], np.int64(9)),
    (["a", "b"], 9.5),
    # A feature named by the index label's text is another column.
    (["9", "b"], 9),
], ids=["int", "numpy-int64", "float", "int-beside-its-text"])
def test_hdf5_keeps_index_labels_as_memory_does(tmp_path, features, index):
    df, want, want_loaded = _outcome(DataManagerMemory, tmp_path / "memory", features, "t", index)
    got, got_loaded = _outcome(DataManagerHDF5, tmp_path / "hdf5", features, "t", index)[1:]
    _assert_same(got, want)
    _assert_same(got_loaded, want_loaded)
    # The label given, and the rows given under it.
    assert got["frame"].index.name == index
    assert list(got_loaded["orig"].columns) == [*features, "t", index]
    ind = got_loaded["orig"][index].to_numpy()
    want_rows = df.iloc[(ind - 5) // 3][[*features, "t"]].reset_index(drop=True)
    pd.testing.assert_frame_equal(got_loaded["orig"][[*features, "t"]], want_rows,
                                  check_column_type=False)

    # Rows removed, replaced, and a whole node taken out (one the HDF5 file
    # holds) change both stores alike.
    h5 = got_loaded["service"].data_manager
    h5._read_index_cache()
    node = next(iter(h5.mapping_cache)).removeprefix("table_")
    ind = np.sort(ind)
    after = _changed(h5, ind, node)
    for got_rows, want_rows in zip(after, _changed(want_loaded["service"].data_manager, ind, node)):
        pd.testing.assert_frame_equal(got_rows, want_rows, check_dtype=False)
    assert len(after[-1]) < len(after[1]) < len(ind)


@pytest.mark.parametrize("index, stored", [
    # Text is the column's name, as the index tables have always been written
    # (saved files stay readable); other labels take their text.
    ("key", "key"), (9, "9"), (np.int64(9), "9"), (9.5, "9.5"),
], ids=["text", "int", "numpy-int64", "float"])
def test_hdf5_names_of_the_index_tables(tmp_path, index, stored):
    service = _service(DataManagerHDF5, tmp_path, "t", index)
    service.build_from_df(_frame(["a", "b"], "t", index), verbose=0)
    m = service.data_manager
    with pd.HDFStore(m.db_file, "r") as store:
        assert list(store.select(m.indices_table_path).columns) == [stored, "table_idx", "idx"]
