"""What the tests of builds over partitions (Dask, Spark) share: the frame
they build on, its cut into partitions, and the comparison of the trees a
build over partitions makes with those of a local build."""

import subprocess
import sys

import numpy as np
import pandas as pd

from nimbrel.services.coreset_tree import CoresetTreeServiceKMeans


def _frame(n, seed=0, *, index=False, when=False, target="label"):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    # A category column whose later rows bring categories the first rows lack.
    colours = np.array(["red", "green", None, "blue"], dtype=object)[rng.integers(0, 4, n)]
    colours[n // 2:] = np.array(["teal", "red", "ochre", None], dtype=object)[
        rng.integers(0, 4, n - n // 2)]
    df["colour"] = colours
    if when:
        df["when"] = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 900, n), "D")
    if index:
        df.insert(0, "key", rng.permutation(n) * 3 + 1000)
    score = df["a"] - 0.5 * df["b"] + rng.normal(size=n)
    if target == "label":
        df["y"] = np.where(score > 0, "yes", "no")
    elif target == "number":
        df["y"] = score
    return df


def _parts(df, sizes):
    """The frame (or array) cut into partitions of `sizes` rows (an empty one
    too)."""
    bounds = np.cumsum([0, *sizes])
    assert bounds[-1] == len(df)
    rows = getattr(df, "iloc", df)
    return [rows[a:b] for a, b in zip(bounds[:-1], bounds[1:])]


def _same_trees(got, want):
    """The services' trees hold the same nodes: every level's coreset (rows,
    weights, values) and the rows waiting in the buffer."""
    assert got._builder.n_leaves == want._builder.n_leaves
    assert got.get_max_level() == want.get_max_level()
    for level in range(want.get_max_level() + 1):
        a, b = got.get_coreset(level=level), want.get_coreset(level=level)
        for key in ("ind", "w", "y"):
            if b[key] is None:
                assert a[key] is None
            else:
                np.testing.assert_array_equal(a[key], b[key], err_msg=f"{key} at level {level}")
        xa, xb = (x.toarray() if hasattr(x, "toarray") else np.asarray(x)
                  for x in (a["X"], b["X"]))
        if xb.dtype == object:
            assert pd.DataFrame(xa).equals(pd.DataFrame(xb)), f"X at level {level}"
        else:
            np.testing.assert_array_equal(xa, xb, err_msg=f"X at level {level}")
    for tree_a, tree_b in zip(got.trees, want.trees):
        buffers = tree_a.buffer_node, tree_b.buffer_node
        assert (buffers[0] is None) == (buffers[1] is None)
        if buffers[1] is not None:
            np.testing.assert_array_equal(buffers[0].build_indexes, buffers[1].build_indexes)
            np.testing.assert_array_equal(buffers[0].coreset_idxs, buffers[1].coreset_idxs)
    dpi_a = got.data_manager.data_params_internal
    dpi_b = want.data_manager.data_params_internal
    assert dpi_a.categories_ == dpi_b.categories_
    assert dpi_a.next_index == dpi_b.next_index


def _predictions(service, rows):
    if isinstance(service, CoresetTreeServiceKMeans):
        # k-means draws its seeds itself: the fit takes a seed of its own.
        service.fit(level=0, random_state=0)
        return service.predict(rows)
    if not service.is_supervised:
        return None
    service.fit(level=0)
    if service.is_classification:
        return service.predict_proba(rows)
    return service.predict(rows)


_LOAD = """
import sys
for name in sys.argv[4:]:
    sys.modules[name] = None
import numpy as np, pandas as pd
from nimbrel.services.coreset_tree import CoresetTreeServiceLG
service = CoresetTreeServiceLG.load(sys.argv[1])
rows = pd.read_pickle(sys.argv[2])
service.fit(level=0)
np.save(sys.argv[3], service.predict_proba(rows))
"""


def assert_loads_without(service, rows, modules, folder):
    """The save of the LG service `service` loads in a process where none of
    `modules` imports, and predicts the probabilities of `rows` there as
    here."""
    saved = service.save(folder / "saved")
    rows.to_pickle(folder / "rows.pkl")
    subprocess.run([sys.executable, "-c", _LOAD, str(saved), str(folder / "rows.pkl"),
                    str(folder / "p.npy"), *modules], check=True)
    service.fit(level=0)
    np.testing.assert_array_equal(np.load(folder / "p.npy"), service.predict_proba(rows))
