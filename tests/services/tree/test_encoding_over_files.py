"""The encoding check of a build judges a text column by what it holds over
every file read, not over the first file or the first piece: the rows of a
directory or a list of files, or of a file whose columns the caller typed,
end as the same rows given as one frame do (the same refusal, or the same
warning naming the same words), wherever the word or the ids stand."""

import os
import pickle
import re
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.core.tree._build import TreeBuilder
from nimbrel.data import csv_plan, whole_input
from nimbrel.data import text_values as text_values_module
from nimbrel.data.manager import DataManagerMemory
from nimbrel.data.text_values import TextValues, text_values
from nimbrel.data.whole_input import WHOLE_INPUT_ATTR

from ._tree_services import lg

ROWS = 1_000   # per file


class _Started(Exception):
    """Raised where a build, its encoding checked, starts to make its trees."""


@pytest.fixture(autouse=True)
def stop_after_check(monkeypatch):
    def started(self, rows_per_chunk):
        raise _Started
    monkeypatch.setattr(TreeBuilder, "_make_trees", started)


def _table(values, seed=0):
    rng = np.random.default_rng(seed)
    out = pd.DataFrame({"x": rng.normal(size=len(values)), "z": rng.normal(size=len(values)),
                        "v": pd.Series(values, dtype=object)})
    out["y"] = (out["x"] > 0).astype(int)
    return out


def _numbers(files, numbers, fraction=False):
    """`files` * ROWS values, as a file's text holds them: `numbers` distinct
    numbers per file, the same in every file or (`fraction`) others in each."""
    rng = np.random.default_rng(1)
    out = []
    for f in range(files):
        values = np.arange(ROWS) % numbers + (f * numbers + 0.5 if fraction else 1)
        out += [f"{v:g}" for v in rng.permutation(values)]
    return out


_AT = {"start": 0, "middle": ROWS // 2, "end": ROWS - 1}


def _numbers_with_words(where, fraction):
    """Numbers with "unknown" in the first file (which makes its column
    text) and a "?" at `where` ((file, place)) of a later file."""
    values = _numbers(3, 400 if fraction else 300, fraction)
    values[10] = "unknown"
    file, place = where
    values[file * ROWS + _AT[place]] = "?"
    return _table(values)


def _ids():
    """Ids, 1,800 over three files: 600 in each, fewer than a check's 1,000."""
    return _table([f"P{i:05d}" for i in range(1_800)])


def _outcome(build):
    """("refused", message) or ("built", warnings naming the words)."""
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        try:
            build()
        except _Started:
            return "built", [str(w.message).split(", which made")[0] for w in record
                             if "holds numbers but for" in str(w.message)]
        except ValueError as e:
            # What the column holds over all rows; how many features the
            # first data makes differs from a frame to a file's first piece.
            return "refused", str(e).split(" would make")[0]
    raise AssertionError("the build neither started nor was refused")


def _files(table, tmp_path, form):
    """The rows of `table` in three CSV files: a list of them, or their directory."""
    folder = tmp_path / "parts"
    folder.mkdir()
    paths = []
    for i, part in enumerate(np.array_split(np.arange(len(table)), 3)):
        paths.append(str(folder / f"part{i}.csv"))
        table.iloc[part].to_csv(paths[-1], index=False)
    return paths if form == "list" else str(folder)


_WARNED = ("built", ["Feature 'v' holds numbers but for 'unknown', '?'"])
_TOO_MANY_NUMBERS = (
    "refused", "One-hot encoding the text column 'v' (1,202 distinct values; numbers but for "
    "'unknown', '?', which made the column text: 1,200 distinct numbers, too many to be "
    "categories)")
_IDS = ("refused", "One-hot encoding the text column 'v' (1,800 distinct values in 1,800 rows; "
                   "about one per row, as ids have)")


@pytest.mark.parametrize("case, where, form, expected", [
    # 300 numbers and two words: a warning naming both.
    *[pytest.param("words", (file, place), "directory", _WARNED,
                   id=f"word-file{file + 1}-{place}")
      for file in (1, 2) for place in ("start", "middle", "end")],
    pytest.param("words", (1, "middle"), "list", _WARNED, id="word-file2-middle-list"),
    # 1,200 amounts, 400 in each file: too many numbers to be categories.
    pytest.param("amounts", (1, "start"), "directory", _TOO_MANY_NUMBERS, id="amounts-file2"),
    pytest.param("amounts", (2, "end"), "list", _TOO_MANY_NUMBERS, id="amounts-file3-list"),
    # 1,800 ids, 600 in each file.
    pytest.param("ids", None, "directory", _IDS, id="ids"),
    pytest.param("ids", None, "list", _IDS, id="ids-list"),
    # Read by a reader of the caller's: the files are read as the build reads them.
    pytest.param("ids", None, "reader", _IDS, id="ids-own-reader"),
    # Chunks of 50 rows: each file read in blocks, after its type pass.
    pytest.param("words", (2, "end"), "blocks", _WARNED, id="word-file3-end-blocks"),
    pytest.param("ids", None, "blocks", _IDS, id="ids-blocks"),
])
def test_files_end_as_their_rows_as_one_frame(tmp_path, case, where, form, expected):
    table = _ids() if case == "ids" else _numbers_with_words(where, case == "amounts")
    chunk = 50 if form == "blocks" else None
    assert _outcome(lambda: lg(chunk_size=chunk).build_from_df(table, verbose=0)) == expected
    source = _files(table, tmp_path, form)
    reader = {"reader_f": _own_reader} if form == "reader" else {}
    assert _outcome(lambda: lg(chunk_size=chunk).build_from_file(source, verbose=0,
                                                                 **reader)) == expected
    # Insights say what the build would do.
    assert _outcome(lambda: lg(chunk_size=chunk).build_from_file_insights(
        source, **reader)) == expected


def _own_reader(path, chunksize=None):
    return pd.read_csv(path, chunksize=chunksize)


@pytest.mark.parametrize("case, expected", [
    pytest.param("ids", _IDS, id="ids"),
    pytest.param("word", ("built", ["Feature 'v' holds numbers but for '?'"]), id="word-at-the-end"),
])
def test_a_file_typed_by_the_caller_is_judged_over_all_its_rows(tmp_path, case, expected):
    """Every column typed through the reader's `dtype`, the text column
    "str", read in 18 pieces of 100 rows: the whole file decides, as the
    frame of its rows does."""
    if case == "ids":
        table = _ids()
    else:                                        # 200 numbers, "?" in the last row
        values = _numbers(2, 200)[:1_800]
        values[-1] = "?"
        table = _table(values)
    path = tmp_path / "table.csv"
    table.to_csv(path, index=False)
    typed = {"dtype": {"x": "float64", "z": "float64", "v": "str", "y": "int64"}}
    assert _outcome(lambda: lg(chunk_size=100).build_from_df(table, verbose=0)) == expected
    assert _outcome(lambda: lg(chunk_size=100).build_from_file(
        str(path), reader_kwargs=typed, verbose=0)) == expected


def test_a_file_read_in_blocks_counts_its_numbers_of_every_block(tmp_path):
    """1,200 amounts in ascending order over 3,000 rows and a "?" in the
    last, read in chunks of 50 (blocks of 800 rows, typed apart): the
    numbers of the blocks that read as numbers count too, as in the frame."""
    values = [f"{v:g}" for v in np.sort(np.arange(3_000) % 1_200 + 0.5)]
    values[-1] = "?"
    table = _table(values)
    path = tmp_path / "amounts.csv"
    table.to_csv(path, index=False)
    expected = ("refused", "One-hot encoding the text column 'v' (1,201 distinct values; numbers "
                           "but for '?', which made the column text: 1,200 distinct numbers, too "
                           "many to be categories)")
    assert _outcome(lambda: lg(chunk_size=50).build_from_df(table, verbose=0)) == expected
    assert _outcome(lambda: lg(chunk_size=50).build_from_file(str(path), verbose=0)) == expected


def test_each_file_is_typed_once_when_counted_before_it_is_read(tmp_path, monkeypatch):
    """Files read in blocks: the type pass of each file, made to count it
    before the build, is the one its read goes by."""
    passes = []
    settled_types = csv_plan._settled_types

    def counted_pass(reader_f, source, kwargs, block, **options):
        passes.append(os.path.basename(source))
        return settled_types(reader_f, source, kwargs, block, **options)

    monkeypatch.setattr(csv_plan, "_settled_types", counted_pass)
    table = _numbers_with_words((2, "end"), fraction=False)
    folder = _files(table, tmp_path, "directory")
    frames = DataManagerMemory().read_file(folder, reader_kwargs={"chunksize": 50})
    first = next(frames)
    counted = first.attrs[WHOLE_INPUT_ATTR].text_values(first, ["v"])
    assert counted["v"].words == ["unknown", "?"] and counted["v"].rows == len(table)
    read = pd.concat([first, *frames])
    # The rows as one file of them all reads them: "v" text in every file.
    whole = tmp_path / "whole.csv"
    table.to_csv(whole, index=False)
    pd.testing.assert_frame_equal(read.reset_index(drop=True), pd.read_csv(whole),
                                  check_dtype=False)
    assert sorted(passes) == ["part0.csv", "part1.csv", "part2.csv"]


def test_a_reader_of_the_callers_counts_one_file_at_a_time(tmp_path):
    """pandas' reader counts the files on several threads; a caller's own
    reader, which may keep state, is not called by the count on two threads
    at once."""
    lock, active, most = threading.Lock(), [0], [0]

    def reader(path, **kwargs):
        # The count's calls, on its threads or on the caller's (the read's
        # own come from the thread that reads ahead).
        counting = threading.current_thread().name != "nimbrel-read-ahead"
        if counting:
            with lock:
                active[0] += 1
                most[0] = max(most[0], active[0])
            time.sleep(0.05)
        try:
            return pd.read_csv(path, **kwargs)
        finally:
            if counting:
                with lock:
                    active[0] -= 1

    table = _numbers_with_words((2, "end"), fraction=False)
    folder = tmp_path / "parts"
    folder.mkdir()
    for i, part in enumerate(np.array_split(np.arange(len(table)), 6)):
        table.iloc[part].to_csv(folder / f"part{i}.csv", index=False)
    frames = DataManagerMemory().read_file(str(folder), reader_f=reader)
    first = next(frames)
    counted = first.attrs[WHOLE_INPUT_ATTR].text_values(first, ["v"])
    frames.close()
    assert counted["v"].words == ["unknown", "?"]
    assert most[0] == 1


def test_parquet_files_are_counted_as_their_read_gives_them(tmp_path):
    """Each parquet file of a directory counts the values its read gives: a
    small one of a single word, uncompressed, parses as CSV text too, which
    holds none of its columns."""
    frames = [pd.DataFrame({"v": [f"c{i % 7}" for i in range(40)], "x": np.arange(40)}),
              *(pd.DataFrame({"v": [word] * 3, "x": [1, 2, 3]}) for word in ("a", "x"))]
    folder = tmp_path / "parts"
    folder.mkdir()
    for i, frame in enumerate(frames):
        frame.to_parquet(folder / f"part{i}.parquet", compression=None)
    read = DataManagerMemory().read_file(str(folder))
    first = next(read)
    counted = first.attrs[WHOLE_INPUT_ATTR].text_values(first, ["v"])
    read.close()
    assert counted == text_values(pd.concat(frames, ignore_index=True), ["v"])


def test_a_read_unpickled_apart_from_it_holds_no_count(tmp_path):
    """The record of a read unpickled apart from it (a frame of it sent to
    another process) counts nothing more: a count its reader hands it is
    let go at once, where the read's own record keeps it until the build
    asks."""
    path = tmp_path / "rows.csv"
    pd.DataFrame({"v": ["a", "b", "c"], "x": [1, 2, 3]}).to_csv(path, index=False)
    read = DataManagerMemory().read_file(str(path))
    whole = next(read).attrs[WHOLE_INPUT_ATTR]
    try:
        for record, kept in ((whole, True), (pickle.loads(pickle.dumps(whole)), False)):
            record.counted(str(path), TextValues(), None)
            assert bool(record._counted) == kept, record._counted
    finally:
        read.close()


def _with_bad_lines(path, at, values):
    """Insert after line `at` of the CSV file `path` (x, z, v, y) lines of
    five fields, one too many, whose v is each of `values`."""
    lines = path.read_text().splitlines(keepends=True)
    lines[at:at] = [f"0.5,0.5,{v},1,9\n" for v in values]
    path.write_text("".join(lines))


@pytest.mark.filterwarnings("ignore::pandas.errors.ParserWarning")
@pytest.mark.parametrize("on_bad_lines", ["skip", "warn"])
@pytest.mark.parametrize("layout", [
    "later-file",           # a directory's second file, counted before it is read
    "typed-apart",          # one file read in blocks, its column numbers in some
])
def test_lines_the_read_skips_are_not_counted(tmp_path, layout, on_bad_lines):
    """Lines of too many fields that the read skips (`on_bad_lines`) are not
    counted: a read of some columns alone does not tell them, and would name
    words and count values that no frame holds."""
    folder = tmp_path / "parts"
    folder.mkdir()
    if layout == "later-file":
        _table([f"c{i % 20}" for i in range(300)]).to_csv(folder / "part0.csv", index=False)
        _table([f"c{i % 30}" for i in range(300)], seed=1).to_csv(folder / "part1.csv",
                                                                   index=False)
        _with_bad_lines(folder / "part1.csv", 100, ["BAD1", "BAD2"])
        reader_kwargs = {"on_bad_lines": on_bad_lines}
    else:
        values = [f"{i % 1_200 + 0.5:g}" for i in range(3_000)]
        values[-1] = "?"
        _table(values).to_csv(folder / "part0.csv", index=False)
        _with_bad_lines(folder / "part0.csv", 10, ["BAD", "7777.5"])
        reader_kwargs = {"on_bad_lines": on_bad_lines, "chunksize": 50}
    frames = DataManagerMemory().read_file(str(folder), reader_kwargs=reader_kwargs)
    first = next(frames)
    counted = first.attrs[WHOLE_INPUT_ATTR].text_values(first, ["v"])
    read = pd.concat([first, *frames], ignore_index=True)
    assert counted == text_values(read.astype({"v": object}), ["v"])


@pytest.mark.parametrize("parts", [
    [["1", "2", "a"], ["a", "b", None, "3"], ["2", "c", "c"]],     # words and numbers met again
    [["a", "b"], [], ["b", "a"]],                                  # nothing new after the first
])
def test_counts_of_parts_add_up_to_the_count_of_their_rows(parts):
    """Counts made apart (a file each) and added give what one count of all
    the rows gives: each distinct value and word once."""
    frames = [pd.DataFrame({"v": pd.Series(p, dtype=object)}) for p in parts]
    total = TextValues()
    for frame in frames:
        counted = TextValues()
        counted.add(frame)
        total.update(counted)
    assert total.result() == text_values(pd.concat(frames, ignore_index=True))


def test_a_count_under_a_limit_in_smaller_pieces_counts_the_same(tmp_path):
    """A file's text columns counted under a build's memory limit, in pieces
    of fewer rows, count what one count of its rows counts: a column of
    about one value a row, and one of numbers with words late in the file,
    met again in later pieces."""
    n = 30_000
    rng = np.random.default_rng(4)
    ids = np.array([f"id{i}" for i in rng.integers(0, 20_000, n)], dtype=object)
    codes = rng.integers(0, 500, n).astype(str).astype(object)
    codes[[n - 3, n - 2, n - 1, 100]] = ["w1", "w2", "w1", "w2"]
    path = tmp_path / "values.csv"
    pd.DataFrame({"ids": ids, "codes": codes, "x": rng.normal(size=n)}).to_csv(path, index=False)
    counts = []
    for whole_bytes in (None, 4 * 2**20):
        counted = TextValues()
        assert csv_plan.count_text_columns(pd.read_csv, str(path), {}, ["ids", "codes"],
                                           counted, whole_bytes)
        counts.append(counted.result())
    assert counts[0] == counts[1]
    assert counts[0] == text_values(pd.DataFrame({"ids": ids, "codes": codes}))


_MINUTES = [str(pd.Timestamp("2020-01-01") + pd.Timedelta(minutes=i)) for i in range(1_800)]


@pytest.mark.parametrize("values, typed", [
    pytest.param([f"P{i:05d}" for i in range(1_800)], {"dtype": {"v": "category"}},
                 id="categories"),
    pytest.param(_MINUTES, {"parse_dates": ["v"]}, id="dates-parsed"),
    pytest.param(_MINUTES, {"parse_dates": ["v"], "chunksize": 200}, id="dates-parsed-pieces"),
])
def test_a_column_the_reader_types_is_counted_over_the_first_file_too(tmp_path, values, typed):
    """A column the reader gives another type than text (categories, dates)
    in a first file read at once: its rows count as the text written, as
    those of the later files do. 1,800 ids or times in the first file and 20
    of them over 600 rows in the second: refused as the frame of both is."""
    table = _table(values + values[:20] * 30)
    folder = tmp_path / "parts"
    folder.mkdir()
    table.iloc[:1_800].to_csv(folder / "part0.csv", index=False)
    table.iloc[1_800:].to_csv(folder / "part1.csv", index=False)
    frame = pd.concat([pd.read_csv(folder / f"part{i}.csv", **dict(typed, chunksize=None))
                       for i in (0, 1)], ignore_index=True)
    expected = _outcome(lambda: lg().build_from_df(frame, verbose=0))
    # Parsed dates are times, one number each, not categories to count.
    assert expected[0] == ("built" if "parse_dates" in typed else "refused")
    assert _outcome(lambda: lg().build_from_file(str(folder), reader_kwargs=typed,
                                                 verbose=0)) == expected


def _cause(outcome):
    """(how the build ended, the cause a refusal names, the words it names)."""
    kind, text = outcome
    if kind == "built":
        return outcome
    words = re.search(r"numbers but for (.*?), which made", text)
    return kind, "ids" if "as ids have" in text else "numbers", words and words.group(1)


@pytest.mark.parametrize("case", ["ids", "words"])
@pytest.mark.parametrize("form", ["directory", "blocks"])
def test_a_count_that_stops_decides_on_what_it_saw(tmp_path, monkeypatch, case, form):
    """The distinct values of a file are counted up to a cap (1,200 here,
    past 1,000 as in use): 5,000 ids, or 4,998 distinct numbers with a word
    in the first rows and a "?" near the end, read from three files or in
    blocks of one, are refused as the frame of the rows is (the share of
    distinct values in the rows counted, every word named), and the count
    says where it stopped."""
    monkeypatch.setattr(text_values_module, "_MOST_COUNTED", 1_200)
    n = 5_000
    if case == "ids":
        table = _table([f"P{i:05d}" for i in range(n)])
    else:
        values = [f"{v:g}" for v in np.random.default_rng(2).permutation(np.arange(n) + 0.5)]
        values[10], values[n - 10] = "unknown", "?"
        table = _table(values)
    frame = _outcome(lambda: lg().build_from_df(table, verbose=0))
    assert _cause(frame) == (("refused", "ids", None) if case == "ids" else
                             ("refused", "numbers", "'unknown', '?'"))
    if form == "directory":
        source, chunk = _files(table, tmp_path, form), None
    else:
        source, chunk = str(tmp_path / "table.csv"), 50
        table.to_csv(source, index=False)
    for build in (lambda: lg(chunk_size=chunk).build_from_file(source, verbose=0),
                  lambda: lg(chunk_size=chunk).build_from_file_insights(source)):
        got = _outcome(build)
        assert _cause(got) == _cause(frame)
        assert "(at least " in got[1]
        if case == "ids":
            assert re.search(r"in the first [\d,]+ of its 5,000 rows, where the count stopped",
                             got[1])


def _spread(n, words):
    """Three files of 1,000 rows of the numbers 0 to n - 1 (half of them in
    each file, a quarter in the next one too), file f holding the words
    `words[f]` in rows of numbers that it holds elsewhere too."""
    width, step = n // 2, (n - n // 2) // 2
    parts = []
    for f, (start, stop) in enumerate([(0, width), (step, step + width), (2 * step, n)]):
        values = np.resize(np.arange(start, stop).astype(str).astype(object), 1_000)
        values[np.linspace(stop - start, 999, len(words[f])).astype(int)] = words[f]
        parts.append(_table(list(values), seed=f))
    return parts


_SPREAD = {
    # Ids over 3,000 rows: refused past 1,500 distinct values.
    "ids-1500": ((lambda: _spread(1_500, [[], [], []]), "P"), ("built", [])),
    "ids-1501": ((lambda: _spread(1_501, [[], [], []]), "P"), ("refused", "ids", None)),
    # Six words, "w1" in the first and the last file: named while they are
    # at most one in 100 distinct values.
    "words-600": ((lambda: _spread(594, [["w1", "w2"], ["w3", "w4"], ["w1", "w5", "w6"]]), ""),
                  ("built", ["Feature 'v' holds numbers but for 'w1', 'w2', 'w3' and 3 more"])),
    "words-599": ((lambda: _spread(593, [["w1", "w2"], ["w3", "w4"], ["w1", "w5", "w6"]]), ""),
                  ("built", [])),
    # Numbers with two words: too many to be categories past 1,000.
    "numbers-1000": ((lambda: _spread(1_000, [["w1"], ["w2"], ["w1"]]), ""),
                     ("built", ["Feature 'v' holds numbers but for 'w1', 'w2'"])),
    "numbers-1001": ((lambda: _spread(1_001, [["w1"], ["w2"], ["w1"]]), ""),
                     ("refused", "numbers", "'w1', 'w2'")),
}


@pytest.mark.parametrize("case", list(_SPREAD))
def test_files_counted_by_their_type_passes_decide_as_one_file(tmp_path, monkeypatch, case):
    """Files read in blocks (chunks of 50, 1,000 rows each) are counted by
    their type passes, added in the files' order without reading a text
    column again: a value or a word met in several files counts once, and
    a directory decides as one file of its rows, just either side of the
    share of ids, of the words named and of the numbers too many to be
    categories."""
    (parts, prefix), expected = _SPREAD[case]
    parts = parts()
    for part in parts:
        part["v"] = [v if not v[0].isdigit() else prefix + v for v in part["v"]]
    folder = tmp_path / "parts"
    folder.mkdir()
    for i, part in enumerate(parts):
        part.to_csv(folder / f"part{i}.csv", index=False)
    whole = tmp_path / "whole.csv"
    pd.concat(parts, ignore_index=True).to_csv(whole, index=False)
    read_again = []
    count = whole_input.count_text_columns
    monkeypatch.setattr(whole_input, "count_text_columns",
                        lambda *a: read_again.append(a[1]) or count(*a))
    one_file = _outcome(lambda: lg(chunk_size=50).build_from_file(str(whole), verbose=0))
    assert (_cause(one_file) if one_file[0] == "refused" else one_file) == expected
    assert _outcome(lambda: lg(chunk_size=50).build_from_file(str(folder), verbose=0)) == one_file
    assert read_again == []
