"""The features one-hot encoding makes of text columns, checked before a build.

Every category of a text (categorical) column becomes a feature of its own,
learnt from the first data. A column of times or ids read as text has nearly
one value per row, and a column of numbers with one stray text cell ("?",
"12,5") is read as text whole: either makes thousands of features where the
user expected one, and the build then holds chunks that many values wide. The
check refuses such an encoding before anything is built:

- memory: when the features of the text columns alone need more memory for
  one chunk than the build may use (the rule that sizes chunks: a chunk holds
  at most a quarter of the rows that fit in `max_memory_gb`, or the machine's
  memory, as float32 values in several copies). The chunk is the one given,
  or the least the build chooses by itself (10,000 rows, or all of fewer):
  the memory may shrink a chunk for many numeric features, not to make room
  for encoded text;
- nearly all distinct: when one column has more than `_MANY_VALUES` values
  and more than `DISTINCT_SHARE` of the rows of a chunk (of the first data,
  when it has fewer rows): it holds about one value per row, and a chunk
  encoded so has nearly as many features as rows;
- numbers read as text: when a column of at least `_NUMBERS_MIN_VALUES`
  values holds numbers in all but a few of them (at most one in a hundred,
  and at least one).

Columns whose type the user declared in data_params "features" are counted
for the memory only: their encoding was asked for.
"""

import numpy as np
import pandas as pd

from nimbrel.core.tree.utils import CHUNK_SHARE, memory_bytes, memory_for_rows

__all__ = ["check_encoding_size", "DISTINCT_SHARE"]

# A column with more distinct values than this share of a chunk's rows (and
# more than `_MANY_VALUES`) is refused unless declared: an ordinary category
# column (regions, products, grades) has far fewer values than a chunk rows.
DISTINCT_SHARE = 0.5
_MANY_VALUES = 1000
# A column of numbers with stray text values: at least this many values, and
# at most one in `_STRAY_PER` of them not a number (at least one).
_NUMBERS_MIN_VALUES = 20
_STRAY_PER = 100
# Stray values named in the message, at most.
_SHOWN_STRAYS = 3
# Columns named in the message, at most (the largest first).
_SHOWN_COLUMNS = 10


def _gb(n_bytes):
    return f"{n_bytes / 2**30:.3g} GB"


def _is_number(v):
    return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))


def _stray_values(categories):
    """The categories that are not numbers, when all others are (numbers, or
    text that reads as one) and they are few; None otherwise."""
    values = pd.Series(list(categories), dtype=object)
    if len(values) < _NUMBERS_MIN_VALUES:
        return None
    text = values.map(lambda v: isinstance(v, str)).to_numpy(dtype=bool)
    number = np.array(values.map(_is_number), dtype=bool)
    number[text] = pd.to_numeric(values[text], errors="coerce").notna().to_numpy()
    strays = values[~number].tolist()
    if not strays or len(strays) > max(1, len(values) // _STRAY_PER):
        return None
    return strays


def _described(name, count, reasons):
    text = f"{name!r} ({count:,} distinct values"
    return text + ("; " + "; ".join(reasons) if reasons else "") + ")"


def check_encoding_size(manager, chunk_rows, first_rows, max_memory_gb, chunk_rule):
    """Refuse, with a ValueError that names the columns and says what to do,
    a one-hot encoding of the manager's text columns that a build of chunks
    of `chunk_rows` rows cannot hold (see the module's text). `first_rows`:
    the rows of the first data, from which the categories were learnt;
    `chunk_rule`: how the chunk's rows were chosen, for the message."""
    dpi = manager.data_params_internal
    pp = dpi.preprocessing
    if pp is None or not pp.ohe_used_categories:
        return
    names = manager.features_cols
    values = dict(zip(dpi.categorical_features_ or [], dpi.categories_ or []))
    declared = getattr(manager, "_declared_features", frozenset())
    counts = {int(pos): len(codes) for pos, codes in pp.ohe_used_categories.items()}
    encoded = int(sum(counts.values()))
    n_features = int(manager.n_features_expected)
    memory = memory_bytes(max_memory_gb)
    over_memory = memory_for_rows(CHUNK_SHARE * chunk_rows, encoded) > memory
    distinct_bound = DISTINCT_SHARE * min(chunk_rows, first_rows)

    named, strays_seen = [], []
    for pos, count in sorted(counts.items(), key=lambda item: -item[1]):
        name = names[pos]
        reasons = []
        if name not in declared:
            if count > _MANY_VALUES and count > distinct_bound:
                reasons.append(f"more than {DISTINCT_SHARE:.0%} of the rows of a chunk: "
                               "about one per row, as times or ids have")
            strays = _stray_values(values.get(pos, []))
            if strays is not None:
                shown = ", ".join(repr(v) for v in strays[:_SHOWN_STRAYS])
                more = f" and {len(strays) - _SHOWN_STRAYS} more" if len(strays) > _SHOWN_STRAYS else ""
                reasons.append(f"numbers but for {shown}{more}, which made the column text")
                strays_seen.extend(strays[:_SHOWN_STRAYS])
        if reasons or over_memory:
            named.append((name, count, reasons))
    if not over_memory and not any(why for _, _, why in named):
        return
    if not over_memory:
        named = [entry for entry in named if entry[2]]
    shown = named[:_SHOWN_COLUMNS]
    listed = ", ".join(_described(*entry) for entry in shown)
    if len(named) > len(shown):
        listed += f" and {len(named) - len(shown)} more"
    plural = len(named) > 1
    text = (f"One-hot encoding the text column{'s' if plural else ''} {listed} would make "
            f"{sum(c for _, c, _ in named):,} features (one per distinct value in the first "
            f"{first_rows:,} rows), {n_features:,} features in all.")
    if over_memory:
        allowed = (f"max_memory_gb={max_memory_gb!r}" if max_memory_gb is not None
                   else "the machine's memory")
        text += (f" Chunks of {chunk_rows:,} rows ({chunk_rule}) of so many features need "
                 f"{_gb(memory_for_rows(CHUNK_SHARE * chunk_rows, n_features))} of memory, more than "
                 f"{allowed} ({_gb(memory)}).")
    typed = "a text type keeps a column's categories"
    if strays_seen:
        typed = (f"a number type for a column of numbers, once the reader takes its stray values "
                 f"for missing ones: reader_kwargs={{'na_values': {strays_seen!r}}}")
    text += (" Leave such columns out of data_params \"features\" (the feature columns to build "
             f"on), {'' if over_memory else 'or '}declare their type there ({typed})"
             + (", or raise max_memory_gb." if over_memory else "."))
    raise ValueError(text)
