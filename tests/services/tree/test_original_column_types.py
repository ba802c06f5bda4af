"""Original rows kept with `save_orig` read back as they were given, whatever
pandas type their columns have: in the process that built the tree and after
save and load, on both stores."""

import datetime

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._tree_services import frame, lg

N = 300


def _gaps(values, dtype=None, every=7):
    """`values` with every `every`-th one missing (pandas' own gap of `dtype`)."""
    series = pd.Series(values, dtype=dtype)
    series[::every] = None
    return series


def _times(tz, freq="h"):
    # Hourly from 30 March: Paris leaves winter time on the 31st.
    return _gaps(pd.date_range("2024-03-30", periods=N, freq=freq, tz=tz))


def _objects_with_na(rng):
    values = pd.Series(rng.choice(["left", "right"], N), dtype=object)
    values[::5] = pd.NA
    return values


# (column, values from a random generator, whether the column's pandas type comes back: else it comes
# back as objects equal to the given values one by one)
COLUMNS = [
    ("Int64", lambda rng: _gaps(rng.integers(-5, 5, N), "Int64"), True),
    ("Float64", lambda rng: _gaps(rng.normal(size=N), "Float64"), True),
    ("boolean", lambda rng: _gaps(rng.random(N) < 0.5, "boolean"), True),
    ("string", lambda rng: _gaps(rng.choice(["a", "b", "c"], N), "string"), False),
    ("object with pd.NA", _objects_with_na, False),
    ("times in UTC", lambda rng: _times("UTC"), True),
    ("times with daylight saving", lambda rng: _times("Europe/Paris"), True),
    ("times at a fixed offset", lambda rng: _times("+05:30"), True),
    ("naive times", lambda rng: _times(None), True),
    ("timedeltas", lambda rng: _gaps(pd.to_timedelta(np.arange(N), unit="s")), True),
    ("timedeltas in seconds", lambda rng: _gaps(pd.Series(
        (rng.integers(-10**6, 10**6, N)).astype("timedelta64[s]"))), True),
    ("categorical with NaN", lambda rng: _gaps(pd.Categorical(rng.choice(["x", "y"], N))), False),
    ("text with NaT gaps", lambda rng: _objects_with(rng, pd.NaT), False),
    # numpy's integers, as a column built value by value from an array holds them.
    ("numpy integers and text", lambda rng: pd.Series(
        [np.int64(v) if v % 4 else f"t{v}" for v in rng.integers(-5, 50, N)], dtype=object), False),
    # Integers past 2**53 (ids, hashes) up to both ends of int64, with gaps:
    # as floats they would come back rounded.
    ("Int64 past 2**53 with NA", lambda rng: _gaps(_wide_integers(rng), "Int64"), True),
    ("integers past 2**53 with None", lambda rng: _gaps(_wide_integers(rng), object), False),
    ("integers past 2**53, None in the last rows", lambda rng: _gaps_after(_wide_integers(rng), 250),
     False),
]


def _wide_integers(rng):
    return rng.choice(np.array([2 ** 53 + 1, 1152921504606846989, 2 ** 63 - 1, -2 ** 63,
                                -2 ** 63 + 1, -(2 ** 62) - 7, 5], dtype=object), N)


def _gaps_after(values, start):
    """Objects `values` with gaps (None) from row `start` on alone."""
    series = pd.Series(values, dtype=object)
    series[start::3] = None
    return series


def _objects_with(rng, gap):
    values = pd.Series(rng.choice(["left", "right"], N), dtype=object)
    values[::5] = gap
    values[2::5] = None
    return values


def _assert_read_back(coreset, given, kept_type):
    got = coreset["X"]["extra"].reset_index(drop=True)
    want = given.iloc[coreset["ind"]].reset_index(drop=True)
    if kept_type:
        assert got.dtype == want.dtype
    missing = want.isna().to_numpy()
    np.testing.assert_array_equal(got.isna().to_numpy(), missing)
    assert got[~missing].tolist() == want[~missing].tolist()


# Durations are kept as integers in SQL and read back as durations, with no
# warning to the user that they are integers (warnings fail the suite).
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
@pytest.mark.parametrize("name, values, kept_type", COLUMNS, ids=[c[0] for c in COLUMNS])
def test_original_rows_read_back_as_given(isolated, store, name, values, kept_type):
    data = frame(N)
    data["extra"] = values(np.random.default_rng(3))
    service = lg(chunk_size=100, data_manager=store,
                 data_params={"target": {"name": "y"}, "save_orig": True})
    service.build_from_df(data, verbose=0)

    def original(s):
        return s.get_coreset(level=0, preprocessing_stage="original", as_df=True)

    built = original(service)
    assert len(built["ind"])
    _assert_read_back(built, data["extra"], kept_type)

    loaded = CoresetTreeServiceLG.load(service.save(isolated["tmp"] / "saves"))
    again = original(loaded)
    np.testing.assert_array_equal(again["ind"], built["ind"])
    _assert_read_back(again, data["extra"], kept_type)


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_later_values_keep_what_the_first_data_had_not(isolated, store):
    # The first frame's column holds whole numbers only (as a CSV file read in
    # blocks gives integers), a later one fractions: neither takes the other's type.
    data = frame(N)
    data["extra"] = np.arange(N, dtype=np.float64) + np.where(np.arange(N) < 200, 0.0, 0.5)
    first = data.iloc[:200].astype({"extra": np.int64})
    service = lg(chunk_size=100, data_manager=store,
                 data_params={"target": {"name": "y"}, "save_orig": True})
    service.build_from_df(first, verbose=0)
    service.partial_build_from_df(data.iloc[200:], verbose=0)
    for s in (service, CoresetTreeServiceLG.load(service.save(isolated["tmp"] / "saves"))):
        coreset = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        got = coreset["X"]["extra"].to_numpy(dtype=np.float64)
        assert (coreset["ind"] >= 200).any()
        np.testing.assert_array_equal(got, data["extra"].to_numpy()[coreset["ind"]])


# Integers past int64 given as Python objects (ids, hashes), or in a nullable
# unsigned column (uint64 that may have gaps): a data file keeps them; an SQL
# table keeps 64-bit signed integers alone (a uint64 column without gaps as
# their bits), and refuses the column by name before it stores any row.
@pytest.mark.parametrize("values, dtype", [
    ([2 ** 63 + 5, 2 ** 64 - 1, 7], object),
    ([2 ** 64 + 5, 3, -2], object),
    ([2 ** 63 + 5, 2 ** 64 - 1, None], "UInt64"),
    ([2 ** 63 + 5, 2 ** 64 - 1, 7], "UInt64"),
    ([2 ** 63 + 5, 2 ** 64 - 1, None], pd.ArrowDtype(pa.uint64())),
], ids=["past int64", "past uint64", "UInt64 with gaps", "UInt64 without gaps",
        "Arrow uint64 with gaps"])
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_integers_past_int64_as_objects(isolated, store, values, dtype):
    data = frame(N)
    data["extra"] = pd.Series([values[i % 3] for i in range(N)], dtype=dtype)
    service = lg(chunk_size=100, data_manager=store,
                 data_params={"target": {"name": "y"}, "save_orig": True})
    if store == "sqlite":
        with pytest.raises(ValueError, match="^Column 'extra' holds integers beyond the 64-bit "
                                             r"range \(\d+\), which an SQL table keeps .*"
                                             "the type uint64 without gaps"):
            service.build_from_df(data, verbose=0)
        return
    service.build_from_df(data, verbose=0)
    for s in (service, CoresetTreeServiceLG.load(service.save(isolated["tmp"] / "saves"))):
        coreset = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        assert coreset["X"]["extra"].tolist() == data["extra"].iloc[coreset["ind"]].tolist()


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_times_with_and_without_zone_refused(isolated, store):
    # Stores keep a column of times with zones or without; the naive ones
    # would come back as UTC.
    data = frame(N)
    utc = datetime.timezone.utc
    data["extra"] = pd.Series([datetime.datetime(2024, 1, 1, i % 24, tzinfo=utc if i % 2 else None)
                               for i in range(N)], dtype=object)
    service = lg(chunk_size=100, data_manager=store,
                 data_params={"target": {"name": "y"}, "save_orig": True})
    with pytest.raises(ValueError, match="^Column 'extra' holds times with a time zone beside "
                                         "times without one"):
        service.build_from_df(data, verbose=0)


_PLUS_5 = datetime.timezone(datetime.timedelta(hours=5))


def _hours(start, zone, as_objects):
    times = pd.Series(pd.date_range(start, periods=N // 2, freq="h", tz=zone))
    return times.astype(object) if as_objects else times


# A later build of a column of times: the stores keep the column's times in
# the form of the first data, with a zone or without, so a later build of the
# other form is refused by name before it stores any row (SQL would give the
# first data's naive times back as text); the same form builds and reads back.
@pytest.mark.parametrize("first, later, refused", [
    (("2024-01-01", None, False), ("2024-02-01", "UTC", True), "with"),
    (("2024-01-01", None, True), ("2024-02-01", _PLUS_5, True), "with"),
    (("2024-01-01", _PLUS_5, True), ("2024-02-01", None, False), "without"),
    (("2024-01-01", _PLUS_5, True), ("2024-02-01", "UTC", True), None),
    (("2024-01-01", None, True), ("2024-02-01", None, False), None),
    (("2024-01-01", _PLUS_5, True), "gaps", None),
    (("2024-01-01", "UTC", False), "gaps", None),
], ids=["naive, then UTC", "naive objects, then +05:00", "+05:00, then naive",
        "+05:00, then UTC", "naive objects, then naive", "+05:00, then only gaps",
        "UTC, then only gaps"])
# Times held as objects (in several zones, or as a frame keeps them) build as
# categories, with a warning saying how to build them as times.
@pytest.mark.filterwarnings("ignore:Feature 'extra' holds dates or times as objects:UserWarning")
@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
def test_a_later_build_of_times_keeps_the_first_datas_zoning(isolated, store, first, later,
                                                            refused):
    data = frame(N)
    later = pd.Series(pd.NaT, index=range(N // 2), dtype="datetime64[ns]") if later == "gaps" \
        else _hours(*later)
    data["extra"] = pd.concat([_hours(*first), later], ignore_index=True)
    service = lg(chunk_size=50, data_manager=store,
                 data_params={"target": {"name": "y"}, "save_orig": True})
    service.build_from_df(data.iloc[:N // 2], verbose=0)
    if refused:
        with pytest.raises(ValueError, match=f"^Column 'extra' holds times {refused} a time zone "
                                             "here and times with(out)? one in the first data"):
            service.partial_build_from_df(data.iloc[N // 2:], verbose=0)
        return
    service.partial_build_from_df(data.iloc[N // 2:], verbose=0)
    for s in (service, CoresetTreeServiceLG.load(service.save(isolated["tmp"] / "saves"))):
        coreset = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        assert (coreset["ind"] >= N // 2).any()
        got = coreset["X"]["extra"].tolist()
        assert not any(isinstance(v, str) for v in got)
        assert got == data["extra"].iloc[coreset["ind"]].tolist()
