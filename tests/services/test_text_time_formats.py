"""Text times are read in one known day/month order, never value by value
(where "07/06/2023" would be 7 June beside "24/06/2023" read as 24 June, and
"07/06/2023" 6 July in a column of month-first text): ISO text as itself;
other text in the order a feature's build read its text in, kept with it
(also across a save), else in the order a batch's values fix, a batch that
fixes none refused. At predict, in a build of a column declared as times and
among categories of times."""

import json
import pathlib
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


def _service_of(built_from):
    """A service built (and fitted) on the table's times given as
    `built_from`: datetime64, or text declared as times."""
    table = _table()
    declared = built_from != "datetime64"
    rows = table if not declared else _text(table, BUILT_FROM[built_from])
    service = _service(declared=declared)
    service.build_from_df(rows, verbose=0)
    service.fit()
    return service


# The forms of text a build reads its times from: None for datetime64.
BUILT_FROM = {"datetime64": None, "ISO text": "%Y-%m-%d %H:%M:%S",
              "day-first text": DAY_FIRST, "month-first text": "%m/%d/%Y %H:%M:%S"}
# The order a build keeps, and the other one: where the build keeps none,
# text in either order reads where the batch fixes it.
KEPT = {"day-first text": ("%d/%m/%Y", "%m/%d/%Y"), "month-first text": ("%m/%d/%Y", "%d/%m/%Y")}


@pytest.fixture(scope="module")
def by_build(tmp_path_factory):
    """{form built from: (service, the same loaded from its save)}, and 200
    rows of times to predict on (days past 12 among them)."""
    out = {}
    for built_from in BUILT_FROM:
        service = _service_of(built_from)
        saved = service.save(tmp_path_factory.mktemp("saves") / "s")
        out[built_from] = (service, CoresetTreeServiceLG.load(saved))
    X = _table().drop(columns="y").iloc[:200]
    assert (X["issued"].dt.day > 12).any() and (X["issued"].dt.day <= 12).any()
    return out, X


def _ambiguous(X):
    """The rows of `X` whose day reads either way round as a month."""
    return X[(X["issued"].dt.day <= 12) & (X["issued"].dt.day != X["issued"].dt.month)]


def _given(X, form, built_from):
    """(the times meant, the rows given, whether the form fixes no order the
    build does not know) of the given `form` of the rows `X`."""
    kept, other = KEPT.get(built_from, ("%d/%m/%Y", "%m/%d/%Y"))
    dates = X.assign(issued=X["issued"].dt.normalize())
    if form == "ISO":
        return dates, _text(X, "%Y-%m-%d"), False
    if form == "ISO with a time":
        return X, _text(X, "%Y-%m-%d %H:%M:%S"), False
    if form == "the kept order":
        return dates, _text(X, kept), False
    if form == "the kept order with a time":
        # Hours and minutes, where the build's text had seconds too.
        meant = X.assign(issued=X["issued"].dt.floor("min"))
        return meant, _text(X, kept + " %H:%M"), False
    if form == "the other order with a day past 12":
        return dates, _text(X, other), False
    if form == "an all-ambiguous batch":
        rows = _ambiguous(X)
        return rows.assign(issued=rows["issued"].dt.normalize()), _text(rows, kept), True
    assert form == "one ambiguous row"
    rows = _ambiguous(X).iloc[:1]
    return rows.assign(issued=rows["issued"].dt.normalize()), _text(rows, kept), True


@pytest.mark.parametrize("form", ["ISO", "ISO with a time", "the kept order",
                                  "the kept order with a time", "the other order with a day past 12",
                                  "an all-ambiguous batch", "one ambiguous row"])
@pytest.mark.parametrize("built_from", list(BUILT_FROM))
def test_text_times_at_predict_read_in_one_known_order(by_build, built_from, form):
    """ISO text always reads. A build of text in a day/month order keeps it:
    text in that order reads in it, with a time of day or without, and text
    in the other order is refused. A build that keeps no order (times, ISO
    text) reads a batch in the order its values fix (a day past 12), and
    refuses one whose values fix none. Each day read is the one meant, the
    same after save and load, or the call is refused naming the feature."""
    services, X = by_build
    meant, given, open_order = _given(X, form, built_from)
    refused = (form == "the other order with a day past 12" and built_from in KEPT) or (
        open_order and built_from not in KEPT)
    for service in services[built_from]:
        if refused:
            said = "none of which fixes their day/month order" if open_order else \
                "that do not fit the day/month order its build read its text in"
            with pytest.raises(ValueError, match=rf"^Feature 'issued' .*{said}.*dayfirst=True"):
                service.predict_proba(given)
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            got = service.predict_proba(given)
        np.testing.assert_array_equal(got, service.predict_proba(meant))


def _with_one(rows, text):
    """`rows` as ISO text with the first value given as `text`."""
    out = rows["issued"].dt.strftime("%Y-%m-%d %H:%M:%S").to_numpy(dtype=object)
    out[0] = text
    return rows.assign(issued=out)


# (name, the rows given from rows X of times, what is refused: None where the
# rows given predict as those whose first time is 24 June 2023 at 10:00)
MIXED = {
    "ISO text with one day-first time": (lambda X: _with_one(X, "24/06/2023 10:00:00"), None),
    "ISO text with one word": (
        lambda X: _with_one(X, "soon"),
        r"^Feature 'issued' is a time feature .* holds values that are not times: 'soon'; give "
        r"its values as times"),
    "text pandas infers no format from": (
        lambda X: _text(X, "%d/%m/%y"),
        r"^Feature 'issued' is a time feature .* holds text times \('\d\d/\d\d/23'\) pandas infers "
        r"no format from: text times are read as ISO text"),
    # The year first: read as ISO text, never day first.
    "year-first text pandas infers no format from": (
        lambda X: _with_one(X, "2023-06-24 10:00 PM"),
        r"holds text times \('2023-06-24 10:00 PM'\) pandas infers no format from: .*give the "
        r"column as times: pd\.to_datetime\(frame\['issued'\]\) or "
        r"pd\.to_datetime\(frame\['issued'\], format=\"ISO8601\"\) \(for a file, "
        r"reader_kwargs=\{'parse_dates': \['issued'\]\}\)$"),
    "text in both orders": (
        lambda X: X.iloc[:2].assign(issued=["24/02/2021", "02/24/2021"]),
        r"holds text times in both day/month orders \('24/02/2021' day first, '02/24/2021' "
        r"month first\)"),
}


@pytest.mark.parametrize("case", list(MIXED))
def test_text_times_read_or_refused_value_by_value_never(by_build, case):
    """A batch of ISO text with one day-first time reads each as the time it
    names; a word, text pandas infers no format from and text in both orders
    are refused, naming the feature and the value (year-first text with the
    advice for ISO text, where day first would swap its days and months)."""
    times = by_build[0]["datetime64"][0]
    X = by_build[1]
    make, refused = MIXED[case]
    if refused is not None:
        with pytest.raises(ValueError, match=refused):
            times.predict_proba(make(X))
        return
    meant = X.assign(issued=[pd.Timestamp("2023-06-24 10:00:00"), *X["issued"].iloc[1:]])
    np.testing.assert_array_equal(times.predict_proba(make(X)), times.predict_proba(meant))


def test_a_refusal_names_the_value_and_the_fix(by_build):
    """The refusal of a batch whose values fix no order names the feature,
    an ambiguous value and how to give the column; of text in the other
    order than the build's, the value and the order kept."""
    services, X = by_build
    times, day_first = services["datetime64"][0], services["day-first text"][0]
    first = _text(_ambiguous(X), "%d/%m/%Y")["issued"].iloc[0]
    fix = (r"give the column as times read in the order meant: "
           r"pd\.to_datetime\(frame\['issued'\], dayfirst=True\) for day-first text "
           r"\(\"24/02/2021\"; for a file, reader_kwargs=\{'parse_dates': \['issued'\], "
           r"'dayfirst': True\}\), or pd\.to_datetime\(frame\['issued'\], format=\.\.\.\)$")
    with pytest.raises(ValueError, match=(
            r"^Feature 'issued' is a time feature \(declared as times, or times in the first "
            rf"data\) and holds text times none of which fixes their day/month order \('{first}' "
            r"reads either way round\): text times are read as ISO text .*" + fix)):
        times.predict_proba(_text(_ambiguous(X), "%d/%m/%Y"))
    with pytest.raises(ValueError, match=(
            r"holds text times \('02/24/2021'\) that do not fit the day/month order its build "
            r"read its text in \(day first: '%d/%m/%Y %H:%M:%S'\)")):
        day_first.predict_proba(X.iloc[:1].assign(issued=["02/24/2021"]))


def _coreset(service):
    coreset = service.get_coreset()
    return np.asarray(coreset["ind"]), np.asarray(coreset["X"], dtype=float), coreset["w"]


@pytest.fixture(scope="module")
def declared():
    """A build of the table's times as day-first text, declared as times in
    "features", in two frames (the second holding only days that read
    either way round), and the same build of the times themselves."""
    table = _table()
    late = table.iloc[300:]
    frames = [table.iloc[:300], late[late["issued"].dt.day <= 12]]
    services = []
    for given in (frames, [_text(rows, DAY_FIRST) for rows in frames]):
        service = _service(declared=True)
        service.build_from_df(given, verbose=0)
        service.fit()
        services.append(service)
    return table, services


def test_declared_text_times_build_as_the_times_in_the_first_texts_order(declared):
    """Day-first text declared as times builds the coreset and model the
    times build, also in a later frame whose days all read either way round:
    read in the order of the build's first text, which the feature keeps;
    predict reads text in it too."""
    table, (times, text) = declared
    for got, want in zip(_coreset(text), _coreset(times)):
        np.testing.assert_array_equal(got, want)
    assert text.data_manager.data_params_internal.time_formats_ == [["issued", DAY_FIRST]]
    X = _ambiguous(table.drop(columns="y").iloc[:200])
    np.testing.assert_array_equal(text.predict_proba(_text(X, DAY_FIRST)), times.predict_proba(X))


@pytest.mark.parametrize("form, refused", [
    ("ISO dates and date-times", None),
    ("day-first text whose days all read either way round",
     r"^Feature 'issued' is a time feature .* holds text times none of which fixes their "
     r"day/month order \('\d\d/\d\d/2023 \d\d:\d\d:\d\d' reads either way round\)"),
])
def test_declared_text_times_of_iso_or_no_one_order(form, refused):
    """ISO dates beside ISO date-times build as the times they name, their
    format kept as ISO; day-first text whose days all read either way round
    is refused at the build, naming the column and how to give it."""
    table = _table()
    service = _service(declared=True)
    if refused is not None:
        with pytest.raises(ValueError, match=refused):
            service.build_from_df(_text(_ambiguous(table), DAY_FIRST), verbose=0)
        return
    meant, given = _iso_dates_and_times(table)
    service.build_from_df(given, verbose=0)
    times = _service()
    times.build_from_df(meant, verbose=0)
    for got, want in zip(_coreset(service), _coreset(times)):
        np.testing.assert_array_equal(got, want)
    assert service.data_manager.data_params_internal.time_formats_ == [["issued", "ISO8601"]]


def test_a_save_without_a_kept_format_reads_as_a_build_of_times(declared, tmp_path):
    """A save made before formats were kept holds none: it loads, and reads
    text as a feature built from times does: in the order a batch fixes, a
    batch that fixes none refused."""
    table, (times, text) = declared
    X = table.drop(columns="y").iloc[:200]
    saved = pathlib.Path(text.save(tmp_path / "saved"))
    params_path = saved / "service_params.json"
    params = json.loads(params_path.read_text())
    del params["data_manager_schema"]["data_params_internal"]["time_formats_"]
    params_path.write_text(json.dumps(params))
    before = CoresetTreeServiceLG.load(saved)
    np.testing.assert_array_equal(before.predict_proba(_text(X, DAY_FIRST)),
                                  times.predict_proba(X))
    with pytest.raises(ValueError, match="none of which fixes their day/month order"):
        before.predict_proba(_text(_ambiguous(X), DAY_FIRST))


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


def test_times_among_categories_of_times_are_read_in_one_order(date_categories):
    """Day-first text given for categories of dates reads as the dates it
    names where the batch fixes the order (a day past 12), and is refused,
    naming the feature, where its days all read either way round; dates
    given for categories of day-first text read as the text that names them
    (the build's text read in the one order that fits it all)."""
    services, X = date_categories
    dates, text = services["dates"], services["text"]
    want = dates.predict_proba(X.assign(issued=X["issued"].dt.date))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = dates.predict_proba(_text(X, "%d/%m/%Y"))
    np.testing.assert_array_equal(got, want)
    with pytest.raises(ValueError, match=r"^Feature 'issued' is given text times none of which "
                                         r"fixes their day/month order \('\d\d/\d\d/2023' reads "
                                         r"either way round\): .*dayfirst=True"):
        dates.predict_proba(_text(_ambiguous(X), "%d/%m/%Y"))

    want = text.predict_proba(_text(X, "%d/%m/%Y"))
    for given in (X["issued"], X["issued"].dt.date):
        np.testing.assert_array_equal(text.predict_proba(X.assign(issued=given)), want)
