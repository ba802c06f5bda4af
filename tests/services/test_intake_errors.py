"""Data a build cannot use is refused at intake with an error naming the
problem (and the file it came from), not by a failure far from its cause."""

import decimal
import warnings

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset import CoresetServiceLR
from nimbrel.services.coreset_tree import (
    CoresetTreeServiceKMeans,
    CoresetTreeServiceLG,
    CoresetTreeServiceLR,
)

from ._flat_service import make_frame, service

pytestmark = pytest.mark.usefixtures("isolated")

DP = {"target": {"name": "y"}}


def _build_df(frames):
    def build(tmp_path):
        service(data_params=DP).build_from_df(frames())
    return build


def _build_dir(files):
    def build(tmp_path):
        for name, content in files().items():
            path = tmp_path / "data" / name
            path.parent.mkdir(exist_ok=True)
            if isinstance(content, bytes):
                path.write_bytes(content)
            elif isinstance(content, str):
                path.write_text(content)
            else:
                content.to_csv(path, index=False)
        service(data_params=DP).build_from_file(str(tmp_path / "data"))
    return build


def _mixed_chunks():
    text = make_frame(200, seed=1)
    text["y"] = np.where(text["y"] == 1, "one", "zero").astype(object)
    return [make_frame(200), text]


@pytest.mark.parametrize("build, message", [
    (_build_df(lambda: make_frame().iloc[:0]), r"^No data to build from: the input holds no rows\.$"),
    (_build_df(lambda: make_frame()[["y"]]),
     r"^The data has no feature columns: its columns \['y'\] are all index, target"),
    (_build_df(_mixed_chunks),
     r"^The target \(y\) holds values of different types \(number, text\), here or across chunks"),
    (_build_dir(lambda: {"a.csv": make_frame(), "README.txt": "This directory holds data.\n"}),
     # The target is looked for first, in every frame read.
     r"^The target column 'y' is not in the data read from .*/data/README\.txt; its columns are "
     r"\['This directory holds data\.'\]$"),
    (_build_dir(lambda: {"a.csv": make_frame(), "b.csv": ""}),
     r"^The file .*/data/b\.csv holds no data \(No columns to parse from file\); a file read as "
     r"data needs at least a header line$"),
    (_build_dir(lambda: {"a.csv": make_frame(), "b.csv": bytes(range(256)) * 10}),
     r"^The file .*/data/b\.csv is not text in the utf-8 encoding \(byte 128: invalid start byte\)"),
], ids=["empty-frame", "no-feature-columns", "target-int-then-text", "readme-in-directory",
        "empty-file-in-csv-directory", "binary-file-in-csv-directory"])
def test_intake_errors_name_the_problem(tmp_path, build, message):
    with pytest.raises(ValueError, match=message):
        build(tmp_path)


def _write(tmp_path, name, frame):
    path = tmp_path / name
    path.parent.mkdir(exist_ok=True)
    frame.to_csv(path, index=False)
    return str(path)


@pytest.mark.parametrize("rows", [300, 500])
@pytest.mark.parametrize("source", ["frames", "files"])
def test_targets_of_another_row_count_are_refused(tmp_path, rows, source):
    # Paired by position, a shorter target left rows without one and a longer
    # one made rows of it (all-NaN features).
    features = make_frame(400).drop(columns="y")
    target = make_frame(rows)[["y"]]
    built = service()
    with pytest.raises(ValueError, match="^The target data has a different number of data "
                                         "instances compared to the feature data: the feature "
                                         f"frame has 400 rows, the target frame has {rows}$"):
        if source == "frames":
            built.build_from_df(features, target_datasets=target)
        else:
            built.build_from_file(_write(tmp_path, "x/a.csv", features),
                                  target_file_path=_write(tmp_path, "y/a.csv", target))


@pytest.mark.parametrize("source", ["frames", "files"])
def test_rows_after_an_empty_first_item_fix_the_preprocessing(tmp_path, source):
    # A frame or file without rows has no values to learn from: the columns
    # are learnt from the first rows there are.
    empty, data = make_frame(400).iloc[:0], make_frame(400)
    built = service(data_params=DP)
    if source == "frames":
        built.build_from_df([empty, data])
    else:
        _write(tmp_path, "d/a.csv", empty)
        _write(tmp_path, "d/b.csv", data)
        built.build_from_file(str(tmp_path / "d"))
    pp = built.data_manager.data_params_internal.preprocessing
    assert pp.missing_values_params["removed_features"] == []
    assert built.data_manager.n_features_expected == 5
    assert built.fit() is not None


@pytest.mark.parametrize("source", ["file", "frames"])
@pytest.mark.parametrize("kind", ["text", "numbers"])
@pytest.mark.parametrize("first_value, left_out", [(250, True), (150, False)])
def test_a_feature_empty_in_the_first_data_and_filled_later_is_said_to_be_left_out(
        tmp_path, source, kind, first_value, left_out):
    """A column with no value in the first data (a file's first chunk, the
    first frame) has nothing to learn a fill or categories from and is left
    out of training: where later rows hold its values, the build says so
    rather than train without them unsaid (the same rows as one frame train
    on the column). A value in the first chunk, just beside, trains on it."""
    data = make_frame(600)
    later = np.asarray(data["colour"] if kind == "text" else data["num"] * 10, dtype=object)
    later[:first_value] = None
    data["later"] = pd.Series(later, dtype=object if kind == "text" else float)
    built = CoresetTreeServiceLG(data_params=DP, chunk_size=200, coreset_params={"random_state": 0})
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        if source == "frames":
            built.build_from_df([data.iloc[:200], data.iloc[200:]], verbose=0)
        else:
            built.build_from_file(_write(tmp_path, "d.csv", data), verbose=0)
    told = [str(w.message) for w in record if str(w.message).startswith("Feature 'later'")]
    assert told == ([
        "Feature 'later' holds values in later rows but none in the first data of the build (the "
        "first frame, or a file's first chunk), from which the features are learnt: it is left "
        "out of training, and its values are not trained on. To train on it, have its values "
        "among the first data: a chunk_size that takes rows holding them into a file's first "
        "chunk, or those rows first."] if left_out else [])
    pp = built.data_manager.data_params_internal.preprocessing
    assert pp.missing_values_params["removed_features"] == ([3] if left_out else [])
    assert built.fit() is not None


def _kmeans_build_from(tmp_path, files, first_frame=None):
    """A k-means tree service built from the directory of `files` (name:
    text), after a build from `first_frame` when given."""
    folder = tmp_path / "data"
    folder.mkdir()
    for name, text in files.items():
        (folder / name).write_text(text)
    built = CoresetTreeServiceKMeans(optimized_for="training")
    if first_frame is None:
        built.build_from_file(str(folder), verbose=0)
    else:
        built.build_from_df(first_frame, verbose=0)
        built.partial_build_from_file(str(folder), verbose=0)


_AB = "a,b\n1,2\n3,4\n5,6\n"


@pytest.mark.parametrize("files, first_frame, message", [
    # The stray file read first set the columns: both files are named.
    ({"a.csv": _AB, "README.txt": "hello\nThis is a readme\n"}, None,
     r"^The data read from (?P<d>.*)/data/a\.csv lacks the feature columns \['hello'\] \(its "
     r"columns are \['a', 'b'\]\); the feature columns were set by (?P=d)/data/README\.txt, the "
     r"first file read; every file or frame of a build must hold the same feature columns$"),
    ({"a.csv": _AB, "b.csv": "a,c\n1,2\n"}, None,
     r"^The data read from (?P<d>.*)/data/b\.csv lacks the feature columns \['b'\] \(its columns "
     r"are \['a', 'c'\]\); the feature columns were set by (?P=d)/data/a\.csv, the first file "
     r"read; every file or frame of a build must hold the same feature columns$"),
    # Columns set by a frame: only the file read is named.
    ({"a.csv": "a,c\n1,2\n"}, pd.DataFrame({"a": [1.0, 2, 3], "b": [4.0, 5, 6]}),
     r"^The data read from .*/data/a\.csv lacks the feature columns \['b'\] \(its columns are "
     r"\['a', 'c'\]\); every file or frame of a build must hold the same feature columns$"),
], ids=["stray-file-read-first", "second-file-differs", "columns-set-by-a-frame"])
def test_files_without_the_feature_columns_name_the_file_that_set_them(tmp_path, files,
                                                                        first_frame, message):
    with pytest.raises(ValueError, match=message):
        _kmeans_build_from(tmp_path, files, first_frame)


# -- calls of the wrong shape ---------------------------------------------------------

_FRAMES_HINT = "build from data frames with build_from_df (partial_build_from_df adds them)"
_AS_PATH = ("A pandas {kind} was given where a path is taken (a file, a directory or a list of "
            "them): " + _FRAMES_HINT)


def _tree():
    return CoresetTreeServiceLG(data_params=DP)


_FRAME = make_frame(60)


@pytest.mark.parametrize("make", [lambda: service(data_params=DP), _tree], ids=["flat", "tree"])
@pytest.mark.parametrize("call, error, message", [
    # Iterated, a frame gave its column names as paths.
    (lambda s: s.build_from_file(_FRAME), TypeError, _AS_PATH.format(kind="DataFrame")),
    (lambda s: s.build_from_file([_FRAME]), TypeError, _AS_PATH.format(kind="DataFrame")),
    (lambda s: s.build_from_file(_FRAME["num"]), TypeError, _AS_PATH.format(kind="Series")),
    (lambda s: s.build_from_file(_FRAME[["num", "gap", "colour"]], target_file_path=_FRAME["y"]),
     TypeError, _AS_PATH.format(kind="DataFrame")),
    (lambda s: s.build(_FRAME.drop(columns="y"), _FRAME["y"].to_numpy()), ValueError,
     "All arrays must be numpy arrays. Found array of type DataFrame: " + _FRAMES_HINT),
], ids=["frame-as-file", "frames-as-files", "series-as-file", "frames-as-both-files",
        "frame-to-build"])
def test_a_frame_given_where_a_path_or_array_goes_names_build_from_df(make, call, error,
                                                                     message):
    with pytest.raises(error) as err:
        call(make())
    assert str(err.value) == message


def test_frames_given_to_the_other_tree_entries_name_build_from_df(tmp_path):
    tree = _tree()
    with pytest.raises(TypeError, match=_FRAMES_HINT.replace("(", r"\(").replace(")", r"\)")):
        tree.partial_build_from_file(_FRAME)
    with pytest.raises(TypeError, match=_FRAMES_HINT.replace("(", r"\(").replace(")", r"\)")):
        tree.build_from_file_insights(_FRAME)
    # The service takes its data afterwards as if nothing had been given.
    tree.build_from_df(_FRAME, verbose=0)
    assert len(tree.get_coreset()["ind"]) > 0


def _regression_frame(n=120, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 2))
    return pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "price": X @ [2.0, -1.0] + rng.normal(size=n)})


def _with_target(frame, values):
    frame = frame.copy()
    frame["price"] = pd.Series(list(values), dtype=object) if isinstance(values, list) else values
    return frame


_LR_DP = {"target": {"name": "price"}}


def _lr_tree(**kw):
    return CoresetTreeServiceLR(optimized_for="training", chunk_size=40, data_params=_LR_DP, **kw)


# Each way a regression takes its target: (name, build(tmp_path, frame) -> service,
# whether the target reaches the build through a file, the target's name).
_REGRESSION_INTAKES = [
    ("tree frame", lambda tmp_path, f: _lr_tree().build_from_df(f), False, "price"),
    ("tree arrays", lambda tmp_path, f: CoresetTreeServiceLR(optimized_for="training").build(
        f[["a", "b"]].to_numpy(), f["price"].to_numpy()), False, "y"),
    ("tree file", lambda tmp_path, f: _lr_tree().build_from_file(_write(tmp_path, "d.csv", f)),
     True, "price"),
    # Numbers first, then a partial build whose target is the kind tried.
    ("tree partial build", lambda tmp_path, f: _lr_tree().build_from_df(_regression_frame())
     .partial_build_from_df(f), False, "price"),
    # The kind tried only after a chunk of numbers.
    ("tree file, later chunk", lambda tmp_path, f: _lr_tree().build_from_file(_write(
        tmp_path, "d.csv", pd.concat([_regression_frame(80), f]))), True, "price"),
    ("flat frame", lambda tmp_path, f: CoresetServiceLR(data_params=_LR_DP).build_from_df(f),
     False, "price"),
]


@pytest.mark.parametrize("intake, from_file, name", [i[1:] for i in _REGRESSION_INTAKES],
                         ids=[i[0] for i in _REGRESSION_INTAKES])
@pytest.mark.parametrize("values, what, what_in_file", [
    (["high", "low"] * 60, r"text \('high'\)", r"text \('high'\)"),
    ([1.5, 2.0, "high"] * 40, r"numbers and text \('high'\)", r"text \('high'\)"),
    # Text that reads as numbers, beside some that does not.
    (["1.5", "2", "unknown"] * 40, r"text \('unknown'\)", r"text \('unknown'\)"),
    # A file gives times and spans back as their text.
    (pd.date_range("2024-01-01", periods=120), "times", r"text \('2024-01-01( 00:00:00)?'\)"),
    (pd.to_timedelta(np.arange(120), unit="h"), r"spans of time \(timedelta\)",
     r"text \('0 days 00:00:00'\)"),
], ids=["text", "numbers and text", "text of numbers and words", "times", "timedelta"])
def test_a_regression_target_that_holds_no_numbers_is_refused_naming_it(
        tmp_path, intake, from_file, name, values, what, what_in_file):
    frame = _with_target(_regression_frame(), values)
    message = (f"^Target '{name}' holds {what_in_file if from_file else what}, which a regression "
               "cannot learn: the target must hold numbers")
    with pytest.raises(ValueError, match=message):
        intake(tmp_path, frame)


@pytest.mark.parametrize("intake", [i[1] for i in _REGRESSION_INTAKES],
                         ids=[i[0] for i in _REGRESSION_INTAKES])
@pytest.mark.parametrize("convert", [
    lambda y: y,
    lambda y: np.round(y * 10).astype(np.int64),
    lambda y: y > 0,
    # Text and other values that read as numbers are read as those numbers.
    lambda y: [str(v) for v in y],
    lambda y: [decimal.Decimal(str(v)) for v in y],
], ids=["float", "int", "bool", "text of numbers", "Decimal"])
def test_a_regression_target_of_numbers_builds_and_fits(tmp_path, intake, convert):
    frame = _regression_frame()
    frame = _with_target(frame, convert(frame["price"].to_numpy()))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert intake(tmp_path, frame).fit() is not None
