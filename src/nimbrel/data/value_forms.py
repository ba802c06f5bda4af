"""How a value given in one form is read where a feature holds another: the
intake rules of feature values after the first data. Times (and their text)
as days since 1970, booleans (and the text that names them) as 0/1, the codes
of categories among those a build met, and a value given at predict, in a
later frame or in a partial build in another form than its category (a number
for text that reads as it, text for a time, a boolean for the text that names
it) read as the category it equals."""

import datetime
import re
import warnings
from decimal import Decimal, InvalidOperation

import numpy as np
import pandas as pd
from pandas.tseries.api import guess_datetime_format

from nimbrel.data.kinds import describe, from_arrow, refuse_key_kind, value_kind
from nimbrel.utils import user_warning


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
    """A category as JSON keeps it: a point or span of time as its ISO text
    (the text a saved manager keeps it in), any other value unchanged."""
    if isinstance(v, (pd.Timestamp, pd.Timedelta)):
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


_EPOCH = pd.Timestamp("1970-01-01", tz="UTC")


def _time_days(col, name, fmt=None):
    """The times (or dates, or their text) of the feature column `col` as
    days since 1970-01-01, NaN for gaps, and the format its text was read
    with (None where it holds no text); times without a zone are taken as
    UTC. Text is read as one column (`_text_times`): with `fmt`, the format
    the feature's build read its text with, where it keeps one. ValueError
    naming the column for a value that is no time, or text that does not fit
    the column's one format."""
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
        col, fmt = _text_times(col, name, fmt)
    else:
        fmt = None
        if col.dt.tz is None:
            col = col.dt.tz_localize("UTC")
    days = (col - _EPOCH) / pd.Timedelta(days=1)
    return days.to_numpy(dtype=np.float64, na_value=np.nan), fmt


_TIMES_EXPECTED = ("give its values as times (datetime64, datetime or date objects), or as text "
                   "pandas' to_datetime reads as times (\"2023-08-18 21:34:16\", \"2023-08-18\")")

# Where no format is kept, text is read as ISO text where all of it is: dates
# with or without a time of day, or in several zones, read as one column.
_ISO = "ISO8601"


def _first_text(values):
    """The first text of `values` that is not blank; None when there is none."""
    return next((v for v in values if isinstance(v, str) and v.strip()), None)


def _text_times(col, name, fmt=None):
    """The times (in UTC) of the object column `col` of the time feature
    `name`, and the format its text was read with (None where it holds no
    text). Text is read as pandas' `to_datetime` reads a column: with one
    format, so one day/month order, for all its values: `fmt` where given,
    else ISO text where all of it is, else the format pandas infers from the
    first text (with pandas' warning where that text reads day first,
    "24/02/2021"). Read value by value, "07/05/2023" would be 5 July beside
    "24/02/2021" read as 24 February. ValueError naming the column for text
    that does not fit the format, or no format is inferred from, or a value
    that is no time."""
    kept = fmt is not None
    first = _first_text(col)
    if fmt is None:
        if first is None:
            # No text: objects (dates, times in several zones) are each the
            # time they are.
            fmt = "mixed"
        else:
            try:
                return pd.to_datetime(col, utc=True, format=_ISO), _ISO
            except (TypeError, ValueError, OverflowError):
                pass
            fmt = _guessed_format(first, name)
            if fmt is None:
                if _reads_as_time(first):
                    raise ValueError(_one_format_message(
                        name, f"{_TIME_FEATURE} and holds text times ({first!r}) pandas infers no "
                        "format from"))
                raise ValueError(_not_times_message(name, first))
    try:
        return pd.to_datetime(col, utc=True, format=fmt), (fmt if first is not None else None)
    except (TypeError, ValueError, OverflowError):
        pass
    value = _misfit(col, fmt)
    if not isinstance(value, str) or not _reads_as_time(value):
        raise ValueError(_not_times_message(name, value))
    read = f"the format its build read its text with ({fmt!r})" if kept else \
        f"the format of its first text ({first!r}: {fmt!r})"
    raise ValueError(_one_format_message(
        name, f"{_TIME_FEATURE} and holds text times ({value!r}) that do not fit {read}"))


_TIME_FEATURE = "is a time feature (declared as times, or times in the first data)"


def _one_format_message(name, said):
    """The refusal of the text times of the feature `name`, of which it
    `said` what is wrong: how a column of them is read, and how to give it."""
    return (f"Feature {name!r} {said}: a column of text times is read with one format and one "
            "day/month order, as pandas' to_datetime reads it; give the column as times read in "
            f"the order meant: pd.to_datetime(frame[{name!r}], dayfirst=True) for day-first text "
            f"(\"24/02/2021\"; for a file, reader_kwargs={{'parse_dates': [{name!r}], 'dayfirst': "
            f"True}}), or pd.to_datetime(frame[{name!r}], format=...)")


def _not_times_message(name, value):
    return (f"Feature {name!r} {_TIME_FEATURE} and holds values that are not times: "
            f"{_plain_value(value)!r}; {_TIMES_EXPECTED}")


def _guessed_format(text, name):
    """The format pandas infers from the text `text` of the feature `name`,
    as its `to_datetime` infers a column's from its first text; None where
    it infers none. Its warning where the text reads day first ("24/02/2021"
    while day first was not asked for) is passed on at the user's line,
    naming the feature."""
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        fmt = guess_datetime_format(text)
    for w in said:
        user_warning(f"{w.message} (feature {name!r}, its text read with that one format)",
                     w.category)
    return fmt


def _reads_as_time(text):
    """Whether the text `text` reads as a time on its own."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return pd.notna(pd.to_datetime(text, format="mixed", utc=True))
        except (TypeError, ValueError, OverflowError):
            return False


def _misfit(col, fmt):
    """The first present value of the column `col` that the format `fmt`
    does not read (text pandas reads as a gap, "NaT" or "", is one)."""
    read = pd.to_datetime(col, utc=True, format=fmt, errors="coerce")
    for v in pd.unique(col[read.isna().to_numpy() & col.notna().to_numpy()].to_numpy(dtype=object)):
        try:
            pd.to_datetime(pd.Series([v], dtype=object), utc=True, format=fmt)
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


def _grouped(keys):
    """{key: [positions]} of the present keys of the sequence `keys`."""
    out = {}
    for pos, key in enumerate(keys):
        if key is not None:
            out.setdefault(key, []).append(pos)
    return out


def _text_instants(name, texts, given):
    """The naive Timestamps in UTC the text of `texts` (None elsewhere)
    reads as, None for text that reads as no time: the text that reads as
    times is read as one column, as `_text_times` reads a time feature's,
    with one format, so one day/month order: ISO where all of it is ISO
    text, else the format of the first. `given`: the text is the values given
    for the feature `name`, and text that reads as a time but does not fit
    that format is refused, naming the feature (pandas warns, as its
    `to_datetime` does, where the first reads day first). Else it is the
    feature's categories, text the build met: read day first where the first
    text's order does not fit them all and day first does; what fits neither
    reads as no time."""
    out = [None] * len(texts)
    with warnings.catch_warnings():
        # Each text read alone, to tell the words apart: pandas warns of that.
        warnings.simplefilter("ignore")
        alone = pd.to_datetime(pd.Series(texts, dtype=object), errors="coerce", utc=True,
                               format="mixed")
    timed = [pos for pos, t in enumerate(alone) if pd.notna(t)]
    if not timed:
        return out
    text = pd.Series([texts[pos] for pos in timed], dtype=object)
    first = text.iloc[0]
    try:
        read = pd.to_datetime(text, utc=True, format=_ISO)
    except (TypeError, ValueError, OverflowError):
        read = None
    if read is None and given:
        fmt = _guessed_format(first, name)
        if fmt is None:
            raise ValueError(_one_format_message(
                name, f"is given text times ({first!r}) pandas infers no format from"))
        read = pd.to_datetime(text, utc=True, format=fmt, errors="coerce")
        if read.isna().any():
            raise ValueError(_one_format_message(
                name, f"is given text times ({text[read.isna()].iloc[0]!r}) that do not fit the "
                f"format of its first text ({first!r}: {fmt!r}), read as the times among its "
                "categories"))
    elif read is None:
        with warnings.catch_warnings():
            # The build's categories: pandas' advice is for the values given.
            warnings.simplefilter("ignore")
            formats = [f for f in (guess_datetime_format(first),
                                   guess_datetime_format(first, dayfirst=True)) if f is not None]
            tried = [pd.to_datetime(text, utc=True, format=f, errors="coerce") for f in formats]
        read = next((r for r in tried if r.notna().all()), tried[0] if tried else None)
        if read is None:
            return out
    for pos, t in zip(timed, read):
        out[pos] = None if pd.isna(t) else t.tz_localize(None)
    return out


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
    times or dates, read as one column with one format (`_text_instants`). -1 for a value that
    equals none; ValueError naming the feature where a value equals several."""
    cats = list(categories)
    # Numbers and the text that writes them compare as the numbers they are:
    # integers exactly, as codes past 2**53 (where float64 holds one number
    # for several) are as ordinary as any.
    numbers = [_number_key(v) for v in values]
    texts = [v if isinstance(v, str) else None for v in values]
    times = [_instant(v) if _is_time_value(v) else None for v in values]

    def numbers_of(items):
        return [_text_number(v) for v in items]

    def instants_of(items, text_only):
        # The values given (`text_only`), or the categories: text read as one
        # column, with one format (`_text_instants`).
        read = _text_instants(name, [v if isinstance(v, str) else None for v in items],
                              given=text_only)
        return [r if isinstance(v, str) else (None if text_only or not _is_time_value(v)
                                               else _instant(v))
                for v, r in zip(items, read)]

    codes = np.full(len(values), -1, dtype=np.intp)
    lookups = []
    if any(n is not None for n in numbers):
        # Numbers among text categories that read as numbers.
        lookups.append((numbers, _grouped(numbers_of(cats))))
    if any(t is not None for t in texts):
        cat_numbers = [_number_key(c) for c in cats]
        if any(c is not None for c in cat_numbers):
            lookups.append((numbers_of(texts), _grouped(cat_numbers)))
        if any(_is_time_value(c) for c in cats):
            cat_times = [_instant(c) if _is_time_value(c) else None for c in cats]
            lookups.append((instants_of(texts, text_only=True), _grouped(cat_times)))
        if any(_is_bool(c) for c in cats):
            lookups.append(([_text_bool(t) for t in texts],
                            _grouped([bool(c) if _is_bool(c) else None for c in cats])))
    bools = [bool(v) if _is_bool(v) else None for v in values]
    if any(b is not None for b in bools):
        lookups.append((bools, _grouped([_text_bool(c) for c in cats])))
    if any(t is not None for t in times):
        lookups.append((times, _grouped(instants_of(cats, text_only=False))))
    for keys, among in lookups:
        for pos, key in enumerate(keys):
            if key is None or codes[pos] >= 0 or key not in among:
                continue
            matched = among[key]
            if len(matched) > 1:
                shown = ", ".join(repr(_json_value(cats[i])) for i in matched[:3])
                raise ValueError(f"Feature {name!r} is given {_json_value(_plain_value(values[pos]))!r}, "
                                 f"which equals several of its categories in another form ({shown}): "
                                 "give the feature's values in the form the build had them "
                                 f"({describe(value_kind(pd.Series(cats, dtype=object)))})")
            codes[pos] = matched[0]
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
