"""What a build may hold, and the one-hot features of text columns, checked
before anything is built.

Every category of a text (categorical) column becomes a feature of its own.
The check (`check_encoding_size`) refuses, before the first chunk is built,
what a build cannot hold in its memory and what cannot be meant; the same
estimate (`_Estimate`) sizes the chunk that chunk_size None chooses
(`chunk_rows`) and the chunk or the max_memory_gb a refusal advises.

The memory. A build may use `_MEMORY_SHARE` of max_memory_gb (or of the
machine's memory). At its peak it holds (`encoding_peak_bytes`):

- a fixed part (`_FIXED_BYTES`, less for k-means trees);
- per row of its input, what its trees keep and what it keeps of rows
  handed to it in memory (`input_row_bytes`);
- what reading its files holds (`_reading_bytes`), read as `file_read`
  decided before the first file was opened: parsed at once, or in blocks,
  and, read in blocks, the text of the rows of a piece past its chunk,
  which the build takes in whole before it cuts the piece
  (`_piece_row_bytes`);
- what its leaves hold, of a frame and of files alike: every leaf's node
  and the node it merges into, whatever the chunk (`_frame_leaf_bytes`);
- its chunk as the build encodes it: dense, per value of its encoded
  features (about half as much for k-means trees' work); sparse (a wide
  one-hot block taken from its nonzeros), per row, with the widest
  column's categories in closed form and the other features dense, or, for several one-hot columns, what their
  sensitivities hold for the rows of each class of the first chunk's rows
  (`_further_bytes`, `leverage_work`), where that is less;
- with `build_w_estimation`, each leaf's estimation state per class.

A build whose input alone (the fixed part, its rows, reading its files)
needs more than it may use is refused, whatever its chunks. chunk_size None
takes, of the chunks that fit, the one of least CPU (`_build_seconds`) and is
refused only where none fits: a larger limit never refuses what a smaller
one builds. A chunk given that does not fit is refused naming the least
max_memory_gb that builds it, a chunk that fits (never under
`_LEAST_ADVISED_CHUNK` rows), and, where the one-hot features are the cause,
all the columns to leave out at once.

What cannot be meant: a column of nearly all distinct values (more than
`_MANY_VALUES` and `DISTINCT_SHARE` of its rows: ids, times), and a column
of more than `_MANY_VALUES` distinct numbers made text by a few words; a
column of fewer numbers and a few words builds as categories, with a
warning that names the words. Columns whose type the user declared in
data_params "features" are counted for the memory only.

Each column is judged by its distinct values over the whole input: a frame
is all there, a file's reader counts them over every row (`TextValues`).
So the same rows from a file, a folder or a frame, read in pieces of any
size, decide alike. Advice to change "features" writes out the whole list.
The constants are fitted to measured peaks; their figures stand beside
them, and the tables in bench/RESULTS.md.
"""

import contextlib
import math
from typing import NamedTuple

import numpy as np
import pandas as pd

from nimbrel._sparse_route import SPARSE_ONE_HOT_FROM
from nimbrel.core.coreset._indicators import _MIN_GROUP, _widest, leverage_work
from nimbrel.core.tree._chunks import READ_ROWS, node_rows
from nimbrel.core.tree.utils import memory_bytes
from nimbrel.data.csv_plan import READ_BLOCK_BYTES, WHOLE_FILE_BYTES, block_pieces
from nimbrel.data.data_auto_processor import one_hot_codes
from nimbrel.data.kinds import reads_as_times as _is_time_column
from nimbrel.data.text_values import ColumnValues, one_hot_features, text_values
from nimbrel.utils import user_warning

__all__ = ["check_encoding_size", "encoding_peak_bytes", "chunk_peak_bytes", "chunk_rows",
           "whole_file_bytes", "file_read", "FileRead", "files_rows", "read_whole", "in_blocks",
           "ReadInBlocks", "DISTINCT_SHARE", "most_chunk_rows"]

# A column with more distinct values than this share of its rows (and more
# than `_MANY_VALUES`) holds about one value per row, unless declared.
DISTINCT_SHARE = 0.5
_MANY_VALUES = 1000
# A column of numbers with a few words: at least this many distinct numbers,
# at most one in `_WORDS_PER` of its values words (at least one).
_NUMBERS_MIN = 5
_WORDS_PER = 100
# The peak memory of a build: a fixed part, a part per row of the input, and
# its chunk's, per value of a dense chunk's encoded features or per row of a
# sparse chunk (beside the values it holds dense): fitted to the growth of a
# process's peak resident memory (ru_maxrss) over builds of 300 to 5,000
# categories in chunks of 2,000 to 20,000 rows of inputs up to 400,000 rows,
# dense and sparse (bench/bench_encoding_memory.py). A rate alone cannot
# follow both ends: the fixed part (modules a first build loads, BLAS
# buffers) is most of a narrow small chunk's peak and little beside a wide
# one's. A sparse chunk's row costs the same whatever the column's
# categories: its encoding is a few entries a row, and the closed form of
# its sensitivities decomposes only its other columns.
_FIXED_BYTES = 12 * 2**20
# What the decisions of how a file is read (`file_read`, `whole_file_bytes`,
# `_fits_beside_whole`) count a row of it to hold (`_read_row_bytes`):
# `_READ_ROW_BYTES`, and with text columns `_READ_TEXT_ROW_BYTES`, what a
# file's build was counted before its leaves were counted apart (below): the
# room those decisions leave is the one they were fitted with. It held the
# trees' part of a row and the leaves of chunks of 10,000 rows. LG in chunks
# of 10,000 rows, the growth of the resident peak a row from 250,000 to
# 1,000,000 rows: frames of 1, 3, 10 and 30 numbers 31, 48, 108 and 263
# bytes, files of them (read in blocks, the read included) 4 to 24; from
# 100,000 to 400,000 rows, frames of two numbers and a text column of 20,
# 300 and 5,000 values 43, 63 and 82, of ten numbers and 1,000 values 143,
# files of them 53 to 86 with the read (bench/bench_ordinary_limits.py
# --rows). Rows handed to a build in memory (a frame, arrays), which it
# keeps as float64, hold `_BYTES_PER_INPUT_VALUE` more per number.
_READ_ROW_BYTES = 24
_READ_TEXT_ROW_BYTES = 80
_BYTES_PER_INPUT_VALUE = 8
# A file is counted as a frame is (below), but for the rows it keeps: its
# pieces go by, each let go once built, so that a row of numbers adds
# nothing of its own beside the leaves (`_frame_leaf_bytes`, whatever the
# chunk), and a row with text columns the first one's codes
# (`_FRAME_TEXT_ROW_BYTES`). LG, chunk_size None (chunks of 10,000 rows), the
# growth of the resident peak (a process each) beside the estimate:
# 1,000,000 rows of 1, 3 and 10 numbers read in blocks held 36, 43 and 53
# MiB (counted 37, 45 and 57), parsed at once 41, 67 and 104 (49, 81 and
# 95); of one number and a 20-value or a 1,000-value column in blocks 55 and
# 81 (68, 81), parsed at once 70 and 101 (93, 106); 200,000 rows of 50
# numbers parsed at once 196 (199). Counted by the figures above (24 bytes a
# row, at least 80 with text columns, and their reading), the narrow ones
# were counted 1.4 to 2.2 times what they held, the 50 numbers 0.72 to 0.88
# (bench/bench_estimate_vs_peak.py).
# A frame (rows handed in memory) is counted by what its build holds, its
# leaves apart: per row `_FRAME_ROW_BYTES`, `_BYTES_PER_INPUT_VALUE` per
# number (the rows kept as float64) and, with text columns, the first one's
# codes (`_FRAME_TEXT_ROW_BYTES`); per leaf, whatever the chunk, what its
# node and the node it merges into keep (`_frame_leaf_bytes`):
# `_LEAF_FIXED_BYTES` and `_NODE_VALUE_BYTES` per row the node draws
# (`node_rows`) and column of the input as given (numbers and text columns,
# not their one-hot features). LG frames, the growth of the resident peak
# (a process each): 1,000,000 rows of 1, 3 and 10 numbers in chunks of
# 10,000 rows 33, 50 and 115 MiB, in chunks of 31,250 27, 45 and 101; of one
# number and a 20-value column in chunks of 2,000, 10,000 and 31,250 87, 54
# and 53, with a 1,000-value column in chunks of 10,000 82; 250,000 rows of
# those 16, 19 and 27 (bench/bench_estimate_vs_peak.py). The per-row figure
# counted before (24 bytes and at least 80 with text columns) held the
# leaves of chunks of 10,000 rows: chunk_size None takes chunks of up to a
# 32nd of the rows, fewer leaves, and text columns of a few values make
# nodes of 1,000 rows where wide ones make nodes of half a chunk.
_FRAME_ROW_BYTES = 8
_FRAME_TEXT_ROW_BYTES = 16
_LEAF_FIXED_BYTES = 64 * 2**10
_NODE_VALUE_BYTES = 16
# What each leaf adds, whatever its rows, past the leaves of chunks of
# `_LEAF_ROWS` (the parts above, fitted to builds of chunks of 2,000 to
# 20,000 rows, hold those): little beside chunks of thousands of rows, most
# of the peak where a build makes thousands of small leaves. 200,000 rows
# of 5,000 codes in chunks of 150, 500 and 2,000 rows grew 34, 56 and 64 KB
# per leaf past the 20 of chunks of 10,000 over the rest of the estimate
# (bench/bench_encoding_memory.py --chunks), nearly all of it outside
# Python's allocations (tracemalloc saw 1 MB more at chunks of 300 than at
# 10,000, the resident peak 28 MB more). Fewer rows a chunk save what the
# rows hold and cost what the leaves hold: below the chunk where the two
# match a smaller chunk holds more (`_most_within`).
_BYTES_PER_LEAF = 64 * 2**10
_LEAF_ROWS = 10_000
_BYTES_PER_VALUE = 19
_SPARSE_ROW_BYTES = 450
# A clustering (k-means) tree's chunk work holds about half a regression's
# per dense value, and its fixed part is less: 100,000 rows of five numbers
# and a 1,000-value column (1,006 dense features) in chunks of 5,000 and
# 10,000 rows grew 81 and 92 MiB (19 bytes a value counted 114 and 204);
# 50,000 rows of 50 numbers in chunks of 10,000, 29 MiB; 200,000 and
# 1,000,000 rows of ten numbers 24 and 101 MiB.
_CLUSTERING_BYTES_PER_VALUE = 10
_CLUSTERING_FIXED_BYTES = 6 * 2**20
# What reading files holds beside the build, where it reads them: a file
# parsed at once what its first lines tell a row holds parsed, by their
# columns (`files_about`: from 0.8 times its text for wide rows of numbers
# parsed in parts to 3.6 times for narrow rows of short texts on one thread),
# or, where they cannot tell, `_WHOLE_READ_FACTOR` times its text. Files
# read in blocks (`_block_read_bytes`): `_BLOCK_READ_FIXED` and
# `_BLOCK_READ_FACTOR` times the text of a block as the reader makes it
# (whole pieces, up to `READ_BLOCK_BYTES` of text: `block_pieces`): the
# parser's first use, the type pass before the read (under a limit one
# block parsed at a time, `pass_bytes`) and what it leaves held, then a
# block in hand and the next parsed ahead. Read alone (the growth of the
# resident high-water mark, a process each, on one CPU and on eight):
# 300,000 rows of ten numbers in blocks of 4.0 and 19.8 MB of text held
# 17-20 and 54-57 MB, of three numbers in blocks of 3.6, 4.2 and 6.0 MB
# 18-21, 17-23 and 28 MB; 1,000,000 rows of one number in blocks of 2.2 and
# 3.9 MB 15-25 and 22-30 MB; with a text column, 500,000 rows of three
# numbers and 20 values in blocks of 4.2 MB 22 MB, 300,000 rows of two
# numbers and 1,000 values in blocks of 4 and 5 MB 22-23 and 27-30 MB,
# 50,000 rows of 20 numbers and 6,000 values in blocks of 8 MB 31 MB, and as
# three files of one 6.7 MB block each 27-30 MB. (Counted before as the
# larger of 16 MB and three times a block, blocks of 4 to 8 MB held up to
# twice that, and the folder of three files built at 1.3 times its limit.)
# `_BLOCK_READ_LEAST`: what reading files that cannot tell their bytes is
# taken to hold. A build given max_memory_gb parses a file at once where
# that and the input's share take no more than `_WHOLE_READ_SHARE` of what
# it may use, or where the whole read holds no more than the least blocks
# hold (blocks of `READ_BLOCK_BYTES`, `_as_blocks_bytes`): reading in blocks
# types the file first, in a pass of its own over its text.
_WHOLE_READ_FACTOR = 2.5
_BLOCK_READ_FIXED = 12 * 2**20
_BLOCK_READ_FACTOR = 2.5
_BLOCK_READ_LEAST = 4 * READ_BLOCK_BYTES
_WHOLE_READ_SHARE = 0.5
# The largest file whose read at once holds no more than reading it in
# blocks, for files that cannot tell what they hold parsed.
_AS_BLOCKS_BYTES = int(_BLOCK_READ_LEAST / _WHOLE_READ_FACTOR)
# The fewest rows of a piece of a file that a build of chunk_size None
# reads in blocks under a limit (`file_read`): twice the most rows its
# first choice of a chunk takes, so that the first data is never all the
# rows of a chunk; but for rows so long that no chunk fits beside such
# pieces, read in pieces of a block's text, of which the build chooses
# chunks of half a piece at most.
_LEAST_PIECE_ROWS = 20_000
# What a text value of a row of a piece holds while the build takes the
# piece in (its text made objects, text times read, encoded, before it is
# cut into chunks); `_piece_row_bytes` counts it for the rows of a piece
# past its chunk, and pieces under a limit are cut so that their rows hold
# no more than a block read. A loan-shaped folder (500,000 rows of two
# day-first times, an amount, three text columns, nullable integers and a
# yes/no target, 10 files) grew 830 bytes more a row of a piece with the
# times parsed by the reader (four text values), 1,070 with them declared
# (six): in pieces of 50,000 rows, chunks of 4,386, it built at 1.1 and 1.4
# times the limit, in pieces of 4,386 at 0.6 and 0.8; counted, in pieces of
# 20,000 at the limit advised, at 0.67 to 0.93. A row of numbers adds
# little beside its chunk's.
_PIECE_TEXT_VALUE_BYTES = 200
# The fewest rows of a chunk a refusal advises (or all the rows of fewer):
# below a node's least rows each chunk is its own coreset, the leaves are
# many and the build crawls (40,000 rows of 12,050 features in chunks of 43
# rows took 34 CPU seconds and 2.1 times the memory, against 0.5 s in chunks
# of 10,000); the least max_memory_gb that builds is named instead.
_LEAST_ADVISED_CHUNK = 1_000
# An estimation state: a basis and its inverse per class, in float64, and
# the work of making them.
_STATE_BYTES_PER_VALUE = 20
# The share of the memory a build counts on.
_MEMORY_SHARE = 0.8
# What the sensitivities of a sparse chunk's class hold for its further
# one-hot columns (`_held_bytes`), fitted to the peaks of builds of two to
# eight columns of 300 to 5,000 categories (bench/bench_encoding_memory.py
# --several) and of the leverage calls alone: per value of the rows
# peeling leaves times the further columns present among them and the
# numbers, their residual as float64 (the least any route holds: the
# decomposition that a failed factorization falls back on makes it dense);
# per value of that residual's Gram matrix, the matrix and its factor, and
# with the product route the inverse factor too, and per value of the
# residual the product and the work on its rows; per pair of a residual
# row's nonzeros that the route of quadratic forms takes at once (as many
# as `leverage_work` tells), its gathers and products; per value of the
# rows' Gram matrix (of the order `leverage_work` tells), where the rows are
# no more than the columns, the
# matrix and the sparse bands it is made of. And per row of the input and
# further column, what the rows' codes cost beside the chunk (most of a
# build's growth where peeling takes every row).
_RESIDUAL_BYTES_PER_VALUE = 8
_GRAM_BYTES_PER_VALUE = 16
_PRODUCT_BYTES_PER_VALUE = 24
_PRODUCT_ROW_BYTES_PER_VALUE = 16
_PAIR_BYTES = 48
_ROWS_GRAM_BYTES_PER_VALUE = 9
_BYTES_PER_INPUT_ROW_COLUMN = 64
# A residual row's nonzeros are counted from the categories its rows share,
# not made: where the two routes of `cholesky_leverage` cost within this
# factor of each other, the one that holds more is taken.
_ROUTE_MARGIN = 2
# What a build of chunk_size None weighs the chunks that fit by
# (`_build_seconds`), in CPU seconds of one thread: what each chunk costs
# beside its rows (its leaf, the node it merges into, their sampling and the
# calls of their sensitivities), and what each multiply-add of the further
# one-hot columns' leverage and each row it is left to decompose cost
# (`LeverageWork.multiply_adds` and `.rows` of each class of the first
# chunk's rows, for the leaf and again for its merge). What grows as the
# rows alone (reading, encoding, the dense or closed-form sensitivities of
# numbers and of one wide column) costs the same whatever the chunk, and is
# left out. Fitted by least squares to the CPU seconds of LG builds in fixed
# chunks of 1,000 to 20,000 rows, one thread, of 200,000 rows of one column
# of 5,000 codes or two of 1,000 values, 40,000 rows of eight of 900 and
# 1,000,000 rows of ten numbers (bench/bench_chunk_choice.py --work): each
# input's rows a term of its own.
_CHUNK_SECONDS = 0.020
_MULTIPLY_ADD_SECONDS = 7.8e-11
_LEFT_ROW_SECONDS = 1.8e-5
# Of the chunks whose work comes within this factor of the least, the one
# of the most rows is taken (fewer leaves, and the model's spread).
_WORK_MARGIN = 1.05
# The chunks weighed: from the most rows the build may take down, each this
# share of the one before, to `_FEWEST_SHARE` of it.
_WORK_STEP = 0.8
_FEWEST_SHARE = 1 / 8
# Words named in a message, at most.
_SHOWN_WORDS = 3
# Columns named in the message, at most (the largest first).
_SHOWN_COLUMNS = 10


def _gb(n_bytes):
    return f"{n_bytes / 2**30:.3g} GB"


class _Work(NamedTuple):
    """How a build's own work is counted: its fixed part, what a value of a
    dense chunk holds, and what each leaf holds, `leaf(rows)` for chunks of
    `rows` rows (None: the leaves past those of chunks of `_LEAF_ROWS` rows,
    `_leaves_bytes`, the rest being in the input's rows)."""
    fixed: float = _FIXED_BYTES
    value: float = _BYTES_PER_VALUE
    leaf: object = None

    def leaves(self, rows, input_rows):
        if self.leaf is None:
            return _leaves_bytes(rows, input_rows)
        return float(_n_leaves(rows, input_rows)) * self.leaf(rows)


_WORK = _Work()


def encoding_peak_bytes(rows, n_features, closed_form=0, input_rows=0, states=0, further=None,
                        leaves=True, reading=0.0, row_bytes=_READ_TEXT_ROW_BYTES, work=_WORK):
    """The memory, in bytes, a build of an input of `input_rows` rows holds
    at its peak for chunks of `rows` rows of `n_features` features (after
    encoding). `closed_form`: for a chunk the build encodes sparse, the
    categories of the one-hot column its sensitivities take in closed form
    (0: a dense chunk). `states`: where every node keeps an estimation state,
    the classes of the rows (1 for rows without), else 0. `further`: for a
    sparse chunk, (the features of its further one-hot columns, the bytes
    their sensitivities hold as `_further_bytes` found them in the chunk's
    own rows), which then stand for those features' dense values where they
    come to less (None: the dense values). `leaves`: with what the leaves
    hold beside their rows (`_leaves_bytes`). `reading`: what reading the
    input holds beside the build (`_reading_bytes`); `row_bytes`: what it
    holds per row of the input (`input_row_bytes`); `work`: how the build's
    own work is counted (`_Work`)."""
    base = _input_share_bytes(input_rows, reading, row_bytes, work.fixed) + \
        (work.leaves(rows, input_rows) if leaves else 0.0) + \
        _states_bytes(rows, n_features, input_rows, states, closed_form)
    safe = base + float(rows) * _row_bytes(n_features, closed_form, work.value)
    if further is None or not closed_form:
        return safe
    width, held = further
    return min(safe, base + float(held) + float(rows) * _row_bytes(
        int(n_features) - int(width), closed_form, work.value))


def input_row_bytes(numbers, text, in_memory):
    """What a build holds per row of its input whatever its chunks, for rows
    of `numbers` features beside its one-hot columns, of text columns or
    none (`text`), handed to it in memory (a frame, arrays) or not (files).
    The leaves of both are counted apart (`_frame_leaf_bytes`)."""
    if in_memory:
        return _FRAME_ROW_BYTES + _BYTES_PER_INPUT_VALUE * max(0, int(numbers)) + \
            (_FRAME_TEXT_ROW_BYTES if text else 0)
    return _FRAME_TEXT_ROW_BYTES if text else 0


def _read_row_bytes(text):
    """What the decisions of how a file is read count a row of it to hold
    (`_READ_ROW_BYTES`; with text columns, `_READ_TEXT_ROW_BYTES`)."""
    return _READ_TEXT_ROW_BYTES if text else _READ_ROW_BYTES


def _frame_leaf_bytes(rows, columns, n_features, n_classes):
    """What each leaf of a build (of a frame or of files) in chunks of
    `rows` rows holds, its node and the node it merges into: `_LEAF_FIXED_BYTES`, and
    `_NODE_VALUE_BYTES` per row a node draws (`node_rows`, of `n_features`
    encoded features and `n_classes` classes) and column of the input as
    given (`columns`: its numbers and text columns)."""
    return float(_LEAF_FIXED_BYTES) + float(_NODE_VALUE_BYTES) * \
        node_rows(max(1, int(rows)), n_features, n_classes) * max(1, int(columns))


def _input_share_bytes(input_rows, reading, row_bytes, fixed=_FIXED_BYTES):
    """What a build of `input_rows` rows holds whatever its chunks: the fixed
    part, `row_bytes` per row, and what reading it holds."""
    return float(fixed) + float(max(0, input_rows)) * row_bytes + float(reading)


def _reading_bytes(manager, first_rows):
    """What reading the manager's input holds beside the build: nothing for a
    frame or arrays (the caller holds them); for files read at once (no
    larger than `whole_file_bytes` allows) what the two largest hold parsed
    (`_parsed_factor` times their text: a folder's next file is parsed
    beside the pieces of the one before), else what reading them in blocks
    of pieces of the first data's `first_rows` rows holds
    (`_block_read_bytes`); for files that cannot tell their bytes (stored in
    a cloud, compressed) the blocks' least."""
    if not getattr(manager, "_read_from_files", False):
        return 0.0
    about = getattr(manager, "_files_about", None)
    if about is None:
        return float(_BLOCK_READ_LEAST)
    if _parsed_at_once(about):
        return _parsed_bytes(about)
    return _block_read_bytes(float(first_rows) * about.line)


def _parsed_at_once(about):
    """Whether the build parses at once the files of which `files_about`
    told `about` (their largest no larger than the read decided allows), not
    in blocks."""
    return about.largest <= about.whole


def _piece_row_bytes(about):
    """What a row of a piece of the files of which `files_about` told
    `about` holds while the build takes the piece in, past what its chunk
    holds: `_PIECE_TEXT_VALUE_BYTES` a column its first lines read as text
    (0 where they cannot tell)."""
    if not about or not about.texts:
        return 0.0
    return float(_PIECE_TEXT_VALUE_BYTES) * len(about.texts)


def _block_read_bytes(piece_bytes):
    """What reading files in blocks of pieces of `piece_bytes` of text holds
    beside the build: `_BLOCK_READ_FIXED`, and `_BLOCK_READ_FACTOR` times
    the text of a block as the reader makes it of such pieces
    (`block_pieces`; a file shorter than a piece is one block of itself)."""
    piece_bytes = max(0.0, float(piece_bytes))
    return float(_BLOCK_READ_FIXED) + _BLOCK_READ_FACTOR * block_pieces(piece_bytes) * piece_bytes


def _parsed_bytes(about):
    """What the two largest files of `about` hold parsed at once: a
    folder's next file is parsed beside the pieces of the one before."""
    return _parsed_factor(about) * float(about.two)


def _parsed_factor(about):
    """What a byte of the files of which `files_about` told `about` holds
    while a file is parsed at once: as their first lines tell it, by their
    columns (`files_about`), else `_WHOLE_READ_FACTOR`."""
    if about[4]:
        return float(about[4]) / max(1.0, float(about[2]))
    return _WHOLE_READ_FACTOR


def _as_blocks_bytes(about):
    """The largest file (its text, in bytes) whose read at once holds no
    more than reading it in blocks, for files of which `files_about` told
    `about`: the least blocks hold (`_block_read_bytes` of a block of
    `READ_BLOCK_BYTES`, fewer rows make no smaller block) over what a byte
    of them holds parsed at once, the next file's beside it (the two
    largest)."""
    least = _block_read_bytes(READ_BLOCK_BYTES)
    return int(least / _parsed_factor(about) * about.largest / max(1, about.two))


def _holds_more_at_once(about, whole):
    """Whether a read of the files of `about` that parses at once files of
    up to `whole` bytes parses so their largest, which holds more parsed at
    once than read in blocks."""
    return _as_blocks_bytes(about) < about.largest <= whole


def files_rows(manager):
    """About how many rows the manager's files hold (0: its input is no
    files, or they cannot tell)."""
    about = getattr(manager, "_files_about", None)
    return int(about[0]) if about else 0


def whole_file_bytes(max_memory_gb, about=None):
    """The largest file (its text, in bytes) that a build of `max_memory_gb`
    parses at once, for files of which `files_about` told `about` (about
    their rows, the largest one's bytes, a line's bytes, the two largest
    ones' bytes, what a row holds parsed; None: they cannot tell). Without a
    limit, the reader's own bound. Under one, the larger of: the largest
    file whose whole read (`_parsed_factor` times its text, and the next
    file's beside it) takes, with the input's share (`_input_share_bytes`,
    its columns not read yet: the most a row of a file is counted), no more
    than `_WHOLE_READ_SHARE` of what the build may use, the rest left for
    its chunks; and one whose whole read holds no more than reading it in
    blocks of `READ_BLOCK_BYTES`. Where the chunks of the build do not fit
    beside the whole read but would beside blocks, the check of the build
    says so (`ReadInBlocks`) before anything is built, and the build reads
    the files in blocks (`in_blocks`)."""
    if max_memory_gb is None:
        return WHOLE_FILE_BYTES
    if not about:
        return _AS_BLOCKS_BYTES
    # Several files: the two largest parsed at once, beside each other.
    room = _reading_room(max_memory_gb, about) * (about[1] / max(1, about[3]))
    return int(min(WHOLE_FILE_BYTES, max(_as_blocks_bytes(about), room / _parsed_factor(about))))


def _reading_room(max_memory_gb, about):
    """What reading the files of which `files_about` told `about` may hold
    in a build of `max_memory_gb`: `_WHOLE_READ_SHARE` of what the build may
    use, less the input's share (`_input_share_bytes`, its columns not read
    yet: the most a row of a file is counted)."""
    return _WHOLE_READ_SHARE * _MEMORY_SHARE * memory_bytes(max_memory_gb) - \
        _input_share_bytes(about[0], 0.0, _read_row_bytes(True))


class FileRead(NamedTuple):
    """How a build reads its files (`file_read`): the largest file parsed
    at once (its text, in bytes; None: the reader's own bound), and the
    rows of a piece it reads (None: those of its chunks)."""
    whole_bytes: int | None
    rows: int | None


def file_read(max_memory_gb, about, chunk_size, blocks=False, states=0, features=None):
    """How a build of `max_memory_gb` and `chunk_size` (None: chosen by the
    build) reads files of which `files_about` told `about` (None: they
    cannot tell), decided before it reads them: the one decision that
    `_reading_bytes` counts, which every read of files for a build (its
    reads, its insights) takes.

    A file is parsed at once where it is no larger than `whole_file_bytes`
    allows (with `blocks`, the read again after `ReadInBlocks`, only where
    that holds no more than reading it in blocks), and, where it holds more
    than reading it in blocks, only where the build's chunks fit beside it
    (`_fits_beside_whole`, by what the files' first lines tell of their
    columns: `features` tells which columns are features, `states` the
    estimation states the nodes keep, as `encoding_peak_bytes` takes them):
    else a file parsed at once would be parsed again in blocks. chunk_size
    None reads pieces of `READ_ROWS` rows; under a limit, where those pieces
    read in blocks (`_block_read_bytes`) would take, with the input's
    share, more than `_WHOLE_READ_SHARE` of what the build may use, it reads
    pieces whose blocks hold the least (of no more than `READ_BLOCK_BYTES`
    of text, their rows taken in, `_piece_row_bytes`, no more than a block
    read holds), of at least `_LEAST_PIECE_ROWS` rows, or, for rows so long
    that no chunk fits beside such pieces (`_fits_beside_pieces`), of a
    block's text (`most_chunk_rows`): so the chunk it chooses fits wherever
    a chunk given to it does."""
    if not about:
        whole = whole_file_bytes(max_memory_gb)
    elif blocks:
        whole = min(whole_file_bytes(max_memory_gb), _as_blocks_bytes(about))
    else:
        whole = whole_file_bytes(max_memory_gb, about)
    if max_memory_gb is not None and about and _holds_more_at_once(about, whole) \
            and not _fits_beside_whole(about, max_memory_gb, chunk_size, states, features):
        whole = _as_blocks_bytes(about)
    if chunk_size is not None and chunk_size > 0:
        return FileRead(whole, chunk_size)
    rows = READ_ROWS
    if chunk_size is None and max_memory_gb is not None and about and about[1] > whole:
        line = float(about[2])
        if _block_read_bytes(READ_ROWS * line) > _reading_room(max_memory_gb, about):
            # Pieces of no more than a block's text (fewer rows make no
            # smaller block: the reader joins them up to one), whose rows
            # taken in hold no more than the block read.
            least = int(READ_BLOCK_BYTES / max(line, 1.0))
            taken = _piece_row_bytes(about)
            if taken:
                least = min(least, int(_BLOCK_READ_FACTOR * READ_BLOCK_BYTES / taken))
            rows = max(_LEAST_PIECE_ROWS, min(READ_ROWS, least))
            if not _fits_beside_pieces(about, max_memory_gb, rows, states, features):
                # Rows so long that no chunk fits beside reading pieces of
                # the least rows above (where a chunk given reads pieces of
                # its own rows, and may fit): pieces of a block's text, of
                # twice the least chunk advised at least, which hold the
                # least whatever the limit (so that a larger one, which a
                # refusal names, reads no more); the build chooses chunks
                # of half a piece at most (`most_chunk_rows`).
                block = int(READ_BLOCK_BYTES / max(line, 1.0))
                rows = max(2 * _LEAST_ADVISED_CHUNK, min(rows, block))
    return FileRead(whole, rows)


def most_chunk_rows(most, piece_rows):
    """The most rows of a chunk a build of chunk_size None chooses, of at
    most `most`, where its files are read in pieces of `piece_rows` rows
    (None: not so): half a piece, so that the first piece, from which the
    build is sized, is never all the rows of a chunk. Pieces of fewer than
    `_LEAST_PIECE_ROWS` rows are read only for long rows (`file_read`);
    pieces of more leave `most` as it is."""
    if piece_rows is None or not 0 < piece_rows < _LEAST_PIECE_ROWS:
        return most
    return max(1, min(int(most), int(piece_rows) // 2))


def _fits_beside_whole(about, max_memory_gb, chunk_size, states, features):
    """Whether, by what the first lines of the files of `about` tell of
    their columns, the chunks of a build of `max_memory_gb` and
    `chunk_size` fit beside its largest files parsed at once: the peak the
    check of the build finds once it has read them (`encoding_peak_bytes`,
    for `states`), told before. `features(label)` tells what a column is:
    None no feature, "text" or "numbers" a feature of that type declared,
    "read" a feature as its first lines read it (`features` None: every
    column is that).

    A feature of text makes a feature of each of its categories, which only
    a read of all its rows counts: beside a chunk given, such files are
    read in blocks. chunk_size None chooses a chunk that fits beside the
    read, its least (`_LEAST_ADVISED_CHUNK` rows) counted with a feature for
    each column. Files whose first lines cannot tell their columns are read
    in blocks."""
    if about.labels is None or about.texts is None:
        return False
    n_features, n_text = _first_lines_features(about, features)
    if chunk_size is None:
        rows = min(_LEAST_ADVISED_CHUNK, about.rows)
    elif n_text:
        return False
    else:
        rows = chunk_size if chunk_size > 0 else about.rows
    reading = _parsed_bytes(about)
    peak = encoding_peak_bytes(max(1, rows), n_features, 0, about.rows, states,
                               reading=reading,
                               row_bytes=_read_row_bytes(bool(n_text)))
    return peak <= _MEMORY_SHARE * memory_bytes(max_memory_gb)


def _first_lines_features(about, features):
    """(features, of which text) of the files of `about` by what their first
    lines tell, a feature for each column (`_fits_beside_whole`)."""
    n_features = n_text = 0
    for label in about.labels:
        kind = "read" if features is None else features(label)
        if kind is None:
            continue
        n_features += 1
        n_text += kind == "text" or (kind == "read" and label in about.texts)
    return n_features, n_text


def _fits_beside_pieces(about, max_memory_gb, piece_rows, states, features):
    """Whether, by what the first lines of the files of `about` tell of
    their columns (as `_fits_beside_whole` counts them), a chunk of half a
    piece of `piece_rows` rows or fewer, down to `_LEAST_ADVISED_CHUNK`,
    fits beside reading the files in blocks of such pieces. Files whose
    first lines cannot tell their columns are taken to fit."""
    if about.labels is None or about.texts is None:
        return True
    n_features, n_text = _first_lines_features(about, features)
    reading = _block_read_bytes(float(piece_rows) * about.line)
    allowed = _MEMORY_SHARE * memory_bytes(max_memory_gb)
    rows = max(1, int(piece_rows) // 2)
    while True:
        if encoding_peak_bytes(rows, max(1, n_features), 0, about.rows, states,
                               reading=reading, row_bytes=_read_row_bytes(bool(n_text))) \
                <= allowed:
            return True
        if rows <= _LEAST_ADVISED_CHUNK:
            return False
        rows = max(_LEAST_ADVISED_CHUNK, rows // 2)


class ReadInBlocks(Exception):
    """Raised by the check of a build that parsed a file at once, before
    anything is built, where its chunks fit the memory only beside the file
    read in blocks: the build reads it again so. `file_read` parses a file
    at once only where the columns its first lines tell fit beside it; the
    rest of its rows may tell otherwise (a column of numbers there that
    words further on make text, more classes than a classification's least
    for the estimation states), which no decision before the read knows."""


def read_whole(manager):
    """Whether the build of the manager's input parses at once a file that
    holds more so than read in blocks (`_reading_bytes` counts the whole
    read)."""
    about = getattr(manager, "_files_about", None) \
        if getattr(manager, "_read_from_files", False) else None
    return bool(about) and _holds_more_at_once(about, about.whole)


@contextlib.contextmanager
def in_blocks(manager):
    """The manager's files counted as read in blocks, for the check's
    estimate, while in the block."""
    about = manager._files_about
    manager._files_about = about._replace(whole=-1)
    try:
        yield
    finally:
        manager._files_about = about


def _leaves_bytes(rows, input_rows):
    """What the leaves of an input of `input_rows` rows in chunks of `rows`
    hold beside their rows: `_BYTES_PER_LEAF` for each leaf more than
    chunks of `_LEAF_ROWS` make."""
    more = _n_leaves(rows, input_rows) - _n_leaves(_LEAF_ROWS, input_rows)
    return float(_BYTES_PER_LEAF) * max(0, more)


def _n_leaves(rows, input_rows):
    """The leaves of an input of `input_rows` rows in chunks of `rows` (at
    least one of each)."""
    return -(-max(1, int(input_rows)) // max(1, int(rows)))


def _states_bytes(rows, n_features, input_rows, states, closed_form=0):
    """The estimation states of `encoding_peak_bytes`: each leaf's (the
    input's `input_rows` rows in chunks of `rows`, the last of those left)
    state per class. Of a dense chunk, a basis `n_features` wide and as
    long as its rows (at most `n_features` a class). Of a sparse chunk whose
    one-hot column of `closed_form` categories is taken in closed form, the
    state held by its categories: a weight and a mean over the other
    features (and the intercept) per feature at most, and the basis of the
    residual of the other features, as long as its rows at most. The
    leaves' states alone follow the peaks measured
    (bench/bench_encoding_memory.py): a merged node's pool is two coresets,
    fewer rows than its leaves held."""
    if not states or rows <= 0:
        return 0.0
    n_features = max(1, int(n_features))
    full, last = divmod(max(int(input_rows), int(rows)), int(rows))
    if closed_form:
        others = max(0, n_features - int(closed_form)) + 1

        def leaf(leaf_rows):
            if leaf_rows <= 0:
                return 0
            return int(states) * ((n_features + 2) * others + others * min(others, leaf_rows))

        return float(_STATE_BYTES_PER_VALUE) * (full * leaf(int(rows)) + leaf(last))
    longest = int(states) * n_features
    return float(_STATE_BYTES_PER_VALUE) * n_features * (
        full * min(int(rows), longest) + min(last, longest))


def _row_bytes(n_features, closed_form=0, value=_BYTES_PER_VALUE):
    """What a chunk's row adds to `encoding_peak_bytes`, `value` bytes a
    dense value."""
    if closed_form:
        return _SPARSE_ROW_BYTES + max(0, int(n_features) - int(closed_form)) * value
    return max(1, int(n_features)) * value


def _held_bytes(work):
    """What the sensitivities of a class hold for its further one-hot
    columns, in bytes, for the `LeverageWork` of its rows (None: no row left
    once those alone in a category are peeled).

    Rows no more than the columns are factored as they are (the rows' Gram
    matrix, of the order the work gives); more rows, through the residual's
    Gram matrix and its factor, with the quadratic forms of each row's pairs
    of nonzeros or the product with the inverse factor, whichever
    `cholesky_leverage` takes. Never less than the residual's dense values."""
    if work is None:
        return 0.0
    dense = float(_RESIDUAL_BYTES_PER_VALUE) * work.rows * work.width
    if work.by_rows:
        return max(dense, float(_ROWS_GRAM_BYTES_PER_VALUE) * work.gram_order * work.gram_order)
    if work.pairs_cost * _ROUTE_MARGIN < 1:
        held = float(_GRAM_BYTES_PER_VALUE) * work.width * work.width + \
            _PAIR_BYTES * work.pairs_in_hand
    else:
        held = float(_PRODUCT_BYTES_PER_VALUE) * work.width * work.width + \
            _PRODUCT_ROW_BYTES_PER_VALUE * float(work.rows) * work.width
    return max(dense, held)


def _class_held_bytes(codes, widths, alive, numbers):
    """`_held_bytes` of the rows of one class: `codes` the category codes of
    each one-hot column of its rows (-1: none), `widths` the columns'
    categories, `alive` the rows of weight, `numbers` the other features,
    as the leverage route works on them (`leverage_work`)."""
    return _held_bytes(leverage_work(codes, widths, alive, numbers))


def _first_rows(manager, columns, closed_form, first, rows, classes):
    """What `_further_bytes` reads of the first `rows` rows of `first` (the
    first data, a `Dataset`): (the category codes of each one-hot column,
    their categories, the rows of weight, each row's class: the labels of
    `first.y` with `classes`, else one, -1 for none), once; None where the
    chunk is not sparse, holds one one-hot column, or the first data holds
    fewer rows (the further columns are then sized as dense values)."""
    if not closed_form or len(columns) < 2 or first is None or first.X is None or \
            len(first.X) < rows:
        return None
    pp = manager.data_params_internal.preprocessing
    mv = pp.missing_values_params
    X = first.X.iloc[:rows] if isinstance(first.X, pd.DataFrame) else np.asarray(first.X)[:rows]
    found = one_hot_codes(X, ohe_used_categories=pp.ohe_used_categories,
                          missing_values=mv["features"],
                          removed_columns=mv.get("removed_features", []))
    if len(found) < 2:
        return None
    sizes = {int(k): len(v) for k, v in pp.ohe_used_categories.items()}
    codes = [np.asarray(c, dtype=np.int64) for c in found.values()]
    widths = [sizes[int(pos)] for pos in found]
    alive = np.ones(rows)
    if first.sample_weight is not None:
        w = np.asarray(first.sample_weight, dtype=np.float64).reshape(-1)[:rows]
        alive = np.where(w > 0, 1.0, 0.0)
    labels = np.zeros(rows, dtype=np.int64)
    y = None if first.y is None else np.asarray(first.y)[:rows]
    if classes and y is not None and y.ndim == 1:
        labels = pd.factorize(pd.Series(y))[0]
    return codes, widths, alive, labels


def _further_bytes(columns, closed_form, works, input_rows):
    """(features of the further one-hot columns, the bytes their
    sensitivities hold) for a sparse chunk of several one-hot columns, found
    in the first chunk's own rows: `works`, the `LeverageWork` of each class
    of the chunk's rows among those `_first_rows` read (`_class_works`);
    None where it read none or fewer (`works` None). Per class, the rows
    left after peeling and the further categories present among them
    (`_held_bytes`): the largest class decides. A file read in pieces of the
    chunk's size gives that chunk first, and a frame holds it: both decide
    alike. Beside the chunk, `_BYTES_PER_INPUT_ROW_COLUMN` per row of the
    input and further column."""
    if works is None:
        return None
    held = max([_held_bytes(work) for work in works] or [0.0])
    width = sum(c.width for c in columns) - closed_form
    return width, held + float(input_rows) * _BYTES_PER_INPUT_ROW_COLUMN * (len(columns) - 1)


def _class_works(found, rows, numbers):
    """The `LeverageWork` of each class of the first `rows` of the rows
    `_first_rows` read (`found`), beside `numbers` other features (None for
    a class no row of which is left once those alone in a category are
    peeled)."""
    codes, widths, alive, labels = found
    codes, alive, labels = [c[:rows] for c in codes], alive[:rows], labels[:rows]
    return [leverage_work([c[labels == k] for c in codes], widths, alive[labels == k], numbers)
            for k in np.unique(labels[labels >= 0])]


def _build_seconds(rows, input_rows, works):
    """The CPU seconds a build of `input_rows` rows in chunks of `rows`
    spends past what its rows alone cost (`_CHUNK_SECONDS` a chunk), with
    `works` the `LeverageWork` of each class of a chunk's rows (None: no
    further one-hot columns to decompose)."""
    chunks = _n_leaves(rows, input_rows)
    works = [w for w in works or [] if w is not None]
    adds = sum(w.multiply_adds() for w in works)
    left = sum(w.rows for w in works)
    return chunks * (_CHUNK_SECONDS + _MULTIPLY_ADD_SECONDS * adds + _LEFT_ROW_SECONDS * left)


def _cheapest_within(peak, allowed, most, seconds, works):
    """The chunk of `most` rows or fewer, down to `_FEWEST_SHARE` of it by
    steps of `_WORK_STEP`, whose `peak(rows)` is within `allowed` and whose
    `seconds(rows)` is least, or of the most rows among those within
    `_WORK_MARGIN` of the least; None where none of those fits. The chunks
    are tried from the most rows down, and no further than the first that
    fits and leaves its classes nothing to decompose (`works(rows)`): fewer
    rows leave nothing either, and only add chunks."""
    tried, rows = [], max(1, int(most))
    while rows >= max(1, most * _FEWEST_SHARE):
        if peak(rows) <= allowed:
            tried.append((seconds(rows), rows))
            if all(w is None for w in works(rows) or []):
                break
        if rows == 1:
            break
        rows = min(rows - 1, int(rows * _WORK_STEP))
    if not tried:
        return None
    least = min(t for t, _ in tried)
    return max(r for t, r in tried if t <= least * _WORK_MARGIN)


def _closed_form(columns, sparse_rows, known=True):
    """The categories of the column a chunk's sensitivities take in closed
    form (its widest), or 0 where the build encodes its chunks dense: trees
    that take dense rows (`sparse_rows` false), or fewer one-hot features
    than make the build encode sparse. The route is the build's, told by the
    categories of the first data, the columns the encoding makes of them
    (`known`: whether it goes sparse, and the group taken among its
    columns), or by those of the whole input (`known` false)."""
    if not sparse_rows or sum(_widths(columns, known)) < SPARSE_ONE_HOT_FROM:
        return 0
    column = _in_closed_form(columns, known=known)
    return 0 if column is None else (column.count if known else column.width)


def _widths(columns, known):
    """The one-hot features each of `columns` makes: of the categories of
    the first data (`known`, as the encoding makes them), or of the whole
    input."""
    return [c.count if known else c.width for c in columns]


def _in_closed_form(columns, least=_MIN_GROUP, known=False):
    """The one-hot column of `columns` whose categories a sparse chunk's
    sensitivities take in closed form, as the leverage routes choose the
    group (`_widest`: the widest, the first of equals, by the features each
    makes, `_widths`); None where it holds fewer than `least` categories (by
    default the fewest those routes take in closed form, `_MIN_GROUP`)."""
    at = _widest(_widths(columns, known), least)
    return None if at is None else columns[at]


class _Estimate:
    """`encoding_peak_bytes` of a build of the manager's features by chunks
    of any size (`peak`), with the arguments `chunk_peak_bytes` takes and
    the first `found_rows` rows of the first data read once for the further
    one-hot columns (`_first_rows`): what the check judges a chunk by, what
    its advice and chunk_size None's choice (`chunk_rows`) size a chunk by,
    and the CPU chunk_size None weighs the chunks that fit by (`seconds`).

    The route is the one the whole input makes: a frame and a file decide
    alike. A file's first piece that knows too few of the categories to be
    encoded sparse (a short piece) makes the build encode dense the
    features it knows; the peak is then the larger of the two routes, so
    that the same rows judge alike whatever the piece, and no build holds
    more than judged."""

    def __init__(self, manager, columns, first_rows, n_instances, sparse_rows, states, first,
                 classes, found_rows, left_out=(), clustering=False):
        # `left_out`: one-hot columns of `columns` the estimate is made
        # without (advice that names them); the further columns left are
        # then counted as dense values, the most they hold. `clustering`:
        # the nodes are k-means coresets.
        gone = {id(c) for c in left_out}
        every = columns
        columns = [c for c in columns if id(c) not in gone]
        self.columns = columns
        self.whole = _whole_features(manager, every) - sum(c.width for c in left_out)
        self.closed_form = _closed_form(columns, sparse_rows, known=False)
        self.dense_known = 0 if _closed_form(columns, sparse_rows) or not self.closed_form \
            else int(manager.n_features_expected) - sum(c.count for c in left_out)
        self.input_rows = _input_rows(every, first_rows, n_instances, manager)
        self.states = states
        self.classes = classes
        self.reading = _reading_bytes(manager, first_rows)
        self.first_rows = int(first_rows)
        self.in_memory = not getattr(manager, "_read_from_files", False)
        numbers = self.whole - sum(c.width for c in columns)
        self.row_bytes = input_row_bytes(numbers, bool(columns), self.in_memory)
        self.clustering = clustering
        self.work = self._work(numbers + len(columns), self.whole)
        about = getattr(manager, "_files_about", None) if not self.in_memory else None
        # Files read in blocks: pieces of their rows, taken in whole.
        self.piece_row_bytes = 0.0 if not about or _parsed_at_once(about) else \
            _piece_row_bytes(about)
        self.found = None if left_out else \
            _first_rows(manager, columns, self.closed_form, first, found_rows, classes)
        self._works = {}

    def _work(self, given, n_features):
        """How the build's own work is counted (`_Work`), for an input of
        `given` columns as given and `n_features` encoded features."""
        n_classes = max(1, int(self.classes or 1))

        def leaf(rows):
            return _frame_leaf_bytes(rows, given, n_features, n_classes)

        if self.clustering:
            return _Work(_CLUSTERING_FIXED_BYTES, _CLUSTERING_BYTES_PER_VALUE, leaf)
        return _Work(leaf=leaf)

    def works(self, rows):
        """The `LeverageWork` of each class of a chunk of `rows` of the first
        rows (`_class_works`), peeled once for its memory and its work; None
        where none were read or fewer."""
        if self.found is None or rows > self.found[2].size:
            return None
        if rows not in self._works:
            numbers = self.whole - sum(c.width for c in self.columns)
            self._works[rows] = _class_works(self.found, rows, numbers)
        return self._works[rows]

    def further(self, rows):
        return _further_bytes(self.columns, self.closed_form, self.works(rows), self.input_rows)

    def peak(self, rows, leaves=True, further=True, input_rows=None):
        """The peak of chunks of `rows` rows; `further` false: the further
        one-hot columns as dense values; `input_rows`: of an input of so
        many rows instead of the build's (its further columns dense)."""
        if input_rows is None:
            input_rows = self.input_rows
        else:
            further = False
        out = encoding_peak_bytes(rows, self.whole, self.closed_form, input_rows,
                                  self.states, self.further(rows) if further else None, leaves,
                                  self.reading, self.row_bytes, self.work)
        if self.dense_known:
            out = max(out, encoding_peak_bytes(rows, self.dense_known, 0, input_rows,
                                               self.states, None, leaves, self.reading,
                                               self.row_bytes, self.work))
        return out + self.pieces(rows)

    def pieces(self, rows):
        """What the rows of a piece of the files read past a chunk of `rows`
        rows hold: a piece is taken in whole before it is cut into chunks
        (its text columns read whatever the features built on)."""
        return self.piece_row_bytes * max(0, self.first_rows - int(rows))

    def peak_without_columns(self, rows):
        """The peak of chunks of `rows` rows of the features beside the
        one-hot columns alone (dense), with the pieces read as `peak`
        counts them."""
        others = self.whole - sum(c.width for c in self.columns)
        return encoding_peak_bytes(rows, others, 0, self.input_rows, self.states, None, True,
                                   self.reading, input_row_bytes(others, False, self.in_memory),
                                   self._work(others, others)) + self.pieces(rows)

    def seconds(self, rows):
        """The CPU of the build in chunks of `rows` rows (`_build_seconds`)."""
        return _build_seconds(rows, self.input_rows, self.works(rows))

    def input_share(self):
        return _input_share_bytes(self.input_rows, self.reading, self.row_bytes, self.work.fixed)

    def most_within(self, allowed):
        """The most rows of a chunk whose `peak` is within `allowed` (0:
        none; see `_most_within`). With estimation states the search keeps
        to chunks of at most a basis's rows, where the states hold the same
        whatever the chunk."""
        hi = max(1, int(self.input_rows))
        if self.states:
            hi = min(hi, int(self.states) * max(1, int(self.whole)))
        return _most_within(self.peak, allowed, hi)[0]


def _least_gb(need):
    """The least max_memory_gb, to three figures, whose share a build needing
    `need` bytes fits in."""
    gb = need / _MEMORY_SHARE / 2**30
    digits = max(0, 2 - math.floor(math.log10(gb)))
    out = round(math.ceil(gb * 10**digits) / 10**digits, digits)
    while _MEMORY_SHARE * memory_bytes(out) < need:
        out = round(out + 10**-digits, digits)
    return out


def _shown(words, total=None):
    """The first of `words` (of `total` words, when more than those kept)."""
    listed = ", ".join(repr(v) for v in words[:_SHOWN_WORDS])
    more = max(len(words), total or 0) - _SHOWN_WORDS
    return listed + (f" and {more:,} more" if more > 0 else "")


class _Column:
    """What one categorical column holds and what the check finds of it."""

    def __init__(self, name, count, values, declared):
        self.name, self.count, self.values, self.declared = name, count, values, declared
        # The features the column makes over the whole input: a file's first
        # piece may hold fewer of its values.
        self.width = max(count, values.distinct)
        n_numbers = values.distinct - values.n_words
        # Too many distinct numbers to be categories, made text by words that
        # are fewer than the numbers: refused however many the words are, so
        # that one word more than a few does not let the column build
        # silently as thousands of categories.
        self.many_numbers = not declared and n_numbers > _MANY_VALUES and \
            1 <= values.n_words < n_numbers
        self.words = None
        if self.many_numbers or not declared and n_numbers >= _NUMBERS_MIN and \
                1 <= values.n_words <= max(1, values.distinct // _WORDS_PER):
            self.words = values.words
        self.time = values.n_words == values.distinct and _is_time_column(values.words)
        # A count that stopped judges by the rows it counted.
        self.distinct = not declared and values.distinct > _MANY_VALUES and \
            values.distinct > DISTINCT_SHARE * values.share_rows
        self.refused = self.many_numbers or self.distinct

    def described(self):
        kind = "time" if self.time else "text"
        values = self.values
        least = "at least " if values.capped else ""
        text = f"the {kind} column {self.name!r} ({least}{values.distinct:,} distinct values"
        if self.many_numbers:
            n_numbers = values.distinct - values.n_words
            text += (f"; numbers but for {_shown(self.words, values.n_words)}, which made the "
                     f"column text: {least}{n_numbers:,} distinct numbers, too many to be "
                     "categories")
        elif self.distinct:
            rows = (f" in the first {values.share_rows:,} of its {values.rows:,} rows, where "
                    "the count stopped" if values.capped else f" in {values.rows:,} rows")
            text += (f"{rows}; about one per row, as "
                     + ("times have" if self.time else "ids have"))
        return text + ")"


def _columns(manager, first_rows):
    """The `_Column` of each one-hot encoded column, the widest first."""
    dpi = manager.data_params_internal
    pp = dpi.preprocessing
    if pp is None or not pp.ohe_used_categories:
        return []
    names = manager.features_cols
    categories = dict(zip(dpi.categorical_features_ or [], dpi.categories_ or []))
    counted = getattr(manager, "_text_values", None) or {}
    declared = getattr(manager, "_declared_features", frozenset())
    out = []
    for pos, codes in pp.ohe_used_categories.items():
        name = names[int(pos)]
        values = counted.get(name)
        if values is None:
            # A manager that did not count its columns (one restored from a
            # save): the categories of the first data stand for the column.
            cats = pd.DataFrame({"c": pd.Series(categories.get(int(pos), []), dtype=object)})
            values = text_values(cats).get("c", ColumnValues(len(codes), 0, [], 1))
            values.rows = first_rows
        out.append(_Column(name, len(codes), values, name in declared))
    return sorted(out, key=lambda c: -c.count)


def _least(columns, first_rows):
    """ "at least " where the features of `columns` over the whole input are
    more than told: the count of one stopped at its cap, and the first data
    (of `first_rows` rows), whose categories are all known, is not every
    row of the input or holds fewer values."""
    return "at least " if any(
        c.values.capped and (first_rows < c.values.rows or c.count < c.width)
        for c in columns) else ""


def _listed(columns):
    shown = columns[:_SHOWN_COLUMNS]
    listed = ", ".join(c.described() for c in shown)
    if len(columns) > len(shown):
        listed += f" and {len(columns) - len(shown)} more"
    return listed


# A feature left out of a suggested "features" list.
_LEFT_OUT = object()


def _dtype_text(dtype):
    """A declared type as a user writes it in data_params "features"."""
    dtype = np.dtype(dtype)
    if dtype.kind == "U":
        return "str"
    if dtype.kind == "M":
        return str(dtype)
    return dtype.name


def _features(manager, changes):
    """The data_params "features" entry that builds on every feature of the
    manager, its declared types kept, with `changes` (name: a type to
    declare, or `_LEFT_OUT`) made. The whole list: a "features" list names
    every feature to build on, so advice naming only the changed column
    would, followed as written, build on that column alone."""
    # The manager fills in a type for every feature it learnt; only those the
    # user declared are written back.
    declared = getattr(manager, "_declared_features", frozenset())
    items = []
    for field in manager.data_params.features or []:
        dtype = changes.get(field.name, field.dtype if field.name in declared else None)
        if dtype is _LEFT_OUT:
            continue
        entry = f"'name': {field.name!r}" + (
            "" if dtype is None else f", 'dtype': {_dtype_text(dtype)!r}")
        # A bare entry is taken for a name only where it is text: a column
        # labelled otherwise (0, 1, ... of a frame made from an array) is
        # written out as a field.
        items.append(repr(field.name) if dtype is None and isinstance(field.name, str)
                     else "{" + entry + "}")
    text = '"features": [' + ", ".join(items) + "]"
    if getattr(manager, "_array_columns", False) and _LEFT_OUT in changes.values():
        # An array's columns are named by position: the array leaves the
        # column out too.
        kept = [i for i, field in enumerate(manager.data_params.features or [])
                if changes.get(field.name) is not _LEFT_OUT]
        text += f" with X[:, {kept!r}] as X"
    return text


def _warn_words(manager, columns):
    """Warn of the columns of numbers that a few words made text."""
    for c in columns:
        if c.words is None or c.refused:
            continue
        # Every word kept: advice naming some would, followed, leave the rest.
        words = list(c.words)
        user_warning(
            f"Feature {c.name!r} holds numbers but for {_shown(c.words)}, which made the column "
            f"text: it is built as the categories it holds, as pandas reads it, "
            f"{one_hot_features(c.count, c.values)}. To "
            f"read the words as missing numbers instead: reader_kwargs={{'na_values': "
            f"{ {c.name: words}!r}}} "
            f"for a file; for a frame, pd.to_numeric(frame[{c.name!r}], errors='coerce') (or "
            "replace them with NaN). Declaring its type \"str\" in data_params \"features\" "
            "(which lists every feature to build on) keeps its categories without this "
            f"warning: {_features(manager, {c.name: 'str'})}.")


def _advice(manager, refused):
    """What to do about the refused columns, one sentence per cause. Each
    sentence's "features" list makes its own change to its own columns and
    the first change advised to the other refused columns (a time declared,
    an id left out), so that following it leaves no refused column behind
    but those whose fix is outside "features" (words read as missing)."""
    numbers = [c for c in refused if c.many_numbers]
    times = [c for c in refused if c.time and not c.many_numbers]
    ids = [c for c in refused if not c.time and not c.many_numbers]
    fixed = {**{c.name: "datetime64[ns]" for c in times}, **{c.name: _LEFT_OUT for c in ids}}
    parts = []
    if numbers:
        # Every word kept: advice naming some would, followed, leave the rest.
        # The words of each column alone: a word that is a category of
        # another column stays one.
        words = {c.name: list(c.words) for c in numbers}
        # Every column for a frame too: naming the first alone, the others
        # would be refused again.
        names = [c.name for c in numbers]
        converted = f"pd.to_numeric(frame[{names[0]!r}], errors='coerce')" if len(names) == 1 \
            else f"frame[{names!r}].apply(pd.to_numeric, errors='coerce')"
        parts.append(
            "Read the words as missing numbers: reader_kwargs={'na_values': "
            f"{words!r}}} for a file" + "".join(
                f" (the first {len(c.words):,} of the {c.values.n_words:,} words of {c.name!r})"
                for c in numbers if c.values.n_words > len(c.words))
            + f"; for a frame, {converted} (or replace them with NaN). "
            "Or, where the numbers are codes "
            "(zip codes, say) rather than amounts, keep them as categories: declare the type "
            "\"str\" in data_params \"features\", which lists every feature to build on: "
            + _features(manager, {**fixed, **{c.name: "str" for c in numbers}}) + ".")
    if times:
        parts.append(
            "A time column is built as one number (its days since 1970-01-01) when its "
            "type is declared \"datetime64[ns]\" in data_params \"features\", which lists "
            f"every feature to build on: {_features(manager, fixed)}; or leave it out of "
            "\"features\": " + _features(manager, {**fixed, **{c.name: _LEFT_OUT for c in times}})
            + " (a sequence column belongs in data_params \"seq_column\", a row's key in "
            "\"index\").")
    if ids:
        parts.append(
            "Leave such columns out of data_params \"features\", which lists every feature to "
            f"build on (ids belong in \"index\" or \"properties\"): {_features(manager, fixed)}; "
            "or declare their type \"str\" there to encode them all the same: "
            + _features(manager, {**fixed, **{c.name: "str" for c in ids}}) + ".")
    return " ".join(parts)


def _input_rows(columns, first_rows, n_instances, manager=None):
    """The rows of the whole input, as far as the build knows them: those it
    was told (`n_instances`), those of the first data, those a file's
    reader counted its text columns over, and about those of the manager's
    files by their bytes."""
    return max([int(n_instances or 0), int(first_rows), files_rows(manager)]
               + [int(c.values.rows) for c in columns])


def chunk_peak_bytes(manager, chunk_rows, first_rows, n_instances=None, sparse_rows=False,
                     states=0, first=None, classes=0, clustering=False):
    """`encoding_peak_bytes` of the manager's features: the memory a build
    holds at its peak for chunks of `chunk_rows` rows, encoded as the build
    will encode them (sparse where its trees take sparse rows,
    `sparse_rows`, and the one-hot features are many), every distinct value
    of the whole input a feature. `first_rows`, `n_instances`: the rows of
    the first data and those the build was told of; `states` as
    `encoding_peak_bytes` takes it; `first`: the first data, from which a
    sparse chunk's further one-hot columns are sized (`_further_bytes`);
    `classes`: the classes the nodes draw for where the labels are classes
    (their nodes' rows, `node_rows`; their further columns are sized class
    by class), else 0; `clustering`: the
    nodes are k-means coresets, whose work holds less."""
    estimate = _Estimate(manager, _columns(manager, first_rows), first_rows, n_instances,
                         sparse_rows, states, first, classes, chunk_rows, clustering=clustering)
    return estimate.peak(chunk_rows)


def _whole_features(manager, columns):
    """The features of the manager, each column's distinct values of the
    whole input one each."""
    return int(manager.n_features_expected) + sum(c.width - c.count for c in columns)


def check_encoding_size(manager, chunk_rows, first_rows, max_memory_gb, chunk_rule,
                        n_instances=None, sparse_rows=False, states=0, first=None,
                        classes=0, chosen=False, clustering=False, most=None):
    """Refuse, with a ValueError that names the columns and says what to do,
    a one-hot encoding of the manager's text columns that a build of chunks
    of `chunk_rows` rows cannot hold or that cannot be meant, and warn of
    columns of numbers that a few words made text (see the module's text).
    `first_rows`: the rows of the first data, from which the features were
    learnt; `chunk_rule`: how the chunk's rows were chosen, for the message;
    `n_instances`: the rows the build was told of (None: not told);
    `sparse_rows`: whether every tree of the build takes sparse rows;
    `states`: as `encoding_peak_bytes` takes it; `first`, `classes`: as
    `chunk_peak_bytes` takes them; `chosen`: the chunk is the one chunk_size
    None chose (`chunk_rows`), by the estimate it is judged by, so that it
    fits wherever a chunk does; `most`: the most rows chunk_size None may
    choose (None: all the input's).

    A build no chunk of which fits is refused, naming the least
    max_memory_gb that builds (`_refuse_no_chunk`): any build, text columns
    or none, where what it holds whatever its chunks (the fixed part, its
    input's rows, reading its files) passes the memory, and chunk_size None
    of a frame or of text columns where the chunk it chose, the one that
    holds least, does not fit (naming the columns too where chunks would
    fit without them). A chunk the caller
    gave is judged with what its leaves hold and what reading the files
    holds beside it: where it does not fit, for whatever cause (its one-hot
    features, a small chunk's many leaves, many other features), it is
    refused, and the columns are named only where they are the cause. The
    chunk a refusal advises fits by the same estimate, leaves and all, and
    is never fewer than `_LEAST_ADVISED_CHUNK` rows (or all of fewer): where
    only smaller chunks fit, the refusal names the least max_memory_gb that
    builds the chunk asked for, and the columns to leave out, instead."""
    columns = _columns(manager, first_rows)
    refused = [c for c in columns if c.refused]
    if refused:
        # Told over the whole input, as the columns are judged: the same rows
        # from a directory, a file read in pieces or a frame say the same.
        text = (f"One-hot encoding {_listed(refused)} would make {_least(refused, first_rows)}"
                f"{sum(c.width for c in refused):,} features (one per distinct value), "
                f"{_whole_features(manager, columns):,} features in all. ")
        raise ValueError(text + _advice(manager, refused))
    allowed = _MEMORY_SHARE * memory_bytes(max_memory_gb)
    limit = (f"max_memory_gb={max_memory_gb!r}" if max_memory_gb is not None
             else "the machine's memory")
    estimate = _Estimate(manager, columns, first_rows, n_instances, sparse_rows, states, first,
                         classes, chunk_rows, clustering=clustering)
    input_rows = estimate.input_rows
    need = estimate.peak(chunk_rows)
    # chunk_size None is judged with the chunk it chose, the one that holds
    # least: the leaves of a frame and of files are counted apart from their
    # rows, and with them.
    if estimate.input_share() > allowed or chosen and need > allowed:
        _refuse_no_chunk(manager, estimate, columns, first_rows, chunk_rows, chunk_rule,
                         allowed, limit, chosen, most)
    if not columns and (chosen or need <= allowed):
        return
    whole = estimate.whole
    closed_form = estimate.closed_form
    # Told where the estimate counts what several leaves hold.
    leaves = _n_leaves(chunk_rows, input_rows) > 1 and \
        estimate.work.leaves(chunk_rows, input_rows) > 0
    state_bytes = _states_bytes(chunk_rows, whole, input_rows, states, closed_form)
    in_closed_form = _in_closed_form(columns, least=0) if closed_form else None
    # The further columns' part of the chunk, where their sensitivities are
    # sized from the first chunk's rows: shared by their features.
    further = estimate.further(chunk_rows)
    dense_further = need == estimate.peak(chunk_rows, further=False)
    per_feature = None if further is None or dense_further or not further[0] else \
        further[1] / further[0]

    def column_bytes(c):
        # What the column adds to a chunk: in closed form a sparse row's
        # cost (the column the route takes so), else its values (or its
        # share of what the further columns hold); and its share of the
        # estimation states' width.
        share = state_bytes * c.width / whole
        if c is in_closed_form:
            return float(chunk_rows) * _SPARSE_ROW_BYTES + share
        if per_feature is not None:
            return per_feature * c.width + share
        return float(chunk_rows) * c.width * estimate.work.value + share

    # The encoding is what a chunk cannot hold where the chunk would fit
    # without its one-hot features, or where they are most of what it needs.
    # A chunk given that needs more for other reasons (many other features,
    # the reading of its files, what its leaves hold) is refused too, naming
    # the memory and a chunk that fit: built, it would pass the limit.
    encoded = sum(column_bytes(c) for c in columns)
    by_encoding = need - encoded <= allowed or 2 * encoded > need
    if need <= allowed:
        _warn_words(manager, columns)
        manager.warn_text_times()
        return
    fit = estimate.most_within(allowed)
    advised = fit if fit >= min(_LEAST_ADVISED_CHUNK, input_rows) else 0
    n_leaves = _n_leaves(chunk_rows, input_rows)
    held = (f"Chunks of {chunk_rows:,} rows ({chunk_rule}) of "
            + (f"{whole:,}" if not by_encoding else "so many") + " features need about "
            f"{_gb(need)} of memory" + (f" with what their {n_leaves:,} leaves hold" if leaves
                                        else "")
            + f", more than {_MEMORY_SHARE:.0%} of {limit} ({_gb(allowed)}). ")
    raise_to = f"aise max_memory_gb to {_least_gb(need)!r} or more"
    chunk = f", or give a chunk_size of {advised:,} rows." if advised else "."
    if not by_encoding:
        raise ValueError(held + "R" + raise_to + chunk)
    # The costliest columns whose features, left out all at once, bring the
    # chunk within the memory by the estimate made without them (the route
    # and the input's share change with them): followed, the advice builds.
    # Where leaving them all out does not, the advice is the memory alone.
    named = []
    for c in sorted(columns, key=lambda c: -column_bytes(c)):
        named.append(c)
        without = _Estimate(manager, columns, first_rows, n_instances, sparse_rows, states,
                            None, classes, chunk_rows, left_out=named, clustering=clustering)
        if without.peak(chunk_rows) <= allowed:
            break
    else:
        raise ValueError(held + "R" + raise_to + chunk)
    raise ValueError(
        f"One-hot encoding {_listed(named)} would make {_least(named, first_rows)}"
        f"{sum(c.width for c in named):,} features (one per distinct value), "
        f"{whole:,} features in all. " + held
        + "Leave such columns out of data_params \"features\", which lists every feature to "
        "build on: " + _features(manager, {c.name: _LEFT_OUT for c in named})
        + "; r" + raise_to + chunk)


def _refuse_no_chunk(manager, estimate, columns, first_rows, chunk_rows, chunk_rule, allowed,
                     limit, chosen, most=None):
    """Refuse a build that no chunk fits in the memory (`allowed` bytes):
    what it holds whatever its chunks (`_Estimate.input_share`) passes it
    alone, or, for chunk_size None (`chosen`), leaves too little beside it
    for the rows and leaves of any chunk (`chunk_rows`, the chunk it chose,
    then holds the least of all). Names the least max_memory_gb that builds
    chunks of `chunk_rows` rows, for chunk_size None of at least
    `_LEAST_ADVISED_CHUNK` rows (or all of fewer: smaller chunks crawl), and,
    where a chunk would fit without the one-hot `columns`, those columns to
    leave out: for chunk_size None, a chunk of those it may choose (of up to
    `most` rows) of at least as many rows, the one it would choose without
    them, which need not be the one that holds least with them."""
    share = estimate.input_share()
    least_rows = min(_LEAST_ADVISED_CHUNK, estimate.input_rows)
    rows = max(chunk_rows, least_rows) if chosen else chunk_rows
    reading = f", {_gb(estimate.reading)} reading its files" if estimate.reading else ""
    without = rows
    if chosen and share <= allowed and columns:
        # Without the columns, more leaves of fewer rows may hold more than
        # fewer of more: the chunks are searched as chunk_size None searches.
        top = max(1, min(int(most or estimate.input_rows), estimate.input_rows))
        found = _most_within(estimate.peak_without_columns, allowed, top)[0]
        if found >= least_rows:
            without = found
    by_encoding = share <= allowed and columns and \
        estimate.peak_without_columns(without) <= allowed
    text = (f"A build of {estimate.input_rows:,} rows needs about "
            f"{_gb(estimate.peak(chunk_rows))} of memory in chunks of {chunk_rows:,} rows "
            f"({chunk_rule}), more than {_MEMORY_SHARE:.0%} of {limit} ({_gb(allowed)}): what "
            f"it holds whatever its chunks, about {_gb(share)} ({_gb(estimate.work.fixed)} fixed"
            + (f", {estimate.row_bytes:,} bytes a row of the input" if estimate.row_bytes else "")
            + f"{reading}), "
            + ("passes it alone" if share > allowed else
               "leaves too little beside it for any chunk's rows and what its leaves hold")
            + ". ")
    least = f"aise max_memory_gb to {_least_gb(estimate.peak(rows))!r} or more: the least " \
        f"that builds chunks of {rows:,} rows."
    if not by_encoding:
        raise ValueError(text + "R" + least)
    raise ValueError(
        text + f"One-hot encoding {_listed(columns)} would make {_least(columns, first_rows)}"
        f"{sum(c.width for c in columns):,} features (one per distinct value), "
        f"{estimate.whole:,} features in all: without them chunks of {without:,} rows fit. Leave "
        "such columns out of data_params \"features\", which lists every feature to build on: "
        + _features(manager, {c.name: _LEFT_OUT for c in columns}) + "; or r" + least)


def _most_within(peak, allowed, most):
    """(the most rows, 1 to `most`, whose `peak(rows)` is within `allowed`,
    0 where none is; then the rows of the least peak, else None). The peak need not grow
    with the rows: more leaves of fewer rows hold more beside them
    (`_BYTES_PER_LEAF`, and an estimation state each). So chunks are tried
    from `most` down, a tenth fewer rows at a time, and the first that fits
    is refined up to the one tried before it (for a peak that grows with the
    rows, the most that fits); where none fits, the least is refined
    between the chunks tried beside the least of them."""
    tried, rows = [], max(1, int(most))
    while True:
        tried.append((peak(rows), rows))
        if tried[-1][0] <= allowed or rows == 1:
            break
        rows = max(1, min(rows - 1, int(rows * 0.9)))
    if tried[-1][0] <= allowed:
        lo, hi = rows, tried[-2][1] if len(tried) > 1 else rows
        while hi - lo > 1:
            mid = (lo + hi) // 2
            lo, hi = (mid, hi) if peak(mid) <= allowed else (lo, mid)
        return lo, None
    least = tried.index(min(tried))
    lo = tried[min(least + 1, len(tried) - 1)][1]
    hi = tried[max(least - 1, 0)][1]
    while hi - lo > 2:
        third = (hi - lo) // 3
        a, b = lo + third, hi - third
        lo, hi = (lo, b) if peak(a) <= peak(b) else (a, hi)
    return 0, min(range(lo, hi + 1), key=lambda r: (peak(r), -r))


def chunk_rows(manager, most, first_rows, max_memory_gb, n_instances=None, sparse_rows=False,
               states=0, first=None, classes=0, clustering=False):
    """The rows of a chunk that a build of chunk_size None chooses, by the
    estimate the check refuses by (`_Estimate`: the route the build takes,
    dense, sparse, several one-hot columns sized from the first chunk's
    rows, estimation states, what reading its files and its leaves hold),
    with the arguments `chunk_peak_bytes` takes: of the chunks up to `most`
    rows whose build stays within `_MEMORY_SHARE` of the memory, the one of
    the least CPU (`_cheapest_within`): the most rows that fit, but where
    several one-hot columns' work grows faster than the rows; where none
    fits (the parts beside the chunk alone need more), the chunk that holds
    least (`_most_within`).
    And the most rows one chunk of the whole input may hold within the
    memory, for a build of one chunk (at least one)."""
    columns = _columns(manager, first_rows)
    allowed = _MEMORY_SHARE * memory_bytes(max_memory_gb)
    estimate = _Estimate(manager, columns, first_rows, n_instances, sparse_rows, states, first,
                         classes, min(int(most), int(first_rows)), clustering=clustering)
    most = max(1, min(int(most), estimate.input_rows))
    # Several one-hot columns sized from the first rows: their work grows
    # faster than the chunk's rows, and a chunk of fewer rows can cost less.
    # Else the most rows that fit cost least (a chunk's own cost, and the
    # rest as the rows).
    rows = None if estimate.found is None else _cheapest_within(
        estimate.peak, allowed, most, estimate.seconds, estimate.works)
    holds_least = None
    if rows is None:
        rows, holds_least = _most_within(estimate.peak, allowed, most)
    # One chunk of all the rows: the input is the chunk, and a first data that
    # holds fewer rows cannot tell what further columns hold.
    lo, hi = 0, max(1, int(allowed // _row_bytes(estimate.whole, estimate.closed_form,
                                                  estimate.work.value)))
    while hi - lo > 1:
        mid = (lo + hi) // 2
        fits = estimate.peak(mid, input_rows=mid) <= allowed
        lo, hi = (mid, hi) if fits else (lo, mid)
    return rows or holds_least, max(1, lo)
