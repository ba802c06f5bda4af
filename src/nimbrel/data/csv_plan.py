"""How `read_file` reads a CSV file with pandas' `read_csv`: at once, or in
blocks of whole chunks, and in either case with each column of the one type
pandas gives it when it reads the whole file with `low_memory=False`.

pandas types the columns of each read by the values in that read alone: a
file read in pieces would have a column of codes ("01234") that holds a word
in its first rows stored as text there and as numbers (1234) further on. So
a file read in blocks is read twice: once to learn each column's type over
all its rows (a block at a time, so that the memory follows the block), then
again with the types that differ from block to block given to pandas.
"""

import io
import os
import stat
from pathlib import Path

import numpy as np
import pandas as pd

from nimbrel.data.text_values import TEXT_VALUES_ATTR, TextValues, text_values

# Local CSV files are parsed at once and split into the pieces asked for when
# they hold at most this many pieces (told by their line ends) and are no
# larger than `_WHOLE_FILE_BYTES`. Parsing whole holds the file's frame, the
# parser's buffers and the file's text at once (about three times the file's
# size), so only a file small beside a piece is worth it: the memory a build
# adds then follows the piece, not the file. But a file read in blocks is
# parsed twice (its types first), one parsed at once only once. A larger file
# is read in blocks of whole pieces, of up to that many pieces and about
# `_READ_BLOCK_BYTES` of text: each read of pandas' reader costs a few
# milliseconds, as much as parsing a small piece.
_WHOLE_FILE_PIECES = 16
_WHOLE_FILE_BYTES = 256 * 2 ** 20
_READ_BLOCK_BYTES = 4 * 2 ** 20
# pandas (from 3.1) parses a whole local file of at least this size on several
# threads, typing each column over all its rows, when it reads with
# `low_memory` left on and plain options; where the parts it parses apart type
# a column apart, it reads the file again in parts, whose types it mixes.
_PARALLEL_PARSE_BYTES = 5 * 2 ** 20
# Options under which it does not parse on several threads, or under which a
# mixed column is not told by its values alone.
_SERIAL_PARSE_OPTIONS = ("low_memory", "index_col", "usecols", "parse_dates", "nrows", "comment",
                         "escapechar", "dialect", "skipfooter", "dtype", "converters",
                         "true_values", "false_values", "dtype_backend", "compression")
# The bytes read at a time to count a file's line ends.
_SCAN_BYTES = 2 ** 20
# Endings pandas reads as compressed files.
_COMPRESSED_SUFFIXES = frozenset({".gz", ".bz2", ".zip", ".xz", ".zst", ".tar", ".tgz", ".zstd"})


def is_regular_file(source):
    """Whether `source` names a regular file (links followed): only such a
    file may be looked at before pandas reads it, or read twice. A pipe, a
    FIFO or /dev/stdin gives its bytes once."""
    try:
        return stat.S_ISREG(os.stat(source).st_mode)
    except (OSError, TypeError, ValueError):
        return False


def whole_read_option(reader_kwargs):
    """The option of `reader_kwargs` that pandas' CSV reader takes only for a
    read of the whole file (it refuses it with a `chunksize`), or None."""
    if reader_kwargs.get("engine") == "pyarrow":
        return "engine='pyarrow'"
    if reader_kwargs.get("skipfooter"):
        return "skipfooter"
    return None


def _compressed(reader_kwargs, source):
    return reader_kwargs.get("compression", "infer") not in (None, "infer") or \
        Path(os.fspath(source)).suffix.lower() in _COMPRESSED_SUFFIXES


def _line_ends(source, size, most, max_bytes):
    """(line ends, bytes read) of the start of the file `source` of `size`
    bytes, read until it holds more than `most` line ends, or `max_bytes` are
    read, or the file ends."""
    lines = done = 0
    with open(source, "rb") as f:
        while done < min(size, max_bytes) and lines <= most:
            piece = f.read(min(_SCAN_BYTES, max_bytes - done))
            if not piece:
                break
            lines += piece.count(b"\n")
            done += len(piece)
    return lines, done


def csv_read_plan(reader_f, reader_kwargs, source):
    """How the local file `source` is read with `reader_kwargs`: None when
    `reader_f` is called as asked (another reader than pandas' `read_csv`, or
    a chunk size pandas will refuse), else (rows per piece, rows per read):
    None rows per piece for one frame of the whole file (no `chunksize`),
    None rows per read for the whole file at once."""
    if reader_f is not pd.read_csv:
        return None
    rows = reader_kwargs.get("chunksize")
    if rows is None:
        return None if reader_kwargs.get("iterator") else (None, None)
    if isinstance(rows, bool) or not isinstance(rows, (int, np.integer)) or rows <= 0:
        return None
    rows = int(rows)
    # A pipe gives its rows once: the whole of it is read, so that its
    # columns are typed over all its rows.
    if whole_read_option(reader_kwargs) is not None or not is_regular_file(source):
        return rows, None
    nrows = reader_kwargs.get("nrows")
    if isinstance(nrows, (int, np.integer)) and not isinstance(nrows, bool) and \
            0 <= nrows <= _WHOLE_FILE_PIECES * rows:
        return rows, None
    # A compressed file may hold many times its size: read a piece at a time.
    if _compressed(reader_kwargs, source):
        return rows, rows
    try:
        size = os.path.getsize(source)
        # The line ends of a file of as many pieces, its header's besides.
        most = _WHOLE_FILE_PIECES * rows + 1
        lines, done = _line_ends(source, size, most, _WHOLE_FILE_BYTES if size <= _WHOLE_FILE_BYTES
                                 else _READ_BLOCK_BYTES)
    except OSError:
        return rows, rows
    if done >= size and lines <= most:
        # A line is at most a row: quoted line ends and blank lines only make
        # a file look longer than it is.
        return rows, None
    piece_bytes = rows * done / max(lines, 1)
    pieces = max(1, min(_WHOLE_FILE_PIECES, int(_READ_BLOCK_BYTES // max(piece_bytes, 1))))
    return rows, pieces * rows


def _open_csv(reader_f, source, kwargs):
    """`reader_f(source, **kwargs)`, each of its reads typed over all the rows
    it reads: pandas' C parser otherwise types a long read in parts of its
    rows and leaves a column of numbers and text mixed. The option is given
    only where the C parser reads (pandas refuses it otherwise, before it
    reads anything) and where the caller gave none."""
    if "low_memory" in kwargs or kwargs.get("engine") not in (None, "c"):
        return reader_f(source, **kwargs)
    try:
        return reader_f(source, low_memory=False, **kwargs)
    except ValueError as e:
        if "low_memory" not in str(e):
            raise
    return reader_f(source, **kwargs)


def _parallel_parse(source, kwargs):
    """Whether pandas may parse the whole file `source` with `kwargs` on
    several threads (where it does not, `low_memory=False` costs nothing)."""
    try:
        pd.get_option("mode.max_threads")
    except (KeyError, pd.errors.OptionError):
        return False  # a pandas that parses on one thread
    if kwargs.get("engine") not in (None, "c") or \
            any(kwargs.get(k) not in (None, False) for k in _SERIAL_PARSE_OPTIONS) or \
            str(kwargs.get("encoding") or "utf-8").lower().replace("_", "-") not in \
            ("utf-8", "utf8", "utf-8-sig") or _compressed(kwargs, source):
        return False
    try:
        return is_regular_file(source) and os.path.getsize(source) >= _PARALLEL_PARSE_BYTES
    except OSError:
        return False


def _mixed(frame):
    """Whether a column of `frame` (read by pandas without options that type
    it) holds values that pandas types apart: parts of the file read apart."""
    for _, column in frame.items():
        dtype = column.dtype
        if dtype == np.dtype(object) and pd.api.types.infer_dtype(column, skipna=True) not in \
                ("string", "boolean", "empty"):
            return True
        # Integers past int64's range in one part and within it in another.
        if dtype == np.dtype(np.float64) and bool((column.to_numpy() >= 2.0 ** 63).any()):
            return True
    return False


def _read_whole(reader_f, source, kwargs):
    """The whole file `source`, each column typed over all its rows."""
    if not _parallel_parse(source, kwargs):
        return _open_csv(reader_f, source, kwargs)
    # On several threads where pandas can, read again typed over all rows
    # where it read parts apart (it warns of that too).
    try:
        frame = reader_f(source, **kwargs)
    except pd.errors.DtypeWarning:
        frame = None  # the warning raised as an error
    if frame is None or _mixed(frame):
        frame = _open_csv(reader_f, source, kwargs)
    return frame


def _pieces(frame, rows):
    for start in range(0, len(frame), rows):
        yield frame.iloc[start:start + rows]


def read_csv_frames(reader_f, source, reader_kwargs, plan, name):
    """The frames of the file `source` (called `name` in errors) read by the
    plan `plan` of `csv_read_plan`."""
    rows, block = plan
    kwargs = {k: v for k, v in reader_kwargs.items() if k not in ("chunksize", "iterator")}
    if block is None:
        frame = _read_whole(reader_f, source, kwargs)
        frame.attrs[TEXT_VALUES_ATTR] = text_values(frame)
        if rows is None:
            yield frame
        elif len(frame):
            yield from _pieces(frame, rows)
        else:
            yield frame  # the columns of a file without rows
        return
    try:
        types = _settled_types(reader_f, source, kwargs, block)
    except _Unsettled as e:
        if _compressed(kwargs, source) or os.path.getsize(source) > _WHOLE_FILE_BYTES:
            raise ValueError(
                f"The column {e.name!r} of {name} reads as {e.kinds} in different parts of "
                "the file, and the file is too large to be parsed at once: give the column's "
                f"type among reader_kwargs, e.g. {{'dtype': {{{e.name!r}: 'str'}}}}") from None
        # Types that pandas gives only over all the rows: parsed at once.
        frame = _read_whole(reader_f, source, kwargs)
        frame.attrs[TEXT_VALUES_ATTR] = text_values(frame)
        yield from _pieces(frame, rows)
        return
    if types.given:
        kwargs["dtype"] = _with_dtypes(kwargs.get("dtype"), types.given)
    with _open_csv(reader_f, source, dict(kwargs, chunksize=block)) as blocks:
        for frame in blocks:
            for pos in types.as_objects:
                frame.isetitem(pos, frame.iloc[:, pos].astype(object))
            types.check(frame, name)
            frame.attrs[TEXT_VALUES_ATTR] = types.text_values
            yield from _pieces(frame, rows)


def _with_dtypes(dtype, given):
    """The reader's `dtype` option with the types `given` (by column) added."""
    if dtype is None:
        return dict(given)
    # Columns the caller typed read alike in every block: none is in `given`.
    merged = dtype.copy()
    merged.update(given)
    return merged


class _Unsettled(Exception):
    """A column whose blocks read as types that no type given to pandas
    turns into the one type of the whole file."""

    def __init__(self, name, kinds):
        super().__init__(name, kinds)
        self.name = name
        self.kinds = " and ".join(sorted(kinds))


def _kind(values):
    """What pandas made of one block of a column: "int", "uint", "float",
    "bool", "text", "empty" (no value), "bool_na" (True and False among gaps)
    or "other"."""
    dtype = values.dtype
    if isinstance(dtype, np.dtype):
        if dtype.kind in "iub":
            return {"i": "int", "u": "uint", "b": "bool"}[dtype.kind]
        if dtype.kind == "f":
            return "empty" if len(values) and bool(pd.isna(values).all()) else "float"
        if dtype.kind == "O":
            return {"boolean": "bool_na", "string": "text", "empty": "empty"}.get(
                pd.api.types.infer_dtype(values, skipna=True), "other")
        return "other"
    if isinstance(dtype, pd.StringDtype) and dtype.na_value is not pd.NA:
        return "text"
    return "other"


def _text_dtype():
    """The type pandas' CSV reader gives a column of text."""
    return pd.read_csv(io.StringIO("t\nx"))["t"].dtype


class _Types:
    """The type of each column (and index level) of a file over all its rows,
    and how a block is brought to it: `given` types to read columns as (by
    label), `as_objects` positions of columns turned into objects (True and
    False among gaps, which pandas gives as objects only where one read
    holds both)."""

    def __init__(self):
        self.given = {}
        self.as_objects = []
        self.columns = []   # (label, type) of each column
        self.levels = []    # (label, type) of each index level
        # The distinct values and words of the text columns over every row
        # (see `TextValues`).
        self.text_values = {}

    def check(self, frame, name):
        """Refuse a block read with a type other than the file's: it would
        hand on values of another type (the file changed between the reads)."""
        for (label, want), got in zip(self.columns + self.levels,
                                      list(frame.dtypes) + _level_dtypes(frame.index)):
            if got != want:
                raise ValueError(f"The column {label!r} of {name} read as {got} in rows "
                                 f"where the file read before as {want}: was the file changed "
                                 "while it was read?")


def _level_dtypes(index):
    # pandas gives an index column of consecutive integers as a range.
    return [index.get_level_values(i).dtype for i in range(index.nlevels)]


def _level_values(index):
    return [index.get_level_values(i) for i in range(index.nlevels)]


def _settled_types(reader_f, source, kwargs, block):
    """The `_Types` of the file `source`, from one read of it in blocks of
    `block` rows with the reading options `kwargs`. Raises `_Unsettled` for a
    column that no given type brings to its type over the whole file."""
    columns = levels = None
    seen = []  # per column, then per index level: {kind: {dtype, ...}}
    counted = TextValues()
    with _open_csv(reader_f, source, dict(kwargs, chunksize=block)) as blocks:
        for frame in blocks:
            counted.add(frame)
            values = [frame.iloc[:, pos] for pos in range(frame.shape[1])]
            values += _level_values(frame.index)
            if columns is None:
                columns = list(frame.columns)
                levels = [v.name for v in values[len(columns):]]
                seen = [{} for _ in values]
            for kinds, v in zip(seen, values):
                kinds.setdefault(_kind(v), set()).add(v.dtype)
    types = _Types()
    types.text_values = counted.result()
    if columns is None:
        return types  # no rows
    flags = kwargs.get("true_values") is not None or kwargs.get("false_values") is not None
    # Types are given by column name, beside those the caller gave by name;
    # a converter's column takes none.
    can_give = isinstance(kwargs.get("dtype"), (dict, type(None))) and \
        len(set(map(repr, columns + levels))) == len(columns) + len(levels)
    converted = kwargs.get("converters") or {}
    for pos, (label, kinds) in enumerate(zip(columns + levels, seen)):
        is_level = pos >= len(columns)
        dtypes = set().union(*kinds.values())
        if len(dtypes) == 1 and (len(kinds) == 1 or set(kinds) <= {"float", "empty"}):
            # One type in every block (a column of numbers may have blocks of
            # gaps alone).
            want = next(iter(dtypes))
        else:
            given, want = _settle(kinds, flags)
            if want is None or label in converted or pos in converted or \
                    (not given and is_level) or \
                    (given and (label is None or not can_give)):
                raise _Unsettled(label, {str(d) for d in dtypes})
            if given:
                types.given[label] = want
            else:
                types.as_objects.append(pos)
        (types.levels if is_level else types.columns).append((label, want))
    return types


def _settle(kinds, flags):
    """(whether the type is given to the reader, the type) of a column whose
    blocks read as `kinds` ({kind: {dtype, ...}}); the type is None when no
    given type brings it to the one pandas gives it over the whole file.
    `flags`: the reader was given its own words for True and False."""
    found = set(kinds)
    if "other" in found:
        return False, None
    if "text" in found:
        # A block that pandas could not read as numbers or flags holds a
        # value that the whole column cannot be read as either: all of it is
        # text, as written.
        text = kinds["text"]
        return True, (next(iter(text)) if len(text) == 1 else None)
    if found <= {"int", "uint", "float", "empty"}:
        if found & {"float", "empty"}:
            # A gap or a fraction somewhere: no integer type holds the column.
            return True, np.dtype(np.float64)
        # Integers past int64's range: unsigned, or text where one is negative.
        return False, None
    if found <= {"bool", "bool_na", "empty"}:
        return False, np.dtype(object)
    if flags:
        # Numbers that may be flags too: only the whole column tells.
        return False, None
    # Flags and numbers: pandas reads the column as neither.
    return True, _text_dtype()
