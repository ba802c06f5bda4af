"""The data-manager base, its records and the in-memory manager."""

import json
import os
import re
import sys
import threading
import types

import h5py
import numpy as np
import pandas as pd
import pytest
import tables

from nimbrel.data.common import DataParams, Dataset, DMSchemaHDF5, TargetField, concat_arrays
from nimbrel.data.data_auto_processor import preprocess_data_ohe
from nimbrel.data.hdf5 import DataManagerHDF5
from nimbrel.data.helpers import arr_to_chunks
from nimbrel.data.manager import (
    _REPEATS_LOOKED_AT,
    DataManagerBase,
    DataManagerMemory,
    DefaultDataManager,
    _text_as_object,
    refuse_unencodable_text,
)
from nimbrel.data.sql import DataManagerSqlite
from nimbrel.data.utils import (
    deserialize_function,
    get_working_directory,
    resolve_manager_cls,
    serialize_function,
)


def test_dataset_fields_by_position():
    ds = Dataset(1, 2, 3, 4, 5, 6, 7, 8)
    assert (ds.ind, ds.X, ds.y, ds.sample_weight, ds.props, ds.orig, ds.orig_target, ds.seq) == \
        (1, 2, 3, 4, 5, 6, 7, 8)
    assert Dataset(X=1).ind is None


def test_concat_arrays_keeps_array_cells_and_none_fields():
    cells = np.empty((1, 1), dtype=object)
    cells[0, 0] = np.array([1, 2], dtype=np.int32)
    a = Dataset(ind=np.array([1]), X=cells, y=None)
    other = np.empty((1, 1), dtype=object)
    other[0, 0] = np.array([3], dtype=np.int32)
    b = Dataset(ind=np.array([2]), X=other)
    out = Dataset(*concat_arrays([a, b]))
    assert out.ind.tolist() == [1, 2] and out.y is None
    assert out.X.shape == (2, 1) and out.X[0, 0].tolist() == [1, 2]
    with pytest.raises(ValueError):
        concat_arrays([a, Dataset(ind=np.array([3]), X=cells, y=np.array([1]))])


@pytest.mark.parametrize("size", [0, -1])
def test_arr_to_chunks_refuses_non_positive_sizes(size):
    with pytest.raises(ValueError):
        arr_to_chunks(np.arange(3), size)


def test_arr_to_chunks_consecutive():
    chunks = arr_to_chunks(np.arange(7), 3)
    assert [p.tolist() for p in chunks] == [[0, 1, 2], [3, 4, 5], [6]]


def floor(x):
    """A granularity of this (the program's own) module."""
    return np.floor(x)


class _Granularity:
    def weekly(self, x):
        return x

    @staticmethod
    def daily(x):
        return x


def test_function_references_round_trip_without_running_code():
    ref = serialize_function(floor)
    assert json.loads(json.dumps(ref)) == ref
    assert deserialize_function(ref) is floor
    with pytest.raises(ValueError):
        serialize_function(lambda x: x)


@pytest.mark.parametrize("ref, message", [
    # a module nobody imported: importing it would run code the file chose
    ({"module": "nimbrel_never_imported_xyz", "qualname": "f"}, "import module"),
    ({"module": "builtins", "qualname": "<lambda>"}, "Not a stored"),
    ({"module": "builtins", "qualname": "print", "extra": 1}, "Not a stored"),
    ("__import__('os').system('true')", "Not a stored"),
    # builtins, the standard library and installed packages other than nimbrel
    ({"module": "builtins", "qualname": "eval"}, "standard library"),
    ({"module": "builtins", "qualname": "exec"}, "standard library"),
    ({"module": "os", "qualname": "system"}, "standard library"),
    ({"module": "subprocess", "qualname": "Popen"}, "standard library"),
    ({"module": "shutil", "qualname": "rmtree"}, "standard library"),
    ({"module": "os.path", "qualname": "join"}, "standard library"),
    ({"module": "numpy", "qualname": "floor"}, "installed package"),
    ({"module": "pandas", "qualname": "read_pickle"}, "installed package"),
    # of the program's own module, but no plain top-level function
    ({"module": __name__, "qualname": "_Granularity"}, "not a plain Python function"),
    ({"module": __name__, "qualname": "_Granularity.weekly"}, "top level"),
    ({"module": __name__, "qualname": "_Granularity.daily"}, "top level"),
    ({"module": __name__, "qualname": "np"}, "not a plain Python function"),
    ({"module": __name__, "qualname": "serialize_function"}, "not a plain Python function"),
    # nimbrel's own compiled functions are no plain Python functions either
    ({"module": "nimbrel.data.hdf5", "qualname": "_get_table_name_by_node_id"},
     "not a plain Python function"),
], ids=lambda v: v if isinstance(v, str) else v.get("qualname") if isinstance(v, dict) else None)
def test_function_references_refused(ref, message):
    with pytest.raises(ValueError, match=message):
        deserialize_function(ref)


def test_function_reference_to_nimbrel_itself():
    ref = {"module": "nimbrel.data.utils", "qualname": "get_working_directory"}
    assert deserialize_function(ref) is get_working_directory


def test_function_reference_to_an_imported_user_module(monkeypatch):
    mod = types.ModuleType("user_granularity_mod")

    def weekly(x):
        return x

    weekly.__module__ = mod.__name__
    weekly.__qualname__ = "weekly"
    mod.weekly = weekly
    monkeypatch.setitem(sys.modules, mod.__name__, mod)
    assert deserialize_function(serialize_function(weekly)) is weekly


def test_resolve_manager_cls():
    assert resolve_manager_cls("DataManagerMemory") is DataManagerMemory
    assert resolve_manager_cls("DefaultDataManager") is DefaultDataManager
    assert resolve_manager_cls("pickle") is None


def _frame(n=6):
    return pd.DataFrame({
        "a": np.arange(n, dtype=float),
        "b": np.arange(n) * 10,
        "label": [1, "x", 2.5, "x", 1, 7][:n],
    })


def test_memory_manager_round_trip_with_mixed_target(tmp_path):
    m = DataManagerMemory(working_directory=tmp_path, data_params=DataParams(target={"name": "label"}))
    (ds,) = list(m.init_and_preprocess([_frame()]))
    assert m.data_params_internal.y_mixed_types
    assert m.features_cols == ["a", "b"]
    m.save_selected_samples(ds, np.array([0, 1, 2, 3]), node_id=1)
    m.save_selected_samples(ds, np.array([4, 5]), node_id=2)
    m.remove([1])
    got = m.get_by_index([5, 3, 0, 1, 3])
    assert got.ind.tolist() == [0, 3, 5]
    assert got.y.tolist() == [1, "x", 7]
    assert got.X[:, 1].tolist() == [0, 30, 50]

    saved = m.save(tmp_path / "save")
    saved = json.loads(json.dumps(saved))
    loaded = DataManagerMemory.load(DataManagerMemory.schema_cls(**saved),
                                    working_directory=tmp_path / "w", load_dir=tmp_path / "save")
    again = loaded.get_by_index([0, 1, 2, 3, 4, 5])
    assert again.ind.tolist() == [0, 2, 3, 4, 5]
    assert again.y.tolist() == [1, 2.5, "x", 1, 7]
    np.testing.assert_array_equal(again.X, _frame().to_numpy()[[0, 2, 3, 4, 5], :2].astype(float))


def test_base_places_its_file_in_the_working_directory(tmp_path):
    class M(DataManagerMemory):
        schema_cls = DMSchemaHDF5

    m = M(working_directory=tmp_path / "a")
    assert m.schema.db_file.startswith(str(tmp_path / "a")) and m.schema.db_file.endswith(".h5")
    m.set_working_directory(tmp_path / "b")
    assert m.schema.db_file.startswith(str(tmp_path / "b"))


def test_clear_buffer_swallows_missing_hook_only(tmp_path):
    m = DataManagerBase(working_directory=tmp_path)
    assert m.clear_buffer() is None
    with pytest.raises(NotImplementedError):
        m.get_by_index([1])


# ---------------------------------------------------------------------------
# Global preprocessing: categorical and missing values
# ---------------------------------------------------------------------------

def _managers():
    return [DataManagerMemory, DataManagerHDF5]


# Columns: numeric with a gap, text categories with a gap, no value at all,
# booleans with a gap; a text target with a gap.
# Text with None gaps in object columns (pandas 3 would make them its own
# string type, with NaN gaps).
FIRST = pd.DataFrame({
    "num": [1.0, np.nan, 3.0, 5.0],
    "cat": pd.Series(["b", "a", None, "b"], dtype=object),
    "empty": [np.nan] * 4,
    "flag": [True, False, None, True],
    "t": pd.Series(["x", "y", None, "x"], dtype=object),
})
# A category the first data did not have, and values where "empty" had none.
LATER = pd.DataFrame({"num": [7.0, 8.0], "cat": ["c", "a"], "empty": [1.0, np.nan],
                      "flag": [False, False], "t": ["y", "x"]})
FIRST_CODES = [[1.0, 1.0, np.nan, 1.0], [np.nan, 0.0, np.nan, 0.0],
               [3.0, np.nan, np.nan, np.nan], [5.0, 1.0, np.nan, 1.0]]
LATER_CODES = [[7.0, 2.0, 1.0, 0.0], [8.0, 0.0, np.nan, 0.0]]


def _check_state(m):
    dpi = m.data_params_internal
    assert m.features_cols == ["num", "cat", "empty", "flag"]
    assert dpi.categorical_features_ == [1] and dpi.categories_ == [["a", "b", "c"]]
    assert dpi.bool_features_ == [3] and dpi.y_mixed_types
    pp = dpi.preprocessing
    # Fill values: the mean, the most frequent category's code, the most frequent flag.
    assert pp.missing_values_params == {"features": {0: 3.0, 1: 1, 3: 1.0}, "removed_features": [2]}
    # Only the categories of the first data are one-hot columns: "c" encodes as zeros.
    assert pp.ohe_used_categories == {1: [0, 1]} and pp.ohe_cat_features_idxs == [1]
    assert m.n_features_expected == 4 - 1 - 1 + 2


@pytest.mark.parametrize("cls", _managers(), ids=lambda c: c.__name__)
def test_categories_and_gaps_round_trip(tmp_path, cls):
    m = cls(working_directory=tmp_path / "w", data_params=DataParams(target={"name": "t"}))
    m.schema.save_orig = True
    # "empty" holds a value in the later rows alone: left out, and said to be.
    with pytest.warns(UserWarning, match="^Feature 'empty' holds values in later rows"):
        first, later = m.init_and_preprocess([FIRST, LATER])
    np.testing.assert_array_equal(first.X, FIRST_CODES)
    np.testing.assert_array_equal(later.X, LATER_CODES)
    assert first.X.dtype == np.float64
    _check_state(m)
    pp = m.data_params_internal.preprocessing
    mv = pp.missing_values_params
    encoded = preprocess_data_ohe(later.X, ohe_used_categories=pp.ohe_used_categories,
                                  te_used_categories={}, missing_values=mv["features"],
                                  removed_columns=mv["removed_features"])
    assert encoded.to_numpy().tolist() == [[7.0, 0.0, 0.0, 0.0], [8.0, 0.0, 1.0, 0.0]]

    m.save_selected_samples(first, None, node_id=1)
    m.save_selected_samples(later, None, node_id=2)
    if cls is not DataManagerMemory:
        # The file holds the coded rows as plain floats and the target as codes.
        with h5py.File(m.db_file, "r") as f:
            assert f["/dataset/X/table_2"].dtype == np.float64
            np.testing.assert_array_equal(f["/dataset/X/table_2"][()], LATER_CODES)
            assert f["/dataset/y/table_1"].dtype == np.int64
    (tmp_path / "save").mkdir()
    saved = json.loads(json.dumps(m.save(tmp_path / "save")))
    loaded = cls.load(cls.schema_cls(**saved), working_directory=tmp_path / "n",
                      load_dir=tmp_path / "save")
    _check_state(loaded)
    got = loaded.get_by_index(np.arange(6))
    np.testing.assert_array_equal(got.X, FIRST_CODES + LATER_CODES)
    assert got.y.tolist() == ["x", "y", None, "x", "y", "x"]
    orig = loaded.get_orig_by_index(np.arange(6))
    want = pd.concat([FIRST, LATER], ignore_index=True)
    if cls is not DataManagerMemory and int(pd.__version__.split(".")[0]) >= 3:
        # pandas 3 reads the stored text as its own string type, which keeps
        # no None: the gap comes back as NaN (in an object column all the same).
        for name in ("cat", "t"):
            want[name] = want[name].astype(object).where(want[name].notna(), np.nan)
            assert orig[name].dtype == object
    pd.testing.assert_frame_equal(orig, want, check_dtype=False)
    assert orig["num"].dtype == np.float64
    frame = loaded.dataset_to_df(got.ind, got.X, got.y)
    assert frame.columns.tolist() == ["index_column", "num", "cat", "empty", "flag", "y"]
    # A loaded manager keeps its codes: more data is coded as before, nothing is relearnt.
    with pytest.warns(UserWarning, match="^Feature 'empty' holds values in later rows"):
        (again,) = loaded.init_and_preprocess([LATER.assign(cat=["d", "c"])])
    np.testing.assert_array_equal(again.X[:, 1], [3.0, 2.0])
    assert loaded.data_params_internal.categories_ == [["a", "b", "c", "d"]]
    assert loaded.data_params_internal.preprocessing == pp


# Text categories of the first data and of later data (unseen ones, repeats,
# gaps): codes are positions among the first data's categories sorted, the
# unseen ones appended sorted; a gap has no code.
TEXT_FIRST = ["b", None, "a", "c", "a", "b", "c", None]
TEXT_LATER = ["e", "a", None, "d", "e", "c"]


def _text_column(values, kind):
    if kind == "object_none_gaps":
        return pd.Series(values, dtype=object)
    if kind == "object_nan_gaps":
        return pd.Series([np.nan if v is None else v for v in values], dtype=object)
    if kind == "numpy_str":
        return pd.Series([v if v is None else np.str_(v) for v in values], dtype=object)
    return pd.Series(values, dtype=kind)


@pytest.mark.parametrize("kind", ["object_none_gaps", "object_nan_gaps", "numpy_str", "str",
                                  "category"])
def test_text_category_codes_are_positions_among_the_categories(tmp_path, kind):
    m = DataManagerMemory(working_directory=tmp_path, data_params=DataParams(target={"name": "y"}))
    frames = [pd.DataFrame({"x": np.arange(len(values), dtype=float),
                            "c": _text_column(values, kind), "y": np.arange(len(values)) % 2})
              for values in (TEXT_FIRST, TEXT_LATER)]
    first, later = m.init_and_preprocess(frames)
    categories = sorted({"a", "b", "c"}) + sorted({"d", "e"})
    assert m.data_params_internal.categories_ == [categories]
    assert all(type(c) is str for c in m.data_params_internal.categories_[0])
    for ds, values in ((first, TEXT_FIRST), (later, TEXT_LATER)):
        expected = [np.nan if v is None else categories.index(v) for v in values]
        np.testing.assert_array_equal(ds.X[:, 1], expected)
    # The most frequent category of the first data fills its gaps ("a", "b"
    # and "c" twice each: the first of them).
    assert m.data_params_internal.preprocessing.missing_values_params["features"][1] == 0


@pytest.mark.parametrize("cls", _managers(), ids=lambda c: c.__name__)
@pytest.mark.parametrize("times", [
    pd.to_datetime(["2020-01-02 00:00:00", "2020-01-01 00:00:00", None,
                    "2020-01-02 00:00:00.000000001"], format="ISO8601"),
    pd.to_datetime(["2020-01-02", "2020-01-01", None, "2020-01-03"]).tz_localize("Europe/Paris"),
    pd.to_timedelta(["1D", "2h", None, "1D"]),
], ids=["naive", "zoned", "spans"])
def test_time_categories_round_trip(tmp_path, cls, times):
    # Times are categories where declared so (and in saves made before a
    # column of times was one number).
    m = cls(working_directory=tmp_path / "w",
            data_params={"features": ["num", {"name": "when", "dtype": "str"}]})
    first = pd.DataFrame({"num": [1.0, 2.0, 3.0, 4.0], "when": times})
    later = pd.DataFrame({"num": [5.0, 6.0], "when": times[[3, 0]]})
    (ds,) = m.init_and_preprocess([first])
    # Codes in sorted order of the times; a gap is a gap.
    order = {v: i for i, v in enumerate(sorted(set(times.dropna())))}
    assert ds.X[:, 1].tolist()[:2] == [order[times[0]], order[times[1]]] and np.isnan(ds.X[2, 1])
    m.save_selected_samples(ds, None, node_id=1)
    (tmp_path / "save").mkdir()
    saved = json.loads(json.dumps(m.save(tmp_path / "save")))
    loaded = cls.load(cls.schema_cls(**saved), working_directory=tmp_path / "n", load_dir=tmp_path / "save")
    assert loaded.data_params_internal.categories_ == m.data_params_internal.categories_
    assert loaded.data_params_internal.preprocessing == m.data_params_internal.preprocessing
    np.testing.assert_array_equal(loaded.get_by_index(np.arange(4)).X, ds.X)
    (before,) = m.preprocess([later])
    (after,) = loaded.preprocess([later])
    np.testing.assert_array_equal(after.X, before.X)


def _storing_managers():
    """Managers that store the target in a type fixed by the first data."""
    return [DataManagerHDF5, DataManagerSqlite]


def _typed(values):
    # NaN as text, so that two gaps compare equal; each value with its type.
    return [(type(v).__name__, "nan" if isinstance(v, float) and np.isnan(v) else v) for v in values]


@pytest.mark.parametrize("cls", _storing_managers(), ids=lambda c: c.__name__)
@pytest.mark.parametrize("first, later, coded, expected", [
    (["x"], [None], True, ["x", None]),          # a gap in text
    (["x"], [np.nan], True, ["x", np.nan]),
    (["x"], [3], True, ["x", 3]),                # a number after text
    # Numbers after numbers of a type that cannot hold them: the type that
    # holds them all, as a frame of all the rows holds them.
    ([1], [2.5], False, [1.0, 2.5]),             # a fraction after integers
    ([1], [None], False, [1.0, np.nan]),         # a gap after integers
    ([1], np.array([2.0]), False, [1.0, 2.0]),   # whole floats after integers
    (np.array([1], dtype=np.int8), [1001], False, [1, 1001]),
    ([1], [2 ** 60], False, [1, 2 ** 60]),
    ([1], [float(2 ** 60)], False, [1.0, float(2 ** 60)]),
    ([True], [2], True, [True, 2]),
    ([1.0], ["a"], True, [1.0, "a"]),
    ([1.0], [None], False, [1.0, np.nan]),       # floats hold a gap as NaN
    ([1], [2], False, [1, 2]),
    (["x"], ["yy"], False, ["x", "yy"]),
    ([True], [False], False, [True, False]),
])
def test_later_targets_are_stored_exactly(tmp_path, cls, first, later, coded, expected):
    m = cls(working_directory=tmp_path / "w", data_params=DataParams(target={"name": "t"}))
    frames = [pd.DataFrame({"f": [1.0], "t": first}), pd.DataFrame({"f": [2.0], "t": later}),
              pd.DataFrame({"f": [3.0], "t": first})]
    # The first rows go to the buffer, so that it is recoded as well.
    for node, ds in enumerate(m.init_and_preprocess(frames), start=1):
        m.save_selected_samples(ds, None, node_id="buffer" if node == 1 else node, is_buffer=node == 1)
    expected = _typed(expected + expected[:1])
    assert _typed(m.get_by_index([0, 1, 2]).y.tolist()) == expected
    assert m.data_params_internal.y_mixed_types == coded

    (tmp_path / "save").mkdir()
    saved = json.loads(json.dumps(m.save(tmp_path / "save")))
    loaded = cls.load(cls.schema_cls(**saved), working_directory=tmp_path / "n", load_dir=tmp_path / "save")
    assert _typed(loaded.get_by_index([0, 1, 2]).y.tolist()) == expected
    loaded.replace(np.array([0]), np.array([[0.0]]), np.array(later, dtype=object))
    assert _typed(loaded.get_by_index([0]).y.tolist()) == expected[1:2]


@pytest.mark.parametrize("cls", [DataManagerMemory, *_storing_managers()],
                         ids=lambda c: c.__name__)
def test_a_replaced_target_is_kept_whole_where_its_rows_held_whole_numbers(tmp_path, cls):
    """Fractions after whole numbers: the rows stored first keep a fraction
    that replaces their target, not its whole part."""
    m = cls(working_directory=tmp_path / "w", data_params=DataParams(target={"name": "t"}))
    frames = [pd.DataFrame({"f": [1.0], "t": [1]}), pd.DataFrame({"f": [2.0], "t": [2.5]})]
    for node, ds in enumerate(m.init_and_preprocess(frames), start=1):
        m.save_selected_samples(ds, None, node_id=node)
    m.replace(np.array([0]), np.array([[0.0]]), np.array([3.5]))
    assert m.get_by_index([0, 1]).y.tolist() == [3.5, 2.5]
    assert m.get_by_index([0]).y.tolist() == [3.5]


def _fail_second_array(monkeypatch, m):
    real, calls = tables.File.create_array, []

    def create_array(self, *args, **kw):
        calls.append(args)
        if len(calls) == 2:
            raise OSError("disk full")
        return real(self, *args, **kw)

    monkeypatch.setattr(tables.File, "create_array", create_array)


def _fail_every_write(monkeypatch, m):
    def fail(*args, **kw):
        raise OSError("disk full")

    monkeypatch.setattr(m, "_add", fail)


@pytest.mark.parametrize("cls, fail", [
    ("DataManagerHDF5", _fail_second_array),
    ("DataManagerSqlite", _fail_every_write),
])
def test_a_failed_recode_changes_nothing(tmp_path, monkeypatch, cls, fail):
    cls = {c.__name__: c for c in _storing_managers()}[cls]
    m = cls(working_directory=tmp_path / "w", data_params=DataParams(target={"name": "t"}))
    frames = [pd.DataFrame({"f": [1.0], "t": ["x"]}), pd.DataFrame({"f": [2.0], "t": ["y"]}),
              pd.DataFrame({"f": [3.0], "t": [3]})]
    first, second, later = m.init_and_preprocess(frames)
    m.save_selected_samples(first, None, node_id=1)
    m.save_selected_samples(second, None, node_id=2)
    before = (m.data_params_internal.y_categories_, m.data_params.target.dtype)
    with monkeypatch.context() as patch:
        fail(patch, m)
        # A number after text needs every stored target recoded; one write fails.
        with pytest.raises(OSError, match="disk full"):
            m.save_selected_samples(later, None, node_id=3)
    assert m.get_by_index([0, 1]).y.tolist() == ["x", "y"]
    assert not m.data_params_internal.y_mixed_types
    assert (m.data_params_internal.y_categories_, m.data_params.target.dtype) == before
    if cls.__name__ == "DataManagerHDF5":
        with h5py.File(m.db_file, "r") as f:
            assert sorted(f["/dataset"]) == ["X", "idx", "indices", "table_mapping", "y"]
            assert [f["/dataset/y"][n][()].tolist() for n in ("table_1", "table_2")] == [[b"x"], [b"y"]]
    # Once the writes succeed, the same save recodes everything.
    m.save_selected_samples(later, None, node_id=3)
    assert m.get_by_index([0, 1, 2]).y.tolist() == ["x", "y", 3]
    assert m.data_params_internal.y_mixed_types


def _every_manager():
    return [DataManagerMemory, DataManagerHDF5, DataManagerSqlite]


@pytest.mark.parametrize("cls", _every_manager(), ids=lambda c: c.__name__)
def test_a_batch_is_stored_whole_or_not_at_all(tmp_path, cls):
    m = cls(working_directory=tmp_path / "w", data_params=DataParams(target={"name": "t"}))
    frames = [pd.DataFrame({"f": [1.0, 2.0], "t": ["x", "y"]}),
              pd.DataFrame({"f": [3.0, 4.0], "t": [3, "z"]}),
              pd.DataFrame({"f": [5.0, 6.0], "t": ["w", "v"]})]
    first, second, third = m.init_and_preprocess(frames)
    m.save_selected_samples_batch([(first, None, 1, False)])
    # The second node's number after text recodes the stored target where
    # the store types it; the third node cannot be stored (X has a row short).
    broken = third._replace(X=third.X[:1])
    with pytest.raises((ValueError, IndexError)):
        m.save_selected_samples_batch([(second, None, 2, False), (broken, np.array([4]), 3, False)])
    assert m.get_by_index(np.arange(6)).ind.tolist() == [0, 1]
    assert m.get_by_index([0, 1]).y.tolist() == ["x", "y"]
    assert not m.data_params_internal.y_mixed_types
    m.save_selected_samples_batch([(second, None, 2, False), (third, np.array([4]), 3, False)])
    got = m.get_by_index(np.arange(6))
    assert got.ind.tolist() == [0, 1, 2, 3, 4]
    assert got.y.tolist() == ["x", "y", 3, "z", "w"]
    with pytest.raises(ValueError, match="batch item"):
        m.save_selected_samples_batch([(third, None, 4)])


def test_arrays_are_coded_like_frames(tmp_path):
    frames = DataManagerMemory(working_directory=tmp_path)
    (from_frame,) = frames.init_and_preprocess([FIRST.drop(columns="t")])
    arrays = DataManagerMemory(working_directory=tmp_path)
    X = FIRST.drop(columns="t").to_numpy(dtype=object)
    arrays.init_from_dataset(None, X, None)
    ds = arrays.preprocess_dataset(Dataset(X=X))
    np.testing.assert_array_equal(ds.X, from_frame.X)
    assert arrays.data_params_internal.preprocessing == frames.data_params_internal.preprocessing
    assert arrays.features_cols == ["f0", "f1", "f2", "f3"]


@pytest.mark.parametrize("dtypes", [["f8", "f8", "f8"], ["i4", "i4", "i4"], ["f4", "f4", "f4"],
                                    ["i8", "f4", "f8"]], ids=["float64", "int32", "float32", "mixed"])
def test_numeric_features_are_taken_as_the_frame_gives_them(tmp_path, dtypes):
    """Stored rows hold the feature columns in the manager's order, as one
    matrix of the type the frame gives them, whatever order the frame has."""
    rng = np.random.default_rng(0)
    first = pd.DataFrame({f"f{i}": (rng.normal(size=6) * 10).astype(t) for i, t in enumerate(dtypes)})
    first.insert(1, "t", np.arange(6))
    later = first[["f2", "t", "f0", "f1"]].iloc[::-1]
    m = DataManagerMemory(working_directory=tmp_path, data_params=DataParams(target={"name": "t"}))
    for ds, frame in zip(m.init_and_preprocess([first, later]), [first, later]):
        expected = frame[["f0", "f1", "f2"]].to_numpy()
        assert ds.X.dtype == expected.dtype
        np.testing.assert_array_equal(ds.X, expected)


@pytest.mark.parametrize("values, declared, kind", [
    ([1, 2, None], None, "numeric"),                 # numbers with a gap in an object column
    (["1", "2", None], None, "categorical"),         # text that looks like numbers stays text
    ([1, 2, 3], "object", "categorical"),            # declared as text
    ([True, None, False], None, "bool"),
    ([None, None, None], None, "categorical"),       # nothing yet: later values may be text
    (pd.Categorical(["u", "v", "u"]), None, "categorical"),
    (np.array([1, 2, 3], dtype=np.int32), None, "numeric"),
])
def test_feature_kinds(tmp_path, values, declared, kind):
    features = None if declared is None else [{"name": "c", "dtype": declared}]
    m = DataManagerMemory(working_directory=tmp_path, data_params=DataParams(features=features))
    (ds,) = m.init_and_preprocess([pd.DataFrame({"c": pd.Series(values, dtype=None)})])
    dpi = m.data_params_internal
    found = "categorical" if dpi.categorical_features_ else "bool" if dpi.bool_features_ else "numeric"
    assert found == kind
    assert ds.X.dtype.kind in "iuf"


def test_other_encodings_fall_back_to_one_hot(tmp_path):
    m = DataManagerMemory(working_directory=tmp_path, data_params=DataParams(cat_encoding_method="TE"))
    with pytest.warns(UserWarning, match="one-hot"):
        list(m.init_and_preprocess([FIRST.drop(columns="t")]))
    assert m.data_params_internal.preprocessing.te_used_categories == {}


def test_numbers_expected_where_the_first_data_had_numbers(tmp_path):
    m = DataManagerMemory(working_directory=tmp_path)
    stream = m.init_and_preprocess([pd.DataFrame({"a": [1.0]}), pd.DataFrame({"a": ["x"]})])
    next(stream)
    with pytest.raises(ValueError, match="'a'"):
        next(stream)


# ---------------------------------------------------------------------------
# Sequence values
# ---------------------------------------------------------------------------

SEQ_FRAME = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0],
                          "when": ["2024-01-31", "2024-02-01", "2024-02-29", "2024-03-02"],
                          "n": [1.5, 1.7, 2.2, 3.9],
                          "k": ["u", "u", "v", "v"]})


@pytest.mark.parametrize("seq_column, chunk_by, expected", [
    ({"name": "when", "datetime_format": "%Y-%m-%d", "granularity": "M"}, "seq_column",
     pd.to_datetime(["2024-01-01", "2024-02-01", "2024-02-01", "2024-03-01"]).to_numpy()),
    ({"name": "n", "granularity": np.floor}, None, [1.0, 1.0, 2.0, 3.0]),
    ({"name": "n", "granularity": serialize_function(floor)}, None, [1.0, 1.0, 2.0, 3.0]),
    ({"name": "n"}, None, [1.5, 1.7, 2.2, 3.9]),
    (None, "k", ["u", "u", "v", "v"]),
    (None, ["k", "n"], [("u", 1.5), ("u", 1.7), ("v", 2.2), ("v", 3.9)]),
    (None, lambda df: df["a"] > 2, [False, False, True, True]),
])
def test_sequence_values(tmp_path, seq_column, chunk_by, expected):
    m = DataManagerMemory(working_directory=tmp_path, data_params=DataParams(seq_column=seq_column))
    (ds,) = m.init_and_preprocess([SEQ_FRAME[["a", "n", "k", "when"]] if seq_column is None
                                   else SEQ_FRAME[["a", seq_column["name"]]]], chunk_by=chunk_by)
    assert list(ds.seq) == list(expected)
    if seq_column is not None:
        assert m.features_cols == ["a"]


def test_sequence_of_every_build(tmp_path):
    m = DataManagerMemory(working_directory=tmp_path)
    m.data_params_internal.seq_every_build = 7
    (ds,) = m.init_and_preprocess([SEQ_FRAME[["a"]]], chunk_by="every_build")
    assert ds.seq.tolist() == [7] * 4


def test_granularity_function_is_saved_by_reference(tmp_path):
    m = DataManagerMemory(working_directory=tmp_path,
                          data_params=DataParams(seq_column={"name": "n", "granularity": floor}))
    (ds,) = m.init_and_preprocess([SEQ_FRAME[["a", "n"]]])
    m.save_selected_samples(ds, None, node_id=1)
    saved = json.loads(json.dumps(m.save(tmp_path / "save")))
    ref = serialize_function(floor)
    assert saved["data_params"]["seq_column"]["granularity"] == ref
    assert saved["data_params_internal"]["seq_granularity_"] == ref
    assert saved["data_params_internal"]["seq_granularity_serialized_"] == ref
    loaded = DataManagerMemory.load(DataManagerMemory.schema_cls(**saved), working_directory=tmp_path,
                                    load_dir=tmp_path / "save")
    (again,) = loaded.init_and_preprocess([SEQ_FRAME[["a", "n"]]])
    assert again.seq.tolist() == [1.0, 1.0, 2.0, 3.0]
    assert loaded.data_params.seq_column["granularity"] is floor
    # A reference to a module nobody imported is refused, not imported.
    loaded.data_params.seq_column = {"name": "n", "granularity": {"module": "nimbrel_never_imported_xyz",
                                                                  "qualname": "f"}}
    with pytest.raises(ValueError, match="import module"):
        list(loaded.init_and_preprocess([SEQ_FRAME[["a", "n"]]]))
    # A sequence column given without granularity still saves.
    loaded.data_params.seq_column = {"name": "n"}
    assert loaded.save(tmp_path / "save2")["data_params"]["seq_column"]["granularity"] is None


@pytest.mark.parametrize("granularity", [np.floor, len, _Granularity.daily])
def test_granularity_a_load_would_refuse_is_refused_by_the_save(tmp_path, granularity):
    m = DataManagerMemory(working_directory=tmp_path,
                          data_params=DataParams(seq_column={"name": "n", "granularity": granularity}))
    with pytest.raises(ValueError):
        m.save(tmp_path / "save")


# ---------------------------------------------------------------------------
# Used categories in the user's terms
# ---------------------------------------------------------------------------

@pytest.fixture
def coded(tmp_path):
    m = DataManagerMemory(working_directory=tmp_path)
    list(m.init_and_preprocess([pd.DataFrame({"x": [1.0, 2.0, 3.0], "c": ["q", "p", "r"],
                                              "d": [10, 20, 10], "e": ["k", "j", None]})]))
    return m


@pytest.mark.parametrize("used, idxs, kw, expected", [
    ({1: [0, 2], 3: [1]}, [1, 3], {}, {"order": {1: ["p", "r"], 3: ["k"]}}),
    # positions as JSON leaves them, codes as floats rows hold
    ({"3": [1.0, 0.0], "1": [1.0]}, [1, 3], {}, {"order": {1: ["q"], 3: ["k", "j"]}}),
    ({1: [2.0, 0.0]}, [1], {"keep_encoded": True}, {"order": {1: [2, 0]}}),
    ([[0], [0, 1]], [1, 3], {}, {"order": {1: ["p"], 3: ["j", "k"]}}),
    ({1: [0, 1]}, [1], {"include_mapping": True},
     {"order": {1: ["p", "q"]}, "mapping": {1: {"p": 0, "q": 1}}}),
    # a feature that is not coded keeps its values, made plain
    ({2: [np.int64(10), np.int64(20)]}, [2], {}, {"order": {2: [10, 20]}}),
    ({}, [1], {}, {"order": {}}),
    (None, None, {}, {"order": {}}),
])
def test_expand_encoded_used_categories(coded, used, idxs, kw, expected):
    out = coded.expand_encoded_used_categories(used, idxs, **kw)
    assert out == expected
    assert all(type(v) in (str, int, float) for cats in out["order"].values() for v in cats)


@pytest.mark.parametrize("times, expected", [
    (pd.to_datetime(["2020-01-02 00:00", "2020-01-01 12:30", None]),
     ["2020-01-01T12:30:00", "2020-01-02T00:00:00"]),
    (pd.to_datetime(["2020-01-02", "2020-01-01"]).tz_localize("Europe/Paris"),
     ["2020-01-01T00:00:00+01:00", "2020-01-02T00:00:00+01:00"]),
    (pd.to_timedelta(["1D", "2h"]), ["P0DT2H0M0S", "P1DT0H0M0S"]),
], ids=["naive", "zoned", "spans"])
def test_expand_gives_times_as_iso_text(tmp_path, times, expected):
    # Times are categories where declared so (and in saves made before a
    # column of times was one number).
    m = DataManagerMemory(working_directory=tmp_path,
                          data_params={"features": ["x", {"name": "when", "dtype": "str"}]})
    list(m.init_and_preprocess([pd.DataFrame({"x": np.arange(len(times), dtype=float), "when": times})]))
    out = m.expand_encoded_used_categories({1: [0, 1]}, [1], include_mapping=True)
    assert out == {"order": {1: expected}, "mapping": {1: {expected[0]: 0, expected[1]: 1}}}
    # The services write these records with the JSON writer.
    json.dumps(out)


@pytest.mark.parametrize("code", [3, -1, 0.5, "p"])
def test_expand_refuses_codes_never_given(coded, code):
    with pytest.raises(ValueError, match="not a code"):
        coded.expand_encoded_used_categories({1: [code]}, [1])


# ---------------------------------------------------------------------------
# Files in a cloud store, and saves there
# ---------------------------------------------------------------------------

def _parts(n):
    return [pd.DataFrame({"a": np.arange(i * 3, i * 3 + 3, dtype=float), "c": list("uvw")}) for i in range(n)]


def test_read_file_from_a_store(tmp_path, cloud):
    for i, part in enumerate(_parts(3)):
        part.to_csv(cloud / "in" / f"part{i}.csv", index=False)
    m = DataManagerMemory(working_directory=tmp_path)
    got = list(m.read_file("gs://bucket/in"))
    assert [f["a"].iloc[0] for f in got] == [0.0, 3.0, 6.0]
    # Listing order without sort_by_name; a chunked reader gives one frame per chunk.
    got = list(m.read_file(["gs://bucket/in/part2.csv", "gs://bucket/in"], sort_by_name=False,
                           reader_kwargs={"chunksize": 2}))
    assert [len(f) for f in got] == [2, 1, 2, 1, 2, 1, 2, 1]
    assert [f["a"].iloc[0] for f in got] == [6.0, 8.0, 6.0, 8.0, 3.0, 5.0, 0.0, 2.0]
    # Copies are kept below local_copy_dir, through the store's local_copy (which
    # reads the stored file again once it has changed).
    copies = tmp_path / "copies"
    (first,) = m.read_file("gs://bucket/in/part0.csv", local_copy_dir=str(copies))
    kept = copies / "bucket" / "in" / "part0.csv"
    assert kept.exists()
    (cloud / "in" / "part0.csv").write_text("a,c\n42,x\n")
    (again,) = m.read_file("gs://bucket/in/part0.csv", local_copy_dir=copies)
    assert again["a"].tolist() == [42] and kept.read_text() == "a,c\n42,x\n"
    with pytest.raises(FileNotFoundError):
        list(m.read_file("gs://bucket/missing.csv"))


def test_read_file_local(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for i, part in enumerate(_parts(2)):
        part.to_csv(folder / f"p{i}.csv", index=False)
    m = DataManagerMemory(working_directory=tmp_path)
    got = list(m.read_file(folder))
    assert [f["a"].iloc[0] for f in got] == [0.0, 3.0]
    (one,) = m.read_file([folder / "p1.csv"], reader_f=pd.read_csv, reader_kwargs={"usecols": ["a"]})
    assert one.columns.tolist() == ["a"]


def test_memory_manager_saves_into_a_store(tmp_path, cloud):
    m = DataManagerMemory(working_directory=tmp_path, data_params=DataParams(target={"name": "label"}))
    (ds,) = m.init_and_preprocess([_frame()])
    m.save_selected_samples(ds, None, node_id=1)
    saved = json.loads(json.dumps(m.save("gs://bucket/saves/one")))
    assert (cloud / "saves" / "one" / saved["db_file"] / "manifest.json").exists()
    loaded = DataManagerMemory.load(DataManagerMemory.schema_cls(**saved), working_directory=tmp_path,
                                    load_dir="gs://bucket/saves/one")
    got = loaded.get_by_index(np.arange(6))
    assert got.y.tolist() == _frame()["label"].tolist()
    np.testing.assert_array_equal(got.X, ds.X)
    # Only the saved name counts: a path elsewhere is not followed.
    saved["db_file"] = "/elsewhere/" + saved["db_file"]
    again = DataManagerMemory.load(DataManagerMemory.schema_cls(**saved), working_directory=tmp_path,
                                   load_dir="gs://bucket/saves/one")
    assert again.get_by_index([0]).ind.tolist() == [0]


def test_parameters_set_after_construction_are_the_ones_saved(tmp_path):
    m = DataManagerMemory(working_directory=tmp_path)
    m.data_params = {"target": TargetField("label"), "save_orig": True}
    m.schema.save_orig = m.data_params.save_orig
    (ds,) = m.init_and_preprocess([_frame()])
    assert ds.y is not None and ds.orig is not None
    m.save_selected_samples(ds, None, node_id=1)
    saved = json.loads(json.dumps(m.save(tmp_path / "save")))
    assert saved["data_params"]["target"]["name"] == "label" and saved["save_orig"]
    assert saved["data_params_internal"]["y_mixed_types"]


# ---------------------------------------------------------------------------
# Text in any language
# ---------------------------------------------------------------------------

def _all_managers():
    return [DataManagerMemory, DataManagerHDF5, DataManagerSqlite]


@pytest.mark.parametrize("cls", _all_managers(), ids=lambda c: c.__name__)
@pytest.mark.parametrize("first, later", [
    (["é", "жук", "猫"], ["🙂"]),           # non-ASCII from the start
    (["a", "b", "c"], ["ü"]),               # ASCII first, then not
])
def test_text_round_trips_exactly(tmp_path, cls, first, later):
    keys = ["ключ", "clé", "k"] + ["鍵"]
    m = cls(working_directory=tmp_path / "w",
            data_params=DataParams(target={"name": "t"}, index={"name": "id"}))
    m.schema.save_orig = True
    frames = [pd.DataFrame({"id": keys[:3], "f": [1.0, 2.0, 3.0], "c": first, "t": first}),
              pd.DataFrame({"id": keys[3:], "f": [4.0], "c": later, "t": later})]
    for node, ds in enumerate(m.init_and_preprocess(frames), start=1):
        m.save_selected_samples(ds, None, node_id=node)
    got = m.get_by_index(keys)
    assert dict(zip(got.ind.tolist(), got.y.tolist())) == dict(zip(keys, first + later))
    orig = m.get_orig_by_index(keys, with_index=True)
    assert dict(zip(orig["id"], orig["c"])) == dict(zip(keys, first + later))
    # A category the first rows did not have is coded after the known ones.
    assert m.expand_encoded_used_categories({1: [0, 1, 2, 3]}, [1])["order"][1] == sorted(first) + later
    m.replace(np.array(["clé"]), np.array([[1.0, 0.0]]), np.array(["ñandú"], dtype=object))
    # The rows kept are the manager's own: the caller's frames are unchanged.
    assert frames[0]["t"].tolist() == first
    (tmp_path / "save").mkdir()
    saved = json.loads(json.dumps(m.save(tmp_path / "save")))
    loaded = cls.load(cls.schema_cls(**saved), working_directory=tmp_path / "n", load_dir=tmp_path / "save")
    got = loaded.get_by_index(keys)
    expected = dict(zip(keys, [first[0], "ñandú", *first[2:], *later]))
    assert dict(zip(got.ind.tolist(), got.y.tolist())) == expected


# A lone surrogate met twice: pandas' string hashing reads freed memory on it,
# so a check that came after the hashing would show under the sanitizers.
UNENCODABLE = ["a", "\ud800", "b", "\ud800"]


def _text_frame(**columns):
    # Object columns: pandas 3's own string type cannot hold such text at all.
    def text(values):
        return pd.Series(values, dtype=object)

    frame = pd.DataFrame({"id": text(["k0", "k1", "k2", "k3"]), "f": [1.0, 2.0, 3.0, 4.0],
                          "c": text(["x", "y", "x", "y"]), "t": text(["p", "q", "p", "q"]),
                          "p": text(["u", "v", "u", "v"])})
    return frame.assign(**{name: text(values) for name, values in columns.items()})


@pytest.mark.parametrize("cls", _all_managers(), ids=lambda c: c.__name__)
@pytest.mark.parametrize("path, column, named", [
    ("first frame", "c", "c"),
    ("first frame", "t", "t"),
    ("first frame", "id", "id"),
    ("first frame", "p", "p"),
    # Beside text Arrow keeps (which always encodes, and is not looked at again).
    ("first frame, other text by Arrow", "c", "c"),
    ("first frame, other text by Arrow", "id", "id"),
    ("later frame", "c", "c"),
    ("later frame", "id", "id"),
    ("arrays", "c", "f1"),        # arrays name their features by position
    ("arrays", "t", "t"),
    ("arrays", "id", "id"),
])
def test_text_utf8_cannot_encode_is_refused_naming_the_column(tmp_path, cls, path, column, named):
    m = cls(working_directory=tmp_path / "w",
            data_params=DataParams(target={"name": "t"}, index={"name": "id"},
                                   properties=[{"name": "p"}] if path != "arrays" else None))
    bad = _text_frame(**{column: UNENCODABLE})
    message = re.escape(f"Column '{named}' holds text that cannot be encoded as UTF-8 at row 1: "
                        "'\\ud800' (surrogates not allowed)")
    if path == "arrays":
        X = bad[["f", "c"]].to_numpy(dtype=object)
        with pytest.raises(ValueError, match=message):
            m.init_from_dataset(None, X, bad["t"].to_numpy())
            m.preprocess_dataset(Dataset(bad["id"].to_numpy(), X, bad["t"].to_numpy()))
        return
    if path == "first frame, other text by Arrow":
        others = [name for name in ("id", "c", "t", "p") if name != column]
        bad = bad.astype({name: "string[pyarrow]" for name in others})
        path = "first frame"
    frames = [bad] if path == "first frame" else [_text_frame(), bad]
    stream = m.init_and_preprocess(frames)
    if path == "later frame":
        m.save_selected_samples(next(stream), None, node_id=1)
    with pytest.raises(ValueError, match=message):
        next(stream)
    if path == "later frame":
        # The categories learnt from the rows taken in are all there is.
        assert m.data_params_internal.categories_ == [["x", "y"]]
        assert m.get_by_index(["k0", "k1", "k2", "k3"]).ind.tolist() == ["k0", "k1", "k2", "k3"]
    else:
        assert m.data_params_internal.categories_ is None


def _categorical(values, categories):
    # From codes: pandas would make the categories its own string type, which
    # cannot hold such text.
    codes = [categories.index(v) if v is not None else -1 for v in values]
    return pd.Series(pd.Categorical.from_codes(codes, dtype=pd.CategoricalDtype(
        pd.Index(categories, dtype=object))))


@pytest.mark.parametrize("values, row", [
    # Text among gaps, and among gaps and numbers, each value met again further down.
    (pd.Series(["a", None, "b", "\ud800", np.nan, "\ud800", "a"], dtype=object), 3),
    (pd.Series(["a", None, "b", pd.NA, np.nan], dtype=object), None),
    (pd.Series(["a", None, 2.5, "\ud800", np.nan, "\ud800", "a"], dtype=object), 3),
    (pd.Series(["a", None, 2.5, "b", np.nan, 7, "a"], dtype=object), None),
    # Cells that cannot be hashed (arrays, lists) beside the text.
    (pd.Series([np.zeros(2), ["x"], "\ud800", "a"], dtype=object), 2),
    (pd.Series([np.zeros(2), ["x"], "b", "a"], dtype=object), None),
    # pandas' string type kept in Python objects holds such text.
    (pd.Series(["a", "b", "\udcff", "\udcff"], dtype=pd.StringDtype("python")), 2),
    # A categorical column: the rows of a category that does not encode, none
    # when no row holds it.
    (_categorical(["a", "b", "\ud800", "a", "\ud800"], ["a", "b", "\ud800"]), 2),
    (_categorical(["a", "b", None, "a"], ["a", "b", "\ud800"]), None),
    (_categorical(["a", "b", None, "a"], ["a", "b"]), None),
    # Rows of a two-dimensional object array are counted in reading order.
    (np.array([["a", 1], [None, "\ud800"]], dtype=object), 3),
    (np.array(["a", "\ud800", "b"]), 1),
])
def test_text_utf8_cannot_encode_is_found_in_every_form_of_column(values, row):
    if row is None:
        refuse_unencodable_text("Column 'c'", values)
        return
    with pytest.raises(ValueError, match=re.escape(
            f"Column 'c' holds text that cannot be encoded as UTF-8 at row {row}: ")):
        refuse_unencodable_text("Column 'c'", values)


@pytest.mark.parametrize("path", ["frame", "arrays"])
@pytest.mark.parametrize("ind, shown", [
    ([0.0, np.nan, 2.0], "nan"),
    ([0.0, np.inf, 2.0], "inf"),
    ([0.0, -np.inf, 2.0], "-inf"),
    ([0.0, 1.5, 2.0], "1.5"),
    (np.array(["a", None, "c"], dtype=object), "None"),
    (np.array([0, np.nan, 2], dtype=object), "nan"),
    (np.array([0, 0.25, 2], dtype=object), "0.25"),
])
def test_index_values_no_row_can_be_found_by_are_refused(tmp_path, path, ind, shown):
    m = DataManagerMemory(working_directory=tmp_path, data_params=DataParams(index={"name": "id"}))
    X = np.arange(6.0).reshape(3, 2)
    with pytest.raises(ValueError, match=re.escape(f"Index column 'id' holds {shown} at row 1: ")):
        if path == "frame":
            # As given: pandas 3 would make text with a None its own string type, with NaN.
            ids = pd.Series(ind, dtype=ind.dtype if isinstance(ind, np.ndarray) else None)
            list(m.init_and_preprocess([pd.DataFrame({"id": ids, "a": X[:, 0], "b": X[:, 1]})]))
        else:
            m.init_from_dataset(ind, X, None)
            m.preprocess_dataset(Dataset(np.asarray(ind), X))


@pytest.mark.parametrize("cls", _all_managers(), ids=lambda c: c.__name__)
def test_whole_numbers_held_as_floats_are_index_values(tmp_path, cls):
    m = cls(working_directory=tmp_path / "w", data_params=DataParams(index={"name": "id"}))
    X = np.arange(6.0).reshape(3, 2)
    m.init_from_dataset(None, X, None)
    ds = m.preprocess_dataset(Dataset(np.array([4.0, -1.0, 7.0]), X))
    m.save_selected_samples(ds, None, node_id=1)
    got = m.get_by_index([7, -1])
    assert sorted(got.ind.tolist()) == [-1, 7]
    assert sorted(got.X[:, 0].tolist()) == [2.0, 4.0]


def test_read_file_reads_only_the_regular_files_of_a_directory(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for i, part in enumerate(_parts(2)):
        part.to_csv(folder / f"p{i}.csv", index=False)
    (folder / "sub").mkdir()
    os.symlink(folder / "p1.csv", folder / "p2.csv")      # a link to a file is a file
    os.mkfifo(folder / "p0.pipe.csv")
    def write():
        try:
            (folder / "p0.pipe.csv").write_text("a,b\n9,9\n")
        except BrokenPipeError:
            pass                                          # released unread, as meant

    # A writer makes the fault a failure instead of a hang: a read of the pipe
    # would get one more frame.
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    m = DataManagerMemory(working_directory=tmp_path)
    got = list(m.read_file(folder))
    assert [f["a"].iloc[0] for f in got] == [0.0, 3.0, 3.0]
    assert writer.is_alive()                              # nothing opened the pipe
    os.close(os.open(folder / "p0.pipe.csv", os.O_RDONLY | os.O_NONBLOCK))
    writer.join(5)
    # A directory without a regular file is refused as an empty one is.
    (folder / "p0.csv").unlink(), (folder / "p1.csv").unlink()
    with pytest.raises(ValueError, match=f"The directory {folder} holds no data files"):
        list(m.read_file(folder))


@pytest.mark.parametrize("dtype", ["str", "string[pyarrow]", "string[python]"])
@pytest.mark.parametrize("kind", ["categories", "categories_with_gaps", "ids", "short", "late_ids"])
def test_text_columns_become_the_object_values_pandas_gives(dtype, kind):
    """Text columns of pandas' string types become the objects `to_numpy`
    gives (text, NaN gaps), however they are made, and the codes kept for
    them are `pd.factorize` of those objects."""
    rng = np.random.default_rng(4)
    n = _REPEATS_LOOKED_AT + 20_000 if kind != "short" else 500
    values = np.array([f"c{v:04d}" for v in rng.integers(0, 3_000, n)], dtype=object)
    if kind == "categories_with_gaps":
        values[rng.random(n) < 0.1] = None
    elif kind == "ids":
        values = np.array([f"id{i}" for i in range(n)], dtype=object)
    elif kind == "late_ids":
        # Categories in the rows looked at first, then ids: still the same values.
        values[_REPEATS_LOOKED_AT:] = [f"id{i}" for i in range(n - _REPEATS_LOOKED_AT)]
    frame = pd.DataFrame({"t": pd.Series(values, dtype=dtype), "x": np.arange(n)})
    codes = {}
    got = _text_as_object(frame, codes)
    expected = frame["t"].to_numpy(dtype=object, na_value=np.nan)
    assert got["t"].dtype == object and frame["t"].dtype == dtype
    assert pd.isna(got["t"]).tolist() == pd.isna(expected).tolist()
    assert [v for v in got["t"] if isinstance(v, str)] == [v for v in expected if isinstance(v, str)]
    assert all(isinstance(v, float) and np.isnan(v) for v in got["t"] if not isinstance(v, str))
    if "t" in codes:
        factorized = pd.factorize(got["t"].to_numpy())
        np.testing.assert_array_equal(codes["t"][0], factorized[0])
        assert list(codes["t"][1]) == list(factorized[1])
