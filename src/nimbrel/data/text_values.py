"""What the text columns of a whole input hold: how many distinct values, and
which of them are words (values that do not read as numbers).

A build learns its categories from the first data it reads, a file's first
piece; whether a text column holds ids, or numbers with a stray word, only
its whole tells: a "?" may stand at any row. A file's reader counts them over
every row it reads (the type pass, or the one read of a file parsed at once)
and hands the count on with each frame it gives, under `TEXT_VALUES_ATTR`.
"""

import dataclasses
from typing import Any, List, Optional

import numpy as np
import pandas as pd

__all__ = ["ColumnValues", "TextValues", "TEXT_VALUES_ATTR", "block_text_values", "one_hot_features",
           "text_values"]

# The frame attribute that carries a file's `TextValues.result()`.
TEXT_VALUES_ATTR = "nimbrel_text_values"

# Distinct values counted, at most, per column (a hash each: 8 MB at most per
# column, beside a block's). Once a column has this many, its later rows are
# not counted: the count says it stopped (`ColumnValues.capped`) and over how
# many rows it ran, so that what it saw decides (the share of distinct values
# among those rows), and the words of the later rows are still looked for
# while they are fewer than the numbers counted (a column of numbers with a
# stray word near its end is told as such whatever its length).
_MOST_COUNTED = 2 ** 20
# Words kept per column, at most (their count goes on).
_KEPT_WORDS = 100


@dataclasses.dataclass
class ColumnValues:
    """A text column over a whole input: `distinct` values, `n_words` of them
    words, the first `words` of them, in the order met, over `rows` rows
    (those read as text). `capped`: the count of distinct values stopped
    (at `_MOST_COUNTED` or past it) before the last rows; `distinct` is then
    the count over the first `counted_rows` rows, and `n_words` counts the
    words of all rows while they were fewer than the numbers."""

    distinct: int
    n_words: int
    words: List[Any]
    rows: int
    capped: bool = False
    counted_rows: Optional[int] = None

    @property
    def share_rows(self):
        """The rows over which `distinct` was counted."""
        return self.counted_rows if self.capped and self.counted_rows is not None else self.rows


def one_hot_features(first, values=None):
    """The features a build makes of a one-hot encoded column, in words, as
    its warnings state them: one per distinct value of the first data read
    (`first` of them: the categories are learnt there), told beside the
    distinct values of the whole input (`values`, the column's
    `ColumnValues`; None: not counted) where that holds more, as a
    directory's first file or a file's first piece may. The same rows given
    otherwise then state the same distinct values."""
    first = int(first)
    whole = first if values is None else max(first, int(values.distinct))
    if whole == first:
        return f"one feature per distinct value ({first:,})"
    least = "at least " if values.capped else ""
    return (f"one feature per distinct value of the first data read ({first:,} of the {least}"
            f"{whole:,} distinct values of the whole input; a value met only in later rows is "
            "no feature)")


def _is_text(column):
    dtype = column.dtype
    return dtype == np.dtype(object) or isinstance(dtype, pd.StringDtype)


def _word_mask(values):
    """Which of `values` (distinct, present) do not read as numbers."""
    values = pd.Series(values, dtype=object)
    if pd.api.types.infer_dtype(values, skipna=False) == "string":
        # Text alone (a file's text column): told at once, not value by value.
        return pd.to_numeric(values, errors="coerce").isna().to_numpy()
    number = values.map(lambda v: isinstance(v, (int, float, np.integer, np.floating))
                        and not isinstance(v, (bool, np.bool_))).to_numpy(dtype=bool, copy=True)
    text = values.map(lambda v: isinstance(v, str)).to_numpy(dtype=bool)
    if text.any():
        number[text] = pd.to_numeric(values[text], errors="coerce").notna().to_numpy()
    return ~number


def _words(values):
    """The values among `values` (distinct, present) that do not read as numbers."""
    return pd.Series(values, dtype=object)[_word_mask(values)].tolist()


class TextValues:
    """Counts, frame by frame, the distinct values and words of each text
    column (by label) of the frames given to `add`."""

    def __init__(self):
        self._rows = {}
        # The rows whose distinct values were counted (all but those past
        # the cap) and the columns whose count stopped.
        self._counted_rows = {}
        self._capped = set()
        self._hashes = {}
        self._n_words = {}
        self._words = {}
        # The hashes of the words among `_hashes` (and of those met past the
        # cap): another count (of other files) merges in by them (see
        # `update`).
        self._word_hashes = {}

    def add(self, frame, columns=None, distinct=None):
        """Count the text columns of `frame` (those labelled in `columns`,
        when given; `distinct` as `block_text_values` takes it). A column of
        numbers in some frames and text in others (a file's blocks, typed
        apart) is counted over its frames of text: their rows stand for the
        rest."""
        self.merge(block_text_values(frame, columns, distinct))

    def _full(self, label):
        """Whether the count of `label` holds `_MOST_COUNTED` values: rows
        after it are not counted."""
        known = self._hashes.get(label)
        return known is not None and len(known) >= _MOST_COUNTED

    def _words_few(self, label):
        """Whether the words of `label` are still fewer than its numbers
        counted: past the cap, words are looked for only then (a column of
        more words than numbers is text whatever its later rows hold)."""
        n_words = self._n_words.get(label, 0)
        return n_words < len(self._hashes[label]) - n_words

    def merge(self, block):
        """Count one frame's `block_text_values` (made apart, on any thread)."""
        for label, (values, rows) in block.items():
            self._rows[label] = self._rows.get(label, 0) + rows
            if self._full(label):
                # Rows are left past the cap: the count stops here, and says so.
                self._capped.add(label)
                if self._words_few(label):
                    is_word = _word_mask(values)
                    self._add_new_words(label, _hash_values(values[is_word]),
                                        pd.Series(values[is_word], dtype=object).tolist())
                continue
            self._counted_rows[label] = self._counted_rows.get(label, 0) + rows
            known = self._hashes.get(label)
            hashes = _hash_values(values)
            new = ~_in_sorted(known, hashes)
            self._hashes[label] = _with_sorted(known, hashes[new])
            is_word = _word_mask(values[new])
            words = pd.Series(values[new], dtype=object)[is_word].tolist()
            self._add_words(label, hashes[new][is_word], words, len(words))

    def _add_new_words(self, label, hashes, words):
        """Note those of `words` (with their `hashes`) not met before."""
        new = ~_in_sorted(self._word_hashes.get(label), hashes)
        hashes, first = np.unique(hashes[new], return_index=True)
        words = [words[i] for i in np.flatnonzero(new)[np.sort(first)]]
        self._add_words(label, hashes, words, len(hashes))

    def _add_words(self, label, hashes, words, n_words):
        """Note `n_words` new distinct words of `label`, whose hashes are
        `hashes`, the first of them `words`."""
        self._n_words[label] = self._n_words.get(label, 0) + n_words
        self._word_hashes[label] = _with_sorted(self._word_hashes.get(label), hashes)
        kept = self._words.setdefault(label, [])
        kept.extend(words[:_KEPT_WORDS - len(kept)])

    def update(self, other, labels=None):
        """Count in the columns of the count `other` (those labelled in
        `labels`, when given): the values of other rows, say another file's,
        each distinct value counted once over both."""
        for label, theirs in other._hashes.items():
            if labels is not None and label not in labels:
                continue
            self._rows[label] = self._rows.get(label, 0) + other._rows[label]
            known = self._hashes.get(label)
            # The words of `other` not met here, in its order: those it kept
            # are named.
            # The hashes of both are sorted and unique: those of `other` not
            # met here are looked up and put in place (`_in_sorted`,
            # `_with_sorted`), not sorted again with all the hashes counted,
            # which held several copies of a column of about one value a row.
            theirs_words = other._word_hashes[label]
            if self._full(label):
                self._capped.add(label)
                if not self._words_few(label):
                    continue
                words = theirs_words[~_in_sorted(self._word_hashes.get(label), theirs_words)]
            else:
                self._counted_rows[label] = self._counted_rows.get(label, 0) + \
                    other._counted_rows[label]
                if label in other._capped:
                    self._capped.add(label)
                self._hashes[label] = theirs if known is None else \
                    _with_sorted(known, theirs[~_in_sorted(known, theirs)])
                # Words met past `other`'s cap are among its word hashes alone.
                words = theirs_words[~_in_sorted(self._word_hashes.get(label), theirs_words)]
            named = np.isin(_hash_values(other._words[label]), words)
            kept = [w for w, new in zip(other._words[label], named) if new]
            self._add_words(label, words, kept, len(words))

    def whole(self, label):
        """Whether the count of `label` holds every distinct value of its
        rows: it never reached the cap, so that however its rows were cut
        into frames it counted the same."""
        return label in self._hashes and label not in self._capped and \
            len(self._hashes[label]) < _MOST_COUNTED

    def forget(self, labels):
        """Drop the counts of the columns labelled in `labels` (to count
        them anew)."""
        for counts in (self._rows, self._counted_rows, self._hashes, self._n_words, self._words,
                       self._word_hashes):
            for label in labels:
                counts.pop(label, None)
        self._capped.difference_update(labels)

    def result(self):
        """{label: ColumnValues} of the text columns counted."""
        return {label: ColumnValues(len(hashes), self._n_words[label], list(self._words[label]),
                                    self._rows[label], label in self._capped,
                                    self._counted_rows[label])
                for label, hashes in self._hashes.items()}


def _hash_values(values):
    return pd.util.hash_array(np.asarray(values, dtype=object), categorize=False)


# The hashes of a count are kept sorted and unique: a block's are looked up by
# a binary search and put in place, where `np.isin` and `np.union1d` would
# sort (or hash) all the values counted again for each block.


def _in_sorted(known, hashes):
    """Which of `hashes` are among `known` (sorted, unique; or None)."""
    if known is None or not len(known):
        return np.zeros(len(hashes), bool)
    # Sought in their order: the search then walks `known` once, in step
    # (several times faster than in the order met, for many values).
    order = np.argsort(hashes)
    ordered = hashes[order]
    at = np.minimum(np.searchsorted(known, ordered), len(known) - 1)
    found = np.empty(len(hashes), bool)
    found[order] = known[at] == ordered
    return found


def _with_sorted(known, new):
    """`known` (sorted, unique; or None) with the hashes `new`, none of
    them among it, in place."""
    new = np.unique(new)
    if known is None:
        return new
    if not len(new):
        return known
    return np.insert(known, np.searchsorted(known, new), new)


def block_text_values(frame, columns=None, distinct=None):
    """{label: (distinct present values, rows)} of the text columns of
    `frame` (those labelled in `columns`, when given), for `TextValues.merge`:
    the work over the rows, which a reader's thread may do. `distinct`:
    {label: distinct present values, in the order met} of object columns
    whose values the caller found already."""
    if not frame.columns.is_unique:
        return {}
    out = {}
    for label in frame.columns if columns is None else columns:
        column = frame[label]
        if distinct and label in distinct and column.dtype == object:
            out[label] = (distinct[label], len(frame))
        elif isinstance(column.dtype, pd.StringDtype):
            # Text as pandas' parser gives it: its own distinct values, in
            # the order met, become Python strings, not every row's.
            values = column.array.unique()
            out[label] = (np.asarray(values[~values.isna()], dtype=object), len(frame))
        elif _is_text(column):
            # The gaps dropped from the distinct values: a pass over the
            # rows fewer than dropping them from the column.
            values = pd.unique(column.astype(object).to_numpy())
            out[label] = (values[~pd.isna(values)], len(frame))
    return out


def text_values(frame, columns=None, distinct=None):
    """{label: ColumnValues} of the text columns of one whole frame
    (`distinct` as `block_text_values` takes it)."""
    counted = TextValues()
    counted.add(frame, columns, distinct)
    return counted.result()
