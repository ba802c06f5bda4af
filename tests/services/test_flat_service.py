"""A flat logistic-regression service end to end, with the HDF5 manager as the
store: build from arrays, frames and files, the coreset, fit, predict, save and
load in a fresh process."""

import json
import os
import pathlib
import pickle
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.linear_model import LogisticRegression

from nimbrel.core.coreset import coreset_svd
from nimbrel.data.hdf5 import DataManagerHDF5
from nimbrel.services.coreset import CoresetServiceLG, CoresetServiceLR

from ._flat_service import COLUMNS, make_frame, service

pytestmark = pytest.mark.usefixtures("isolated")

HERE = pathlib.Path(__file__).parent
FRAME = make_frame()
TARGET = {"target": {"name": "y"}}


def arrays(frame=FRAME):
    return frame[COLUMNS].to_numpy(dtype=object), frame["y"].to_numpy()


def built(source):
    """A service built from `source`, one of the input kinds."""
    if source == "arrays":
        s = service()
        X, y = arrays()
        return s.build(X, y)
    if source == "frames":
        s = service(data_params=TARGET)
        return s.build_from_df([FRAME.iloc[:150], FRAME.iloc[150:]])
    if source == "frames_and_targets":
        s = service(data_params={})
        parts = [FRAME.iloc[:150], FRAME.iloc[150:]]
        return s.build_from_df([p[COLUMNS] for p in parts], [p["y"] for p in parts])
    raise AssertionError(source)


def check_trained(s, X=None):
    X = arrays()[0] if X is None else X
    idxs, w = s.get_coreset()
    assert len(idxs) == len(w) and 0 < len(idxs) <= 60 and (w > 0).all()
    model = s.fit()
    assert isinstance(model, LogisticRegression) and s.model is model
    # two numbers and three one-hot categories
    assert model.coef_.shape == (1, 5)
    pred = s.predict(X)
    assert pred.shape == (len(FRAME),) and set(np.unique(pred)) <= {0, 1}
    # a coreset of 60 rows still learns the signal of the 400
    assert (pred == FRAME["y"].to_numpy()).mean() > 0.7
    proba = s.predict_proba(X)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(proba.argmax(axis=1), pred)


@pytest.mark.parametrize("source", ["arrays", "frames", "frames_and_targets"])
def test_build_fit_predict(source):
    s = built(source)
    assert isinstance(s.data_manager, DataManagerHDF5)
    assert pathlib.Path(s.data_manager.db_file).is_file()
    check_trained(s)
    # The rows the coreset names are the stored rows of the data.
    rows = s._get_coreset_internal()
    assert rows["X"].shape == (len(s.get_coreset()[0]), 3)
    np.testing.assert_array_equal(rows["y"], FRAME["y"].to_numpy()[s._ind])


def test_prediction_from_a_frame_and_from_arrays_agree():
    s = built("frames")
    s.fit()
    np.testing.assert_array_equal(s.predict(FRAME[COLUMNS]), s.predict(arrays()[0]))


@pytest.mark.parametrize("kind", ["csv_dir", "parquet"])
def test_build_from_files(tmp_path, kind):
    if kind == "csv_dir":
        source = tmp_path / "csv"
        source.mkdir()
        for k, start in enumerate(range(0, len(FRAME), 100)):
            FRAME.iloc[start:start + 100].to_csv(source / f"part_{k}.csv", index=False)
    else:
        source = tmp_path / "data.parquet"
        FRAME.to_parquet(source)
    s = service(data_params=TARGET).build_from_file(source)
    check_trained(s)


def test_caller_data_is_not_changed():
    X, y = arrays()
    X_before, frame_before = X.copy(), FRAME.copy()
    service().build(X, y)
    s = service(data_params={})
    s.build_from_df(FRAME[COLUMNS], FRAME["y"])
    pd.testing.assert_frame_equal(FRAME, frame_before)
    assert (pd.isna(X) == pd.isna(X_before)).all() and (X[~pd.isna(X)] == X_before[~pd.isna(X_before)]).all()


def test_class_weights_travel_with_the_coreset_weights():
    # A size as large as the data takes every row with its own weight: the
    # class weight itself.
    s = service(data_tuning_params={"coreset_size": len(FRAME)},
                coreset_params={"random_state": 0, "class_weight": {1: 3.0}})
    X, y = arrays()
    s.build(X, y)
    idxs, w = s.get_coreset(inverse_class_weight=False)
    labels = y[idxs]
    np.testing.assert_allclose(w, np.where(labels == 1, 3.0, 1.0))
    # By default the service divides the class weights out again.
    np.testing.assert_allclose(s.get_coreset()[1], 1.0)
    rows = s._get_coreset_internal(inverse_class_weight=True)
    np.testing.assert_allclose(rows["w"], 1.0)
    np.testing.assert_array_equal(rows["y"], labels)


def test_order_of_use():
    s = service()
    with pytest.raises(ValueError, match="not built"):
        s.fit()
    with pytest.raises(ValueError, match="not built"):
        s.get_coreset()
    X, y = arrays()
    s.build(X, y)
    with pytest.raises(ValueError, match="No trained model. Call fit\\(\\) first."):
        s.predict(X)
    with pytest.raises(ValueError, match="already built"):
        s.build(X, y)


def test_missing_target_rows_refused():
    X, y = arrays()
    y = y.astype(float)
    y[3] = np.nan
    # A classification target names its column and the rows without a label.
    with pytest.raises(ValueError, match=r"The target column 'y' has no label on 1 row \(index 3\)"):
        service().build(X, y)


LOAD_AND_PREDICT = """
import json, sys
sys.path.insert(0, sys.argv[1])
from _flat_service import COLUMNS, make_frame
from nimbrel.services.coreset import CoresetServiceLG
service = CoresetServiceLG.load(sys.argv[2])
X = make_frame()[COLUMNS].to_numpy(dtype=object)
print(json.dumps({"predict": service.predict(X).tolist(),
                  "proba": service.predict_proba(X).tolist(),
                  "coreset": [a.tolist() for a in service.get_coreset()]}))
"""


def test_save_then_load_in_a_fresh_process(tmp_path):
    s = built("frames")
    s.fit()
    saved = pathlib.Path(s.save(tmp_path / "saves"))
    db_file = json.loads((saved / "service_params.json").read_text())[
        "data_manager_schema"]["db_file"]
    assert sorted(p.name for p in saved.iterdir()) == sorted(
        ["service_params.json", "model.pickle", db_file])

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = subprocess.run([sys.executable, "-c", LOAD_AND_PREDICT, str(HERE), str(tmp_path / "saves")],
                         cwd=elsewhere, capture_output=True, text=True, check=True)
    loaded = json.loads(out.stdout)
    X = arrays()[0]
    np.testing.assert_array_equal(loaded["predict"], s.predict(X))
    np.testing.assert_allclose(loaded["proba"], s.predict_proba(X))
    np.testing.assert_array_equal(loaded["coreset"][0], s.get_coreset()[0])
    np.testing.assert_allclose(loaded["coreset"][1], s.get_coreset()[1])


def test_loaded_service_fits_again_on_its_coreset(tmp_path):
    s = built("arrays")
    s.fit()
    s.save(tmp_path)
    loaded = CoresetServiceLG.load(tmp_path)
    model = loaded.fit()
    np.testing.assert_allclose(model.coef_, s.model.coef_)


def test_service_pickles_with_its_model_and_store():
    """A built, trained service goes through pickle (as to a worker process) with
    its data manager, coreset and model: the copy predicts as the original."""
    s = built("arrays")
    s.fit()
    copy = pickle.loads(pickle.dumps(s))
    assert type(copy) is CoresetServiceLG and type(copy.data_manager) is type(s.data_manager)
    X = arrays()[0]
    np.testing.assert_array_equal(copy.predict(X), s.predict(X))
    np.testing.assert_array_equal(copy.get_coreset()[1], s.get_coreset()[1])


# -- odd input -------------------------------------------------------------------


def _with(column, values):
    frame = FRAME.copy()
    frame[column] = frame[column].astype(object)
    frame.loc[:len(values) - 1, column] = values
    return frame


# A lone surrogate met twice: what makes pandas' string hashing read freed memory.
UNENCODABLE = ["red", "\ud800", "blue", "\ud800"]


@pytest.mark.parametrize("source, message", [
    ("indices nan", "Index column 'index_column' holds nan at row 5"),
    ("indices inf", "Index column 'index_column' holds inf at row 5"),
    ("indices fraction", "Index column 'index_column' holds 5.5 at row 5"),
    ("feature text", "Column 'colour' holds text that cannot be encoded as UTF-8 at row 1"),
    ("target text", "Column 'y' holds text that cannot be encoded as UTF-8 at row 1"),
    ("index text", "Column 'key' holds text that cannot be encoded as UTF-8 at row 1"),
    ("feature text in arrays", "Column 'f2' holds text that cannot be encoded as UTF-8 at row 1"),
])
def test_odd_input_is_refused_at_intake(source, message):
    if source.startswith("indices"):
        ind = np.arange(len(FRAME), dtype=float)
        ind[5] = {"indices nan": np.nan, "indices inf": np.inf, "indices fraction": 5.5}[source]
        s = service()

        def build():
            return s.build(*arrays(), indices=ind)
    elif source == "feature text in arrays":
        s = service()

        def build():
            return s.build(*arrays(_with("colour", UNENCODABLE)))
    else:
        column = {"feature text": "colour", "target text": "y", "index text": "key"}[source]
        # An object column: pandas 3's own string type cannot hold such text at all.
        frame = FRAME.assign(key=pd.Series([f"k{i}" for i in range(len(FRAME))], dtype=object))
        frame = _with(column, UNENCODABLE) if column != "key" else \
            frame.assign(key=frame["key"].where(~frame.index.isin([1, 3]), "\udfff"))
        s = service(data_params={"target": {"name": "y"}, "index": {"name": "key"}})

        def build():
            return s.build_from_df(frame)
    with pytest.raises(ValueError, match=re.escape(message)):
        build()
    with pytest.raises(ValueError, match="not built"):
        s.get_coreset()


def _with_header(names):
    # An object header: pandas 3's own string type cannot hold such names at all.
    frame = FRAME.copy()
    frame.columns = pd.Index(names, dtype=object)
    return frame


def _with_categories(frame, column):
    """`frame` with `column` categorical, a category that UTF-8 cannot encode added
    and met at rows 1 and 3 (given as codes: pandas 3 makes no such category
    from the values)."""
    categories = [*pd.unique(frame[column]).tolist(), "\ud800"]
    codes = [categories.index(v) for v in frame[column]]
    codes[1] = codes[3] = len(categories) - 1
    dtype = pd.CategoricalDtype(pd.Index(categories, dtype=object))
    return frame.assign(**{column: pd.Categorical.from_codes(codes, dtype=dtype)})


@pytest.mark.parametrize("case, target, message", [
    ("feature name", "y",
     "The data's header holds text that cannot be encoded as UTF-8 at column 2: 'col\\ud800'"),
    ("target name", "y\ud800",
     "The data's header holds text that cannot be encoded as UTF-8 at column 3: 'y\\ud800'"),
    ("target category", "y", "Column 'y' holds text that cannot be encoded as UTF-8 at row 1: "
                             "'\\ud800'"),
    ("feature category", "y", "Column 'colour' holds text that cannot be encoded as UTF-8 at "
                              "row 1: '\\ud800'"),
    ("target series name", None,
     "The data's header holds text that cannot be encoded as UTF-8 at column 0: 'y\\ud800'"),
])
def test_text_utf8_cannot_encode_in_names_and_categories_is_refused_at_intake(case, target,
                                                                            message):
    frame = {
        "feature name": lambda: _with_header(["num", "gap", "col\ud800", "y"]),
        "target name": lambda: _with_header(["num", "gap", "colour", "y\ud800"]),
        # Text labels: their values alone would be taken as pandas 3's string type.
        "target category": lambda: _with_categories(
            FRAME.assign(y=np.where(FRAME["y"] == 1, "yes", "no")), "y"),
        "feature category": lambda: _with_categories(FRAME, "colour"),
        # The target apart, as a series of that name.
        "target series name": lambda: (FRAME[COLUMNS], FRAME["y"].rename("y\ud800")),
    }[case]()
    s = service(data_params={} if target is None else {"target": {"name": target}})
    with pytest.raises(ValueError, match=re.escape(message)):
        if isinstance(frame, tuple):
            s.build_from_df(frame[0], target_datasets=frame[1])
        else:
            s.build_from_df(frame)
    with pytest.raises(ValueError, match="not built"):
        s.get_coreset()


def test_whole_numbers_held_as_floats_index_the_coreset():
    # Every row in the coreset: each row it lists is found again to fit on.
    s = service(data_tuning_params={"coreset_size": len(FRAME)})
    X, y = arrays()
    ind = np.arange(len(FRAME), dtype=float) * 2
    s.build(X, y, indices=ind)
    idxs, w = s.get_coreset()
    assert sorted(np.asarray(s._ind).tolist()) == ind.tolist()
    rows = s._get_coreset_internal()
    assert len(rows["X"]) == len(idxs) == len(FRAME)
    np.testing.assert_array_equal(rows["y"], y[idxs])


def test_build_from_a_directory_reads_only_its_regular_files(tmp_path):
    source = tmp_path / "csv"
    source.mkdir()
    for k, start in enumerate(range(0, len(FRAME), 100)):
        FRAME.iloc[start:start + 100].to_csv(source / f"part_{k}.csv", index=False)
    os.mkfifo(source / "part_9.csv")         # opening it to read would wait for a writer
    check_trained(service(data_params=TARGET).build_from_file(source))
    only_pipe = tmp_path / "pipe_only"
    only_pipe.mkdir()
    os.mkfifo(only_pipe / "data.csv")
    with pytest.raises(ValueError, match=f"The directory {only_pipe} holds no data files"):
        service(data_params=TARGET).build_from_file(only_pipe)


def test_load_refuses_a_changed_data_file(tmp_path):
    s = built("frames")
    saved = pathlib.Path(s.save(tmp_path))
    db_file = saved / json.loads((saved / "service_params.json").read_text())[
        "data_manager_schema"]["db_file"]
    data = bytearray(db_file.read_bytes())
    for i in range(0, len(data), 997):
        data[i] ^= 0xFF
    db_file.write_bytes(bytes(data))
    with pytest.raises(ValueError, match=re.escape(f"The saved data file {db_file} is not the file "
                                                   "that was saved")):
        CoresetServiceLG.load(tmp_path)


def test_fit_on_a_sparse_encoded_coreset():
    # A text column of a few hundred values: one-hot encoded, the coreset's
    # rows reach the model as a sparse matrix, which has no len().
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"a": rng.normal(size=1500),
                          "t": [f"v{i}" for i in rng.integers(0, 300, size=1500)],
                          "y": rng.integers(0, 2, size=1500)})
    s = CoresetServiceLG(data_params={"target": {"name": "y"}},
                         data_tuning_params={"coreset_size": 400})
    s.build_from_df(frame)
    model = s.fit()
    assert model.n_features_in_ > 100
    assert s.predict(frame.drop(columns="y")).shape == (1500,)


def test_linear_regression_takes_a_wide_category_sparse_with_the_dense_rows_coreset(
        monkeypatch):
    """The least-squares coreset scores a one-hot block of 300 categories
    from its nonzeros: the coreset, the fit and the predictions of the rows
    given dense."""
    rng = np.random.default_rng(6)
    codes = rng.integers(0, 300, size=1500)
    frame = pd.DataFrame({"a": rng.normal(size=1500), "t": [f"v{i}" for i in codes]})
    frame["y"] = 2.0 * frame["a"] + rng.normal(size=300)[codes] + rng.normal(size=1500)
    seen = []
    leverage = coreset_svd.indicator_leverage

    def recorded(A, root=None):
        seen.append(sp.issparse(A))
        return leverage(A, root)

    monkeypatch.setattr(coreset_svd, "indicator_leverage", recorded)

    def built():
        s = CoresetServiceLR(data_params={"target": {"name": "y"}},
                             coreset_params={"random_state": 0},
                             data_tuning_params={"coreset_size": 400})
        s.build_from_df(frame)
        s.fit()
        return s

    sparse = built()
    assert seen == [True]
    monkeypatch.setattr(CoresetServiceLR, "_takes_sparse_rows", lambda self: False)
    dense = built()
    assert seen == [True, False]
    got, expected = sparse.get_coreset(), dense.get_coreset()
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_allclose(got[1], expected[1], rtol=1e-10)
    # scikit-learn fits CSR rows by lsqr, which stops at its tolerance (1e-6):
    # along ill-determined directions (300 categories of a few rows each) its
    # coefficients move with the order the machine's BLAS kernel sums in.
    # What the fit promises is the least weighted squared error on the
    # coreset, to that tolerance.
    idx, w = expected
    coreset_rows, target = frame.drop(columns="y").iloc[idx], frame["y"].to_numpy()[idx]

    def error(service):
        return float(np.sum(w * (service.predict(coreset_rows) - target) ** 2))

    assert error(sparse) == pytest.approx(error(dense), rel=1e-6)
