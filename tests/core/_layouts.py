"""Layouts and odd values of array arguments, and the checks shared by the bad-input table.

A layout takes the C-contiguous array a function is normally called with and
returns what to pass instead: the same values in another memory layout or
container (Fortran order, a reversed or strided view, an unaligned buffer, another
byte order, a list, a frame, a sparse matrix), or an odd value of its own (no rows,
a 0-d array, None, NaN...). With it comes a C-contiguous, native-endian, aligned
array holding the same values, whose result the odd input must reproduce, and the
memory the input lives in, so that writes outside the input are caught.
"""

import dataclasses
import re
from typing import Any, Callable, Optional

import numpy as np
import pandas as pd
import scipy.sparse as sp

__all__ = [
    "ARRAY_LAYOUTS", "Made", "Memory", "assert_clear_error", "assert_same", "names_argument",
]


@dataclasses.dataclass
class Memory:
    """The buffer an input array lives in and how to find the input in a copy of it."""

    owner: Any                                # ndarray or bytearray
    locate: Callable[[Any], np.ndarray] = lambda owner: owner

    def snapshot(self):
        return bytearray(self.owner) if isinstance(self.owner, bytearray) else self.owner.copy()

    def raw(self, owner=None):
        owner = self.owner if owner is None else owner
        return bytes(owner) if isinstance(owner, bytearray) else owner.tobytes()


@dataclasses.dataclass
class Made:
    value: Any                                 # what the function receives
    same_as: Optional[np.ndarray]              # the same values, C-contiguous and native, or None
    memory: Optional[Memory] = None            # None for containers that are not numpy arrays


def _native_copy(a):
    return np.array(a, dtype=a.dtype.newbyteorder("="), order="C", copy=True)


def _whole(a):
    return Made(a, _native_copy(a), Memory(a))


def _numeric(v):
    return v.dtype.kind in "iuf"


def c_order(v):
    return _whole(v.copy())


def fortran(v):
    return None if v.ndim < 2 else _whole(np.asfortranarray(v))


def _view_of(owner, locate):
    view = locate(owner)
    return Made(view, _native_copy(view), Memory(owner, locate))


def negative_stride(v):
    if v.ndim == 0:
        return None
    flip = (slice(None, None, -1),) * v.ndim
    return _view_of(np.ascontiguousarray(v[flip]), lambda o: o[flip])


def strided(v):
    """Every other element along every axis of a larger array filled with a sentinel."""
    if v.ndim == 0 or not _numeric(v):
        return None
    step = (slice(None, None, 2),) * v.ndim
    owner = np.full(tuple(2 * s for s in v.shape), 97, dtype=v.dtype)
    owner[step] = v
    return _view_of(owner, lambda o: o[step])


def _unaligned(v):
    if v.itemsize == 1 or v.dtype.hasobject:
        return None
    # A writable bytes buffer, so functions that write in place can do so.
    buf = bytearray(v.nbytes + 1)

    def locate(o):
        return np.frombuffer(o, dtype=v.dtype, count=v.size, offset=1).reshape(v.shape)

    locate(buf)[...] = v
    made = _view_of(buf, locate)
    assert not made.value.flags.aligned
    return made


def unaligned(v):
    return _unaligned(v)


def unaligned_int64(v):
    """Whole-number floats as an unaligned int64 array (the int64 path of float inputs)."""
    if v.dtype.kind != "f" or v.size == 0 or not np.all(np.isfinite(v)) \
            or not np.all(v == np.round(v)):
        return None
    return _unaligned(v.astype(np.int64))


def read_only(v):
    a = v.copy()
    a.flags.writeable = False
    return _whole(a)


def big_endian(v):
    if not _numeric(v) or v.itemsize == 1:
        return None
    return _whole(v.astype(v.dtype.newbyteorder(">")))


def structured_field(v):
    """A field of a record array: rows 1 + itemsize apart, so neither aligned nor a
    whole number of items apart."""
    if v.ndim == 0 or not _numeric(v):
        return None
    dt = np.dtype([("pad", "i1"), ("x", v.dtype, v.shape[1:])])
    owner = np.zeros(v.shape[0], dtype=dt)
    owner["pad"] = 7
    owner["x"] = v
    return _view_of(owner, lambda o: o["x"])


def no_rows(v):
    return None if v.ndim == 0 else _whole(v[:0].copy())


def no_columns(v):
    return None if v.ndim < 2 else _whole(v[:, :0].copy())


def zero_d(v):
    return None if v.size == 0 else _whole(np.array(v.flat[0]))


def object_dtype(v):
    a = v.astype(object)
    return Made(a, v.copy(), Memory(a))


def string_dtype(v):
    try:
        return _whole(v.astype(str))
    except ValueError:
        return None  # cells holding sequences have no text form


def nan_inf(v):
    """The values as floats with NaN, +inf and -inf in place of three of them."""
    if v.size < 3 or not _numeric(v):
        return None
    a = v.astype(np.float64)
    flat = a.reshape(-1)
    flat[0], flat[flat.size // 2], flat[-1] = np.nan, np.inf, -np.inf
    return _whole(a)


def none(v):
    return Made(None, None)


def plain_list(v):
    return Made(v.tolist(), v.copy())


def pandas(v):
    if v.ndim == 1:
        return Made(pd.Series(v), v.copy())
    if v.ndim == 2:
        return Made(pd.DataFrame(v), v.copy())
    return None


def sparse(v):
    if not _numeric(v) or v.ndim not in (1, 2):
        return None
    # A vector becomes a 1 x n matrix: other values than the vector's, so no reference.
    return Made(sp.csr_matrix(v), v.copy() if v.ndim == 2 else None)


# Name -> layout.  Each returns a Made, or None where the layout does not apply to
# the array (Fortran order of a vector, a field of a 0-d array...).
ARRAY_LAYOUTS = {
    "c_order": c_order,
    "fortran": fortran,
    "negative_stride": negative_stride,
    "strided": strided,
    "unaligned": unaligned,
    "unaligned_int64": unaligned_int64,
    "read_only": read_only,
    "big_endian": big_endian,
    "structured_field": structured_field,
    "no_rows": no_rows,
    "no_columns": no_columns,
    "zero_d": zero_d,
    "object": object_dtype,
    "string": string_dtype,
    "nan_inf": nan_inf,
    "none": none,
    "list": plain_list,
    "pandas": pandas,
    "sparse": sparse,
}


# ---------------------------------------------------------------------------
# Checks
# ---------------------------------------------------------------------------

# Texts that describe the binding, not the caller's mistake.
_BINDING_JARGON = ("Unable to cast", "C++", "pybind11", "PYBIND11", "std::",
                   "incompatible function arguments", "NULL")


def assert_clear_error(exc, allowed=(TypeError, ValueError)):
    """`exc` is of an allowed type and its text speaks of the input, not of the binding."""
    assert isinstance(exc, allowed), (
        f"raised {type(exc).__name__}: {exc} (expected one of "
        f"{', '.join(t.__name__ for t in allowed)})")
    text = str(exc)
    assert text.strip(), f"{type(exc).__name__} without a message"
    jargon = [j for j in _BINDING_JARGON if j in text]
    assert not jargon, f"{type(exc).__name__} text speaks of the binding: {text}"


def names_argument(exc, *words):
    """The error text names one of `words` (an argument, a type): quoted, or standing
    alone; the argument `a` only quoted, since it is also an English word."""
    text = str(exc)
    for word in words:
        w = re.escape(word)
        if re.search(rf"[`'\"]{w}[`'\"]", text):
            return True
        if word != "a" and re.search(rf"(?<![\w-]){w}(?![\w-])", text):
            return True
    return False


def _dense(x):
    if sp.issparse(x):
        return x.toarray()
    if isinstance(x, (pd.Series, pd.DataFrame, pd.Index)):
        return x.to_numpy()
    return np.asarray(x)


def _is_array(x):
    return isinstance(x, (np.ndarray, np.generic, pd.Series, pd.DataFrame, pd.Index)) \
        or sp.issparse(x)


def _equal_values(x, y):
    try:
        if x == y:
            return True
        return bool(np.isnan(x) and np.isnan(y))
    except (TypeError, ValueError):
        return False


def assert_same(got, want, where="result"):
    """Equal structure and values; NaN equals NaN, floats within 1e-12 relative."""
    if isinstance(want, dict):
        assert isinstance(got, dict), f"{where}: {type(got).__name__} instead of a dict"
        # Item by item in order: a NaN key is found by identity only.
        assert len(got) == len(want), f"{where}: keys {list(got)} != {list(want)}"
        for (gk, gv), (wk, wv) in zip(got.items(), want.items()):
            assert_same(gk, wk, f"{where} key")
            assert_same(gv, wv, f"{where}[{wk!r}]")
        return
    if isinstance(want, (list, tuple)) and isinstance(got, (list, tuple)):
        assert type(got) is type(want), f"{where}: {type(got).__name__} != {type(want).__name__}"
        assert len(got) == len(want), f"{where}: {len(got)} items != {len(want)}"
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{where}[{i}]")
        return
    if _is_array(want) or _is_array(got) or isinstance(want, (list, tuple)):
        g, w = _dense(got), _dense(want)
        assert g.shape == w.shape, f"{where}: shape {g.shape} != {w.shape}"
        if g.dtype.hasobject or w.dtype.hasobject:
            for i, (x, y) in enumerate(zip(g.flat, w.flat)):
                if _is_array(x) or _is_array(y) or isinstance(y, (list, tuple, dict)):
                    assert_same(x, y, f"{where}.flat[{i}]")
                else:
                    assert _equal_values(x, y), f"{where}.flat[{i}]: {x!r} != {y!r}"
            return
        if g.dtype.kind in "fc" or w.dtype.kind in "fc":
            try:
                g, w = g.astype(np.float64), w.astype(np.float64)
            except (TypeError, ValueError):
                pass                      # not numbers after all: compared as they are
            else:
                np.testing.assert_allclose(g, w, rtol=1e-12, atol=0, equal_nan=True,
                                           err_msg=where)
                return
        np.testing.assert_array_equal(g, w, err_msg=where)
        return
    if type(want) in (int, float, bool, str, bytes) or want is None:
        assert type(got) is type(want), f"{where}: {type(got).__name__} {got!r} != " \
                                        f"{type(want).__name__} {want!r}"
    assert _equal_values(got, want), f"{where}: {got!r} != {want!r}"
