"""The reading of rows an estimator's preprocessing records, checked.

An estimator's preprocessing (what `get_estimator(return_preprocessing=True)`
returns, and the preprocessing file `save_estimator` writes) keeps the
service's reading of rows under "reading", and beside it, in the user's
terms, the categories each encoded column stands for ("ohe_used_categories",
"te_used_categories": {"order": {position: [categories]}}). The reading is
checked as a tree save's is (`reading_state_problem`), and its codes must
stand for those categories: codes of an edited file standing for other
values would score every row as another category's, silently.
"""

import json

from nimbrel.data.manager import RowReader
from nimbrel.data.value_forms import _json_value

__all__ = ["reading_of"]

_USED = ("ohe_used_categories", "te_used_categories")


def _as_json(value):
    return json.loads(json.dumps(value))


def _categories_problem(preprocessing, reader):
    """What makes the categories the preprocessing names in the user's terms
    differ from those the reading's codes stand for; None where they agree."""
    dpi = reader.data_params_internal
    known = dict(zip(dpi.categorical_features_ or [], dpi.categories_ or []))
    for field in _USED:
        order = (preprocessing.get(field) or {}).get("order") \
            if isinstance(preprocessing.get(field), dict) else None
        used = getattr(reader.preprocessing, field, None) or {}
        codes_at = {int(k): v for k, v in used.items()}
        for pos, values in (order or {}).items():
            pos = int(pos)
            if pos not in known:
                continue
            codes = codes_at.get(pos)
            if codes is None:
                return (f"reading.preprocessing.{field} has no codes of feature {pos}, for which "
                        f"{field} names categories")
            cats = known[pos]
            expected = [_json_value(cats[int(c)]) for c in codes]
            if _as_json(expected) != _as_json(values):
                return (f"reading.categories_ makes the codes of feature {pos} stand for "
                        f"{str(expected)[:80]}, where {field} names {str(values)[:80]}")
    return None


def reading_of(preprocessing):
    """The `RowReader` of the "reading" entry of an estimator's
    `preprocessing`; a ValueError naming the field ("reading.field ...")
    where the entry is not as `get_estimator` writes it."""
    record = preprocessing["reading"]
    if not isinstance(record, dict):
        raise ValueError(f"reading must be a mapping, found {type(record).__name__}")
    try:
        reader = RowReader(record)
    except (TypeError, ValueError, KeyError, AttributeError) as e:
        raise ValueError(f"reading.{e}") from None
    problem = _categories_problem(preprocessing, reader)
    if problem is not None:
        raise ValueError(problem)
    return reader
