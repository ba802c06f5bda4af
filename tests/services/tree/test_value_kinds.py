"""Every kind of column a user brings, in every role a column plays (feature,
target, target with gaps, chunk_by key, original rows kept with `save_orig`,
index column), on
both stores, with a supervised and an unsupervised tree service: each cell
either works and round-trips through build, partial build, fit, predict, save
and load, or is refused at the build by an error that names the column.

A new kind of column is one new row of KINDS, naming the roles that refuse
it (a target with gaps is refused as the target is)."""

import datetime
import decimal
import os
import uuid

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from sklearn.linear_model import LogisticRegression

from nimbrel.services.coreset import CoresetServiceLG
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
)

from .._values import plain as _plain

N, CHUNK, FIRST = 48, 16, 32


def _with_gaps(values, dtype=None, gaps=True):
    """`values` with every 7th one missing (the gap of their pandas type)."""
    series = pd.Series(values, dtype=dtype)
    return series.where(np.arange(len(series)) % 7 != 0) if gaps else series


def _objects(values, gaps=True):
    series = pd.Series(list(values), dtype=object)
    if gaps:
        series[::7] = None
    return series


def _pick(pool, n, unique):
    """n values: each a distinct one of `pool` (a function of the position)
    for an index column, else three of them in turn."""
    return [pool(i) if unique else pool(i % 3) for i in range(n)]


def _times(tz, unique, gaps, unit="ns"):
    # Hours from 30 March: Paris leaves winter time on the 31st.
    times = pd.date_range("2024-03-30 22:00", periods=N, freq="h", tz=tz, unit=unit)
    if not unique:
        times = times[np.arange(N) % 3]
    return _with_gaps(times, gaps=gaps)


_ZONES = ["UTC", "Europe/Paris", "Asia/Tokyo"]

def _not_kept(type_name):
    """The refusals of a kind of value that no role keeps, by role."""
    what = f"{type_name} values"
    return {"feature": f"^Feature 'c' holds {what}, which a saved service cannot keep",
            "chunk_by": f"^Feature 'c' holds {what}", "orig": f"^Feature 'c' holds {what}",
            "target": f"^Target 'c' holds {what}, which are no classification labels",
            "index": f"^Index column 'c' holds {what}, which name no rows"}


_NO_LABELS = "^Target 'c' holds {}, which are no classification labels"
_TIMES = {"target": _NO_LABELS.format("times")}

# (name, values(n, unique, gaps), {role: the error a build in that role is
# refused with}): `unique` asks for distinct values (an index column), `gaps`
# for missing values (an index has none, nor the target of the "target"
# role; a kind whose type has no gap gives none). Every role not named works.
KINDS = [
    ("int64", lambda n, u, g: pd.Series(_pick(lambda i: i * 3, n, u), dtype="int64"), {}),
    ("float32", lambda n, u, g: pd.Series(_pick(lambda i: i * 1.5, n, u), dtype="float32"),
     {"target": _NO_LABELS.format(r"fractional numbers \(1.5\)"),
      "index": "^Index column 'c' holds 1.5 at row 1: index values must be present, and numbers "
               "finite whole numbers"}),
    # Ids and hashes: labels beyond int64 beside small ones, which no float keeps apart.
    ("uint64 past 2**63", lambda n, u, g: pd.Series(_pick(lambda i: 2 ** 63 + 5 + 8 * i if i else 7,
                                                          n, u), dtype="uint64"),
     {"index": "^Index column 'c' holds 9223372036854775821 at row 1: its values are integers "
               "beyond the 64-bit range"}),
    ("Int64 with NA", lambda n, u, g: _with_gaps(_pick(lambda i: i, n, u), "Int64", g), {}),
    ("Float64 with NA", lambda n, u, g: _with_gaps(_pick(lambda i: i * 2.0, n, u), "Float64", g), {}),
    ("boolean with NA", lambda n, u, g: _with_gaps(_pick(lambda i: i % 2 == 0, n, u), "boolean", g),
     {"index": "^Index column 'c' holds booleans, which name no rows"}),
    ("booleans as objects", lambda n, u, g: _objects(_pick(lambda i: i % 2 == 0, n, u), g),
     {"index": "^Index column 'c' holds booleans, which name no rows"}),
    # Ids and hashes as Python integers: an SQL table keeps no original rows of them.
    ("integers past 2**63 as objects", lambda n, u, g: _objects(
        _pick(lambda i: 2 ** 63 + 5 + 8 * i if i else 7, n, u), g),
     {"orig sqlite": "^Column 'c' holds integers beyond the 64-bit range "
                     r"\(9223372036854775821\), which an SQL table keeps original rows within",
      "index": "^Index column 'c' holds 9223372036854775821 at row 1: its values are integers "
               "beyond the 64-bit range"}),
    ("text", lambda n, u, g: _objects(_pick(lambda i: f"t{i}", n, u), g), {}),
    ("string with NA", lambda n, u, g: _with_gaps(_pick(lambda i: f"s{i}", n, u), "string", g), {}),
    ("pyarrow string with NA", lambda n, u, g: _with_gaps(_pick(lambda i: f"p{i}", n, u),
                                                          "string[pyarrow]", g), {}),
    ("category with NaN", lambda n, u, g: _with_gaps(_pick(lambda i: f"c{i}", n, u), "category", g),
     {}),
    ("numbers and text", lambda n, u, g: _objects(_pick(lambda i: [2.5, "a", 7][i % 3] if not u
                                                        else (i if i % 2 else f"k{i}"), n, u), g),
     {"target": r"^The target \(c\) holds values of different types \(number, text\)",
      "chunk_by": r"^The chunk_by column 'c' holds values of different types \(number, text\)",
      "index": "^Index column 'c' holds 1 at row 1: its values are numbers and text mixed"}),
    ("Decimal", lambda n, u, g: _objects(_pick(lambda i: decimal.Decimal(i) / 4, n, u), g),
     _not_kept("decimal.Decimal")),
    ("UUID", lambda n, u, g: _objects(_pick(lambda i: uuid.UUID(int=i + 1), n, u), g),
     _not_kept("uuid.UUID")),
    ("date", lambda n, u, g: _objects(_pick(lambda i: datetime.date(2024, 1, 1) + datetime.timedelta(i),
                                            n, u), g),
     {"target": _NO_LABELS.format("dates")}),
    ("datetime objects", lambda n, u, g: _objects(_pick(
        lambda i: datetime.datetime(2024, 1, 1, 12) + datetime.timedelta(hours=i), n, u), g), _TIMES),
    ("naive times", lambda n, u, g: _times(None, u, g), _TIMES),
    ("UTC times", lambda n, u, g: _times("UTC", u, g), _TIMES),
    ("daylight-saving times", lambda n, u, g: _times("Europe/Paris", u, g), _TIMES),
    ("times out of nanosecond range", lambda n, u, g: _with_gaps(
        np.array(_pick(lambda i: np.datetime64("2300-01-01", "s") + np.timedelta64(i, "h"), n, u)),
        gaps=g), _TIMES),
    ("times in several zones", lambda n, u, g: _objects(_pick(
        lambda i: (pd.Timestamp("2024-01-01 12:00", tz="UTC") + pd.Timedelta(hours=i)).tz_convert(
            _ZONES[i % 3]), n, u), g), _TIMES),
    ("zoned times and text", lambda n, u, g: _objects(_pick(
        lambda i: pd.Timestamp("2024-01-01", tz="UTC") + pd.Timedelta(hours=i) if i % 2 else f"x{i}",
        n, u), g), _not_kept("pandas.Timestamp, str")),
    ("timedelta", lambda n, u, g: _with_gaps(pd.to_timedelta(_pick(lambda i: i * 60, n, u), unit="s"),
                                             gaps=g),
     {"target": _NO_LABELS.format(r"spans of time \(timedelta\)"),
      "index": r"^Index column 'c' holds spans of time \(timedelta\), which name no rows"}),
    ("Period", lambda n, u, g: _with_gaps(pd.PeriodIndex(_pick(lambda i: pd.Period("2024-01", "M") + i,
                                                               n, u)), gaps=g),
     _not_kept("pandas.Period")),
    ("Interval", lambda n, u, g: _with_gaps(pd.IntervalIndex.from_breaks(range(n + 1))[
        np.arange(n) if u else np.arange(n) % 3], gaps=g), _not_kept("pandas.Interval")),
    ("Arrow timestamps", lambda n, u, g: _with_gaps(pd.Series(
        _pick(lambda i: pd.Timestamp("2024-01-01") + pd.Timedelta(hours=i), n, u),
        dtype=pd.ArrowDtype(pa.timestamp("us"))), gaps=g), _TIMES),
]

ROLES = ["feature", "target", "target with gaps", "chunk_by", "orig", "index"]
_TARGETS = ("target", "target with gaps")


def _data(kind, role, supervised):
    values = _VALUES[kind]
    rng = np.random.default_rng(7)
    X = rng.normal(size=(N, 3))
    data = pd.DataFrame({f"f{i}": X[:, i] for i in range(3)})
    if role in _TARGETS:
        data["c"] = values(N, False, role != "target")
    else:
        data["c"] = values(N, role == "index", role != "index")
    if supervised and role not in _TARGETS:
        data["y"] = np.where(X[:, 0] + rng.normal(size=N) > 0, 1, 0)
    return data


def _service(role, supervised, store):
    data_params = {"target": {"name": "c" if role in _TARGETS else "y"}} if supervised else {}
    if role == "orig":
        data_params["save_orig"] = True
    if role == "index":
        data_params["index"] = {"name": "c"}
    kw = dict(chunk_size=CHUNK, data_manager=store, data_params=data_params or None,
              coreset_params={"random_state": 5})
    if role == "chunk_by":
        kw["chunk_by"] = "c"
        kw["chunk_size"] = 0
    if supervised:
        return CoresetTreeServiceLG(**kw)
    return CoresetTreeServiceKMeans(optimized_for="training", k=2, **kw)


def _same_values(got, given):
    """Equal value by value, of the same Python type; gaps of any kind are
    equal to each other."""
    got, given = [_plain(v) for v in got], [_plain(v) for v in given]
    assert len(got) == len(given)
    for a, b in zip(got, given):
        if pd.api.types.is_scalar(b) and pd.isna(b):
            assert pd.api.types.is_scalar(a) and pd.isna(a), (a, b)
            continue
        assert a == b and type(a) is type(b), (a, b)


def _features(data, role):
    drop = [c for c in ("y", "c") if c in data.columns and (c == "y" or role in (*_TARGETS, "index"))]
    return data.drop(columns=drop)


def _positions(data, ind, role):
    """Row positions in `data` of the coreset's index values."""
    if role != "index":
        return np.asarray(ind, dtype=np.int64)
    given = [_plain(v) for v in data["c"]]
    return np.array([given.index(_plain(v)) for v in ind])


def _check_coreset(service, data, role):
    coreset = service.get_coreset(level=0)
    ind = coreset["ind"]
    assert len(ind)
    if role == "index":
        # The coreset names rows by the values given (whole numbers held as
        # floats as the integers they are).
        given = data["c"].astype("Int64") if data["c"].dtype.kind == "f" else data["c"]
        _same_values(ind, [given.iloc[p] for p in _positions(data, ind, role)])
    if role == "orig":
        original = service.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        rows = _positions(data, original["ind"], role)
        _same_values(original["X"]["c"], data["c"].iloc[rows])
    return ind


def _range_query(service, data, role, ind):
    """The indexes of the coreset of the rows whose chunk_by key is the
    first key given, for a chunk_by key; else None."""
    if role != "chunk_by":
        return None
    key = data["c"].dropna().iloc[0]
    part = service.get_coreset(level=0, seq_from=key, seq_to=key)["ind"]
    assert 0 < len(part) <= len(ind)
    return part


def _run(kind, role, store, supervised, tmp):
    data = _data(kind, role, supervised)
    service = _service(role, supervised, store)
    service.build_from_df(data.iloc[:FIRST], verbose=0)
    service.partial_build_from_df(data.iloc[FIRST:], verbose=0)
    ind = _check_coreset(service, data, role)
    part = _range_query(service, data, role, ind)
    service.fit(level=0)
    features = _features(data, role)
    predicted = service.predict(features)
    if role in _TARGETS:
        # Labels given, of their own kind (rows without one are left out).
        labels = [_plain(v) for v in data["c"].dropna().tolist()]
        assert {_plain(p) for p in predicted} <= set(labels)
        assert {type(_plain(p)) for p in predicted} <= {type(v) for v in labels}
    loaded = type(service).load(service.save(tmp / "saves"))
    again = _check_coreset(loaded, data, role)
    np.testing.assert_array_equal(np.asarray(again, dtype=object), np.asarray(ind, dtype=object))
    if part is not None:
        np.testing.assert_array_equal(_range_query(loaded, data, role, ind), part)
    _same_values(loaded.predict(features), predicted)


_VALUES = {kind: values for kind, values, _ in KINDS}
_REFUSED = {(kind, role): error for kind, _, refused in KINDS for role, error in refused.items()}


def _refused(kind, role, store):
    """The error a build of `kind` in `role` on `store` is refused with, or None."""
    if role == "target with gaps":
        role = "target"
    return _REFUSED.get((kind, f"{role} {store}")) or _REFUSED.get((kind, role))


def _has_gaps(kind):
    return bool(pd.Series(_VALUES[kind](N, False, True)).isna().any())


# A kind whose type holds no gap gives the target with gaps no cell.
CELLS = [(kind, role, supervised) for kind, _, _ in KINDS for role in ROLES
         for supervised in (True, False) if supervised or role not in _TARGETS
         if role != "target with gaps" or _has_gaps(kind)]


# pandas tells that SQL keeps timedeltas as integers; they are read back as
# timedeltas. Ids far beyond the other features leave k-means fewer distinct
# points than clusters, as scikit-learn tells. The build tells of the rows
# without a target, which it leaves out.
@pytest.mark.filterwarnings("ignore:the 'timedelta' type is not supported:UserWarning")
@pytest.mark.filterwarnings("ignore:The target column 'c' has no value:UserWarning")
@pytest.mark.filterwarnings("ignore:Number of distinct clusters:sklearn.exceptions.ConvergenceWarning")
# Dates and times held as objects build as categories, with a warning saying
# how to build them as times.
@pytest.mark.filterwarnings("ignore:Feature 'c' holds dates or times as objects:UserWarning")
# A feature of times is one number, its days since 1970 (tens of thousands
# beside the other features' units), which the default solver does not fit
# within its iterations unscaled.
@pytest.mark.filterwarnings("ignore:lbfgs failed to converge:sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
@pytest.mark.parametrize("kind, role, supervised", CELLS,
                         ids=[f"{k}-{r}-{'lg' if s else 'kmeans'}" for k, r, s in CELLS])
def test_value_kind_in_role(isolated, kind, role, store, supervised):
    if not supervised and os.environ.get("REDUCED_REPEATS") == "1":
        # The sanitizer pass, where compiled code runs many times slower:
        # intake is the same Python for both services, and the supervised
        # half takes every path of it; the release pass runs both halves.
        pytest.skip("the unsupervised half of the table runs in the release pass")
    refused = _refused(kind, role, store)
    if refused is None:
        _run(kind, role, store, supervised, isolated["tmp"])
        return
    service = _service(role, supervised, store)
    with pytest.raises(ValueError, match=refused):
        service.build_from_df(_data(kind, role, supervised), verbose=0)


@pytest.mark.parametrize("kind", [kind for kind, _, refused in KINDS
                                  if refused.get("chunk_by", "").startswith("^Feature")])
def test_chunk_by_key_of_values_no_save_keeps(isolated, kind):
    # Keys given by a function, of no feature: the tree saves them itself.
    data = _data(kind, "chunk_by", True)
    keys = data.pop("c")
    service = CoresetTreeServiceLG(chunk_size=0, chunk_by=lambda frame: keys.loc[frame.index].to_numpy(),
                                   data_params={"target": {"name": "y"}})
    # Times mixed with text are first refused for having no order.
    with pytest.raises(ValueError, match=r"^The chunk_by key of .*<lambda> holds (.*, which a saved "
                                         "service cannot keep|values of different types)"):
        service.build_from_df(data, verbose=0)


@pytest.mark.parametrize("as_objects", [False, True], ids=["uint64", "Python ints"])
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_labels_past_2_63_predict_the_same_after_load(isolated, store, as_objects):
    # Ids and hashes as labels, beside a small one, with a model trained on
    # their codes (the decision-tree service's boosted model): after a load
    # each prediction is still a label, the one predicted before.
    xgboost = pytest.importorskip("xgboost")
    labels = np.array([7, 2 ** 63 + 5, 2 ** 63 + 13], dtype=np.uint64)
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 3))
    data = pd.DataFrame(X, columns=["a", "b", "c"])
    data["y"] = labels[(X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5).astype(int)]
    if as_objects:
        data["y"] = pd.Series(data["y"].tolist(), dtype=object)
    service = CoresetTreeServiceDTC(chunk_size=100, data_manager=store, optimized_for="training",
                                    data_params={"target": {"name": "y"}},
                                    coreset_params={"random_state": 5},
                                    model_cls=xgboost.XGBClassifier)
    service.build_from_df(data, verbose=0)
    service.fit(level=0)
    predicted = service.predict(data[["a", "b", "c"]])
    assert set(predicted.tolist()) <= set(labels.tolist())
    loaded = CoresetTreeServiceDTC.load(service.save(isolated["tmp"] / "saves"))
    np.testing.assert_array_equal(loaded.predict(data[["a", "b", "c"]]), predicted)


@pytest.mark.parametrize("labels", [[np.int64(0), np.int64(4)], [0, np.int64(4)],
                                    [np.False_, np.True_]],
                         ids=["numpy_ints", "python_and_numpy_ints", "numpy_bools"])
def test_labels_of_numpy_scalars_held_as_objects_save_and_load(isolated, labels):
    # An object column built from numpy's values: the trees keep their
    # class sizes by label, and a save writes them.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    data = pd.DataFrame(X, columns=["a", "b", "c"])
    data["y"] = pd.Series([labels[int(v > 0)] for v in X[:, 0]], dtype=object)
    service = CoresetTreeServiceLG(chunk_size=100, optimized_for="training",
                                   data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 0})
    service.build_from_df(data, verbose=0)
    service.fit()
    predicted = service.predict(data[["a", "b", "c"]])
    loaded = CoresetTreeServiceLG.load(service.save(isolated["tmp"] / "saves"))
    np.testing.assert_array_equal(loaded.predict(data[["a", "b", "c"]]), predicted)
    np.testing.assert_array_equal(loaded.get_coreset()["ind"], service.get_coreset()["ind"])


# Labels with gaps as a CSV of labels with empty cells reads them: the rows
# without a label are left out, and every getter hands the rest on as labels
# of their own kind, which the caller's own classifier takes.
@pytest.mark.filterwarnings("ignore:The target column 'y' has no value:UserWarning")
@pytest.mark.parametrize("labels, dtype, kind", [
    ([0, 2], "Int64", np.int64),
    ([False, True], "boolean", np.bool_),
    ([0, 2], object, np.int64),
    ([False, True], object, np.bool_),
], ids=["Int64", "boolean", "ints as objects", "bools as objects"])
def test_getters_give_labels_with_gaps_of_their_kind(isolated, labels, dtype, kind):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = pd.Series([labels[int(v > 0)] for v in X[:, 0]], dtype=dtype)
    y[::9] = None
    data = pd.DataFrame(X, columns=["a", "b", "c"]).assign(y=y)
    # Five leaves and more: the tuning data's folds split them.
    service = CoresetTreeServiceLG(chunk_size=50, optimized_for="training",
                                   data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 0})
    service.build_from_df(data, verbose=0)
    got = {f"get_coreset {stage!r}": service.get_coreset(level=0, preprocessing_stage=stage)
           for stage in ("auto", "user")}
    got["get_hyperparameter_tuning_data"] = service.get_hyperparameter_tuning_data(
        preprocessing_stage="auto", as_df=False)
    for what, coreset in got.items():
        assert coreset["y"].dtype == kind, what
        assert set(coreset["y"].tolist()) == set(labels), what
        LogisticRegression().fit(coreset["X"], coreset["y"], sample_weight=coreset["w"])
    cleaning = service.get_cleaning_samples(size=10)
    assert cleaning["y"].dtype == kind


@pytest.mark.parametrize("kind", [kind for kind, _, refused in KINDS
                                  if refused.get("target", "").startswith("^Target")])
def test_single_coreset_service_refuses_the_same_labels(isolated, kind):
    data = _data(kind, "target", True)
    service = CoresetServiceLG(data_params={"target": {"name": "c"}},
                               coreset_params={"random_state": 5})
    with pytest.raises(ValueError, match=_REFUSED[kind, "target"]):
        service.build_from_df(data)


def _key_data(values):
    data = _data("int64", "chunk_by", True)
    data["c"] = pd.Series(values, dtype=object)
    return data


_SURROGATE = ["k\ud800" if i % 2 else "k" for i in range(N)]


# chunk_by keys are saved with the tree as JSON: lists, and text UTF-8 cannot
# encode (a lone surrogate), are refused at the build, naming the key.
@pytest.mark.parametrize("keys, chunk_by, error", [
    ([[i % 3, 1] for i in range(N)], "c",
     r"^The chunk_by column 'c' holds arrays \(lists\), which a saved service cannot keep"),
    (_SURROGATE, "c", "^The chunk_by column 'c' holds text that cannot be encoded as UTF-8 at row 1"),
    (_SURROGATE, ["c", "f0"],
     "^The chunk_by column 'c' holds text that cannot be encoded as UTF-8 at row 1"),
    (_SURROGATE, lambda frame: frame["c"].to_numpy(),
     "^The chunk_by key of .*<lambda> holds text that cannot be encoded as UTF-8 at row 1"),
], ids=["lists", "lone surrogate", "part of a key", "a function's key"])
def test_chunk_by_keys_no_save_keeps_refused(isolated, keys, chunk_by, error):
    service = CoresetTreeServiceLG(chunk_size=0, chunk_by=chunk_by,
                                   data_params={"target": {"name": "y"},
                                                "features": [{"name": f"f{i}"} for i in range(3)]})
    with pytest.raises(ValueError, match=error):
        service.build_from_df(_key_data(keys), verbose=0)


def test_list_feature_named_when_refused(isolated):
    # The model's encoding takes numbers and categories; a feature of lists is
    # named as the user named it.
    data = _key_data([[float(i % 3), 1.0] for i in range(N)])
    service = CoresetTreeServiceLG(chunk_size=CHUNK, data_params={"target": {"name": "y"}})
    with pytest.raises(ValueError, match="^Feature 'c' is not numeric"):
        service.build_from_df(data, verbose=0)
