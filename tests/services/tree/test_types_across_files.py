"""The files of one build are typed together before anything is built: a
column of numbers in one file and of words in another ends as the same rows
in one file end, whichever file holds the words. A partial build is a build
of its own: words its files bring to a column of numbers are refused,
naming the file, and the earlier build stays as it was."""

import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset_tree import CoresetTreeServiceDTC, CoresetTreeServiceLG

ROWS = 400   # per file
_SERVICES = {"LG": CoresetTreeServiceLG, "DTC": CoresetTreeServiceDTC}


def _part(seed, words=False, empty=False):
    """Rows of a file: column "c" of the numbers 0-4, with the word "w0" in
    every 50th row (`words`), or with no value at all (`empty`)."""
    rng = np.random.default_rng(seed)
    out = pd.DataFrame({"a": rng.normal(size=ROWS), "b": rng.normal(size=ROWS)})
    c = rng.integers(0, 5, ROWS).astype(object)
    if words:
        c[::50] = "w0"
    out["c"] = np.nan if empty else c
    out["y"] = np.where(out["a"] - out["b"] > 0, "yes", "no")
    return out


def _service(kind, chunk):
    return _SERVICES[kind](chunk_size=chunk, optimized_for="training",
                           coreset_params={"random_state": 0},
                           data_params={"target": {"name": "y"}})


def _written(parts, tmp_path, form):
    """The rows of `parts` as CSV files: their directory, a list of their
    paths, or one file of all of them."""
    if form == "one file":
        path = tmp_path / "all.csv"
        pd.concat(parts, ignore_index=True).to_csv(path, index=False)
        return str(path)
    folder = tmp_path / "parts"
    folder.mkdir()
    paths = []
    for i, part in enumerate(parts):
        paths.append(str(folder / f"part{i}.csv"))
        part.to_csv(paths[-1], index=False)
    return paths if form == "list" else str(folder)


def _built(kind, chunk, source):
    """The service built from `source`, and the warnings about column "c"."""
    service = _service(kind, chunk)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        service.build_from_file(source, verbose=0)
    return service, [str(w.message) for w in record if "Feature 'c'" in str(w.message)]


_PARTS = {
    "word-in-a-later-file": lambda: [_part(0), _part(1, words=True)],
    "word-in-the-last-file": lambda: [_part(0), _part(1), _part(2, words=True)],
    "word-in-the-first-file": lambda: [_part(0, words=True), _part(1)],
    # No value in the first file: a number column of its own.
    "empty-first-word-later": lambda: [_part(0, empty=True), _part(1, words=True)],
}


@pytest.mark.parametrize("kind", ["LG", "DTC"])
@pytest.mark.parametrize("form", ["directory", "list"])
@pytest.mark.parametrize("parts, chunk", [
    *[pytest.param(case, chunk, id=f"{case}-chunk{chunk}")
      for case in _PARTS if case != "empty-first-word-later" for chunk in (200, None)],
    # (Read whole, the one file's first data holds the words; the first
    # file's none: each is a build's first data, whatever the types.)
    pytest.param("empty-first-word-later", 200, id="empty-first-word-later-chunk200"),
])
def test_files_build_as_one_file_of_their_rows(tmp_path, kind, chunk, form, parts):
    parts = _PARTS[parts]()
    one, one_warned = _built(kind, chunk, _written(parts, tmp_path, "one file"))
    files, files_warned = _built(kind, chunk, _written(parts, tmp_path, form))
    # The same words named, the column coded as the same categories.
    assert [w.split(", which made")[0] for w in files_warned] == \
        [w.split(", which made")[0] for w in one_warned]
    dpi, one_dpi = files.data_manager.data_params_internal, one.data_manager.data_params_internal
    assert dpi.categorical_features_ == one_dpi.categorical_features_
    assert dpi.categories_ == one_dpi.categories_
    files.fit()
    rows = pd.concat(parts, ignore_index=True)
    assert len(files.predict(rows.drop(columns="y"))) == len(rows)


def test_a_partial_build_whose_later_file_brings_words_is_refused_naming_it(tmp_path):
    """The first build made "c" numbers; the partial build's files, typed
    together as text, are refused at the file with the word, and the rows
    built before stay."""
    first = tmp_path / "first.csv"
    _part(0).to_csv(first, index=False)
    service = _service("LG", 200)
    service.build_from_file(str(first), verbose=0)
    leaves = service._builder.n_leaves
    folder = _written([_part(1), _part(2, words=True)], tmp_path, "directory")
    with pytest.raises(ValueError, match=r"Feature 'c' was numeric in the first data .* read "
                                         r"from .*part1\.csv.*'na_values': \{'c': \['w0'\]\}"):
        service.partial_build_from_file(folder, verbose=0)
    # The earlier build's leaves stay (rows the refused build read before
    # the word are kept beside them).
    assert service._builder.built and service._builder.n_leaves >= leaves
    service.fit()
