"""Whether a saved reading state is one a build writes.

What a manager learns about its features and keeps to read later rows (the
state `RowReader` and predict read rows with: which features are categories,
booleans, times or arrays, the categories a code stands for, the formats of
text times, the global preprocessing) is read back from a tree's save and
from an estimator's preprocessing file. Edited, it would read every later row
otherwise: codes standing for other values, positions past the features,
one-hot codes no category has. Each field is checked here against the form a
build gives it, by one function for every load.
"""

import numpy as np

from nimbrel.data.value_forms import _saved_time_formats_problem

__all__ = ["reading_state_problem", "POSITION_FIELDS"]

# The fields holding positions of features, each ascending, none shared.
POSITION_FIELDS = ("categorical_features_", "bool_features_", "time_features_", "array_features_")

def _is_int(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _positions_problem(value, n_features):
    """What makes `value` no ascending list of positions of `n_features`
    features; None where it is one."""
    if value is None:
        return None
    if not isinstance(value, list):
        return f" must be a list of feature positions, found {type(value).__name__}"
    for i, p in enumerate(value):
        if not _is_int(p) or not 0 <= p < n_features:
            return f"[{i}] must be a feature position below {n_features}, found {repr(p)[:60]}"
        if i and p <= value[i - 1]:
            return f"[{i}] must follow {value[i - 1]} (positions ascend, each once), found {p}"
    return None


def _categories_problem(categories, positions):
    """What makes `categories` other than the categories a build keeps for
    the categorical features at `positions`: one list of distinct values per
    position, none without the other."""
    if categories is None:
        return None if positions is None else \
            f" is missing: the categorical features {positions[:10]!r} have none"
    if positions is None:
        return " holds categories, and no feature is categorical (categorical_features_)"
    if not isinstance(categories, list) or len(categories) != len(positions):
        found = f"{len(categories)} lists" if isinstance(categories, list) else \
            type(categories).__name__
        return (f" must be one list of categories per categorical feature ({len(positions)}), "
                f"found {found}")
    for i, cats in enumerate(categories):
        if not isinstance(cats, list):
            return f"[{i}] must be a list of categories, found {type(cats).__name__}"
        seen = set()
        for j, v in enumerate(cats):
            if isinstance(v, (list, dict, set)):
                return f"[{i}][{j}] must be a category, found {type(v).__name__}"
            # True and 1 are distinct categories (a boolean equals no number).
            key = (type(v), v)
            if key in seen:
                return f"[{i}][{j}] repeats the category {repr(v)[:60]}: a code stands for one"
            seen.add(key)
    return None


def _codes_problem(preprocessing, known):
    """What makes the preprocessing's used categories of a categorical
    feature (codes, positions in `known` {position: categories}) name a code
    its categories lack; None where none does."""
    for field in ("ohe_used_categories", "te_used_categories"):
        used = getattr(preprocessing, field, None)
        if used is None:
            continue
        if not isinstance(used, dict):
            return f"preprocessing.{field} must be a mapping, found {type(used).__name__}"
        for pos, codes in used.items():
            try:
                at = int(pos)
            except (TypeError, ValueError):
                return f"preprocessing.{field} holds {repr(pos)[:60]}, no feature position"
            if at not in known:
                continue
            if not isinstance(codes, list):
                return f"preprocessing.{field}[{at}] must be a list of codes"
            n = len(known[at])
            for c in codes:
                if not (_is_int(c) or (isinstance(c, float) and c.is_integer())) \
                        or not 0 <= c < n:
                    return (f"preprocessing.{field}[{at}] holds {repr(c)[:60]}, no code of the "
                            f"{n} categories of feature {at} (categories_)")
    return None


def reading_state_problem(features, state):
    """What makes the saved reading `state` ({field: value} of the fields
    `POSITION_FIELDS`, "categories_", "time_formats_" and "preprocessing", as
    `DataParamsInternal` holds them) of a manager whose features are named
    `features` (None where unknown) other than a build writes it: the text
    "field problem" naming the field, or None."""
    n = len(features)
    taken = {}
    for field in POSITION_FIELDS:
        problem = _positions_problem(state.get(field), n)
        if problem is not None:
            return field + problem
        for p in state.get(field) or []:
            if p in taken:
                return f"{field} holds feature {p}, which {taken[p]} holds too"
            taken[p] = field
    positions = state.get("categorical_features_")
    categories = state.get("categories_")
    problem = _categories_problem(categories, positions)
    if problem is not None:
        return "categories_" + problem
    names = {features[p] for p in state.get("time_features_") or []}
    problem = _saved_time_formats_problem(state.get("time_formats_"), names)
    if problem is not None:
        return "time_formats_" + problem
    preprocessing = state.get("preprocessing")
    if preprocessing is not None:
        return _codes_problem(preprocessing, dict(zip(positions or [], categories or [])))
    return None
