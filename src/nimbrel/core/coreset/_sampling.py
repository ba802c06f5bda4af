"""Weighted sampling of rows from their sensitivities, on plain arrays.

Everything here works on arrays alone (sensitivities, row weights, class
codes), so a coreset and a tree of merged coresets draw the same way:

* rows are drawn with replacement, row i with probability p_i proportional to
  its sensitivity, and every draw carries the weight w_i / (m * p_i), m being
  the number of draws; weighted sums over the sample are then unbiased
  estimates of the same sums over the data;
* an optional deterministic part takes the rows of highest sensitivity with
  their own weights, and the draws come from the remaining rows;
* with class codes every class is sampled on its own, so each class keeps
  an unbiased representation, with per-class sizes, minimums and classes that
  are taken whole.

A caller checks the options (`check_options`), its arrays
(`check_sensitivities`) and the size (`resolve_size`), then calls `draw`.
"""

from numbers import Integral, Real

import numpy as np

from nimbrel._checks import check_random_state, check_sampling_options
from nimbrel.core.coreset.common import is_int

__all__ = ["check_options", "check_sensitivities", "resolve_size", "share_draws", "draw"]

# The services' sampling records check the same options without loading the
# coreset classes, so the check lives with the shared argument checks.
check_options = check_sampling_options


def check_sensitivities(s, n):
    """`s` as float64, one finite non-negative value per row of `n`."""
    s = np.asarray(s, dtype=np.float64)
    if s.shape != (n,):
        raise ValueError(f"sensitivities must be one-dimensional with one value per row ({n}), "
                         f"found shape {s.shape}")
    if not np.isfinite(s).all():
        raise ValueError("sensitivities must not contain NaN or infinite values")
    if (s < 0).any():
        raise ValueError("sensitivities must not be negative")
    return s


def _size_to_count(size, n):
    """A draw count from an int, or from a fraction in (0, 1] of the n rows."""
    if isinstance(size, (bool, np.bool_)):
        raise TypeError("coreset_size must be an int, a fraction in (0, 1] or a pair "
                        "(rounds, size), found bool")
    if isinstance(size, Integral):
        if size < 0:
            raise ValueError(f"coreset_size must not be negative, found {size}")
        return int(size)
    if isinstance(size, Real):
        if not 0 < size <= 1:
            raise ValueError(
                f"a float coreset_size is a fraction of the rows and must lie in (0, 1], found {size}"
            )
        return max(1, int(round(size * n))) if n else 0
    raise TypeError("coreset_size must be an int, a fraction in (0, 1] or a pair "
                    f"(rounds, size), found {type(size).__name__}")


def resolve_size(coreset_size, n):
    """(rounds, draws) of a size for `n` rows; rounds is None for a single sample."""
    if isinstance(coreset_size, (tuple, list)):
        if len(coreset_size) != 2:
            raise ValueError("a sequence coreset_size must be a pair (rounds, size), "
                             f"found {len(coreset_size)} items")
        rounds, size = coreset_size
        if not is_int(rounds, positive=True):
            raise ValueError(f"the number of rounds must be a positive int, found {rounds!r}")
        return int(rounds), _size_to_count(size, n)
    return None, _size_to_count(coreset_size, n)


def _check_count(name, value):
    if not is_int(value) or value < 0:
        raise ValueError(f"{name} must be a non-negative int, found {value!r}")
    return int(value)


def _water_fill(total, mass, room):
    """Split `total` draws in proportion to `mass`, no group above its `room`.

    Rounding uses largest remainders; a group that reaches its room hands its
    surplus on to the others. Groups without mass share what the others
    cannot hold equally.
    """
    alloc = np.zeros(len(room), dtype=np.int64)
    # More than the groups hold fills them all; capped, the shares stay
    # within int64 however large the size asked for.
    remaining = min(int(total), int(np.sum(room)))
    while remaining > 0:
        open_ = alloc < room
        if not open_.any():
            break
        m = np.where(open_, mass, 0.0)
        if not m.sum() > 0:
            m = open_.astype(np.float64)
        share = remaining * m / m.sum()
        give = np.floor(share).astype(np.int64)
        left = remaining - int(give.sum())
        if left > 0:
            give[np.argsort(give - share, kind="stable")[:left]] += 1
        give = np.minimum(give, room - alloc)
        if not give.any():
            break
        alloc += give
        remaining -= int(give.sum())
    return alloc


def _split_with_minimums(total, mass, room, minimum):
    """Proportional split in which no group falls below its minimum.

    A group whose share is under its minimum is held at the minimum and the
    others share the rest, until every share clears its minimum.
    """
    pinned = np.zeros(len(room), dtype=bool)
    while True:
        alloc = np.where(pinned, minimum, 0)
        free = ~pinned
        alloc[free] = _water_fill(total - int(minimum[pinned].sum()), mass[free], room[free])
        short = free & (alloc < minimum)
        if not short.any():
            return alloc
        pinned |= short


def share_draws(total, mass, room, minimum=None):
    """Split `total` draws over groups in proportion to `mass`: none above its
    `room`, none below its `minimum` (capped at its room). Integer shares,
    rounded by largest remainders; the classes of a sample and the nodes of a
    tree level are shared out the same way."""
    mass = np.asarray(mass, dtype=np.float64)
    room = np.asarray(room, dtype=np.int64)
    minimum = (np.zeros(len(room), dtype=np.int64) if minimum is None
               else np.minimum(np.asarray(minimum, dtype=np.int64), room))
    return _split_with_minimums(max(int(total), int(minimum.sum())), mass, room, minimum)


def _det_count(part, size, total):
    """Deterministic rows of a group of `size` draws out of `total`."""
    if isinstance(part, (bool, np.bool_)):
        raise TypeError("deterministic_size must be a fraction, a count or a dict, found bool")
    if isinstance(part, Integral):
        if part < 0:
            raise ValueError(f"deterministic_size must not be negative, found {part}")
        if total <= 0:
            return 0
        # A count is shared among groups in proportion to their sizes.
        return min(int(part), size) if total == size else int(round(part * size / total))
    if isinstance(part, Real):
        if not 0 <= part <= 1:
            raise ValueError(f"a float deterministic_size must lie in [0, 1], found {part}")
        return int(round(part * size))
    raise TypeError("deterministic_size must be a fraction, a count or a dict, "
                    f"found {type(part).__name__}")


def _plan(codes, labels, sens, total, deterministic_size, sample_all, class_size,
          minimum_size, fair):
    """Rows of every group (None for one group of all rows), draws per group
    and deterministic rows per group."""
    if labels is None:
        # One group of every row, in order: None stands for its rows.
        n_groups = 1
        counts = np.array([sens.size])
        groups = [None]
        mass = np.array([sens.sum()])
    else:
        n_groups = len(labels)
        counts = np.bincount(codes, minlength=n_groups)
        order = np.argsort(codes, kind="stable")
        groups = np.split(order, np.cumsum(counts)[:-1])
        mass = np.bincount(codes, weights=sens, minlength=n_groups)

    lookup = {} if labels is None else {lab: i for i, lab in enumerate(labels.tolist())}

    def code_of(label, what):
        key = label.item() if isinstance(label, np.generic) else label
        if key not in lookup:
            raise ValueError(f"{what}: unknown class label {label!r}")
        return lookup[key]

    whole = np.zeros(n_groups, dtype=bool)
    for label in sample_all or ():
        key = label.item() if isinstance(label, np.generic) else label
        if key in lookup:
            whole[lookup[key]] = True

    fixed = np.full(n_groups, -1, dtype=np.int64)
    for label, size in (class_size or {}).items():
        c = code_of(label, "class_size")
        if whole[c]:
            raise ValueError(f"class {label!r} is both in sample_all and class_size")
        fixed[c] = min(_check_count(f"class_size[{label!r}]", size), counts[c])

    sampled = ~whole & (fixed < 0)
    # More draws than the sampled classes hold take them all, as the split
    # gives them; capped here, the minimums derived from the size stay within
    # int64 however large the size asked for.
    budget = min(max(total - int(fixed[fixed >= 0].sum()), 0), int(counts[sampled].sum()))
    if minimum_size is None and fair and labels is not None:
        minimum_size = "auto"
    minimum = np.zeros(n_groups, dtype=np.int64)
    # A minimum above a class's rows takes the class whole (see below): it is
    # capped at them before it meets the int64 array.
    if isinstance(minimum_size, dict):
        for label, size in minimum_size.items():
            c = code_of(label, "minimum_size")
            minimum[c] = min(_check_count(f"minimum_size[{label!r}]", size), counts[c])
    elif isinstance(minimum_size, str):
        if minimum_size != "auto":
            raise ValueError(f"minimum_size must be an int, 'auto', a dict or None, "
                             f"found {minimum_size!r}")
        minimum[:] = budget // (2 * max(int(sampled.sum()), 1))
    elif minimum_size is not None:
        minimum[:] = min(_check_count("minimum_size", minimum_size), int(counts.max()))
    minimum = np.where(sampled, np.minimum(minimum, counts), 0)

    # Explicit minimums win over the size: the sample grows to hold them.
    budget = max(budget, int(minimum.sum()))
    sizes = np.where(fixed >= 0, fixed, 0)
    sizes[whole] = counts[whole]
    sizes[sampled] = _split_with_minimums(
        budget, mass[sampled], counts[sampled], minimum[sampled])

    det = np.zeros(n_groups, dtype=np.int64)
    if isinstance(deterministic_size, dict):
        for label, part in deterministic_size.items():
            c = code_of(label, "deterministic_size")
            det[c] = _det_count(part, sizes[c], sizes[c])
    elif deterministic_size is not None:
        if is_int(deterministic_size) and deterministic_size > total:
            raise ValueError(f"deterministic_size ({deterministic_size}) exceeds "
                             f"coreset_size ({total})")
        for c in range(n_groups):
            det[c] = _det_count(deterministic_size, sizes[c], total)
    return groups, sizes, det


def _top_k(s, k):
    """Positions of the `k` largest values of `s`, largest first, as a stable
    sort by descending value orders them (equal values by position).

    Only the selected part is sorted: the `k` largest are found by a
    partition, and at the boundary value the earliest positions are kept.
    """
    if k >= s.size:
        return np.argsort(-s, kind="stable")
    kth = -np.partition(-s, k - 1)[k - 1]
    above = np.flatnonzero(s > kth)
    at = np.flatnonzero(s == kth)[:k - above.size]
    chosen = np.concatenate([above, at])
    chosen.sort()
    return chosen[np.argsort(-s[chosen], kind="stable")]


def _draw_group(rows, size, k, sens, w, rng, n_rounds, sum_to_previous):
    """Sample `size` rows of one group: its `k` top rows, then draws from the rest.

    `rows` holds the group's rows, or is None for a group of every row.
    Returns (top rows, drawn rows, drawn weights); the drawn arrays have
    one line per round, or are None when nothing is drawn.
    """
    # For a group of every row the arrays are the inputs themselves: no
    # gathering, and positions are row numbers.
    def pick(positions, among):
        return positions if among is None else among[positions]

    if k > 0:
        by_sens = _top_k(sens if rows is None else sens[rows], k)
        top = pick(by_sens, rows)
        keep = np.ones(sens.size if rows is None else rows.size, dtype=bool)
        keep[by_sens] = False
        rest = pick(np.flatnonzero(keep), rows)
        s_rest, w_rest = sens[rest], w[rest]
    else:
        top, rest = np.empty(0, dtype=np.intp), rows
        s_rest, w_rest = (sens, w) if rows is None else (sens[rows], w[rows])
    n_draws = size - k
    # Rows without sensitivity are never drawn; a group whose
    # sensitivities are all zero is drawn by weight instead.
    source = s_rest if s_rest.sum() > 0 else w_rest
    positive = source > 0
    if positive.all():
        cand = rest
    else:
        cand, source = pick(np.flatnonzero(positive), rest), source[positive]
    if n_draws == 0 or source.size == 0:
        return top, None, None
    # The probabilities p = source / total are summed up in place: one array
    # of the group's length instead of two.
    total = source.sum()
    cdf = np.divide(source, total)
    np.cumsum(cdf, out=cdf)
    cdf /= cdf[-1]
    u = rng.random((n_rounds, n_draws))
    # Looked up in ascending order, the draws walk the cumulative sums
    # forward instead of jumping across them; each keeps its own place.
    by_u = np.argsort(u, axis=1)
    pos = np.empty_like(by_u)
    np.put_along_axis(pos, by_u, np.searchsorted(
        cdf, np.take_along_axis(u, by_u, axis=1), side="right"), axis=1)
    np.minimum(pos, source.size - 1, out=pos)
    drawn_rows = pick(pos, cand)
    # Inverse-probability weights make every weighted sum unbiased.
    weights = w[drawn_rows] / (n_draws * (source[pos] / total))
    if sum_to_previous:
        drawn = weights.sum(axis=1, keepdims=True)
        target = w_rest.sum()
        np.divide(weights * target, drawn, out=weights, where=drawn > 0)
    return top, drawn_rows, weights


def _assemble(n, n_rounds, fixed_idx, fixed_w, draw_idx, draw_w, keep_duplicates, order):
    """Merge fixed rows and draws into one (indices, weights) pair per round."""
    f_idx = np.concatenate(fixed_idx) if fixed_idx else np.empty(0, dtype=np.intp)
    f_w = np.concatenate(fixed_w) if fixed_w else np.empty(0)
    if draw_idx:
        d_idx = np.concatenate(draw_idx, axis=1)
        d_w = np.concatenate(draw_w, axis=1)
    else:
        d_idx = np.empty((n_rounds, 0), dtype=np.intp)
        d_w = np.empty((n_rounds, 0))
    n_drawn = d_idx.shape[1]
    d_round = np.repeat(np.arange(n_rounds), n_drawn)
    d_idx, d_w = d_idx.ravel(), d_w.ravel()
    if not keep_duplicates and d_idx.size:
        keys = d_round * max(n, 1) + d_idx
        uniq, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
        d_w = np.bincount(inverse, weights=d_w, minlength=uniq.size)
        if order is None:
            by_first = np.argsort(first, kind="stable")
            uniq, d_w = uniq[by_first], d_w[by_first]
        d_round, d_idx = np.divmod(uniq, max(n, 1))

    all_round = np.concatenate([np.repeat(np.arange(n_rounds), f_idx.size), d_round])
    all_idx = np.concatenate([np.tile(f_idx, n_rounds), d_idx]).astype(np.intp, copy=False)
    all_w = np.concatenate([np.tile(f_w, n_rounds), d_w]).astype(np.float64, copy=False)
    if order == "sort":
        perm = np.lexsort((all_idx, all_round))
    else:
        perm = np.argsort(all_round, kind="stable")
    bounds = np.cumsum(np.bincount(all_round, minlength=n_rounds))[:-1]
    return (np.split(all_idx[perm], bounds), np.split(all_w[perm], bounds), n_drawn)


def draw(sens, w, codes, labels, rounds, total, *, deterministic_size=None,
         keep_duplicates=False, sum_to_previous=False, order="sort", sample_all=None,
         class_size=None, minimum_size=None, fair="training", random_state=None):
    """Draw `rounds` weighted samples of `total` draws from checked arrays.

    sens, w : float64 sensitivities and weights, one per row.
    codes, labels : class codes 0..k-1 per row and the k labels they stand
        for, or None and None to sample all rows as one group.
    rounds, total : as `resolve_size` returns them.
    random_state : None (a new generator), an int seed or a Generator.
    The other keywords are those of `CoresetBase.sample`.

    Returns (indices, weights, info): for rounds None one index array and
    one weight array, else a list of each with one entry per round; `info`
    says what was drawn.
    """
    n = sens.shape[0]
    if sample_all is not None:
        sample_all = list(sample_all)
    per_class = {"sample_all": sample_all, "class_size": class_size,
                 "minimum_size": minimum_size}
    given = [k for k, v in per_class.items() if v is not None and not (
        isinstance(v, (list, tuple, dict)) and len(v) == 0)]
    if isinstance(deterministic_size, dict):
        given.append("deterministic_size (per class)")
    if codes is None:
        if given:
            raise ValueError(f"{', '.join(given)} need class labels: sample a "
                             "classification coreset built with y")
        labels = None
    rng = check_random_state(random_state, none="new")
    n_rounds = 1 if rounds is None else rounds

    if n == 0:
        groups, sizes, det = [], [], []
    else:
        groups, sizes, det = _plan(codes, labels, sens, total, deterministic_size, sample_all,
                                   class_size, minimum_size, fair)

    fixed_idx, fixed_w, draw_idx, draw_w = [], [], [], []
    n_det = n_whole = 0
    for rows, size, k in zip(groups, sizes, det):
        size = int(size)
        n_rows = n if rows is None else rows.size
        if n_rows == 0 or size == 0:
            continue
        if size >= n_rows:
            # A group no larger than its share is represented exactly.
            rows = np.arange(n) if rows is None else rows
            fixed_idx.append(rows)
            fixed_w.append(w[rows])
            n_whole += rows.size
            continue
        top, draws, weights = _draw_group(
            rows, size, min(int(k), size), sens, w, rng, n_rounds, sum_to_previous)
        fixed_idx.append(top)
        fixed_w.append(w[top])
        n_det += top.size
        if draws is not None:
            draw_idx.append(draws)
            draw_w.append(weights)

    idx_rounds, w_rounds, n_drawn = _assemble(
        n, n_rounds, fixed_idx, fixed_w, draw_idx, draw_w, keep_duplicates, order)

    class_sizes = None
    if labels is not None:
        # Keyed by Python's values: labels of an object column may be numpy
        # scalars (np.int64, np.bool_), which a saved tree cannot keep as keys.
        class_sizes = {lab.item() if isinstance(lab, np.generic) else lab: int(m)
                       for lab, m in zip(labels.tolist(), sizes)}
    taken_all = None
    if sample_all:
        present = set(labels.tolist()) if labels is not None else set()
        taken_all = [lab for lab in sample_all if lab in present]
    info = {
        "size": total,
        "rounds": rounds,
        "n_deterministic": n_det,
        "n_whole": n_whole,
        "n_draws": n_drawn,
        "class_sizes": class_sizes,
        "sample_all": taken_all,
    }
    if rounds is None:
        return idx_rounds[0], w_rounds[0], info
    return idx_rounds, w_rounds, info
