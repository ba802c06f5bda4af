"""Encoding of feature tables for training: fill missing values, drop removed
columns and one-hot encode categorical columns into a fixed set of columns."""

import numbers

import numpy as np
import pandas as pd
import scipy.sparse as sp

__all__ = ["encoded_frame", "encoded_matrix", "one_hot_codes", "preprocess_data_ohe"]


def _as_frame(X):
    if isinstance(X, pd.DataFrame):
        return X
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"X must be two-dimensional, found {X.ndim} dimension(s)")
    # Only read: every result is made in arrays of its own, so the frame
    # need not copy X first (pandas 3 copies an array by default).
    return pd.DataFrame(X, copy=False)


def _category_codes(values, categories, categories_as_str):
    """The position of every value among `categories`; -1 for a value in
    none of them (and for a missing value)."""
    if not categories_as_str:
        codes = _number_codes(values, categories)
        if codes is not None:
            return codes
    if categories_as_str:
        values = values.map(lambda v: v if pd.isna(v) else str(v))
        categories = [str(c) for c in categories]
    values = pd.Index(values, dtype=object)
    codes = pd.Index(categories, dtype=object).get_indexer(values)
    codes[np.asarray(values.isna())] = -1
    return codes


# Integers from which float64 no longer holds every one.
_EXACT_INTEGERS = 2**53


def _number_codes(values, categories):
    """`_category_codes` of float values among categories that are all plain
    numbers (stored rows hold a category as the number of its code); None for
    other values or categories. Equal numbers match, as they do in the index
    of objects, without a Python object made for every value."""
    array = values.to_numpy() if isinstance(values, (pd.Series, pd.Index)) else np.asarray(values)
    if array.dtype.kind != "f":
        return None
    numbers = np.asarray(categories) if len(categories) else np.zeros(0)
    # Text, booleans alone, objects and integers beyond int64 are no plain numbers.
    if numbers.ndim != 1 or numbers.dtype.kind not in "iuf":
        return None
    k = numbers.size
    if numbers.dtype.kind in "iu" and k and numbers[0] == 0 and numbers[-1] == k - 1 and \
            np.array_equal(numbers, np.arange(k)):
        # The categories are the codes 0..k-1: a value's code is itself
        # where it is one of them.
        codes = np.full(array.shape, -1, dtype=np.intp)
        with np.errstate(invalid="ignore"):
            inside = np.flatnonzero((array >= 0) & (array < k))
        whole = array[inside]
        exact = whole == np.floor(whole)
        codes[inside[exact]] = whole[exact].astype(np.intp)
        return codes
    numbers = numbers.astype(np.float64)
    # Integers beyond float64's exact ones would meet values they differ from.
    if not (np.abs(numbers[np.isfinite(numbers)]) < _EXACT_INTEGERS).all():
        return None
    codes = pd.Index(numbers, dtype=np.float64).get_indexer(array)
    codes[np.isnan(array)] = -1
    return codes


def _one_hot(codes, out):
    """The 0/1 columns of the category `codes` (-1: in no category, a row
    of zeros) written into `out`, rows x categories of zeros."""
    known = codes >= 0
    out[np.flatnonzero(known), codes[known]] = 1.0


# Matrices whose columns become float64 exactly as each column alone would:
# float64 keeps its values (and its fill values land in float64), and integer
# and boolean values hold no gaps to fill.
_WHOLE_MATRIX_DTYPES = tuple(np.dtype(t) for t in (np.float64, np.int64, np.int32, np.uint8, np.bool_))


def _plain_numeric(X, frame, removed, fills, share=False):
    """`preprocess_data_ohe` of a numeric matrix without categorical columns:
    the kept columns converted at once and the gaps filled in one assignment,
    where a column at a time costs more than the work on the rows of a chunk.
    With `share`, a float64 matrix that the encoding leaves as it is (no
    column removed, no gap to fill) is given back as a read-only view."""
    kept = [pos for pos in range(X.shape[1]) if pos not in removed]
    if share and not removed and X.dtype == np.float64 and not (fills and np.isnan(X).any()):
        data = X.view()
        data.flags.writeable = False
        return pd.DataFrame(data, columns=list(frame.columns), index=frame.index, copy=False)
    # A copy either way, X is never changed; column-major as a take of
    # columns by a list gives it, and a plain copy is the cheaper of the two.
    if len(kept) == X.shape[1]:
        data = np.array(X, dtype=np.float64, order="F")
    else:
        data = np.asarray(X[:, kept], dtype=np.float64)
    fill = np.array([fills.get(pos, np.nan) for pos in kept], dtype=np.float64)
    gaps = np.isnan(data)
    # Most chunks have no gap: listing the positions of none costs more
    # than finding that there is none.
    if gaps.any():
        np.copyto(data, fill, where=gaps)
    # The frame takes `data` as it is: it is a copy of our own already.
    return pd.DataFrame(data, columns=[frame.columns[pos] for pos in kept], index=frame.index,
                        copy=False)


def preprocess_data_ohe(X, *, ohe_used_categories, te_used_categories, missing_values,
                        removed_columns, categories_as_str=False, copy=False):
    """The encoded features of `X` as a data frame of floats.

    Columns are named by position in `X`: `ohe_used_categories` maps the
    position of each categorical column to its categories, `missing_values` a
    position to the value its missing entries take, and `removed_columns` lists
    positions to leave out. The other columns come first, in order, as
    numbers; then each categorical column, in position order, gives one 0/1
    column per category, named "<column>_<category>". A category not listed
    gives zeros, so the width depends on the categories alone.

    With `categories_as_str`, values and categories are matched by their text,
    so 1 and "1" are the same category. `X` is never changed, and the result
    never shares memory with it, so `copy` asks for nothing more. Target encoding is not offered: a
    non-empty `te_used_categories` raises NotImplementedError.
    """
    return encoded_frame(X, ohe_used_categories=ohe_used_categories,
                         te_used_categories=te_used_categories, missing_values=missing_values,
                         removed_columns=removed_columns, categories_as_str=categories_as_str)


def encoded_width(n_cols, ohe_used_categories, removed_columns):
    """How many columns the encoding (`preprocess_data_ohe`) of rows of
    `n_cols` columns has: one per column kept as a number, one per category
    of each one-hot encoded column, none for the removed columns."""
    removed = {int(c) for c in removed_columns or ()}
    categorical = {int(c): cats for c, cats in (ohe_used_categories or {}).items()}
    return sum(len(categorical[pos]) if pos in categorical else 1
               for pos in range(n_cols) if pos not in removed)


class _Plan:
    """What the encoding of one matrix takes: which columns stay numbers,
    which are one-hot encoded (with their categories), and each column's
    values with its gaps filled."""

    def __init__(self, X, ohe_used_categories, te_used_categories, missing_values,
                 removed_columns, feature_names):
        if te_used_categories:
            raise NotImplementedError("Target encoding of categorical features is not "
                                      "supported; use one-hot encoding")
        self.X = X
        self._frame = None
        # A float64 matrix's columns are read from it as they are (no frame
        # and no Series made for them).
        self.matrix = X if isinstance(X, np.ndarray) and X.ndim == 2 and \
            X.dtype == np.float64 else None
        n_cols = X.shape[1] if self.matrix is not None else self.frame.shape[1]
        self.removed = {int(c) for c in removed_columns or ()}
        self.categorical = {int(c): list(cats) for c, cats in (ohe_used_categories or {}).items()}
        self.fills = {int(c): v for c, v in (missing_values or {}).items()}
        for pos in [*self.removed, *self.categorical, *self.fills]:
            if not 0 <= pos < n_cols:
                raise ValueError(f"column position {pos} is outside X, which has {n_cols} columns")
        self.feature_names = feature_names
        self.numeric = [pos for pos in range(n_cols)
                        if pos not in self.removed and pos not in self.categorical]
        self.encoded = [pos for pos in sorted(self.categorical) if pos not in self.removed]
        self.one_hot_width = sum(len(self.categorical[pos]) for pos in self.encoded)
        # Held once made: the sparse route's count and the matrix it then
        # builds read the same columns and codes.
        self._numbers = None
        self._codes = {}

    @property
    def frame(self):
        if self._frame is None:
            self._frame = _as_frame(self.X)
        return self._frame

    def n_rows(self):
        return self.matrix.shape[0] if self.matrix is not None else len(self.frame)

    def floats(self, pos):
        """The column's values with its gaps filled, as float64, read from a
        float64 matrix when its fill is a number; None otherwise (the column
        is then read through `column`)."""
        fill = self.fills.get(pos)
        if self.matrix is None or not (fill is None or isinstance(fill, numbers.Real)):
            return None
        values = self.matrix[:, pos]
        if fill is not None:
            gaps = np.isnan(values)
            if gaps.any():
                values = np.where(gaps, fill, values)
        return values

    def column(self, pos):
        col = self.frame.iloc[:, pos]
        if pos in self.fills:
            missing = col.isna().to_numpy()
            if missing.any():
                # Filled in a copy through numpy: pandas' fillna would also
                # change the type of object columns.
                values = col.to_numpy(copy=True)
                values[missing] = self.fills[pos]
                col = pd.Series(values, index=col.index, name=col.name)
        return col

    def _numbers_of(self, pos):
        floats = self.floats(pos)
        if floats is not None:
            return floats
        try:
            return self.column(pos).to_numpy(dtype=np.float64)
        except (TypeError, ValueError) as e:
            what = f"column {self.frame.columns[pos]!r}" if self.feature_names is None else \
                f"Feature {self.feature_names[pos]!r}"
            raise ValueError(f"{what} is not numeric and has no categories to encode it "
                             f"with: {e}") from None

    def numbers(self):
        """The numeric columns' values, in order, as float64; held by the
        plan, which `write_numbers` then writes from."""
        if self._numbers is None:
            self._numbers = [self._numbers_of(pos) for pos in self.numeric]
        return self._numbers

    def write_numbers(self, out):
        """The numeric columns, in order, into the columns of `out`: those
        `numbers` holds, else made one at a time (a copy of a frame's column
        is then held no longer than its writing)."""
        for at, pos in enumerate(self.numeric):
            out[:, at] = self._numbers[at] if self._numbers is not None else self._numbers_of(pos)

    def codes(self, pos, categories_as_str):
        """`_category_codes` of the categorical column at `pos`, made once: a
        float64 matrix's column read as numbers where it can be, without a
        Series made for it."""
        codes = self._codes.get(pos)
        if codes is None:
            cats = self.categorical[pos]
            floats = None if categories_as_str else self.floats(pos)
            codes = None if floats is None else _number_codes(floats, cats)
            if codes is None:
                codes = _category_codes(self.column(pos), cats, categories_as_str)
            self._codes[pos] = codes
        return codes

    def names(self):
        columns = self.frame.columns
        names = [columns[pos] for pos in self.numeric]
        for pos in self.encoded:
            # The column's name looked up once: per category it costs more
            # than the rest of a wide block's encoding.
            name = columns[pos]
            names.extend([f"{name}_{c}" for c in self.categorical[pos]])
        return names


def one_hot_codes(X, *, ohe_used_categories, missing_values, removed_columns):
    """The category codes of each one-hot encoded column of X (position:
    codes), as its encoding takes them (gaps filled; -1 for a value in none
    of the categories): what rows share a category, without the encoding."""
    plan = _Plan(X, ohe_used_categories, {}, missing_values, removed_columns, None)
    return {pos: plan.codes(pos, False) for pos in plan.encoded}


def encoded_frame(X, *, ohe_used_categories, te_used_categories, missing_values,
                  removed_columns, categories_as_str=False, share=False, feature_names=None):
    """`preprocess_data_ohe` of `X`. With `share`, a float64 matrix that the
    encoding leaves as it is comes back as a read-only view of `X` instead of
    a copy: for rows the caller made for itself and keeps unchanged.
    `feature_names`, the features the columns of an array `X` are, name a
    column that cannot be encoded."""
    plan = _Plan(X, ohe_used_categories, te_used_categories, missing_values, removed_columns,
                 feature_names)
    return _dense_frame(X, plan, categories_as_str, share)


def _dense_frame(X, plan, categories_as_str, share):
    frame, categorical = plan.frame, plan.categorical
    if not categorical and isinstance(X, np.ndarray) and X.dtype in _WHOLE_MATRIX_DTYPES:
        return _plain_numeric(X, frame, plan.removed, plan.fills, share)
    width = len(plan.numeric) + plan.one_hot_width
    # One matrix of zeros written in place: a wide one-hot block is most of
    # it, and stacking blocks made apart would copy all of it once more.
    data = np.zeros((len(frame), width), dtype=np.float64)
    plan.write_numbers(data)
    at = len(plan.numeric)
    for pos in plan.encoded:
        width = len(categorical[pos])
        _one_hot(plan.codes(pos, categories_as_str), data[:, at:at + width])
        at += width
    return pd.DataFrame(data, columns=plan.names(), index=frame.index, copy=False)


def encoded_matrix(X, *, ohe_used_categories, te_used_categories, missing_values,
                   removed_columns, categories_as_str=False, share=False, feature_names=None,
                   sparse_from=None, sparse_below=None, with_names=True):
    """(matrix, column names) of the encoding `encoded_frame` makes: a float64
    array, or the same values as a CSR matrix made from the category codes
    where the one-hot columns number `sparse_from` or more, or where the
    encoding's share of nonzero entries is below `sparse_below` (a dense block
    of thousands of categories is hundreds of megabytes of zeros per chunk,
    gigabytes for the rows of a predict, each written and read again by every
    pass over it; the CSR matrix holds a row's few entries). Without
    `with_names`, the names are None: a name per category costs more than
    the rest of a sparse encoding."""
    plan = _Plan(X, ohe_used_categories, te_used_categories, missing_values, removed_columns,
                 feature_names)
    if plan.encoded and sparse_from is not None and plan.one_hot_width >= sparse_from:
        return _sparse_matrix(plan, categories_as_str), plan.names() if with_names else None
    if plan.encoded and sparse_below is not None and plan.one_hot_width:
        # The entries are counted from the numbers and the codes the matrix
        # is then made of, without making either matrix first: a number is
        # an entry where it is not zero (NaN is one), a row's category one
        # per block where it has one; the CSR matrix holds just these.
        n = plan.n_rows()
        nnz = sum(np.count_nonzero(values) for values in plan.numbers()) + \
            sum(np.count_nonzero(plan.codes(pos, categories_as_str) >= 0) for pos in plan.encoded)
        if n and nnz / (n * (len(plan.numeric) + plan.one_hot_width)) < sparse_below:
            return _sparse_matrix(plan, categories_as_str), plan.names() if with_names else None
    frame = _dense_frame(X, plan, categories_as_str, share)
    return frame.to_numpy(dtype=np.float64), list(frame.columns)


def _sparse_matrix(plan, categories_as_str):
    """The encoding of `plan` as a CSR matrix, made from the category codes:
    sorted column indices, no entry for a zero (as one made from the dense
    matrix holds none), NaN kept."""
    n, m = plan.n_rows(), len(plan.numeric)
    # Every row's entries, column by column: its numbers, then the column of
    # its category in each block (-1: in no category of the block).
    k = m + len(plan.encoded)
    values = np.ones((n, k), dtype=np.float64)
    # Column indices as the CSR matrix keeps them: 32 bits where they fit
    # (a copy of every entry's index saved on the rows of a predict).
    width = m + plan.one_hot_width
    cols = np.empty((n, k), dtype=np.int32 if width < 2**31 else np.int64)
    plan.write_numbers(values)
    cols[:, :m] = np.arange(m)
    at = m
    for j, pos in enumerate(plan.encoded):
        codes = plan.codes(pos, categories_as_str)
        cols[:, m + j] = np.where(codes >= 0, codes + at, -1)
        at += len(plan.categorical[pos])
    # Zeros are no entries, as a sparse matrix made from the dense one holds
    # none (NaN is kept, as the dense matrix keeps it).
    kept = (values != 0) & (cols >= 0)
    # Entries per row: all k but those left out (few), found in one flat
    # pass; a count along rows of a few columns is many times slower.
    left_out = np.flatnonzero(~kept.reshape(-1)) // k
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(k - np.bincount(left_out, minlength=n), out=indptr[1:])
    return sp.csr_matrix((values[kept], cols[kept], indptr), shape=(n, at))
