"""An index column of times names rows as an integer or text index does: the
coreset's indexes, the cleaning samples and the rows behind them are the
given times, through partial builds and after save and load, on both
stores."""

import numpy as np
import pandas as pd
import pytest

from nimbrel.services.coreset_tree import CoresetTreeServiceLG

from ._tree_services import frame, lg

N = 700


def _assert_given_rows(data, ind, X):
    """`ind` are times of `data`, in its column's type, and X their rows."""
    assert len(ind)
    assert pd.Series(ind).dtype == data["ts"].dtype
    rows = data.set_index("ts").loc[ind]
    np.testing.assert_array_equal(X[:, :4], rows[[f"f{i}" for i in range(4)]].to_numpy())


@pytest.mark.parametrize("store", ["hdf5", "sqlite"])
# Minutes from 30 March: Paris leaves winter time on the 31st.
@pytest.mark.parametrize("tz", [None, "UTC", "Europe/Paris"])
def test_time_index_names_the_rows(isolated, store, tz):
    data = frame(N)
    data["ts"] = pd.date_range("2024-03-30 23:00", periods=N, freq="5min", tz=tz)
    service = lg(chunk_size=200, data_manager=store,
                 data_params={"target": {"name": "y"}, "index": {"name": "ts"}, "save_orig": True})
    service.build_from_df(data.iloc[:500], verbose=0)
    service.partial_build_from_df(data.iloc[500:], verbose=0)

    coreset = service.get_coreset(level=0)
    _assert_given_rows(data, coreset["ind"], coreset["X"])
    assert set(coreset["ind"]) & set(data["ts"].iloc[500:])
    original = service.get_coreset(level=0, preprocessing_stage="original", as_df=True,
                                   with_index=True)["X"]
    pd.testing.assert_series_equal(original["ts"], pd.Series(coreset["ind"], name="ts"))
    service.fit(level=0)

    first = service.get_cleaning_samples(size=6)["idx"]
    chosen = service.get_cleaning_samples(size=6, select_from_indices=first,
                                          ignore_seen_samples=False)
    assert set(chosen["idx"]) == set(first)
    _assert_given_rows(data, chosen["idx"], chosen["X"])
    # Rows named by their times are left out, as are the ones seen before.
    rest = service.get_cleaning_samples(size=6, ignore_indices=first[:3],
                                        ignore_seen_samples=False)["idx"]
    assert not set(rest) & set(first[:3])
    assert not set(service.get_cleaning_samples(size=6)["idx"]) & set(first)

    loaded = CoresetTreeServiceLG.load(service.save(isolated["tmp"] / "saves"))
    again = loaded.get_coreset(level=0)
    np.testing.assert_array_equal(again["ind"], coreset["ind"])
    _assert_given_rows(data, again["ind"], again["X"])
    assert not set(loaded.get_cleaning_samples(size=6)["idx"]) & set(first)
    np.testing.assert_array_equal(loaded.predict(data.drop(columns=["y", "ts"])),
                                  service.predict(data.drop(columns=["y", "ts"])))
