"""A first build refused part way, after chunks of it were stored, leaves the
service as it was before the call: not built, its data manager as new and no
file of the build left, so that a build of the corrected data on the same
object makes what a new service of the same seed makes from it. A partial
build on a service not built is its first build, undone the same way."""

import os

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset import CoresetServiceLG
from nimbrel.services.coreset_tree import CoresetTreeServiceLG, CoresetTreeServiceLR

ROWS = 300      # per frame; chunks of 200 rows: a later frame's fault comes after leaves
CHUNK = 200
_SERVICES = {"LG": CoresetTreeServiceLG, "LR": CoresetTreeServiceLR}


def _frames():
    """Three frames of two numbers, a category and a 0/1 target."""
    out = []
    for seed in range(3):
        rng = np.random.default_rng(seed)
        part = pd.DataFrame({"a": rng.normal(size=ROWS), "b": rng.normal(size=ROWS),
                             "colour": rng.choice(["red", "green", "blue"], size=ROWS)})
        part["y"] = (part["a"] + part["b"] > 0).astype(int)
        out.append(part)
    return out


def _broken(fault):
    """The frames with `fault` in the last of them."""
    parts = _frames()
    last = parts[-1]
    if fault == "inf":
        last.loc[5, "a"] = np.inf
    elif fault == "word":
        last["a"] = last["a"].astype(object)
        last.loc[5, "a"] = "many"
    elif fault == "missing column":
        parts[-1] = last.drop(columns="b")
    return parts


def _csv(parts, path):
    pd.concat(parts, ignore_index=True).to_csv(path, index=False)
    return str(path)


def _blocks_turning_words(path, chunksize):
    """A reader of the caller's own: the file in blocks, whose last ones hold
    words in the number column "a"."""
    whole = pd.read_csv(path)
    for start in range(0, len(whole), chunksize):
        block = whole.iloc[start:start + chunksize].copy()
        if start >= 2 * ROWS:
            block["a"] = [f"w{i}" for i in range(len(block))]
        yield block


def _plain_blocks(path, chunksize):
    whole = pd.read_csv(path)
    for start in range(0, len(whole), chunksize):
        yield whole.iloc[start:start + chunksize]


def _arrays(service, parts):
    """The frames built as arrays in step: features and targets."""
    return service.build([p.drop(columns="y").to_numpy() for p in parts],
                         y=[p["y"].to_numpy() for p in parts], verbose=0)


# How each refused build is made, and the build of the corrected data.
_BUILDS = {
    "frames-inf-later": (lambda s, tmp: s.build_from_df(_broken("inf"), verbose=0),
                         lambda s, tmp: s.build_from_df(_frames(), verbose=0)),
    "frames-word-later": (lambda s, tmp: s.build_from_df(_broken("word"), verbose=0),
                          lambda s, tmp: s.build_from_df(_frames(), verbose=0)),
    "frames-column-missing-later": (
        lambda s, tmp: s.build_from_df(_broken("missing column"), verbose=0),
        lambda s, tmp: s.build_from_df(_frames(), verbose=0)),
    "file-inf-in-a-later-chunk": (
        lambda s, tmp: s.build_from_file(_csv(_broken("inf"), tmp / "bad.csv"), verbose=0),
        lambda s, tmp: s.build_from_file(_csv(_frames(), tmp / "good.csv"), verbose=0)),
    "own-reader-words-later": (
        lambda s, tmp: s.build_from_file(_csv(_frames(), tmp / "rows.csv"),
                                         reader_f=_blocks_turning_words, verbose=0),
        lambda s, tmp: s.build_from_file(_csv(_frames(), tmp / "rows.csv"),
                                         reader_f=_plain_blocks, verbose=0)),
    "arrays-inf-later": (lambda s, tmp: _arrays(s, _broken("inf")),
                         lambda s, tmp: _arrays(s, _frames())),
    "partial-first-frames-inf-later": (
        lambda s, tmp: s.partial_build_from_df(_broken("inf"), verbose=0),
        lambda s, tmp: s.partial_build_from_df(_frames(), verbose=0)),
}


def _service(kind, manager):
    return _SERVICES[kind](chunk_size=CHUNK, data_manager=manager, optimized_for="training",
                           coreset_params={"random_state": 3},
                           data_params={"target": {"name": "y"}})


def _files(service):
    return sorted(os.listdir(service._cache_dir))


def _refusal(call):
    with pytest.raises(ValueError) as error:
        call()
    return str(error.value)


@pytest.mark.parametrize("how", list(_BUILDS))
@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
@pytest.mark.parametrize("kind", list(_SERVICES))
def test_a_refused_first_build_leaves_the_service_not_built(tmp_path, kind, manager, how):
    refused, corrected = _BUILDS[how]
    service = _service(kind, manager)
    files = _files(service)
    new_fit = _refusal(_service(kind, manager).fit)

    with pytest.raises(ValueError):
        refused(service, tmp_path)
    assert not service._builder.built and service.trees == [] and service._builder.n_leaves == 0
    assert _refusal(service.fit) == new_fit
    assert _refusal(service.get_coreset) == new_fit
    assert _files(service) == files
    assert service.data_manager.data_params.features is None
    assert service.data_manager.data_params_internal.next_index in (None, 0)

    corrected(service, tmp_path)
    fresh = _service(kind, manager)
    corrected(fresh, tmp_path)
    got, want = service.get_coreset(level=0), fresh.get_coreset(level=0)
    np.testing.assert_array_equal(got["ind"], want["ind"])
    np.testing.assert_array_equal(got["w"], want["w"])
    assert got["n_represents"] == want["n_represents"]
    rows = pd.concat(_frames(), ignore_index=True).drop(columns="y")
    service.fit()
    fresh.fit()
    np.testing.assert_array_equal(service.predict(rows.to_numpy()),
                                  fresh.predict(rows.to_numpy()))


def _flat(manager):
    return CoresetServiceLG(data_manager=manager, coreset_params={"random_state": 0},
                            data_tuning_params={"coreset_size": 60},
                            data_params={"target": {"name": "y"}})


@pytest.mark.parametrize("fault", ["inf", "word"])
@pytest.mark.parametrize("manager", ["hdf5", "sqlite"])
def test_a_refused_flat_build_leaves_the_manager_as_new(manager, fault):
    """The flat service reads all its rows before it stores any: a refusal in
    a later frame found the data manager numbering and typing rows and its
    store made, which a build of the corrected rows went on from."""
    service = _flat(manager)
    files = _files(service)
    with pytest.raises(ValueError):
        service.build_from_df(_broken(fault))
    assert _files(service) == files
    with pytest.raises(ValueError, match="not built"):
        service.get_coreset()
    service.build_from_df(_frames())
    fresh = _flat(manager)
    fresh.build_from_df(_frames())
    for got, want in zip(service.get_coreset(), fresh.get_coreset(), strict=True):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(service._ind, fresh._ind)
