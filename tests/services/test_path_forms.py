"""Paths of forms Python's file calls do not take as paths, at every public
entry that takes one: a bytearray, a memoryview, a number or any other object
is refused with a TypeError naming the parameter before any work (an int is
never taken for a descriptor, closed or read; nothing is named after the
object's printed form), and a path to read given as text no file can have is
refused with the ValueError naming it that the writers give."""

import io
import os
import re
import types

import numpy as np
import pytest

from nimbrel.configuration import NimbrelConfiguration
from nimbrel.data.hdf5 import DataManagerHDF5
from nimbrel.data.sql import DataManagerSqlite
from nimbrel.services.coreset import CoresetServiceLG
from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from .tree._tree_services import frame as tree_frame

pytestmark = pytest.mark.usefixtures("isolated")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A built tree service, an estimator of it and the directory of the files
    and saves it made."""
    where = tmp_path_factory.mktemp("good")
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(where)
        service = _tree(coreset_params={"random_state": 0}, chunk_sample_ratio=0.2,
                        build_w_estimation=True)
        data = tree_frame(600)
        service.build_from_df(data, verbose=0)
        data.to_csv(where / "data.csv", index=False)
        data[["y"]].to_csv(where / "y.csv", index=False)
        data.drop(columns="y").to_csv(where / "x.csv", index=False)
        estimator, _ = service.save_estimator(where / "est.json")
        service.save(where / "saves", name="svc", override=True)
    return service, estimator, where


def _tree(**kw):
    return CoresetTreeServiceLG(data_params={"target": {"name": "y"}}, chunk_size=200, **kw)


def _flat(**kw):
    return CoresetServiceLG(data_params={"target": {"name": "y"}},
                            data_tuning_params={"coreset_size": 60}, **kw)


@pytest.fixture
def given(files):
    """What the entries are called on: made before the test looks at the disk."""
    built, estimator, good = files
    return types.SimpleNamespace(built=built, estimator=estimator, good=good, tree=_tree(),
                                 flat=_flat(), manager=DataManagerSqlite())


# (entry, the parameter its errors name, whether it reads the path): each
# entry is called with the odd value `p` where the path goes, and good files
# everywhere else.
ENTRIES = {
    "build_from_file": (lambda c, p: c.tree.build_from_file(p), "`file_path`", True),
    "build_from_file, file list": (
        lambda c, p: c.tree.build_from_file([c.good / "data.csv", p]), "Item 1 of `file_path`", True),
    "build_from_file, target": (
        lambda c, p: c.tree.build_from_file(c.good / "data.csv", target_file_path=p),
        "`target_file_path`", True),
    "partial_build_from_file": (lambda c, p: c.tree.partial_build_from_file(p), "`file_path`",
                                True),
    "build_from_file_insights": (lambda c, p: c.tree.build_from_file_insights(p),
                                 "`file_path`", True),
    "flat build_from_file": (lambda c, p: c.flat.build_from_file(p), "`file_path`", True),
    "flat build_from_file, local_copy_dir": (
        lambda c, p: c.flat.build_from_file(c.good / "data.csv", local_copy_dir=p),
        "`local_copy_dir`", False),
    "flat build_from_file, target": (
        lambda c, p: c.flat.build_from_file(c.good / "data.csv", target_file_path=p),
        "`target_file_path`", True),
    "data manager read_file": (lambda c, p: list(c.manager.read_file(p)),
                               "`file_path`", True),
    "save": (lambda c, p: c.built.save(dir_path=p), "`dir_path`", False),
    "load": (lambda c, p: CoresetTreeServiceLG.load(p), "`dir_path`", True),
    "load, working_directory": (
        lambda c, p: CoresetTreeServiceLG.load(c.good / "saves" / "svc", working_directory=p),
        "`working_directory`", False),
    "service working_directory": (lambda c, p: _tree(working_directory=p),
                                  "`working_directory`", False),
    "service cache_dir": (lambda c, p: _flat(cache_dir=p), "`cache_dir`", False),
    "get_coreset": (lambda c, p: c.built.get_coreset(save_path=p), "`save_path`", False),
    "save_estimator": (lambda c, p: c.built.save_estimator(p), "`file`", False),
    "load_estimator": (lambda c, p: c.built.load_estimator(p, c.good / "est_preprocessing.json"),
                       "`file`", True),
    "load_estimator, preprocessing": (
        lambda c, p: c.built.load_estimator(c.good / "est.json", p), "`preprocessing_file`", True),
    "estimator save": (lambda c, p: c.estimator.save(p), "`filepath`", False),
    "estimator load": (lambda c, p: type(c.estimator).load(p), "`filepath`", True),
    "configuration save_to_file": (lambda c, p: NimbrelConfiguration(x=1).save_to_file(p),
                                   "`path`", False),
    "data manager working_directory": (lambda c, p: DataManagerHDF5(working_directory=p),
                                       "`working_directory`", False),
    "data manager set_working_directory": (
        lambda c, p: c.manager.set_working_directory(p), "`working_directory`", False),
}

FORMS = {
    "bytearray": lambda fd: bytearray(b"models"),
    "memoryview": lambda fd: memoryview(b"models"),
    "int": lambda fd: fd,
    "float": lambda fd: 1.5,
    "object": lambda fd: object(),
    # An open file's lines are no paths, though one names a file that exists.
    "file object": lambda fd: io.StringIO("data.csv\na,b\n"),
}


def _everything_below(path):
    return sorted(os.path.join(d, n) for d, dirs, names in os.walk(path) for n in dirs + names)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_value_that_is_no_path_is_refused_naming_the_parameter(given, isolated, entry, form):
    call, what, _ = ENTRIES[entry]
    before = _everything_below(isolated["tmp"]), _everything_below(given.good)
    # A descriptor of the caller's, which the entry must neither read nor close.
    fd = os.open(os.devnull, os.O_RDONLY)
    try:
        with pytest.raises(TypeError, match=re.escape(f"{what} must be a path (str, bytes or "
                                                      f"os.PathLike)")):
            call(given, FORMS[form](fd))
        os.fstat(fd)
    finally:
        os.close(fd)
    assert (_everything_below(isolated["tmp"]), _everything_below(given.good)) == before


NO_FILE_NAME = "cannot name a file: the file system's encoding cannot encode '\\ud800'"


@pytest.mark.parametrize("entry", [name for name, (_, _, reads) in ENTRIES.items() if reads])
def test_a_path_to_read_no_file_can_have_is_refused_naming_it(given, entry):
    call, what, _ = ENTRIES[entry]
    path = str(given.good / "x\ud800.csv")
    with pytest.raises(ValueError, match=re.escape(f"{what} {path!r} {NO_FILE_NAME}")):
        call(given, path)


# The path each entry is ordinarily given: a good file to read, or a new place
# below the test's directory to write.
ORDINARY = {
    "build_from_file": lambda c, new: c.good / "data.csv",
    "build_from_file, file list": lambda c, new: c.good / "data.csv",
    "build_from_file, target": lambda c, new: c.good / "y.csv",
    "partial_build_from_file": lambda c, new: c.good / "data.csv",
    "build_from_file_insights": lambda c, new: c.good / "data.csv",
    "flat build_from_file": lambda c, new: c.good / "data.csv",
    "flat build_from_file, local_copy_dir": lambda c, new: new,
    "flat build_from_file, target": lambda c, new: c.good / "y.csv",
    "data manager read_file": lambda c, new: c.good / "data.csv",
    "save": lambda c, new: new,
    "load": lambda c, new: c.good / "saves" / "svc",
    "load, working_directory": lambda c, new: new,
    "service working_directory": lambda c, new: new,
    "service cache_dir": lambda c, new: new,
    "get_coreset": lambda c, new: new / "coreset.npz",
    "save_estimator": lambda c, new: new / "est.json",
    "load_estimator": lambda c, new: c.good / "est.json",
    "load_estimator, preprocessing": lambda c, new: c.good / "est_preprocessing.json",
    "estimator save": lambda c, new: new / "est.json",
    "estimator load": lambda c, new: c.good / "est.json",
    "configuration save_to_file": lambda c, new: new / "conf.ini",
    "data manager working_directory": lambda c, new: new,
    "data manager set_working_directory": lambda c, new: new,
}


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_path_given_as_numpy_text_is_taken_as_its_text(given, isolated, entry):
    # A path read from an array (a file list kept in a column, say) is numpy
    # text: a str, which every entry takes as the text it is.
    new = isolated["tmp"] / "new"
    new.mkdir()
    path = np.array([str(ORDINARY[entry](given, new))])[0]
    assert type(path) is np.str_
    # A target file goes with features without the target.
    call = {"build_from_file, target": lambda c, p: c.tree.build_from_file(
                c.good / "x.csv", target_file_path=p),
            "flat build_from_file, target": lambda c, p: c.flat.build_from_file(
                c.good / "x.csv", target_file_path=p)}.get(entry, ENTRIES[entry][0])
    call(given, path)
