"""A logistic-regression tree builds on a text column of many categories (one
feature each) where LAPACK's default SVD driver gives up: from a frame and from
a file, with and without the state that estimates new rows."""

import numpy as np
import pandas as pd
import pytest

from ._tree_services import lg

N = 2000
CATEGORIES = 300


def _table():
    rng = np.random.default_rng(0)
    out = pd.DataFrame({"x": rng.normal(size=N), "z": rng.normal(size=N)})
    zips = np.array([f"z{i:05d}" for i in range(CATEGORIES)], dtype=object)
    # Skewed, as postal codes are: a few crowded, many in a handful of rows.
    p = 1.0 / np.arange(1, CATEGORIES + 1)
    out["zip"] = zips[rng.choice(CATEGORIES, size=N, p=p / p.sum())]
    out["y"] = (out["x"] + rng.normal(size=N) > 0).astype(int)
    return out


@pytest.mark.parametrize("estimation", [False, True], ids=["plain", "with_estimation"])
@pytest.mark.parametrize("source", ["frame", "file"])
def test_a_wide_category_column_builds_fits_and_predicts(default_svd_driver_gives_up, tmp_path,
                                                          source, estimation):
    table = _table()
    service = lg(chunk_size=N // 2, working_directory=str(tmp_path),
                 optimized_for="training", build_w_estimation=estimation)
    if source == "frame":
        service.build_from_df(table, verbose=0)
    else:
        path = tmp_path / "table.csv"
        table.to_csv(path, index=False)
        service.build_from_file(str(path), verbose=0)
    service.fit(level=0)
    predicted = service.predict(table.drop(columns="y").head(50))
    assert len(predicted) == 50
