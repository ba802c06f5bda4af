"""The data-manager base, its records and the in-memory manager."""

import json
import sys
import types

import numpy as np
import pandas as pd
import pytest

from nimbrel.data.common import DMSchemaHDF5, Dataset, DataParams, concat_arrays
from nimbrel.data.helpers import arr_to_chunks
from nimbrel.data.manager import DataManagerMemory, DefaultDataManager
from nimbrel.data.utils import deserialize_function, resolve_manager_cls, serialize_function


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


def test_function_references_round_trip_without_running_code():
    ref = serialize_function(np.floor)
    assert json.loads(json.dumps(ref)) == ref
    assert deserialize_function(ref) is np.floor
    with pytest.raises(ValueError):
        serialize_function(lambda x: x)


@pytest.mark.parametrize("ref", [
    # a module nobody imported: importing it would run code the file chose
    {"module": "nimbrel_never_imported_xyz", "qualname": "f"},
    {"module": "builtins", "qualname": "<lambda>"},
    {"module": "builtins", "qualname": "print", "extra": 1},
    "__import__('os').system('true')",
])
def test_function_references_refused(ref):
    with pytest.raises(ValueError):
        deserialize_function(ref)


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
    from nimbrel.data.manager import DataManagerBase

    m = DataManagerBase(working_directory=tmp_path)
    assert m.clear_buffer() is None
    with pytest.raises(NotImplementedError):
        m.get_by_index([1])
