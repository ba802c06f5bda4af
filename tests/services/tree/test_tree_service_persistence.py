"""Saving a tree service and loading it elsewhere: the trees, the model and
the seen cleaning samples come back, with every data manager."""

import datetime
import json
import pathlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from nimbrel.data.common import DataParams
from nimbrel.data.hdf5 import DataManagerHDF5
from nimbrel.data.manager import DataManagerMemory
from nimbrel.data.sql import DataManagerSqlite
from nimbrel.services.coreset_tree import CoresetTreeServiceDTC, CoresetTreeServiceLG

from ._tree_services import frame, lg

HERE = pathlib.Path(__file__).parent

LOAD_AND_PREDICT = """
import json, sys
import pandas as pd
from nimbrel.services.coreset_tree import CoresetTreeServiceDTC, CoresetTreeServiceLG
service = CoresetTreeServiceLG.load(sys.argv[2])
rows = pd.read_csv(sys.argv[3])
print(json.dumps({"predict": service.predict(rows).tolist(),
                  "proba": service.predict_proba(rows).tolist(),
                  "manager": type(service.data_manager).__name__,
                  "level0": service.get_coreset(level=0)["ind"].tolist(),
                  "level1": service.get_coreset(level=1)["ind"].tolist()}))
"""


def _manager(kind, directory):
    cls = {"memory": DataManagerMemory, "hdf5": DataManagerHDF5, "sqlite": DataManagerSqlite}[kind]
    return cls(working_directory=directory, data_params=DataParams(target={"name": "y"}))


@pytest.mark.parametrize("kind, manager_name", [("hdf5", "DataManagerHDF5"),
                                                ("sqlite", "DataManagerSqlite"),
                                                ("memory", "DataManagerMemory")])
def test_fit_save_load_elsewhere_predicts_the_same(isolated, kind, manager_name):
    service = lg(chunk_size=1000, data_manager=_manager(kind, isolated["cwd"]), data_params=None)
    service.build_from_df(frame(3300), verbose=0)
    service.fit(level=1, C=0.5)
    rows = frame(40, seed=9).drop(columns="y")
    rows_path = isolated["tmp"] / "rows.csv"
    rows.to_csv(rows_path, index=False)
    saved = service.save(isolated["tmp"] / "saves")

    elsewhere = isolated["tmp"] / "elsewhere"
    elsewhere.mkdir()
    out = subprocess.run([sys.executable, "-c", LOAD_AND_PREDICT, str(HERE), saved, str(rows_path)],
                         cwd=elsewhere, capture_output=True, text=True, check=True)
    loaded = json.loads(out.stdout)
    assert loaded["manager"] == manager_name
    np.testing.assert_array_equal(loaded["predict"], service.predict(rows))
    np.testing.assert_allclose(loaded["proba"], service.predict_proba(rows))
    # Level 0 (the root beside a leaf and the buffer) is drawn afresh from the
    # nodes' pools: the loaded nodes draw the same rows.
    for level in (0, 1):
        np.testing.assert_array_equal(loaded[f"level{level}"],
                                      service.get_coreset(level=level)["ind"])


# The data-params keys a save held before times got keys of their own: a save
# of data without times holds no others, so installs of that time load it.
EARLIER_DATA_PARAMS_KEYS = {
    "array_features_", "bool_features_", "categorical_features_", "categories_",
    "index_times_", "last_fit_preprocessing_stage", "next_index", "orig_dtypes_",
    "preprocessing", "seq_every_build", "seq_granularity_", "seq_granularity_serialized_",
    "y_categories_", "y_mixed_types"}


@pytest.mark.parametrize("kind", ["hdf5", "sqlite"])
@pytest.mark.parametrize("save_orig", [False, True])
def test_a_save_without_times_holds_only_the_keys_earlier_installs_read(isolated, kind, save_orig):
    service = lg(chunk_size=1000, data_manager=_manager(kind, isolated["cwd"]),
                 data_params={"target": {"name": "y"}, "save_orig": save_orig})
    service.build_from_df(frame(2200), verbose=0)
    service.fit()
    saved = pathlib.Path(service.save(isolated["tmp"] / "saves"))
    params = json.loads((saved / "service_params.json").read_text())
    keys = set(params["data_manager_schema"]["data_params_internal"])
    assert keys <= EARLIER_DATA_PARAMS_KEYS, keys - EARLIER_DATA_PARAMS_KEYS
    loaded = CoresetTreeServiceLG.load(saved)
    rows = frame(30, seed=4).drop(columns="y")
    np.testing.assert_array_equal(loaded.predict(rows), service.predict(rows))


# Labels, and the array type their predictions take on every store, before a
# save and after a load: text as numpy's text, numbers in the target's own type.
PREDICTED_LABELS = {
    "text": (np.array(["no", "yes"], dtype=object), np.dtype("<U3")),
    "int32": (np.array([3, 7], dtype=np.int32), np.dtype(np.int32)),
    "boolean": (np.array([False, True]), np.dtype(bool)),
}


@pytest.mark.parametrize("labels", list(PREDICTED_LABELS))
@pytest.mark.parametrize("model_cls", [None, "lightgbm.LGBMClassifier"],
                         ids=["default model", "lightgbm"])
@pytest.mark.parametrize("kind", ["sqlite", "hdf5", "memory"])
def test_classifier_predictions_take_the_labels_type_on_every_store_and_after_load(
        isolated, kind, model_cls, labels):
    values, dtype = PREDICTED_LABELS[labels]
    if model_cls is not None:
        module, name = model_cls.split(".")
        model_cls = getattr(pytest.importorskip(module), name)
    data = frame(1500, seed=3)
    data["y"] = values[(data["y"] == 1).to_numpy().astype(int)]
    rows = frame(60, seed=4).drop(columns="y")
    service = CoresetTreeServiceDTC(data_manager=_manager(kind, isolated["cwd"]), data_params=None,
                                    chunk_size=500, coreset_params={"random_state": 1},
                                    model_cls=model_cls)
    service.build_from_df(data, verbose=0)
    service.fit(n_estimators=5, n_jobs=1)
    before = service.predict(rows)
    loaded = CoresetTreeServiceDTC.load(service.save(isolated["tmp"] / "saves"))
    after = loaded.predict(rows)
    assert (before.dtype, after.dtype) == (dtype, dtype)
    assert set(before.tolist()) == set(values.tolist())
    assert after.tolist() == before.tolist()


def test_loaded_trees_keep_building_as_the_original_does(isolated):
    def fresh():
        service = lg(chunk_size=1000)
        service.build_from_df(frame(2500), verbose=0)
        return service

    original = fresh()
    saved = fresh().save(isolated["tmp"] / "saves")
    loaded = CoresetTreeServiceLG.load(saved)
    assert loaded.optimized_for == ["training"] and loaded.get_max_level() == 1
    for service in (original, loaded):
        service.partial_build_from_df(frame(1700, seed=4), verbose=0)
    a, b = original.trees[0], loaded.trees[0]
    assert [n.coreset_idxs.tolist() for n in a.tree[0]] == [n.coreset_idxs.tolist() for n in b.tree[0]]
    np.testing.assert_array_equal(a.buffer_node.build_indexes, b.buffer_node.build_indexes)
    with pytest.raises(ValueError, match="already built"):
        loaded.build_from_df(frame(10), verbose=0)


# Index column names ending in "." that read as pickle opcodes. PyTables tries
# to unpickle a text attribute ending in "." (a column's name among them):
# most such names it keeps as text ("No.", "Qty."), some it reads as a number or
# None ("Min.", "Kg.", "N.B."). The frame's own index (several levels, hourly
# times with a fixed UTC offset) is not stored.
@pytest.mark.parametrize("name, frame_index", [
    ("No.", None), ("Qty.", None), ("e.g.", None), ("a.", None), ("Nos.", None), ("1.", None),
    ("Min.", None), ("Kg.", None), ("N.B.", None), ("Gross pay.", None),
    ("No.", "levels"), ("e.g.", "hourly"),
])
def test_index_columns_named_like_pickles_save_load_and_build_on(isolated, name, frame_index):
    def rows(n, seed, start):
        out = frame(n, seed=seed)
        out.insert(0, name, np.arange(start, start + n))
        if frame_index == "levels":
            out.index = pd.MultiIndex.from_arrays([np.arange(n) % 3, np.arange(n)], names=["a.", "No."])
        elif frame_index == "hourly":
            out.index = pd.date_range("2024-03-01", periods=n, freq="h", name="Qty.",
                                      tz=datetime.timezone(datetime.timedelta(hours=-3, minutes=-30)))
        return out

    service = lg(chunk_size=500, data_params={"target": {"name": "y"}, "index": {"name": name}})
    service.build_from_df(rows(1300, 2, 10_000), verbose=0)
    loaded = CoresetTreeServiceLG.load(service.save(isolated["tmp"] / "saves"))
    for level in (0, 1):
        np.testing.assert_array_equal(loaded.get_coreset(level=level)["ind"],
                                      service.get_coreset(level=level)["ind"])
    # The loaded service writes to its data file, and its save loads again.
    for built in (service, loaded):
        built.partial_build_from_df(rows(900, 3, 20_000), verbose=0)
    again = CoresetTreeServiceLG.load(loaded.save(isolated["tmp"] / "again"))
    for level in (0, 1):
        np.testing.assert_array_equal(again.get_coreset(level=level)["ind"],
                                      service.get_coreset(level=level)["ind"])


LOAD_AND_READ = """
import sys
from nimbrel.services.coreset_tree import CoresetTreeServiceDTC, CoresetTreeServiceLG
try:
    print(len(CoresetTreeServiceLG.load(sys.argv[2]).get_coreset()["ind"]))
except ValueError as e:
    print(e)
"""


def test_a_damaged_data_file_of_a_save_without_a_digest_is_refused(isolated):
    # A save made before digests were recorded, or edited by hand: the damaged
    # file is refused with a clear error instead of crashing the process.
    service = lg(chunk_size=500, data_manager=_manager("hdf5", isolated["cwd"]), data_params=None)
    service.build_from_df(frame(2000), verbose=0)
    saved = pathlib.Path(service.save(isolated["tmp"] / "saves"))
    params_file = saved / "service_params.json"
    params = json.loads(params_file.read_text())
    schema = params["data_manager_schema"]
    assert schema.pop("db_file_sha256")
    params_file.write_text(json.dumps(params))

    def load_and_read():
        return subprocess.run([sys.executable, "-c", LOAD_AND_READ, str(HERE), str(saved)],
                              cwd=isolated["tmp"], capture_output=True, text=True)

    done = load_and_read()
    assert done.returncode == 0 and int(done.stdout) > 0, done.stderr     # sound: loads as it is
    data_file = saved / pathlib.Path(schema["db_file"]).name
    data = bytearray(data_file.read_bytes())
    for i in range(200, len(data), 53):
        data[i] ^= 0xFF
    data_file.write_bytes(bytes(data))
    done = load_and_read()
    assert done.returncode == 0, done.stderr
    assert f"The saved data file {data_file} is damaged" in done.stdout
