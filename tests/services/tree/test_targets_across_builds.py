"""A target keeps its kind over the frames and files of a build and over
partial builds: a regression target of whole numbers in one part and of
fractions in another (either first) stays a number target, and a
classification's later parts may bring labels its first did not hold. The
tree equals the one built from all the rows at once, chunked alike."""

import numpy as np
import pandas as pd
import pytest

from nimbrel.data.manager import DataManagerMemory
from nimbrel.services.coreset_tree import CoresetTreeServiceLG, CoresetTreeServiceLR

ROWS = 400   # per part, two chunks of CHUNK
CHUNK = 200


def _part(seed, target):
    """Rows of three numbers and the target "y": `target` is "whole" (a
    regression target rounded to whole numbers, int64), "fractions" (float64),
    or a tuple of labels drawn per row (their numpy type kept)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(ROWS, 3))
    out = pd.DataFrame(X, columns=["a", "b", "c"])
    if isinstance(target, tuple):
        out["y"] = np.asarray(target)[rng.integers(0, len(target), ROWS)]
    else:
        y = X @ [1.0, -2.0, 0.5] + rng.normal(size=ROWS)
        out["y"] = np.round(y).astype(np.int64) if target == "whole" else y
    return out


def _service(cls, manager=None):
    kw = {} if manager is None else {"data_manager": DataManagerMemory if manager == "memory"
                                     else manager}
    return cls(data_params={"target": {"name": "y"}}, chunk_size=CHUNK,
               optimized_for="training", coreset_params={"random_state": 0}, **kw)


def _built(cls, parts, route, tmp_path, manager=None):
    service = _service(cls, manager)
    if route in ("partial files", "files"):
        paths = []
        for i, part in enumerate(parts):
            paths.append(str(tmp_path / f"part{i}.csv"))
            part.to_csv(paths[-1], index=False)
        if route == "files":
            service.build_from_file(paths, verbose=0)
        else:
            for path in paths:
                service.partial_build_from_file(path, verbose=0)
    elif route == "frames":
        service.build_from_df(parts, verbose=0)
    else:
        for part in parts:
            service.partial_build_from_df(part, verbose=0)
    return service


def _same_trees(service, whole):
    for level in range(whole.get_max_level() + 1):
        got, want = service.get_coreset(level=level), whole.get_coreset(level=level)
        np.testing.assert_array_equal(got["ind"], want["ind"])
        np.testing.assert_array_equal(got["w"], want["w"])
        assert got["y"].dtype == want["y"].dtype
        np.testing.assert_array_equal(got["y"], want["y"])


@pytest.mark.parametrize("route, manager", [
    ("partial frames", "hdf5"), ("partial frames", "sqlite"), ("partial frames", "memory"),
    ("partial files", None), ("frames", None), ("files", None)])
@pytest.mark.parametrize("order", [("whole", "fractions"), ("fractions", "whole")])
def test_a_regression_target_of_whole_numbers_and_fractions_stays_numbers(tmp_path, route,
                                                                           manager, order):
    parts = [_part(1, order[0]), _part(2, order[1])]
    service = _built(CoresetTreeServiceLR, parts, route, tmp_path, manager)
    whole = _service(CoresetTreeServiceLR, manager)
    whole.build_from_df(pd.concat(parts, ignore_index=True), verbose=0)
    assert whole.get_coreset()["y"].dtype == np.float64
    _same_trees(service, whole)
    # Loaded, the target reads as the numbers it is.
    loaded = CoresetTreeServiceLR.load(service.save(str(tmp_path / "saves")),
                                       working_directory=str(tmp_path / "loaded"))
    _same_trees(loaded, whole)
    service.fit()
    whole.fit()
    rows = parts[0].drop(columns="y")
    np.testing.assert_array_equal(service.predict(rows), whole.predict(rows))


@pytest.mark.parametrize("route", ["partial frames", "partial files", "frames"])
@pytest.mark.parametrize("later", [(0, 1, 2), (0.0, 1.0, 2.0)], ids=["integers", "whole floats"])
def test_later_parts_of_a_classification_bring_new_labels(tmp_path, route, later):
    parts = [_part(1, (0, 1)), _part(2, later)]
    service = _built(CoresetTreeServiceLG, parts, route, tmp_path)
    whole = _service(CoresetTreeServiceLG)
    whole.build_from_df(pd.concat(parts, ignore_index=True), verbose=0)
    _same_trees(service, whole)
    service.fit()
    whole.fit()
    np.testing.assert_array_equal(service.model.classes_, whole.model.classes_)
    assert set(service.model.classes_.tolist()) == {0, 1, 2}
    rows = parts[1].drop(columns="y")
    np.testing.assert_array_equal(service.predict(rows), whole.predict(rows))
