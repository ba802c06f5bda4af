"""The input checks every build path shares, and the chunking mode of a build call."""

import numpy as np
import pandas as pd
import pytest

from nimbrel._data_checks import two_dimensional_message
from nimbrel.data import Dataset
from nimbrel.services import _service_foundation as sf

from ._recording_services import RecordingService, SupervisedRecordingService

pytestmark = pytest.mark.usefixtures("isolated")

MISSING = sf.MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE
TARGET_ROWS = sf.DIFFERING_FEATURE_AND_TARGET_SAMPLES_EXCEPTION_MESSAGE
WEIGHT_ROWS = sf.DIFFERING_FEATURE_AND_WEIGHT_SAMPLES_EXCEPTION_MESSAGE
MISSING_Y = "Missing target (y). Please provide target data."
SHAPE = "Feature data must have shape of (`n_samples`,`n_features`)."
NUMPY = "All arrays must be numpy arrays. Found array of type "
PANDAS = "All arrays must be pandas DataFrame or pandas Series. Found array of type "

X = np.arange(20.0).reshape(10, 2)
Y = np.arange(10)


def service(supervised=False, **kw):
    cls = SupervisedRecordingService if supervised else RecordingService
    return cls(data_tuning_params={}, **kw)


# -- arrays ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "supervised, dataset, message",
    [
        (True, (None, X, None), MISSING_Y),
        (False, (None, X[:, 0], None), two_dimensional_message((10,))),
        (False, (None, X[None], None), two_dimensional_message((1, 10, 2))),
        (False, (None, None, Y), SHAPE),
        # Each with the two counts, so that the short side shows.
        (False, (None, X, Y[:9]), TARGET_ROWS + ": X has 10 rows, y has 9"),
        (False, (None, X, Y.reshape(10, 1)[:9]), TARGET_ROWS + ": X has 10 rows, y has 9"),
        (True, (None, X, Y, np.ones(9)), WEIGHT_ROWS + ": X has 10 rows, sample_weight has 9"),
        (False, (None, X, None, np.ones(11)), WEIGHT_ROWS + ": X has 10 rows, sample_weight has 11"),
        (False, (None, pd.DataFrame(X), None), NUMPY + "DataFrame: build from data frames with "
         "build_from_df (partial_build_from_df adds them)"),
        (False, (None, X, [0, 1]), NUMPY + "list"),
        (False, (None, X, None, None, "props"), NUMPY + "str"),
    ],
)
def test_array_dataset_refused(supervised, dataset, message):
    stream = service(supervised)._norm_datasets(dataset)   # nothing is checked yet
    with pytest.raises(ValueError) as caught:
        next(stream)
    assert str(caught.value) == message


@pytest.mark.parametrize("supervised", [False, True])
def test_array_dataset_accepted(supervised):
    ind, w, props = np.arange(3), np.ones(10), np.zeros((4, 1))   # indices and props are not compared
    (ds,) = service(supervised)._norm_datasets((ind, X, Y.reshape(10, 1), w, props))
    assert type(ds) is Dataset
    assert ds.ind is ind and ds.X is X and ds.sample_weight is w and ds.props is props
    np.testing.assert_array_equal(ds.y, Y)
    assert ds.y.shape == (10,)


def test_unsupervised_dataset_without_target():
    (ds,) = service()._norm_datasets((None, X))
    assert ds.y is None and ds.ind is None


def test_one_tuple_and_a_list_of_one_give_the_same_stream():
    s = service()
    one, = s._norm_datasets((None, X, Y))
    listed, = s._norm_datasets([(None, X, Y)])
    assert one == listed
    again, = s._norm_datasets(Dataset(X=X, y=Y))   # a Dataset is a tuple too
    assert again.X is X


def test_a_generator_is_consumed_as_the_stream_is_read():
    pulled = []

    def source():
        for k in range(3):
            pulled.append(k)
            yield (None, X, None) if k != 1 else (None, X[:, 0], None)

    stream = service()._norm_datasets(source())
    assert pulled == []
    next(stream)
    assert pulled == [0]
    with pytest.raises(ValueError, match="shape"):
        next(stream)
    assert pulled == [0, 1]
    next(stream)


def test_a_list_of_bare_arrays_is_a_list_of_datasets():
    # Each array is then iterated as one dataset's members: its rows, here
    # indices, a one-dimensional X and y.
    stream = service()._norm_datasets([X[:3]])
    with pytest.raises(ValueError, match="shape"):
        next(stream)


@pytest.mark.parametrize(
    "value, expected",
    [(None, None), (X, X), (np.float64(2.0), None)],
)
def test_check_dataset(value, expected):
    if expected is None and value is not None:
        with pytest.raises(ValueError, match=NUMPY + "float64"):
            sf.CoresetServiceBase._check_dataset(value)
    else:
        assert sf.CoresetServiceBase._check_dataset(value) is expected


# -- frames ---------------------------------------------------------------------------

FRAME = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})


def test_norm_dfs_none():
    s = service()
    assert s._norm_dfs(None) is None
    with pytest.raises(ValueError) as caught:
        s._norm_dfs(None, True)   # raised at once, not lazily
    assert str(caught.value) == MISSING


def test_norm_dfs_single_frame_and_series():
    s = service()
    (frame,) = s._norm_dfs(FRAME)
    assert frame is FRAME
    (from_series,) = s._norm_dfs(pd.Series([1, 2], name="y"))
    assert isinstance(from_series, pd.DataFrame) and list(from_series.columns) == ["y"]


def test_norm_dfs_none_item_with_the_flag():
    stream = service()._norm_dfs([FRAME, None], True)
    assert next(stream) is FRAME
    with pytest.raises(ValueError) as caught:
        next(stream)
    assert str(caught.value) == MISSING
    assert list(service()._norm_dfs([FRAME, None])) == [FRAME, None]


@pytest.mark.parametrize("value, name", [(X, "ndarray"), ([1, 2], "int"), ("text", "str")])
def test_frames_of_the_wrong_type(value, name):
    stream = service()._norm_dfs([value] if name == "ndarray" else value)
    with pytest.raises(ValueError) as caught:
        next(stream)
    assert str(caught.value) == PANDAS + name


# -- chunking mode -------------------------------------------------------------------


def chunking(chunk_by=None, seq_column=None, current=None):
    s = service(chunk_by=chunk_by)
    s.data_manager.data_params.seq_column = seq_column
    s.data_manager.data_params_internal.seq_every_build = current
    return s


def recorded(s):
    return s.data_manager.data_params_internal.seq_every_build


@pytest.mark.parametrize(
    "chunk_by, seq_column, expected",
    [
        (None, None, None),
        (None, {}, None),
        ("col", None, "col"),
        (["a", "b"], {"chunk_by": False}, ["a", "b"]),
        (None, {"chunk_by": True}, "seq_column"),
        (None, {"chunk_by": 1}, None),          # only the boolean itself selects the column
        (None, {"chunk_by": "yes"}, None),
    ],
)
def test_chunking_mode_without_every_build(chunk_by, seq_column, expected):
    s = chunking(chunk_by, seq_column)
    assert s._make_chunk_by_params(None) == expected
    assert recorded(s) is None


@pytest.mark.parametrize("seq_column", [{"chunk_by": True}, {"chunk_by": "every_build"}])
def test_both_chunkings_conflict(seq_column):
    s = chunking("every_build", seq_column, current=4)
    with pytest.raises(ValueError) as caught:
        s._make_chunk_by_params(7)
    assert str(caught.value) == ("Both `chunk_by` and `seq_column.chunk_by` are defined. "
                                 "Please remove one of them.")
    assert recorded(s) == 4


@pytest.mark.parametrize("chunk_by, seq_column", [("every_build", None),
                                                  (None, {"chunk_by": "every_build"})])
def test_every_build_counts_builds(chunk_by, seq_column):
    s = chunking(chunk_by, seq_column)
    with pytest.warns(UserWarning) as caught:
        assert s._make_chunk_by_params(None) == "every_build"
    assert [str(w.message) for w in caught] == [
        "No 'sequence' defined for 'every_build' chunking. Defaulting to 'sequence' = 1."]
    seen = [recorded(s)]
    for given in (None, 0, 10, None, "text"):
        assert s._make_chunk_by_params(given) == "every_build"
        seen.append(recorded(s))
    assert seen == [1, 2, 3, 10, 11, "text"]   # a passed value is recorded unchecked


def test_every_build_cannot_count_from_a_text():
    s = chunking("every_build", current="week-1")
    with pytest.raises(TypeError) as caught:
        s._make_chunk_by_params(None)
    assert str(caught.value) == "Invalid 'sequence' passed for 'every_build' chunking. Expected integer."
    assert isinstance(caught.value.__context__, TypeError)
    assert recorded(s) == "week-1"


def test_every_build_with_a_date_format():
    s = chunking(seq_column={"chunk_by": "every_build", "datetime_format": "%Y-%m-%d"})
    assert s._make_chunk_by_params("2024-03-01") == "every_build"
    assert recorded(s) == "2024-03-01"   # recorded as given, not parsed
    with pytest.raises(ValueError) as caught:
        s._make_chunk_by_params("01/03/2024")
    assert str(caught.value) == (
        "Invalid 'seq' passed for 'every_build' chunking with 'granularity' defined. "
        "Expected format: %Y-%m-%d, value passed: 01/03/2024")
    with pytest.raises(ValueError) as caught:
        s._make_chunk_by_params(None)
    assert str(caught.value) == ("When using 'every_build' chunking together with a "
                                 "'datetime_format', a 'seq' must be passed for every build call.")
    assert recorded(s) == "2024-03-01"
