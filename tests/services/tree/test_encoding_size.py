"""A build refuses, before anything is built, a one-hot encoding of text
columns that its chunks cannot hold (more memory than max_memory_gb gives a
chunk) or that cannot be meant (about one value per row, as ids and times
have; numbers with a few words whose distinct numbers are too many to be
categories); a column of numbers with a few words builds as the categories it
holds, with a warning naming the words. The whole column decides, wherever
its words stand, alike from a file and from the same rows as a frame; the
insights of a build say what the build would do; the same data builds once
the advice of an error is followed."""

import ast
import contextlib
import re
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from nimbrel._sparse_route import SPARSE_ONE_HOT_FROM
from nimbrel.core import array_ops
from nimbrel.core.coreset import _indicators
from nimbrel.core.tree import _encoding_size
from nimbrel.core.tree._build import TreeBuilder
from nimbrel.core.tree._encoding_size import (
    _class_held_bytes,
    _closed_form,
    _Column,
    _is_time_column,
    _parsed_factor,
)
from nimbrel.data import csv_plan
from nimbrel.data.common import FeatureField
from nimbrel.data.csv_plan import files_about
from nimbrel.data.data_auto_processor import encoded_matrix
from nimbrel.data.manager import DataManagerMemory
from nimbrel.data.text_values import ColumnValues
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)
from nimbrel.services.coreset_tree import _base as tree_service_base

from . import _measured_peak
from ._tree_services import lg

N = 2000


def _table(case, n=N):
    """Two numeric columns and the target, with the text column of `case`."""
    rng = np.random.default_rng(0)
    out = pd.DataFrame({"x": rng.normal(size=n), "z": rng.normal(size=n)})
    if case == "memory":
        # 400 ordinary categories: too many for a tiny memory only.
        out["city"] = rng.choice([f"city{i:03d}" for i in range(400)], size=n)
    elif case == "times":
        out["issued"] = (pd.Timestamp("2024-01-01") + pd.to_timedelta(
            rng.permutation(n) * 37, unit="min")).astype(str)
    else:
        # 300 amounts, each in several rows, and one stray text cell.
        out["amount"] = pd.Series(rng.permutation(np.arange(n) % 300 + 0.5), dtype=object)
        out.loc[17, "amount"] = "?"
    out["y"] = (out["x"] > 0).astype(int)
    return out


def _build(service, table, source, tmp_path, reader_kwargs=None, insights=False):
    if source == "frame":
        if insights:
            return service.build_from_df_insights(table)
        service.build_from_df(table, verbose=0)
    elif source == "file":
        path = tmp_path / "table.csv"
        table.to_csv(path, index=False)
        if insights:
            return service.build_from_file_insights(str(path), reader_kwargs=reader_kwargs)
        service.build_from_file(str(path), reader_kwargs=reader_kwargs, verbose=0)
    else:
        X = table.drop(columns="y").to_numpy(dtype=object)
        if insights:
            return service.build_insights(X, y=table["y"].to_numpy())
        service.build(X, table["y"].to_numpy(), verbose=0)
    return None


def _column(case, source):
    """The name the service gives the text column."""
    name = {"memory": "city", "times": "issued", "stray": "amount"}[case]
    return "f2" if source == "arrays" else name


class _Started(Exception):
    """Raised where a build, its encoding checked, starts to make its trees."""


# The rows of a chunk of the build `stop_after_check` stopped last.
_STARTED = {}


@pytest.fixture
def stop_after_check(monkeypatch):
    """Builds and insights stop once the encoding is checked: wide encodings
    are told accepted without the time of building them."""
    def started(self, rows_per_chunk):
        _STARTED["rows"] = rows_per_chunk
        raise _Started
    monkeypatch.setattr(TreeBuilder, "_make_trees", started)
    # A failed first build is undone; the stopped one is left as it stopped,
    # for the tests to read what the data manager learnt before the trees.
    monkeypatch.setattr(tree_service_base, "first_build", lambda *args: contextlib.nullcontext())


# The memory a build of the 2,000 rows of `_table("memory")` needs, the
# least max_memory_gb that builds them and the chunk advised within 0.03 GB:
# read from a file (its reading counted) and given in memory.
_NEEDS = {False: ("0.0263", "0.033", "1,656"), True: ("0.0261", "0.0327", "1,688")}


def _words_warnings(record):
    return [str(w.message) for w in record if "holds numbers but for" in str(w.message)]


@pytest.mark.parametrize("source", ["frame", "file", "arrays"])
@pytest.mark.parametrize("case, memory, chunk, expected", [
    # All the rows in one chunk, given: chunk_size None would take a chunk
    # that fits. (A file's reading is counted beside the rows: NEED, LEAST
    # and ROWS are each source's, see `_NEEDS`.)
    ("memory", 0.03, -1, [
                      "One-hot encoding the text column 'COL' (400 distinct values) would make "
                      "400 features (one per distinct value), 402 "
                      f"features in all. Chunks of {N:,} rows (chunk_size -1: all the rows) of "
                      "so many features "
                      "need about NEED GB of memory, more than 80% of max_memory_gb=0.03 "
                      "(0.024 GB). Leave such columns out of data_params \"features\", which "
                      "lists every feature to build on: \"features\": [",
                      "]; raise max_memory_gb to LEAST or more, or give a chunk_size of "
                      "ROWS rows."]),
    ("times", None, None, [f"One-hot encoding the time column 'COL' ({N:,} distinct values in {N:,} "
                     "rows; about one per row, as times have) would make",
                     "A time column is built as one number (its days since 1970-01-01) when "
                     "its type is declared \"datetime64[ns]\" in data_params \"features\", "
                     "which lists every feature to build on: \"features\": [",
                     "{'name': 'COL', 'dtype': 'datetime64[ns]'}]; or leave it out",
                     "\"seq_column\""]),
])
def test_an_encoding_the_chunks_cannot_hold_is_refused_before_building(
        tmp_path, case, memory, chunk, expected, source):
    table = _table(case)
    service = lg(max_memory_gb=memory, chunk_size=chunk)
    with pytest.raises(ValueError) as err:
        _build(service, table, source, tmp_path)
    message = str(err.value)
    need, least, rows = _NEEDS[source != "file"]
    for part in expected:
        part = part.replace("COL", _column(case, source)).replace("NEED", need).replace(
            "LEAST", least).replace("ROWS", rows)
        if source == "arrays":
            # An array's columns are named by position: it leaves the column out too.
            part = part.replace("]; raise", "] with X[:, [0, 1]] as X; raise")
        assert part in message, message
    if source == "arrays" and case == "memory":
        # The advice followed as written builds.
        features, = _advised_features(message)
        assert features == ["f0", "f1"]
        X = table.drop(columns="y").to_numpy(dtype=object)
        followed = lg(data_params={"target": {"name": "y"}, "features": features},
                      max_memory_gb=memory)
        followed.build(X[:, [0, 1]], table["y"].to_numpy(), verbose=0)
        assert followed.data_manager.n_features_expected == 2
        # Features named apart from X's columns are refused by name.
        with pytest.raises(ValueError, match="^data_params \"features\" names 2 features and X "
                                             "has 3 columns"):
            lg(data_params={"target": {"name": "y"}, "features": features}).build(
                X, table["y"].to_numpy(), verbose=0)
    # Nothing was built.
    assert service.trees == [] or not service._builder.built
    # Insights say what the build would do: the same refusal.
    with pytest.raises(ValueError) as err:
        _build(lg(max_memory_gb=memory, chunk_size=chunk), table, source, tmp_path,
               insights=True)
    assert str(err.value) == message


@pytest.mark.parametrize("inputs, by_position", [
    pytest.param(["arrays"], True, id="arrays"),
    pytest.param(["frame"], False, id="frame"),
    # The array's text cannot be encoded: the manager learns nothing of it.
    pytest.param(["refused arrays", "frame"], False, id="frame-after-refused-arrays"),
])
def test_advice_to_leave_a_column_out_names_it_by_position_only_for_arrays(
        tmp_path, inputs, by_position):
    """Advice to leave a feature out says how to leave out an array's column
    where the columns were learnt from an array, not where an array was
    refused before the columns were learnt from a frame."""
    table = _table("memory", n=20)
    X = table.drop(columns="y").to_numpy(dtype=object)
    manager = DataManagerMemory(working_directory=tmp_path)
    for given in inputs:
        if given == "frame":
            next(iter(manager.init_and_preprocess([table.drop(columns="y")])))
        elif given == "arrays":
            manager.init_from_dataset(None, X, None)
        else:
            bad = X.copy()
            bad[3, 2] = "\ud800"
            with pytest.raises(ValueError, match="cannot be encoded as UTF-8"):
                manager.init_from_dataset(None, bad, None)
    advice = _encoding_size._features(manager, {manager.features_cols[2]: _encoding_size._LEFT_OUT})
    assert ("with X[:, [0, 1]] as X" in advice) == by_position, advice


@pytest.mark.parametrize("source", ["frame", "file", "arrays"])
@pytest.mark.parametrize("case", ["memory", "times", "stray"])
def test_the_same_data_builds_as_the_error_advises(tmp_path, case, source):
    table = _table(case)
    column = _column(case, source)
    kw, reader_kwargs = {}, None
    expected = {"memory": 402, "times": 3, "stray": 3}[case]
    if case == "memory":
        kw["max_memory_gb"] = 1                                    # more memory
    elif case == "times":
        if source == "arrays":                                     # the column left out
            table = table.drop(columns="issued")
            expected = 2
        else:                                                      # declared a time
            kw["data_params"] = {"target": {"name": "y"},
                                 "features": ["x", "z", {"name": "issued",
                                                         "dtype": "datetime64[ns]"}]}
    elif source == "file":
        reader_kwargs = {"na_values": {"amount": ["?"]}}           # the stray value missing
    else:
        table["amount"] = pd.to_numeric(table["amount"], errors="coerce")
    service = lg(**kw)
    _build(service, table, source, tmp_path, reader_kwargs)
    assert service.data_manager.n_features_expected == expected
    assert len(service.get_coreset()["ind"]) > 0
    assert column in service.data_manager.features_cols or case == "times"


def _advised_features(message):
    """Each data_params "features" list that `message` advises, as a user
    copies it from the text."""
    lists = []
    for found in re.finditer(r'"features": \[', message):
        start = found.end() - 1
        for end in (m.end() for m in re.finditer(r"\]", message[start:])):
            try:
                lists.append(ast.literal_eval(message[start:start + end]))
                break
            except (SyntaxError, ValueError):
                continue
    return lists


def _follow(features, table, source, tmp_path, **kw):
    """A service built on `table` with the advised "features" list."""
    service = lg(data_params={"target": {"name": "y"}, "features": features}, **kw)
    _build(service, table, source, tmp_path)
    return service


def _loan(n=N):
    """Income, debt and a grade of seven values, a column of times (one per
    row), product codes (1,200 in 2,000 rows: about one per row) and a
    column that is no feature where the user lists the features."""
    rng = np.random.default_rng(7)
    out = pd.DataFrame({"income": rng.normal(size=n), "debt": rng.normal(size=n),
                        "grade": rng.choice(list("ABCDEFG"), size=n)})
    out["issued"] = (pd.Timestamp("2024-01-01") + pd.to_timedelta(
        rng.permutation(n) * 37, unit="min")).astype(str)
    out["code"] = rng.permutation(np.r_[[f"P{i:05d}" for i in range(1_200)],
                                        [f"P{i:05d}" for i in rng.integers(0, 1_200, n - 1_200)]])
    out["note"] = rng.choice(["a", "b"], size=n)
    out["y"] = (out["income"] - out["debt"] > 0).astype(int)
    return out


_TIME = {"name": "issued", "dtype": "datetime64[ns]"}
_GRADE = {"name": "grade", "dtype": "str"}


@pytest.mark.parametrize("source", ["frame", "file"])
@pytest.mark.parametrize("columns, declared, advised", [
    # A time column: declared a time, or left out.
    (["income", "debt", "grade", "issued"], None,
     [["income", "debt", "grade", _TIME], ["income", "debt", "grade"]]),
    # Ids: left out, or declared "str".
    (["income", "debt", "grade", "code"], None,
     [["income", "debt", "grade"], ["income", "debt", "grade", {"name": "code", "dtype": "str"}]]),
    # Both: each list takes the other's first advice along.
    (["income", "debt", "grade", "issued", "code"], None,
     [["income", "debt", "grade", _TIME], ["income", "debt", "grade"],
      ["income", "debt", "grade", _TIME],
      ["income", "debt", "grade", _TIME, {"name": "code", "dtype": "str"}]]),
    # The user's own list, a declared type in it: the lists keep both.
    (["income", "debt", "grade", "issued", "note"], ["income", _GRADE, "issued"],
     [["income", _GRADE, _TIME], ["income", _GRADE]]),
])
def test_each_features_list_a_refusal_advises_builds_on_every_feature(tmp_path, source, columns,
                                                                      declared, advised):
    """A "features" list names every feature to build on: advice naming only
    the refused column would, followed as written, build on it alone."""
    table = _loan()[[*columns, "y"]]
    data_params = {"target": {"name": "y"}}
    if declared is not None:
        data_params["features"] = declared
    with pytest.raises(ValueError) as err:
        _build(lg(data_params=data_params), table, source, tmp_path)
    assert _advised_features(str(err.value)) == advised, str(err.value)
    widths = {"income": 1, "debt": 1, "grade": 7, "issued": 1, "code": 1_200}
    for features in advised:
        service = _follow(features, table, source, tmp_path)
        names = [f if isinstance(f, str) else f["name"] for f in features]
        assert service.data_manager.features_cols == names
        assert service.data_manager.n_features_expected == sum(widths[n] for n in names)
        assert len(service.get_coreset()["ind"]) > 0


def test_features_not_labelled_by_text_are_advised_as_fields_that_build():
    """A frame made from an array labels its columns 0, 1, ...: a bare 0 in
    a "features" list names no column, so each advised list writes such a
    feature as a field, and builds as written."""
    table = _loan()[["income", "debt", "code", "y"]].set_axis([0, 1, 2, "y"], axis=1)
    with pytest.raises(ValueError) as err:
        lg().build_from_df(table, verbose=0)
    advised = _advised_features(str(err.value))
    assert advised == [[{"name": 0}, {"name": 1}],
                       [{"name": 0}, {"name": 1}, {"name": 2, "dtype": "str"}]], str(err.value)
    for features in advised:
        service = _follow(features, table, "frame", None)
        assert service.data_manager.features_cols == [f["name"] for f in features]


@pytest.mark.parametrize("source", ["frame", "file"])
def test_numbers_with_a_word_declared_str_build_as_the_categories_they_hold(tmp_path, source):
    """Codes of 1,001 numbers and "unknown" are refused as too many numbers;
    declared "str" as the refusal advises, beside every other feature, they
    build as their 1,002 categories, without a warning."""
    table = _numbers_with_words(2_500, 1_001, ["unknown"])
    with pytest.raises(ValueError) as err:
        _build(lg(), table, source, tmp_path)
    assert _advised_features(str(err.value)) == [["x", "z", {"name": "v", "dtype": "str"}]]
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        service = _follow(["x", "z", {"name": "v", "dtype": "str"}], table, source, tmp_path)
    assert _words_warnings(record) == []
    assert service.data_manager.features_cols == ["x", "z", "v"]
    assert service.data_manager.n_features_expected == 2 + 1_002


@pytest.mark.parametrize("source", ["frame", "file"])
def test_numbers_with_a_few_words_declared_str_as_the_warning_advises(tmp_path, source):
    """Districts "1".."52" and "AL": the warning's list keeps every feature
    and the categories, and the warning goes."""
    table = _numbers_with_words(2_000, 52, ["AL"])
    with pytest.warns(UserWarning) as record:
        _build(lg(), table, source, tmp_path)
    advised = [_advised_features(w) for w in _words_warnings(record)]
    assert advised == [[["x", "z", {"name": "v", "dtype": "str"}]]]
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        service = _follow(advised[0][0], table, source, tmp_path)
    assert _words_warnings(record) == []
    assert service.data_manager.features_cols == ["x", "z", "v"]
    assert service.data_manager.n_features_expected == 2 + 53


def test_a_declared_text_column_is_encoded_as_asked():
    """A column of about one value per row, typed as text by the user, is
    encoded (its memory permitting)."""
    table = _table("times").iloc[:1200]
    service = lg(data_params={"target": {"name": "y"},
                              "features": [{"name": "x"}, {"name": "z"},
                                           {"name": "issued", "dtype": "str"}]})
    service.build_from_df(table, verbose=0)
    assert service.data_manager.n_features_expected == 1202


def test_ordinary_categories_build_where_the_memory_shrinks_the_chunks():
    """n_instances asks for chunks of 62,500 rows, which the memory left
    beside what the input's rows hold shrinks: a few categories fit the
    chunk the build chooses by itself."""
    table = _table("memory")
    table["city"] = table["city"].str[:4]                         # 1 category
    table["grade"] = np.random.default_rng(1).choice(list("ABC"), size=N)
    service = lg(n_instances=2_000_000, max_memory_gb=0.1207)
    service.build_from_df(table, verbose=0)
    assert service.data_manager.n_features_expected == 6
    assert service._builder.chunk_size < 62_500


# -- numbers with a few words -------------------------------------------------


def _numbers_with_words(n, numbers, words, at=None, fraction=False):
    """`n` rows of `numbers` distinct numbers (text, as a file's column holds
    them) and the `words`, one row each (at the rows `at`), and two numeric
    columns and a target."""
    rng = np.random.default_rng(3)
    values = np.arange(n) % numbers + (0.5 if fraction else 1)
    column = pd.Series(rng.permutation(values), dtype=object).map(
        lambda v: f"{v:g}" if fraction else str(int(v)))
    rows = at if at is not None else rng.choice(n, size=len(words), replace=False)
    for row, word in zip(rows, words):
        column.iloc[row] = word
    out = pd.DataFrame({"x": rng.normal(size=n), "z": rng.normal(size=n), "v": column})
    out["y"] = (out["x"] > 0).astype(int)
    return out


@pytest.mark.parametrize("source", ["frame", "file"])
@pytest.mark.parametrize("n, numbers, words", [
    (10_000, 52, ["AL"]),                   # districts "1".."52" and "AL"
    (3_000, 30, ["ground"] * 870),          # floors, "ground" on 29% of the rows
    (3_000, 100, ["100+"]),                 # ages
    (2_000, 198, ["unknown", "tbd"]),       # two words in 200 values: still a few
    (10_000, 8, ["?"]),                     # rooms, "?" at row 5,000 (chunks of 2,000)
    (2_000, 5, ["?"]),                      # five numbers and a word
])
def test_numbers_with_a_few_words_build_as_categories_with_a_warning(tmp_path, source, n,
                                                                     numbers, words):
    rooms = numbers == 8
    table = _numbers_with_words(n, numbers, words, at=[5_000] if rooms else None)
    service = lg(chunk_size=2_000 if rooms else None)
    with pytest.warns(UserWarning) as record:
        _build(service, table, source, tmp_path)
    found = _words_warnings(record)
    assert len(found) == 1, [str(w.message) for w in record]
    distinct = list(dict.fromkeys(words))
    for word in distinct:
        assert repr(word) in found[0]
    assert found[0].startswith("Feature 'v' holds numbers but for ")
    assert f"reader_kwargs={{'na_values': { {'v': distinct}!r}}} for a file" in found[0] or \
        f"reader_kwargs={{'na_values': { {'v': distinct[::-1]}!r}}} for a file" in found[0]
    assert "pd.to_numeric(frame['v'], errors='coerce')" in found[0]
    # The categories of the first data: a file's first chunk of 2,000 rooms
    # lacks the "?".
    first = table["v"] if source == "frame" or not rooms else table["v"].iloc[:2_000]
    assert service.data_manager.n_features_expected == 2 + first.nunique()
    # Insights warn alike.
    with pytest.warns(UserWarning) as record:
        _build(lg(chunk_size=2_000 if rooms else None), table, source, tmp_path, insights=True)
    assert _words_warnings(record) == found
    # Read as missing numbers, the column is one number.
    service = lg()
    if source == "file":
        _build(service, table, source, tmp_path, reader_kwargs={"na_values": {"v": distinct}})
    else:
        table["v"] = pd.to_numeric(table["v"], errors="coerce")
        _build(service, table, source, tmp_path)
    assert service.data_manager.n_features_expected == 3


@pytest.mark.parametrize("numbers, words, outcome", [
    (1_200, 12, "refused"),     # too many numbers, and the most words they may hold
    (1_000, 10, "warned"),      # categories with as many words as a warning names
])
def test_words_read_as_missing_as_advised_leave_none_behind(tmp_path, numbers, words, outcome):
    """The na_values advised name every word of that column alone:
    followed, the column is numbers, built without a refusal or a warning,
    and another column keeps a word of it as a category."""
    table = _numbers_with_words(3_000, numbers, [f"bad{i}" for i in range(words)],
                                fraction=True)
    table.insert(0, "grade", np.resize(np.array(["A", "B", "bad0"], dtype=object), len(table)))
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        try:
            _build(lg(), table, "file", tmp_path)
            message = _words_warnings(record)[0]
        except ValueError as e:
            message = str(e)
    assert message.startswith("One-hot encoding" if outcome == "refused" else "Feature 'v'")
    advised = ast.literal_eval(re.search(r"reader_kwargs=(\{'na_values': \{.*?\]\}\})",
                                         message).group(1))
    assert list(advised["na_values"]) == ["v"]
    service = lg()
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        _build(service, table, "file", tmp_path, reader_kwargs=advised)
    assert _words_warnings(record) == []
    assert service.data_manager.n_features_expected == 3 + 3   # "grade": A, B, bad0


def test_a_frame_converts_every_column_of_numbers_as_advised():
    """Two columns of amounts, each with its word: the conversion advised
    for a frame takes both, and the frame then builds on numbers."""
    table = _numbers_with_words(3_000, 1_200, ["?"], fraction=True)
    table["w"] = _numbers_with_words(3_000, 1_500, ["-"], fraction=True)["v"]
    with pytest.raises(ValueError) as err:
        lg().build_from_df(table, verbose=0)
    advised = re.search(r"for a frame, (.*?) \(or replace them", str(err.value)).group(1)
    converted = eval(advised, {"pd": pd, "frame": table})  # the text a user copies
    if isinstance(converted, pd.Series):
        converted = converted.to_frame()
    table[list(converted.columns)] = converted
    service = lg()
    service.build_from_df(table, verbose=0)
    assert service.data_manager.n_features_expected == 4


@pytest.mark.parametrize("source", ["frame", "file"])
@pytest.mark.parametrize("numbers, words", [
    (198, ["unknown", "tbd", "missing"]),   # three words in 201 values: more than one in 100
    (4, ["?"]),                             # four numbers and a word: fewer than five numbers
])
def test_more_words_or_fewer_numbers_make_plain_categories(tmp_path, source, numbers, words):
    """A column of categories, built without a warning."""
    table = _numbers_with_words(2_000, numbers, words)
    service = lg()
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        _build(service, table, source, tmp_path)
    assert _words_warnings(record) == []
    assert service.data_manager.n_features_expected == 2 + numbers + len(words)


@pytest.mark.parametrize("source", ["frame", "file"])
@pytest.mark.parametrize("numbers, refused", [(1000, False), (1001, True)])
def test_numbers_with_a_word_are_refused_where_their_numbers_are_too_many(
        tmp_path, source, numbers, refused):
    """Amounts with a "?" at row 5,000 of 10,000, read in chunks of 2,000:
    the word is named wherever it stands, alike from the file and the frame;
    more than 1,000 distinct numbers are no categories."""
    table = _numbers_with_words(10_000, numbers, ["?"], at=[5_000], fraction=True)
    if not refused:
        with pytest.warns(UserWarning) as record:
            insights = _build(lg(chunk_size=2000), table, source, tmp_path, insights=True)
        assert "'?'" in _words_warnings(record)[0]
        assert insights["chunk_size"] == 2000
        return
    for insights in (False, True):
        with pytest.raises(ValueError) as err:
            _build(lg(chunk_size=2000), table, source, tmp_path, insights=insights)
        message = str(err.value)
        assert message.startswith(
            "One-hot encoding the text column 'v' (1,002 distinct values; numbers but for '?', "
            "which made the column text: 1,001 distinct numbers, too many to be categories)")
        assert "Read the words as missing numbers: reader_kwargs={'na_values': {'v': ['?']}} for a " \
            "file; for a frame, pd.to_numeric(frame['v'], errors='coerce')" in message
    # The advice followed.
    service = lg(chunk_size=2000)
    if source == "file":
        _build(service, table, source, tmp_path, reader_kwargs={"na_values": {"v": ["?"]}})
    else:
        table["v"] = pd.to_numeric(table["v"], errors="coerce")
        _build(service, table, source, tmp_path)
    assert service.data_manager.n_features_expected == 3


@pytest.mark.parametrize("source", ["frame", "file"])
@pytest.mark.parametrize("words, refused", [
    (11, True),       # 11 in 1,111 values: the most a few words are
    (12, True),       # one word more
    (1_099, True),    # words fewer than the numbers
    (1_100, False),   # as many words as numbers: a column of text
])
def test_too_many_numbers_stay_refused_one_word_past_a_few(tmp_path, stop_after_check, source,
                                                           words, refused):
    """1,100 distinct prices in 6,000 rows with more words than a few (one
    in 100 of the values): still too many numbers to be categories, the
    words named, while the words are fewer than the numbers."""
    table = _numbers_with_words(6_000, 1_100, [f"w{i}" for i in range(words)], fraction=True)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        try:
            _build(lg(chunk_size=2_000), table, source, tmp_path)
            outcome = "built"
        except _Started:
            outcome = "built"
        except ValueError as e:
            outcome = str(e)
    if not refused:
        assert outcome == "built" and _words_warnings(record) == []
        return
    # The words in the order met (three named, as many as kept advised).
    assert re.match(
        rf"One-hot encoding the text column 'v' \({1_100 + words:,} distinct values; numbers "
        rf"but for 'w\d+', 'w\d+', 'w\d+' and {words - 3:,} more, which made the column text: "
        r"1,100 distinct numbers, too many to be categories\)", outcome), outcome
    advised = re.search(r"'na_values': \{'v': \[(.*?)\]\}\} for a file(.*?);", outcome)
    assert len(advised.group(1).split(", ")) == min(words, 100)
    assert advised.group(2) == ("" if words <= 100 else f" (the first 100 of the {words:,} words of 'v')")


@pytest.mark.parametrize("source", ["frame", "file"])
def test_a_word_far_into_a_file_is_named_as_from_the_frame(tmp_path, source):
    """Ages with one "unknown" at row 30,000 of 40,000 (chunks of 2,000):
    the same warning from the file as from the frame."""
    table = _numbers_with_words(40_000, 74, ["unknown"], at=[30_000])
    with pytest.warns(UserWarning) as record:
        insights = _build(lg(chunk_size=2000), table, source, tmp_path, insights=True)
    found = _words_warnings(record)
    assert len(found) == 1 and "holds numbers but for 'unknown'" in found[0]
    assert insights["chunk_size"] == 2000


@pytest.mark.parametrize("source", ["frame", "file"])
@pytest.mark.parametrize("numbers, refused", [(1000, False), (1001, True)])
def test_drifting_numbers_with_a_late_word_decide_alike_from_file_and_frame(
        tmp_path, source, numbers, refused):
    """Prices rising over 40,000 rows (each in about 40 rows) with one "?" at
    row 35,000, read in chunks of 2,000: the file's blocks before the word
    read as numbers and hold most of the distinct prices, which the whole
    column counts, alike from the file and the frame."""
    n = 40_000
    rng = np.random.default_rng(5)
    price = pd.Series((10 + np.arange(n) * numbers // n * 0.25).astype(object)).map(str)
    price.iloc[35_000] = "?"
    table = pd.DataFrame({"x": rng.normal(size=n), "price": price})
    table["y"] = (table["x"] > 0).astype(int)
    if not refused:
        with pytest.warns(UserWarning) as record:
            _build(lg(chunk_size=2000), table, source, tmp_path, insights=True)
        assert "Feature 'price' holds numbers but for '?'" in _words_warnings(record)[0]
        return
    for insights in (True, False):
        with pytest.raises(ValueError) as err:
            _build(lg(chunk_size=2000), table, source, tmp_path, insights=insights)
        assert str(err.value).startswith(
            f"One-hot encoding the text column 'price' ({numbers + 1:,} distinct values; numbers "
            f"but for '?', which made the column text: {numbers:,} distinct numbers, too many to "
            "be categories)")


# -- about one value per row -----------------------------------------------------


def _codes(n, distinct):
    """`n` rows of `distinct` text codes (each at least once), two numbers and a target."""
    rng = np.random.default_rng(4)
    codes = np.array([f"P{i:05d}" for i in range(distinct)], dtype=object)
    column = np.concatenate([codes, rng.choice(codes, size=n - distinct)])
    out = pd.DataFrame({"x": rng.normal(size=n), "z": rng.normal(size=n),
                        "code": rng.permutation(column)})
    out["y"] = (out["x"] > 0).astype(int)
    return out


@pytest.mark.parametrize("source", ["frame", "file"])
@pytest.mark.parametrize("n, distinct, chunk, refused", [
    (1_800, 1_000, None, False),     # not more than 1,000 values
    (1_800, 1_001, None, True),
    (4_000, 2_000, None, False),     # not more than half the rows
    (4_000, 2_001, None, True),
    (40_000, 1_200, 2_000, False),   # codes that repeat, at chunks of 2,000
    (200_000, 5_001, None, False),   # about 40 rows each
])
def test_a_column_of_about_one_value_per_row_is_refused(tmp_path, stop_after_check, source, n,
                                                        distinct, chunk, refused):
    """Judged on the whole column: ids are refused, codes that repeat are
    categories."""
    table = _codes(n, distinct)
    if not refused:
        for insights in (True, False):
            with pytest.raises(_Started):
                _build(lg(chunk_size=chunk, max_memory_gb=64), table, source, tmp_path,
                       insights=insights)
        return
    for insights in (True, False):
        with pytest.raises(ValueError) as err:
            _build(lg(max_memory_gb=64), table, source, tmp_path, insights=insights)
        assert str(err.value).startswith(
            f"One-hot encoding the text column 'code' ({distinct:,} distinct values in {n:,} "
            "rows; about one per row, as ids have)")
        assert "ids belong in \"index\" or \"properties\"" in str(err.value)


# -- memory -----------------------------------------------------------------------


def _peak_bytes(rows, n_features, input_rows=None, closed_form=0, states=0, leaves=True,
                reading=0, frame=None, file=None):
    """What a build of `input_rows` rows (`rows` when None) in chunks of
    `rows` rows of `n_features` holds at its peak: 12 MB, 80 bytes per row
    of the input, 64 KB per leaf more than chunks of 10,000 rows make, and
    per row of a chunk 19 bytes per value, or, for a chunk encoded sparse
    (`closed_form`: the features of the column taken in closed form), 450
    bytes and 19 per value of its other features; where the nodes keep
    estimation states (of `states` classes), 20 bytes per value of a basis
    per leaf, `n_features` wide and as long as the leaf's rows (at most
    `n_features` a class) (as the README says), or, for a sparse chunk, per
    value of the state of its categories: a weight and a mean over the other
    features and the intercept per feature, and the residual's basis of
    those, as long as the leaf's rows at most. `leaves`: with the part of
    the leaves. `reading`: what reading a file holds (`_reading`). `frame`:
    for rows given in memory, (their numbers, their columns as given, the
    classes): 8 bytes a row, 8 per number and 16 with text columns, and for
    every leaf whatever the chunk 64 KB and 16 bytes per row a node draws
    (at least 1,000, 20 per feature and class, at most half the chunk) and
    column as given, in place of the 80 bytes a row and the 64 KB per leaf
    more than chunks of 10,000 rows make. `file`: for rows read from files,
    the same as `frame`, but for the rows kept: 16 bytes a row with text
    columns, nothing without."""
    per_row = 450 + (n_features - closed_form) * 19 if closed_form else n_features * 19
    input_rows = rows if input_rows is None else input_rows
    if closed_form:
        others = n_features - closed_form + 1

        def leaf(n):
            return states * ((n_features + 2) * others + others * min(others, n)) if n else 0

        state = 20 * (input_rows // rows * leaf(rows) + leaf(input_rows % rows))
    else:
        longest = states * n_features
        state = 20 * n_features * (input_rows // rows * min(rows, longest)
                                   + min(input_rows % rows, longest))
    if frame is not None or file is not None:
        numbers, given, classes = frame if frame is not None else file
        node = min(rows // 2, max(1_000, 20 * n_features * classes))
        held = -(-input_rows // rows) * (64 * 2**10 + 16 * node * given) if leaves else 0
        kept = 8 + 8 * numbers if frame is not None else 0
        return 12 * 2**20 + input_rows * (kept + 16 * (given > numbers)) + held + \
            rows * per_row + state + reading
    more_leaves = max(0, -(-input_rows // rows) - -(-input_rows // 10_000)) if leaves else 0
    return 12 * 2**20 + input_rows * 80 + more_leaves * 64 * 2**10 + rows * per_row + state + \
        reading


def _threshold_gb(rows, n_features, input_rows=None, closed_form=0, states=0, leaves=True,
                  reading=0, frame=None, file=None):
    """The max_memory_gb at which such a build (`_peak_bytes`) just fits in
    80% of the memory."""
    return _peak_bytes(rows, n_features, input_rows, closed_form, states, leaves,
                       reading, frame, file) / (0.8 * 2**30)


def _reading(table, tmp_path, source):
    """What reading `table` from a CSV file holds beside the build where
    `source` is a file (a small one, parsed at once: what its first lines
    hold parsed, by their columns, times its rows), else 0."""
    if source == "frame":
        return 0
    path = tmp_path / "sized.csv"
    table.to_csv(path, index=False)
    return _parsed_factor(files_about([str(path)], {})) * path.stat().st_size


@pytest.mark.parametrize("n, chunk", [(20_000, 2_000), (40_000, 20_000)])
@pytest.mark.parametrize("factor, refused", [(1.002, False), (0.998, True)])
def test_a_chunk_the_caller_sizes_is_judged_with_what_its_leaves_hold(
        stop_after_check, n, chunk, factor, refused):
    """Chunks of 2,000 rows of 20,000 (ten leaves), or of 20,000 of 40,000
    (two, whose nodes hold 10,000 rows each), 300 codes: the check judges
    the chunk a caller gives with what its leaves hold beside their rows,
    which would put it past the memory just under that bound; the refusal
    names them, whatever the chunk's rows, and the least memory that
    builds."""
    memory = _threshold_gb(chunk, 301, n, frame=(1, 2, 2)) * factor
    # Without the leaves' part the chunk would fit either side.
    assert _threshold_gb(chunk, 301, n, leaves=False, frame=(1, 2, 2)) < memory
    built = CoresetTreeServiceLG(chunk_size=chunk, max_memory_gb=memory,
                                 data_params={"target": {"name": "y"}})
    if refused:
        with pytest.raises(ValueError, match=r"^One-hot encoding the text column 'zip' "
                                             r"\(300 distinct values\)") as err:
            built.build_from_df(_zips(n, 300), verbose=0)
        assert f"with what their {n // chunk} leaves hold" in str(err.value)
        least = float(re.search(r"raise max_memory_gb to ([\d.]+) or more", str(err.value))[1])
        assert memory < least <= memory * 1.01
    else:
        with pytest.raises(_Started):
            built.build_from_df(_zips(n, 300), verbose=0)


@pytest.mark.parametrize("classes", [2, 10])
@pytest.mark.parametrize("factor, refused", [(1.002, False), (0.998, True)])
def test_a_frames_leaves_are_judged_by_the_nodes_its_classes_make(
        stop_after_check, classes, factor, refused):
    """40,000 rows of 60 numbers in chunks of 20,000: a node draws 20 rows a
    feature and class, 2,400 for two classes and half the chunk, 10,000,
    for ten. The check judges the frame's two leaves by the nodes of the
    classes its labels hold, not a classification's least."""
    n, chunk, numbers = 40_000, 20_000, 60
    rng = np.random.default_rng(4)
    table = pd.DataFrame(rng.normal(size=(n, numbers)), columns=[f"x{i}" for i in range(numbers)])
    table["y"] = np.arange(n) % classes
    memory = _threshold_gb(chunk, numbers, n, frame=(numbers, numbers, classes)) * factor
    service = CoresetTreeServiceLG(chunk_size=chunk, max_memory_gb=memory,
                                   data_params={"target": {"name": "y"}})
    if refused:
        with pytest.raises(ValueError, match=r"^Chunks of 20,000 rows \(chunk_size\) of 60 "
                                             r"features need about .* with what their 2 "
                                             r"leaves hold"):
            service.build_from_df(table, verbose=0)
    else:
        with pytest.raises(_Started):
            service.build_from_df(table, verbose=0)


@pytest.mark.parametrize("source", ["frame", "file"])
@pytest.mark.parametrize("factor, refused", [(1.002, False), (0.998, True)])
def test_the_memory_of_a_chunk_decides_just_under_and_over(tmp_path, source, factor, refused):
    """400 cities, two other text columns of 10 and 5 values: a memory
    refusal names the column that needs the memory alone."""
    table = _table("memory")
    rng = np.random.default_rng(2)
    table["state"] = rng.choice([f"s{i}" for i in range(10)], size=N)
    table["product"] = rng.choice([f"p{i}" for i in range(5)], size=N)
    memory = _threshold_gb(N, 417, reading=_reading(table, tmp_path, source),
                           frame=(2, 5, 2) if source == "frame" else None,
                           file=(2, 5, 2) if source != "frame" else None) * factor
    service = lg(chunk_size=N, max_memory_gb=memory)
    if refused:
        with pytest.raises(ValueError) as err:
            _build(service, table, source, tmp_path)
        message = str(err.value)
        assert message.startswith("One-hot encoding the text column 'city' (400 distinct "
                                  "values) would make 400 features"), message
        named = message.split("Chunks of")[0]
        assert "'state'" not in named and "'product'" not in named
        # (Chunks of fewer rows than all make two leaves, 64 KB more.)
        rows = int(re.search(r"give a chunk_size of ([\d,]+) rows", message)[1].replace(",", ""))
        assert 1_900 < rows < N
        # The advice followed: the column left out of every feature...
        assert _advised_features(message) == [["x", "z", "state", "product"]]
        left_out = _follow(["x", "z", "state", "product"], table, source, tmp_path,
                           chunk_size=N, max_memory_gb=memory)
        assert left_out.data_manager.n_features_expected == 17
        service = lg(chunk_size=rows, max_memory_gb=memory)       # ... or a smaller chunk
    _build(service, table, source, tmp_path)
    assert service.data_manager.n_features_expected == 417


@pytest.mark.parametrize("source", ["frame", "file"])
@pytest.mark.parametrize("service, numbers, categories, memory, refused", [
    # Less memory than a build takes beside its chunk: refused by what the
    # input holds, whatever the encoding.
    ("dtc", 2, 3, 0.01, "input"),
    # The other features need more than the memory gives: the chunk given
    # is refused, naming the memory and a chunk that fit, not the encoding;
    # a file of 300 numbers a row is read in pieces of 34 MB of text, more
    # than the memory (any one-hot columns beside).
    ("dtc", 300, 3, 0.05, {"frame": "memory", "file": "input"}),
    # The one-hot features most, but the chunk would not fit without them
    # either: the memory alone is advised.
    ("dtc", 300, 900, 0.05, {"frame": "memory", "file": "input"}),
    ("dtc", 2, 900, 0.05, True),
    # From 1,000 one-hot features both services' chunks take the block
    # sparse: a few entries a row, which 300 other numbers outweigh.
    ("lg", 300, 2_000, 0.05, {"frame": "memory", "file": "input"}),
    ("lg", 2, 2_000, 0.05, False),
    ("dtc", 300, 2_000, 0.05, {"frame": "memory", "file": "input"}),
    ("dtc", 2, 2_000, 0.05, False),
])
def test_a_chunk_too_large_is_laid_to_the_encoding_only_where_it_is_the_cause(
        tmp_path, stop_after_check, source, service, numbers, categories, memory, refused):
    if isinstance(refused, dict):
        refused = refused[source]
    rng = np.random.default_rng(8)
    rows = 6_000
    table = pd.DataFrame(rng.normal(size=(rows, numbers)), columns=[f"n{i}" for i in range(numbers)])
    table["city"] = pd.Series([f"c{i}" for i in range(categories)] * (rows // categories + 1),
                              dtype=object).iloc[:rows].to_numpy()
    table["y"] = (table["n0"] > 0).astype(int)
    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC}[service]
    service = cls(chunk_size=rows, max_memory_gb=memory, data_params={"target": {"name": "y"}})
    if refused:
        match = {"input": "^A build of 6,000 rows needs about",
                 "memory": "^Chunks of 6,000 rows .* Raise max_memory_gb to [\\d.]+ or more"
                 }.get(refused, "^One-hot encoding the text column 'city'")
        with pytest.raises(ValueError, match=match):
            _build(service, table, source, tmp_path)
        return
    with pytest.raises(_Started):
        _build(service, table, source, tmp_path)
    assert service.data_manager.n_features_expected == numbers + categories


def _zips(n, zips):
    """`n` rows of `zips` text codes (each at least once), a number and a target."""
    rng = np.random.default_rng(6)
    codes = np.array([f"Z{z:05d}" for z in range(zips)], dtype=object)
    out = pd.DataFrame({"x": rng.normal(size=n), "zip": rng.permutation(
        np.concatenate([codes, rng.choice(codes, size=n - zips)]))})
    out["y"] = (out["x"] > 0).astype(int)
    return out


def _zip_builds(table, tmp_path, sources):
    """Per source ("frame", or "file" at a chunk_size), a function that
    builds `table` from it with a service's keywords."""
    path = tmp_path / "zips.csv"
    if any(s != "frame" for s in sources):
        table.to_csv(path, index=False)

    def build(source, cls, **kw):
        if source == "frame":
            return cls(**kw).build_from_df(table, verbose=0)
        chunk = source.split("@")[1]
        return cls(chunk_size=None if chunk == "None" else int(chunk), **kw).build_from_file(
            str(path), verbose=0)
    return build


@pytest.mark.parametrize("n, zips, memory, sources", [
    (200_000, 5_000, 1, ["frame", "file@10000"]),
    (200_000, 3_000, 0.5, ["frame"]),
    (100_000, 2_000, 0.25, ["frame"]),
])
def test_wide_codes_build_within_a_small_memory_where_the_chunks_are_sparse(
        tmp_path, n, zips, memory, sources):
    """LG's trees take a wide one-hot block sparse: a chunk's row costs a few
    entries, whatever the codes, and the build adds tens of megabytes. The
    same rows build from a frame and from a file at a chunk size of 10,000
    (whose first piece holds some of the codes)."""
    table = _zips(n, zips)
    build = _zip_builds(table, tmp_path, sources)
    for source in sources:
        service = build(source, CoresetTreeServiceLG, max_memory_gb=memory,
                        data_params={"target": {"name": "y"}})
        assert service.data_manager.n_features_expected > 1_000, source
        assert len(service.get_coreset()["ind"]) > 0


_SOURCES = ["frame", "file@10000", "file@None"]
# The sources whose build chooses its chunk.
_CHUNK_NONE = ("frame", "file@None")



def _outcome(build, source, cls, kw):
    """The message of a build's refusal, or None where it started (its
    encoding accepted)."""
    try:
        build(source, cls, **kw)
    except _Started:
        return None
    except ValueError as e:
        return str(e)
    raise AssertionError("the build neither started nor was refused")


@pytest.mark.parametrize("service, params, sparse", [
    ("lg", {}, True),                                  # chunks encoded sparse
    ("lg", {"build_w_estimation": True}, True),        # ... each node a state of categories
    ("dtc", {}, True),
    ("dtc", {"build_w_estimation": True}, True),
    # The least-squares scores of every direction and "dm"'s leverage and
    # fitted values take the block sparse; fewer components decompose the
    # rows whole.
    ("lr", {"optimized_for": "training"}, True),
    ("lr", {"optimized_for": "training", "coreset_params": {"algorithm": "dm"}}, True),
    ("lr", {"optimized_for": "training", "coreset_params": {"n_components": 2}}, False),
])
@pytest.mark.parametrize("factor, refused", [(1.002, False), (0.998, True)])
def test_the_memory_of_each_route_decides_alike_from_a_frame_and_a_file(
        tmp_path, stop_after_check, service, params, sparse, factor, refused):
    """5,000 codes in 50,000 rows, chunks of 10,000 rows: each route sized
    by what it holds (sparse rows, dense rows, and sparse rows beside the
    estimation states of two classes in each of the five leaves), every code
    a feature, whether the first data holds it (a frame) or not (a file's
    first piece of 10,000 rows), a file with what reading it holds beside.
    chunk_size None takes chunks of 10,000 rows where they fit, and just
    under, a chunk that fits instead of a refusal."""
    n, zips = 50_000, 5_000
    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC,
           "lr": CoresetTreeServiceLR}[service]
    table = _zips(n, zips)
    build = _zip_builds(table, tmp_path, _SOURCES)
    firsts = []
    for source in _SOURCES:
        memory = _threshold_gb(10_000, 1 + zips, n, closed_form=zips if sparse else 0,
                               states=2 * bool(params.get("build_w_estimation")),
                               reading=_reading(table, tmp_path, source),
                               frame=(1, 2, 2) if source == "frame" else None,
                               file=(1, 2, 2) if source != "frame" else None) * factor
        kw = dict(max_memory_gb=memory, data_params={"target": {"name": "y"}}, **params)
        message = _outcome(build, source, cls, kw)
        if source in _CHUNK_NONE:
            assert message is None, message
            assert (_STARTED["rows"] < 10_000) == refused
            continue
        assert (message is not None) == refused
        if not refused:
            continue
        assert message.startswith("One-hot encoding the text column 'zip' (5,000 distinct "
                                  "values) would make "), message
        assert "Chunks of 10,000 rows" in message
        firsts.append(int(re.search(r"would make ([\d,]+) features", message)[1].replace(",", "")))
        # The chunk it advises builds.
        rows = int(re.search(r"chunk_size of ([\d,]+) rows", message)[1].replace(",", ""))
        # (Below 10,000 rows a chunk makes a sixth leaf, 64 KB more, and
        # with the states the state of each of its classes, a weight and
        # means per code: about 0.6 MB, the rows of some 1,300 more.)
        assert (7_500 if params.get("build_w_estimation") else 9_500) <= rows < 10_000
        if source != "frame":
            with pytest.raises(_Started):
                build(f"file@{rows}", cls, **kw)
    # The file's first piece of 10,000 rows held fewer of the codes: its
    # refusal states every code of the input.
    assert firsts == ([zips] if refused else [])


@pytest.mark.parametrize("zips", [1_500, 3_000])
def test_zip_codes_within_a_gigabyte_are_not_refused(stop_after_check, zips):
    """1,500 or 3,000 zip codes in 20,000 rows with max_memory_gb=1: a chunk
    of 10,000 rows of them takes at most about half a gigabyte, within the
    0.8 GB such a build may use."""
    rng = np.random.default_rng(5)
    table = pd.DataFrame({"x": rng.normal(size=20_000),
                          "zip": rng.choice([f"{z:05d}" for z in range(zips)], size=20_000)})
    table["zip"] = table["zip"].astype(object)
    table["y"] = (table["x"] > 0).astype(int)
    service = lg(max_memory_gb=1)
    with pytest.raises(_Started):
        service.build_from_df(table, verbose=0)
    assert service.data_manager.n_features_expected == 1 + table["zip"].nunique()


# -- times ---------------------------------------------------------------------------


def test_a_column_of_times_is_one_number_at_fit_predict_save_and_load(tmp_path):
    """A column of times declared a time is one feature, its days since
    1970: the same at predict, and after a save and load."""
    table = _table("times")
    table["issued"] = pd.to_datetime(table["issued"])
    service = lg(data_params={"target": {"name": "y"},
                              "features": ["x", "z", {"name": "issued", "dtype": "datetime64[ns]"}]})
    service.build_from_df(table, verbose=0)
    assert service.data_manager.n_features_expected == 3
    coreset = service.get_coreset()
    days = (table["issued"] - pd.Timestamp("1970-01-01")) / pd.Timedelta(days=1)
    np.testing.assert_allclose(np.asarray(coreset["X"], dtype=float)[:, 2],
                               days.to_numpy()[coreset["ind"]])
    service.fit()
    X = table.drop(columns="y").iloc[:200]
    predicted = service.predict(X)
    assert (predicted == table["y"].iloc[:200].to_numpy()).mean() > 0.8
    # The times given as their text, or as the times of another zone, are the same days.
    as_text = X.assign(issued=X["issued"].astype(str))
    np.testing.assert_array_equal(service.predict(as_text), predicted)
    loaded = CoresetTreeServiceLG.load(service.save(tmp_path / "saved"))
    np.testing.assert_array_equal(loaded.predict(X), predicted)
    assert loaded.data_manager.n_features_expected == 3


@pytest.mark.parametrize("n, codes_first, is_time", [
    (100, 10, True), (100, 11, False),
    # Nine in ten, where 1 - 0.9 is a hair below a tenth in floating point.
    (10, 1, True), (10, 2, False), (20, 2, True), (20, 3, False),
    (100, 0, True), (100, 100, False),
])
def test_a_time_column_is_told_by_the_share_of_its_values_wherever_the_others_stand(
        n, codes_first, is_time):
    """Values that are no times (codes with digits) ahead of the times: the
    column is a time column exactly where nine in ten of its values are."""
    codes = [f"c{i:05d}" for i in range(codes_first)]
    times = [f"2024-03-{1 + i % 28:02d} 10:{i % 60:02d}:00" for i in range(n - codes_first)]
    assert _is_time_column(codes + times) == is_time
    assert _is_time_column(times + codes) == is_time


# -- several category columns ----------------------------------------------------------


def _shops(n=20_000, zips=10_000, shops=2_000, seed=9):
    """`n` rows of a number, `zips` codes each once in every 10,000 rows
    (alone in its category in a chunk of them, so that the sensitivities
    peel every row) and `shops` random codes, and a target."""
    rng = np.random.default_rng(seed)
    out = pd.DataFrame({"x": rng.normal(size=n),
                        "zip": np.array([f"Z{i:05d}" for i in range(zips)], dtype=object)[
                            np.arange(n) % zips],
                        "shop": rng.choice([f"S{i:04d}" for i in range(shops)], size=n)})
    out["y"] = (out["x"] > 0).astype(int)
    return out


def _peeled_threshold_gb(rows, input_rows, numbers, further_columns, reading=0, frame=False,
                         file=False):
    """The max_memory_gb at which a sparse build just fits where peeling
    takes every row of a chunk's classes: the one-column bound (12 MB, 80
    bytes per input row, 450 bytes and 19 per number per chunk row) and 64
    bytes per input row and further column, in 80% of the memory; with what
    reading a file holds (`reading`). For a `frame`, its rows and leaves as
    `_peak_bytes` counts a frame's, of two classes and nodes of half a
    chunk; for a `file`, the same leaves and 16 bytes a row."""
    if frame or file:
        given = numbers + 1 + further_columns
        leaves = -(-input_rows // rows) * (64 * 2**10 + 16 * (rows // 2) * given)
        held = 12 * 2**20 + input_rows * (24 + 8 * numbers if frame else 16) + leaves
    else:
        held = 12 * 2**20 + input_rows * 80
    return (held + rows * (450 + numbers * 19)
            + input_rows * 64 * further_columns + reading) / (0.8 * 2**30)


@pytest.mark.parametrize("factor, refused", [(1.002, False), (0.998, True)])
def test_several_columns_are_sized_by_the_rows_their_chunk_leaves(
        tmp_path, stop_after_check, factor, refused):
    """10,000 zip codes, each alone in a chunk of 10,000 rows, and 2,000
    shops: the sensitivities peel every row of each class, and the shops'
    categories are never held dense. The memory decides just under and over
    what the chunk holds from a file read at 10,000 rows, and the chunk a
    refusal advises builds; chunk_size None (a frame, or a file read at the
    build's own size) takes 10,000 rows where they fit, and just under, a
    chunk that fits."""
    n = 20_000
    table = _shops(n)
    build = _zip_builds(table, tmp_path, _SOURCES)
    for source in _SOURCES:
        memory = _peeled_threshold_gb(10_000, n, 1, 1, _reading(table, tmp_path, source),
                                      frame=source == "frame", file=source != "frame") * factor
        kw = dict(max_memory_gb=memory, data_params={"target": {"name": "y"}})
        message = _outcome(build, source, CoresetTreeServiceLG, kw)
        if source in _CHUNK_NONE:
            assert message is None, message
            assert (_STARTED["rows"] < 10_000) == refused
            continue
        assert (message is None) == (not refused), (source, message)
        if message is None:
            continue
        assert message.startswith("One-hot encoding the text column 'zip'"), message
        assert "Chunks of 10,000 rows" in message
        rows = int(re.search(r"chunk_size of ([\d,]+) rows", message)[1].replace(",", ""))
        assert 0 < rows < 10_000
        with pytest.raises(_Started):
            if source == "frame":
                CoresetTreeServiceLG(chunk_size=rows, **kw).build_from_df(table, verbose=0)
            else:
                build(f"file@{rows}", CoresetTreeServiceLG, **kw)


def test_a_first_data_shorter_than_a_chunk_keeps_the_dense_bound(stop_after_check):
    """The same rows in two frames of 5,000: the first holds less than the
    chunk of 10,000 rows, whose rows would tell what peeling leaves; the
    shops are sized as dense values, and the memory that one frame builds
    within refuses them."""
    table = _shops()
    memory = _peeled_threshold_gb(10_000, len(table), 1, 1) * 1.002
    kw = dict(chunk_size=10_000, max_memory_gb=memory, data_params={"target": {"name": "y"}})
    with pytest.raises(_Started):
        CoresetTreeServiceLG(**kw).build_from_df(table, verbose=0)
    with pytest.raises(ValueError, match="One-hot encoding the text column"):
        CoresetTreeServiceLG(**kw).build_from_df([table.iloc[:5_000], table.iloc[5_000:]],
                                                 verbose=0)


# -- chunk_size None -------------------------------------------------------------------


@pytest.mark.parametrize("service, params, n, zips, memory", [
    # Dense: 300 codes, below the 1,000 one-hot features of the sparse route.
    ("lg", {}, 50_000, 300, _threshold_gb(10_000, 301, 50_000)),
    # Sparse one-hot: 5,000 codes; the small limits of such a build, 0.030
    # and 0.039 GB, each just above the least memory its chunk of 10,000
    # rows fits in.
    ("lg", {}, 50_000, 5_000, _threshold_gb(10_000, 5_001, 50_000, closed_form=5_000)),
    ("dtc", {}, 50_000, 5_000, _threshold_gb(10_000, 5_001, 50_000, closed_form=5_000)),
    ("lg", {}, 100_000, 5_000, 0.030),
    ("lg", {}, 200_000, 5_000, 0.039),
    # Dense, every node an estimation state of two classes.
    ("lg", {"build_w_estimation": True}, 50_000, 300,
     _threshold_gb(10_000, 301, 50_000, states=2)),
    # Several one-hot columns, sized by the rows their chunk leaves.
    ("lg", {}, 20_000, None, _peeled_threshold_gb(10_000, 20_000, 1, 1)),
], ids=["dense", "sparse", "sparse-dtc", "sparse-0.030", "sparse-0.039", "states", "several"])
def test_chunk_size_none_takes_the_chunk_the_check_passes_just_above_its_threshold(
        stop_after_check, service, params, n, zips, memory):
    """Just above the memory in which the check passes a chunk of 10,000
    rows (the least chunk a build chooses by itself), by the route the
    build takes, chunk_size None builds in chunks of 10,000 rows: sized by
    the same estimate, not by the dense width of the encoded rows, which
    would make chunks of a few dozen to a few thousand rows, hold more
    leaves than the memory and cost many times the CPU."""
    limit = 0.030 if memory == 0.030 else 0.039 if memory == 0.039 else memory * 1.002
    if memory in (0.030, 0.039):
        assert _threshold_gb(10_000, 5_001, n, closed_form=5_000) < memory < \
            _threshold_gb(10_000, 5_001, n, closed_form=5_000) * 1.02
    table = _shops(n) if zips is None else _zips(n, zips)
    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC}[service]
    built = cls(max_memory_gb=limit, data_params={"target": {"name": "y"}}, **params)
    with pytest.raises(_Started):
        built.build_from_df(table, verbose=0)
    assert built._builder.chunk_size == 10_000


@pytest.mark.parametrize("memory", [0.015, 0.020, 0.030])
def test_chunk_size_none_is_refused_where_no_chunk_fits_naming_the_least_memory(
        stop_after_check, memory):
    """200,000 rows of 5,000 codes, sparse: 32 bytes a row of the frame and
    the fixed part alone need more than 80% of 0.015 or 0.02 GB, and at
    0.03 GB, which holds them, no chunk fits beside them (fewer rows a
    chunk save less than their leaves hold, 64 KB each and their nodes),
    whatever the encoding. chunk_size None is refused, naming the least max_memory_gb in
    which the chunk that holds least fits (it built past its limit, in a
    chunk of a few thousand rows); within that limit it builds."""
    n, zips = 200_000, 5_000
    table = _zips(n, zips)
    built = CoresetTreeServiceLG(max_memory_gb=memory, data_params={"target": {"name": "y"}})
    with pytest.raises(ValueError, match=r"^A build of 200,000 rows needs about") as err:
        built.build_from_df(table, verbose=0)
    least = float(re.search(r"[Rr]aise max_memory_gb to ([\d.]+) or more", str(err.value))[1])
    assert memory < least < 0.05
    within = CoresetTreeServiceLG(max_memory_gb=least, data_params={"target": {"name": "y"}})
    with pytest.raises(_Started):
        within.build_from_df(table, verbose=0)
    # The chunk that holds least, and the least limit that holds it.
    chunk = _STARTED["rows"]
    held = _peak_bytes(chunk, 5_001, n, closed_form=5_000, frame=(1, 2, 2))
    assert held <= least * 0.8 * 2**30 < held * 1.01
    assert held <= min(_peak_bytes(chunk + d, 5_001, n, closed_form=5_000, frame=(1, 2, 2))
                       for d in (-100, 100))


@pytest.mark.parametrize("n, memory, refused", [
    # 12 MiB fixed and 32 bytes a row (a number and the codes of a text
    # column): 14.2 MB, past 80% of 0.012 GB (10.3).
    (50_000, 0.012, True),
    (50_000, 0.030, False),
    # More rows are refused no less: 19.0 MB, past 80% of 0.02 GB (17.2).
    (200_000, 0.012, True),
    (200_000, 0.020, True),
    (200_000, 0.039, False),
])
def test_a_limit_the_input_alone_passes_is_refused_naming_the_least_that_builds(
        stop_after_check, n, memory, refused):
    """5,000 codes, sparse, chunk_size None: where the fixed part and 32
    bytes a row of the frame alone pass 80% of the memory, no chunk makes up
    for it (fewer rows a chunk save less than their leaves hold); the build
    is refused, naming the least max_memory_gb that builds, which builds."""
    kw = dict(data_params={"target": {"name": "y"}})
    table = _zips(n, 5_000)
    built = CoresetTreeServiceLG(max_memory_gb=memory, **kw)
    if not refused:
        with pytest.raises(_Started):
            built.build_from_df(table, verbose=0)
        assert built._builder.chunk_size == 10_000
        return
    with pytest.raises(ValueError, match=rf"^A build of {n:,} rows needs about") as err:
        built.build_from_df(table, verbose=0)
    least = float(re.search(r"Raise max_memory_gb to ([\d.]+) or more", str(err.value))[1])
    assert least > memory
    with pytest.raises(_Started):
        CoresetTreeServiceLG(max_memory_gb=least, **kw).build_from_df(table, verbose=0)


@pytest.mark.parametrize("service, numbers, source", [
    ("lg", 10, "frame"),
    ("lg", 10, "file"),
    ("lg", 10, "folder"),
    ("kmeans", 3, "file"),
    ("dtc", 3, "frame"),
])
def test_ordinary_rows_build_at_the_limit_a_refusal_names_and_not_a_tenth_under(
        tmp_path, stop_after_check, service, numbers, source):
    """300,000 rows of numbers, chunk_size None, refused at 0.02 GB: the
    refusal names the least max_memory_gb that builds chunks of at least
    1,000 rows. At that limit the build starts, in such chunks; a tenth
    under it, where the input's share and the chunk that holds least do not
    fit, it is refused again, naming the same limit: from a frame, a file
    and a folder of three files alike. (Between the two, chunks a little
    smaller than those at the named limit may fit.)"""
    table = _measured_peak.rows(dict(n=300_000, numbers=numbers))
    cls = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC,
           "kmeans": CoresetTreeServiceKMeans}[service]
    kw = {"optimized_for": "training"}
    if service == "kmeans":
        table = table.drop(columns="y")
    else:
        kw["data_params"] = {"target": {"name": "y"}}
    path = tmp_path / "rows"
    if source == "file":
        table.to_csv(path, index=False)
    elif source == "folder":
        path.mkdir()
        for i, part in enumerate(np.array_split(np.arange(len(table)), 3)):
            table.iloc[part].to_csv(path / f"part{i}.csv", index=False)

    def build(memory):
        built = cls(max_memory_gb=memory, **kw)
        try:
            if source == "frame":
                built.build_from_df(table, verbose=0)
            else:
                built.build_from_file(str(path), verbose=0)
        except _Started:
            return None
        except ValueError as e:
            return str(e)
        raise AssertionError("the build neither started nor was refused")

    def named(message):
        assert message is not None and message.startswith("A build of "), message
        return float(re.search(r"Raise max_memory_gb to ([\d.]+) or more", message)[1])

    least = named(build(0.02))
    assert build(least) is None
    assert _STARTED["rows"] >= 1_000
    assert named(build(round(0.9 * least, 6))) == least


@pytest.mark.parametrize("source", ["frame", "file"])
def test_advice_followed_from_a_file_is_not_refused_again(tmp_path, stop_after_check, source):
    """LR, 50,000 rows of a number and six text columns of 50 to 2,000
    codes, 0.03 GB: a file's first piece at a small chunk size knows too few
    codes to be encoded sparse, and was judged dense by every code of the
    input (refused again at the chunk it was told). The advice names what
    builds from a file as from a frame, and following it is not refused."""
    table = _measured_peak.rows(dict(n=50_000, numbers=1, columns=[1_000, 2_000, 50, 2_000, 300, 50]))
    kw = dict(optimized_for="training", data_params={"target": {"name": "y"}})
    build = _zip_builds(table, tmp_path, [source])
    at = "frame" if source == "frame" else "file@None"
    message = _outcome(build, at, CoresetTreeServiceLR, dict(kw, max_memory_gb=0.03))
    followed = _measured_peak.advice(message)
    assert followed is not None, message
    chunk = followed.pop("chunk_size", None)
    if source == "frame":
        kw["chunk_size"] = chunk
    else:
        at = f"file@{chunk}"
    assert _outcome(build, at, CoresetTreeServiceLR,
                    {**kw, "max_memory_gb": 0.03, **followed}) is None


def test_chunks_so_small_their_leaves_pass_the_memory_are_neither_advised_nor_built(
        stop_after_check):
    """KMeans, 40,000 rows of 50 numbers and two 6,000-value columns, 0.05
    GB (at 0.03 the frame's rows alone, kept as float64, pass it): the only
    chunks that fit beside the encoding are a few dozen rows, whose 900-odd
    leaves hold more than the memory (2.1 times it at 0.03 GB, measured, in
    34 CPU seconds). The refusal names no such chunk: the columns to leave
    out and the least memory that builds; a chunk that small given by the
    caller is refused for its leaves."""
    table = _measured_peak.rows(dict(n=40_000, numbers=50, columns=[6_000, 6_000])).drop(columns="y")

    def refusal(**kw):
        service = CoresetTreeServiceKMeans(optimized_for="training", max_memory_gb=0.05, **kw)
        with pytest.raises(ValueError) as err:
            service.build_from_df(table, verbose=0)
        return str(err.value)

    message = refusal()
    assert "One-hot encoding the text column 't0' (6,000 distinct values), the text column " \
        "'t1' (6,000 distinct values)" in message, message
    assert "chunk_size of" not in message
    assert _advised_features(message) == [[f"x{i}" for i in range(50)]]
    least = _measured_peak.advice(message)["max_memory_gb"]
    with pytest.raises(_Started):
        CoresetTreeServiceKMeans(optimized_for="training", max_memory_gb=least).build_from_df(
            table, verbose=0)
    message = refusal(chunk_size=43)
    assert message.startswith("Chunks of 43 rows (chunk_size) of 12,050 features need about "), \
        message
    assert "with what their 931 leaves hold" in message
    assert "Raise max_memory_gb to" in message and "chunk_size of" not in message


def _nested(rng, n):
    fine = rng.integers(0, 60, size=n)
    return [fine, fine // 3]


@pytest.mark.parametrize("shape", [
    # Random wide columns: most rows alone in a category.
    lambda rng, n: [rng.integers(0, 400, size=n), rng.integers(0, 300, size=n)],
    # Many rows a category: nothing peels.
    lambda rng, n: [rng.integers(0, 20, size=n), rng.integers(0, 30, size=n),
                    rng.integers(0, 17, size=n)],
    # Columns nested in one another; a column with gaps (-1: no category).
    _nested,
    lambda rng, n: [rng.integers(0, 40, size=n), np.where(rng.random(n) < 0.5, -1,
                                                          rng.integers(0, 50, size=n))],
], ids=["random", "many-rows-a-category", "nested", "gaps"])
@pytest.mark.parametrize("n", [1, 300])
def test_what_a_class_holds_is_never_below_its_peeled_rows_dense_residual(shape, n):
    """The rows left once those alone in a category (of any column, among
    the rows of weight) are taken off, round after round, hold at least
    their residual as dense values: the further columns' categories present
    among them and the numbers (`numbers` + the intercept), 8 bytes each."""
    rng = np.random.default_rng(n)
    codes = [np.asarray(c, dtype=np.int64) for c in shape(rng, n)]
    widths = [int(c.max()) + 1 for c in codes]
    alive = (rng.random(n) < 0.9).astype(float) if n > 1 else np.ones(1)
    numbers = 2
    # The one-hot rows, dense, and the rows alone in a column taken off.
    onehot = np.hstack([np.eye(w)[np.maximum(c, 0)] * (c >= 0)[:, None]
                        for c, w in zip(codes, widths)])
    left = alive > 0
    while True:
        alone = (onehot[left].sum(axis=0) == 1) @ onehot.T > 0
        if not (alone & left).any():
            break
        left &= ~alone
    present = [np.unique(c[left & (c >= 0)]).size for c in codes]
    residual = 8 * left.sum() * (sum(present) - max(present) + numbers)
    held = _class_held_bytes(codes, widths, alive, numbers)
    assert held >= residual
    assert (held == 0) == (left.sum() == 0)


@pytest.mark.parametrize("zips", [300, 2_000])
def test_chunk_size_none_is_never_refused_by_a_larger_memory_than_one_it_builds_in(
        stop_after_check, zips):
    """40,000 rows of 300 (dense) or 2,000 (sparse) codes, chunk_size None,
    under limits from less than the input's own share (12 MB and 80 bytes a
    row) to past what chunks of 10,000 rows need: once a limit builds, every
    larger one builds.
    Where a limit is refused, the message names the chunk judged, the one
    the build would take, and no chunk fits it."""
    n = 40_000
    table = _zips(n, zips)
    built_at, outcomes = None, []
    for memory in [*np.round(np.arange(0.010, 0.0605, 0.001), 3), 0.1]:
        service = CoresetTreeServiceLG(max_memory_gb=float(memory),
                                       data_params={"target": {"name": "y"}})
        try:
            service.build_from_df(table, verbose=0)
        except _Started:
            outcomes.append((memory, _STARTED["rows"]))
            built_at = memory if built_at is None else built_at
            continue
        except ValueError as e:
            message = str(e)
            outcomes.append((memory, "refused"))
            assert "least chunk the build chooses" not in message
            assert re.search(r"[Cc]hunks of [\d,]+ rows \(the chunk the build chooses, of those "
                             r"it may choose the one that holds least\)", message), message
    assert built_at is not None and built_at < 0.05, outcomes
    assert all(rows != "refused" for memory, rows in outcomes if memory >= built_at), outcomes
    # Below, where the input's rows alone pass the limit, none builds.
    assert outcomes[0][1] == "refused"
    # Past what chunks of 10,000 rows need, they are taken.
    assert outcomes[-1][1] == 10_000, outcomes


def _read_table(n=60_000, codes=300, seed=0):
    """`n` rows of eight numbers, a text column of `codes` values (none: 0)
    and a target."""
    rng = np.random.default_rng(seed)
    table = pd.DataFrame(rng.normal(size=(n, 8)), columns=[f"x{i}" for i in range(8)])
    if codes:
        table["code"] = np.array([f"c{i:03d}" for i in range(codes)])[rng.integers(0, codes, n)]
    table["y"] = rng.integers(0, 2, n)
    return table


def _written_input(table, kind, folder):
    """The rows of `table` as a CSV file, a parquet file or a folder of three
    CSV files in `folder`; its path."""
    if kind == "folder":
        path = folder / "parts"
        path.mkdir()
        for i, at in enumerate(np.array_split(np.arange(len(table)), 3)):
            table.iloc[at].to_csv(path / f"part{i}.csv", index=False)
        return path
    path = folder / f"rows.{kind}"
    table.to_parquet(path) if kind == "parquet" else table.to_csv(path, index=False)
    return path


def _counting_reads(monkeypatch):
    """{"whole": files parsed at once, "blocks": read in blocks, "parquet":
    parquet files read, "planned": decisions of how to read taken before a
    read, "again": reads again in blocks}, counted from now on."""
    counts = dict.fromkeys(("whole", "blocks", "parquet", "planned", "again"), 0)

    def counting(name, function):
        def counted(*args, **kwargs):
            counts[name] += 1
            return function(*args, **kwargs)
        return counted

    monkeypatch.setattr(csv_plan, "_read_whole", counting("whole", csv_plan._read_whole))
    monkeypatch.setattr(csv_plan, "_blocks", counting("blocks", csv_plan._blocks))
    monkeypatch.setattr(pd, "read_parquet", counting("parquet", pd.read_parquet))
    within = tree_service_base.CoresetTreeService._whole_files_within_memory

    def recorded(self, file_path, reader_f, reader_kwargs, blocks=False):
        counts["again" if blocks else "planned"] += 1
        return within(self, file_path, reader_f, reader_kwargs, blocks)

    monkeypatch.setattr(tree_service_base.CoresetTreeService, "_whole_files_within_memory",
                        recorded)
    return counts


def _read_service(memory, chunk):
    return CoresetTreeServiceLG(max_memory_gb=memory, chunk_size=chunk, optimized_for="training",
                                coreset_params={"random_state": 5},
                                data_params={"target": {"name": "y"}})


# (the input's form, its text column's values: 0 for none)
_READ_INPUTS = [("csv", 300), ("csv", 0), ("parquet", 300), ("folder", 300), ("folder", 0)]


@pytest.mark.parametrize("chunk", [10_000, None])
@pytest.mark.parametrize("kind, codes", _READ_INPUTS, ids=[f"{k}-{c}" for k, c in _READ_INPUTS])
def test_how_a_file_is_read_is_decided_once_before_it_is_read(tmp_path, monkeypatch, kind,
                                                                codes, chunk):
    """A 9 MB file of 60,000 rows (eight numbers, 300 codes or none), or a
    folder of three files of 40,000, under limits of 0.05 to 0.2 GB: each
    file is read once, parsed at once or in blocks as decided before any
    read, never parsed at once and then again in blocks; a larger limit
    never refuses what a smaller one builds; the trees are those of no
    limit where the chunks are. Beside a chunk given, a file of a text
    column is read in blocks under a limit: its categories, which its
    chunks' memory follows, are counted only by a read of all its rows."""
    # A folder's files of 40,000 rows each.
    table = _read_table(n=120_000 if kind == "folder" else 60_000, codes=codes)
    path = _written_input(table, kind, tmp_path)
    # Blocks counted as their text alone, so that they hold less than the
    # file parsed at once (a file of this size holds less parsed at once
    # than the least blocks hold, and is parsed so under any limit).
    monkeypatch.setattr(_encoding_size, "_BLOCK_READ_FIXED", 0)
    counts = _counting_reads(monkeypatch)
    files = 3 if kind == "folder" else 1
    outcomes, trees = {}, {}
    for memory in (None, *np.round(np.arange(0.05, 0.205, 0.025), 3)):
        for name in counts:
            counts[name] = 0
        service = _read_service(None if memory is None else float(memory), chunk)
        try:
            service.build_from_file(str(path), verbose=0)
        except ValueError as e:
            assert "more than 80% of max_memory_gb" in str(e), e
            outcomes[memory] = "refused"
        else:
            outcomes[memory] = "whole" if counts["whole"] else "blocks"
            trees[memory] = service._builder.chunk_size, service.get_coreset()
        assert counts["planned"] == 1 and counts["again"] == 0, (memory, counts)
        if outcomes[memory] != "refused":
            read = counts["parquet"] if kind == "parquet" else counts["whole"] + counts["blocks"]
            assert read == files, (memory, counts)
            assert not (counts["whole"] and counts["blocks"]), (memory, counts)
    limits = [m for m in outcomes if m is not None]
    built = [m for m in limits if outcomes[m] != "refused"]
    assert built and all(m in built for m in limits if m >= built[0]), outcomes
    if kind != "parquet":
        # Without a limit the files are parsed at once; under one, in blocks
        # where that holds less, beside a chunk given wherever the text
        # column is.
        assert outcomes[None] == "whole", outcomes
        assert "blocks" in outcomes.values(), outcomes
        assert ("whole" in [outcomes[m] for m in built]) == (not (codes and chunk)), outcomes
    chunk_of, expected = trees.pop(None)
    same = [m for m, (rows, _) in trees.items() if rows == chunk_of]
    assert same, trees
    for memory in same:
        got = trees[memory][1]
        for key in ("ind", "X", "y", "w"):
            np.testing.assert_array_equal(np.asarray(got[key]), np.asarray(expected[key]))


@pytest.mark.parametrize("kind", ["csv", "folder"])
def test_a_file_parsed_at_once_is_read_again_only_where_its_first_lines_mislead(
        tmp_path, monkeypatch, kind):
    """A file (or a folder of three) whose first lines are numbers alone and
    whose later rows make a column of them text of 300 codes beside its ten
    numbers: the decision before the read parses it at once beside a chunk
    given; the chunks of all its rows fit only beside it read in blocks,
    which no decision before the read can tell. The build reads it again so,
    never parsing at once what the check counts whole (the read again ends
    in the trees or a refusal, not in the retry's signal), and builds the
    trees of no limit; its insights are those of no limit."""
    table = _read_table(n=60_000, codes=0)
    rng = np.random.default_rng(1)
    # Ten numbers, then 300 words: categories, with a warning that names
    # the words.
    code = rng.integers(0, 10, len(table)).astype(object)
    code[40_000:] = np.array([f"c{i:03d}" for i in range(300)])[rng.integers(0, 300, 20_000)]
    table.insert(8, "code", code)
    path = _written_input(table, kind, tmp_path)
    files = 3 if kind == "folder" else 1
    monkeypatch.setattr(_encoding_size, "_BLOCK_READ_FIXED", 0)
    counts = _counting_reads(monkeypatch)
    again = []
    # (0.105: where the chunks fit beside the blocks alone.)
    for memory in (0.055, 0.08, 0.105, 0.13, 0.155, 0.18, 0.2):
        for name in counts:
            counts[name] = 0
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                _read_service(float(memory), 10_000).build_from_file(str(path), verbose=0)
            except ValueError as e:
                assert "more than 80% of max_memory_gb" in str(e), e
                continue
        if counts["again"]:
            # Parsed at once before the check, then each file once more: in
            # blocks where it holds more so (the whole file), at once where
            # it does not (each of the folder's smaller files).
            assert counts["whole"] + counts["blocks"] == 1 + files, (memory, counts)
            assert counts["blocks"] == (1 if kind == "csv" else 0), (memory, counts)
            again.append(float(memory))
    assert again, "no limit read the file again"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = _read_service(again[0], 10_000).build_from_file(str(path), verbose=0).get_coreset()
        expected = _read_service(None, 10_000).build_from_file(str(path), verbose=0).get_coreset()
        # The insights of the build read so too (they raised the retry's
        # signal instead).
        insights = [_read_service(memory, 10_000).build_from_file_insights(str(path))
                    for memory in (again[0], None)]
    for key in ("ind", "X", "y", "w"):
        np.testing.assert_array_equal(np.asarray(got[key]), np.asarray(expected[key]))
    assert insights[0] == insights[1], insights


# The type of the feature "x0" declared in each form data params take, and
# the kind each makes it.
_DECLARED_FORMS = [
    pytest.param({"name": "x0", "dtype": "float64"}, "numbers", id="dict-name"),
    pytest.param(FeatureField(name="x0", dtype="float64"), "numbers", id="field-name"),
    pytest.param(FeatureField(name="x0", dtype=float), "numbers", id="field-type"),
    pytest.param(FeatureField(name="x0", dtype=np.dtype(np.int32)), "numbers", id="field-dtype"),
    pytest.param({"name": "x0", "dtype": "str"}, "text", id="dict-str"),
    pytest.param(FeatureField(name="x0", dtype="str"), "text", id="field-str"),
    pytest.param(FeatureField(name="x0", dtype=str), "text", id="field-type-str"),
    pytest.param({"name": "x0"}, "read", id="no-type"),
]


@pytest.mark.parametrize("form, kind", _DECLARED_FORMS)
def test_a_declared_type_decides_how_files_are_read_whatever_its_form(tmp_path, monkeypatch,
                                                                       form, kind):
    """A file of eight numbers under a limit that parses it at once beside
    chunks of numbers: a feature declared text (a type of text, in any form)
    makes its chunks' memory follow categories only a read of all its rows
    counts, and the file is read in blocks; declared numbers (a dtype, its
    name, a Python type) or without a type, it is parsed at once, as the
    data manager makes the feature."""
    path = _written_input(_read_table(n=60_000, codes=0), "csv", tmp_path)
    monkeypatch.setattr(_encoding_size, "_BLOCK_READ_FIXED", 0)

    def service(feature):
        return CoresetTreeServiceLG(
            max_memory_gb=0.2, chunk_size=10_000, optimized_for="training",
            data_params={"target": {"name": "y"},
                         "features": [feature, *(f"x{i}" for i in range(1, 8))]})

    def decided(feature):
        given = service(feature)
        with given._whole_files_within_memory(str(path), pd.read_csv, None):
            return given.data_manager.whole_file_bytes

    numbers = decided({"name": "x0", "dtype": np.dtype(np.float64)})
    text = decided({"name": "x0", "dtype": np.dtype(object)})
    assert numbers != text
    assert decided(form) == {"numbers": numbers, "read": numbers, "text": text}[kind]
    # Those of the columns the first lines name that are features.
    kinds = service(form).data_manager.feature_kinds(["x0", "x1", "y", "other"])
    assert kinds == {"x0": kind, "x1": "read"}, kinds


def _random_columns(n, columns, values, seed=3):
    """`n` rows of `columns` text columns of `values` random values each (each
    value at least once), two numbers and a target."""
    rng = np.random.default_rng(seed)
    names = np.array([f"v{i:05d}" for i in range(values)], dtype=object)
    out = pd.DataFrame({"x": rng.normal(size=n), "z": rng.normal(size=n)})
    for g in range(columns):
        out[f"t{g}"] = names[rng.permutation(np.concatenate(
            [np.arange(values), rng.integers(0, values, size=n - values)]))]
    out["y"] = (out["x"] + rng.normal(size=n) > 0).astype(int)
    return out, ["x", "z", *({"name": f"t{g}", "dtype": "str"} for g in range(columns))]


@pytest.mark.parametrize("columns, values, chunk", [
    # Two columns of 1,000 values: a class's rows of a chunk of 10,000 leave
    # thousands to decompose over about a thousand columns, where chunks of
    # about 2,000 rows leave a few (2.5 times less CPU, bench/RESULTS.md).
    (2, 1_000, (1_500, 3_000)),
    # One wide column: its sensitivities cost as its rows, a chunk's own cost
    # the rest; the most rows.
    (1, 5_000, (10_000, 10_000)),
    # Eight columns of 900 values: below about 7,000 rows every row of a
    # chunk's class is alone in a category of some column and nothing is
    # decomposed; from 10,000 a class leaves thousands of rows, factored
    # as they are (nearly 30 times the CPU).
    (8, 900, (5_000, 8_000)),
])
def test_chunk_size_none_takes_the_chunk_whose_build_costs_least(
        stop_after_check, columns, values, chunk):
    """Under a memory that fits every chunk up to 10,000 rows, chunk_size
    None weighs what each route's work costs: several one-hot columns whose
    decompositions grow faster than a chunk's rows take fewer rows."""
    n = 40_000 if columns == 8 else 100_000
    table, features = _random_columns(n, columns, values)
    built = CoresetTreeServiceLG(max_memory_gb=1, data_params={
        "target": {"name": "y"}, "features": features})
    with pytest.raises(_Started):
        built.build_from_df(table, verbose=0)
    assert chunk[0] <= _STARTED["rows"] <= chunk[1]


@pytest.mark.parametrize("source", ["frame", "file"])
def test_the_columns_a_refusal_names_left_out_at_once_build(tmp_path, stop_after_check, source):
    """Eight text columns of 300 values beside two numbers, LR in chunks of
    5,000 rows at 0.05 GB: the refusal names every column whose leaving out
    the chunk needs (the route and the input's share change with them), so
    that the "features" list it advises, followed as written, is not refused
    again naming other columns."""
    rng = np.random.default_rng(0)
    n = 50_000
    table = pd.DataFrame({"x": rng.normal(size=n), "z": rng.normal(size=n)})
    for g in range(8):
        table[f"t{g}"] = np.array([f"v{i}" for i in range(300)], dtype=object)[
            rng.integers(0, 300, n)]
    table["y"] = table["x"] + rng.normal(size=n)

    def service(**data_params):
        return CoresetTreeServiceLR(chunk_size=5_000, max_memory_gb=0.05,
                                    optimized_for="training",
                                    data_params={"target": {"name": "y"}, **data_params})

    with pytest.raises(ValueError) as err:
        _build(service(), table, source, tmp_path)
    advised = _advised_features(str(err.value))
    assert advised, str(err.value)
    with pytest.raises(_Started):
        _build(service(features=advised[0]), table, source, tmp_path)


# The categories of each one-hot column in the first data (those the
# encoding makes features of) and its distinct values over the whole input.
CLOSED_FORM_LAYOUTS = {
    "one wide column": ([1_200], [1_200]),
    "too few features to go sparse": ([600, 300], [600, 300]),
    "the input's widest column narrow in the first data": ([500, 1_500], [3_000, 1_500]),
    "narrow columns, one of them wider over the input": ([10] * 100, [10] * 99 + [20]),
}


@pytest.mark.parametrize("layout", list(CLOSED_FORM_LAYOUTS))
def test_the_closed_form_told_by_the_first_data_is_the_one_the_encoding_makes(layout):
    """Told by the first data's categories, the estimate's closed form is
    the route the build's encoding of those categories makes: dense below
    the sparse route's features, else the group the compiled leverage pass
    takes among the encoded columns (not a column the whole input makes
    wider)."""
    first, whole = CLOSED_FORM_LAYOUTS[layout]
    columns = [_Column(f"t{i}", count, ColumnValues(width, width, [], 3_000), True)
               for i, (count, width) in enumerate(zip(first, whole))]
    n = 3_000
    codes = np.column_stack([np.random.default_rng(0).normal(size=n)] +
                            [np.arange(n) % count for count in first]).astype(np.float64)
    encoded, _ = encoded_matrix(
        codes, ohe_used_categories={i + 1: list(range(c)) for i, c in enumerate(first)},
        te_used_categories={}, missing_values={}, removed_columns=[],
        sparse_from=SPARSE_ONE_HOT_FROM, with_names=False)
    if not sp.issparse(encoded):
        expected = 0
    else:
        plan = _indicators._indicator_plan(*array_ops.csr_indicator_columns(
            encoded.indptr, encoded.indices, encoded.data, encoded.shape[1], intercept=True), n)
        expected = 0 if plan is None else int(np.count_nonzero(plan[0] >= 0))
    assert _closed_form(columns, sparse_rows=True) == expected
