"""Columns of times and columns of codes, from the build to predict: a column
pandas holds as times (datetime64) is one number, its days since 1970, in
every service; text that reads as times is built as categories with a warning
saying how to make it times; and the rows given to predict may hold a feature's
values in another form than the build had (times as text, date objects, text
codes as numbers): they give the same predictions, or a refusal naming the
feature, never those of values unseen."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

import nimbrel.data.manager as manager_module
from nimbrel.services.coreset import CoresetServiceLG
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
)

# A feature of times is one number of tens of thousands of days beside numbers
# of units, which the default solver does not fit within its iterations.
pytestmark = pytest.mark.filterwarnings(
    "ignore:lbfgs failed to converge:sklearn.exceptions.ConvergenceWarning")

N = 600
# Distinct dates: more than the rows a test predicts on, repeating.
DAYS = 90


def _table(tz=None, n=N):
    """A number, a time of day on one of `DAYS` dates (in the zone `tz`),
    codes "0".."19" as text, and a target that depends on all three."""
    rng = np.random.default_rng(3)
    issued = pd.Timestamp("2023-06-01") + pd.to_timedelta(rng.integers(0, DAYS, n), unit="D") + \
        pd.to_timedelta(rng.integers(0, 86_400, n), unit="s")
    out = pd.DataFrame({"x": rng.normal(size=n),
                        "issued": issued.tz_localize(tz) if tz else issued,
                        "code": rng.integers(0, 20, n).astype(str)})
    late = (out["issued"] - out["issued"].min()) / pd.Timedelta(days=DAYS)
    out["y"] = (out["x"] + 2 * late - 1 + (out["code"].astype(int) % 3 == 0) +
                rng.normal(scale=0.5, size=n) > 0).astype(int)
    return out


def _days(times):
    """Days since 1970-01-01 UTC of `times` (naive ones taken as UTC)."""
    times = pd.Series(times)
    if times.dt.tz is None:
        times = times.dt.tz_localize("UTC")
    return ((times - pd.Timestamp("1970-01-01", tz="UTC")) / pd.Timedelta(days=1)).to_numpy()


# -- a column of times is a time ----------------------------------------------


def _tree(cls):
    def make():
        params = {} if cls is CoresetTreeServiceKMeans else {"data_params": {"target": {"name": "y"}}}
        extra = {"k": 2} if cls is CoresetTreeServiceKMeans else {}
        return cls(optimized_for="training", coreset_params={"random_state": 5}, **params, **extra)
    return make


SERVICES = {
    "tree LG": _tree(CoresetTreeServiceLG),
    "tree DTC": _tree(CoresetTreeServiceDTC),
    "tree k-means": _tree(CoresetTreeServiceKMeans),
    "flat LG": lambda: CoresetServiceLG(data_params={"target": {"name": "y"}},
                                        data_tuning_params={"coreset_size": 100},
                                        coreset_params={"random_state": 0}),
}


def _build(service, table, source, tmp_path, reader_kwargs=None):
    if isinstance(service, CoresetTreeServiceKMeans):
        table = table.drop(columns="y")
    if source == "frame":
        if isinstance(service, CoresetServiceLG):
            service.build_from_df(table)
        else:
            service.build_from_df(table, verbose=0)
        return
    path = tmp_path / "table.csv"
    table.to_csv(path, index=False)
    if isinstance(service, CoresetServiceLG):
        service.build_from_file(str(path), reader_kwargs=reader_kwargs)
    else:
        service.build_from_file(str(path), reader_kwargs=reader_kwargs, verbose=0)


@pytest.mark.parametrize("service", list(SERVICES))
@pytest.mark.parametrize("source, tz", [("frame", None), ("frame", "Europe/Paris"),
                                        ("file read with parse_dates", None)])
def test_a_column_of_times_builds_as_its_days(tmp_path, service, source, tz):
    """A datetime64 column that "features" does not declare is one feature,
    its days since 1970 (times in a zone as their instants): not one feature
    per distinct time."""
    table = _table(tz)
    made = SERVICES[service]()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # and no warning on the way
        warnings.filterwarnings("ignore", "lbfgs failed to converge")
        _build(made, table, "frame" if source == "frame" else "file", tmp_path,
               reader_kwargs={"parse_dates": ["issued"]})
    manager = made.data_manager
    # A file's codes are read as the numbers they are.
    assert manager.n_features_expected == 1 + 1 + (20 if source == "frame" else 1)
    ind = made._ind if isinstance(made, CoresetServiceLG) else made.get_coreset()["ind"]
    rows = manager.get_by_index(np.asarray(ind))
    X, ind = np.asarray(rows.X, dtype=float), np.asarray(rows.ind)
    pos = manager.features_cols.index("issued")
    np.testing.assert_allclose(X[:, pos], _days(table["issued"])[ind], rtol=0, atol=1e-6)


def test_a_column_of_nearly_unique_times_builds():
    """Times about one per row are one number too: not refused as a column
    of a category per row, with advice to declare the type it has."""
    table = _table(n=2_000)
    assert table["issued"].nunique() > 1_000
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 5})
    service.build_from_df(table, verbose=0)
    assert service.data_manager.n_features_expected == 1 + 1 + 20


@pytest.mark.parametrize("source", ["file", "frame"])
def test_text_that_reads_as_times_warns_and_builds_as_categories(tmp_path, source):
    """The same file read without parse_dates (or a frame of text times): the
    text times build as their categories, as pandas read them, with a warning
    naming the column and how to give it as times; the advice, followed,
    builds one number without it. Text codes and years are no times."""
    table = _table().assign(issued=lambda t: t["issued"].dt.normalize().astype(str),
                            year=lambda t: t["issued"].str[:4])
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 5})
    with pytest.warns(UserWarning) as record:
        _build(service, table, source, tmp_path)
    texts = [str(w.message) for w in record if "reads as times" in str(w.message)]
    assert texts == [
        f"Feature 'issued' holds text that reads as times ({table['issued'][0]!r}): it is built as "
        f"text categories, one feature per distinct value ({table['issued'].nunique():,}). To build "
        "it as a time (one number, its days since 1970-01-01), give it as times: "
        "reader_kwargs={'parse_dates': ['issued']} for a file, pd.to_datetime(frame['issued']) for a "
        "frame; or declare its type in data_params \"features\" (which lists every feature to build "
        "on): {'name': 'issued', 'dtype': 'datetime64[ns]'}."]
    # A file's codes and years are read as the numbers they are.
    others = 20 + 1 if source == "frame" else 1 + 1
    assert service.data_manager.n_features_expected == 1 + table["issued"].nunique() + others
    followed = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                    coreset_params={"random_state": 5})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", "lbfgs failed to converge")
        if source == "file":
            _build(followed, table, "file", tmp_path, reader_kwargs={"parse_dates": ["issued"]})
        else:
            _build(followed, table.assign(issued=pd.to_datetime(table["issued"])), "frame", tmp_path)
    assert followed.data_manager.n_features_expected == 1 + 1 + others


@pytest.mark.parametrize("source", ["file", "frame"])
def test_day_first_text_that_reads_as_times_is_advised_to_be_read_day_first(tmp_path, source):
    """Text dates that can only be day first ("24/06/2023") warn quoting
    such a value, with advice that reads them day first; followed, it builds
    their days, without a warning, where parse_dates alone would read the
    first dates (days of 12 or less) month first."""
    table = _table().assign(issued=lambda t: t["issued"].dt.normalize())
    # The first rows' days read either way round.
    table = table.iloc[np.argsort(table["issued"].dt.day.to_numpy() > 12, kind="stable")]
    text = table.assign(issued=table["issued"].dt.strftime("%d/%m/%Y"))
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 5})
    with pytest.warns(UserWarning) as record:
        _build(service, text, source, tmp_path)
    [said] = [str(w.message) for w in record if "reads as times" in str(w.message)]
    quoted = re.match(r"^Feature 'issued' holds text that reads as times \('(\d\d)/\d\d/2023'\)",
                      said)
    assert quoted and int(quoted.group(1)) > 12, said
    assert ("give it as times: reader_kwargs={'parse_dates': ['issued'], 'dayfirst': True} for a "
            "file, pd.to_datetime(frame['issued'], dayfirst=True) for a frame;") in said
    followed = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                    optimized_for="training", coreset_params={"random_state": 5})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", "lbfgs failed to converge")
        if source == "file":
            _build(followed, text, "file", tmp_path,
                   reader_kwargs={"parse_dates": ["issued"], "dayfirst": True})
        else:
            _build(followed, text.assign(issued=pd.to_datetime(text["issued"], dayfirst=True)),
                   "frame", tmp_path)
    manager = followed.data_manager
    rows = manager.get_by_index(np.asarray(followed.get_coreset()["ind"]))
    pos = manager.features_cols.index("issued")
    np.testing.assert_array_equal(np.asarray(rows.X, dtype=float)[:, pos],
                                  _days(table["issued"].to_numpy())[np.asarray(rows.ind)])


@pytest.mark.parametrize("source", ["file", "frame"])
@pytest.mark.parametrize("tags, times", [
    ([f"t{i}" for i in range(12)], False),
    ([f"M{i}" for i in range(1, 13)], False),
    ([f"{i}pm" for i in range(1, 12)], False),
    ([f"Jan {i}" for i in range(1, 13)], False),
    ([f"2024-01-{i:02d}" for i in range(1, 13)], True),
    ([f"{i}:30" for i in range(1, 13)], True),
], ids=["t codes", "M codes", "hours", "days of no year", "dates", "times of day"])
def test_only_text_that_names_times_warns_that_it_reads_as_times(tmp_path, source, tags, times):
    """The parser reads codes of a letter and a number ("t6", "M12") and days
    of no year as times only by filling in the year 1: those build as their
    categories without the warning, whose advice, followed, would make them
    days some 700,000 before 1970. Dates and times of day just beside warn."""
    table = _table().drop(columns="issued").assign(
        tag=np.asarray(tags, dtype=object)[np.arange(N) % len(tags)])
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 5})
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        _build(service, table, source, tmp_path)
    prefix = f"Feature 'tag' holds text that reads as times ({tags[0]!r}):"
    named = [str(w.message) for w in record if str(w.message).startswith("Feature 'tag'")]
    assert [text.startswith(prefix) for text in named] == ([True] if times else [])
    assert service.data_manager.n_features_expected == 1 + len(tags) + (
        20 if source == "frame" else 1)


# Dates or times held as objects rather than as a time dtype: (column from
# the table's normalized times, how it is built).
DATE_OBJECTS = {
    "date objects": (lambda t: t.dt.date, "frame"),
    "Arrow dates": (lambda t: pd.Series(t.dt.date, dtype="date32[pyarrow]"), "frame"),
    "a parquet file's dates": (lambda t: pd.Series(t.dt.date, dtype="date32[pyarrow]"), "parquet"),
    "times in several zones": (lambda t: pd.Series(
        [v.tz_localize("Europe/Paris" if i % 2 else "Asia/Tokyo") for i, v in enumerate(t)],
        dtype=object), "frame"),
}


@pytest.mark.parametrize("form", list(DATE_OBJECTS))
def test_dates_held_as_objects_warn_and_build_as_categories(tmp_path, form):
    """Dates or times a frame holds as objects (date objects, Arrow dates, as
    a parquet reader gives a date column; times in several zones) build as a
    category per value, as text dates do, with the warning text dates give:
    the column named and how to build it as a time. The advice followed
    builds one number without it."""
    make, source = DATE_OBJECTS[form]
    table = _table().assign(issued=lambda t: make(t["issued"].dt.normalize()))

    def build(service, table):
        if source == "frame":
            service.build_from_df(table, verbose=0)
        else:
            path = tmp_path / "table.parquet"
            table.to_parquet(path, index=False)
            service.build_from_file(str(path), verbose=0)

    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 5})
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        build(service, table)
    first = str(table["issued"].dropna().iloc[0])
    named = [str(w.message) for w in record if str(w.message).startswith("Feature 'issued'")]
    assert named == [
        f"Feature 'issued' holds dates or times as objects ({first!r}): it is built as categories, "
        f"one feature per distinct value ({table['issued'].nunique():,}). To build it as a time "
        "(one number, its days since 1970-01-01), give it as times: pd.to_datetime(frame["
        "'issued']) for a frame; or declare its type in data_params \"features\" (which lists "
        "every feature to build on): {'name': 'issued', 'dtype': 'datetime64[ns]'}."]
    assert service.data_manager.n_features_expected == 1 + table["issued"].nunique() + 20
    followed = CoresetTreeServiceLG(data_params={"target": {"name": "y"}, "features": [
        "x", {"name": "issued", "dtype": "datetime64[ns]"}, "code"]},
                                    coreset_params={"random_state": 5})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", "lbfgs failed to converge")
        build(followed, table)
    assert followed.data_manager.n_features_expected == 1 + 1 + 20


# -- saves made before keep their encoding ---------------------------------------


def test_a_save_with_time_categories_loads_and_predicts_as_before(tmp_path, monkeypatch):
    """A service built before times were one number holds a category per
    time: loaded, it keeps them and predicts as it did; the same times given
    as text are read as those categories."""
    table = _table().assign(issued=lambda t: t["issued"].dt.normalize())
    kind = manager_module._feature_kind

    def as_before(col, declared):
        if declared is None and pd.api.types.is_datetime64_any_dtype(col.dtype):
            return manager_module._CATEGORICAL
        return kind(col, declared)

    monkeypatch.setattr(manager_module, "_feature_kind", as_before)
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 5})
    service.build_from_df(table, verbose=0)
    service.fit()
    X = table.drop(columns="y")
    before = service.predict_proba(X)
    saved = service.save(tmp_path / "saved")
    monkeypatch.undo()
    loaded = CoresetTreeServiceLG.load(saved)
    assert loaded.data_manager.n_features_expected == 1 + DAYS + 20
    np.testing.assert_array_equal(loaded.predict_proba(X), before)
    for given in (X["issued"].astype(str), X["issued"].dt.date, X["issued"].dt.strftime("%Y-%m-%d")):
        np.testing.assert_array_equal(loaded.predict_proba(X.assign(issued=given)), before)


# -- the forms users give at predict ---------------------------------------------


def _same(X):
    return X, X


# (name, rows to compare with as the build had them from X, rows given in another form)
FORMS = {
    "datetime64": _same,
    "text times": lambda X: (X, X.assign(issued=X["issued"].astype(str))),
    "ISO text times": lambda X: (X, X.assign(issued=X["issued"].dt.strftime("%Y-%m-%dT%H:%M:%S"))),
    "datetime objects": lambda X: (X, X.assign(issued=pd.Series(
        list(X["issued"].dt.to_pydatetime()), index=X.index, dtype=object))),
    "UTC times": lambda X: (X, X.assign(issued=X["issued"].dt.tz_localize("UTC"))),
    "date objects": lambda X: (X.assign(issued=X["issued"].dt.normalize()),
                               X.assign(issued=X["issued"].dt.date)),
    "text dates": lambda X: (X.assign(issued=X["issued"].dt.normalize()),
                             X.assign(issued=X["issued"].dt.strftime("%Y-%m-%d"))),
    "Arrow dates": lambda X: (X.assign(issued=X["issued"].dt.normalize()),
                              X.assign(issued=pd.Series(X["issued"].dt.date, dtype="date32[pyarrow]"))),
    "integer codes": lambda X: (X, X.assign(code=X["code"].astype(int))),
    "float codes": lambda X: (X, X.assign(code=X["code"].astype(float))),
    "numpy integer codes": lambda X: (X, X.assign(code=X["code"].astype(np.int32))),
    "object array": lambda X: (X, X.to_numpy()),
    "object array of text times and integer codes": lambda X: (X, np.array(
        X.assign(issued=X["issued"].astype(str), code=X["code"].astype(int)).to_numpy(),
        dtype=object)),
    "nested lists": lambda X: (X, X.assign(code=X["code"].astype(float)).to_numpy().tolist()),
}


@pytest.fixture(scope="module")
def built():
    """A model on a column of times and a column of text codes; the rows
    predicted on: a few of each code (all 20) and of many dates."""
    table = _table()
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 5})
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "lbfgs failed to converge")
        service.build_from_df(table, verbose=0)
        service.fit()
    return service, table.drop(columns="y").iloc[:200]


@pytest.mark.parametrize("form", list(FORMS))
def test_values_given_in_another_form_predict_as_the_build_form(built, form):
    service, X = built
    expected, given = FORMS[form](X)
    want = service.predict_proba(expected)
    np.testing.assert_allclose(service.predict_proba(given), want, rtol=0, atol=1e-9)
    # Nothing given was taken for a category of its own.
    assert service.data_manager.data_params_internal.categories_ == [sorted(map(str, range(20)))]


@pytest.mark.parametrize("given, message", [
    # Numbers are no times: pandas would take them for nanoseconds.
    (lambda X: X.assign(issued=_days(X["issued"])),
     r"^Feature 'issued' is a time feature \(declared as times, or times in the first data\) and "
     r"holds numbers \(19[0-9.]+\), which are no times: give its values as times \(datetime64, "
     r"datetime or date objects\), or as text pandas' to_datetime reads as times"),
    (lambda X: X.assign(issued=np.where(np.arange(len(X)) == 5, "soon", X["issued"].astype(str))),
     r"^Feature 'issued' is a time feature .* holds values that are not times: .*soon.*; give "
     r"its values as times"),
])
def test_values_of_no_time_are_refused_naming_the_feature(built, given, message):
    service, X = built
    with pytest.raises(ValueError, match=message):
        service.predict_proba(given(X))


def test_numbers_read_as_a_column_of_number_categories_and_ambiguous_ones_refused():
    """Codes built as numbers (declared "str"): the same codes given as text
    read as them. Text codes "3" and "03" both read as 3: the number 3 given
    is refused, naming the feature and both."""
    table = _table().assign(code=lambda t: t["code"].astype(int))
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"},
                                                "features": ["x", "issued",
                                                             {"name": "code", "dtype": "str"}]},
                                   coreset_params={"random_state": 5})
    service.build_from_df(table, verbose=0)
    service.fit()
    X = table.drop(columns="y").iloc[:200]
    want = service.predict_proba(X)
    np.testing.assert_allclose(service.predict_proba(X.assign(code=X["code"].astype(str))), want,
                               rtol=0, atol=1e-9)

    table = _table().assign(code=lambda t: t["code"].where(t["code"] != "3", "03"))
    table.loc[0, "code"] = "3"
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 5})
    service.build_from_df(table, verbose=0)
    service.fit()
    X = table.drop(columns="y").iloc[:5].assign(code=3)
    with pytest.raises(ValueError, match=r"^Feature 'code' is given 3, which equals several of its "
                                         r"categories in another form \('03', '3'\): give the "
                                         r"feature's values in the form the build had them \(text\)"):
        service.predict_proba(X)
    # Unambiguous numbers still read as their text.
    service.predict_proba(X.assign(code=4))


def test_a_feature_of_zoned_times_reads_instants_in_any_zone(built):
    """A column of times in a zone is the instants they are: the same
    instants given in another zone, or as text with their offsets, predict
    the same."""
    table = _table("Europe/Paris")
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 5})
    service.build_from_df(table, verbose=0)
    service.fit()
    X = table.drop(columns="y").iloc[:200]
    want = service.predict_proba(X)
    for given in (X["issued"].dt.tz_convert("America/New_York"), X["issued"].astype(str),
                  X["issued"].dt.tz_convert("UTC").dt.tz_localize(None)):
        np.testing.assert_allclose(service.predict_proba(X.assign(issued=given)), want,
                                   rtol=0, atol=1e-9)


def test_categories_met_at_predict_are_none_a_number_is_read_as():
    """Text met first at predict ("03") is a category of no model: the number
    3 given later is still read as the code "3" the model knows."""
    table = _table()
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}},
                                   coreset_params={"random_state": 5})
    service.build_from_df(table, verbose=0)
    service.fit()
    X = table.drop(columns="y").iloc[:50]
    want = service.predict_proba(X.assign(code="3"))
    service.predict_proba(X.assign(code="03"))
    np.testing.assert_allclose(service.predict_proba(X.assign(code=3)), want, rtol=0, atol=1e-9)


# -- booleans given as text ------------------------------------------------------


@pytest.fixture(scope="module")
def flags():
    """A model on a boolean feature with gaps ("flag"), booleans built as
    categories ("kind", declared "str") and the text "True"/"False" built as
    categories ("said")."""
    rng = np.random.default_rng(4)
    flag = pd.Series(rng.random(N) < 0.5, dtype=object).where(rng.random(N) > 0.1, None)
    kind = rng.random(N) < 0.3
    said = np.where(rng.random(N) < 0.6, "True", "False")
    x = rng.normal(size=N)
    table = pd.DataFrame({"x": x, "flag": flag, "kind": kind, "said": said})
    table["y"] = (x + 2 * (flag == True) - kind + (said == "True") +  # noqa: E712
                  rng.normal(scale=0.5, size=N) > 1).astype(int)
    service = CoresetTreeServiceLG(data_params={"target": {"name": "y"}, "features": [
        "x", "flag", {"name": "kind", "dtype": "str"}, "said"]},
                                   coreset_params={"random_state": 5})
    service.build_from_df(table, verbose=0)
    service.fit()
    return service, table.drop(columns="y").iloc[:200]


def _text(values, true="True", false="False"):
    return pd.Series(values, dtype=object).map({True: true, False: false})


BOOL_FORMS = {
    "boolean feature as text": lambda X: X.assign(flag=_text(X["flag"])),
    "boolean feature as lower-case text": lambda X: X.assign(flag=_text(X["flag"], "true", "false")),
    "boolean feature as pandas' text": lambda X: X.assign(
        flag=_text(X["flag"]).astype("string")),
    "boolean categories as text": lambda X: X.assign(kind=_text(X["kind"])),
    "text categories as booleans": lambda X: X.assign(said=X["said"] == "True"),
    "object array of text booleans": lambda X: X.assign(
        flag=_text(X["flag"], "TRUE", "FALSE"), kind=_text(X["kind"])).to_numpy(),
}


@pytest.mark.parametrize("form", list(BOOL_FORMS))
def test_booleans_given_as_text_predict_as_the_booleans(flags, form):
    """Booleans and the text that names them ("True", "false": what a CSV
    reader takes for them) are the same values: given in the other form, a
    boolean feature or categories of booleans (or of such text) predict as
    the build's form, never as values unseen."""
    service, X = flags
    want = service.predict_proba(X)
    np.testing.assert_allclose(service.predict_proba(BOOL_FORMS[form](X)), want, rtol=0, atol=1e-12)
    assert service.data_manager.data_params_internal.categories_ == [[False, True],
                                                                       ["False", "True"]]


@pytest.mark.parametrize("value, shown", [("maybe", "'maybe'"), (2.0, "2.0"), ("1.5", "'1.5'")])
def test_a_boolean_feature_refuses_what_is_no_boolean_naming_it(flags, value, shown):
    """Other values in a boolean feature are refused, naming it, at predict
    and in a later build; a 1 beside them is a boolean."""
    service, X = flags
    flag = pd.Series([value, 1] + [True] * (len(X) - 2), index=X.index, dtype=object)
    given = X.assign(flag=flag)
    message = rf"^Feature 'flag' is boolean \(in the first data\) and holds {re.escape(shown)}, " \
              r"which is no boolean: give its values as True or False"
    with pytest.raises(ValueError, match=message):
        service.predict_proba(given)
    more = CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=100,
                                coreset_params={"random_state": 5})
    table = X.assign(flag=X["flag"].fillna(False).astype(bool), y=np.arange(len(X)) % 2)
    more.build_from_df(table.iloc[:100], verbose=0)
    with pytest.raises(ValueError, match=message):
        more.partial_build_from_df(table.iloc[100:].assign(flag=flag.to_numpy()[:100]), verbose=0)
    more.partial_build_from_df(table.iloc[100:].assign(flag=_text(table["flag"].iloc[100:])),
                               verbose=0)


# -- later data of a build in another form ----------------------------------------


def _later_table():
    """Codes "0".."19" as text, dates as text (built as categories), "True"
    and "False" as text and text categories, with a number and a target."""
    rng = np.random.default_rng(6)
    code = rng.integers(0, 20, N)
    day = pd.Timestamp("2023-06-01") + pd.to_timedelta(rng.integers(0, 12, N), unit="D")
    said = rng.random(N) < 0.6
    x = rng.normal(size=N)
    table = pd.DataFrame({"x": x, "code": code.astype(str), "day": day.strftime("%Y-%m-%d"),
                          "said": np.where(said, "True", "False"),
                          "colour": rng.choice(["red", "blue", "green"], N)})
    table["y"] = (x + (code % 3 == 0) + said + rng.normal(scale=0.5, size=N) > 1).astype(int)
    return table


# The later rows in the form pandas gives a frame of their own values: (column,
# its values in that form).
LATER_FORMS = {
    "integer codes": ("code", lambda t: t["code"].astype(int)),
    "float codes": ("code", lambda t: t["code"].astype(float)),
    "dates as times": ("day", lambda t: pd.to_datetime(t["day"])),
    "dates as date objects": ("day", lambda t: pd.to_datetime(t["day"]).dt.date),
    "text booleans as booleans": ("said", lambda t: t["said"] == "True"),
    "text as a pandas Categorical": ("colour", lambda t: t["colour"].astype("category")),
    "text as Arrow strings": ("colour", lambda t: t["colour"].astype("string[pyarrow]")),
}

# (name, service class, build of the first rows and the later ones)
LATER_BUILDS = {
    "frames of one tree build": (CoresetTreeServiceLG, lambda s, a, b: s.build_from_df(
        [a, b], verbose=0)),
    "a tree's partial build": (CoresetTreeServiceLG, lambda s, a, b: (
        s.build_from_df(a, verbose=0), s.partial_build_from_df(b, verbose=0))),
    "frames of a flat build": (CoresetServiceLG, lambda s, a, b: s.build_from_df(iter([a, b]))),
}


def _later_build(service, run, first, rows):
    """The coreset of the build `run` of `service` on the rows `first`, then
    `rows`: its rows, their encoded features (for a flat build the model
    fitted on them), their weights; and the categories of the build."""
    run(service, first, rows)
    categories = service.data_manager.data_params_internal.categories_
    if isinstance(service, CoresetServiceLG):
        ind, w = service.get_coreset()
        return np.asarray(ind), service.fit().coef_, w, categories
    coreset = service.get_coreset(preprocessing_stage="auto")
    X = coreset["X"]
    return np.asarray(coreset["ind"]), X.toarray() if hasattr(X, "toarray") else X, \
        coreset["w"], categories


@pytest.mark.filterwarnings("ignore:Feature 'day' holds text that reads as times")
@pytest.mark.parametrize("build", list(LATER_BUILDS))
@pytest.mark.parametrize("form", list(LATER_FORMS))
def test_later_rows_of_a_build_in_another_form_build_as_the_first_datas_categories(tmp_path, form,
                                                                                   build):
    """A frame after the first (of a list or iterator of frames, or of a
    partial build: `pd.read_csv(..., chunksize=...)` types each chunk by its
    own values) may hold the first data's categories in another form: its
    rows are coded as those categories, as predict reads them, never as
    categories unseen, and build the coreset the first data's form builds."""
    cls, run = LATER_BUILDS[build]
    table = _later_table()
    column, convert = LATER_FORMS[form]
    first, later = table.iloc[:300], table.iloc[300:]
    results = []
    for rows in (later, later.assign(**{column: convert(later)})):
        service = cls(data_params={"target": {"name": "y"}}, working_directory=str(tmp_path),
                      coreset_params={"random_state": 5},
                      **({"chunk_size": 150} if cls is CoresetTreeServiceLG else {}))
        results.append(_later_build(service, run, first, rows))
    (ind, X, w, categories), (ind_got, X_got, w_got, categories_got) = results
    assert categories_got == categories
    np.testing.assert_array_equal(ind_got, ind)
    np.testing.assert_array_equal(X_got, X)
    np.testing.assert_array_equal(w_got, w)



# -- integer codes past float64's compare exactly ----------------------------------

# Codes of 16 to 19 digits (accounts, products, orders) are ordinary, and lie
# past 2**53, where float64 holds one number for several: (the codes as text,
# as integers, and an integer code never met that float64 holds as one of them).
LONG_CODES = {
    "past 2**53": ([str(2**53 + 2 * i) for i in range(10)], [2**53 + 2 * i for i in range(10)],
                   2**53 + 13),
    "past 2**60": ([str(2**60 + 1000 * i) for i in range(10)],
                   [2**60 + 1000 * i for i in range(10)], 2**60 + 6001),
    "int64's last": ([str(2**63 - 1 - 1000 * i) for i in range(10)],
                     [2**63 - 1 - 1000 * i for i in range(10)], 2**63 - 2),
    "uint64 past int64": ([str(2**63 + 1000 * i) for i in range(10)],
                          [2**63 + 1000 * i for i in range(10)], 2**63 + 6001),
    "negatives": ([str(-(2**60) - 1000 * i) for i in range(10)],
                  [-(2**60) - 1000 * i for i in range(10)], -(2**60) - 6001),
    "other notations": (["007", "1e3", "-5", "3.0", "0" + str(2**60), "1.152921504606847e18",
                         "42", "1000000000000000000", "2e18", "+9"],
                        [7, 1000, -5, 3, 2**60, 1152921504606847000, 42, 10**18, 2 * 10**18, 9],
                        2**60 + 1),
}

DIRECTIONS = ["integers given for text codes", "text given for integer codes"]


def _in_forms(codes, direction):
    """(the codes as the build has them, a code never met in that form, the
    codes in the other form, the code never met in that one)."""
    texts, ints, unseen = LONG_CODES[codes]
    forms = [(texts, str(unseen)), (ints, unseen)]
    if direction == "text given for integer codes":
        forms.reverse()
    return (*forms[0], *forms[1])


def _column(codes):
    """The codes `codes` as pandas types a column of them: integers as int64
    (uint64 past it), text as text."""
    if isinstance(codes[0], str):
        return np.asarray(codes, dtype=object)
    return np.asarray(codes, dtype=np.uint64 if max(codes) >= 2**63 else np.int64)


def _long_code_table(codes, n=N):
    """A number, codes drawn from the column `codes` and a target that
    depends on both."""
    rng = np.random.default_rng(8)
    pick = rng.integers(0, len(codes), n)
    x = rng.normal(size=n)
    table = pd.DataFrame({"x": x, "code": codes[pick]})
    table["y"] = (x + 2 * (pick % 3 == 0) + rng.normal(scale=0.5, size=n) > 1).astype(int)
    return table


def _code_service(cls, **extra):
    # Integer codes built as categories, as "str" declares them.
    return cls(data_params={"target": {"name": "y"}, "features": [
        "x", {"name": "code", "dtype": "str"}]}, coreset_params={"random_state": 5}, **extra)


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("codes", list(LONG_CODES))
def test_long_integer_codes_predict_as_the_category_they_equal_exactly(codes, direction):
    """The codes given in the other form (a column, an array of objects)
    predict as the build's form, each as its own category; a code never met
    that float64 would hold as one of them predicts as unseen, never as that
    one's."""
    built, built_unseen, given, unseen = _in_forms(codes, direction)
    table = _long_code_table(_column(built))
    service = _code_service(CoresetTreeServiceLG)
    service.build_from_df(table, verbose=0)
    service.fit()
    X = table.drop(columns="y").iloc[:200]
    as_given = dict(zip(built, given))
    codes_given = _column([as_given[c] for c in X["code"]])
    other = X.assign(code=codes_given)
    # As objects: numpy's integers (np.uint64, np.int64) or text.
    array = other.to_numpy(dtype=object)
    array[:, 1] = list(codes_given)
    for rows in (other, array):
        np.testing.assert_array_equal(service.predict_proba(rows), service.predict_proba(X))
    # None taken for a category of its own.
    assert service.data_manager.data_params_internal.categories_ == [sorted(built)]
    np.testing.assert_array_equal(service.predict_proba(X.iloc[:5].assign(code=_column([unseen] * 5))),
                                  service.predict_proba(X.iloc[:5].assign(code=built_unseen)))


def test_floats_read_as_the_integer_codes_they_hold_exactly():
    """A column of long codes held as floats (as pandas types integers beside
    a gap): 2.0**60 is the code "1152921504606846976" it holds exactly;
    float64 holds none of the other codes, whose floats predict as unseen."""
    texts, ints, _ = LONG_CODES["past 2**60"]
    table = _long_code_table(_column(texts))
    service = _code_service(CoresetTreeServiceLG)
    service.build_from_df(table, verbose=0)
    service.fit()
    X = table.drop(columns="y").iloc[:200]
    floats = X.assign(code=X["code"].map(dict(zip(texts, np.asarray(ints, dtype=np.float64)))))
    assert floats["code"].dtype == np.float64
    exact = (X["code"] == texts[0]).to_numpy()
    assert 0 < exact.sum() < len(X)
    want = np.where(exact[:, None], service.predict_proba(X),
                    service.predict_proba(X.assign(code="never met")))
    np.testing.assert_array_equal(service.predict_proba(floats), want)


@pytest.mark.parametrize("build", list(LATER_BUILDS))
@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("codes", ["past 2**53", "int64's last", "uint64 past int64",
                                   "other notations"])
def test_later_rows_with_long_integer_codes_build_as_the_category_they_equal_exactly(
        tmp_path, codes, direction, build):
    """A later frame or a partial build with the first data's codes in the
    other form builds the coreset the first data's form builds; a code never
    met is a category of its own, never the one float64 holds it as."""
    cls, run = LATER_BUILDS[build]
    built, built_unseen, given, unseen = _in_forms(codes, direction)
    table = _long_code_table(_column(built))
    first, later = table.iloc[:300], table.iloc[300:]
    # The later rows in either form, the first with the code never met.
    at = pd.Index(built).get_indexer(later["code"].tolist())
    results = []
    for codes_in, unseen_in in ((built, built_unseen), (given, unseen)):
        rows = later.assign(code=_column([unseen_in] + [codes_in[i] for i in at[1:]]))
        service = _code_service(cls, working_directory=str(tmp_path),
                                **({"chunk_size": 150} if cls is CoresetTreeServiceLG else {}))
        results.append(_later_build(service, run, first, rows))
    (ind, X, w, categories), (ind_got, X_got, w_got, categories_got) = results
    # The code never met is one category more, in either form.
    assert [list(map(str, c)) for c in categories_got] == [list(map(str, c)) for c in categories] \
        == [[str(c) for c in sorted(built)] + [str(unseen)]]
    np.testing.assert_array_equal(ind_got, ind)
    np.testing.assert_array_equal(X_got, X)
    np.testing.assert_array_equal(w_got, w)


def _text_codes(table, first):
    """`table` with text codes from `first` on: "first".."first+19"."""
    return table.assign(code=(table["code"].astype(int) + first).astype(str))


def test_codes_given_as_numbers_read_the_categories_a_model_has_now():
    """The number forms of a feature's categories are worked out once and
    kept while they stand: codes given as numbers read the categories a
    partial build added once a fit knows them, and two models of one feature
    name and as many categories read each its own."""
    table = _table()
    X = table.drop(columns="y").iloc[:200]
    grown = _code_service(CoresetTreeServiceLG, optimized_for="training")
    grown.build_from_df(_text_codes(table.iloc[:300], 0), verbose=0)
    grown.fit()
    other = _code_service(CoresetTreeServiceLG)
    other.build_from_df(_text_codes(table, 100), verbose=0)
    other.fit()
    for service, first in ((grown, 0), (other, 100)):
        np.testing.assert_array_equal(
            service.predict_proba(X.assign(code=X["code"].astype(int) + first)),
            service.predict_proba(_text_codes(X, first)))
    # Codes 20..39 as text: new categories, read as their numbers once fitted.
    grown.partial_build_from_df(_text_codes(table.iloc[300:], 20), verbose=0)
    grown.fit()
    for service, first in ((grown, 20), (other, 100), (grown, 0)):
        np.testing.assert_array_equal(
            service.predict_proba(X.assign(code=X["code"].astype(int) + first)),
            service.predict_proba(_text_codes(X, first)))
