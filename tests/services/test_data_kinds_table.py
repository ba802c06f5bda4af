"""The kinds of data users bring, each as a feature (its original rows kept
with `save_orig`), as the target and as the index column, built by the
logistic- and linear-regression tree services on both stores: each cell
either builds, hands back the values given (original rows exactly and of
their type, the "user" stage as the float matrix it is), predicts on the
raw rows and saves and loads to the same coreset and predictions, or is
refused at the build by a ValueError naming the column.

Then the same promises where a column's values change kind after the first
data (later frames and partial builds), and for files read from a pipe, with
quoted line breaks, codes with leading zeros and a word after the first
chunk."""

import datetime
import decimal
import io
import os
import re
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset_tree import CoresetTreeServiceLG, CoresetTreeServiceLR

from ._values import plain

N, CHUNK = 150, 50          # three leaves
COL = "größe_价格"           # the column of the kind, first in the frame
_Q = re.escape(COL)
_INT64 = np.iinfo(np.int64)


def _cycle(values, n, dtype=None):
    return pd.Series([values[i % len(values)] for i in range(n)], dtype=dtype)


def _gaps(series, every=7):
    series = series.copy()
    series[::every] = None
    return series


def _ints(dtype, extremes):
    """A column of `dtype` reaching both its ends, or distinct values (an index)."""
    def make(unique):
        if unique:
            return pd.Series(np.arange(N) - (N // 2 if np.dtype(dtype).kind == "i" else 0), dtype=dtype)
        return _cycle(extremes, N, dtype)
    return make


def _late_word(unique):
    # Numbers as text, and one word in the last chunk.
    values = [str(i if unique else i % 9) for i in range(N)]
    values[N - 10] = "word"
    return pd.Series(values, dtype=object)


def _text_with_gaps(unique):
    if unique:
        return pd.Series([f"t{i}" for i in range(N)], dtype=object)
    return pd.Series([(None, np.nan, pd.NA)[i % 3] if i % 5 == 0 else f"t{i % 4}" for i in range(N)],
                     dtype=object)


def _dates_text(fmt):
    def make(unique):
        days = range(N) if unique else (i % 20 for i in range(N))
        return pd.Series([(datetime.date(2024, 1, 1) + datetime.timedelta(d)).strftime(fmt) for d in days],
                         dtype=object)
    return make


_LABELS = "which are no classification labels"
_NUMBERS_ONLY = "which a regression cannot learn"
_NO_ROWS_NAMED = "which name no rows"
_TARGET_GAPS = f"^The target column '{_Q}' has no value"
_TIMES_AS_TEXT = f"^Feature '{_Q}' holds text that reads as times"

# (kind, values(unique) -> Series of N values (`unique` for an index),
#  {cell: the refusal's words after the column's name}, {cell: a warning the build gives}),
# a cell being a role ("feature", "target", "index") or a role and a service ("target LR").
# Every refusal and warning names the column; a cell not named builds silently.
KINDS = [
    ("int8", _ints("int8", [-128, 127, 0, 1, 3]), {}, {}),
    ("int16", _ints("int16", [-(2 ** 15), 2 ** 15 - 1, 0, 1, 3]), {}, {}),
    ("int32", _ints("int32", [-(2 ** 31), 2 ** 31 - 1, 0, 1, 3]), {}, {}),
    ("int64", _ints("int64", [int(_INT64.min), int(_INT64.max), 0, 1, 3]), {}, {}),
    ("uint64 past 2**63", lambda u: _cycle([2 ** 63 + 5, 2 ** 64 - 1, 7, 0, 3], N, "uint64"),
     {"index": "holds 9223372036854775813 at row 0: its values are integers beyond the 64-bit range"},
     {}),
    # Ids and order numbers of 16 digits, beside each other: no float tells them apart.
    ("integers about 2**53", lambda u: pd.Series(
        [2 ** 53 - 3 + (i if u else i % 7) for i in range(N)], dtype="int64"), {}, {}),
    ("float32", lambda u: pd.Series(np.arange(N) * (1.25 if u else 0.37), dtype="float32"),
     {"target LG": f"holds fractional numbers .*, {_LABELS}", "index": "holds 1.25 at row 1"}, {}),
    ("float64 with NaN", lambda u: pd.Series(np.arange(N) * 1.0) if u else _gaps(pd.Series(
        np.arange(N) * 0.61)), {"target LG": f"holds fractional numbers .*, {_LABELS}"},
     {"target LR": _TARGET_GAPS}),
    ("bool", lambda u: pd.Series(np.arange(N) % 3 == 0), {"index": f"holds booleans, {_NO_ROWS_NAMED}"},
     {}),
    ("Int64 with gaps", lambda u: pd.Series(np.arange(N), dtype="Int64") if u else _gaps(
        _cycle([0, 5, 9], N, "Int64")), {}, {"target": _TARGET_GAPS}),
    ("boolean with gaps", lambda u: _gaps(pd.Series(np.arange(N) % 3 == 0, dtype="boolean")),
     {"index": f"holds booleans, {_NO_ROWS_NAMED}"}, {"target": _TARGET_GAPS}),
    ("category with NaN", lambda u: pd.Series([f"c{i}" for i in range(N)], dtype="category") if u
     else _gaps(_cycle(["c0", "c1", "c2", "c3"], N, "category")),
     {"target LR": f"holds text .*, {_NUMBERS_ONLY}"}, {"target LG": _TARGET_GAPS}),
    ("text with None, NaN and pd.NA", _text_with_gaps, {"target LR": f"holds text .*, {_NUMBERS_ONLY}"},
     {"target LG": _TARGET_GAPS}),
    # Codes: text, never the numbers they write (a regression reads them as numbers).
    ("codes with leading zeros", lambda u: pd.Series([f"{i if u else i % 6:03d}" for i in range(N)],
                                                     dtype=object), {}, {}),
    ("numbers as text, a word in the last chunk", _late_word,
     {"target LR": f"holds text \\('word'\\), {_NUMBERS_ONLY}"},
     {"feature": f"^Feature '{_Q}' holds numbers but for 'word'"}),
    ("naive times", lambda u: pd.Series(pd.date_range("2024-01-01", periods=N, freq="h")),
     {"target LG": f"holds times, {_LABELS}", "target LR": f"holds times, {_NUMBERS_ONLY}"}, {}),
    # Across the change to summer time.
    ("times in a zone", lambda u: pd.Series(pd.date_range("2024-03-30 20:00", periods=N, freq="h",
                                                          tz="Europe/Paris")),
     {"target LG": f"holds times, {_LABELS}", "target LR": f"holds times, {_NUMBERS_ONLY}"}, {}),
    ("ISO dates as text", _dates_text("%Y-%m-%d"), {"target LR": f"holds text .*, {_NUMBERS_ONLY}"},
     {"feature": _TIMES_AS_TEXT}),
    ("day-first dates as text", _dates_text("%d/%m/%Y"), {"target LR": f"holds text .*, {_NUMBERS_ONLY}"},
     {"feature": _TIMES_AS_TEXT}),
    ("timedelta", lambda u: pd.Series(pd.to_timedelta(np.arange(N) * 61, unit="s")),
     {"target LG": rf"holds spans of time \(timedelta\), {_LABELS}",
      "target LR": rf"holds spans of time \(timedelta\), {_NUMBERS_ONLY}",
      "index": rf"holds spans of time \(timedelta\), {_NO_ROWS_NAMED}"}, {}),
    ("Decimal", lambda u: pd.Series([decimal.Decimal(i) / 4 for i in range(N)], dtype=object),
     {"feature": "holds decimal.Decimal values, which a saved service cannot keep",
      "target": "holds decimal.Decimal values, which the original rows kept with save_orig cannot",
      "index": f"holds decimal.Decimal values, {_NO_ROWS_NAMED}"}, {}),
    ("integers and text in objects", lambda u: pd.Series(
        [(i if u else i % 5) if i % 2 else f"k{i if u else i % 3}" for i in range(N)], dtype=object),
     {"target LG": r"holds values of different types \(number, text\)",
      "target LR": f"holds numbers and text .*, {_NUMBERS_ONLY}",
      "index": "holds 1 at row 1: its values are numbers and text mixed"}, {}),
    ("no value at all", lambda u: pd.Series([np.nan] * N),
     {"target": "is missing in every row", "index": "holds nan at row 0"}, {}),
]

SERVICES = {"LG": CoresetTreeServiceLG, "LR": CoresetTreeServiceLR}
ROLES = ["feature", "target", "index"]


def _cell(table, role, service):
    return table.get(f"{role} {service}") or table.get(role)


def _frame(values, role, service):
    """The kind's column first, two numbers, and the target (unless the
    kind is the target)."""
    rng = np.random.default_rng(4)
    X = rng.normal(size=(N, 2))
    data = pd.DataFrame({COL: values(role == "index"), "f0": X[:, 0], "f1": X[:, 1]})
    if role != "target":
        data["y"] = (X[:, 0] + 0.3 * X[:, 1] > 0).astype(int) if service == "LG" \
            else 2 * X[:, 0] - X[:, 1] + rng.normal(scale=0.1, size=N)
    return data


def _service(role, service, store):
    data_params = {"target": {"name": COL if role == "target" else "y"}, "save_orig": True}
    if role == "index":
        data_params["index"] = {"name": COL}
    extra = {"optimized_for": "training"} if service == "LR" else {}
    return SERVICES[service](chunk_size=CHUNK, data_manager=store, data_params=data_params,
                             coreset_params={"random_state": 5}, **extra)


def _plain(v):
    """`v` as a Python value (see `plain`), every kind of gap as None."""
    return None if pd.api.types.is_scalar(v) and pd.isna(v) else plain(v)


def _type(v, numbers_alike):
    if numbers_alike and isinstance(v, (int, float)) and not isinstance(v, bool):
        return "number"
    return type(v)


def _same_values(got, given, numbers_alike=False):
    """The same values, one by one, of the same Python types (integers and
    floats of one type, number, where `numbers_alike`)."""
    got, given = [_plain(v) for v in got], [_plain(v) for v in given]
    assert len(got) == len(given)
    for a, b in zip(got, given):
        assert a == b and _type(a, numbers_alike) == _type(b, numbers_alike), (a, b)


class _Warned:
    """Warnings of a block: each must match one of `expected`, and each of
    `expected` must be given."""

    def __init__(self, *expected):
        self.expected = [e for e in expected if e]

    def __enter__(self):
        self._catch = warnings.catch_warnings(record=True)
        self.record = self._catch.__enter__()
        warnings.simplefilter("always")
        return self

    def __exit__(self, *exc):
        self._catch.__exit__(*exc)
        if exc[0] is not None:
            return False
        texts = [str(w.message) for w in self.record]
        for text in texts:
            assert any(re.search(e, text) for e in self.expected), text
        for e in self.expected:
            assert any(re.search(e, text) for text in texts), (e, texts)
        return False


def _positions(data, ind, role):
    """Row positions in `data` of the coreset's index values."""
    if role != "index":
        return np.asarray(ind, dtype=np.int64)
    where = {_plain(v): p for p, v in enumerate(data[COL])}
    return np.array([where[_plain(v)] for v in ind])


def _check_user_column(got, given):
    """The "user" stage keeps numbers as the float matrix holds them (gaps
    as NaN), and any other kind as one number per distinct value."""
    got = np.asarray(got, dtype=np.float64)
    gaps = given.isna().to_numpy()
    np.testing.assert_array_equal(np.isnan(got), gaps)
    kind = getattr(given.dtype, "numpy_dtype", given.dtype).kind
    if kind in "iufb":
        np.testing.assert_array_equal(got[~gaps], given[~gaps].to_numpy(dtype=np.float64))
        return
    pairs = {(_plain(v), u) for v, u in zip(given[~gaps], got[~gaps])}
    assert len({v for v, _ in pairs}) == len(pairs) == len({u for _, u in pairs})


def _check_coreset(service, data, role):
    """The coreset hands back the values given; returns what a loaded
    service must give again."""
    user = service.get_coreset(level=0, preprocessing_stage="user", as_df=True)
    orig = service.get_coreset(level=0, preprocessing_stage="original", as_df=True)
    np.testing.assert_array_equal(np.asarray(orig["ind"], dtype=object),
                                  np.asarray(user["ind"], dtype=object))
    rows = _positions(data, user["ind"], role)
    assert len(rows) and len(set(rows.tolist())) == len(rows)
    given = data.iloc[rows].reset_index(drop=True)
    if role == "index":
        # Whole numbers held as floats name rows as the integers they are.
        _same_values(user["ind"], given[COL].astype("Int64") if given[COL].dtype.kind == "f" else given[COL])
    elif role == "target":
        _same_values(user["y"], given[COL])
    else:
        # Original rows in the type given; categories come back as their values.
        kept = orig["X"][COL]
        want = object if isinstance(given[COL].dtype, pd.CategoricalDtype) else given[COL].dtype
        assert kept.dtype == want
        _same_values(kept, given[COL])
        _check_user_column(user["X"][COL], given[COL])
    for name in ("f0", "f1"):
        np.testing.assert_array_equal(orig["X"][name].to_numpy(), given[name].to_numpy())
    return user, orig


def _same_coreset(loaded, saved):
    for a, b in zip(loaded, saved):
        np.testing.assert_array_equal(np.asarray(a["ind"], dtype=object), np.asarray(b["ind"], dtype=object))
        np.testing.assert_array_equal(a["w"], b["w"])
        pd.testing.assert_frame_equal(a["X"], b["X"])


CELLS = [(kind, role, service) for kind, *_ in KINDS for role in ROLES for service in SERVICES]
_BY_NAME = {kind: rest for kind, *rest in KINDS}


# A linear model on numbers as far apart as int64's ends, or times as days
# beside unit features, converges as it can; such cells are about the data.
@pytest.mark.filterwarnings("ignore:lbfgs failed to converge:sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
@pytest.mark.parametrize("kind, role, service", CELLS, ids=[f"{k}-{r}-{s}" for k, r, s in CELLS])
def test_kind_in_role(isolated, kind, role, service, store):
    values, refused, warned = _BY_NAME[kind]
    data = _frame(values, role, service)
    built = _service(role, service, store)
    refusal = _cell(refused, role, service)
    if refusal:
        with pytest.raises(ValueError, match=rf"['(]{_Q}[')] {refusal}"):
            built.build_from_df(data, verbose=0)
        return
    with _Warned(_cell(warned, role, service)):
        built.build_from_df(data, verbose=0)
    coreset = _check_coreset(built, data, role)
    built.fit(level=0)
    raw = data.drop(columns=["y"] if role == "feature" else [c for c in (COL, "y") if c in data])
    predicted = built.predict(raw)
    assert len(predicted) == N
    loaded = type(built).load(built.save(isolated["tmp"] / "saves"))
    _same_coreset(_check_coreset(loaded, data, role), coreset)
    np.testing.assert_array_equal(loaded.predict(raw), predicted)


# -- a column whose values change kind after the first data ------------------

def _half(values, dtype=None):
    return pd.Series([values[i % len(values)] for i in range(N // 2)], dtype=dtype)


# (case, the first frame's column, a later frame's column): the original rows
# of both read back as given, whatever the column's type in the first data.
LATER = [
    ("int8, then beyond it", _half([0, 1, 5], "int8"), _half([2 ** 53 + 1, -40000, 1001], "int64")),
    ("uint8, then negative", _half([0, 1, 5], "uint8"), _half([-1, -7], "int64")),
    ("Int8 with gaps, then beyond it", _half([0, None, 5], "Int8"), _half([1001, 3], "int64")),
    ("float32, then float64", _half([0.5, 1.25], "float32"), _half([0.1, 1 / 3])),
    ("floats, then integers past 2**53", _half([0.5, 1.25]), _half([2 ** 53 + 1, 2 ** 60 + 3], "int64")),
    ("integers, then fractions", _half([0, 1, 5]), _half([0.5, 2.25])),
    ("integers, then codes with leading zeros", _half([0, 1, 5]), _half(["007", "01"], object)),
    ("codes with leading zeros, then integers", _half(["007", "01"], object), _half([7, 1])),
    ("booleans, then booleans with gaps", _half([True, False]), _half([True, None, False], object)),
    ("no value, then numbers", _half([np.nan]), _half([1.5, 2.5])),
]


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
@pytest.mark.parametrize("route", ["partial build", "frames of one build"])
@pytest.mark.parametrize("case, first, later", LATER, ids=[c for c, *_ in LATER])
def test_later_values_read_back_as_given(isolated, case, first, later, route, store):
    data = _frame(lambda unique: pd.Series(np.zeros(N)), "feature", "LG")
    parts = [data.iloc[:N // 2].assign(**{COL: first}),
             data.iloc[N // 2:].assign(**{COL: later.set_axis(range(N // 2, N))})]
    built = _service("feature", "LG", store)
    # A column empty in the first data is left out of training, which the
    # build tells when later rows hold values.
    with _Warned(f"^Feature '{_Q}' holds values in later rows but none in the first data"
                 if first.isna().all() else None):
        if route == "partial build":
            built.build_from_df(parts[0], verbose=0)
            built.partial_build_from_df(parts[1], verbose=0)
        else:
            built.build_from_df(iter(parts), verbose=0)
    given = pd.concat([parts[0][COL].astype(object), parts[1][COL].astype(object)])
    for service in (built, CoresetTreeServiceLG.load(built.save(isolated["tmp"] / "saves"))):
        orig = service.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        ind = np.asarray(orig["ind"], dtype=np.int64)
        assert (ind >= N // 2).any() and (ind < N // 2).any()
        # A column of integers whose later rows hold fractions reads back as
        # numbers of one type: its integers may come back as whole floats.
        _same_values(orig["X"][COL], given.iloc[ind], numbers_alike=True)


# -- files ------------------------------------------------------------------

def _csv(case):
    """The text of a CSV file of `case`: the column of the case, two numbers, a label."""
    rng = np.random.default_rng(8)
    X = rng.normal(size=(N, 2))
    if case == "quoted line breaks":
        values = [f'line {i % 4}\nnext, "quoted"' if i % 3 else f"w{i % 5}" for i in range(N)]
    elif case == "codes with leading zeros":
        values = [f"0{i % 6}" if i % 10 else "A7" for i in range(N)]
    else:
        values = [str(i % 9) for i in range(N)]
        values[N - 10] = "word"
    data = pd.DataFrame({COL: values, "f0": X[:, 0], "f1": X[:, 1], "y": (X[:, 0] > 0).astype(int)})
    return data.to_csv(index=False)


def _source(text, route, tmp):
    """A path to read `text` from, and the thread writing it (for a pipe)."""
    if route == "file":
        path = tmp / "data.csv"
        path.write_text(text, encoding="utf-8")
        return str(path), None
    if route == "FIFO":
        path = tmp / "data.fifo"
        os.mkfifo(path)

        def write():
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    else:
        read_end, write_end = os.pipe()
        path = f"/dev/fd/{read_end}"

        def write():
            with os.fdopen(write_end, "w", encoding="utf-8") as f:
                f.write(text)
    writer = threading.Thread(target=write)
    writer.start()
    return path, writer


FILES = [("quoted line breaks", "file"), ("quoted line breaks", "pipe"),
         ("codes with leading zeros", "file"), ("codes with leading zeros", "FIFO"),
         ("a word after the first chunk", "file"), ("a word after the first chunk", "pipe"),
         ("a word after the first chunk", "FIFO")]


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
@pytest.mark.parametrize("case, route", FILES, ids=[f"{c}-{r}" for c, r in FILES])
def test_file_rows_read_back_as_pandas_reads_them(isolated, case, route, store):
    text = _csv(case)
    # What pandas reads of the whole file is what every chunk of the build holds.
    expected = pd.read_csv(io.StringIO(text), low_memory=False)
    path, writer = _source(text, route, isolated["tmp"])
    built = _service("feature", "LG", store)
    try:
        with _Warned(None if case == "quoted line breaks" else
                     f"^Feature '{_Q}' holds numbers but for '(word|A7)'"):
            built.build_from_file(path, verbose=0)
    finally:
        if writer is not None:
            writer.join()
    built.fit(level=0)
    raw = expected.drop(columns="y")
    predicted = built.predict(raw)
    for service in (built, CoresetTreeServiceLG.load(built.save(isolated["tmp"] / "saves"))):
        orig = service.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        rows = expected.iloc[np.asarray(orig["ind"], dtype=np.int64)]
        for name in raw.columns:
            _same_values(orig["X"][name], rows[name])
        np.testing.assert_array_equal(service.predict(raw), predicted)
