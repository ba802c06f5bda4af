"""Text held in pandas' own string type (what pandas 3 reads text as, and what a
user may ask for on any pandas) builds, trains, predicts and samples exactly as
the same text in object columns does."""

import numpy as np
import pandas as pd
import pytest

from ._named_data import CHUNK, classes_frame, service_cls

TEXT = ["colour", "key", "y"]


def _string_dtypes():
    dtypes = [pytest.param(pd.StringDtype("python"), id="string"),
              pytest.param(pd.StringDtype("pyarrow"), id="string[pyarrow]")]
    try:
        # The type pandas 3 reads text as: NaN for its gaps (pandas 2.3 and later).
        dtypes.append(pytest.param(pd.StringDtype(na_value=np.nan), id="str"))
    except TypeError:
        pass
    return dtypes


def text_frame():
    """Text features with gaps, a text index and text labels, all as objects."""
    frame = classes_frame(n=360)
    colour = frame["colour"].astype(object)
    colour[::17] = None
    return frame.assign(colour=colour, key=pd.Series([f"k{i:03d}" for i in range(len(frame))],
                                                     dtype=object),
                        y=frame["y"].astype(object))


def service():
    return service_cls("LG")(optimized_for=["training", "cleaning"], chunk_size=CHUNK,
                             data_params={"target": {"name": "y"}, "index": {"name": "key"}},
                             coreset_params={"random_state": 0})


def outcome(s, frame):
    """What a user reads back: the coreset, cleaning samples and predictions."""
    s.fit()
    coreset = s.get_coreset()
    samples = s.get_cleaning_samples(size=20)
    return {"ind": coreset["ind"], "X": coreset["X"], "y": coreset["y"], "w": coreset["w"],
            "idx": samples["idx"], "predict": s.predict(frame.drop(columns=["key", "y"])),
            "proba": s.predict_proba(frame.drop(columns=["key", "y"]))}


def assert_same(got, want):
    for key in want:
        got_values, want_values = np.asarray(got[key]), np.asarray(want[key])
        assert got_values.dtype.kind == want_values.dtype.kind, key
        if want_values.dtype.kind == "f":
            np.testing.assert_allclose(got_values, want_values, err_msg=key)
        else:
            assert pd.Series(got_values.ravel()).equals(pd.Series(want_values.ravel())), key


@pytest.mark.parametrize("dtype", _string_dtypes())
def test_string_columns_build_as_object_columns(dtype):
    frame = text_frame()
    typed = frame.astype({c: dtype for c in TEXT})
    got = []
    for data in (frame, typed):
        s = service()
        # A build in two parts: the second meets the columns the first fixed.
        s.build_from_df(data.iloc[:200], verbose=0)
        s.partial_build_from_df(data.iloc[200:], verbose=0)
        got.append(outcome(s, data))
    assert_same(got[1], got[0])


def test_text_read_from_files_builds_as_text_read_as_objects(tmp_path):
    # pandas 3 reads the text of a CSV file as its own string type, pandas 2 as
    # objects: the same rows either way.
    frame = text_frame()
    folder = tmp_path / "data"
    folder.mkdir()
    for k, rows in enumerate(np.array_split(np.arange(len(frame)), 3)):
        frame.iloc[rows].to_csv(folder / f"part_{k}.csv", index=False)
    got = []
    for reader_kwargs in ({"dtype": dict.fromkeys(TEXT, object)}, {}):
        s = service()
        s.build_from_file(folder, reader_kwargs=reader_kwargs, verbose=0)
        got.append(outcome(s, pd.read_csv(folder / "part_0.csv", **reader_kwargs)))
    assert_same(got[1], got[0])
