"""A build refuses, before anything is built, a one-hot encoding of text
columns that its chunks cannot hold: more features than max_memory_gb lets a
chunk hold, a column with about one value per row (times, ids read as text),
or a column of numbers made text by a stray value; the same data builds once
the advice of the error is followed, and ordinary categories build as before."""

import numpy as np
import pandas as pd
import pytest

from ._tree_services import lg

N = 2000


def _table(case):
    """Two numeric columns and the target, with the text column of `case`."""
    rng = np.random.default_rng(0)
    out = pd.DataFrame({"x": rng.normal(size=N), "z": rng.normal(size=N)})
    if case == "memory":
        # 400 ordinary categories: too many for a tiny memory only.
        out["city"] = rng.choice([f"city{i:03d}" for i in range(400)], size=N)
    elif case == "times":
        out["issued"] = (pd.Timestamp("2024-01-01") + pd.to_timedelta(
            rng.permutation(N) * 37, unit="min")).astype(str)
    else:
        # 300 amounts, each in several rows, and one stray text cell.
        out["amount"] = pd.Series(rng.permutation(np.arange(N) % 300 + 0.5), dtype=object)
        out.loc[17, "amount"] = "?"
    out["y"] = (out["x"] > 0).astype(int)
    return out


def _build(service, table, source, tmp_path, reader_kwargs=None):
    if source == "frame":
        service.build_from_df(table, verbose=0)
    elif source == "file":
        path = tmp_path / "table.csv"
        table.to_csv(path, index=False)
        service.build_from_file(str(path), reader_kwargs=reader_kwargs, verbose=0)
    else:
        X = table.drop(columns="y").to_numpy(dtype=object)
        service.build(X, table["y"].to_numpy(), verbose=0)


def _column(case, source):
    """The name the service gives the text column."""
    name = {"memory": "city", "times": "issued", "stray": "amount"}[case]
    return "f2" if source == "arrays" else name


ADVICE = "Leave such columns out of data_params \"features\" (the feature columns to build on), "
ADVICE_OR = ADVICE + "or declare their type there"


@pytest.mark.parametrize("source", ["frame", "file", "arrays"])
@pytest.mark.parametrize("case, memory, expected", [
    ("memory", 0.01, [" (400 distinct values) would make 400 features (one per distinct value "
                      f"in the first {N:,} rows), 402 features in all. Chunks of {N:,} rows (all "
                      "the rows) of so many features need 0.0599 GB of memory, more than "
                      "max_memory_gb=0.01 (0.01 GB).",
                      "(a text type keeps a column's categories), or raise max_memory_gb."]),
    ("times", None, [f" ({N:,} distinct values; more than 50% of the rows of a chunk: about one "
                     "per row, as times or ids have) would make",
                     "(a text type keeps a column's categories)."]),
    ("stray", None, [" (301 distinct values; numbers but for '?', which made the column text) "
                     "would make 301 features",
                     "(a number type for a column of numbers, once the reader takes its stray "
                     "values for missing ones: reader_kwargs={'na_values': ['?']})."]),
])
def test_an_encoding_the_chunks_cannot_hold_is_refused_before_building(
        tmp_path, case, memory, expected, source):
    table = _table(case)
    service = lg(max_memory_gb=memory)
    with pytest.raises(ValueError) as err:
        _build(service, table, source, tmp_path)
    message = str(err.value)
    assert message.startswith(f"One-hot encoding the text column {_column(case, source)!r}")
    for part in expected:
        assert part in message, message
    assert (ADVICE if memory else ADVICE_OR) in message
    # Nothing was built.
    assert service.trees == [] or not service._builder.built


@pytest.mark.parametrize("source", ["frame", "file", "arrays"])
@pytest.mark.parametrize("case", ["memory", "times", "stray"])
def test_the_same_data_builds_as_the_error_advises(tmp_path, case, source):
    table = _table(case)
    column = _column(case, source)
    kw, reader_kwargs = {}, None
    if case == "memory":
        kw["max_memory_gb"] = 1                                    # more memory
    elif case == "times":                                          # the column left out
        if source == "arrays":
            table = table.drop(columns="issued")
        else:
            kw["data_params"] = {"target": {"name": "y"},
                                 "features": [{"name": "x"}, {"name": "z"}]}
    elif source == "file":
        reader_kwargs = {"na_values": ["?"]}                       # the stray value missing
    else:
        table["amount"] = pd.to_numeric(table["amount"], errors="coerce")
    service = lg(**kw)
    _build(service, table, source, tmp_path, reader_kwargs)
    expected = {"memory": 402, "times": 2, "stray": 3}[case]
    assert service.data_manager.n_features_expected == expected
    assert len(service.get_coreset()["ind"]) > 0
    assert column in service.data_manager.features_cols or case == "times"


def test_a_declared_text_column_is_encoded_as_asked():
    """A column of about one value per row, typed as text by the user, is
    encoded (its memory permitting)."""
    table = _table("times").iloc[:1200]
    service = lg(data_params={"target": {"name": "y"},
                              "features": [{"name": "x"}, {"name": "z"},
                                           {"name": "issued", "dtype": "str"}]})
    service.build_from_df(table, verbose=0)
    assert service.data_manager.n_features_expected == 1202


def test_ordinary_categories_build_where_the_memory_shrinks_the_chunks():
    """n_instances asks for chunks of 312,500 rows, which the memory shrinks:
    a few categories fit the least chunk the build chooses by itself."""
    table = _table("memory")
    table["city"] = table["city"].str[:4]                         # 1 category
    table["grade"] = np.random.default_rng(1).choice(list("ABC"), size=N)
    service = lg(n_instances=10_000_000, max_memory_gb=0.05)
    service.build_from_df(table, verbose=0)
    assert service.data_manager.n_features_expected == 6
    assert service._builder.chunk_size < 312_500
