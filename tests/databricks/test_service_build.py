"""Query results through the whole build pipeline, from the warehouse and from a
local copy: the data manager's datasets are the same either way."""

import numpy as np
import pandas as pd
import pytest

from nimbrel.services import _service_foundation as sf

from ..services._recording_services import SupervisedRecordingService

rng = np.random.default_rng(3)
N = 7
FEATURES = pd.DataFrame({"a": rng.normal(size=N), "b": rng.integers(0, 5, size=N).astype(float)})
TARGET = pd.DataFrame({"y": rng.integers(0, 2, size=N)})


@pytest.fixture
def tables(warehouse):
    warehouse.add("features", FEATURES)
    warehouse.add("target", TARGET)
    warehouse.add("both", FEATURES.assign(y=TARGET["y"]))
    return warehouse


def service(**kw):
    return SupervisedRecordingService(data_tuning_params={}, **kw)


def stacked(datasets, field):
    return np.concatenate([np.asarray(getattr(d, field)) for d in datasets])


@pytest.mark.parametrize("queries, data_params", [
    (("both", None), {"target": {"name": "y"}}),
    (("features", "target"), None),
], ids=["target_column", "target_query"])
def test_build_from_queries_then_from_the_local_copy(tables, credentials, tmp_path, queries,
                                                     data_params):
    first = service(data_params=data_params)
    first._build_from_databricks(*queries, local_copy_dir=str(tmp_path), chunk_size=3)
    assert [len(d.X) for d in first.built] == [3, 3, 1]
    np.testing.assert_allclose(stacked(first.built, "X"), FEATURES.to_numpy())
    np.testing.assert_array_equal(stacked(first.built, "y"), TARGET["y"].to_numpy())
    assert first.build_params["chunk_size"] == 3

    tables.results.clear()  # the copy alone must do
    again = service(data_params=data_params)
    again._build_from_databricks(*queries, local_copy_dir=tmp_path, chunk_size=3)
    for field in ("ind", "X", "y"):
        np.testing.assert_array_equal(stacked(again.built, field), stacked(first.built, field))
    assert again.build_params["chunk_size"] == 3
    assert tables.executed() == [q for q in queries if q]


def test_supervised_build_without_any_target(tables, credentials):
    s = service(data_params={"features": [{"name": "a"}, {"name": "b"}]})
    with pytest.raises(ValueError) as err:
        s._build_from_databricks("features")
    assert str(err.value) == sf.MISSING_TARGET_AND_DATAPARAM_ARGUMENT_EXCEPTION_MESSAGE
    assert tables.connects == []
