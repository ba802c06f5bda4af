"""Estimators read the rows a user gives as the service's predict reads them:
names, value forms, times, gaps and unseen values, from get_estimator,
get_estimators and load_estimator in another process alike. Every score of
rows as given is checked against the score of the same rows as the service
encodes them for its own coreset (`get_coreset(preprocessing_stage="auto")`),
not against a second reading."""

import datetime
import hashlib
import json
import pathlib
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import nimbrel.core.tree.utils as tree_utils
from nimbrel.core.estimator import SensitivityEstimatorBase
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

HERE = pathlib.Path(__file__).resolve().parent
N = 3_000
UNSEEN_ROWS = [1, 4, 7]


def _table(n=N):
    """A number; a time feature of whole days held as datetime64 ("issued");
    one declared as times and built from text ("opened", kept as "%d %B %Y");
    text codes "0".."9"; a text category with gaps; a target of all."""
    rng = np.random.default_rng(4)
    issued = pd.Timestamp("2023-06-01") + pd.to_timedelta(rng.integers(0, 90, n), unit="D")
    opened = pd.Timestamp("2022-01-01") + pd.to_timedelta(rng.integers(0, 400, n), unit="D")
    out = pd.DataFrame({
        "x": rng.normal(size=n),
        "issued": issued,
        "opened": opened.strftime("%d %B %Y"),
        "code": rng.integers(0, 10, n).astype(str),
        "colour": rng.choice(["red", "green", "blue", None], size=n),
    })
    late = (out["issued"] - out["issued"].min()) / pd.Timedelta(days=90)
    out["y"] = (out["x"] + late - 0.5 + (out["code"].astype(int) % 3 == 0) +
                rng.normal(scale=0.5, size=n) > 0).astype(int)
    return out


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The service; the rows of its coreset as built and as it encodes them
    (float32, as estimators score them); their labels; the encoded names."""
    table = _table()
    service = CoresetTreeServiceLG(
        data_params={"target": {"name": "y"},
                     "features": ["x", "issued", {"name": "opened", "dtype": "datetime64[ns]"},
                                  "code", "colour"]},
        coreset_params={"random_state": 5}, chunk_size=500, chunk_sample_ratio=0.2,
        build_w_estimation=True, working_directory=str(tmp_path_factory.mktemp("reads")))
    service.build_from_df(table, verbose=0)
    coreset = service.get_coreset(preprocessing_stage="auto", sparse_threshold=0.0)
    rows = table.iloc[np.asarray(coreset["ind"])].reset_index(drop=True)
    encoded = np.asarray(coreset["X"], dtype=np.float32)
    return service, rows.drop(columns="y"), rows["y"].to_numpy(), encoded, coreset["features_out"]


def _unseen(rows, encoded, names, column, value):
    """Rows given a value the build never met in `column` at UNSEEN_ROWS, and
    their encoding: no category of the column set."""
    given = rows.copy()
    given[column] = given[column].astype(object)
    given.loc[UNSEEN_ROWS, column] = value
    expected = encoded.copy()
    # The encoded columns of a category are named by the feature's position.
    at = list(rows.columns).index(column)
    block = [i for i, name in enumerate(names) if str(name).startswith(f"{at}_")]
    assert block
    expected[np.ix_(UNSEEN_ROWS, block)] = 0
    return given, expected


def _as(rows, **columns):
    return rows.assign(**{name: make(rows[name]) for name, make in columns.items()})


# name: rows as given, from (rows as built, their encoding, encoded names) ->
# (rows given, the encoding they stand for)
FORMS = {
    "as built, gaps in text categories": lambda r, e, n: (r, e),
    "columns reordered, another beside them": lambda r, e, n: (
        r[r.columns[::-1]].assign(extra="x"), e),
    "object array": lambda r, e, n: (r.to_numpy(dtype=object), e),
    "one row per list": lambda r, e, n: (r.to_numpy(dtype=object).tolist(), e),
    "times as ISO text": lambda r, e, n: (_as(
        r, issued=lambda c: c.dt.strftime("%Y-%m-%d")), e),
    "times as ISO text with a time of day": lambda r, e, n: (_as(
        r, issued=lambda c: c.dt.strftime("%Y-%m-%dT%H:%M:%S")), e),
    "times as date objects": lambda r, e, n: (_as(
        r, issued=lambda c: pd.Series(c.dt.date, dtype=object),
        opened=lambda c: pd.Series([datetime.datetime.strptime(t, "%d %B %Y").date() for t in c],
                                   dtype=object)), e),
    "kept-format text given as datetime64": lambda r, e, n: (_as(
        r, opened=lambda c: pd.to_datetime(c, format="%d %B %Y")), e),
    "time held as datetime64 in microseconds": lambda r, e, n: (_as(
        r, issued=lambda c: c.astype("datetime64[us]")), e),
    "text codes as integers": lambda r, e, n: (_as(r, code=lambda c: c.astype(int)), e),
    "text codes as floats": lambda r, e, n: (_as(r, code=lambda c: c.astype(float)), e),
    "unseen text": lambda r, e, n: _unseen(r, e, n, "colour", "purple"),
    "unseen code as an integer": lambda r, e, n: _unseen(r, e, n, "code", 99),
    "unseen boolean": lambda r, e, n: _unseen(r, e, n, "code", True),
}


def _given(built):
    service, rows, y, encoded, names = built
    return {form: make(rows, encoded, names) for form, make in FORMS.items()}


def _assert_scores(score, reference, given, y):
    for form, (rows, expected) in given.items():
        np.testing.assert_allclose(score(form, rows), reference.estimate(expected, y), rtol=1e-6,
                                   err_msg=form)


LOAD_AND_SCORE = """
import pickle, sys
import numpy as np
from nimbrel.services.coreset_tree import CoresetTreeServiceLG
estimator, _ = CoresetTreeServiceLG().load_estimator(sys.argv[1], sys.argv[2])
given, y = pickle.load(open(sys.argv[3], "rb"))
np.savez(sys.argv[4], **{form: estimator.estimate(rows, y) for form, (rows, _) in given.items()})
"""


@pytest.mark.parametrize("route", ["get_estimator", "get_estimators", "load_estimator"])
def test_rows_as_given_score_as_the_service_encodes_them(built, tmp_path, route):
    service, rows, y, encoded, names = built
    estimator = service.get_estimator()
    given = _given(built)
    if route == "get_estimator":
        _assert_scores(lambda form, X: estimator.estimate(X, y), estimator, given, y)
        # One row, as a Series of the features by name or as a list.
        for form in ("as built, gaps in text categories", "text codes as integers"):
            X, expected = given[form]
            row = int(np.flatnonzero(X["colour"].isna().to_numpy())[0])
            want = estimator.estimate_one(expected[row], y[row])
            assert estimator.estimate_one(X.iloc[row], y[row]) == pytest.approx(want, rel=1e-6)
            assert estimator.estimate_one(list(X.iloc[row]), y[row]) == \
                pytest.approx(want, rel=1e-6)
    elif route == "get_estimators":
        several = service.get_estimators([{}, {"percent": 5}])
        for one in several:
            _assert_scores(lambda form, X, one=one: one.estimate(X, y), estimator, given, y)
    else:
        file, prep = tmp_path / "est.json", tmp_path / "est_preprocessing.json"
        service.save_estimator(str(file))
        with open(tmp_path / "given.pkl", "wb") as f:
            pickle.dump((given, y), f)
        run = subprocess.run([sys.executable, "-c", LOAD_AND_SCORE, str(file), str(prep),
                              str(tmp_path / "given.pkl"), str(tmp_path / "scores.npz")],
                             capture_output=True, text=True, cwd=tmp_path)
        assert run.returncode == 0, run.stderr
        scores = np.load(tmp_path / "scores.npz")
        _assert_scores(lambda form, X: scores[form], estimator, given, y)
    # Scoring wrote nothing: the categories are those of the build.
    internal = service.data_manager.data_params_internal
    assert internal.categories_ == [[str(i) for i in range(10)], ["blue", "green", "red"]]


def test_numbers_score_as_encoded_rows(built):
    """Encoded rows (arrays of numbers, and frames of numbers not named as
    the features) are scored as they are, as before the reading."""
    service, rows, y, encoded, names = built
    estimator = service.get_estimator()
    plain = estimator.estimate(encoded, y)
    np.testing.assert_array_equal(estimator.estimate(pd.DataFrame(encoded, columns=names), y),
                                  plain)
    np.testing.assert_allclose(estimator.estimate(encoded.astype(object), y), plain, rtol=1e-6)
    assert estimator.estimate_one(encoded[3], y[3]) == plain[3]


def test_a_preprocessing_file_saved_without_the_reading_scores_numbers_and_refuses_rows(
        built, tmp_path):
    """An estimator saved before its preprocessing held the reading loads,
    scores encoded rows as before and refuses rows as given, saying what to
    give."""
    service, rows, y, encoded, names = built
    file, prep = tmp_path / "est.json", tmp_path / "est_preprocessing.json"
    service.save_estimator(str(file))
    earlier = json.loads(prep.read_text())
    del earlier["reading"]
    text = json.dumps(earlier).encode("ascii")
    prep.write_bytes(text)
    saved = json.loads(file.read_text())
    saved["preprocessing_sha256"] = hashlib.sha256(text).hexdigest()
    file.write_text(json.dumps(saved))

    loaded, _ = CoresetTreeServiceLG().load_estimator(str(file), str(prep))
    np.testing.assert_allclose(loaded.estimate(encoded, y),
                               service.get_estimator().estimate(encoded, y), rtol=1e-6)
    for X in (rows, rows.iloc[0], _as(rows, colour=lambda c: c.fillna("red"), code=lambda c: 0)):
        with pytest.raises(ValueError, match=r"^X holds (text|values that are no numbers) \(.*\), "
                                             r"and this estimator scores rows encoded as numbers: "
                                             r".*load_estimator reads from files save_estimator "
                                             r"writes now"):
            loaded.estimate(X, y) if X.ndim == 2 else loaded.estimate_one(X, y[0])


def test_rows_as_given_are_refused_as_predict_refuses_them(built):
    service, rows, y, encoded, names = built
    estimator = service.get_estimator()
    with pytest.raises(ValueError, match=r"^X lacks the feature columns \['code'\]"):
        estimator.estimate(rows.drop(columns="code"), y)
    with pytest.raises(ValueError, match=r"^X has 4 feature columns, but this estimator takes 5 "
                                         r"feature columns"):
        estimator.estimate(rows.iloc[:, :4].to_numpy(dtype=object), y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=r"^Feature 'issued' is a time feature"):
            estimator.estimate(_as(rows, issued=lambda c: np.where(
                np.arange(len(c)) == 2, "soon", c.dt.strftime("%Y-%m-%d"))), y)


@pytest.mark.parametrize("formats", ["mixed", [["opened", "%"]], [["x", "%d %B %Y"]], 5])
def test_a_preprocessing_file_whose_time_formats_no_build_writes_is_refused(built, tmp_path,
                                                                             formats):
    """The kept formats read every later row's text times: a file holding one
    no build writes is refused at load, naming the field, as a service's save
    is."""
    service, rows, y, encoded, names = built
    file, prep = tmp_path / "est.json", tmp_path / "est_preprocessing.json"
    service.save_estimator(str(file))
    edited = json.loads(prep.read_text())
    assert edited["reading"]["time_formats_"] == [["opened", "%d %B %Y"]]
    edited["reading"]["time_formats_"] = formats
    text = json.dumps(edited).encode("ascii")
    prep.write_bytes(text)
    saved = json.loads(file.read_text())
    saved["preprocessing_sha256"] = hashlib.sha256(text).hexdigest()
    file.write_text(json.dumps(saved))
    with pytest.raises(ValueError, match=r"^The preprocessing file .*est_preprocessing\.json "
                                         r"cannot be read \(reading\.time_formats_.*\); save the "
                                         r"estimator again$"):
        CoresetTreeServiceLG().load_estimator(str(file), str(prep))


def _colour(reading):
    """The position of "colour" among the categorical features."""
    return reading["categorical_features_"].index(reading["features"].index("colour"))


def _removed(key):
    return lambda reading: reading.pop(key)


def _categories(change):
    def edit(reading):
        at = _colour(reading)
        reading["categories_"][at] = change(reading["categories_"][at])
    return edit


# Edits of the "reading" entry of a preprocessing file, and the field each
# refusal names.
_EDITED_READINGS = {
    "categories reversed": (_categories(lambda c: c[::-1]),
                            r"reading\.categories_ makes the codes of feature 4 stand for"),
    "categories of a column emptied": (_categories(lambda c: []),
                                       r"reading\.preprocessing\.ohe_used_categories\[4\] holds "
                                       r"0, no code of the 0 categories"),
    "categories a category short": (_categories(lambda c: c[:-1]),
                                    r"reading\.preprocessing\.ohe_used_categories\[4\] holds"),
    "a category twice": (_categories(lambda c: c[:1] + c),
                         r"reading\.categories_\[\d\]\[1\] repeats the category"),
    "categories emptied": (lambda r: r.__setitem__("categories_", []),
                           r"reading\.categories_ must be one list of categories per categorical "
                           r"feature \(\d\), found 0 lists"),
    "categories text": (lambda r: r.__setitem__("categories_", "abc"),
                        r"reading\.categories_ must be one list .*found str"),
    "categories left out": (_removed("categories_"), r"reading\.categories_ is missing"),
    "features left out": (_removed("features"), r"reading\.features is missing"),
    "categorical features left out": (_removed("categorical_features_"),
                                      r"reading\.categorical_features_ is missing"),
    "preprocessing left out": (_removed("preprocessing"), r"reading\.preprocessing is missing"),
    "a categorical feature past the features": (
        lambda r: r["categorical_features_"].__setitem__(-1, 99),
        r"reading\.categorical_features_\[\d\] must be a feature position below 5"),
    "a time feature also a category": (
        lambda r: r.__setitem__("time_features_", r["categorical_features_"][:1]),
        r"reading\.time_features_ holds feature \d, which categorical_features_ holds too"),
    "the entry text": (None, r"reading must be a mapping, found str"),
}


def _with_reading(file, prep, edit):
    """The pair of files with the preprocessing's reading edited, the
    estimator's record of its digest made to agree."""
    edited = json.loads(prep.read_text())
    if edit is None:
        edited["reading"] = "abc"
    else:
        edit(edited["reading"])
    text = json.dumps(edited).encode("ascii")
    prep.write_bytes(text)
    saved = json.loads(file.read_text())
    saved["preprocessing_sha256"] = hashlib.sha256(text).hexdigest()
    file.write_text(json.dumps(saved))


@pytest.mark.parametrize("edit, field", list(_EDITED_READINGS.values()),
                         ids=list(_EDITED_READINGS))
def test_a_preprocessing_file_whose_reading_no_build_writes_is_refused(built, tmp_path, edit,
                                                                      field):
    """The reading of an estimator's preprocessing file is checked at load as
    a tree save's is, and against the categories the file names: an edit is
    refused naming the file and the field, not scored otherwise or failing
    later with the user's rows blamed."""
    service, rows, y, encoded, names = built
    file, prep = tmp_path / "est.json", tmp_path / "est_preprocessing.json"
    service.save_estimator(str(file))
    _with_reading(file, prep, edit)
    with pytest.raises(ValueError, match=r"^The preprocessing file .*est_preprocessing\.json "
                                         r"cannot be read \(" + field):
        CoresetTreeServiceLG().load_estimator(str(file), str(prep))


def _counting_batches(monkeypatch):
    """The number of batches `_numeric_rows` was called for, as a list that
    grows by one a call."""
    calls = []
    read = SensitivityEstimatorBase._numeric_rows

    def counted(self, X, *args, **kwargs):
        calls.append(len(X) if not hasattr(X, "shape") else X.shape[0])
        return read(self, X, *args, **kwargs)
    monkeypatch.setattr(SensitivityEstimatorBase, "_numeric_rows", counted)
    return calls


@pytest.mark.parametrize("batch", [1, 7, 1_000])
def test_scores_in_batches_equal_the_scores_of_all_rows_at_once(built, monkeypatch, batch):
    """Rows scored in batches (here forced, `MAX_BATCH_ROWS`; by max_memory_gb
    as predict's batches otherwise) score exactly as all at once: raw rows of
    text, gaps and times as a frame and as a list of rows, encoded rows, with
    weights."""
    service, rows, y, encoded, names = built
    estimator = service.get_estimator()
    w = np.linspace(0.5, 2.0, len(y))
    forms = {"frame": rows, "list": rows.astype(object).values.tolist(), "encoded": encoded}
    whole = {name: estimator.estimate(X, y, w=w) for name, X in forms.items()}
    assert np.isfinite(whole["frame"]).all()
    calls = _counting_batches(monkeypatch)
    monkeypatch.setattr(tree_utils, "MAX_BATCH_ROWS", batch)
    for name, X in forms.items():
        del calls[:]
        np.testing.assert_array_equal(estimator.estimate(X, y, w=w), whole[name], err_msg=name)
        size = -(-len(y) // -(-len(y) // batch))
        assert calls == [min(size, len(y) - at) for at in range(0, len(y), size)]
    # Labels of another number of rows are refused as without batches.
    with pytest.raises(ValueError):
        estimator.estimate(rows, y[:-1])


def test_lightweight_scores_in_batches_equal_the_scores_of_all_rows_at_once(tmp_path,
                                                                           monkeypatch):
    table = _table(1_200).drop(columns="opened")
    service = CoresetTreeServiceLG(
        data_params={"target": {"name": "y"}}, chunk_size=400, chunk_sample_ratio=0.2,
        coreset_params={"random_state": 5, "enable_estimation": True, "algorithm": "lightweight"},
        working_directory=str(tmp_path))
    service.build_from_df(table, verbose=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        estimator = service.get_estimator()
    rows = table.drop(columns="y")
    whole = estimator.estimate(rows)
    assert np.isfinite(whole).all()
    calls = _counting_batches(monkeypatch)
    monkeypatch.setattr(tree_utils, "MAX_BATCH_ROWS", 500)
    np.testing.assert_array_equal(estimator.estimate(rows), whole)
    assert calls == [400, 400, 400]


def test_a_one_hot_block_kept_sparse_is_batched_by_its_entries(tmp_path, monkeypatch):
    """An estimator whose states hold a 1,500-code column by its categories
    keeps the rows' one-hot block sparse: loaded by a service of a small
    max_memory_gb, it scores raw rows in batches of many more rows than their
    dense encoding (1,502 values a row) would let one batch hold, and the
    scores are those of one batch."""
    rng = np.random.default_rng(3)
    n, codes = 3_000, 1_500
    table = pd.DataFrame({"x0": rng.normal(size=n), "x1": rng.normal(size=n),
                          "t": rng.permutation(np.arange(n) % codes).astype(str)})
    table["y"] = (table["x0"] + rng.normal(size=n) > 0).astype(int)
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=1_000,
                                   chunk_sample_ratio=0.2, coreset_params={"random_state": 5},
                                   build_w_estimation=True, working_directory=str(tmp_path))
    service.build_from_df(table, verbose=0)
    file, prep = tmp_path / "est.json", tmp_path / "est_preprocessing.json"
    service.save_estimator(str(file))
    rows, y = table.drop(columns="y"), table["y"].to_numpy()
    whole = service.get_estimator().estimate(rows, y)
    assert np.isfinite(whole).all()

    memory = 0.0002
    small = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, max_memory_gb=memory)
    estimator, _ = small.load_estimator(str(file), str(prep))
    dense = tree_utils.encoded_rows_per_batch(3, [range(codes)], memory)
    calls = _counting_batches(monkeypatch)
    np.testing.assert_array_equal(estimator.estimate(rows, y), whole)
    assert len(calls) > 1 and max(calls) > 10 * dense, (calls, dense)
