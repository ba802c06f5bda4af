"""Text times are read as pandas' `to_datetime` reads a column: with one
format, so one day/month order, for all its values, never value by value
(where "07/06/2023" would be 7 June beside "24/06/2023" read as 24 June, and
"07/06/2023" 6 July in a column of month-first text). At predict, in a build
of a column declared as times and among categories of times; a feature built
from text keeps the format it was read with, also across a save."""

import json
import pathlib
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

# A feature of times is one number of tens of thousands of days beside numbers
# of units, which the default solver does not fit within its iterations.
pytestmark = pytest.mark.filterwarnings(
    "ignore:lbfgs failed to converge:sklearn.exceptions.ConvergenceWarning")

N = 600
DAY_FIRST = "%d/%m/%Y %H:%M:%S"
# pandas' warning where the text it infers a format from reads day first.
WARNED_DAY_FIRST = r"^Parsing dates in %d/%m/%Y %H:%M:%S format when dayfirst=False .*feature 'issued'"


def _table(dates_only=False):
    """A number and a time on one of 90 days from 1 June 2023 (days 1 to 12
    of each month read either way round as day/month text), in an order
    where the first row's day is past 12 and rows 0-299 and 300-599 each hold
    both kinds; a target that depends on both."""
    rng = np.random.default_rng(3)
    issued = pd.Timestamp("2023-06-01") + pd.to_timedelta(rng.integers(0, 90, N), unit="D")
    if not dates_only:
        issued = issued + pd.to_timedelta(rng.integers(0, 86_400, N), unit="s")
    out = pd.DataFrame({"x": rng.normal(size=N), "issued": issued})
    late = (out["issued"] - out["issued"].min()) / pd.Timedelta(days=90)
    out["y"] = (out["x"] + 2 * late - 1 + rng.normal(scale=0.5, size=N) > 0).astype(int)
    return _first_day(out, past_12=True)


def _first_day(rows, past_12):
    """`rows` with the first row whose day of the month is past 12 (or is at
    most 12) moved first, the others in their order."""
    first = int(np.flatnonzero((rows["issued"].dt.day > 12) == past_12)[0])
    return rows.iloc[[first, *(i for i in range(len(rows)) if i != first)]]


def _text(rows, fmt):
    return rows.assign(issued=rows["issued"].dt.strftime(fmt))


def _iso_dates_and_times(rows):
    """Even rows as ISO dates (at midnight), odd ones as ISO date-times: the
    times meant, and their text."""
    midnight = np.arange(len(rows)) % 2 == 0
    meant = rows["issued"].where(~midnight, rows["issued"].dt.normalize())
    text = np.where(midnight, rows["issued"].dt.strftime("%Y-%m-%d"),
                    rows["issued"].dt.strftime("%Y-%m-%d %H:%M:%S"))
    return rows.assign(issued=meant), rows.assign(issued=text)


def _service(declared=False):
    features = {"features": ["x", {"name": "issued", "dtype": "datetime64[ns]"}]} if declared else {}
    return CoresetTreeServiceLG(data_params={"target": {"name": "y"}, **features}, chunk_size=150,
                                coreset_params={"random_state": 5})


@pytest.fixture(scope="module")
def built():
    """A model on a column of times (datetime64) and 200 rows to predict on."""
    table = _table()
    service = _service()
    service.build_from_df(table, verbose=0)
    service.fit()
    return service, table.drop(columns="y").iloc[:200]


def _not_fitting(value, first, fmt, read="the format of its first text"):
    return (rf"^Feature 'issued' is a time feature \(declared as times, or times in the first "
            rf"data\) and holds text times \('{value}'\) that do not fit {read} \({first}"
            rf"'{re.escape(fmt)}'\): a column of text times is read with one format and one "
            r"day/month order, as pandas' to_datetime reads it; give the column as times read in "
            r"the order meant: pd\.to_datetime\(frame\['issued'\], dayfirst=True\) for day-first "
            r"text .*or pd\.to_datetime\(frame\['issued'\], format=\.\.\.\)$")


def _with_one(rows, pos, text):
    """`rows` as ISO text with the value at `pos` given as `text`."""
    out = rows["issued"].dt.strftime("%Y-%m-%d %H:%M:%S").to_numpy(dtype=object)
    out[pos] = text
    return rows.assign(issued=out)


# (name, (rows with times meant, the rows given) from rows X of times, what
# is refused: None where the rows given predict as the times meant)
PREDICT_FORMS = {
    "day-first text, the first day past 12": (
        lambda X: (X, _text(X, DAY_FIRST)), None),
    "day-first text, the first day at most 12": (
        lambda X: (X, _text(_first_day(X, past_12=False), DAY_FIRST)),
        _not_fitting(r"\d\d/\d\d/2023 \d\d:\d\d:\d\d", r"'\d\d/\d\d/2023 \d\d:\d\d:\d\d': ",
                     "%m/%d/%Y %H:%M:%S")),
    "month-first text, the first day at most 12": (
        lambda X: (_first_day(X, past_12=False),
                   _text(_first_day(X, past_12=False), "%m/%d/%Y %H:%M:%S")), None),
    "ISO dates and date-times in one column": (_iso_dates_and_times, None),
    "ISO text with one day-first time": (
        lambda X: (X, _with_one(X, 7, "24/06/2023 10:00:00")),
        _not_fitting("24/06/2023 10:00:00", r"'2023-\d\d-\d\d \d\d:\d\d:\d\d': ",
                     "%Y-%m-%d %H:%M:%S")),
    "ISO text with one word": (
        lambda X: (X, _with_one(X, 7, "soon")),
        r"^Feature 'issued' is a time feature .* holds values that are not times: 'soon'; give "
        r"its values as times"),
    "text pandas infers no format from": (
        lambda X: (X, _text(X, "%d/%m/%y")),
        r"^Feature 'issued' is a time feature .* holds text times \('\d\d/\d\d/23'\) pandas infers "
        r"no format from: a column of text times is read with one format and one day/month order, "
        r"as pandas' to_datetime reads it; give the column as times read in the order meant"),
}


@pytest.mark.parametrize("form", list(PREDICT_FORMS))
def test_text_times_given_at_predict_are_read_with_one_format(built, form):
    """Text given for a feature built from times is read with the format
    pandas infers from its first text (ISO text, with or without a time of
    day, as ISO): it predicts as the times it names, or is refused naming
    the feature, the value and how to give it. Day-first text whose first
    day is past 12 is read day first, with pandas' warning at the caller's
    line."""
    service, X = built
    make, refused = PREDICT_FORMS[form]
    meant, given = make(X)
    if refused is not None:
        with pytest.raises(ValueError, match=refused):
            service.predict_proba(given)
        return
    want = service.predict_proba(meant)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = service.predict_proba(given)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9)
    day_first = [w for w in caught if re.match(WARNED_DAY_FIRST, str(w.message))]
    assert len(day_first) == (form == "day-first text, the first day past 12")
    assert all(w.filename == __file__ for w in day_first)


def _coreset(service):
    coreset = service.get_coreset()
    return np.asarray(coreset["ind"]), np.asarray(coreset["X"], dtype=float), coreset["w"]


@pytest.fixture(scope="module")
def declared():
    """A build of the table's times as day-first text, declared as times in
    "features", in two frames (the second starting with a day at most 12),
    and the same build of the times themselves."""
    table = _table()
    frames = [table.iloc[:300], _first_day(table.iloc[300:], past_12=False)]
    services = []
    for given in (frames, [_text(rows, DAY_FIRST) for rows in frames]):
        service = _service(declared=True)
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", WARNED_DAY_FIRST)
            service.build_from_df(given, verbose=0)
        service.fit()
        services.append(service)
    return table, services


def test_declared_text_times_build_as_the_times_with_the_first_texts_format(declared):
    """Day-first text declared as times builds the coreset and model the
    times build, also in a later frame whose first day reads either way
    round: read with the format of the build's first text, which the feature
    keeps; predict reads text with it too."""
    table, (times, text) = declared
    for got, want in zip(_coreset(text), _coreset(times)):
        np.testing.assert_array_equal(got, want)
    assert text.data_manager.data_params_internal.time_formats_ == [["issued", DAY_FIRST]]
    X = table.drop(columns="y").iloc[:200]
    given = _text(_first_day(X, past_12=False), DAY_FIRST)
    np.testing.assert_array_equal(text.predict_proba(given),
                                  times.predict_proba(_first_day(X, past_12=False)))
    # The kept format is the one text is read with: month-first text is refused.
    with pytest.raises(ValueError, match=_not_fitting(
            r"\d\d/\d\d/2023 \d\d:\d\d:\d\d", "", DAY_FIRST,
            read="the format its build read its text with")):
        text.predict_proba(_text(X, "%m/%d/%Y %H:%M:%S"))


@pytest.mark.parametrize("form, refused", [
    ("ISO dates and date-times", None),
    ("day-first text, the first day at most 12",
     _not_fitting(r"\d\d/\d\d/2023 \d\d:\d\d:\d\d", r"'\d\d/\d\d/2023 \d\d:\d\d:\d\d': ",
                  "%m/%d/%Y %H:%M:%S")),
])
def test_declared_text_times_of_iso_or_no_one_format(form, refused):
    """ISO dates beside ISO date-times build as the times they name, their
    format kept as ISO; day-first text whose first day reads either way round
    is refused at the build, naming the column and how to give it."""
    table = _table()
    service = _service(declared=True)
    if refused is not None:
        with pytest.raises(ValueError, match=refused):
            service.build_from_df(_text(_first_day(table, past_12=False), DAY_FIRST), verbose=0)
        return
    meant, given = _iso_dates_and_times(table)
    service.build_from_df(given, verbose=0)
    times = _service()
    times.build_from_df(meant, verbose=0)
    for got, want in zip(_coreset(service), _coreset(times)):
        np.testing.assert_array_equal(got, want)
    assert service.data_manager.data_params_internal.time_formats_ == [["issued", "ISO8601"]]


def test_a_save_keeps_the_format_and_a_save_without_one_loads(declared, tmp_path):
    """A save keeps the format a feature's text was read with: loaded, text
    of a first day at most 12 reads with it. A save made before formats were
    kept holds none: it loads, and its text is read with the format pandas
    infers from the first text, as a feature built from times reads it."""
    table, (times, text) = declared
    X = table.drop(columns="y").iloc[:200]
    late_first, early_first = X, _first_day(X, past_12=False)
    want = times.predict_proba(early_first)
    saved = pathlib.Path(text.save(tmp_path / "saved"))
    loaded = CoresetTreeServiceLG.load(saved)
    np.testing.assert_array_equal(loaded.predict_proba(_text(early_first, DAY_FIRST)), want)

    params_path = saved / "service_params.json"
    params = json.loads(params_path.read_text())
    internal = params["data_manager_schema"]["data_params_internal"]
    assert internal["time_formats_"] == [["issued", DAY_FIRST]]
    del internal["time_formats_"]
    params_path.write_text(json.dumps(params))
    before = CoresetTreeServiceLG.load(saved)
    with pytest.warns(UserWarning, match=WARNED_DAY_FIRST):
        got = before.predict_proba(_text(late_first, DAY_FIRST))
    np.testing.assert_array_equal(got, times.predict_proba(late_first))
    with pytest.raises(ValueError, match=_not_fitting(
            r"\d\d/\d\d/2023 \d\d:\d\d:\d\d", r"'\d\d/\d\d/2023 \d\d:\d\d:\d\d': ",
            "%m/%d/%Y %H:%M:%S")):
        before.predict_proba(_text(early_first, DAY_FIRST))


# -- categories of times ----------------------------------------------------------


@pytest.fixture(scope="module")
def date_categories():
    """Models on dates built as a category per date: as date objects, and as
    day-first text (both warned of); 200 rows to predict on."""
    table = _table(dates_only=True)
    services = {}
    for name, rows in (("dates", table.assign(issued=table["issued"].dt.date)),
                       ("text", _text(table, "%d/%m/%Y"))):
        service = _service()
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "Feature 'issued' holds")
            service.build_from_df(rows, verbose=0)
        service.fit()
        services[name] = service
    return services, table.drop(columns="y").iloc[:200]


def test_times_among_categories_of_times_are_read_with_one_format(date_categories):
    """Day-first text given for categories of dates reads as the dates it
    names where its first day is past 12, and is refused, naming the
    feature, where its first day reads either way round; dates given for
    categories of day-first text read as the text that names them (the
    build's text read with the one order that fits it all)."""
    services, X = date_categories
    dates, text = services["dates"], services["text"]
    want = dates.predict_proba(X.assign(issued=X["issued"].dt.date))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = dates.predict_proba(_text(X, "%d/%m/%Y"))
    np.testing.assert_array_equal(got, want)
    assert [w.filename for w in caught if re.match(
        r"^Parsing dates in %d/%m/%Y format when dayfirst=False .*feature 'issued'",
        str(w.message))] == [__file__]
    with pytest.raises(ValueError, match=r"^Feature 'issued' is given text times \('\d\d/\d\d/2023'\) "
                                         r"that do not fit the format of its first text "
                                         r"\('\d\d/\d\d/2023': '%m/%d/%Y'\), read as the times among "
                                         r"its categories: .*dayfirst=True"):
        dates.predict_proba(_text(_first_day(X, past_12=False), "%d/%m/%Y"))

    want = text.predict_proba(_text(X, "%d/%m/%Y"))
    for given in (X["issued"], X["issued"].dt.date):
        np.testing.assert_array_equal(text.predict_proba(X.assign(issued=given)), want)
