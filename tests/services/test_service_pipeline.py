"""The build pipeline from files, frames and arrays, and the conversions at its edges."""

import os
import pathlib

import numpy as np
import pandas as pd
import pytest

from nimbrel.data import Dataset, TargetField
from nimbrel.data.common import Field
from nimbrel.services import _service_foundation as sf

from ._recording_services import RecordingService, SupervisedRecordingService

pytestmark = pytest.mark.usefixtures("isolated")

MISSING = sf.MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE
TARGET_ROWS = sf.DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE
WEIGHT_ROWS = sf.DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE

rng = np.random.default_rng(0)
FRAMES = [pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                        "y": rng.integers(0, 2, size=n)}) for n in (5, 7, 4)]


def service(supervised=False, **kw):
    cls = SupervisedRecordingService if supervised else RecordingService
    return cls(data_tuning_params={}, **kw)


def with_target(**kw):
    return service(True, data_params={"target": {"name": "y"}}, **kw)


class Spy:
    """Records the calls made to one method of an object and passes them on."""

    def __init__(self, obj, name):
        self.calls = []
        original = getattr(obj, name)

        def call(*args, **kwargs):
            self.calls.append((args, kwargs))
            return original(*args, **kwargs)

        setattr(obj, name, call)


def stacked(datasets, field):
    return np.concatenate([np.asarray(getattr(d, field)) for d in datasets])


# -- frames ---------------------------------------------------------------------------


def test_frames_with_their_target_column():
    s = with_target()
    assert s._build_from_df(FRAMES, partial=True) is s
    assert len(s.built) == 3 and all(type(d) is Dataset for d in s.built)
    np.testing.assert_array_equal(stacked(s.built, "X"),
                                  pd.concat(FRAMES)[["a", "b"]].to_numpy())
    np.testing.assert_array_equal(stacked(s.built, "y"), pd.concat(FRAMES)["y"].to_numpy())
    assert s.build_params == {"partial": True, "chunk_by": None}


def test_single_frame_and_a_list_of_one_build_the_same():
    a, b = with_target(), with_target()
    a._build_from_df(FRAMES[0])
    b._build_from_df([FRAMES[0]])
    for x, y in zip(a.built[0], b.built[0]):
        np.testing.assert_array_equal(x, y)


def test_separate_target_frames_pair_in_step():
    s = service(True, data_params={})
    features = [f[["a", "b"]] for f in FRAMES]
    targets = [f["y"] for f in FRAMES[:2]]          # one target frame short
    s._build_from_df(iter(features), iter(targets))
    assert [len(d.X) for d in s.built] == [5, 7]    # the third feature frame is not built
    np.testing.assert_array_equal(stacked(s.built, "y"), pd.concat(FRAMES[:2])["y"].to_numpy())


def test_supervised_without_a_declared_target_needs_target_frames():
    s = service(True, data_params={"save_orig": True})
    called = Spy(s, "_build_internal")
    with pytest.raises(ValueError) as caught:
        s._build_from_df(FRAMES)
    assert str(caught.value) == MISSING and called.calls == []


def test_unsupervised_frames_need_no_target():
    s = service()
    s._build_from_df([f[["a", "b"]] for f in FRAMES])
    assert all(d.y is None for d in s.built)


class Crafted(SupervisedRecordingService):
    """Hands the build checks datasets as a manager might make them."""

    def _preprocess_df(self, datasets, **kwargs):
        list(datasets)
        return iter(self.crafted)


@pytest.mark.parametrize(
    "bad, message",
    [
        (Dataset(X=np.ones((10, 2)), y=np.ones(9)), TARGET_ROWS + ": X has 10 rows, y has 9"),
        (Dataset(X=np.ones((10, 2)), y=np.ones(10), sample_weight=np.ones(9)),
         WEIGHT_ROWS + ": X has 10 rows, sample_weight has 9"),
        (Dataset(X=np.ones((10, 2))), MISSING),
    ],
)
def test_processed_datasets_checked_as_they_are_pulled(bad, message):
    s = Crafted(data_tuning_params={}, data_params={"target": {"name": "y"}})
    good = Dataset(X=np.ones((3, 2)), y=np.ones(3))
    s.crafted = [good, bad]
    seen = []

    def consume(datasets, **kw):
        for d in datasets:
            seen.append(d)

    s._build_internal = consume
    with pytest.raises(ValueError) as caught:
        s._build_from_df(FRAMES[0])
    assert str(caught.value) == message
    assert seen == [good]   # what came before the faulty one was handed on


@pytest.mark.parametrize("copy", [False, True])
def test_copy_decides_what_the_manager_receives(copy):
    s = service(True, data_params={})
    features, targets = [f[["a", "b"]] for f in FRAMES], [f[["y"]] for f in FRAMES]
    spy = Spy(s.data_manager, "init_and_preprocess")
    received = []

    def record(stream, **kw):
        for pair in stream:
            received.append(pair)
            yield from s.data_manager.preprocess([pair])

    s.data_manager.init_and_preprocess = record
    s.data_manager._init_from_df(FRAMES[0])
    s._build_from_df(features, targets, copy=copy)
    assert len(received) == 3
    for (f, t), f0, t0 in zip(received, features, targets):
        assert (f is f0 and t is t0) is (not copy)
        pd.testing.assert_frame_equal(f, f0)
        pd.testing.assert_frame_equal(t, t0)
    del spy


def test_caller_frames_stay_as_they_were():
    s = service(True, data_params={"save_orig": True})
    features = [f[["a", "b"]].copy() for f in FRAMES]
    before = [f.copy() for f in features]
    targets = [f["y"].copy() for f in FRAMES]
    s._build_from_df(features, targets)
    for f, b in zip(features, before):
        pd.testing.assert_frame_equal(f, b)


def test_prepare_datasets_from_df_merges_the_target_into_copies():
    s = service(True)
    features = [f[["a", "b"]].copy() for f in FRAMES]
    merged = list(s._prepare_datasets_from_df(features, [f["y"] for f in FRAMES]))
    assert s.data_manager.data_params.target == TargetField(name="y")
    for m, f, full in zip(merged, features, FRAMES):
        assert list(f.columns) == ["a", "b"]           # the caller's frame is untouched
        pd.testing.assert_frame_equal(m, full)
    assert s._prepare_datasets_from_df(FRAMES[0]) is not None
    assert list(s._prepare_datasets_from_df(FRAMES[0])) == [FRAMES[0]]


def test_prepare_datasets_from_df_uses_the_declared_target_name():
    s = service(True, data_params={"target": {"name": "label"}})
    (merged,) = s._prepare_datasets_from_df(FRAMES[0][["a", "b"]], FRAMES[0]["y"].to_frame())
    assert list(merged.columns) == ["a", "b", "label"]


# -- files ----------------------------------------------------------------------------


@pytest.fixture
def csv_dir(tmp_path):
    folder = tmp_path / "csv"
    folder.mkdir()
    for k, f in enumerate(FRAMES):
        f.to_csv(folder / f"part_{k}.csv", index=False)
    return folder


@pytest.fixture
def shuffled_listing(monkeypatch):
    """Directories list their entries backwards, as a file system may."""
    listdir = os.listdir
    monkeypatch.setattr(os, "listdir", lambda path: sorted(listdir(path), reverse=True))


def test_build_from_a_csv_directory_and_a_parquet_file(tmp_path, csv_dir, shuffled_listing):
    parquet = tmp_path / "data.parquet"
    pd.concat(FRAMES).to_parquet(parquet)
    expected = pd.concat(FRAMES)[["a", "b", "y"]].to_numpy()
    # Markers and checksums that writers of part files leave hold no data.
    (csv_dir / "_SUCCESS").write_text("")
    (csv_dir / ".part_0.csv.crc").write_bytes(b"\x00\xff")
    (csv_dir / "nested").mkdir()
    for source in (csv_dir, str(parquet), [csv_dir / "part_0.csv", csv_dir / "part_1.csv",
                                           csv_dir / "part_2.csv"]):
        s = with_target()
        s._build_from_file(source)
        # A directory's files come in name order whatever the listing's order,
        # so row positions count across part_0, part_1, part_2.
        got = np.column_stack([stacked(s.built, "X"), stacked(s.built, "y")])
        np.testing.assert_allclose(got, expected)


@pytest.mark.parametrize("layout", [[], ["_SUCCESS", ".hidden.csv"], ["sub/part_0.csv"]],
                         ids=["empty", "markers-only", "subfolder-only"])
def test_a_directory_without_data_files_is_refused_naming_it(tmp_path, layout):
    folder = tmp_path / "in"
    folder.mkdir()
    for name in layout:
        (folder / name).parent.mkdir(exist_ok=True)
        FRAMES[0].to_csv(folder / name, index=False)
    s = with_target()
    message = (f"The directory {folder} holds no data files: nothing to read (hidden files and "
               "names starting with '_' are skipped)")
    with pytest.raises(ValueError) as e:
        s._build_from_file(folder)
    assert str(e.value) == message
    assert not getattr(s, "built", None)


def test_build_from_files_with_target_files(tmp_path):
    feats, targs = tmp_path / "X", tmp_path / "y"
    feats.mkdir(), targs.mkdir()
    for k, f in enumerate(FRAMES):
        f[["a", "b"]].to_csv(feats / f"{k}.csv", index=False)
        f[["y"]].to_csv(targs / f"{k}.csv", index=False)
    s = service(True, data_params={})
    spy = Spy(s.data_manager, "read_file")
    s._build_from_file(feats, targs, reader_kwargs={"sep": ","})
    assert [c[1]["sort_by_name"] for c in spy.calls] == [True, True]
    assert [c[1]["reader_kwargs"] for c in spy.calls] == [{"sep": ","}] * 2
    np.testing.assert_array_equal(stacked(s.built, "y"), pd.concat(FRAMES)["y"].to_numpy())


def test_build_from_file_without_target_files_reads_once(csv_dir):
    s = with_target()
    spy = Spy(s.data_manager, "read_file")
    s._build_from_file(csv_dir, reader_f=pd.read_csv, local_copy_dir="copies")
    assert spy.calls == [((csv_dir,), {"reader_f": pd.read_csv, "reader_kwargs": None,
                                       "sort_by_name": True, "local_copy_dir": "copies"})]


class Params(dict):
    pass


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"local_copy_dir": pathlib.Path("copies")},
         "Argument 'local_copy_dir' has incorrect type (expected str, got PosixPath)"),
        ({"reader_kwargs": Params()},
         "Argument 'reader_kwargs' has incorrect type (expected dict, got Params)"),
        ({"reader_kwargs": [("sep", ",")]},
         "Argument 'reader_kwargs' has incorrect type (expected dict, got list)"),
    ],
)
def test_build_from_file_argument_types(csv_dir, kw, message):
    s = with_target()
    spy = Spy(s.data_manager, "read_file")
    with pytest.raises(TypeError) as caught:
        s._build_from_file(csv_dir, **kw)
    assert str(caught.value) == message and spy.calls == []


# -- arrays ---------------------------------------------------------------------------

XS = [rng.normal(size=(n, 3)) for n in (6, 4)]
YS = [rng.integers(0, 2, size=n) for n in (6, 4)]


def test_numpy_path_initialises_the_manager_once():
    s = service(True)
    init = Spy(s.data_manager, "init_from_dataset")
    pre = Spy(s.data_manager, "preprocess_dataset")
    ind = np.arange(100, 106)
    stream = s._convert_build_params(XS, YS, [ind, None])
    assert s._build(stream, partial=False) is s
    ((args, kwargs),) = init.calls
    assert args[0] is ind and args[1] is XS[0] and args[2] is YS[0] and kwargs == {}
    # Every dataset, the first one included, is preprocessed as it is pulled.
    assert [c[0][0].X is x for c, x in zip(pre.calls[-2:], XS)] == [True, True]
    np.testing.assert_array_equal(s.built[0].ind, ind)
    np.testing.assert_array_equal(stacked(s.built, "X"), np.vstack(XS))
    assert s.build_params == {"partial": False, "chunk_by": None}


@pytest.mark.parametrize("copy", [False, True])
def test_numpy_copy(copy):
    s = service(True)
    pre = Spy(s.data_manager, "preprocess_dataset")
    w = np.ones(6)
    s._build((None, XS[0], YS[0], w, None), copy=copy)
    (received,), _ = pre.calls[-1]
    assert type(received) is (tuple if copy else Dataset)
    assert (received[1] is XS[0]) is (not copy) and (received[3] is w) is (not copy)
    np.testing.assert_array_equal(received[1], XS[0])


def test_numpy_path_empty_and_missing():
    s = service()
    init = Spy(s.data_manager, "init_from_dataset")
    with pytest.raises(StopIteration):
        s._build([])
    with pytest.raises(TypeError):
        s._build()
    assert init.calls == [] and not hasattr(s, "built")


def test_caller_chunk_by_is_replaced():
    s = service(chunk_by="key")
    s._build((None, XS[0]), chunk_by="mine")
    assert s.build_params["chunk_by"] == "key"


@pytest.mark.parametrize("path", ["numpy", "frames"])
def test_each_path_reads_its_own_sequence_keyword(path):
    s = service(chunk_by="every_build")
    s._build((None, XS[0]), sequence=5) if path == "numpy" else s._build_from_df(FRAMES[0], seq=5)
    assert s.data_manager.data_params_internal.seq_every_build == 5
    # The other path's keyword is not the sequence: it counts on instead.
    s._build((None, XS[0]), seq=9) if path == "numpy" else s._build_from_df(FRAMES[0], sequence=9)
    assert s.data_manager.data_params_internal.seq_every_build == 6
    assert s.build_params["chunk_by"] == "every_build"


def test_copy_datasets():
    frame = FRAMES[0]
    items = [Dataset(X=XS[0]), [XS[1], None], frame, XS[0]]
    out = list(sf.CoresetServiceBase._copy_datasets(iter(items)))
    assert type(out[0]) is tuple and len(out[0]) == len(Dataset._fields)
    assert out[0][1] is not XS[0] and np.array_equal(out[0][1], XS[0]) and out[0][0] is None
    assert out[1][0] is not XS[1] and out[1][1] is None and type(out[1]) is tuple
    assert out[2] is not frame and out[2].equals(frame)
    assert out[3] is not XS[0] and np.array_equal(out[3], XS[0])


# -- build parameters and frame typing --------------------------------------------


def test_convert_build_params():
    conv = sf.CoresetServiceBase._convert_build_params
    X, y = XS[0], YS[0]
    assert conv(X, y, None) == (None, X, y, None, None)
    assert conv(X=X, y=None, indices=[1], props=2) == ([1], X, None, None, 2)
    assert list(conv(XS, YS, None)) == [(None, XS[0], YS[0], None, None),
                                        (None, XS[1], YS[1], None, None)]
    three = list(conv([*XS, X], YS, None, sample_weight=[1, 2, 3, 4]))
    assert len(three) == 4 and three[2][2] is None and three[3] == (None, None, None, 4, None)


def typed_service(bool_features=None, data_schema=None, dataset_schema=None):
    s = service(data_params={"features": [{"name": n} for n in ("i", "f", "u", "b", "o")]})
    dm = s.data_manager
    dm.data_params_internal.bool_features_ = bool_features
    dm.schema.data_schema.columns = data_schema
    dm.schema.dataset_schema.columns = dataset_schema
    return s


def col(name, dtype):
    return Field(name=name, dtype=np.dtype(dtype))


OBJ = np.array([["1", "1.5", "2.5", "3", "abc"],
                ["2", "2.0", "x", "4", "def"]], dtype=object)


def test_set_df_dtypes():
    s = typed_service(bool_features=[3],
                      data_schema=[col("i", "int64"), col("f", "float32")],
                      dataset_schema=[col("i", "float64"), col("b", "int64"), col("o", "object")])
    frame = s._set_df_dtypes(OBJ)
    assert list(frame.columns) == ["i", "f", "u", "b", "o"]
    assert frame.dtypes.astype(str).tolist() == ["int64", "float64", "object", "object", "object"]
    assert frame["i"].tolist() == [1, 2]            # the data schema wins over the dataset schema
    assert frame["u"].tolist() == ["2.5", "x"]      # undeclared, does not convert: kept
    numeric = s._set_df_dtypes(OBJ[:, :4], features_out=["i", "f", "u", "b"])
    assert str(numeric["u"].dtype) == "object"
    undeclared = s._set_df_dtypes(np.array([["1.5"]], dtype=object), features_out=["z"])
    assert str(undeclared["z"].dtype) == "float64"


def test_set_df_dtypes_categories_and_numbers():
    s = typed_service(data_schema=[col("i", "int64")])
    frame = s._set_df_dtypes(np.arange(10.0).reshape(2, 5), cat_columns=["i", "o"])
    assert str(frame["i"].dtype) == "category" and str(frame["o"].dtype) == "category"
    assert str(frame["f"].dtype) == "float64"      # numeric columns are left alone
    with pytest.raises(TypeError, match="Argument 'cat_columns' has incorrect type "
                                        r"\(expected list, got tuple\)"):
        s._set_df_dtypes(OBJ, cat_columns=("i",))
    with pytest.raises(TypeError, match="Argument 'features_out'"):
        s._set_df_dtypes(OBJ, features_out=("a", "b", "c", "d", "e"))


@pytest.mark.parametrize(
    "data_schema, dataset_schema, expected",
    [
        (None, None, None),
        ([col("i", "int32")], [col("i", "float64")], "int32"),
        ([col("f", "int32")], [col("i", "float64")], "float64"),
        ([], None, None),
    ],
)
def test_get_feature_type(data_schema, dataset_schema, expected):
    s = typed_service(data_schema=data_schema, dataset_schema=dataset_schema)
    assert s._get_feature_type("i") == expected
