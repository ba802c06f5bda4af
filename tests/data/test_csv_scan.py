"""The type pass of a CSV file read in blocks, told from the blocks' bytes
(`nimbrel.data.csv_scan`) where they tell a column's type, parsed by pandas
where they do not: it must read every file as the pass that parses every
block with pandas reads it."""

import io
import itertools
import threading
import time

import numpy as np
import pandas as pd
import pytest

from nimbrel.data import csv_plan, csv_scan
from nimbrel.data.manager import DataManagerMemory

_CLAIMS = {csv_scan.INT: np.dtype(np.int64), csv_scan.UINT: np.dtype(np.uint64),
           csv_scan.FLOAT: np.dtype(np.float64), csv_scan.EMPTY: np.dtype(np.float64),
           csv_scan.TEXT: pd.read_csv(io.StringIO("t\nx"))["t"].dtype}
_NAMES = {"int": csv_scan.INT, "uint": csv_scan.UINT, "float": csv_scan.FLOAT,
          "empty": csv_scan.EMPTY, "text": csv_scan.TEXT, None: csv_scan.UNSURE}

I64_MAX, I64_MIN, U64_MAX = 2 ** 63 - 1, -2 ** 63, 2 ** 64 - 1


# ---------------------------------------------------------------------------
# The scanner: what it claims of a column is what pandas reads it as
# ---------------------------------------------------------------------------

# (values of a column, what the scanner claims: None where only pandas tells)
_VALUES = {
    "ints": (["0", "7", "-12", "+2", "007", "-0"], "int"),
    "int64 ends": ([str(I64_MAX), str(I64_MIN), "0"], "int"),
    "past int64's top": ([str(I64_MAX + 1), "1"], "uint"),
    "uint64's top": ([str(U64_MAX), "0"], "uint"),
    "past uint64's top": ([str(U64_MAX + 1), "1"], None),
    "below int64's bottom": ([str(I64_MIN - 1), "1"], None),
    "past int64 with a negative": ([str(I64_MAX + 1), "-1"], None),
    "past int64 with a minus zero": ([str(I64_MAX + 1), "-0"], None),
    "past int64 with a plus sign": ([str(I64_MAX + 1), "+1"], None),
    "past int64 with a gap": ([str(I64_MAX + 1), ""], None),
    "past int64 with a fraction": ([str(I64_MAX + 1), "1.5"], None),
    "20 digits with leading zeros": (["000000000000000000001", "2"], "int"),
    "24 digits": (["123456789012345678901234"], None),
    "floats in every form": (["1.", ".5", "1e5", "1E-3", "+2.5", "-.5", "1.5e+05", "2"], "float"),
    "ints and a gap": (["1", "", "3"], "float"),
    "every default gap word": (list(csv_scan.NA_WORDS), "empty"),
    "gap words among floats": ([*csv_scan.NA_WORDS, "1.5"], "float"),
    "gap words among ints": ([*csv_scan.NA_WORDS, "-4"], "float"),
    "a blank column": (["", ""], "empty"),
    "large exponents": (["9.5e299", "1e-300"], "float"),
    "exponents past float64": (["1e400", "1"], None),
    "tiny exponents": (["1e-400", "1"], None),
    "long exponents": (["1e0005"], None),
    "an exponent without digits": (["1e", "2"], None),
    "a sign alone": (["-", "2"], None),
    "a point alone": ([".", "2"], None),
    "infinities": (["inf", "-inf", "1"], None),
    "Infinity": (["Infinity", "1"], None),
    "flags": (["True", "False"], None),
    "flags with a gap": (["True", ""], None),
    "words": (["x", "1"], "text"),
    "a word late": (["1", "2", "3", "x"], "text"),
    "words of every start a word has": ([c + "9" for c in csv_scan.WORD_STARTS], "text"),
    "a word among flags and gaps": (["True", "", "NA", "g", "false"], "text"),
    "a word among long numbers": ([str(U64_MAX + 1), "1e400", "Zone"], "text"),
    # Values that start as infinities, gap words, flags or exponents do.
    "words that start as pandas' own words": (["info", "Nil", "nothing", "Tr", "fa", "e5"],
                                              None),
    "leading space": ([" 1", "2"], None),
    "trailing space": (["1 ", "2"], None),
    "a space in a gap word": ([" NA", "2"], None),
    "a lower-case gap word pandas does not know": (["na", "2"], None),
    "non-ASCII": (["1", "é"], None),
    "hex": (["0x10", "1"], None),
    "a thousands separator": (["1_000", "1"], None),
    "a decimal comma": (["1,5"], None),
}


def _scan(data, sep, columns):
    """(lines, kinds of the columns) of the lines `data`, or None where the
    scan leaves them to pandas (lines that are not rows, or a line that is
    not a plain row)."""
    scanned = csv_scan.scan_lines(np.frombuffer(data, dtype=np.uint8), sep, columns)
    if scanned is None:
        return None
    ends, flags, faults = scanned
    assert ends.tolist() == [i + 1 for i, c in enumerate(data) if c == ord("\n")] + \
        ([len(data)] if data and not data.endswith(b"\n") else [])
    if faults.any():
        return None
    return len(ends), csv_scan.kinds_of(np.bitwise_or.reduce(flags, axis=0))


def _block(values, sep=","):
    """A block of lines of two fields, the values and a 1 (no line is blank)."""
    return np.frombuffer("".join(f"{v}{sep}1\n" for v in values).encode("utf-8"),
                         dtype=np.uint8)


@pytest.mark.parametrize("name", list(_VALUES))
def test_the_scanner_claims_a_type_only_where_pandas_reads_the_column_as_it(name):
    values, claim = _VALUES[name]
    sep = ";" if name == "a decimal comma" else ","
    lines, kinds = _scan(_block(values, sep).tobytes(), sep, 2)
    assert lines == len(values)
    frame = pd.read_csv(io.BytesIO(b"x" + sep.encode() + b"y\n" + _block(values, sep).tobytes()),
                        sep=sep, low_memory=False)
    assert kinds[1] == csv_scan.INT
    assert kinds[0] == _NAMES[claim], f"pandas reads {values} as {frame['x'].dtype}"
    if claim is not None:
        assert frame["x"].dtype == _CLAIMS[kinds[0]]
        assert (claim == "text") == (pd.api.types.infer_dtype(frame["x"], skipna=True) ==
                                     "string")
        assert (claim == "empty") == bool(frame["x"].isna().all())


@pytest.mark.parametrize(("data", "lines"), [
    (b"1,2\n3,4", 2),               # a last line without its line end
    (b"1,2\r\n3,4\r\n", 2),         # CRLF
    (b"1,2,\n3,4,\n", 2),           # an empty last field
])
def test_the_scanner_counts_the_lines_of_a_block(data, lines):
    columns = 3 if data.endswith(b",\n") else 2
    got = _scan(data, ",", columns)
    assert got[0] == lines
    assert got[1].tolist() == [csv_scan.INT] * 2 + [csv_scan.EMPTY] * (columns - 2)


@pytest.mark.parametrize("size", [0, 1, 63, 64, 65, 4_095, 64 * 63 + 7, 64 * 200])
def test_line_ends_are_counted_as_bytes_count_counts_them(size):
    # Counted 64 bytes at a time, in counts that are summed before a byte of
    # them fills: every length, line ends dense and none.
    rng = np.random.default_rng(size)
    for data in (rng.choice(np.frombuffer(b"\n\r,1a", dtype=np.uint8), size),
                 np.full(size, ord("\n"), np.uint8), np.full(size, ord("x"), np.uint8)):
        assert csv_scan.line_ends(data) == data.tobytes().count(b"\n")
        assert csv_scan.line_ends(data[1:]) == data[1:].tobytes().count(b"\n")


@pytest.mark.parametrize(("data", "columns", "kinds"), [
    (b"1,2\n3,", 2, ["int", "float"]),        # a gap after the last separator
    (b"1,2,\n3,4,", 3, ["int", "int", "empty"]),
    (b"1,2\n,", 2, ["float", "float"]),       # a last line of gaps alone
    (b",", 2, ["empty", "empty"]),
    (b"1,2\r\n3,", 2, ["int", "float"]),
])
def test_a_last_line_without_its_end_is_scanned_when_its_last_value_is_a_gap(data, columns,
                                                                             kinds):
    # Its line is counted, and scanned as pandas reads it: a gap.
    lines, got = _scan(data, ",", columns)
    assert (lines, got.tolist()) == (data.count(b"\n") + 1, [_NAMES[k] for k in kinds])
    frame = pd.read_csv(io.BytesIO(b",".join(b"c%d" % i for i in range(columns)) + b"\n" + data),
                        low_memory=False)
    assert [frame[c].dtype for c in frame] == [_CLAIMS[_NAMES[k]] for k in kinds]


@pytest.mark.parametrize("data", [
    b"1,2\n\n3,4\n",        # a blank line, which pandas skips
    b"1,2\r\n\r\n3,4\r\n",  # a blank line ended by CRLF
    b"1,2\n3\n",            # a short row
    b"1,2,3\n4,5\n",        # a long row
    b"1,2\r3,4\n",          # a carriage return that ends a line to pandas
    b"1,2\r",
    b'1,"2"\n',              # a quote, which may hold a line end
])
def test_the_scanner_leaves_blocks_of_other_lines_to_pandas(data):
    assert _scan(data, ",", 2) is None


def test_a_blank_line_of_a_single_column_is_left_to_pandas():
    assert _scan(b"1\n\n2\n", ",", 1) is None
    assert _scan(b"1\nNA\n2\n", ",", 1)[1].tolist() == [csv_scan.FLOAT]


def test_values_that_run_across_the_bytes_scanned_at_once_are_told_whole():
    # The scan looks at 64 bytes at a time: values of every length, cut at
    # every place, read as the same line would read alone.
    values = [(v, k) for width in (1, 5, 17, 63, 64, 65, 130) for v, k in (
        ("7" * min(width, 18), csv_scan.INT),
        ("-" + "3" * min(width, 16) + ".5", csv_scan.FLOAT),
        # Decimals of any length with a point, as many as a float64 is
        # written with and more; past 300 integer digits left to pandas.
        ("-0." + "3" * width, csv_scan.FLOAT),
        ("3" * (width + 180) + ".5", csv_scan.UNSURE if width + 180 > 300 else csv_scan.FLOAT),
        ("1" * width, csv_scan.UNSURE if width > 19 else csv_scan.INT),
        ("x" * width, csv_scan.TEXT), ("i" * width, csv_scan.UNSURE))]
    for (value, kind), shift in itertools.product(values, range(65)):
        pad = "0." + "5" * shift
        data = f"{pad},{value}\n{pad},{value}".encode()
        assert _scan(data, ",", 2)[1].tolist() == [csv_scan.FLOAT, kind], (shift, value)


# Lines of three fields for `test_many_lines_scan_as_each_line_alone`: plain
# rows of numbers (the common case), and rows of every other kind among them.
_PLAIN_ROWS = ["0.941715,-1.39658,1", "-0.07212,0.179196,0", "12,-3,+7", "1.,.5,-0",
               "g12,C000123,-0.5", "-1.3210320915302317,Zone,x"]
_OTHER_ROWS = [
    "123456789012345678901,2,3",        # an integer past uint64: exact
    "9223372036854775808,1.5,2",        # past int64
    "1234567890123456789.5,1,2",        # a long decimal
    "-123456789012345678,1,2",          # 19 bytes: int64, exact
    "1e5,NA,x",                         # an exponent, a gap word, a word
    ",,",                               # gaps
    "1,2",                              # a short row
    "1,2,3,4",                          # a long row
    "",                                 # a blank line
    "1,2," + "5" * 150,                 # a long field across 64 bytes
    "+-1,1.2.3,- 1",                    # signs and points out of place
    "info,Nil,a" + "b" * 40,            # words as pandas' own begin; a long word
]


def _alone(line, columns):
    """(end, flags, fault) of one line as the scanner reads it alone."""
    if len(line) + 1 < columns:
        return len(line), None, True  # fewer separators than fields
    ends, flags, faults = csv_scan.scan_lines(np.frombuffer(line, dtype=np.uint8), ",", columns)
    assert len(ends) == 1
    return int(ends[0]), flags[0], bool(faults[0])


@pytest.mark.parametrize("end", ["\n", "\r\n"])
@pytest.mark.parametrize("seed", range(4))
def test_many_lines_scan_as_each_line_alone(seed, end):
    # The scan tells many lines at once (a faster way where each of the 64
    # bytes at hand holds plain rows only): every line reads as it reads
    # alone, wherever the 64 bytes start and whichever lines are about it.
    rng = np.random.default_rng(seed)
    rows = [_PLAIN_ROWS[i % len(_PLAIN_ROWS)] if rng.random() < 0.9 else
            _OTHER_ROWS[i % len(_OTHER_ROWS)] for i in rng.integers(0, 1000, 300)]
    lines = [(row + end).encode() for row in rows]
    if seed % 2:
        lines[-1] = rows[-1].encode() or b"0,0,0"  # no last line end
    ends, flags, faults = csv_scan.scan_lines(np.frombuffer(b"".join(lines), dtype=np.uint8),
                                              ",", 3)
    assert len(ends) == len(lines)
    offset = 0
    for i, line in enumerate(lines):
        want_end, want_flags, want_fault = _alone(line, 3)
        assert ends[i] == offset + want_end, i
        assert faults[i] == want_fault, (i, line)
        if not want_fault:
            assert flags[i].tolist() == want_flags.tolist(), (i, line)
        offset += len(line)


# ---------------------------------------------------------------------------
# The type pass and the read: as with every block parsed by pandas
# ---------------------------------------------------------------------------

R = 24  # rows of each file


def _file(columns, header=None, sep=",", end="\n"):
    """The bytes of a file of the `columns` ({name: R values}), as written."""
    names = list(columns) if header is None else header
    rows = zip(*columns.values())
    return (sep.join(names) + end + "".join(sep.join(row) + end for row in rows)).encode()


def _numbers(seed=0):
    rng = np.random.default_rng(seed)
    return {"x": [f"{v:.4f}" for v in rng.normal(size=R)],
            "n": [str(v) for v in rng.integers(-1000, 1000, R)],
            "y": [str(v) for v in rng.integers(0, 2, R)]}


def _with(**columns):
    return _file({**_numbers(), **columns})


def _at(values, at, default):
    out = [default] * R
    for pos, value in zip(at, values):
        out[pos] = value
    return out


_GAPS = [csv_scan.NA_WORDS[i % len(csv_scan.NA_WORDS)] for i in range(R)]

FILES = {
    "numbers": (_with(), {}),
    "negative ints": (_with(z=[str(-i) for i in range(R)]), {}),
    "int64 ends": (_with(z=_at([str(I64_MAX), str(I64_MIN)], [3, 20], "5")), {}),
    "past int64 late": (_with(z=_at([str(I64_MAX + 1)], [R - 1], "5")), {}),
    "below int64 late": (_with(z=_at([str(I64_MIN - 1)], [R - 1], "5")), {}),
    "uint64's top early": (_with(z=_at([str(U64_MAX)], [0], "5")), {}),
    "past uint64 late": (_with(z=_at([str(U64_MAX + 1)], [R - 2], "5")), {}),
    "a negative among ids past int64": (_with(z=_at([str(I64_MAX + 9), "-1"], [2, R - 1], "5")),
                                        {}),
    "20+ digit ints": (_with(z=_at(["000000000000000000000012", "123456789012345678901"],
                                   [5, 17], "1")), {}),
    "floats in every form": (_with(z=_at(["1.", ".5", "1e5", "1E-3", "+2", "-.5"],
                                         [0, 4, 9, 13, 18, 22], "3")), {}),
    "every default gap word": (_with(z=[g if i % 2 else str(i) for i, g in enumerate(_GAPS)],
                                     w=[g if i % 3 else "2.5" for i, g in enumerate(_GAPS)]), {}),
    "empty columns": (_with(e=[""] * R, na=["NA"] * R), {}),
    "gaps then numbers": (_with(z=_at(["1", "2", "3"], [R - 3, R - 2, R - 1], "")), {}),
    "gaps then text": (_with(z=_at(["kept"], [R - 1], "")), {}),
    "text late": (_with(z=_at(["unknown"], [R - 1], "01234")), {}),
    "text early": (_with(z=_at(["unknown"], [0], "01234")), {}),
    "bools": (_with(b=["True" if i % 2 else "False" for i in range(R)],
                    c=_at(["True", "False"], [1, R - 1], "")), {}),
    "bools then numbers": (_with(b=_at(["1"], [R - 1], "True")), {}),
    "infinities": (_with(z=_at(["inf", "-inf"], [4, R - 1], "1.5")), {}),
    "spaces": (_with(z=_at([" 1", "2 "], [2, R - 1], "3")), {}),
    "CRLF": (_file(_numbers(1), end="\r\n"), {}),
    "BOM": (b"\xef\xbb\xbf" + _with(), {}),
    "no last line end": (_with().rstrip(b"\n"), {}),
    "no last line end after a gap": (_with(z=_at([""], [R - 1], "4")).rstrip(b"\n"), {}),
    "short rows": (_with().replace(b"\n", b",\n", 1).replace(b"\n", b"\n,\n", 3)
                   .replace(b",\n,\n", b",\n"), {}),
    "duplicate names": (_file(_numbers(2), header=["x", "x", "y"]), {}),
    "duplicate names and text": (_file({**_numbers(2), "z": _at(["w"], [R - 1], "1")},
                                       header=["x", "x", "y", "x"]), {}),
    "a header shorter than its rows": (_file(_numbers(3), header=["x", "y"]), {}),
    "a last field without a name": (_with().replace(b"\n", b",\n"), {}),
    "blank lines": (_with().replace(b"\n", b"\n\n", 5), {}),
    "non-ASCII": (_with(z=_at(["Zürich"], [R - 1], "7")), {}),
    "semicolons": (_file({**_numbers(4), "d": _at(["1,5"], [3], "2")}, sep=";"), {"sep": ";"}),
    "tabs": (_file(_numbers(5), sep="\t"), {"sep": "\t"}),
    "the caller types a column": (_with(z=[f"{i:05d}" for i in range(R)]),
                                  {"dtype": {"z": "str", "n": "float64"}}),
    "the caller types by position": (_with(), {"dtype": {1: "str"}}),
    "the caller types duplicate names": (_file(_numbers(2), header=["x", "x", "y"]),
                                         {"dtype": {"x": "str"}}),
    "latin-1": (_with(z=_at(["Malmö"], [3], "7")).decode().encode("latin-1"),
                {"encoding": "latin-1"}),
    "a gap word of the caller's": (_with(z=_at(["-"], [3], "7")), {"na_values": ["-"]}),
    "long values": (_with(z=_at(["9" * 200 + ".5", "1" * 25], [3, 20], "-7"),
                          w=[str(10 ** (i % 21)) for i in range(R)]), {}),
}
# Files whose blocks are not one row a line (blank lines, which pandas skips):
# read by the serial pass, as before.
_NOT_CUT = {"blank lines"}


def _one_row(name):
    content, kwargs = FILES[name]
    header, first = content.split(b"\n")[:2]
    return header + b"\n" + first + b"\n", kwargs


FILES["one row"] = _one_row("numbers")
FILES["one row of text"] = _one_row("text early")


def _pass(monkeypatch, path, kwargs, block, threads, scanning, count=True):
    """(the _Seen, _Types or _Unsettled) of the type pass: scanning blocks on
    `threads` threads (counting their text or not), or parsing every block in
    turn, as before."""
    monkeypatch.setattr(csv_plan, "_pass_threads", lambda: threads)
    if scanning:
        seen = csv_plan._threaded_pass(pd.read_csv, path, kwargs, block, count)
    else:
        seen = csv_plan._serial_pass(pd.read_csv, path, kwargs, block)
    try:
        types = csv_plan._types_of(seen, kwargs) if seen is not None else None
    except csv_plan._Unsettled as e:
        types = ("unsettled", e.name, e.kinds)
    return seen, types


def _described(types):
    if types is None or isinstance(types, tuple):
        return types
    return (types.columns, types.levels, types.given, types.as_objects, types.text_values)


def _frames(monkeypatch, tmp_path, path, kwargs, block, scanning):
    """The frames a build reads from the file in blocks of `block` rows (one
    chunk each), or the error it meets."""
    monkeypatch.setattr(csv_plan, "_WHOLE_FILE_PIECES", 0)
    if not scanning:
        monkeypatch.setattr(csv_plan, "_pass_threads", lambda: 1)
        monkeypatch.setattr(csv_plan, "_scans", lambda kwargs: False)
    m = DataManagerMemory(working_directory=tmp_path / "work")
    try:
        frames = list(m.read_file(path, reader_kwargs=dict(kwargs, chunksize=block)))
    except ValueError as e:
        return str(e)
    return [(f, f.attrs.get(csv_plan.TEXT_VALUES_ATTR)) for f in frames]


@pytest.mark.parametrize("block", [1, 5, R - 1, R])
@pytest.mark.parametrize("name", list(FILES))
def test_the_scanned_type_pass_reads_every_file_as_the_parsed_pass(tmp_path, monkeypatch, name,
                                                                   block):
    content, kwargs = FILES[name]
    path = tmp_path / "a.csv"
    path.write_bytes(content)
    scans = []
    real = csv_scan.scan_lines
    monkeypatch.setattr(csv_scan, "scan_lines", lambda *a: scans.append(1) or real(*a))
    _, parsed = _pass(monkeypatch, str(path), kwargs, block, 1, scanning=False)
    for threads in (1, 3):
        scans.clear()
        seen, scanned = _pass(monkeypatch, str(path), kwargs, block, threads, scanning=True)
        # Options other than plain ones parse every block, on several
        # threads only (as before); on one CPU the serial pass does.
        plain = "na_values" not in kwargs
        if name in _NOT_CUT or (threads == 1 and not plain):
            assert seen is None
            continue
        assert seen is not None
        assert bool(scans) == plain
        assert _described(scanned) == _described(parsed)
        # For the types alone, a column of words is not parsed: the same
        # types, the same columns holding values.
        _, typed = _pass(monkeypatch, str(path), kwargs, block, threads, True, count=False)
        assert _described(typed)[:4] == _described(parsed)[:4]
        if not isinstance(parsed, tuple):
            assert csv_plan._holding_values(typed) == csv_plan._holding_values(parsed)
    if block == 1:
        return  # the rows read as their types say: one block size more is time, no more
    with monkeypatch.context() as m:
        expected = _frames(m, tmp_path, str(path), kwargs, block, scanning=False)
    got = _frames(monkeypatch, tmp_path, str(path), kwargs, block, scanning=True)
    if isinstance(expected, str):
        assert got == expected
        return
    assert len(got) == len(expected)
    for (frame, text), (want, want_text) in zip(got, expected):
        pd.testing.assert_frame_equal(frame, want)
        assert text == want_text


@pytest.mark.parametrize("piece", [1, 7, 64, 300])
@pytest.mark.parametrize("name", ["numbers", "text late", "CRLF", "no last line end",
                                  "no last line end after a gap", "short rows", "blank lines",
                                  "every default gap word", "long values", "one row", "semicolons"])
def test_the_scanned_pass_reads_a_file_in_pieces_of_any_size(tmp_path, monkeypatch, name, piece):
    # Each thread reads its pieces at their offsets, from the line that
    # starts in them: lines across a piece's end, lines longer than a piece
    # and pieces within one line read as the file read in one piece.
    content, kwargs = FILES[name]
    path = tmp_path / "a.csv"
    path.write_bytes(content)
    _, parsed = _pass(monkeypatch, str(path), kwargs, 5, 1, scanning=False)
    monkeypatch.setattr(csv_plan, "_SCAN_PIECE_BYTES", piece)
    monkeypatch.setattr(csv_plan, "_SCAN_PIECE_MARGIN", 3)  # lines read on past it
    for threads in (1, 3):
        seen, scanned = _pass(monkeypatch, str(path), kwargs, 5, threads, scanning=True)
        assert (seen is None) == (name in _NOT_CUT)
        if seen is not None:
            assert _described(scanned) == _described(parsed)


def test_a_file_of_numbers_is_typed_without_a_parse_of_its_blocks(tmp_path, monkeypatch):
    # The pass reads the file's bytes once, on threads where the process may
    # use several CPUs and on one: pandas parses its header alone.
    content, kwargs = FILES["every default gap word"]
    path = tmp_path / "a.csv"
    path.write_bytes(content)
    parsed, threads = [], []

    def spy(source, **kwargs):
        if isinstance(source, (io.BytesIO, io.BufferedIOBase)):
            source = io.BytesIO(source.read())  # the header, or a block's lines
            parsed.append(source.getvalue().count(b"\n"))
        return pd.read_csv(source, **kwargs)

    real = csv_scan.scan_lines
    monkeypatch.setattr(csv_scan, "scan_lines",
                        lambda *a: threads.append(threading.current_thread().name) or real(*a))
    for cpus in (1, 4):
        monkeypatch.setattr(csv_plan, "_pass_threads", lambda cpus=cpus: cpus)
        parsed.clear()
        threads.clear()
        seen = csv_plan._threaded_pass(spy, str(path), kwargs, 7)
        assert seen is not None and parsed == [1]
        assert threads and all(t.startswith("nimbrel-csv-types") for t in threads)
        assert [set(k) for k in seen.kinds] == [{"float"}, {"int"}, {"int"}, {"float"},
                                                {"float"}, {"int"}]
    # A word in the last block: that block is parsed, its column alone.
    content, kwargs = FILES["text late"]
    path.write_bytes(content)
    parsed.clear()
    seen = csv_plan._threaded_pass(spy, str(path), kwargs, 7)
    assert seen is not None and parsed == [1, 1 + R % 7]
    assert [set(k) for k in seen.kinds] == [{"float"}, {"int"}, {"int"}, {"int", "text"}, {"int"}]
    assert seen.text.result()["z"].words == ["unknown"]


def test_the_scanned_pass_holds_a_bounded_text_whatever_the_file(tmp_path, monkeypatch):
    # Blocks of text (each parsed by pandas) on 4 threads: the pieces read at
    # once and the blocks parsed at once hold at most `_PASS_BYTES_IN_HAND`
    # of text (a block at least), as the parsed pass does, however long the
    # file; the file reads as the serial pass reads it.
    rows = 2_000
    content = ("n,z\n" + "".join(f"{i},w{i % 37}\n" for i in range(rows))).encode()
    path = tmp_path / "a.csv"
    path.write_bytes(content)
    monkeypatch.setattr(csv_plan, "_PASS_BYTES_IN_HAND", 2_000)
    lock, running, most, pieces = threading.Lock(), [0], [0], []
    parse, scan = csv_plan._parse_scanned, csv_plan._scan_piece

    def parsed(reader_f, fd, header, start, end, *args):
        with lock:
            running[0] += end - start
            most[0] = max(most[0], running[0])
        time.sleep(0.002)  # the parses overlap where they may
        try:
            return parse(reader_f, fd, header, start, end, *args)
        finally:
            with lock:
                running[0] -= end - start

    def scanned(fd, first, lo, hi, *args):
        pieces.append(hi - lo)
        return scan(fd, first, lo, hi, *args)

    monkeypatch.setattr(csv_plan, "_parse_scanned", parsed)
    monkeypatch.setattr(csv_plan, "_scan_piece", scanned)
    block = 100
    _, expected = _pass(monkeypatch, str(path), {}, block, 1, scanning=False)
    seen, types = _pass(monkeypatch, str(path), {}, block, 4, scanning=True)
    assert seen is not None and _described(types) == _described(expected)
    block_bytes = max(len(b"".join(content.splitlines(keepends=True)[1 + i:1 + i + block]))
                      for i in range(0, rows, block))
    assert 0 < most[0] <= max(2_000, block_bytes)
    assert max(pieces) <= 2_000 // (2 * 4)
