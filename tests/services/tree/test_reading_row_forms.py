"""The last row forms predict and the estimators read alike: lists of rows
with gaps of every kind, time features given gaps alone as text, frames of
encoded rows under integer labels, year-first text times, cells of no kind a
feature holds; and estimators of a loaded service, or of categories of dates,
the same as the live service's. Scores are checked against the same rows as
a frame (the reading lists must agree with) or as the service encodes them
for its own coreset."""

import datetime
import json
import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

N = 3_000


def _service(table, tmp_path, **kw):
    service = CoresetTreeServiceLG(
        data_params={"target": {"name": "y"}}, coreset_params={"random_state": 5},
        chunk_size=500, chunk_sample_ratio=0.2, build_w_estimation=True,
        working_directory=str(tmp_path), **kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        service.build_from_df(table, verbose=0)
        service.fit()
    return service


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """A number, a time feature held as datetime64, a text category with
    gaps, another number; the service, its estimator, the rows of its
    coreset as it encodes them (float32, as estimators score them) and
    their labels."""
    rng = np.random.default_rng(3)
    table = pd.DataFrame({
        "x": rng.normal(size=N),
        "t": pd.Timestamp("2023-01-01") + pd.to_timedelta(rng.integers(0, 400, N), unit="D"),
        "c": rng.choice(["a", "b", "c", None], size=N),
        "z": rng.normal(size=N),
    })
    table["y"] = (table["x"] + (table["c"] == "a") + (table["t"] > pd.Timestamp("2023-07-01")) +
                  rng.normal(size=N) > 0.5).astype(int)
    service = _service(table, tmp_path_factory.mktemp("forms"))
    coreset = service.get_coreset(preprocessing_stage="auto", sparse_threshold=0.0)
    encoded = np.asarray(coreset["X"], dtype=np.float32)
    return service, service.get_estimator(), table.drop(columns="y"), encoded, \
        np.asarray(coreset["y"])


def _rows(table):
    """Six rows of `table` with their times as ISO text: a list of them holds
    text and floats alone, which numpy makes all text."""
    rows = table.iloc[:6].astype(object)
    rows["t"] = table["t"].iloc[:6].dt.strftime("%Y-%m-%d").to_numpy(dtype=object)
    return rows.reset_index(drop=True)


def _both(service, estimator, X):
    """predict_proba and the estimates of the rows `X`."""
    return service.predict_proba(X)[:, 1], estimator.estimate(X, np.zeros(len(X)))


@pytest.mark.parametrize("column", ["c", "z", "t"])
@pytest.mark.parametrize("gap", [np.nan, None, pd.NA, pd.NaT], ids=["NaN", "None", "NA", "NaT"])
def test_a_list_of_rows_reads_as_the_frame_of_the_same_rows(built, gap, column):
    """Every gap of a list of rows is a gap, in a category, a number and a
    time column alike: predict and the estimator read the list as the frame
    of the same rows, and the gap as the frame's missing value (None)."""
    service, estimator, table, encoded, y = built
    rows = _rows(table)
    rows.loc[[1, 4], column] = gap
    meant = _rows(table)
    meant.loc[[1, 4], column] = None
    want = _both(service, estimator, meant)
    for given in (rows, rows.to_numpy(dtype=object).tolist()):
        for got, expected in zip(_both(service, estimator, given), want):
            np.testing.assert_allclose(got, expected, rtol=1e-6)


@pytest.mark.parametrize("gaps", [["", "NaT", "nan", "", "NaN", "NaT"], [""] * 6])
def test_a_time_feature_given_gaps_alone_as_text_reads_them_as_gaps(built, gaps):
    service, estimator, table, encoded, y = built
    rows = _rows(table)
    rows["t"] = gaps
    meant = _rows(table)
    meant["t"] = None
    for got, expected in zip(_both(service, estimator, rows), _both(service, estimator, meant)):
        np.testing.assert_allclose(got, expected, rtol=1e-6)


def test_year_first_text_reads_year_month_day_whatever_the_rows(built):
    """Year-first text other than ISO reads year, month, day in every batch,
    each row as itself in whichever order the rows come; text that reads
    year, day, month alone is refused, in either order of the rows."""
    service, estimator, table, encoded, y = built
    rows = pd.DataFrame({"x": [0.3, -0.2], "t": ["2023/05/07", "2023/06/07"], "c": ["a", "b"],
                         "z": [0.1, 0.4]})
    meant = rows.assign(t=pd.to_datetime(["2023-05-07", "2023-06-07"]))
    want = service.predict_proba(meant)
    np.testing.assert_array_equal(service.predict_proba(rows), want)
    np.testing.assert_array_equal(service.predict_proba(rows.iloc[::-1]), want[::-1])
    ambiguous = rows.assign(t=["2023/05/07", "2023/25/07"])
    for X in (ambiguous, ambiguous.iloc[::-1]):
        with pytest.raises(ValueError, match=r"^Feature 't' is a time feature .* holds year-first "
                                             r"text times \('2023/25/07'\) that read only year, "
                                             r"day, month \('%Y/%d/%m'\).*format='%Y/%d/%m'"):
            service.predict_proba(X)
        with pytest.raises(ValueError, match=r"^Feature 't' .*'2023/25/07'"):
            estimator.estimate(X, np.zeros(2))


@pytest.mark.parametrize("column", ["c", "z"])
@pytest.mark.parametrize("cell", [[1, 2], {"a": 1}, {1, 2}, 1 + 2j],
                         ids=["list", "dict", "set", "complex"])
def test_a_cell_of_no_kind_a_feature_holds_is_refused_naming_its_column(built, cell, column):
    """As a build refuses it, with the build's message: never "unhashable
    type" naming no column, and a complex number is never scored as its
    real part."""
    service, estimator, table, encoded, y = built
    rows = _rows(table)
    rows.at[2, column] = cell
    refused = rf"^Feature '{column}' holds .*{type(cell).__name__}.*, which a saved service " \
              r"cannot keep: convert the column to numbers, text or times before giving the " \
              r"rows to "
    with pytest.raises(ValueError, match=refused + "the model of CoresetTreeServiceLG$"):
        service.predict_proba(rows)
    with pytest.raises(ValueError, match=refused + "this estimator$"):
        estimator.estimate(rows.to_numpy(dtype=object).tolist(), np.zeros(len(rows)))


def test_a_loaded_service_gives_the_live_estimator(built, tmp_path):
    """The estimation states a save keeps come back in the float type they
    were computed in (float32 rows): the union of the loaded states is that
    of the live ones, and the two estimators score rows alike."""
    service, estimator, table, encoded, y = built
    loaded = CoresetTreeServiceLG.load(service.save(str(tmp_path / "save")),
                                       working_directory=str(tmp_path))
    np.testing.assert_allclose(loaded.get_estimator().estimate(encoded, y),
                               estimator.estimate(encoded, y), rtol=1e-6)


def test_encoded_rows_in_a_frame_whose_labels_are_the_feature_names(tmp_path):
    """A service built from a frame labelled 0..3: the frame of its encoded
    rows (labels 0..6, among them the features' names) is scored as the
    encoded rows are; a frame of numbers as wide under other labels that
    hold the features is refused, naming both readings; the raw rows by
    name are read."""
    rng = np.random.default_rng(8)
    table = pd.DataFrame({0: rng.normal(size=N), 1: rng.choice(["a", "b", "c", "d"], size=N),
                          2: rng.normal(size=N), 3: rng.normal(size=N)})
    table["y"] = (table[0] + (table[1] == "a") + rng.normal(size=N) > 0).astype(int)
    service = _service(table, tmp_path)
    coreset = service.get_coreset(preprocessing_stage="auto", sparse_threshold=0.0)
    encoded, y = np.asarray(coreset["X"], dtype=np.float32), np.asarray(coreset["y"])
    assert encoded.shape[1] == 7
    estimator = service.get_estimator()
    want = estimator.estimate(encoded, y)
    np.testing.assert_array_equal(estimator.estimate(pd.DataFrame(encoded), y), want)
    with pytest.raises(ValueError, match=r"^X is a frame of numbers as wide as the encoded rows "
                                         r"\(7 columns\) that holds the features \[0, 1, 2, 3\] "
                                         r"by name among others: read by name .* or by position "
                                         r"as encoded rows"):
        estimator.estimate(pd.DataFrame(encoded, columns=[3, 2, 1, 0, "p", "q", "r"]), y)
    rows = table.drop(columns="y").iloc[np.asarray(coreset["ind"])]
    np.testing.assert_allclose(estimator.estimate(rows, y), want, rtol=1e-6)


def test_an_estimator_of_categories_of_dates_saves_and_loads(tmp_path):
    """Categories of date objects are saved as their ISO text: the files
    are JSON, and the loaded estimator reads and scores rows as the live
    one."""
    rng = np.random.default_rng(9)
    days = [datetime.date(2023, 1, 1) + datetime.timedelta(days=int(i))
            for i in rng.integers(0, 6, N)]
    table = pd.DataFrame({"x": rng.normal(size=N), "d": pd.Series(days, dtype=object)})
    table.loc[::50, "d"] = None
    table["y"] = (table["x"] + (table["d"] == datetime.date(2023, 1, 2)) +
                  rng.normal(size=N) > 0).astype(int)
    service = _service(table, tmp_path)
    file = tmp_path / "est.json"
    live, _ = service.save_estimator(str(file))
    saved = json.loads((tmp_path / "est_preprocessing.json").read_text())
    assert saved["ohe_used_categories"]["order"]["1"][:2] == ["2023-01-01", "2023-01-02"]
    loaded, _ = CoresetTreeServiceLG().load_estimator(str(file), str(tmp_path /
                                                                      "est_preprocessing.json"))
    rows, y = table.drop(columns="y").iloc[:200], table["y"].to_numpy()[:200]
    np.testing.assert_allclose(loaded.estimate(rows, y), live.estimate(rows, y), rtol=1e-6)
