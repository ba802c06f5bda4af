"""How a value given in one form is read where a feature holds another: the
intake rules of feature values after the first data. Times (and their text)
as days since 1970, booleans (and the text that names them) as 0/1, the codes
of categories among those a build met, and a value given at predict, in a
later frame or in a partial build in another form than its category (a number
for text that reads as it, text for a time, a boolean for the text that names
it) read as the category it equals."""

import collections
import datetime
import operator
import re
import threading
import warnings
from decimal import Decimal, InvalidOperation

import numpy as np
import pandas as pd
from pandas.tseries.api import guess_datetime_format

from nimbrel.data.kinds import describe, from_arrow, refuse_key_kind, value_kind


def _is_missing(v):
    return v is None or v is pd.NA or v is pd.NaT or (isinstance(v, (float, np.floating)) and np.isnan(v))


def _plain_value(v):
    return v.item() if isinstance(v, np.generic) else v


def _category_value(v):
    """A category as the manager keeps it: a plain Python value, or a pandas
    Timestamp / Timedelta for a point or span of time (as a column of them
    gives its values), so that later rows find their codes."""
    if isinstance(v, (np.datetime64, datetime.datetime)):
        return pd.Timestamp(v)
    if isinstance(v, (np.timedelta64, datetime.timedelta)):
        return pd.Timedelta(v)
    return _plain_value(v)


def _json_value(v):
    """A category as JSON keeps it: a point or span of time, or a date, as
    its ISO text (the text a saved manager keeps it in), any other value
    unchanged."""
    if isinstance(v, (pd.Timestamp, pd.Timedelta, datetime.date)):
        return v.isoformat()
    return v


def _sorted_values(values):
    """Distinct values in a fixed order: sorted, or by kind then text when the
    kinds cannot be compared."""
    values = list(values)
    try:
        return sorted(values)
    except TypeError:
        return sorted(values, key=lambda v: (_type_key(v), str(v)))


def _is_number(v):
    return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))


def _number_key(v):
    """The value of the number `v` (an integer or a float, no boolean) in a
    form that compares and hashes exactly with other numbers and with
    `_text_number`'s: an integer as itself, a whole float as the integer it
    holds (2.0**60 is 2**60, and never 2**60 + 1, which float64 cannot hold),
    a float with a fraction as itself. None for other values and for
    infinite or NaN floats."""
    if not _is_number(v):
        return None
    if isinstance(v, (int, np.integer)):
        return int(v)
    if not np.isfinite(v):
        return None
    return int(v) if v.is_integer() else float(v)


# A decimal number as text: digits with an optional point and exponent, with
# an optional sign and the blanks around it that pandas' to_numeric skips.
_NUMBER_TEXT = re.compile(r"\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\s*", re.ASCII)


def _text_number(v):
    """The number the text `v` writes, as `_number_key` gives a number: a
    whole number exactly ("007" is 7, "-5" is -5, "1e3" and "1000.0" are
    1000, as a Decimal, which equals and hashes as the integer it is), one
    with a fraction as the float nearest it ("2.5" is 2.5, "0.1" is 0.1, as
    float() reads it). None for other values, for text that is no decimal
    number ("inf", "0x10", "1,000") and for a fraction whose nearest float
    is a whole number or infinite ("1152921504606846976.5"): it equals no
    number a category holds."""
    if not isinstance(v, str) or _NUMBER_TEXT.fullmatch(v) is None:
        return None
    try:
        number = Decimal(v)
    except InvalidOperation:
        # An exponent past what a Decimal holds.
        return None
    # Never made an int: "1e999999999" would take gigabytes.
    if number == number.to_integral_value():
        return number
    nearest = float(number)
    return nearest if np.isfinite(nearest) and not nearest.is_integer() else None


def _int_key(number):
    """The number `number` of `_text_number` as a key that integers look up
    quickly: a whole number of up to 100 digits as the int it is (equal, and
    hashing alike), any other as it is (an int is compared with a Decimal
    a hundred times slower than with an int)."""
    if isinstance(number, Decimal) and number.adjusted() < 100:
        return int(number)
    return number


_EPOCH = pd.Timestamp("1970-01-01", tz="UTC")


def _time_days(col, name, fmt=None):
    """The times (or dates, or their text) of the feature column `col` as
    days since 1970-01-01, NaN for gaps, and the format its text was read
    with (None where it holds no text); times without a zone are taken as
    UTC. Text is read by `_text_times`: in the order of `fmt`, the format
    the feature's build read its text with, where it keeps one. ValueError
    naming the column for a value that is no time, or text read in no one
    day/month order."""
    # Arrow dates (given at predict as a parquet reader gives them) have
    # no zone to ask for: as the date objects a build takes them as.
    col = from_arrow(col)
    if not pd.api.types.is_datetime64_any_dtype(col.dtype):
        number = _first_number(col)
        if number is not None:
            # pandas would read a number as nanoseconds since 1970: any time
            # it gives is not the one meant.
            raise ValueError(f"Feature {name!r} is a time feature (declared as times, or times in "
                             f"the first data) and holds numbers ({number!r}), which are no times: "
                             f"{_TIMES_EXPECTED}")
        return _text_times(col, name, fmt)
    if col.dt.tz is None:
        col = col.dt.tz_localize("UTC")
    days = (col - _EPOCH) / pd.Timedelta(days=1)
    return days.to_numpy(dtype=np.float64, na_value=np.nan), None


_TIMES_EXPECTED = ("give its values as times (datetime64, datetime or date objects), or as text "
                   "pandas' to_datetime reads as times (\"2023-08-18 21:34:16\", \"2023-08-18\")")

# ISO text ("2023-08-18", "2023-08-18 21:34:16", with or without a zone) reads
# as itself, whatever else a column holds: its order is never in doubt.
_ISO = "ISO8601"

# The day/month orders text times are read in.
_DAY_FIRST, _MONTH_FIRST = "day first", "month first"

# Text pandas reads as a gap among times.
_GAP_TEXT = frozenset({"", "NaT", "nat", "NAT", "nan", "NaN", "NAN"})


def _format_order(fmt):
    """The day/month order the strptime format `fmt` writes: day first where
    its day (%d) stands before its month number (%m), month first where
    after; None where the two cannot swap: ISO8601, a month by name, no day,
    or the year first (read year, month, day)."""
    if not isinstance(fmt, str):
        return None
    day, month = fmt.find("%d"), fmt.find("%m")
    if day < 0 or month < 0:
        return None
    years = [p for p in (fmt.find("%Y"), fmt.find("%y")) if p >= 0]
    if years and min(years) < min(day, month):
        return None
    return _DAY_FIRST if day < month else _MONTH_FIRST


def _year_day_month(fmt):
    """Whether the strptime format `fmt` writes the year first, then the day,
    then the month ("%Y/%d/%m"): year-first text is read year, month, day
    alone, whatever the rows hold, so such a format reads none."""
    if _format_order(fmt) is not None or not isinstance(fmt, str):
        return False
    day, month = fmt.find("%d"), fmt.find("%m")
    return 0 <= day < month


def _guesses(text):
    """The formats pandas infers from the text `text` month first and day
    first (None where it infers none)."""
    with warnings.catch_warnings():
        # pandas warns where it infers day first unasked: here it is asked.
        warnings.simplefilter("ignore")
        # pandas' guess takes text of str alone, not numpy's.
        return guess_datetime_format(str(text)), guess_datetime_format(str(text), dayfirst=True)


def _format_in(text, order):
    """The format pandas infers from the text `text` read in the day/month
    `order`: its own where day and month cannot swap in it ("7 May 2023",
    and year-first text read year, month, day: "2023/05/07"); None where
    pandas infers none, or only one of the other order ("24/02/2021" month
    first), or reads it year, day, month alone ("2023/25/07")."""
    month_first, day_first = _guesses(text)
    for fmt in (month_first, day_first):
        if fmt is not None and _format_order(fmt) is None and not _year_day_month(fmt):
            return fmt
    fmt = day_first if order == _DAY_FIRST else month_first
    return fmt if _format_order(fmt) == order else None


def _read_in_order(texts, order):
    """The distinct, present text times `texts` (an object array) read in the
    day/month `order`, each shape of text ("24/02/2021", "24/02/2021 10:30")
    with the format pandas infers from it in that order: ([(positions in
    `texts`, format, their times in UTC)], the first text read with none, or
    None where all are read); ISO text as itself. One pass over the rest per
    shape: a column holds few."""
    pieces, left = [], np.arange(len(texts))
    while len(left):
        first = texts[left[0]]
        fmt = _format_in(first, order)
        if fmt is None or not _reads_with(first, fmt):
            if not _reads_with(first, _ISO):
                return pieces, first
            fmt = _ISO
        read = pd.to_datetime(pd.Series(texts[left], dtype=object), utc=True, format=fmt,
                              errors="coerce")
        fits = read.notna().to_numpy()
        pieces.append((left[fits], fmt, read[fits]))
        left = left[~fits]
    return pieces, None


def _reads_with(text, fmt):
    """Whether the text `text` reads as a time with the format `fmt`."""
    return pd.notna(pd.to_datetime(pd.Series([text], dtype=object), utc=True, format=fmt,
                                   errors="coerce").iloc[0])


def _days_of(pieces, n):
    """Days since 1970 (NaN where unread) of the `n` texts `pieces` read."""
    out = np.full(n, np.nan)
    for positions, _, times in pieces:
        out[positions] = ((times - _EPOCH) / pd.Timedelta(days=1)).to_numpy(dtype=np.float64)
    return out


def _read_text_times(name, texts, kept=None, holds=None):
    """The distinct, present text times `texts` (an object array, no gaps)
    of the feature `name` read as times: ([(positions, format, times in
    UTC)], the format to keep for the feature). ISO text reads as ISO. The
    rest reads in one day/month order for all of it: the one the format
    `kept` (the one the feature's build read its text with) writes, else the
    one its values fix (a day or month past 12: "24/02/2021" is day first),
    and that order's format is kept; where they fix none (each reads the
    same either way round, "03/03/2023", "7 May 2023"), a format with no
    order is, or none. ValueError naming the feature, a value and how to
    give the column where a value does not fit that order, where the values
    fix no order, or fit neither one, or are no times. `holds`: what the
    refusal says the feature holds the text as (by default, as a time
    feature)."""
    holds = holds or f"{_TIME_FEATURE} and holds"
    pieces, rest = [], np.arange(len(texts))
    if _reads_with(texts[0], _ISO):
        # ISO text first: all of it read at once (other text reads ISO text
        # as itself too, shape by shape).
        iso = pd.to_datetime(pd.Series(texts, dtype=object), utc=True, format=_ISO,
                             errors="coerce")
        is_iso = iso.notna().to_numpy()
        pieces, rest = [(np.flatnonzero(is_iso), _ISO, iso[is_iso])], np.flatnonzero(~is_iso)
        if not len(rest):
            return pieces, _ISO
    others = texts[rest]
    if _year_day_month(kept):
        # Kept by a build made before year-first text was read year, month,
        # day alone: its feature reads the text that is no ISO text as that
        # build did.
        given = pd.Series(others, dtype=object)
        read = pd.to_datetime(given, utc=True, format=_ISO, errors="coerce")
        read = read.fillna(pd.to_datetime(given, utc=True, format=kept, errors="coerce"))
        fits = read.notna().to_numpy()
        if not fits.all():
            raise ValueError(_refusal(name, others[~fits][0], holds, f"that do not fit the format "
                                      f"its build read its text in ({kept!r})"))
        return pieces + [(rest, kept, read)], kept
    order = _format_order(kept)
    if order is not None:
        read, misfit = _read_in_order(others, order)
        if misfit is not None:
            raise ValueError(_refusal(name, misfit, holds, f"that do not fit the day/month order "
                                      f"its build read its text in ({order}: {kept!r})"))
    else:
        day, day_misfit = _read_in_order(others, _DAY_FIRST)
        month, month_misfit = _read_in_order(others, _MONTH_FIRST)
        if day_misfit is None and month_misfit is None:
            either = np.flatnonzero(_days_of(day, len(others)) != _days_of(month, len(others)))
            if len(either):
                value = others[either[0]]
                raise ValueError(_one_format_message(
                    name, f"{holds} text times none of which fixes their "
                    f"day/month order ({value!r} reads either way round)", value))
            pieces += [(rest[positions], fmt, times) for positions, fmt, times in month]
            formats = [f for _, f, _ in pieces]
            return pieces, next((f for f in formats if f != _ISO and _format_order(f) is None),
                                _ISO if _ISO in formats else None)
        elif day_misfit is None:
            read = day
        elif month_misfit is None:
            read = month
        elif _format_in(day_misfit, _MONTH_FIRST) is not None and \
                _format_in(month_misfit, _DAY_FIRST) is not None:
            raise ValueError(_one_format_message(
                name, f"{holds} text times in both day/month orders "
                f"({month_misfit!r} day first, {day_misfit!r} month first)", month_misfit))
        else:
            misfit = day_misfit if _format_in(day_misfit, _MONTH_FIRST) is None else month_misfit
            raise ValueError(_refusal(name, misfit, holds, "that read in neither day/month order"))
    pieces += [(rest[positions], fmt, times) for positions, fmt, times in read]
    return pieces, kept if order is not None else \
        next((f for _, f, _ in read if _format_order(f) is not None), read[0][1])


def _text_times(col, name, fmt=None):
    """The days since 1970 (NaN for gaps) of the object column `col` of the
    time feature `name`, and the format to keep for its text (None where it
    holds no text). Text is read by `_read_text_times`, in the order of the
    format `fmt` the feature's build read its text with, where it keeps one;
    each other value (a date, a datetime, a Timestamp) is the time it is.
    Each distinct text is read once. ValueError naming the column for text
    `_read_text_times` refuses, or a value that is no time."""
    values = col.to_numpy(dtype=object)
    present = pd.notna(values)
    if pd.api.types.infer_dtype(values, skipna=True) == "string":
        text = present
    else:
        # Each value's type, and each distinct type asked once.
        kinds, types = pd.factorize(pd.Series(values, dtype=object).map(type))
        text = present & np.asarray([issubclass(t, str) for t in types], dtype=bool)[kinds]
    out = np.full(len(values), np.nan)
    objects = present & ~text
    if objects.any():
        try:
            times = pd.to_datetime(pd.Series(values[objects], dtype=object), utc=True,
                                   format="mixed")
        except (TypeError, ValueError, OverflowError):
            raise ValueError(_not_times_message(name, _misfit(values[objects]))) from None
        out[objects] = ((times - _EPOCH) / pd.Timedelta(days=1)).to_numpy(dtype=np.float64)
    if not text.any():
        return out, None
    texts = values[text]
    if _reads_with(texts[0], _ISO):
        # ISO text, as often all of it is: read at once, unfactorized.
        iso = pd.to_datetime(pd.Series(texts, dtype=object), utc=True, format=_ISO,
                             errors="coerce")
        if iso.notna().all():
            out[text] = ((iso - _EPOCH) / pd.Timedelta(days=1)).to_numpy(dtype=np.float64)
            return out, _ISO
    # Each distinct text read once: dates repeat.
    codes, distinct = pd.factorize(texts)
    gaps = pd.Index(distinct).isin(_GAP_TEXT)
    read = np.full(len(distinct), np.nan)
    kept = None
    # Text that only writes gaps ("", "NaT") reads as gaps, fixing no format.
    if not gaps.all():
        pieces, kept = _read_text_times(name, distinct[~gaps], fmt)
        read[~gaps] = _days_of(pieces, int((~gaps).sum()))
    out[text] = read[codes]
    return out, kept


_TIME_FEATURE = "is a time feature (declared as times, or times in the first data)"


def _one_format_message(name, said, value=None, fmt=None):
    """The refusal of the text times of the feature `name`, of which it
    `said` what is wrong: how text times are read, and how to give the column
    (ISO-like text `value`, the year first, as ISO text, or in the format
    `fmt` where one is given)."""
    if fmt is not None:
        fix = (f"give the column as times read in the order meant: "
               f"pd.to_datetime(frame[{name!r}], format={fmt!r}) (for a file, "
               f"reader_kwargs={{'parse_dates': [{name!r}], 'date_format': {fmt!r}}})")
    elif isinstance(value, str) and re.match(r"\s*\d{4}\D", value):
        fix = (f"give the column as times: pd.to_datetime(frame[{name!r}]) or "
               f"pd.to_datetime(frame[{name!r}], format=\"ISO8601\") (for a file, "
               f"reader_kwargs={{'parse_dates': [{name!r}]}})")
    else:
        fix = (f"give the column as times read in the order meant: pd.to_datetime(frame[{name!r}], "
               f"dayfirst=True) for day-first text (\"24/02/2021\"; for a file, "
               f"reader_kwargs={{'parse_dates': [{name!r}], 'dayfirst': True}}), or "
               f"pd.to_datetime(frame[{name!r}], format=...)")
    return (f"Feature {name!r} {said}: text times are read as ISO text (\"2023-08-18\"), "
            "year-first text year, month, day (\"2023/08/18\"), or in one day/month order for "
            "all of a column: the order the feature's build read its text in, else the one its "
            "values fix (a day past 12, \"24/02/2021\"); " + fix)


def _refusal(name, value, holds, said):
    """The refusal of the text `value` the feature `name` `holds` (as
    `_read_text_times` says it): no time, text pandas infers no format from,
    or text of which it `said` what is wrong (that it does not fit the order
    the feature reads)."""
    year_day_month = next((f for f in _guesses(value) if _year_day_month(f)), None)
    if year_day_month is not None and _format_in(value, _MONTH_FIRST) is None:
        return _one_format_message(
            name, f"{holds} year-first text times ({value!r}) that read only year, day, month "
            f"({year_day_month!r}), where year-first text reads year, month, day", value,
            year_day_month)
    if not _reads_as_time(value):
        return _not_times_message(name, value)
    if _format_in(value, _DAY_FIRST) is None and _format_in(value, _MONTH_FIRST) is None:
        return _one_format_message(
            name, f"{holds} text times ({value!r}) pandas infers no format from", value)
    return _one_format_message(name, f"{holds} text times ({value!r}) {said}", value)


# The strptime directives of the formats a build keeps (those pandas infers
# from text), and the longest such format: a saved format is one of these.
_FORMAT_DIRECTIVES = frozenset("aAbBdHIjmMpSfyYzZ")
_FORMAT_LENGTH = 100
_FORMAT_PARTS = re.compile(r"%(.)|[^%]+", re.DOTALL)


def _saved_format_problem(fmt):
    """What makes `fmt` no format a build keeps for a time feature's text
    ("ISO8601", or strptime directives and the text between them); None
    where it is one."""
    if not isinstance(fmt, str):
        return f"is {type(fmt).__name__}, not text"
    if fmt == _ISO:
        return None
    if len(fmt) > _FORMAT_LENGTH:
        return f"is {len(fmt):,} characters long, past the {_FORMAT_LENGTH} a format takes"
    directives = []
    pos = 0
    for part in _FORMAT_PARTS.finditer(fmt):
        if part.start() != pos:
            break
        pos = part.end()
        if part.group(1) is not None:
            directives.append(part.group(1))
    if pos != len(fmt):
        return f"holds a stray % ({fmt!r})"
    unknown = [d for d in directives if d not in _FORMAT_DIRECTIVES]
    if unknown:
        return f"holds the directive %{unknown[0]}, which no format of times a build reads holds"
    if not directives:
        return f"holds no directive of a date or time ({fmt!r})"
    return None


def _saved_time_formats_problem(formats, time_names):
    """What makes the saved `time_formats_` `formats` other than a build
    writes them: None, or a list of [name, format] pairs, one a time feature
    (of the names `time_names`) at most, each format `_saved_format_problem`
    takes. None where they are so; else the problem, said after the field's
    name (an entry's index first, or a space)."""
    if formats is None:
        return None
    if not isinstance(formats, list):
        return f" must be a list of [feature, format] pairs, found {type(formats).__name__}"
    seen = set()
    for i, entry in enumerate(formats):
        if not isinstance(entry, list) or len(entry) != 2:
            return f"[{i}] must be a [feature, format] pair, found {str(entry)[:60]!r}"
        name, fmt = entry
        if not isinstance(name, str) or name not in time_names or name in seen:
            return (f"[{i}] must name a time feature once (of {sorted(time_names)!r:.200}), "
                    f"found {str(name)[:60]!r}")
        seen.add(name)
        problem = _saved_format_problem(fmt)
        if problem is not None:
            return f"[{i}] (feature {name!r}): its format {problem:.200}"
    return None


def _not_times_message(name, value):
    return (f"Feature {name!r} {_TIME_FEATURE} and holds values that are not times: "
            f"{_plain_value(value)!r}; {_TIMES_EXPECTED}")


def _only_day_first(texts):
    """The first of the text `texts` that reads day first alone
    ("24/02/2021"); None where there is none."""
    return next((t for t in texts if isinstance(t, str) and _format_in(t, _MONTH_FIRST) is None
                 and _format_in(t, _DAY_FIRST) is not None), None)


def _reads_as_time(text):
    """Whether the text `text` reads as a time on its own."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return pd.notna(pd.to_datetime(text, format="mixed", utc=True))
        except (TypeError, ValueError, OverflowError):
            return False


def _misfit(values):
    """The first of the present objects `values` that reads as no time."""
    for v in pd.unique(values):
        try:
            pd.to_datetime(pd.Series([v], dtype=object), utc=True, format="mixed")
        except (TypeError, ValueError, OverflowError):
            return v
    return None


def _first_number(col):
    """The first present number or boolean of the column `col`, as a Python
    value; None when it holds none (times, text and gaps only)."""
    dtype = col.dtype
    objects = pd.api.types.is_object_dtype(dtype)
    if not (objects or pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype)):
        return None
    if not objects:
        present = col.dropna()
        return _plain_value(present.iloc[0]) if len(present) else None
    if pd.api.types.infer_dtype(col, skipna=True) in ("string", "datetime", "date", "empty"):
        return None
    for v in col:
        if isinstance(v, (int, float, np.integer, np.floating, np.bool_)) and not _is_missing(v):
            return _plain_value(v)
    return None


def _text_category_codes(col, categories, factorized=None, known=None, grow=True):
    """`DataManagerBase._category_codes` of an object column that holds text
    alone (and gaps): each distinct text looked up once among `categories`
    (hashing the values once costs a column of many categories a fifth of
    looking every value up); None for a column of other values.
    `factorized`: `pd.factorize` of the column's values, when made already;
    `known`, `grow`: as `_codes_among` takes them."""
    # Gaps take the code -1, as missing values are told apart by notna.
    codes, uniques = pd.factorize(col.to_numpy()) if factorized is None else factorized
    if pd.api.types.infer_dtype(uniques, skipna=False) != "string":
        return None
    found = _codes_among(col.name, uniques, categories, known, grow)
    out = np.full(len(col), np.nan)
    present = codes >= 0
    out[present] = found[codes[present]]
    return out


class _BoolKey:
    """A boolean as a key of an exact lookup: it equals the same boolean
    alone, where Python (and so pandas' lookups) take True for 1 and 1.0 and
    False for 0, equal and hashing alike."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = bool(value)

    def __eq__(self, other):
        return isinstance(other, _BoolKey) and other.value == self.value

    def __hash__(self):
        return hash((_BoolKey, self.value))


# What pandas' type inference calls values among which no boolean is.
_KINDS_WITHOUT_BOOLS = frozenset({
    "empty", "string", "bytes", "integer", "floating", "mixed-integer-float", "decimal",
    "complex", "datetime64", "datetime", "date", "timedelta64", "timedelta", "time", "period",
    "interval"})


def _kind_keys(values):
    """The values `values` as an object array whose exact lookups keep a
    boolean its own kind: each boolean wrapped (`_BoolKey`), the other values
    as they are (the array itself where it holds no boolean)."""
    values = np.asarray(values, dtype=object)
    if pd.api.types.infer_dtype(values, skipna=True) in _KINDS_WITHOUT_BOOLS:
        return values
    bools = np.fromiter((t is bool or t is np.bool_ for t in map(type, values)), dtype=bool,
                        count=len(values))
    if not bools.any():
        return values
    keys = values.copy()
    keys[np.flatnonzero(bools)] = [_BoolKey(v) for v in values[bools]]
    return keys


def _exact_codes(values, categories):
    """The positions of `values` among `categories`, each value equal to a
    category of its own kind alone (a boolean is no number); -1 for a value
    in none."""
    return pd.Index(_kind_keys(categories), dtype=object).get_indexer(
        pd.Index(_kind_keys(values), dtype=object))


def _codes_among(name, values, categories, known=None, grow=True):
    """The codes of the distinct present `values` of the feature `name` among
    its `categories`. `known`: for rows after the first data (later frames,
    partial builds, predict), how many of the first categories a model knows:
    a value in another form than they have is read as the one it equals
    (`_other_form_codes`) before it is taken for one unseen. With `grow` (a
    build or partial build) the categories grow by the values unseen, so
    codes given before keep their meaning; without it (rows read for a
    model: predict, scoring) nothing is written, and every unseen value
    takes the one code past the categories, which stands for none of them."""
    values = np.asarray(values, dtype=object)
    found = _exact_codes(values, categories)
    unseen = found < 0
    if unseen.any() and known:
        found[unseen] = _other_form_codes(name, values[unseen], categories[:known])
        unseen = found < 0
    if unseen.any() and not grow:
        found[unseen] = len(categories)
    elif unseen.any():
        new = values[unseen]
        # Categories are saved as JSON.
        refuse_key_kind(f"Feature {name!r}", new)
        distinct = [k.value if isinstance(k, _BoolKey) else k
                    for k in pd.unique(_kind_keys(new))]
        categories.extend(_category_value(v) for v in _sorted_values(distinct))
        found[unseen] = _exact_codes(new, categories)
    return found


# Text a CSV reader takes for booleans: a boolean feature, or categories of
# booleans, given such text read it as the boolean it names.
_TEXT_BOOLS = {"True": True, "TRUE": True, "true": True,
               "False": False, "FALSE": False, "false": False}


def _text_bool(v):
    """The boolean the text `v` names (`_TEXT_BOOLS`), else None."""
    return _TEXT_BOOLS.get(v) if isinstance(v, str) else None


def _is_bool(v):
    return isinstance(v, (bool, np.bool_))


def _bool_values(col, name):
    """The boolean feature `name`'s column `col` as 0/1, NaN for gaps:
    booleans, the numbers 0 and 1 and the text `_TEXT_BOOLS` names;
    ValueError naming the feature for any other value."""
    try:
        return col.astype("boolean").to_numpy(dtype=np.float64, na_value=np.nan)
    except (TypeError, ValueError):
        pass
    # Each distinct value read once: a boolean column holds few.
    codes, distinct = pd.factorize(col.to_numpy(dtype=object))
    read = np.empty(len(distinct), dtype=np.float64)
    for pos, v in enumerate(distinct):
        b = _text_bool(v)
        if b is None and (_is_bool(v) or (_is_number(v) and v in (0, 1))):
            b = bool(v)
        if b is None:
            raise ValueError(f"Feature {name!r} is boolean (in the first data) and holds "
                             f"{_plain_value(v)!r}, which is no boolean: give its values as "
                             "True or False (or 1 and 0, or the text \"True\" and \"False\")")
        read[pos] = float(b)
    out = np.full(len(codes), np.nan)
    present = codes >= 0
    out[present] = read[codes[present]]
    return out


def _is_time_value(v):
    return isinstance(v, (datetime.date, np.datetime64)) and not _is_missing(v)


def _instant(v):
    """The time or date `v` as a naive Timestamp in UTC (times without a zone
    are taken as UTC, as a time feature takes them); None for a gap or a
    value past the times pandas holds."""
    try:
        ts = pd.Timestamp(v)
    except (TypeError, ValueError, OverflowError):
        return None
    if ts is pd.NaT:
        return None
    return ts.tz_convert("UTC").tz_localize(None) if ts.tz is not None else ts


def _objects(items):
    """The sequence `items` as a 1-d object array, item by item."""
    out = np.empty(len(items), dtype=object)
    out[:] = items
    return out


class _Grouped:
    """The positions of the present keys (not None) of the sequence `keys`,
    by key, found for many keys at once: the first position of each, and
    how many hold it. Keys equal as Python takes them (3 == Decimal("3"))."""

    def __init__(self, keys):
        keys = _objects(keys)
        present = np.flatnonzero([k is not None for k in keys])
        self._codes = np.full(len(keys), -1, dtype=np.intp)
        codes, uniques = pd.factorize(keys[present])
        self._codes[present] = codes
        self._index = pd.Index(_objects(list(uniques)), dtype=object)
        self.first = np.full(len(uniques), len(keys), dtype=np.intp)
        np.minimum.at(self.first, codes, present)
        self.counts = np.bincount(codes, minlength=len(uniques))

    def __bool__(self):
        return len(self._index) > 0

    def find(self, keys):
        """Each of `keys`' key among these (-1 for one held by none, or None)."""
        return self._index.get_indexer(_objects(keys))

    def positions(self, found):
        """The positions that hold the key `found` (as `find` gives it)."""
        return np.flatnonzero(self._codes == found)


def _text_instants(name, texts, given):
    """The naive Timestamps in UTC the text of `texts` (None elsewhere)
    reads as, None for text that reads as no time. `given`: the text is the
    values given for the feature `name`, read as a time feature's text is
    (`_read_text_times`: ISO text as itself, the rest in the one day/month
    order its values fix), and refused naming the feature where they fix
    none. Else it is the feature's categories, text the build met: read
    month first where that order fits them all, else day first where that
    does; what fits neither reads as no time."""
    out = [None] * len(texts)
    with warnings.catch_warnings():
        # Each text read alone, to tell the words apart: pandas warns of that.
        warnings.simplefilter("ignore")
        alone = pd.to_datetime(pd.Series(texts, dtype=object), errors="coerce", utc=True,
                               format="mixed")
    timed = np.asarray([pos for pos, t in enumerate(alone) if pd.notna(t)], dtype=np.intp)
    if not len(timed):
        return out
    text = np.asarray([texts[pos] for pos in timed], dtype=object)
    if given:
        pieces, _ = _read_text_times(name, text, holds="is given")
    else:
        iso = pd.to_datetime(pd.Series(text, dtype=object), utc=True, format=_ISO,
                             errors="coerce")
        is_iso = iso.notna().to_numpy()
        pieces = [(np.flatnonzero(is_iso), _ISO, iso[is_iso])]
        rest = np.flatnonzero(~is_iso)
        tried = [_read_in_order(text[rest], order) for order in (_MONTH_FIRST, _DAY_FIRST)]
        read = next((read for read, misfit in tried if misfit is None), tried[0][0])
        pieces += [(rest[positions], fmt, times) for positions, fmt, times in read]
    for positions, _, times in pieces:
        for pos, t in zip(timed[positions], times):
            out[pos] = t.tz_localize(None)
    return out


class _CategoryForms:
    """The forms of a feature's categories `cats` that values given in
    another form are looked up among (`_other_form_codes`), each worked out
    on first need and kept: a predict of many batches reads each category's
    text as a number once, not once a batch."""

    def __init__(self, cats):
        self.cats = cats
        # Text alone: what equals it is text, of the same forms.
        self.text = pd.api.types.infer_dtype(_objects(cats), skipna=False) == "string"
        self._made = {}

    def of(self, cats):
        """Whether these are the forms of the categories `cats` too: the
        same values of the same kinds, in the same order (True == 1 and
        1 == 1.0, whose forms differ, so values other than text must be the
        very same objects)."""
        return self.cats == cats and (self.text or all(map(operator.is_, self.cats, cats)))

    def get(self, form, make):
        """The `form` of the categories, made by `make()` the first time."""
        if form not in self._made:
            self._made[form] = make()
        return self._made[form]


# The category forms last looked up, by feature name and count of categories;
# held in memory only, never saved.
_FORMS = collections.OrderedDict()
_FORMS_KEPT = 8
_FORMS_LOCK = threading.Lock()


def _category_forms(name, categories):
    """The `_CategoryForms` of the `categories` of the feature `name`: those
    made before where they are the same categories in the same order (a list
    that grew, or the categories of another model of that name, are not),
    else new ones."""
    # A copy: a list the caller grows later must not change what is kept.
    cats = list(categories)
    key = (name, len(cats))
    with _FORMS_LOCK:
        forms = _FORMS.get(key)
        if forms is not None and forms.of(cats):
            _FORMS.move_to_end(key)
            return forms
        forms = _FORMS[key] = _CategoryForms(cats)
        _FORMS.move_to_end(key)
        while len(_FORMS) > _FORMS_KEPT:
            _FORMS.popitem(last=False)
    return forms


def _other_form_codes(name, values, categories):
    """The codes of `values` (distinct, present, in none of the `categories`
    of the feature `name`) among the categories each equals in another form:
    a number (3, 3.0) among categories of text that reads as that number
    ("3"); text that reads as a number among categories of numbers (whole
    numbers compared exactly: `_number_key`, `_text_number`); a boolean
    among categories of the text that names it ("True", "false"), and such text
    among categories of booleans; a time or
    date (a datetime64, datetime, date or Timestamp) among categories of times
    or dates, or of text that reads as that time; text among categories of
    times or dates, read in one day/month order (`_text_instants`). -1 for a
    value that equals none; ValueError naming the feature where a value
    equals several. The categories' own forms are worked out once
    (`_category_forms`)."""
    forms = _category_forms(name, categories)
    cats = forms.cats
    # Numbers and the text that writes them compare as the numbers they are:
    # integers exactly, as codes past 2**53 (where float64 holds one number
    # for several) are as ordinary as any.
    if pd.api.types.infer_dtype(values, skipna=False) == "integer":
        # Integers alone (codes given as numbers), told apart at once: no
        # text, time or boolean among them.
        numbers = [int(v) for v in values]
        texts = times = bools = None
    else:
        numbers = [_number_key(v) for v in values]
        texts = [v if isinstance(v, str) else None for v in values]
        times = [_instant(v) if _is_time_value(v) else None for v in values]
        bools = [bool(v) if _is_bool(v) else None for v in values]

    def held(keys):
        return keys is not None and any(k is not None for k in keys)

    def numbers_of(items):
        return [_text_number(v) for v in items]

    def instants_of(items, text_only):
        # The values given (`text_only`), or the categories: text read in
        # one day/month order (`_text_instants`).
        read = _text_instants(name, [v if isinstance(v, str) else None for v in items],
                              given=text_only)
        return [r if isinstance(v, str) else (None if text_only or not _is_time_value(v)
                                               else _instant(v))
                for v, r in zip(items, read)]

    codes = np.full(len(values), -1, dtype=np.intp)
    lookups = []
    if held(numbers):
        # Numbers among text categories that read as numbers.
        lookups.append((numbers, forms.get("text numbers", lambda: _Grouped(
            [_int_key(n) for n in numbers_of(cats)]))))
    if held(texts):
        cat_numbers = forms.get("numbers", lambda: _Grouped([_number_key(c) for c in cats]))
        if cat_numbers:
            lookups.append((numbers_of(texts), cat_numbers))
        cat_times = forms.get("times", lambda: _Grouped(
            [_instant(c) if _is_time_value(c) else None for c in cats]))
        if cat_times:
            lookups.append((instants_of(texts, text_only=True), cat_times))
        cat_bools = forms.get("booleans", lambda: _Grouped(
            [bool(c) if _is_bool(c) else None for c in cats]))
        if cat_bools:
            lookups.append(([_text_bool(t) for t in texts], cat_bools))
    if held(bools):
        lookups.append((bools, forms.get("text booleans", lambda: _Grouped(
            [_text_bool(c) for c in cats]))))
    if held(times):
        lookups.append((times, forms.get("text times", lambda: _Grouped(
            instants_of(cats, text_only=False)))))
    for keys, among in lookups:
        found = among.find(keys)
        take = np.flatnonzero((found >= 0) & (codes < 0))
        several = take[among.counts[found[take]] > 1]
        if len(several):
            pos = several[0]
            shown = ", ".join(repr(_json_value(cats[i])) for i in among.positions(found[pos])[:3])
            raise ValueError(f"Feature {name!r} is given {_json_value(_plain_value(values[pos]))!r}, "
                             f"which equals several of its categories in another form ({shown}): "
                             "give the feature's values in the form the build had them "
                             f"({describe(value_kind(pd.Series(cats, dtype=object)))})")
        codes[take] = among.first[found[take]]
    return codes


def _type_key(v):
    """The kind of a target value, with numpy scalars counted as their Python kind."""
    if isinstance(v, (bool, np.bool_)):
        return "bool"
    if isinstance(v, (int, np.integer)):
        return "int"
    if isinstance(v, (float, np.floating)):
        return "float"
    if isinstance(v, str):
        return "str"
    return type(v).__name__


def distinct_category_values(col):
    """The distinct present values of the category column `col` as its
    codes tell them apart (a boolean apart from the number it equals), each
    in the form first met, in the order met: coding them grows the
    categories as coding the whole column does."""
    values = col.astype(object).to_numpy()[col.notna().to_numpy()]
    at, _ = pd.factorize(_kind_keys(values))
    return values[np.sort(np.unique(at, return_index=True)[1])]
