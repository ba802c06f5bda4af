"""Services built from CSV files (a file, a FIFO, /dev/stdin, a directory)
learn and build what they learn and build from `pd.read_csv` of the same
rows: the same feature kinds, categories and time columns, the same
coresets and the same predictions, however the file is read (at once, in
blocks of chunks under a memory limit or for its many chunks, or once from
a pipe).

A build learns its fill values and one-hot categories from its first data:
a frame is its own, a file's is its first chunk. So a file of several chunks
builds as `build_from_df` of `pd.read_csv`'s rows in the same chunks, and
learns the kinds and categories `build_from_df` of the whole frame learns; a
file of one chunk builds as the whole frame."""

import os
import pickle
import subprocess
import sys
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset_tree import (
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)

N = 8_000
# Past the first block a file of many chunks is typed from, and past the
# first lines the build sizes its reads by (the file is about 400 KB).
LATE = 7_000
CHUNK = 400   # 20 chunks: read in blocks of 16 chunks


def _table(n=N, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": np.round(rng.normal(size=n), 4),
                          "x2": np.round(rng.normal(size=n), 4),
                          "c": rng.choice(["red", "blue", "green"], size=n)})
    frame["y"] = np.where(frame.x1 + rng.logistic(size=n) > 0, "yes", "no")
    frame["t"] = np.round(2 * frame.x1 + frame.x2 + rng.normal(size=n) / 10, 4)
    return frame


def _with(column, values):
    frame = _table()
    frame.insert(2, column, values)
    return frame


def _late(values, n=N, at=LATE):
    """A column empty in its first `at` rows, then `values` in turn."""
    column = np.full(n, "", dtype=object)
    column[at:] = np.asarray(values, dtype=object)[np.arange(n - at) % len(values)]
    return column


def _word_late():
    # Codes 1..40 and one word far down: text categories (with a warning).
    district = (np.arange(N) % 40 + 1).astype(object)
    district[LATE] = "AL"
    return _with("district", district)


def _numbers_then_text():
    column = _late([f"{i}" for i in range(30)])
    column[-3] = "none"
    return _with("late", column)


def _big_late():
    # Integers within int64, then one past uint64: the column is text.
    big = np.array([str(2 ** 40 + i % 50) for i in range(N)], dtype=object)
    big[LATE] = str(2 ** 64 + 7)
    return _with("big", big)


def _flags_gap_late():
    flags = np.where(np.arange(N) % 3, "True", "False").astype(object)
    flags[LATE] = ""
    return _with("flag", flags)


_NOTES = np.array(["ok", "late, again", "line one\nline two", 'said "no", twice'], dtype=object)


def _csv(frame):
    return frame.to_csv(index=False)


# name: (the rows, how their text is written)
FORMS = {
    "leading zeros": (lambda: _with("zip", [f"{i % 300:05d}" for i in range(N)]).assign(
        agent=np.where(np.arange(N) % 2, "007", "012")), _csv),
    "quoted newlines, commas, quotes": (lambda: _with("note", _NOTES[np.arange(N) % 4]), _csv),
    "a word late in codes": (_word_late, _csv),
    "empty, then numbers": (lambda: _with("late", _late(["0.5", "1", "2.25"])), _csv),
    "empty, then text": (lambda: _with("late", _late(["aa", "bb", "cc"])), _csv),
    "empty, then times": (lambda: _with("late", _late(
        pd.date_range("2024-01-01", periods=60).strftime("%Y-%m-%d").tolist())), _csv),
    "empty, then numbers, then text": (_numbers_then_text, _csv),
    "True and False": (lambda: _with("flag", np.where(np.arange(N) % 3, "True", "False")), _csv),
    "True and False, a gap late": (_flags_gap_late, _csv),
    "integers past int64": (lambda: _with("big", [str(2 ** 63 + i % 50) for i in range(N)]), _csv),
    "integers past uint64 late": (_big_late, _csv),
    "BOM": (_table, lambda f: "\ufeff" + _csv(f)),
    "CRLF": (_table, lambda f: _csv(f).replace("\n", "\r\n")),
    "no last line end": (_table, lambda f: _csv(f)[:-1]),
}


def _service(kind, max_memory_gb, chunk_size):
    common = {"coreset_params": {"random_state": 0}, "optimized_for": "training",
              "max_memory_gb": max_memory_gb, "chunk_size": chunk_size}
    if kind == "LG":
        return CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, **common)
    if kind == "LR":
        return CoresetTreeServiceLR(data_params={"target": {"name": "t"}}, **common)
    return CoresetTreeServiceKMeans(**common)


_TARGETS = {"LG": "y", "LR": "t", "KM": None}


def _outcome(service, kind, whole):
    """What a build made: what it learnt of the columns (all but the fill
    values and one-hot categories of its first data, apart in "first"),
    its root coreset, and the predictions of the model fitted on it."""
    dm = service.data_manager
    learnt = dm.data_params_internal.to_dict()
    first = learnt.pop("preprocessing")
    learnt.pop("next_index")
    features = [(f.name, str(f.dtype)) for f in dm.data_params.features]
    coreset = service.get_coreset(level=0)
    X = coreset["X"]
    service.fit(**({} if _TARGETS[kind] else {"random_state": 0}))
    rows = whole.drop(columns=[_TARGETS[kind]]) if _TARGETS[kind] else whole
    return {"learnt": (learnt, features), "first": first,
            "coreset": (coreset["ind"], coreset["w"], X.toarray() if hasattr(X, "toarray") else X),
            "predictions": service.predict(rows)}


def _built(kind, max_memory_gb, chunk_size, build, whole):
    """(`_outcome` of `build(service)`, the texts of the warnings it gave)."""
    service = _service(kind, max_memory_gb, chunk_size)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        build(service)
        outcome = _outcome(service, kind, whole)
    return outcome, sorted({str(w.message) for w in caught})


def _assert_same(a, b, parts=("learnt", "first", "coreset", "predictions")):
    for part in parts:
        if part == "coreset":
            for name, x, y in zip(("ind", "w", "X"), a[part], b[part]):
                np.testing.assert_array_equal(x, y, err_msg=f"coreset {name}")
        elif part == "predictions":
            np.testing.assert_array_equal(a[part], b[part], err_msg=part)
        else:
            assert a[part] == b[part], part


def _left_out(said):
    return {w for w in said if "holds values in later rows" in w}


def _assert_warned_alike(said, said_chunks, said_whole):
    """A build from a file warns of a column's values as a build from the
    whole frame does (both judge them over every row, where a list of
    frames is judged by its first; the file's tells besides how many of
    them its first chunk holds), and of a column left out of training as a
    build from the same chunks does (its first data is its first chunk)."""
    left_out = _left_out(said)
    assert left_out == _left_out(said_chunks)
    left_out_names = {w.split("'")[1] for w in left_out}

    def about_columns(texts):
        # What the warning says of which column, up to its details.
        return {w.split(":")[0] for w in texts if w.startswith("Feature ")
                and w.split("'")[1] not in left_out_names}

    assert about_columns(said) == about_columns(said_whole)


@pytest.fixture
def source(tmp_path):
    """`source(kind, frame, write)`: the path a build reads the rows of
    `frame` written by `write` from: a regular file, a FIFO written by a
    thread, or a directory of two files of half the rows each and a file of
    the header alone (last by name); and the path of one file of all the
    rows, for pandas."""
    writers = []

    def make(kind, frame, write):
        whole = tmp_path / "whole.csv"
        whole.write_bytes(write(frame).encode())
        if kind == "file":
            return str(whole), whole
        if kind == "folder":
            folder = tmp_path / "parts"
            folder.mkdir()
            half = len(frame) // 2
            (folder / "a.csv").write_bytes(write(frame.iloc[:half]).encode())
            (folder / "b.csv").write_bytes(write(frame.iloc[half:]).encode())
            (folder / "c.csv").write_bytes(write(frame.iloc[:0]).encode())
            return str(folder), whole
        fifo = tmp_path / f"pipe{len(writers)}.csv"
        os.mkfifo(fifo)
        content = whole.read_bytes()

        def feed():
            with open(fifo, "wb") as f:
                f.write(content)

        writers.append(threading.Thread(target=feed, daemon=True))
        writers[-1].start()
        return str(fifo), whole

    yield make
    for writer in writers:
        writer.join(timeout=10)


@pytest.mark.parametrize("max_memory_gb", [None, 0.05])
@pytest.mark.parametrize("kind", ["file", "fifo", "folder"])
@pytest.mark.parametrize("form", list(FORMS))
def test_a_csv_builds_as_its_rows_read_by_pandas(source, form, kind, max_memory_gb):
    make, write = FORMS[form]
    frame = make()
    path, whole_path = source(kind, frame, write)
    whole = pd.read_csv(whole_path)
    built, said = _built("LG", max_memory_gb, CHUNK,
                         lambda s: s.build_from_file(path, verbose=0), whole)
    # Its chunks, as pandas reads them.
    chunks, said_chunks = _built(
        "LG", max_memory_gb, CHUNK,
        lambda s: s.build_from_df([whole.iloc[i:i + CHUNK] for i in range(0, len(whole), CHUNK)],
                                  verbose=0), whole)
    if kind == "folder":
        # A feature's stored type is that of its first data, a directory's
        # first file read alone: integers there, where one file of all the
        # rows holds them as objects beside one past uint64's range. Its
        # kind, its values and all that is built of them are the same.
        for outcome in (built, chunks):
            outcome["learnt"] = outcome["learnt"][0]
    _assert_same(built, chunks)
    # What the whole frame teaches of the columns.
    whole_built, said_whole = _built("LG", max_memory_gb, CHUNK,
                                     lambda s: s.build_from_df(whole, verbose=0), whole)
    if kind == "folder":
        whole_built["learnt"] = whole_built["learnt"][0]
    _assert_same(built, whole_built, ["learnt"])
    _assert_warned_alike(said, said_chunks, said_whole)


@pytest.mark.parametrize("max_memory_gb", [None, 0.05])
@pytest.mark.parametrize("kind", ["LG", "LR", "KM"])
@pytest.mark.parametrize("form", ["leading zeros", "a word late in codes", "empty, then times",
                                  "quoted newlines, commas, quotes", "integers past int64"])
def test_a_csv_of_one_chunk_builds_as_the_whole_frame(tmp_path, form, kind, max_memory_gb):
    # The file is its own first data, as the frame is.
    make, write = FORMS[form]
    path = tmp_path / "a.csv"
    path.write_bytes(write(make()).encode())
    whole = pd.read_csv(path)
    built, said = _built(kind, max_memory_gb, None,
                         lambda s: s.build_from_file(str(path), verbose=0), whole)
    expected, said_whole = _built(kind, max_memory_gb, None,
                                  lambda s: s.build_from_df(whole, verbose=0), whole)
    _assert_same(built, expected)
    assert said == said_whole


_CHILD = """
import pickle, sys, warnings
import pandas as pd
sys.path.insert(0, sys.argv[1])
from test_csv_builds import _built
whole = pd.read_csv(sys.argv[2])
chunk_size = None if sys.argv[3] == "None" else int(sys.argv[3])
out = _built("LG", None, chunk_size, lambda s: s.build_from_file("/dev/stdin", verbose=0), whole)
sys.stdout.buffer.write(pickle.dumps(out))
"""


@pytest.mark.parametrize("form", ["leading zeros", "a word late in codes", "BOM",
                                  "quoted newlines, commas, quotes"])
@pytest.mark.parametrize("chunk_size", [None, CHUNK])
def test_a_csv_piped_to_stdin_builds_as_its_rows_read_by_pandas(tmp_path, form, chunk_size):
    # `cat file | python ...` reading /dev/stdin: a pipe, read once.
    make, write = FORMS[form]
    path = tmp_path / "a.csv"
    path.write_bytes(write(make()).encode())
    whole = pd.read_csv(path)
    done = subprocess.run(
        f"cat {path} | {sys.executable} -c '{_CHILD}' {os.path.dirname(__file__)} {path} "
        f"{chunk_size}", shell=True, capture_output=True, check=True, cwd=tmp_path)
    built, said = pickle.loads(done.stdout)
    chunk = chunk_size or len(whole)
    expected, said_chunks = _built(
        "LG", None, chunk_size,
        lambda s: s.build_from_df([whole.iloc[i:i + chunk] for i in range(0, len(whole), chunk)],
                                  verbose=0), whole)
    _assert_same(built, expected)
    said_whole = _built("LG", None, chunk_size, lambda s: s.build_from_df(whole, verbose=0),
                        whole)[1]
    _assert_warned_alike(said, said_chunks, said_whole)


def _numbers(n):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["x0", "x1", "x2"])
    frame["y"] = (frame.x0 + rng.logistic(size=n) > 0).astype(int)
    return frame


def _memory_build(path, max_memory_gb):
    """(the chunk chunk_size None took and the root coreset, or the refusal)
    of an LG build of `path` under `max_memory_gb`."""
    service = _service("LG", max_memory_gb, None)
    try:
        service.build_from_file(path, verbose=0)
    except ValueError as e:
        return str(e)
    coreset = service.get_coreset(level=0)
    return service._builder.chunk_size, coreset["ind"].tolist(), coreset["w"].tolist()


# 100,000 rows of three numbers: refused at 0.04 GB for what reading the file
# in blocks holds (a FIFO, sized before its copy was made, was counted the
# least reading holds and built), built at 0.05.
@pytest.mark.parametrize("max_memory_gb", [0.04, 0.05])
def test_a_fifo_under_a_memory_limit_builds_as_the_file_of_its_bytes(source, max_memory_gb):
    fifo, whole = source("fifo", _numbers(100_000), _csv)
    from_file = _memory_build(str(whole), max_memory_gb)
    assert _memory_build(fifo, max_memory_gb) == from_file
    assert isinstance(from_file, str) == (max_memory_gb == 0.04), from_file


@pytest.mark.parametrize(("row", "chunk_size"), [(2_500, 1_000), (10, 1_000), (2_999, 700)])
def test_a_word_in_a_later_files_numbers_is_refused_naming_its_row_in_the_file(tmp_path, row,
                                                                                chunk_size):
    # The build read the first file's column as numbers; the partial build's
    # file holds a word. The refusal names the file's row, where the word
    # stands, not its place in the piece of the file read at the time.
    first, later = _table(3_000, seed=1), _table(3_000, seed=2)
    first.insert(2, "d", np.arange(3_000) % 30)
    codes = (np.arange(3_000) % 30).astype(object)
    codes[row] = "AL"
    later.insert(2, "d", codes)
    first.to_csv(tmp_path / "first.csv", index=False)
    later.to_csv(tmp_path / "later.csv", index=False)
    service = _service("LG", None, chunk_size)
    service.build_from_file(str(tmp_path / "first.csv"), verbose=0)
    with pytest.raises(ValueError, match=rf"^Feature 'd' was numeric in the first data and holds "
                       rf"values that are not numbers in the rows read from .*later\.csv, first "
                       rf"in its row {row:,} \(counted from 0 after the header\): Unable to parse "
                       rf"string 'AL'\. To read such values as missing numbers"):
        service.partial_build_from_file(str(tmp_path / "later.csv"), verbose=0)
