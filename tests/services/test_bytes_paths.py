"""Paths given as bytes, as `os.listdir(b".")` and `os.fsencode` give them and
Python's own file calls take them: a service reads and writes the files they
name, never files named after their printed form ("b'models'"). Text no file
can have is refused by name before anything is computed or written."""

import os
import pathlib
import re

import numpy as np
import pytest

from nimbrel.data.hdf5 import DataManagerHDF5
from nimbrel.data.sql import DataManagerSqlite
from nimbrel.services.coreset import CoresetServiceLG
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._flat_service import make_frame
from .tree._tree_services import frame as tree_frame

pytestmark = pytest.mark.usefixtures("isolated")

SERVICES = {
    "tree": (CoresetTreeServiceLG, lambda: tree_frame(600),
             {"chunk_size": 200, "chunk_sample_ratio": 0.5, "build_w_estimation": True}),
    "flat": (CoresetServiceLG, lambda: make_frame(300), {"data_tuning_params": {"coreset_size": 60}}),
}


def fitted(kind, **kw):
    cls, rows, settings = SERVICES[kind]
    service = cls(data_params={"target": {"name": "y"}}, coreset_params={"random_state": 0},
                  **settings, **kw)
    service.build_from_df(rows())
    service.fit()
    return service


def features(kind):
    return SERVICES[kind][1]().drop(columns="y").iloc[:6]


def all_below(path):
    return sorted(os.path.relpath(os.path.join(d, n), path)
                  for d, dirs, files in os.walk(path) for n in dirs + files)


@pytest.fixture
def where(tmp_path):
    path = tmp_path / "t"
    path.mkdir()
    return path


@pytest.mark.parametrize("kind", SERVICES)
def test_save_and_load_take_bytes(where, kind):
    service = fitted(kind)
    X = features(kind)
    parent = where / "models"
    saved = service.save(dir_path=os.fsencode(parent))
    assert os.path.dirname(saved) == str(parent)
    assert os.listdir(where) == ["models"]
    cls = type(service)
    work = where / "work"
    for loaded in (cls.load(os.fsencode(saved)), cls.load(os.fsencode(parent)),
                   cls.load(saved, working_directory=os.fsencode(work))):
        np.testing.assert_array_equal(loaded.predict(X), service.predict(X))
    assert sorted(os.listdir(where)) == ["models", "work"]


@pytest.mark.parametrize("argument", ["working_directory", "cache_dir"])
def test_a_service_works_in_a_directory_given_as_bytes(where, argument):
    service = fitted("tree", **{argument: os.fsencode(where / "work")})
    assert str(service.data_manager.working_directory).startswith(str(where / "work"))
    assert os.listdir(where) == ["work"]


def test_coreset_and_estimator_files_named_by_bytes_are_written_there(where):
    service = fitted("tree")
    coreset, estimator = where / "c.csv", where / "est.json"
    service.get_coreset(save_path=os.fsencode(coreset))
    built, _ = service.save_estimator(os.fsencode(estimator))
    built.save(os.fsencode(where / "again.json"))
    assert coreset.is_file() and estimator.is_file() and (where / "again.json").is_file()
    assert (where / "est_preprocessing.json").is_file()
    assert not [name for name in all_below(where) if name.startswith("b'")]
    loaded, preprocessing = service.load_estimator(os.fsencode(estimator),
                                                   os.fsencode(where / "est_preprocessing.json"))
    assert preprocessing and loaded.to_dict() == built.to_dict()
    assert type(built).load(os.fsencode(where / "again.json")).to_dict() == built.to_dict()


def test_builds_read_files_named_by_bytes(where):
    data = tree_frame(600)
    (where / "parts").mkdir()
    data.to_csv(where / "all.csv", index=False)
    data.iloc[:250].to_csv(where / "parts" / "p0.csv", index=False)
    data.iloc[250:].to_csv(where / "parts" / "p1.csv", index=False)
    cls, _, settings = SERVICES["tree"]

    def built(source):
        service = cls(data_params={"target": {"name": "y"}}, coreset_params={"random_state": 0},
                      **settings)
        service.build_from_file(source)
        return service.get_coreset(level=0)["ind"]

    expected = built(str(where / "all.csv"))
    parts = [where / "parts" / "p0.csv", where / "parts" / "p1.csv"]
    for given in (os.fsencode(where / "all.csv"), os.fsencode(where / "parts"),
                  [os.fsencode(p) for p in parts]):
        np.testing.assert_array_equal(built(given), expected)


@pytest.mark.parametrize("manager", [DataManagerHDF5, DataManagerSqlite])
def test_a_data_manager_works_in_a_directory_given_as_bytes(where, manager):
    made = manager(working_directory=os.fsencode(where / "made"))
    moved = manager()
    moved.set_working_directory(os.fsencode(where / "moved"))
    for m, name in ((made, "made"), (moved, "moved")):
        assert m.working_directory == where / name
        assert pathlib.Path(m.schema.db_file).parent == where / name


NO_FILE_NAME = "cannot name a file: the file system's encoding cannot encode '\\ud800'"


@pytest.mark.parametrize("call, what, name", [
    (lambda s, path: s.get_coreset(save_path=path), "`save_path`", "c\ud800.csv"),
    (lambda s, path: s.save_estimator(path), "`file`", "e\ud800.json"),
], ids=["get_coreset", "save_estimator"])
def test_a_path_no_file_can_have_is_refused_first(where, monkeypatch, call, what, name):
    service = fitted("tree")
    path = os.path.join(where, name)
    # Refused before the coreset or the estimator is worked out.
    for heavy in ("_get_tree_coreset", "get_estimator"):
        monkeypatch.setattr(type(service), heavy, lambda *a, **k: pytest.fail("computed first"))
    with pytest.raises(ValueError, match=re.escape(f"{what} {path!r} {NO_FILE_NAME}")):
        call(service, path)
    assert os.listdir(where) == []
