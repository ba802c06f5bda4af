"""Small tree services saved together with what they returned when saved: the
predictions and the coreset of every level in every preprocessing stage. A
save must give these back after a load, whatever release of nimbrel made it.

Run as a program with a folder, this builds and saves every case into it,
with the installed nimbrel: `saved_by_earlier_releases/` holds the saves an
earlier release of the save format wrote this way. With `--grown` before the
folder, it records what each save there returns after a partial build of more
rows (`grow`): the saves of the earlier releases hold what the release before
leaves drew from the place of their chunk returned so. It imports nothing from
the tests, so that an older install can run it too.
"""

import pathlib
import sys
import tempfile

import numpy as np
import pandas as pd
from sklearn.tree import DecisionTreeClassifier

from nimbrel.data.common import DataParams
from nimbrel.data.sql import DataManagerSqlite
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceDTC,
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)

SERVICES = {"lg": CoresetTreeServiceLG, "dtc": CoresetTreeServiceDTC,
            "lr": CoresetTreeServiceLR, "kmeans": CoresetTreeServiceKMeans}
# Every service, with the original rows kept and without.
CASES = [f"{name}{'_original_rows' if keep else ''}"
         for name in SERVICES for keep in (False, True)]
# Three leaves and a buffer: the head level puts the root of two leaves beside
# a leaf and the buffer, and the root and the buffer draw their shares afresh.
ROWS, CHUNK = 150, 40
EXPECTED = "expected.npz"
# What a save returned after a partial build of more rows (`grow`).
GROWN = "grown.npz"


def _case(case):
    name, _, keep = case.partition("_")
    return name, bool(keep)


def frame(n, seed, target):
    """Two numbers, a category with gaps and a target: classes for
    "classes", numbers for "numbers", none for None."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    out = pd.DataFrame({"x0": x[:, 0], "x1": x[:, 1] * 10 + 2})
    out["colour"] = rng.choice(["red", "green", "blue", None], size=n)
    score = x[:, 0] - 0.5 * x[:, 1] + (out["colour"] == "red") + rng.logistic(size=n)
    if target == "classes":
        out["y"] = np.where(score > 0, "yes", "no")
    elif target == "numbers":
        out["y"] = score
    return out


def _target(name):
    return {"lr": "numbers", "kmeans": None}.get(name, "classes")


def build(case, working_directory):
    """The case's service, built and fitted."""
    name, keep = _case(case)
    cls = SERVICES[name]
    data_params = {"save_orig": keep, "features": [
        {"name": "x0"}, {"name": "x1"}, {"name": "colour", "dtype": "object"}]}
    if _target(name) is not None:
        data_params["target"] = {"name": "y"}
    manager = DataManagerSqlite(working_directory=str(working_directory),
                                data_params=DataParams(**data_params))
    # A model of scikit-learn's for the decision trees (the default is the
    # first boosting library installed), kept small.
    model = {"model_cls": DecisionTreeClassifier} if name == "dtc" else {}
    service = cls(data_manager=manager, chunk_size=CHUNK, optimized_for="training",
                  working_directory=str(working_directory), coreset_params={"random_state": 3},
                  **model)
    service.build_from_df(frame(ROWS, 1, _target(name)), verbose=0)
    service.fit(**({"max_depth": 3} if name == "dtc" else {}))
    return service


def stages(case):
    return ("user", "auto", "original") if _case(case)[1] else ("user", "auto")


def record(service, case):
    """What the service returns: {key: array}, the predictions of new rows and,
    per level and stage, the coreset's row indexes and weights."""
    name, _ = _case(case)
    rows = frame(40, 2, None)
    out = {"predict": np.asarray(service.predict(rows))}
    if _target(name) == "classes":
        out["predict_proba"] = service.predict_proba(rows)
    for level in range(service.get_max_level() + 1):
        for stage in stages(case):
            coreset = service.get_coreset(level=level, preprocessing_stage=stage)
            out[f"level{level}_{stage}_ind"] = np.asarray(coreset["ind"])
            out[f"level{level}_{stage}_w"] = np.asarray(coreset["w"], dtype=np.float64)
    return out


def grow(service, case):
    """The service after a partial build of new rows: a leaf and a buffer
    more, drawn as its trees draw their leaves."""
    service.partial_build_from_df(frame(ROWS // 2, 4, _target(_case(case)[0])), verbose=0)
    return service


def write_grown(folder, cases=CASES):
    """What the saves in `folder`/<case> (as `write` left them) return after
    `grow`, in `GROWN` beside each."""
    folder = pathlib.Path(folder)
    with tempfile.TemporaryDirectory() as work:
        for case in cases:
            cls = SERVICES[_case(case)[0]]
            service = cls.load(folder / case / "save", working_directory=str(pathlib.Path(work) / case))
            np.savez_compressed(folder / case / GROWN, **record(grow(service, case), case))


def write(folder, cases=CASES):
    """Build, record and save each of `cases` into `folder`/<case>: the save
    in "save", what it returned in `EXPECTED`."""
    folder = pathlib.Path(folder)
    with tempfile.TemporaryDirectory() as work:
        for case in cases:
            service = build(case, pathlib.Path(work) / case)
            service.save(folder / case, name="save", override=True)
            np.savez_compressed(folder / case / EXPECTED, **record(service, case))


if __name__ == "__main__":
    # `--grown FOLDER [CASES]`: what the saves in FOLDER return after `grow`.
    if sys.argv[1] == "--grown":
        write_grown(sys.argv[2], sys.argv[3:] or CASES)
    else:
        write(sys.argv[1], sys.argv[2:] or CASES)
