import numpy as np
import pytest

from nimbrel.core.coreset.dtree_coreset import (
    fast_1dim_unique,
    fast_ndim_unique,
    legacy_random_state_to_rng,
    produce_kde_based_labels,
    rng_to_legacy_random_state,
)

# -- one random stream through both generator interfaces ---------------------------


def test_conversions_of_none_give_none():
    assert rng_to_legacy_random_state(None) is None
    assert legacy_random_state_to_rng(None) is None


def test_both_interfaces_draw_from_one_stream():
    g = np.random.default_rng(7)
    legacy = rng_to_legacy_random_state(g)
    assert isinstance(legacy, np.random.RandomState)
    drawn = [legacy.random_sample(), g.random(), legacy.random_sample()]
    np.testing.assert_array_equal(drawn, np.random.default_rng(7).random(3))
    back = legacy_random_state_to_rng(legacy)
    assert isinstance(back, np.random.Generator) and back.bit_generator is g.bit_generator


@pytest.mark.parametrize("convert", [rng_to_legacy_random_state, legacy_random_state_to_rng])
def test_conversions_refuse_seeds(convert):
    with pytest.raises(AttributeError):
        convert(3)


# -- order-keeping uniqueness -----------------------------------------------------


def test_fast_1dim_unique_keeps_first_appearance():
    np.testing.assert_array_equal(fast_1dim_unique(np.array([3, 1, 3, 2, 1])), [3, 1, 2])
    out = fast_1dim_unique(np.array([np.nan, 2.0, np.nan]))
    assert len(out) == 2 and np.isnan(out[0]) and out[1] == 2.0


@pytest.mark.parametrize("rows, expected", [
    ([[1, 2], [3, 4], [1, 2]], [(1, 2), (3, 4)]),
    ([[5, 1], [1, 5], [5, 1], [1, 5]], [(5, 1), (1, 5)]),
    (np.empty((0, 2)), []),
    ([[np.nan, 1.0], [np.nan, 1.0]], None),     # NaN equals nothing: both rows stay
])
def test_fast_ndim_unique(rows, expected):
    out = fast_ndim_unique(np.asarray(rows))
    if expected is None:
        assert len(out) == 2
    else:
        assert out == expected


def plain_ndim_unique(X):
    # The definition: every row as a tuple, kept in order of first appearance.
    seen = {}
    for row in X:
        seen.setdefault(tuple(row), None)
    return list(seen)


_rng = np.random.default_rng(5)
_halves = _rng.integers(-3, 3, (3000, 2)) / 2.0


@pytest.mark.parametrize("X", [
    np.array([[np.nan, 1.0], [2.0, 3.0], [np.nan, 1.0], [2.0, 3.0], [1.0, np.nan]]),
    np.array([[-0.0, 1.0], [0.0, 1.0], [0.0, -1.0], [np.inf, -np.inf], [np.inf, -np.inf]]),
    np.array([[2**53], [2**53 + 1], [2**53], [-(2**63)], [2**63 - 1]], dtype=np.int64),
    np.array([[1, 2], [1, 2], [2, 1]], dtype=np.int8),
    np.array([[4_000_000_000], [7], [4_000_000_000]], dtype=np.uint32),
    np.array([[2**64 - 1], [3], [2**64 - 1]], dtype=np.uint64),
    np.array([[True, False], [True, False], [False, False]]),
    np.array([[0.1, 0.2], [0.1, 0.2], [0.2, 0.1]], dtype=np.float32),
    np.array([[0.5], [np.nan], [0.5]], dtype=np.float16),
    np.array([[1 + 2j], [1 + 2j], [np.nan + 0j]]),
    np.array([["a", 1], ["a", 1], [None, 2], [None, 2]], dtype=object),
    np.empty((0, 3)),
    np.empty((0, 2), dtype=np.int64),
    np.empty((4, 0)),
    _halves,                                    # many rows, few distinct values
    np.where(_rng.random((3000, 2)) < 0.05, np.nan, _halves),
    np.asfortranarray(_halves)[::-3, ::-1],     # strided, reversed, Fortran order
    np.arange(12.0).reshape(2, 2, 3)[:, 0, :],  # a non-contiguous view
    [[1, 2], [1, 2], [3, 4]],                   # not an array
], ids=lambda X: getattr(X, "dtype", type(X).__name__).__str__())
def test_fast_ndim_unique_matches_its_definition(X):
    # repr shows every element's type and value (-0.0, nan), so the first
    # row of each group and the elements of its tuple must be the very ones.
    assert repr(fast_ndim_unique(X)) == repr(plain_ndim_unique(X))


_NAN = float("nan")     # one object: rows holding it would match by identity


@pytest.mark.parametrize("rows, expected", [
    ([[_NAN, 1], [_NAN, 1]], [(_NAN, 1), (_NAN, 1)]),
    (np.array([[_NAN, 1], [_NAN, 1]], dtype=object), [(_NAN, 1), (_NAN, 1)]),
    ([(_NAN, 1.0), (2.0, 3.0), (_NAN, 1.0), (2.0, 3.0), (1.0, _NAN)],
     [(_NAN, 1.0), (2.0, 3.0), (_NAN, 1.0), (1.0, _NAN)]),
    ([[np.float32(_NAN)], [np.float32(_NAN)], [np.float32(2)]],
     [(np.float32(_NAN),), (np.float32(_NAN),), (np.float32(2),)]),
    ([[complex(_NAN, 0)], [complex(_NAN, 0)]], [(complex(_NAN, 0),), (complex(_NAN, 0),)]),
    (np.array([["a", _NAN], ["a", _NAN], ["a", 1.0], ["a", 1.0]], dtype=object),
     [("a", _NAN), ("a", _NAN), ("a", 1.0)]),
], ids=["list", "object-array", "mixed", "float32-items", "complex", "text-and-nan"])
def test_rows_holding_nan_stay_apart_whatever_holds_them(rows, expected):
    # As for a float array: a row holding NaN equals no other row.
    out = fast_ndim_unique(rows)
    assert repr(out) == repr(expected)
    items = [v for r in rows for v in r]
    if not any(isinstance(v, (str, complex)) for v in items):
        # The same rows as a float array take the compiled path.
        assert len(out) == len(fast_ndim_unique(np.asarray(rows, dtype=np.float64)))


def test_fast_ndim_unique_needs_rows():
    with pytest.raises(TypeError):
        fast_ndim_unique(np.array([1, 2, 3]))


# -- class labels from the density of a target --------------------------------------


def bimodal(n=400, seed=0):
    rng = np.random.default_rng(seed)
    return np.r_[rng.normal(0.0, 1.0, n // 2), rng.normal(10.0, 1.0, n - n // 2)]


@pytest.mark.parametrize("bw", ["silverman", "ISJ"])
@pytest.mark.parametrize("n", [400, 3000])          # below and above the automatic grid
def test_bimodal_target_splits_between_the_modes(bw, n):
    y = bimodal(n)
    labels = produce_kde_based_labels(bw, y)
    assert labels.dtype == np.int32 and labels.shape == y.shape
    # The lower mode's bulk and the upper mode's bulk land in different classes,
    # and labels never decrease as the target grows.
    assert labels[y < 2].max() < labels[y > 8].min()
    order = np.argsort(y, kind="stable")
    assert np.all(np.diff(labels[order]) >= 0)
    if bw == "silverman":
        assert set(labels.tolist()) == {0, 1}
        cut = y[labels == 1].min()
        assert 2.0 < cut < 8.0


@pytest.mark.filterwarnings("ignore:Silverman's rule currently ignores all weights")
def test_weights_move_the_cut_away_from_the_heavier_mode():
    # Targets spread over the valley show where the cut falls.
    y = np.r_[bimodal(600), np.linspace(2.0, 8.0, 61)]
    cut = {}
    for name, w in [("plain", None), ("upper heavy", np.where(y > 5, 5.0, 1.0)),
                    ("lower heavy", np.where(y < 5, 5.0, 1.0))]:
        labels = produce_kde_based_labels("silverman", y, w)
        assert set(labels.tolist()) == {0, 1}
        cut[name] = y[labels == 1].min()
    assert cut["upper heavy"] < cut["plain"] < cut["lower heavy"]


@pytest.mark.parametrize("y", [np.array([1.0, 1.0, 4.0, 4.0]), np.array([2.0, 5.0, 2.0])])
def test_isj_on_two_distinct_values_falls_back_to_silverman(y):
    np.testing.assert_array_equal(produce_kde_based_labels("ISJ", y),
                                  produce_kde_based_labels("silverman", y))


@pytest.mark.filterwarnings("ignore:Silverman's rule failed")
@pytest.mark.parametrize("bw, y", [
    ("ISJ", np.full(50, 3.0)),
    ("ISJ", np.array([5.0])),
    ("silverman", np.array([5.0])),
    ("silverman", np.random.default_rng(3).normal(size=500)),
])
def test_one_mode_gives_one_class(bw, y):
    np.testing.assert_array_equal(produce_kde_based_labels(bw, y), np.zeros(len(y)))


@pytest.mark.parametrize("y", [np.array([1.0, np.nan, 9.0, 9.5]), np.array([1.0, np.inf, 3.0])])
def test_non_finite_targets_are_refused(y):
    with pytest.raises(ValueError):
        produce_kde_based_labels("silverman", y)


@pytest.mark.parametrize("bw", ["isj", "scott", 0.5, None])
def test_unknown_bandwidth_rules_are_refused(bw):
    with pytest.raises(ValueError, match="`bw` must be one of"):
        produce_kde_based_labels(bw, bimodal())


@pytest.mark.parametrize("n, sampling_pct, grid", [
    (1023, None, "1023"),
    (1024, None, "None"),
    (40, 0.5, "20"),
    (50, 0.25, "12"),            # 12.5 rounds to the even neighbour
])
def test_first_grid_size(capsys, n, sampling_pct, grid):
    produce_kde_based_labels("silverman", bimodal(n), sampling_pct=sampling_pct, verbose=True)
    first = capsys.readouterr().out.splitlines()[0]
    assert first == f"Seeking minima using n_points={grid}, bw='silverman'..."


def test_quiet_unless_verbose(capsys):
    produce_kde_based_labels("silverman", bimodal())
    assert capsys.readouterr().out == ""


def test_verbose_reports_the_class_sizes(capsys):
    y = bimodal()
    labels = produce_kde_based_labels("silverman", y, verbose=True)
    counts = np.bincount(labels)
    last = capsys.readouterr().out.splitlines()[-1]
    assert last == ("KDE-based labels assignment stats: stats="
                    f"{ {'0': int(counts[0]), '1': int(counts[1])} }")
