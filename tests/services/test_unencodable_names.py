"""Text UTF-8 cannot encode where a service meets it after intake: in the rows
given to predict, in a save's directory and name, in the directory a service
works in. Linux takes any bytes but "/" and NUL as a file name, and Python
hands a name that is not UTF-8 over as text with surrogate escapes: such a
directory holds saves that load back; text the file system cannot take at all
(a lone surrogate that escapes no byte), and a directory HDF5 cannot open, are
refused by name before anything is made."""

import json
import os
import re

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset import CoresetServiceLG
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._flat_service import make_frame
from .tree._tree_services import frame as tree_frame

pytestmark = pytest.mark.usefixtures("isolated")

SERVICES = {
    "tree": (CoresetTreeServiceLG, lambda: tree_frame(600), {"chunk_size": 200}),
    "flat": (CoresetServiceLG, lambda: make_frame(300), {"data_tuning_params": {"coreset_size": 60}}),
}


def make(kind, **kw):
    cls, _, settings = SERVICES[kind]
    return cls(data_params={"target": {"name": "y"}}, coreset_params={"random_state": 0},
               **settings, **kw)


def fitted(kind, **kw):
    service = make(kind, **kw)
    service.build_from_df(SERVICES[kind][1]())
    service.fit()
    return service


def features(kind):
    return SERVICES[kind][1]().drop(columns="y").iloc[:6]


def odd(parent, name):
    """The path of `name` (bytes, not UTF-8) inside `parent`, as Python hands
    such a name over: text with surrogate escapes."""
    return os.fsdecode(os.path.join(os.fsencode(parent), name))


def tree_below(path):
    """Every entry below `path`, as bytes paths relative to it."""
    root = os.fsencode(path)
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, files in os.walk(root) for n in dirs + files)


def assert_json_is_utf8(saved):
    """The JSON files of the save `saved` are UTF-8 text (odd names in them escaped)."""
    names = [n for n in os.listdir(saved) if n.endswith(".json")]
    assert names
    for name in names:
        with open(os.path.join(saved, name), "rb") as f:
            json.loads(f.read().decode("utf-8"))


def with_unencodable(X, form):
    """The rows `X` with text UTF-8 cannot encode in "colour" at rows 1 and 3
    (met twice: what makes pandas' string hashing misbehave), as a frame of
    object columns, an object array or a categorical column."""
    colour = np.array(X["colour"], dtype=object)
    colour[[1, 3]] = "\ud800"
    if form == "categorical":
        categories = [*{v for v in colour if isinstance(v, str)}]
        codes = [categories.index(v) if isinstance(v, str) else -1 for v in colour]
        column = pd.Categorical.from_codes(codes, dtype=pd.CategoricalDtype(
            pd.Index(categories, dtype=object)))
    else:
        column = pd.Series(colour, index=X.index, dtype=object)
    X = X.astype(object).assign(colour=column)
    return X.to_numpy(dtype=object) if form == "array" else X


@pytest.mark.parametrize("kind", SERVICES)
def test_predict_refuses_text_utf8_cannot_encode_by_column(kind):
    service = fitted(kind)
    X = features(kind)
    message = re.escape("Column 'colour' holds text that cannot be encoded as UTF-8 at row 1: "
                        "'\\ud800'")
    for form in ("frame", "array", "categorical"):
        for method in (service.predict, service.predict_proba):
            with pytest.raises(ValueError, match=message):
                method(with_unencodable(X, form))
    # The same rows with their text whole predict as before.
    np.testing.assert_array_equal(service.predict(X.astype(object)), service.predict(X))


@pytest.mark.parametrize("override", [False, True])
@pytest.mark.parametrize("name", [None, "m\udcff"], ids=["default name", "name not UTF-8"])
@pytest.mark.parametrize("kind", SERVICES)
def test_saves_in_a_directory_named_by_bytes_not_utf8_load_back(tmp_path, kind, name, override):
    service = fitted(kind)
    X = features(kind)
    parent = odd(odd(tmp_path, b"saves\xff"), b"in\xfe")
    saved = service.save(dir_path=parent, name=name, override=override)
    assert os.path.dirname(saved) == parent
    # The save alone is left there.
    assert os.listdir(os.fsencode(parent)) == [os.fsencode(os.path.basename(saved))]
    assert_json_is_utf8(saved)
    expected = service.predict(X)
    cls = type(service)
    workdir = tmp_path / "work"
    for loaded in (cls.load(saved, working_directory=workdir),
                   cls.load(parent, name, working_directory=workdir), cls.load(saved)):
        np.testing.assert_array_equal(loaded.predict(X), expected)


def test_the_sqlite_manager_works_in_a_directory_named_by_bytes_not_utf8(tmp_path):
    # SQLite opens any path the file system takes: only HDF5's are refused.
    workdir = odd(tmp_path, b"work\xff")
    service = fitted("tree", working_directory=workdir, data_manager="sqlite")
    saved = service.save()
    assert os.path.dirname(saved) == workdir
    assert_json_is_utf8(saved)
    loaded = CoresetTreeServiceLG.load(saved, working_directory=workdir)
    X = features("tree")
    np.testing.assert_array_equal(loaded.predict(X), service.predict(X))


NOT_UTF8 = ("is not valid UTF-8 (byte 0xff at {at}): the data manager (DefaultDataManager) "
            "keeps its rows in an HDF5 file, which opens only by a UTF-8 path")
NO_FILE_NAME = "cannot name a file: the file system's encoding cannot encode '\\ud800'"


def _refusals(kind, where):
    """(what to do, the message it is refused with) per case; `where` is the
    directory every case works in, and none of them may change."""
    not_utf8 = odd(where, b"work\xff")
    os.mkdir(os.fsencode(not_utf8))
    unnamable = os.path.join(where, "work\ud800")
    at = len(os.fsencode(where)) + 5
    return {
        "save name": (lambda s, saved: s.save(dir_path=where / "saves", name="m\ud800"),
                      f"The save name 'm\\ud800' {NO_FILE_NAME} at position 1"),
        "save dir_path": (lambda s, saved: s.save(dir_path=unnamable),
                          f"`dir_path` {unnamable!r} {NO_FILE_NAME}"),
        "working_directory not UTF-8": (
            lambda s, saved: make(kind, working_directory=not_utf8),
            f"working_directory {not_utf8!r} {NOT_UTF8.format(at=at)}"),
        "working_directory no file name": (
            lambda s, saved: make(kind, working_directory=unnamable),
            f"working_directory {unnamable!r} {NO_FILE_NAME}"),
        "cache_dir not UTF-8": (
            lambda s, saved: make(kind, cache_dir=not_utf8),
            f"cache_dir {not_utf8!r} {NOT_UTF8.format(at=at)}"),
        "load into working_directory not UTF-8": (
            lambda s, saved: type(s).load(saved, working_directory=not_utf8),
            f"working_directory {not_utf8!r} {NOT_UTF8.format(at=at)}"),
    }


@pytest.mark.parametrize("case", [
    "save name", "save dir_path", "working_directory not UTF-8", "working_directory no file name",
    "cache_dir not UTF-8", "load into working_directory not UTF-8"])
@pytest.mark.parametrize("kind", SERVICES)
def test_names_no_file_or_hdf5_can_have_are_refused_leaving_nothing(tmp_path, kind, case):
    service = fitted(kind)
    saved = service.save(dir_path=tmp_path / "kept")
    where = tmp_path / "t"
    where.mkdir()
    action, message = _refusals(kind, where)[case]
    before = tree_below(tmp_path)
    with pytest.raises(ValueError, match=re.escape(message)):
        action(service, saved)
    assert tree_below(tmp_path) == before
