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

import collections
import copy
import functools
import importlib
import io
import os
import stat
import sys
import threading
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pandas as pd
from pandas.io.common import get_handle

try:
    # The threads pandas parses a whole file on (pandas 3.1 and later).
    from pandas.io.parsers.readers import _default_n_workers
except ImportError:
    _default_n_workers = None

from nimbrel.data import csv_scan
from nimbrel.data.read_ahead import read_ahead
from nimbrel.data.text_values import TEXT_VALUES_ATTR, TextValues, block_text_values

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
WHOLE_FILE_BYTES = _WHOLE_FILE_BYTES = 256 * 2 ** 20
READ_BLOCK_BYTES = _READ_BLOCK_BYTES = 4 * 2 ** 20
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
# The reading options under which each line of a file without quotes is one
# row (besides blank lines, which pandas skips: a block that parses to fewer
# rows than lines is noticed), so that the type pass may cut the file into its
# blocks of rows at line ends and parse the blocks apart, on several threads.
_THREADED_PASS_OPTIONS = frozenset({"sep", "delimiter", "dtype", "encoding", "na_values",
                                    "keep_default_na", "na_filter", "true_values",
                                    "false_values", "decimal", "thousands"})
# The reading options under which the type pass tells the kind of a column in
# a block from its bytes where it can (`csv_scan`), and parses with pandas only
# the columns it cannot tell: each value a gap, a number or a word by pandas'
# own defaults. Under other options (gap words, flags, a decimal sign of the
# caller's, ...) every block is parsed.
_SCAN_OPTIONS = frozenset({"sep", "delimiter", "dtype", "encoding"})
# Separators no number or gap word holds.
_SCAN_SEPARATORS = frozenset(",;\t|:")
# The text of the blocks the threaded type pass holds at once (each parsed
# block holds about three times its text while it is parsed).
_PASS_BYTES_IN_HAND = 3 * _READ_BLOCK_BYTES


def pass_bytes(whole_bytes):
    """The text the type pass of a file holds in hand at once (its pieces
    scanned, and the blocks it parses): `_PASS_BYTES_IN_HAND`; under a
    build's memory limit (`whole_bytes`, the largest file it parses at once,
    given), one block's (`_READ_BLOCK_BYTES`), as the build counts it: the
    pass then parses one block at a time, whatever the CPUs (on eight, a
    50 MB file's pass held 49 MB with three blocks at once, 22 MB on one)."""
    return _PASS_BYTES_IN_HAND if whole_bytes is None else \
        min(_PASS_BYTES_IN_HAND, _READ_BLOCK_BYTES)
# Encodings in which the bytes of a line end and a quote stand for nothing else.
_ASCII_LINE_ENCODINGS = frozenset({"utf-8", "utf8", "utf-8-sig", "ascii", "latin-1", "latin1",
                                   "iso-8859-1", "cp1252"})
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


def planned_read(reader_f, reader_kwargs, source, whole_bytes=None):
    """(the file's identity, `csv_read_plan` of it) of the local file
    `source`, for its read to go by while the file is unchanged
    (`read_plan`) instead of scanning its line ends again."""
    typed = file_identity(source)
    return typed, csv_read_plan(reader_f, reader_kwargs, source, whole_bytes)


def read_plan(reader_f, reader_kwargs, source, planned=None, whole_bytes=None):
    """`csv_read_plan` of `source`: the plan of `planned` (what
    `planned_read` found with options of the same chunks and rows) while the
    file is the one planned, else found anew."""
    if planned is not None:
        try:
            if file_identity(source) == planned[0]:
                return planned[1]
        except (OSError, TypeError, ValueError):
            pass
    return csv_read_plan(reader_f, reader_kwargs, source, whole_bytes)


class FilesAbout(NamedTuple):
    """What `files_about` tells of the files of a read before they are read:
    about how many rows they hold, the bytes of the largest, the bytes of a
    line, the bytes of the two largest, the bytes a row holds while the
    largest is parsed at once (None where its first lines cannot tell), the
    largest file the read parses at once (None until a read sets it), the
    labels of the columns of the first file's first lines and of those of
    them read as text (None where those lines cannot tell)."""
    rows: int
    largest: int
    line: float
    two: int
    parsed: float | None
    whole: int | None = None
    labels: tuple | None = None
    texts: tuple | None = None


def files_about(sources, reader_kwargs):
    """The `FilesAbout` of the local CSV files `sources` read with
    `reader_kwargs`: their bytes over those of a line at the start of the
    first (its first `_SCAN_BYTES`), and what its first lines hold parsed
    (`_parsed_row_bytes`); None where that cannot tell (no file, a file that
    is not a regular one, or is compressed, or parquet). A read of several
    files parses the next while the pieces of the one before are in hand
    (see `read_ahead`): the two largest are what it holds at once."""
    sources = list(sources)
    if not sources or any(Path(os.fspath(f)).suffix == ".parquet" or not is_regular_file(f)
                          or _compressed(reader_kwargs, f) for f in sources):
        return None
    try:
        sizes = [os.path.getsize(f) for f in sources]
        lines, done = _line_ends(sources[0], sizes[0], np.inf, _SCAN_BYTES)
    except OSError:
        return None
    if not done or not lines:
        return None
    two = sorted(sizes)[-2:]
    largest = sources[sizes.index(two[-1])]
    kwargs = {k: v for k, v in reader_kwargs.items() if k not in ("chunksize", "iterator")}
    parallel = _parallel_parse(largest, kwargs)
    threads = _parse_threads() if parallel else 1
    parsed, labels, texts = _parsed_row_bytes(sources[0], kwargs, done / lines,
                                              parallel and threads == 1)
    if parsed and parallel:
        # The parts' own buffers, whatever the rows; on several threads the
        # whole text beside them.
        parsed = max(parsed, (_PARALLEL_LEAST_BYTES + (two[-1] if threads > 1 else 0))
                     * done / lines / two[-1])
    return FilesAbout(int(sum(sizes) * max(0, lines - 1) / done), two[-1], done / lines,
                      sum(two), parsed, None, labels, texts)


# What a file parsed at once holds per row, beside its text (`files_about`):
# pandas' parser keeps, per value, where its text starts and ends, and makes
# each column's array; a text column holds its characters once more. Parsed
# on one thread with `low_memory` off, the whole text too, its values' places
# (`_SERIAL_VALUE_BYTES` a value and a row) and each text value's characters
# and offset (`_TEXT_VALUE_BYTES` more); a file pandas may parse on several
# threads (`_parallel_parse`), where it has one (`_parse_threads`), is parsed
# in parts (`low_memory` on), a part's text at a time, `_PARALLEL_VALUE_BYTES`
# a value, and `_PARALLEL_TEXT_FACTOR` times the characters of a text value.
# Measured, the growth of the resident high-water mark of the read alone,
# pandas 3.1 (bench/bench_estimate_vs_peak.py --parse): on one thread,
# 1,000,000 rows of one, three and ten numbers and a text column of 20 or
# 1,000 values 67 to 392 bytes a row, 0.95 to 1.03 of the rule; 500,000 rows
# of two numbers and text of 12 to 200 characters 0.94 to 0.97; in parts,
# 1,000,000 rows of one and ten numbers 31 and 176 bytes a row, 0.98 and 1.0,
# of text columns 0.87 to 0.99. On two threads pandas maps the whole file and
# parses its parts apart, each into arrays of its own, joined once all are
# parsed: as much as one thread with `low_memory` off holds, 2.2 times the
# parse in parts. So a file parsed on several threads is counted by the
# one-thread rule, and at least its text and the parts' least: 1,000,000
# rows of one and ten numbers held 66 and 364 MiB (1.00 and 1.02 of it),
# files with text columns 76 to 325 MiB (0.97 to 1.23), files of 10 and 19
# MiB 30 and 49 MiB (1.15 and 0.87); counted as parts on one thread, they
# were 0.43 to 0.80 of that.
_SERIAL_VALUE_BYTES = 16
_TEXT_VALUE_BYTES = 8
_PARALLEL_VALUE_BYTES = 15
_PARALLEL_TEXT_FACTOR = 1.25
_PARALLEL_LEAST_BYTES = 24 * 2 ** 20
# The first bytes of a file parsed to tell its columns.
_HEAD_BYTES = 2 ** 18


def _parsed_row_bytes(source, kwargs, line, parallel):
    """(what a row of the file `source` (of `line` bytes a row) holds while
    the file is parsed at once with `kwargs`, in parts on several threads
    (`parallel`) or not, told by the columns of its first lines and the
    characters of its text columns; the labels of those columns; the labels
    of those of them read as text, times parsed not among them), each None
    where those lines cannot be read apart (another layout, options a part
    of the file cannot take)."""
    unknown = None, None, None
    try:
        with open(source, "rb") as f:
            head = f.read(_HEAD_BYTES)
        head = head[:head.rfind(b"\n") + 1]
        if not head:
            return unknown
        frame = pd.read_csv(io.BytesIO(head), **kwargs)
        texts = [c for c in frame.columns if frame[c].dtype.kind not in "biuf"]
        written = pd.read_csv(io.BytesIO(head), **{
            k: v for k, v in kwargs.items()
            if k not in ("dtype", "parse_dates", "date_format", "dayfirst", "converters")},
            dtype=object, keep_default_na=False, na_filter=False)[texts] if texts else None
    except Exception:  # noqa: BLE001 - what the read itself meets, it raises
        return unknown
    if len(frame) == 0:
        return unknown
    labels = tuple(frame.columns)
    as_text = tuple(c for c in texts if frame[c].dtype.kind not in "mM")
    # Counted as Python text (a few thousand values): the text kernels of a
    # string column would load modules of their own, as large as a piece.
    chars = 0.0 if written is None else \
        sum(len(v) for c in texts for v in written[c].tolist()) / len(written)
    values = frame.shape[1]
    if parallel:
        return _PARALLEL_VALUE_BYTES * values + _PARALLEL_TEXT_FACTOR * chars, labels, as_text
    return line + _SERIAL_VALUE_BYTES * (values + 1) + chars + _TEXT_VALUE_BYTES * len(texts), \
        labels, as_text


def _compressed(reader_kwargs, source):
    return reader_kwargs.get("compression", "infer") not in (None, "infer") or \
        Path(os.fspath(source)).suffix.lower() in _COMPRESSED_SUFFIXES


def _line_ends(source, size, most, max_bytes):
    """(line ends, bytes read) of the start of the file `source` of `size`
    bytes, read until it holds more than `most` line ends, or `max_bytes` are
    read, or the file ends."""
    lines = done = 0
    buf = bytearray(_SCAN_BYTES)
    with open(source, "rb", buffering=0) as f:
        while done < min(size, max_bytes) and lines <= most:
            n = f.readinto(memoryview(buf)[:min(_SCAN_BYTES, max_bytes - done)])
            if not n:
                break
            lines += csv_scan.line_ends(np.frombuffer(buf, dtype=np.uint8, count=n))
            done += n
    return lines, done


def csv_read_plan(reader_f, reader_kwargs, source, whole_bytes=None):
    """How the local file `source` is read with `reader_kwargs`: None when
    `reader_f` is called as asked (another reader than pandas' `read_csv`, or
    a chunk size pandas will refuse), else (rows per piece, rows per read):
    None rows per piece for one frame of the whole file (no `chunksize`),
    None rows per read for the whole file at once. `whole_bytes`: the
    largest file parsed at once where it is less than `_WHOLE_FILE_BYTES`
    (a build's memory limit: what parsing a file at once holds follows the
    file, what reading it in blocks holds follows the block)."""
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
        whole = _WHOLE_FILE_BYTES if whole_bytes is None else min(whole_bytes, _WHOLE_FILE_BYTES)
        # The line ends of a file of as many pieces, its header's besides.
        most = _WHOLE_FILE_PIECES * rows + 1
        lines, done = _line_ends(source, size, most, _WHOLE_FILE_BYTES if size <= whole
                                 else _READ_BLOCK_BYTES)
    except OSError:
        return rows, rows
    if done >= size and lines <= most:
        # A line is at most a row: quoted line ends and blank lines only make
        # a file look longer than it is.
        return rows, None
    return rows, block_pieces(rows * done / max(lines, 1)) * rows


def block_pieces(piece_bytes):
    """How many pieces of `piece_bytes` of text a block of a file read in
    blocks holds: as many as make up to `_READ_BLOCK_BYTES` (at most
    `_WHOLE_FILE_PIECES`), one at least."""
    return max(1, min(_WHOLE_FILE_PIECES, int(_READ_BLOCK_BYTES // max(piece_bytes, 1))))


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


def _parse_threads():
    """The threads pandas parses a whole file on where it parses on several
    (its own count: its option mode.max_threads, else the CPUs this process
    may use, at most a few), 1 where it cannot tell."""
    if _default_n_workers is None:
        return 1
    try:
        return max(1, int(_default_n_workers()))
    except (TypeError, ValueError):
        return 1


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


def count_whole(frame, on_counted):
    """Count the text columns of the whole file's `frame` (a CSV file parsed
    at once, a parquet file), for its frames and for `on_counted`: where it
    is given (a read's later files are counted before they are read, see
    `WholeInput`)."""
    if on_counted is None:
        return
    counted = TextValues()
    counted.add(frame)
    values = counted.result()
    frame.attrs[TEXT_VALUES_ATTR] = values
    # Its text columns alone are counted over all its rows: a column the
    # reader gave another type (dates parsed, categories) is counted as the
    # text written, as it is in the other files of the read.
    on_counted(counted, set(values))


def counted_over_all_rows(types):
    """The labels of the columns whose `TextValues` the type pass that found
    `types` counted over every row: those of text in every block (it counts
    a column over its blocks of text)."""
    return {label for pos, (label, dtype) in enumerate(types.columns)
            if label not in types.given and pos not in types.as_objects and
            (dtype == np.dtype(object) or isinstance(dtype, pd.StringDtype))} | types.recounted


def settled_file_types(reader_f, source, reader_kwargs, plan, in_hand=None):
    """What the type pass of the file `source`, read by the plan `plan` of
    `csv_read_plan`, found, for `read_csv_frames` to read the file by later
    (while the file is the one typed) instead of passing over it again:
    None where no type pass reads the file (a file read at once, or one whose
    columns the caller's types give) or where it leaves the file to be read
    at once. Its `TextValues` are at `.counted` of the second item."""
    rows, block = plan
    if block is None:
        return None
    kwargs = {k: v for k, v in reader_kwargs.items() if k not in ("chunksize", "iterator")}
    typed = file_identity(source)
    try:
        types = _settled_types(reader_f, source, kwargs, block, in_hand=in_hand)
    except _Unsettled:
        return None
    return (typed, types) if types.counted is not None else None


def read_csv_frames(reader_f, source, reader_kwargs, plan, name, on_counted=None, settled=None,
                    in_hand=None):
    """The frames of the file `source` (called `name` in errors) read by the
    plan `plan` of `csv_read_plan`. `on_counted`, when given, is called with
    the `TextValues` of the whole file before its first frame is handed on,
    where they are counted (not where the caller's types leave the file
    unread before it is read), and the labels of the columns counted over
    all its rows (see `counted_over_all_rows`); the frames
    carry their result under `TEXT_VALUES_ATTR`, those of a file read at
    once only where `on_counted` is given. `settled`: what
    `settled_file_types` found of the file, when it was typed before."""
    rows, block = plan
    kwargs = {k: v for k, v in reader_kwargs.items() if k not in ("chunksize", "iterator")}
    if block is None:
        frame = _read_whole(reader_f, source, kwargs)
        count_whole(frame, on_counted)
        if rows is None:
            yield frame
        elif len(frame):
            yield from _pieces(frame, rows)
        else:
            yield frame  # the columns of a file without rows
        return
    typed = file_identity(source)
    try:
        if settled is not None and settled[0] == typed:
            types = settled[1]
        else:
            types = _settled_types(reader_f, source, kwargs, block, in_hand=in_hand)
    except _Unsettled as e:
        if _text_bytes_over(kwargs, source, _WHOLE_FILE_BYTES):
            raise ValueError(
                f"The column {e.name!r} of {name} reads as {e.kinds} in different parts of "
                "the file, and the file is too large to be parsed at once: give the column's "
                f"type among reader_kwargs, e.g. {{'dtype': {{{e.name!r}: 'str'}}}}") from None
        # Types that pandas gives only over all the rows: parsed at once.
        frame = _read_whole(reader_f, source, kwargs)
        count_whole(frame, on_counted)
        yield from _pieces(frame, rows)
        return
    if types.counted is not None and on_counted is not None:
        on_counted(types.counted, counted_over_all_rows(types))
    # The count's hashes are not held while the file is read.
    types.counted = None
    _check_unchanged(source, typed, name)
    if types.given:
        kwargs["dtype"] = _with_dtypes(kwargs.get("dtype"), types.given)
    # The next block is parsed on a thread of its own while the pieces of
    # this one are handed on: a block holds several pieces, and whoever
    # reads them (a read-ahead of one piece) would otherwise wait for the
    # parse of the next block after taking the last piece of this one.
    blocks = read_ahead(_blocks(reader_f, source, dict(kwargs, chunksize=block), typed, name))
    try:
        for frame in blocks:
            # Checked once the block is parsed, as the reader may have read
            # it from a file changed since.
            _check_unchanged(source, typed, name)
            for pos in types.as_objects:
                frame.isetitem(pos, frame.iloc[:, pos].astype(object))
            types.check(frame, name)
            frame.attrs[TEXT_VALUES_ATTR] = types.text_values
            yield from _pieces(frame, rows)
    finally:
        # The reader is stopped and closed on its thread, after any block it
        # is parsing.
        blocks.close()


def _blocks(reader_f, source, kwargs, typed, name):
    """The frames of pandas' read of `source` in chunks (`kwargs`), the
    reader opened, read and closed here."""
    with _open_csv(reader_f, source, kwargs) as blocks:
        # The reader has opened the file: what it reads is the file typed
        # only while the file is the one typed (a file replaced since would
        # be read with the types of another).
        _check_unchanged(source, typed, name)
        yield from blocks


# The reading options under which some columns of a file read alone, as the
# text written, hold the rows and the values (as text) that a read of the
# whole file gives them: the options a read of text columns heeds, and those
# that do not bear on text or only choose columns (they are left out of that
# read, which chooses its own). Options that read numbers apart from their
# text (`decimal`, `thousands`), rename columns, or convert values are not
# among them. Nor is a way to skip lines of too many fields (`on_bad_lines`):
# a read of some columns alone does not tell them, and would count their values.
_COUNT_OPTIONS = frozenset({"sep", "delimiter", "encoding", "encoding_errors", "na_values",
                            "keep_default_na", "na_filter", "quotechar", "quoting", "doublequote",
                            "escapechar", "skipinitialspace", "skiprows", "nrows",
                            "skip_blank_lines", "comment", "lineterminator", "compression",
                            "dialect", "memory_map", "engine", "header",
                            "chunksize", "iterator", "low_memory", "dtype", "true_values",
                            "false_values", "parse_dates", "date_format", "index_col",
                            "usecols"})
_NOT_FOR_TEXT = ("chunksize", "iterator", "low_memory", "dtype", "true_values", "false_values",
                 "parse_dates", "date_format", "index_col", "usecols")
# The rows counted at a time.
_COUNT_ROWS = 2 ** 16
# The rows of a file's text columns counted at a time under a build's memory
# limit (`count_text_columns`): what a piece holds (its values as Python
# strings and pandas' buffers, and what the allocators keep of them once let
# go) stays in the process past the count. Ten files of 50,000 rows of five
# text columns (a time about one a row, a date and three codes), the nine
# after the first counted before the build's check: the first of them in
# one piece of its rows held 29 MB more, in pieces of 8,192 rows 5 (and all
# nine 21 MB, 14 with what Arrow kept handed back after each file); the count
# of a column of 1,000,000 rows takes 0.6 s of CPU so, 0.3 in pieces of
# `_COUNT_ROWS`.
_COUNT_ROWS_UNDER_LIMIT = 2 ** 13


def count_text_columns(reader_f, source, reader_kwargs, labels, counted, whole_bytes=None):
    """Count into `counted` (a `TextValues`) the values of the columns
    labelled in `labels` over every row of the local file `source`, each
    column read alone, in pieces (of fewer rows under a build's memory
    limit: `whole_bytes`, the largest file it parses at once, given), as the
    text written (as the column of a file whose type is text over all its
    rows holds them: numbers as written, beside any word). Returns False, counting nothing, where
    `reader_f` and `reader_kwargs` do not let columns be read so (another
    reader than pandas' `read_csv`, options that bear on the columns or the
    rows otherwise, a file that is no regular file, a header shorter than the
    rows); a file that cannot be read raises as pandas raises."""
    if reader_f is not pd.read_csv or not set(reader_kwargs) <= _COUNT_OPTIONS or \
            reader_kwargs.get("engine") not in (None, "c", "python") or \
            reader_kwargs.get("header", "infer") not in ("infer", 0) or \
            not is_regular_file(source):
        return False
    kwargs = {k: v for k, v in reader_kwargs.items() if k not in _NOT_FOR_TEXT}
    head = reader_f(source, **dict(kwargs, nrows=1))
    if not isinstance(head.index, pd.RangeIndex) or not head.columns.is_unique:
        return False  # an index taken from the rows, or labels pandas made unique
    wanted = set(labels)
    present = [label for label in head.columns if label in wanted]
    if not present:
        return True
    with reader_f(source, **dict(kwargs, usecols=present, dtype=str,
                                 chunksize=_COUNT_ROWS if whole_bytes is None
                                 else _COUNT_ROWS_UNDER_LIMIT)) as pieces:
        for piece in pieces:
            counted.add(piece, present)
    # The text of a folder's files is counted on threads of the count's own,
    # one file after another: what Arrow kept of each file's pieces is
    # handed back before the next.
    return _let_go(True)


def typed_together(reader_kwargs, files_types):
    """`reader_kwargs` for reading the CSV files of one read as one file of
    all their rows is read: a column that pandas, reading each file alone,
    types as text in some file and as numbers (or True and False) in another
    is given the type `str` in every file, as the one file types it over all
    its rows. Otherwise the first file would fix the column as numbers and
    the build would meet the words only at a later file, after the earlier
    files' rows were built. `files_types`: the `column_types` of each file.
    `reader_kwargs` itself where no column is read otherwise, or where the
    caller types every column (a single `dtype`); columns the caller types
    or converts read alike in every file already."""
    dtype = reader_kwargs.get("dtype")
    if dtype is not None and not isinstance(dtype, dict):
        return reader_kwargs
    caller = {*(dtype or {}), *(reader_kwargs.get("converters") or {})}
    text, other = [], set()
    for types in files_types:
        for label, read_as in types:
            if label in caller:
                continue
            if read_as is NOT_TEXT:
                other.add(label)
            elif _is_text_dtype(read_as):
                if label not in text:
                    text.append(label)
            elif isinstance(read_as, np.dtype) and read_as.kind in "iufb":
                other.add(label)
    mixed = {label: str for label in text if label in other}
    return dict(reader_kwargs, dtype=_with_dtypes(dtype, mixed)) if mixed else reader_kwargs


def read_as_text(settled, labels):
    """`settled`, what `settled_file_types` found of a file, for its read
    with the columns labelled in `labels` given the type `str` (see
    `typed_together`): those read as the text pandas gives, however the
    pass typed them, so that the file is not typed again."""
    typed, types = settled
    text = _text_dtype()
    out = copy.copy(types)
    out.given = {label: t for label, t in types.given.items() if label not in labels}
    out.as_objects = [pos for pos in types.as_objects if types.columns[pos][0] not in labels]
    out.columns = [(label, text if label in labels else t) for label, t in types.columns]
    return typed, out


def column_types(reader_f, source, reader_kwargs, plan, settled=None, on_counted=None,
                 in_hand=None):
    """(label, type) of each column of the local CSV file `source` as its read
    by the plan `plan` of `csv_read_plan` types them over all its rows:
    `settled`, what `settled_file_types` found of it, where given; else by a
    type pass of its own (a file read at once is typed in blocks as well,
    its columns told from their bytes where the options allow). None where
    the file cannot be typed so (it fails to read, or only a read at once
    types it and it is too large for that): the read meets it. `on_counted`,
    when given, is called with the `TextValues` that a pass of its own
    counted and the labels it counted over all rows (see
    `counted_over_all_rows`), as `read_csv_frames` calls it, where it
    counted every text column (the pass parses no column its bytes tell
    to be words)."""
    if settled is not None:
        return _not_text(_holding_values(settled[1]), settled[1].objects)
    kwargs = {k: v for k, v in reader_kwargs.items() if k not in ("chunksize", "iterator")}
    rows, block = plan
    try:
        try:
            # Only the types are needed: a column of words is not parsed
            # for its values (its count, where the build asks, reads them).
            types = _settled_types(reader_f, source, kwargs, block or rows or _COUNT_ROWS,
                                   count=False, in_hand=in_hand)
            if types.counted is not None and on_counted is not None and not types.told_text:
                on_counted(types.counted, counted_over_all_rows(types))
            types.counted = None
            return _not_text(_holding_values(types), types.objects)
        except _Unsettled:
            # Types that pandas gives only over all the rows: read at once,
            # as the file's read then reads it.
            if _text_bytes_over(kwargs, source, _WHOLE_FILE_BYTES):
                return None
            frame = _read_whole(reader_f, source, kwargs)
            objects = {label for label, column in frame.items() if column.dtype == object and
                       pd.api.types.infer_dtype(column, skipna=True) not in ("string", "empty")}
            return _not_text([(label, column.dtype) for label, column in frame.items()
                              if not _is_text_dtype(column.dtype) or column.notna().any()],
                             objects)
    except Exception:  # noqa: BLE001 - the read meets it and names the file
        return None


# What `column_types` gives for a column pandas reads as objects that are no
# text (True and False among gaps, integers past uint64's range): beside
# numbers it is no text, and one file of all the rows holds such objects too.
NOT_TEXT = "objects, no text"


def _not_text(pairs, objects):
    """The (label, type) `pairs` with the columns labelled in `objects`
    (objects that are no text) typed `NOT_TEXT`."""
    return [(label, NOT_TEXT if label in objects else dtype) for label, dtype in pairs]


def _is_text_dtype(dtype):
    return dtype == np.dtype(object) or isinstance(dtype, pd.StringDtype)


def _holding_values(types):
    """The (label, type) of the columns of `types`, but those of text that
    hold no value: a file of a header alone reads every column as text, and
    adds no value to the rows of the other files."""
    counted = types.text_values
    return [(label, dtype) for label, dtype in types.columns
            if not _is_text_dtype(dtype) or (label in counted and counted[label].distinct > 0) or
            label in types.told_text]


def file_identity(source):
    """What tells the file `source` from another and from itself once
    changed: its device and inode, size and time of change."""
    st = os.stat(source)
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


def _check_unchanged(source, typed, name):
    """Refuse to read on from `source` once it is no longer the file whose
    columns were typed (`typed`, its `file_identity` then)."""
    try:
        now = file_identity(source)
    except OSError:
        now = None
    if now != typed:
        raise ValueError(f"The file {name} was replaced or changed after its columns were "
                         "typed (its identity, size or time of change differ): it is not read "
                         "with the types of another file; read it again once it is written")


def _text_bytes_over(kwargs, source, limit):
    """Whether the file `source` holds more than `limit` bytes of text: its
    size, or for a compressed file the size it holds decompressed (counted
    up to just past `limit`). True where that cannot be told."""
    if not _compressed(kwargs, source):
        return os.path.getsize(source) > limit
    try:
        # pandas' own opening of the file, so that every compression it
        # reads is counted as it reads it.
        with get_handle(source, "rb", compression=kwargs.get("compression", "infer"),
                        is_text=False) as handles:
            done = 0
            while done <= limit:
                piece = handles.handle.read(min(_SCAN_BYTES, limit + 1 - done))
                if not piece:
                    return False
                done += len(piece)
    except Exception:  # noqa: BLE001 - a file pandas cannot open is not read whole
        return True
    return True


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


@functools.lru_cache(maxsize=1)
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
        # (see `TextValues`), and their count, where the file was read for them.
        self.text_values = {}
        self.counted = None
        # Columns typed apart by blocks whose text was counted again over
        # every row (see `_count_mixed_text`).
        self.recounted = set()
        # Columns of words in some block whose values were not counted there
        # (a pass for the types alone): they hold values.
        self.told_text = set()
        # Columns of objects that are no text in any block (True and False
        # among gaps, integers past uint64's range).
        self.objects = set()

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


def _settled_types(reader_f, source, kwargs, block, count=True, in_hand=None):
    """The `_Types` of the file `source`, from one read of it in blocks of
    `block` rows with the reading options `kwargs`. Raises `_Unsettled` for a
    column that no given type brings to its type over the whole file.

    Where the caller's `dtype` types every column, each block reads with
    those types: the file is not read for them. Elsewhere the blocks are
    cut at line ends where the file allows it, their columns told from their
    bytes where they can be and parsed otherwise, on several threads where
    the process may use several CPUs; else they are parsed in turn. Every way
    sees the same blocks and the same kinds in them.

    `count`: the text columns are counted over every row (`types.counted`).
    Else the types alone are wanted: a block's column that its bytes tell to
    hold a word is text, not parsed (`types.told_text`), and no column is
    counted again. `in_hand`: the text the pass holds at once (`pass_bytes`;
    None: `_PASS_BYTES_IN_HAND`)."""
    if _typed_by_caller(reader_f, source, kwargs):
        return _Types()
    seen = _threaded_pass(reader_f, source, kwargs, block, count, in_hand)
    if seen is None:
        seen = _serial_pass(reader_f, source, kwargs, block)
    types = _types_of(seen, kwargs)
    if count:
        _count_mixed_text(reader_f, source, kwargs, block, seen, types)
    return types


def _count_mixed_text(reader_f, source, kwargs, block, seen, types):
    """Count anew, over every row, the text columns of `types` that read as
    numbers in some blocks of the file (`seen`) and as text in others: the
    pass counted them over their blocks of text alone, where a frame of the
    same rows counts all of them (a drifting price with one "?" near the end
    holds its many distinct numbers in the blocks before it). Such columns
    are rare; only they are read again, as the text the whole file gives."""
    mixed = [label for label, kinds in zip(seen.columns or [], seen.kinds)
             if "text" in kinds and set(kinds) - {"text", "empty"} and label in types.given]
    if not mixed:
        return
    options = dict(kwargs, chunksize=block)
    options["dtype"] = _with_dtypes(kwargs.get("dtype"), types.given)
    # Some columns alone, where no lines of too many fields are skipped: a
    # read of some columns does not tell those lines.
    if options.get("usecols") is None and options.get("index_col") is None and \
            options.get("on_bad_lines", "error") == "error" and \
            all(isinstance(label, str) for label in mixed):
        try:
            counted = _text_counted(reader_f, source, dict(options, usecols=mixed), mixed)
        except ValueError:
            # Labels the header does not hold as written (duplicates pandas
            # renamed), or options naming other columns: read them all.
            counted = _text_counted(reader_f, source, options, mixed)
    else:
        counted = _text_counted(reader_f, source, options, mixed)
    types.text_values = {**types.text_values, **counted.result()}
    if types.counted is not None:
        # The count handed on for the whole input holds them over every row too.
        types.counted.forget(mixed)
        types.counted.update(counted)
    types.recounted = set(mixed)


def _text_counted(reader_f, source, options, labels):
    """The `TextValues` of the columns `labels` of the file `source` read in
    blocks with `options`."""
    counted = TextValues()
    with _open_csv(reader_f, source, options) as blocks:
        for frame in blocks:
            counted.add(frame, labels)
    return counted


class _Seen:
    """What the blocks of a file read as: the labels of its columns and index
    levels, and per column, then per level, {kind: {dtype, ...}}."""

    def __init__(self):
        self.columns = self.levels = None
        self.kinds = []
        self.text = TextValues()  # the text columns' values over every block
        self.told = set()  # columns of words in some block, not counted there

    def add(self, frame):
        """Note the block `frame`."""
        self.merge(*_block_kinds(frame))

    def merge(self, columns, levels, kinds, text, told=()):
        self.text.merge(text)
        self.told.update(told)
        if self.columns is None:
            self.columns, self.levels = columns, levels
            self.kinds = [{} for _ in kinds]
        for into, block_kinds in zip(self.kinds, kinds):
            for kind, dtype in block_kinds:
                into.setdefault(kind, set()).add(dtype)


def _block_kinds(frame):
    """(column labels, level labels, per column then per level [(kind,
    dtype)], the distinct values of its text columns) of one block."""
    values = [frame.iloc[:, pos] for pos in range(frame.shape[1])]
    values += _level_values(frame.index)
    columns = list(frame.columns)
    levels = [v.name for v in values[len(columns):]]
    return columns, levels, [[(_kind(v), v.dtype)] for v in values], block_text_values(frame)


def _serial_pass(reader_f, source, kwargs, block):
    """The `_Seen` of the file, read in turn in blocks of `block` rows."""
    seen = _Seen()
    with _open_csv(reader_f, source, dict(kwargs, chunksize=block)) as blocks:
        for frame in blocks:
            seen.add(frame)
            del frame
            _let_go(None)
    return seen


def _typed_by_caller(reader_f, source, kwargs):
    """Whether the caller's `dtype` gives every column a type that each block
    reads as alike (no categories to be found, no index taken from the rows,
    no converter or date parsing over it)."""
    dtype = kwargs.get("dtype")
    if dtype is None or any(kwargs.get(k) not in (None, False) for k in
                            ("converters", "parse_dates", "index_col", "date_format")):
        return False

    def settled(t):
        try:
            t = pd.api.types.pandas_dtype(t)
        except TypeError:
            return False
        # Categories found in each block differ from block to block.
        return not (isinstance(t, pd.CategoricalDtype) and t.categories is None)

    if not isinstance(dtype, dict):
        return settled(dtype)
    if not all(settled(t) for t in dtype.values()):
        return False
    # One row tells the columns and whether the rows hold an index (a header
    # shorter than the rows).
    try:
        head = reader_f(source, **dict(kwargs, nrows=1))
    except Exception:  # noqa: BLE001 - the pass reads the file and meets it
        return False
    return isinstance(head.index, pd.RangeIndex) and \
        all(label in dtype for label in head.columns)


def _pass_threads():
    return len(os.sched_getaffinity(0))


def _threaded_pass(reader_f, source, kwargs, block, count=True, in_hand=None):
    """The `_Seen` of the file, its blocks of `block` rows cut at line ends and
    typed apart on as many threads as the process may use (scanned by
    `_scanned_pass` where the options are plain, else parsed by pandas' C
    parser, which parses without the GIL), or None where the file may not be
    cut so (options under which a line is not a row, quotes that may hold a
    line end, a lone carriage return, a block of blank lines; blocks to parse
    on one CPU): the serial pass reads it then. Any fault a block meets is
    left to the serial pass, which names it as a read of the file does.
    `count`, `in_hand`: as `_settled_types` takes them."""
    in_hand = _PASS_BYTES_IN_HAND if in_hand is None else in_hand
    threads = _pass_threads()
    if not set(kwargs) <= _THREADED_PASS_OPTIONS or \
            kwargs.get("engine") not in (None, "c") or _compressed(kwargs, source) or \
            str(kwargs.get("encoding") or "utf-8").lower().replace("_", "-") not in \
            _ASCII_LINE_ENCODINGS:
        return None
    for option in ("sep", "delimiter"):
        sep = kwargs.get(option, ",")
        if option in kwargs and (not isinstance(sep, str) or len(sep) != 1 or ord(sep) > 127
                                 or sep in "\r\n\""):
            return None  # a separator found by sniffing, a pattern, or one outside ASCII
    scans = _scans(kwargs)
    if threads < 2 and not scans:
        return None  # every block a parse: the serial pass parses them as fast
    seen = _Seen()
    pending = collections.deque()
    try:
        f = open(source, "rb")  # noqa: SIM115 - closed by the with statement below
    except OSError:
        return None
    with f, ThreadPoolExecutor(max_workers=threads, thread_name_prefix="nimbrel-csv-types") as pool:
        try:
            header = _header_line(f)
            layout = _Layout.of(reader_f, header, kwargs) if scans else None
            if layout is None and threads < 2:
                return None
            labels = None

            def merge(future):
                nonlocal labels
                block_kinds = future.result() if isinstance(future, Future) else future
                # Every block of the file reads with the same columns (and
                # index levels): where one does not, the serial pass says why.
                if labels is None:
                    labels = block_kinds[:2]
                elif block_kinds[:2] != labels:
                    raise _NotCut
                seen.merge(*block_kinds)

            if layout is not None:
                _scanned_pass(reader_f, f, header, kwargs, block, layout, pool, threads, merge,
                              count, in_hand)
                return seen if seen.columns is not None else None
            for start, end, rows in _line_ranges(f, len(header), block):
                # At most as many blocks in hand as threads, and about
                # `in_hand` of their text: the memory follows the block.
                while pending and (len(pending) >= threads or
                                   sum(size for _, size in pending) + end - start >
                                   in_hand):
                    merge(pending.popleft()[0])
                pending.append((pool.submit(_parse_block, reader_f, f.fileno(), header, start,
                                            end, rows, kwargs), end - start))
            while pending:
                merge(pending.popleft()[0])
        except Exception:  # noqa: BLE001 - the serial pass meets it again and names it
            for future, _ in pending:
                future.cancel()
            return None
    # A file without rows: what pandas makes of its header alone is the
    # serial pass's.
    return seen if seen.columns is not None else None


class _NotCut(Exception):
    """The file cannot be cut into its blocks of rows at line ends."""


class _Block(io.RawIOBase):
    """The `header` line and then the bytes `start` to `end` of the open file
    `fd`, read from the file as a parser asks for them (on the pass's
    thread): the block's text is not copied whole, once or twice, beside its
    parse. Raises `_NotCut` where the file ends before `end` (it shrank)."""

    def __init__(self, fd, header, start, end):
        super().__init__()
        self._fd, self._header, self._end = fd, memoryview(header), end
        self._told = 0      # bytes of the header handed on
        self._at = start    # where the file is read next

    def readable(self):
        return True

    def readinto(self, buffer):
        view = memoryview(buffer).cast("B")
        if self._told < len(self._header):
            n = min(len(view), len(self._header) - self._told)
            view[:n] = self._header[self._told:self._told + n]
            self._told += n
            return n
        want = min(len(view), self._end - self._at)
        if want <= 0:
            return 0
        n = os.preadv(self._fd, [view[:want]], self._at)
        if not n:
            raise _NotCut  # the file shrank
        self._at += n
        return n


def _read_block(fd, header, start, end):
    """The readable text of the block at bytes `start` to `end` of the open
    file `fd` below its `header` line (see `_Block`)."""
    return io.BufferedReader(_Block(fd, header, start, end), buffer_size=2 ** 18)


def _parse(reader_f, data, rows, kwargs, **options):
    """The frame of a block's text `data` (a readable file of its header line
    and its lines, `_read_block`) as the serial pass parses it, which holds
    `rows` rows."""
    frame = reader_f(data, low_memory=False, **kwargs, **options)
    if len(frame) != rows:
        raise _NotCut  # blank lines, which pandas skips
    return frame


def _parse_block(reader_f, fd, header, start, end, rows, kwargs):
    """The `_block_kinds` of the block of `rows` lines at bytes `start` to
    `end` of the open file `fd`, parsed below its `header` line as the serial
    pass parses it."""
    return _let_go(_block_kinds(_parse(reader_f, _read_block(fd, header, start, end), rows,
                                       kwargs)))


def _let_go(result):
    """`result`, once the memory that pandas' text columns (Arrow arrays)
    took on this thread for a block parsed and let go is handed back: Arrow's
    allocator keeps freed pages for the thread that took them, and the type
    pass parses each file's blocks on threads of its own, which end with the
    file. Without it a folder's pass held a few MB more a file (10 files of
    50,000 rows of two text times and four text columns, typed and their
    first piece read: 72 MB, 40 to 44 with it)."""
    arrow = sys.modules.get("pyarrow")
    if arrow is not None:
        arrow.default_memory_pool().release_unused()
    return result


@functools.lru_cache(maxsize=1)
def _scanned_gaps_are_pandas():
    """Whether pandas reads each gap word the scanner knows as a gap (a
    pandas with fewer default gap words types such a column otherwise)."""
    text = "a,b\n" + "".join(f"{word},1\n" for word in csv_scan.NA_WORDS)
    try:
        frame = pd.read_csv(io.StringIO(text), low_memory=False)
    except Exception:  # noqa: BLE001 - a pandas that reads otherwise: no scanning
        return False
    return len(frame) == len(csv_scan.NA_WORDS) and bool(frame["a"].isna().all())


@functools.lru_cache(maxsize=1)
def _scanned_words_are_pandas():
    """Whether pandas reads a value that starts as the scanner's words do
    (`csv_scan.WORD_STARTS`) as text whatever the values about it: no gap
    word of its defaults starts so (a pandas with other gap words might),
    and a column of a word among numbers and flags is text."""
    try:
        gap_words = importlib.import_module("pandas._libs.parsers").STR_NA_VALUES
        frame = pd.read_csv(io.StringIO("a,b\n1,True\ng,g\n"), low_memory=False)
    except Exception:  # noqa: BLE001 - a pandas that reads otherwise: its words are parsed
        return False
    starts = set(csv_scan.WORD_STARTS)
    return not any(word[:1] in starts for word in gap_words) and \
        all(_kind(frame[c]) == "text" for c in frame.columns)


def _scans(kwargs):
    """Whether the type pass may tell columns from their bytes under the
    reading options `kwargs`."""
    if not set(kwargs) <= _SCAN_OPTIONS or ("sep" in kwargs and "delimiter" in kwargs):
        return False
    if kwargs.get("dtype") is not None and type(kwargs["dtype"]) is not dict:
        return False  # one type for every column, or types by default
    return kwargs.get("sep", kwargs.get("delimiter", ",")) in _SCAN_SEPARATORS and \
        _scanned_gaps_are_pandas()


class _Layout:
    """The columns of a file whose blocks the type pass scans: their labels
    (as pandas reads the header), the separator, and the positions of the
    columns the caller typed (which the scan does not judge: they read as the
    caller's type)."""

    def __init__(self, columns, index, sep, typed):
        self.columns = columns
        self.sep = sep
        self.typed = typed
        # The index every block reads with: a range of row numbers.
        self.levels = [values.name for values in _level_values(index)]
        self.level_kinds = [[(_kind(values), values.dtype)] for values in _level_values(index)]
        # Labels that name one column each: a block's text values are
        # counted by label (none where labels repeat, as for a whole block).
        self.unique = len(set(map(repr, columns))) == len(columns)

    @classmethod
    def of(cls, reader_f, header, kwargs):
        """The `_Layout` of a file of the `header` line, or None where it is
        not one of plain names, one per field."""
        sep = kwargs.get("sep", kwargs.get("delimiter", ","))
        head = reader_f(io.BytesIO(header), **kwargs)
        columns = list(head.columns)
        encoding = str(kwargs.get("encoding") or "utf-8")
        names = header.decode(encoding, errors="replace").lstrip("\ufeff").rstrip("\r\n")
        names = names.split(sep)
        if len(names) != len(columns) or not isinstance(head.index, pd.RangeIndex):
            return None
        dtype = kwargs.get("dtype") or {}
        # pandas applies a type given by a header name to each column of that
        # name, a type given by position to the column there.
        typed = [pos for pos, (label, name) in enumerate(zip(columns, names))
                 if label in dtype or name in dtype or pos in dtype]
        return cls(columns, head.index, sep, typed)


def _scanned_pass(reader_f, f, header, kwargs, block, layout, pool, threads, merge, count=True,
                  in_hand=None):
    """Hand `merge`, in turn, the `_block_kinds` of each block of `block`
    lines of the file `f` below its `header` line, as `_parse_block` makes
    them. The file is read once, in pieces of whole lines that the pool's
    threads read and scan (`_scan_piece`); a block's kinds are those its
    lines' values tell, and pandas parses (on the pool) only the columns of
    a block that they do not tell, or the whole block where its lines are
    not plain rows. Raises `_NotCut` where lines may not be rows. A column
    of words is parsed too where the text is to be `count`ed. About `in_hand`
    of text is held at once, in pieces and in blocks parsed (None:
    `_PASS_BYTES_IN_HAND`)."""
    in_hand = _PASS_BYTES_IN_HAND if in_hand is None else in_hand
    columns = len(layout.columns)
    pieces = collections.deque()   # futures of the pieces' scans, in order
    blocks = collections.deque()   # futures or `_block_kinds` of the blocks, in order
    # The text of the blocks being parsed, by their futures: with the
    # pieces', bounded by bytes whatever the file's length and the threads.
    parsing = {}
    # The blocks are parsed on threads of their own, as many as blocks of
    # `in_hand` (one at least): each thread that parses keeps memory of its
    # own (the allocator's) after its parse.
    parsers = []
    # Pieces of at most `in_hand` in all, two a thread in hand.
    piece_bytes = max(1, min(_SCAN_PIECE_BYTES, in_hand // (2 * threads)))
    # The block being gathered: where it starts, its lines so far, their
    # values' flags or-ed per column, whether one is not a plain row.
    start, lines, flags, fault = len(header), 0, np.zeros(columns, np.uint8), False
    last_end = start  # where the lines scanned so far end

    def hand_on():
        # The first block in hand, to `merge`.
        done = blocks.popleft()
        if isinstance(done, Future):
            parsing.pop(done, None)
        merge(done)

    def finish(end):
        nonlocal start, lines, flags, fault
        codes = csv_scan.kinds_of(flags)
        codes[layout.typed] = csv_scan.UNSURE
        if count or not _scanned_words_are_pandas():
            codes[codes == csv_scan.TEXT] = csv_scan.UNSURE
        if fault or (codes == csv_scan.UNSURE).any():
            # At most as many blocks parsed at once as threads, and about
            # `in_hand` of their text (one at least), as the
            # parsed pass holds: each holds its text and its parse.
            if not parsers:
                parsers.append(ThreadPoolExecutor(
                    max_workers=max(1, min(threads, in_hand // (end - start))),
                    thread_name_prefix="nimbrel-csv-types"))
            while parsing and (len(parsing) >= parsers[0]._max_workers or
                               sum(parsing.values()) + end - start > in_hand):
                hand_on()
            future = parsers[0].submit(_parse_scanned, reader_f, f.fileno(), header, start,
                                       end, lines, kwargs, layout, codes, fault)
            parsing[future] = end - start
            blocks.append(future)
        else:
            blocks.append(_scanned_kinds(layout, codes))
        start, lines, flags, fault = end, 0, np.zeros(columns, np.uint8), False

    def take(piece):
        # The lines of a scanned piece, into blocks.
        nonlocal lines, flags, fault, last_end
        offset, scanned = piece.result()
        if scanned is None:
            raise _NotCut  # a quote, or a lone carriage return
        if offset != last_end:
            raise _NotCut  # the file changed between the reads of two pieces
        ends, line_flags, faults = scanned
        if not len(ends):
            return  # a piece within one line
        last_end = offset + int(ends[-1])
        pos = 0
        while pos < len(ends):
            n = min(block - lines, len(ends) - pos)
            flags |= _or_rows(line_flags[pos:pos + n])
            fault = fault or bool(faults[pos:pos + n].any())
            lines += n
            pos += n
            if lines == block:
                finish(offset + int(ends[pos - 1]))
        # At most as many blocks in hand as threads.
        while blocks and (len(blocks) > threads or not isinstance(blocks[0], Future) or
                          blocks[0].done()):
            hand_on()

    try:
        size = os.fstat(f.fileno()).st_size
        buffers = threading.local()  # each thread's buffer for its pieces
        # The pieces in hand: two a thread, so that a thread finds the next
        # piece to read while the one before is taken into blocks (each
        # holds its results alone, the thread's buffer only while read).
        for lo in range(len(header), size, piece_bytes):
            while len(pieces) >= 2 * threads:
                take(pieces.popleft())
            pieces.append(pool.submit(_scan_piece, f.fileno(), len(header), lo,
                                      min(lo + piece_bytes, size), size, layout.sep,
                                      columns, buffers))
        while pieces:
            take(pieces.popleft())
        if last_end != size:
            raise _NotCut  # the file changed
        if lines:
            finish(last_end)
        while blocks:
            hand_on()
    except BaseException:
        # The serial pass reads the file instead: no more work for this one.
        for future in [*pieces, *blocks]:
            if isinstance(future, Future):
                future.cancel()
        raise
    finally:
        for parser in parsers:
            parser.shutdown(cancel_futures=True)


def _or_rows(rows):
    """The bitwise or of the rows of the 2-D array `rows` (one at least):
    its halves or-ed together in turn, long runs of bytes each, where
    `np.bitwise_or.reduce` over its rows takes a row at a time (ten times
    as long for the lines of a piece)."""
    while len(rows) > 1:
        half = len(rows) // 2
        folded = rows[:half] | rows[half:2 * half]
        if len(rows) % 2:
            folded[0] |= rows[-1]
        rows = folded
    return rows[0]


# The bytes of a piece of a file the scanned type pass reads at once.
_SCAN_PIECE_BYTES = 2 ** 22
# The bytes read past a piece's end for the end of its last line (more where
# that line is longer).
_SCAN_PIECE_MARGIN = 2 ** 16


def _scan_piece(fd, first, lo, hi, size, sep, columns, buffers):
    """(offset, `csv_scan.scan_lines` of the bytes there, or None) of the
    lines of the open file `fd` of `size` bytes that start at `lo` to `hi`
    (`first` the start of the first line), read here at their offset into
    the calling thread's buffer in `buffers`: the pieces of a file, read
    apart, hold each of its lines once."""
    # From the byte before `lo`: a line starts at `lo` where it is a line end.
    at = lo if lo == first else lo - 1
    buf = getattr(buffers, "buf", None)
    if buf is None or len(buf) < hi - lo + 1 + _SCAN_PIECE_MARGIN:
        buf = buffers.buf = bytearray(hi - lo + 1 + _SCAN_PIECE_MARGIN)
    done = _pread_into(fd, buf, 0, at, min(size, hi + _SCAN_PIECE_MARGIN) - at)
    if lo == first:
        begin = 0
    else:
        while (cut := buf.find(b"\n", 0, done)) < 0 and at + done < size:
            buf, done = _read_more(fd, buffers, buf, done, at, size)
        begin = cut + 1 if cut >= 0 else done
    # The piece's lines end where the one that holds byte `hi - 1` ends.
    if at + begin >= hi:
        end = begin  # a line that starts before the piece and ends past it
    elif hi >= size:
        end = done
    else:
        while (cut := buf.find(b"\n", hi - 1 - at, done)) < 0 and at + done < size:
            buf, done = _read_more(fd, buffers, buf, done, at, size)
        end = cut + 1 if cut >= 0 else done
    piece = np.frombuffer(buf, dtype=np.uint8, count=end - begin, offset=begin)
    if len(piece) + 1 < columns:
        # Too short to hold a row: its lines (none, one, or a few short
        # ones) are pandas' to read.
        ends = np.flatnonzero(piece == ord("\n")) + 1
        if len(piece) and (not len(ends) or ends[-1] != len(piece)):
            ends = np.append(ends, len(piece))
        return at + begin, (ends, np.zeros((len(ends), columns), np.uint8),
                            np.ones(len(ends), bool))
    return at + begin, csv_scan.scan_lines(piece, sep, columns)


def _pread_into(fd, buf, pos, offset, count):
    """Read `count` bytes of the file `fd` at `offset` into `buf` from `pos`;
    returns `pos` plus the bytes read. Raises `_NotCut` where the file ends
    before them (it shrank)."""
    view = memoryview(buf)[pos:pos + count]
    while count:
        n = os.preadv(fd, [view], offset)
        if not n:
            raise _NotCut
        view, offset, pos, count = view[n:], offset + n, pos + n, count - n
    return pos


def _read_more(fd, buffers, buf, done, at, size):
    """(buffer, bytes in it) of the piece of the file `fd` read at `at` into
    `buf` (`done` bytes), with as many more read where the file has them."""
    more = min(max(done, _SCAN_PIECE_MARGIN), size - at - done)
    if len(buf) < done + more:
        grown = bytearray(done + more)
        grown[:done] = memoryview(buf)[:done]
        buf = buffers.buf = grown
    return buf, _pread_into(fd, buf, done, at + done, more)


# The kind and type pandas gives a column of each kind the scan tells.
_SCANNED_KINDS = {csv_scan.INT: ("int", np.dtype(np.int64)),
                  csv_scan.UINT: ("uint", np.dtype(np.uint64)),
                  csv_scan.FLOAT: ("float", np.dtype(np.float64)),
                  csv_scan.EMPTY: ("empty", np.dtype(np.float64))}


def _scanned_kinds(layout, codes, parsed=None):
    """The `_block_kinds` of a block whose columns read as `codes` tells, and
    as the frame `parsed` of its other columns (by pandas) reads, and the
    labels of the columns of words (TEXT) that were not parsed, their
    values not counted."""
    kinds = [[_SCANNED_KINDS.get(int(code))] for code in codes]
    told = [layout.columns[pos] for pos in np.flatnonzero(codes == csv_scan.TEXT)]
    for pos in np.flatnonzero(codes == csv_scan.TEXT):
        kinds[pos] = [("text", _text_dtype())]
    text = {}
    if parsed is not None:
        positions = np.flatnonzero(codes == csv_scan.UNSURE)
        for pos, (_, values) in zip(positions, parsed.items()):
            kinds[pos] = [(_kind(values), values.dtype)]
        text = block_text_values(parsed)
    return list(layout.columns), list(layout.levels), kinds + layout.level_kinds, text, told


def _parse_scanned(reader_f, fd, header, start, end, rows, kwargs, layout, codes, fault):
    """The `_block_kinds` of a block of the file whose columns `codes` tell
    apart from some (UNSURE), parsed by pandas: those alone, or the whole
    block where a line is not a plain row (`fault`) or labels repeat."""
    data = _read_block(fd, header, start, end)
    if fault or not layout.unique:
        return _let_go(_block_kinds(_parse(reader_f, data, rows, kwargs)))
    unsure = np.flatnonzero(codes == csv_scan.UNSURE).tolist()
    frame = _parse(reader_f, data, rows, kwargs, usecols=unsure)
    if list(frame.columns) != [layout.columns[pos] for pos in unsure] or \
            not isinstance(frame.index, pd.RangeIndex):
        raise _NotCut
    kinds = _scanned_kinds(layout, codes, frame)
    del frame
    return _let_go(kinds)


def _header_line(f):
    """The first line of the file `f`, which has to be a header of names."""
    header = f.readline()
    if not header.endswith(b"\n") or not header.strip(b"\xef\xbb\xbf \t\r\n") or \
            b'"' in header or header.count(b"\r") != header.count(b"\r\n"):
        raise _NotCut
    return header


def _line_ranges(f, offset, block):
    """(start, end, lines) of the bytes of each block of `block` lines of the
    file `f` from `offset` on, the last block's lines counting a last line
    without its line end. Raises `_NotCut` for a quote (which may hold a line
    end) or a carriage return not before a line end."""
    buf = bytearray(_SCAN_BYTES)
    start, lines = offset, 0
    f.seek(offset)
    while True:
        n = f.readinto(buf)
        if not n:
            break
        if buf.find(b'"', 0, n) >= 0:
            raise _NotCut
        if buf.find(b"\r", 0, n) >= 0:
            lone = buf.count(b"\r", 0, n) - buf.count(b"\r\n", 0, n)
            if lone > 1 or (lone == 1 and (buf[n - 1] != ord("\r") or
                                           os.pread(f.fileno(), 1, offset + n) != b"\n")):
                raise _NotCut
        # numpy counts a piece's line ends in a few times less time than
        # bytes.count, and without the GIL.
        is_end = np.frombuffer(buf, dtype=np.uint8, count=n) == ord("\n")
        count = int(np.count_nonzero(is_end))
        if lines + count >= block:
            for end in np.flatnonzero(is_end)[block - lines - 1::block]:
                yield start, offset + int(end) + 1, block
                start = offset + int(end) + 1
        lines = (lines + count) % block
        offset += n
    if offset > start:
        # The rest: lines fewer than a block, or blank lines alone.
        f.seek(start)
        tail = f.read(offset - start)
        if tail.strip(b" \t\r\n"):
            yield start, offset, lines + (not tail.endswith(b"\n"))


def _types_of(seen, kwargs):
    """The `_Types` of a file whose blocks read as `seen`."""
    types = _Types()
    types.text_values = seen.text.result()
    types.counted = seen.text
    types.told_text = set(seen.told)
    if seen.columns is None:
        return types  # no rows
    columns, levels = seen.columns, seen.levels
    flags = kwargs.get("true_values") is not None or kwargs.get("false_values") is not None
    # Types are given by column name, beside those the caller gave by name;
    # a converter's column takes none.
    can_give = isinstance(kwargs.get("dtype"), (dict, type(None))) and \
        len(set(map(repr, columns + levels))) == len(columns) + len(levels)
    converted = kwargs.get("converters") or {}
    for pos, (label, kinds) in enumerate(zip(columns + levels, seen.kinds)):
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
        if want == np.dtype(object) and "text" not in kinds and set(kinds) - {"empty"}:
            types.objects.add(label)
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
