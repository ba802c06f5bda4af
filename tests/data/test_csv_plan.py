"""How local CSV files are read for a build (`nimbrel.data.csv_plan`): at
once or in blocks of chunks, pipes as they come, and every column of the one
type `pd.read_csv(file, low_memory=False)` gives it."""

import contextlib
import functools
import gzip
import io
import os
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.core.tree._encoding_size import whole_file_bytes
from nimbrel.data import csv_plan
from nimbrel.data.manager import DataManagerMemory
from nimbrel.data.text_values import text_values
from nimbrel.services.coreset import CoresetServiceLG


def _read(tmp_path, path, **reader_kwargs):
    m = DataManagerMemory(working_directory=tmp_path / "work")
    return list(m.read_file(path, reader_kwargs=reader_kwargs))


def _spy_on_read_csv(monkeypatch):
    """pandas' CSV reader, recording the chunk size of each read of a file by
    its path (not of the blocks of it the type pass parses from memory)."""
    sizes = []
    real = pd.read_csv

    def spy(source, **kwargs):
        if not isinstance(source, io.IOBase):
            sizes.append(kwargs.get("chunksize"))
        return real(source, **kwargs)

    monkeypatch.setattr(pd, "read_csv", spy)
    return sizes, real, spy


@pytest.mark.parametrize("whole_file_bytes", [2 ** 30, 0], ids=["read_at_once", "read_in_pieces"])
def test_read_file_gives_pieces_of_the_rows_asked_for(tmp_path, monkeypatch, whole_file_bytes):
    # A local CSV is parsed at once when small enough and split; either way
    # the frames are the pieces a chunked read gives, rows and index alike.
    monkeypatch.setattr(csv_plan, "_WHOLE_FILE_BYTES", whole_file_bytes)
    path = tmp_path / "a.csv"
    pd.DataFrame({"a": [1, 2, 3, 4, 5.5], "b": list("vwxyz")}).to_csv(path, index=False)
    m = DataManagerMemory(working_directory=tmp_path / "work")
    got = list(m.read_file(str(path), reader_kwargs={"chunksize": 2}))
    assert [list(f.index) for f in got] == [[0, 1], [2, 3], [4]]
    pd.testing.assert_frame_equal(pd.concat(got), pd.read_csv(path))
    # Another reader is called as it is asked for.
    calls = []

    def reader(source, **kwargs):
        calls.append(kwargs)
        return pd.read_csv(source, **kwargs)

    got = list(m.read_file(str(path), reader_f=reader, reader_kwargs={"chunksize": 2}))
    assert [len(f) for f in got] == [2, 2, 1] and calls == [{"chunksize": 2}]


@pytest.mark.parametrize(("rows", "chunk", "first", "wide", "asked"), [
    (5, 2, 0, False, None),        # a few pieces: parsed at once
    (400, 100, 0, False, None),
    (20_000, 5_000, 0, False, None),  # exactly as many pieces as are parsed at once
    (400, 2, 0, False, 8),         # many small pieces: read four at a time
    (20_000, 100, 0, False, 400),
    (20_000, 6_000, 0, False, None),
    (400, 2, 100_000, False, 8),   # a first row longer than a sample of the file's start
    (40, 2, 0, True, 8),           # rows longer than a sample of the file's start
    (40, 20, 0, True, None),
    (60, 12, 0, True, 12),         # pieces of a block's size: read a piece at a time
])
def test_a_file_is_parsed_at_once_only_when_it_holds_few_pieces(tmp_path, monkeypatch, rows,
                                                                 chunk, first, wide, asked):
    # Parsing at once holds the whole file in memory, whatever piece was asked
    # for: a file of many pieces is read a few pieces at a time, so that what a
    # build holds follows the piece, not the file. Read in blocks, the file is
    # read twice: its columns' types first, then its rows.
    # Small limits, so that small files show every way of reading.
    monkeypatch.setattr(csv_plan, "_WHOLE_FILE_PIECES", 4)
    monkeypatch.setattr(csv_plan, "_READ_BLOCK_BYTES", 2 ** 20)
    # The type pass in turn, from the file (not its blocks on threads, nor
    # its bytes scanned).
    monkeypatch.setattr(csv_plan, "_pass_threads", lambda: 1)
    monkeypatch.setattr(csv_plan, "_scans", lambda kwargs: False)
    cols = {f"c{j}": 100_000 + np.arange(rows) for j in range(3)}
    if wide:
        cols["t"] = ["x" * 100_000] * rows
    if first:
        cols["t"] = ["x" * first] + ["y"] * (rows - 1)
    path = tmp_path / "a.csv"
    pd.DataFrame(cols).to_csv(path, index=False)
    sizes, real, spy = _spy_on_read_csv(monkeypatch)
    m = DataManagerMemory(working_directory=tmp_path / "work")
    got = list(m.read_file(str(path), reader_f=spy, reader_kwargs={"chunksize": chunk}))
    assert sizes == ([None] if asked is None else [asked, asked])
    assert [len(f) for f in got] == [min(chunk, rows - s) for s in range(0, rows, chunk)]
    pd.testing.assert_frame_equal(pd.concat(got), real(path))


# A column of numbers in its first blocks and text in a later one (a price
# drifting over the file with a "?" near its end): the text values handed on
# with the frames count every row of it, as from the whole file read at once,
# whatever labels the reader gives the columns.
@pytest.mark.parametrize("header, reader_kwargs, label", [
    ("x,v", {}, "v"),
    ("v,v", {}, "v.1"),                 # duplicates pandas renames
    ("i,v", {"index_col": 0}, "v"),
    (None, {"header": None}, 1),
], ids=["named", "renamed duplicate", "index column", "no header"])
def test_text_of_a_column_typed_apart_is_counted_over_every_row(tmp_path, monkeypatch, header,
                                                                reader_kwargs, label):
    monkeypatch.setattr(csv_plan, "_WHOLE_FILE_PIECES", 4)
    monkeypatch.setattr(csv_plan, "_READ_BLOCK_BYTES", 2 ** 12)
    rows = [f"{i % 7},{10 + i // 4 * 0.25}" for i in range(2_000)]
    rows[1_900] = "3,?"
    path = tmp_path / "a.csv"
    path.write_text("".join(f"{line}\n" for line in ([header] if header else []) + rows))
    got = _read(tmp_path, str(path), chunksize=50, **reader_kwargs)
    assert len(got) == 40
    whole = pd.read_csv(path, **reader_kwargs)
    assert whole[label].dtype != np.float64
    counted = got[0].attrs[csv_plan.TEXT_VALUES_ATTR][label]
    assert counted == text_values(whole)[label]
    assert (counted.distinct, counted.n_words, counted.words, counted.rows) == (501, 1, ["?"], 2_000)


def test_compressed_files_are_read_a_piece_at_a_time(tmp_path, monkeypatch):
    # A compressed file's size says little of what it holds: never parsed
    # whole, but read in pieces, its columns' types first (and, for a column
    # of numbers in some pieces and text in others, its text counted over
    # every row), then its rows.
    path = tmp_path / "a.csv.gz"
    with gzip.open(path, "wt") as f:
        f.write("a\n" + "".join(f"{i:05d}\n" for i in range(4)) + "word\n")
    sizes, real, spy = _spy_on_read_csv(monkeypatch)
    m = DataManagerMemory(working_directory=tmp_path / "work")
    got = list(m.read_file(str(path), reader_f=spy, reader_kwargs={"chunksize": 2}))
    assert [len(f) for f in got] == [2, 2, 1] and sizes == [2, 2, 2]
    assert pd.concat(got)["a"].tolist() == ["00000", "00001", "00002", "00003", "word"]
    (tmp_path / "b.csv").write_bytes(path.read_bytes())
    assert csv_plan.csv_read_plan(spy, {"chunksize": 2, "compression": "gzip"},
                                  str(tmp_path / "b.csv")) == (2, 2)


# ---------------------------------------------------------------------------
# Realistic files, read by every plan, against pandas' read of the whole file
# ---------------------------------------------------------------------------

N = 400


def _frame(extra):
    """N rows of a number "x", the columns `extra` and a 0/1 target "y"."""
    rng = np.random.default_rng(len(extra))
    frame = pd.DataFrame({"x": np.round(rng.normal(size=N), 3)})
    for name, values in extra.items():
        frame[name] = values
    frame["y"] = rng.integers(0, 2, N)
    return frame


def _text(frame):
    return frame.to_csv(index=False)


def _codes(word_at):
    codes = np.where(np.arange(N) % 3, "01234", "00777").astype(object)
    amounts = np.where(np.arange(N) % 2, "1.50", "12.00").astype(object)
    flags = np.where(np.arange(N) % 2, "True", "False").astype(object)
    codes[word_at], amounts[word_at], flags[word_at] = "unknown", "unpaid", "maybe"
    return _text(_frame({"code": codes, "amount": amounts, "flag": flags}))


def _gaps_then(values):
    column = np.full(N, "", dtype=object)
    column[-10:] = values
    return _text(_frame({"s": column}))


def _numbers_then_text():
    zips = np.array([f"{10_000 + i}" for i in range(N)], dtype=object)
    zips[-1] = "unknown"
    return _text(_frame({"zip": zips}))


def _text_then_numbers():
    frame = _frame({"zip": [f"{i:05d}" for i in range(N)]})
    frame["zip"] = frame["zip"].astype(object)
    frame.loc[0, "zip"] = "none"
    # Label codes after a text label: every label is text.
    frame["y"] = frame["y"].astype(object)
    frame.loc[0, "y"] = "spam"
    return _text(frame)


_NOTES = np.array(["ok", "late, again", "line one\nline two", 'said "no"'], dtype=object)

FILES = {
    "header only": ("x,code,y\n".encode(), {}),
    "quoted newlines and commas": (_text(_frame({"note": _NOTES[np.arange(N) % 4]})).encode(), {}),
    "CRLF": (_codes(-1).replace("\n", "\r\n").encode(), {}),
    "BOM": (b"\xef\xbb\xbf" + _codes(-1).encode(), {}),
    "latin-1": (_text(_frame({"city": np.array(["Zürich", "Malmö", "Orléans"] * N)[:N]}))
                .encode("latin-1"), {"encoding": "latin-1"}),
    "UTF-16": (_codes(-1).encode("utf-16"), {"encoding": "utf-16"}),
    "long first row": (_text(_frame({"note": ["{" + "x" * 70_000 + "}"] + ["{}"] * (N - 1)}))
                       .encode(), {}),
    "codes and flags with a word early": (_codes(0).encode(), {}),
    "codes and flags with a word late": (_codes(-1).encode(), {}),
    "a column empty for its first blocks": (_gaps_then("kept").encode(), {}),
    "numbers then text": (_numbers_then_text().encode(), {}),
    "text then numbers": (_text_then_numbers().encode(), {}),
}

# Chunk sizes that make N rows two chunks (parsed at once), 17 chunks (just
# more than are parsed at once) and 200 chunks (blocks of 16 chunks), and a
# pipe, which gives its bytes once.
PLANS = {"2 chunks": N // 2, "17 chunks": -(-N // 17), "200 chunks": N // 200, "pipe": -(-N // 17)}


@pytest.fixture
def source(tmp_path):
    """The path a file's bytes are read from by the plan: a file, or a pipe
    (as a shell's `<(zcat file.csv.gz)` gives it) written from a thread."""
    opened = []

    def make(content, plan):
        path = tmp_path / "data.csv"
        path.write_bytes(content)
        if plan != "pipe":
            return str(path)
        r, w = os.pipe()
        opened.append(r)

        def write():
            try:
                with os.fdopen(w, "wb") as f:
                    f.write(content)
            except BrokenPipeError:
                pass  # the test stopped reading

        threading.Thread(target=write, daemon=True).start()
        return f"/dev/fd/{r}"

    yield make
    for r in opened:
        os.close(r)


def _service():
    return CoresetServiceLG(data_params={"target": {"name": "y"}}, coreset_params={"random_state": 0})


def _told_left_out(name):
    """A column without a value in the first chunk is left out of training:
    a build whose later chunks hold its values says so."""
    if name == "a column empty for its first blocks":
        return pytest.warns(UserWarning, match="^Feature 's' holds values in later rows")
    return contextlib.nullcontext()


@pytest.mark.parametrize("plan", list(PLANS))
@pytest.mark.parametrize("name", list(FILES))
def test_files_are_read_as_pandas_reads_them_whole(tmp_path, source, name, plan):
    content, kwargs = FILES[name]
    chunk = PLANS[plan]
    (tmp_path / "whole.csv").write_bytes(content)
    if name == "header only":
        # Nothing to build from: refused at the build, naming the file.
        path = source(content, plan)
        with pytest.raises(ValueError, match=f"^The file {path} holds no data rows"):
            _service().build_from_file(path, reader_kwargs=dict(kwargs, chunksize=chunk))
        return
    whole = pd.read_csv(tmp_path / "whole.csv", low_memory=False, **kwargs)
    # The original rows: every one, with the type and value of the whole read.
    got = _read(tmp_path, source(content, plan), chunksize=chunk, **kwargs)
    assert [len(f) for f in got] == [min(chunk, N - s) for s in range(0, N, chunk)]
    pd.testing.assert_frame_equal(pd.concat(got), whole)
    # What a build makes of them: what it makes of the whole read's rows in the same chunks.
    with _told_left_out(name):
        built = _service().build_from_file(source(content, plan),
                                           reader_kwargs=dict(kwargs, chunksize=chunk))
    with _told_left_out(name):
        expected = _service().build_from_df([whole.iloc[s:s + chunk] for s in range(0, N, chunk)])
    for a, b in zip(built.get_coreset(), expected.get_coreset()):
        np.testing.assert_array_equal(a, b)
    a, b = built._get_coreset_internal(), expected._get_coreset_internal()
    np.testing.assert_array_equal(a["X"], b["X"])
    np.testing.assert_array_equal(a["y"], b["y"])


@pytest.mark.parametrize("options", [{"engine": "pyarrow"}, {"engine": "python", "skipfooter": 1}],
                         ids=["pyarrow", "skipfooter"])
@pytest.mark.parametrize("plan", ["2 chunks", "17 chunks"])
def test_options_pandas_takes_only_for_a_whole_read_read_the_file_whole(tmp_path, monkeypatch,
                                                                        options, plan):
    # pandas refuses these with a chunk size: the file is read whole and split.
    path = tmp_path / "a.csv"
    path.write_text(_codes(-1) + ("total,,,,,\n" if "skipfooter" in options else ""))
    sizes, real, spy = _spy_on_read_csv(monkeypatch)
    m = DataManagerMemory(working_directory=tmp_path / "work")
    got = list(m.read_file(str(path), reader_f=spy,
                           reader_kwargs=dict(options, chunksize=PLANS[plan])))
    assert sizes == [None]
    pd.testing.assert_frame_equal(pd.concat(got), real(path, **options))


@pytest.mark.parametrize("warnings_as", ["errors", "ignored"])
def test_files_pandas_parses_on_several_threads_get_the_types_of_the_whole_file(tmp_path,
                                                                               warnings_as):
    # pandas parses a file of a few megabytes on several threads; where its
    # parts type a column apart, it reads the file again in parts and mixes
    # their types (warning of it): the file is read once more, typed whole.
    n = 500_000
    codes = np.full(n, "01234", dtype=object)
    codes[-1] = "unknown"
    path = tmp_path / "a.csv"
    pd.DataFrame({"x": np.arange(n), "code": codes}).to_csv(path, index=False)
    assert path.stat().st_size >= csv_plan._PARALLEL_PARSE_BYTES
    with warnings.catch_warnings():
        warnings.simplefilter("error" if warnings_as == "errors" else "ignore",
                              pd.errors.DtypeWarning)
        got = _read(tmp_path, str(path), chunksize=n // 2)
    assert [len(f) for f in got] == [n // 2, n // 2]
    pd.testing.assert_frame_equal(pd.concat(got), pd.read_csv(path, low_memory=False))


def test_files_too_large_to_parse_at_once_get_the_types_of_the_whole_file(tmp_path, monkeypatch):
    # Read in blocks of one chunk however few chunks the file holds.
    monkeypatch.setattr(csv_plan, "_WHOLE_FILE_BYTES", 0)
    monkeypatch.setattr(csv_plan, "_READ_BLOCK_BYTES", 1)
    path = tmp_path / "a.csv"
    path.write_text(_codes(-1))
    got = _read(tmp_path, str(path), chunksize=N // 2)
    assert [len(f) for f in got] == [N // 2, N // 2]
    pd.testing.assert_frame_equal(pd.concat(got), pd.read_csv(path, low_memory=False))


def _half(value):
    return 0.5 if value == "merit" else 1


@pytest.mark.parametrize("options", [{"dtype": {"grade": "category"}},
                                     {"converters": {"grade": _half}}],
                         ids=["categories", "converter"])
@pytest.mark.parametrize("whole_file_bytes", [2 ** 30, 0], ids=["small", "large"])
def test_a_type_told_only_by_the_whole_file(tmp_path, monkeypatch, whole_file_bytes, options):
    # Categories, or a converter's values, differ from block to block, and no
    # type given to pandas for each block makes them those of the whole
    # column: a small file is parsed at once, a large one refused, naming the
    # column and the fix.
    monkeypatch.setattr(csv_plan, "_WHOLE_FILE_BYTES", whole_file_bytes)
    path = tmp_path / "a.csv"
    grades = np.where(np.arange(N) % 2, "pass", "fail").astype(object)
    grades[-1] = "merit"
    path.write_text(_text(_frame({"grade": grades})))
    if not whole_file_bytes:
        with pytest.raises(ValueError, match=r"^The column 'grade' of .*a\.csv reads as .* in "
                           r"different parts of the file.*: give the column's type among "
                           r"reader_kwargs, e\.g\. \{'dtype': \{'grade': 'str'\}\}$"):
            _read(tmp_path, str(path), chunksize=PLANS["200 chunks"], **options)
        return
    got = _read(tmp_path, str(path), chunksize=PLANS["200 chunks"], **options)
    pd.testing.assert_frame_equal(pd.concat(got), pd.read_csv(path, low_memory=False, **options))


# ---------------------------------------------------------------------------
# The type pass: on several threads, skipped where the caller types every
# column, and a file changed before its rows are read
# ---------------------------------------------------------------------------

# Files the threaded pass cuts at line ends (beside those of FILES): a last
# line without its line end, blank and blank-looking lines (which pandas
# skips or keeps: the pass sees the same blocks either way), a lone carriage
# return, a separator of the caller's.
_CUT_FILES = {
    "no last line end": (_codes(-1).rstrip("\n").encode(), {}),
    "blank lines": (_codes(-1).replace("\n", "\n\n", 7).encode(), {}),
    "lines of spaces": (_codes(-1).replace("\n", "\n  \n", 3).encode(), {}),
    "trailing blank lines": ((_codes(-1) + "\n\n\n").encode(), {}),
    "lone carriage returns": (_codes(-1).replace("\n", "\r", 9).encode(), {}),
    "semicolons": (_codes(-1).replace(",", ";").encode(), {"sep": ";"}),
}


@pytest.mark.parametrize("block", [7, N // 16, N - 1])
@pytest.mark.parametrize("name", list(FILES) + list(_CUT_FILES))
def test_the_threaded_type_pass_sees_what_the_serial_pass_sees(tmp_path, monkeypatch, name,
                                                               block):
    # The blocks parsed apart on threads are those the serial pass reads in
    # turn, with the same kinds and types; where the file cannot be cut so
    # (quotes, UTF-16), the serial pass reads it.
    content, kwargs = {**FILES, **_CUT_FILES}[name]
    monkeypatch.setattr(csv_plan, "_pass_threads", lambda: 4)
    path = tmp_path / "a.csv"
    path.write_bytes(content)
    threaded = csv_plan._threaded_pass(pd.read_csv, str(path), kwargs, block)
    serial = csv_plan._serial_pass(pd.read_csv, str(path), kwargs, block)
    if name in ("header only", "quoted newlines and commas", "UTF-16", "lone carriage returns"):
        assert threaded is None
    elif "blank" not in name and "spaces" not in name:
        # Blank lines are the serial pass's where pandas skips them.
        assert threaded is not None
    if threaded is not None:
        assert (threaded.columns, threaded.levels, threaded.kinds) == \
            (serial.columns, serial.levels, serial.kinds)


@pytest.mark.parametrize("name", ["codes and flags with a word late", "BOM", "CRLF",
                                  "a column empty for its first blocks", "no last line end"])
def test_a_file_read_after_the_threaded_type_pass_reads_as_pandas_reads_it_whole(tmp_path,
                                                                                  monkeypatch,
                                                                                  name):
    content, kwargs = {**FILES, **_CUT_FILES}[name]
    monkeypatch.setattr(csv_plan, "_pass_threads", lambda: 4)
    path = tmp_path / "a.csv"
    path.write_bytes(content)
    passes = []
    real = csv_plan._threaded_pass
    monkeypatch.setattr(csv_plan, "_threaded_pass",
                        lambda *a, **k: passes.append(real(*a, **k)) or passes[-1])
    got = _read(tmp_path, str(path), chunksize=PLANS["200 chunks"], **kwargs)
    assert len(passes) == 1 and passes[0] is not None
    pd.testing.assert_frame_equal(pd.concat(got), pd.read_csv(path, low_memory=False, **kwargs))


@pytest.mark.parametrize(("dtype", "skipped"), [
    ({"x": "float64", "code": "str", "amount": "str", "flag": "str", "y": "int64"}, True),
    ("str", True),
    ({"x": "float64", "code": "str", "amount": "str", "flag": "str"}, False),  # "y" untyped
    ({"x": "float64", "code": "category", "amount": "str", "flag": "str", "y": "int64"}, False),
])
def test_the_type_pass_is_skipped_where_the_callers_types_cover_every_column(
        tmp_path, monkeypatch, dtype, skipped):
    # Each block reads every column with the caller's type: the file is read
    # once, in blocks. A column left to pandas, or categories (which each
    # block finds its own of), still need the pass.
    path = tmp_path / "a.csv"
    path.write_text(_codes(-1))
    passes = []
    real_pass = csv_plan._types_of
    monkeypatch.setattr(csv_plan, "_types_of", lambda *a: passes.append(1) or real_pass(*a))
    sizes, real, spy = _spy_on_read_csv(monkeypatch)
    m = DataManagerMemory(working_directory=tmp_path / "work")
    got = list(m.read_file(str(path), reader_f=spy,
                           reader_kwargs={"chunksize": PLANS["200 chunks"], "dtype": dtype}))
    assert len(passes) == (not skipped)
    if skipped:
        assert [s for s in sizes if s is not None] == [PLANS["200 chunks"] * 16]
    pd.testing.assert_frame_equal(pd.concat(got), real(path, low_memory=False, dtype=dtype))


def _replace(path, content):
    new = path.with_name("new.csv")
    new.write_bytes(content)
    os.replace(new, path)


def _rewrite(path, content):
    with open(path, "r+b") as f:
        f.write(content)
        f.truncate()


def _touch(path, content):
    st = path.stat()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 9))


@pytest.mark.parametrize("change", [_replace, _rewrite, _touch], ids=["replaced", "rewritten",
                                                                     "touched"])
@pytest.mark.parametrize("when", ["after the type pass", "after the first block"])
def test_a_file_changed_after_its_columns_were_typed_is_refused_naming_it(tmp_path, monkeypatch,
                                                                          change, when):
    # Typed as text ("05678" among words), then replaced by a file of numbers
    # alone: read on, it would hand on its numbers with the types of another
    # file, "05678" for 5678.
    path = tmp_path / "a.csv"
    first = "code,y\n" + "05678,1\n" * (N - 1) + "word,0\n"
    path.write_text(first)
    later = ("code,y\n" + "5678,1\n" * N).encode()
    if change is _touch:
        later = first.encode()
    if when == "after the type pass":
        real = csv_plan._settled_types

        def typed_then_changed(*args, **kwargs):
            types = real(*args, **kwargs)
            change(path, later)
            return types

        monkeypatch.setattr(csv_plan, "_settled_types", typed_then_changed)
    m = DataManagerMemory(working_directory=tmp_path / "work")
    frames = m.read_file(str(path), reader_kwargs={"chunksize": PLANS["200 chunks"]})
    with pytest.raises(ValueError, match=f"^The file {path} was replaced or changed after its "
                       "columns were typed"):
        for frame in frames:
            assert frame["code"].tolist() == ["05678"] * len(frame)
            if when == "after the first block":
                change(path, later)


# The next block is parsed on a thread of its own while the pieces of the one
# before are handed on: every block, the last and a block of one line too,
# reads with the types of the whole file, and a read stopped early ends it.
@pytest.mark.parametrize(("rows", "chunk", "pieces", "block"), [
    (33, 2, 16, 32),   # the last block of one line
    (64, 2, 16, 32),   # whole blocks alone
    (7, 1, 1, 1),      # every block one line
])
def test_blocks_parsed_ahead_read_as_pandas_reads_the_whole_file(tmp_path, monkeypatch, rows,
                                                                 chunk, pieces, block):
    monkeypatch.setattr(csv_plan, "_WHOLE_FILE_PIECES", pieces)
    monkeypatch.setattr(csv_plan, "_READ_BLOCK_BYTES", 2 ** 20 if pieces > 1 else 1)
    codes = [f"{i:05d}" for i in range(rows - 1)] + ["word"]
    path = tmp_path / "a.csv"
    pd.DataFrame({"x": np.arange(rows) / 4, "code": codes, "y": np.arange(rows) % 2}).to_csv(
        path, index=False)
    sizes, real, spy = _spy_on_read_csv(monkeypatch)
    m = DataManagerMemory(working_directory=tmp_path / "work")
    got = list(m.read_file(str(path), reader_f=spy, reader_kwargs={"chunksize": chunk}))
    assert sizes[-1] == block
    assert [len(f) for f in got] == [min(chunk, rows - s) for s in range(0, rows, chunk)]
    whole = real(path, low_memory=False)
    assert whole["code"].iloc[0] == "00000"
    pd.testing.assert_frame_equal(pd.concat(got), whole)


def _open_paths():
    paths = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            paths.add(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass  # closed meanwhile
    return paths


def test_a_read_of_blocks_stopped_early_closes_the_file_and_ends_its_threads(tmp_path):
    path = tmp_path / "a.csv"
    path.write_text(_codes(-1))
    before = set(threading.enumerate())
    m = DataManagerMemory(working_directory=tmp_path / "work")
    frames = m.read_file(str(path), reader_kwargs={"chunksize": PLANS["200 chunks"]})
    assert next(frames)["code"].tolist() == ["00777", "01234"]
    assert str(path) in _open_paths()
    frames.close()
    assert [t for t in threading.enumerate() if t not in before] == []
    assert str(path) not in _open_paths()


GZIPPED = {
    # Categories found only over all the rows.
    "categories": (lambda: _text(_frame({"grade": np.where(np.arange(N) % 7, "pass", "merit")})),
                   {"dtype": {"grade": "category"}}),
    # Ids past int64's range in a later block: unsigned over the whole file.
    "ids past 2**63 late": (lambda: _text(_frame({"id": [str(2 ** 62 + i) for i in range(N - 1)]
                                                  + [str(2 ** 63 + 5)]})), {}),
    # A date pandas cannot parse in the last block: the column stays text.
    "a late bad date": (lambda: _text(_frame({"day": [f"2024-01-{1 + i % 28:02d}"
                                                      for i in range(N - 1)] + ["soon"]})),
                        {"parse_dates": ["day"]}),
}


@pytest.mark.parametrize("limit", [2 ** 30, 0], ids=["small", "large"])
@pytest.mark.parametrize("name", GZIPPED)
def test_a_compressed_file_typed_only_whole_is_parsed_whole_by_the_size_it_holds(tmp_path,
                                                                                 monkeypatch,
                                                                                 name, limit):
    # As a plain file: parsed at once when what it holds decompressed is
    # small enough, else refused naming the column and the fix.
    monkeypatch.setattr(csv_plan, "_WHOLE_FILE_BYTES", limit)
    text, kwargs = GZIPPED[name]
    path = tmp_path / "a.csv.gz"
    with gzip.open(path, "wt") as f:
        f.write(text())
    if not limit:
        with pytest.raises(ValueError, match=r"^The column '(grade|id|day)' of .*a\.csv\.gz reads "
                           r"as .* in different parts of the file, and the file is too large"):
            _read(tmp_path, str(path), chunksize=PLANS["200 chunks"], **kwargs)
        return
    got = _read(tmp_path, str(path), chunksize=PLANS["200 chunks"], **kwargs)
    assert [len(f) for f in got] == [PLANS["200 chunks"]] * 200
    pd.testing.assert_frame_equal(pd.concat(got), pd.read_csv(path, low_memory=False, **kwargs))


@pytest.mark.parametrize("limit", [None, 1, 0.05])
def test_a_build_with_a_memory_limit_parses_at_once_what_its_limit_holds(tmp_path, limit):
    """A file of about 8 MB in pieces of 10,000 rows: parsed at once (about
    2.5 times its text) without a limit and where the limit holds that
    twice over (1 GB), read in blocks under a limit that does not (0.05 GB)
    or for files that cannot tell their size; its pieces are the same
    either way."""
    path = tmp_path / "numbers.csv"
    rng = np.random.default_rng(3)
    table = pd.DataFrame(rng.normal(size=(40_000, 10)), columns=[f"x{i}" for i in range(10)])
    table.to_csv(path, index=False)
    assert 6.4 * 2**20 < path.stat().st_size < 16 * 2**20
    kwargs = {"chunksize": 10_000}
    about = csv_plan.files_about([str(path)], kwargs)
    bound = whole_file_bytes(limit, about)
    plan = csv_plan.csv_read_plan(pd.read_csv, kwargs, str(path), bound)
    assert plan[0] == 10_000 and (plan[1] is None) == (limit != 0.05), plan
    if limit is not None:
        unknown = whole_file_bytes(limit, None)
        assert csv_plan.csv_read_plan(pd.read_csv, kwargs, str(path), unknown)[1] is not None
    # A small file is parsed at once under any limit.
    small = tmp_path / "small.csv"
    table.iloc[:1_000].to_csv(small, index=False)
    assert csv_plan.csv_read_plan(pd.read_csv, kwargs, str(small), bound) == (10_000, None)
    if limit is not None:
        bound = functools.partial(whole_file_bytes, limit)
    m = DataManagerMemory(working_directory=tmp_path / "work")
    m.whole_file_bytes = bound
    got = list(m.read_file(str(path), reader_kwargs=kwargs))
    assert [len(f) for f in got] == [10_000] * 4
    pd.testing.assert_frame_equal(pd.concat(got), pd.read_csv(path))


@pytest.mark.parametrize("late", ["", str(2 ** 64 + 7)], ids=["a gap among flags",
                                                              "an integer past uint64"])
def test_files_of_a_directory_holding_objects_that_are_no_text_are_not_read_as_text(tmp_path,
                                                                                   late):
    # pandas reads True and False among gaps, and integers with one past
    # uint64's range, as objects (booleans, ints): no text, so the files of
    # a directory read them as one file of all their rows does, not as the
    # text "True" or "18446744073709551623".
    values = ["True", "False"] if late == "" else [str(2 ** 40 + i) for i in range(2)]
    rows = [f"{values[i % 2]},{i}" for i in range(N)]
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.csv").write_text("v,x\n" + "\n".join(rows) + "\n")
    (tmp_path / "in" / "b.csv").write_text("v,x\n" + "\n".join(rows[:-1] + [f"{late},0"]) + "\n")
    (tmp_path / "one.csv").write_text("v,x\n" + "\n".join(rows + rows[:-1] + [f"{late},0"]) + "\n")
    one = pd.read_csv(tmp_path / "one.csv")
    assert one["v"].dtype == object
    got = pd.concat(_read(tmp_path, str(tmp_path / "in")), ignore_index=True)
    assert got["v"].tolist()[:-1] == one["v"].tolist()[:-1]
    assert not isinstance(got["v"].iloc[0], str)
    assert pd.isna(got["v"].iloc[-1]) if late == "" else got["v"].iloc[-1] == 2 ** 64 + 7


@pytest.mark.parametrize("whole_file_bytes", [None, 2 ** 12], ids=["a read alone", "a build's"])
def test_a_pipe_a_build_reads_is_read_in_blocks(tmp_path, source, monkeypatch,
                                                       whole_file_bytes):
    # A pipe gives its bytes once: parsed whole, it holds all its rows at
    # once. A build's read (which bounds the file parsed at once) copies it
    # to a file first and reads it as one, in blocks of chunks typed over
    # all its rows.
    monkeypatch.setattr(csv_plan, "_READ_BLOCK_BYTES", 2 ** 12)
    content = _codes(-1).encode()
    (tmp_path / "whole.csv").write_bytes(content)
    sizes, real, spy = _spy_on_read_csv(monkeypatch)
    m = DataManagerMemory(working_directory=tmp_path / "work")
    m.whole_file_bytes = whole_file_bytes
    chunk = PLANS["200 chunks"]
    got = list(m.read_file(source(content, "pipe"), reader_f=spy,
                           reader_kwargs={"chunksize": chunk}))
    assert [len(f) for f in got] == [chunk] * (N // chunk)
    pd.testing.assert_frame_equal(pd.concat(got), real(tmp_path / "whole.csv", low_memory=False))
    assert (sizes == [None]) == (whole_file_bytes is None)
    assert all(size is not None for size in sizes) == (whole_file_bytes is not None)
