"""Services of one's own, made by subclassing the service bases: what a
subclass must name, what follows from its coreset class and what it gives
itself, and the README's example of such a service. Every other test runs the
shipped services."""

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.linear_model import LinearRegression, LogisticRegression

from nimbrel.core.coreset import CoresetKMeans, CoresetLG, CoresetReg
from nimbrel.services.common import (
    CoresetParamsKMeans,
    CoresetParamsLR,
    DataTuningParams,
    DataTuningParamsClassification,
)
from nimbrel.services.coreset import CoresetService

from ..docs.test_readme import own_service_block, run_example
from ._flat_service import make_frame

pytestmark = pytest.mark.usefixtures("isolated")

FRAME = make_frame()


# A subclass that names its coreset class (and its model and, where the
# coreset class needs other keywords, its parameter record) is a whole
# service: whether it is supervised or a classification follows from the
# coreset class.
KINDS = [
    pytest.param(CoresetLG, LogisticRegression, {}, "label", True, True, id="classification"),
    pytest.param(CoresetReg, LinearRegression, {"coreset_params_cls": CoresetParamsLR}, "value",
                 True, False, id="regression"),
    pytest.param(CoresetKMeans, KMeans, {"coreset_params_cls": CoresetParamsKMeans}, None,
                 False, False, id="unsupervised"),
]


@pytest.mark.parametrize("coreset_cls, model_cls, more, target, supervised, classification",
                         KINDS)
def test_service_from_its_coreset_and_model_classes(tmp_path, coreset_cls, model_cls, more,
                                                    target, supervised, classification):
    Service = type("Service", (CoresetService,),
                   {"coreset_cls": coreset_cls, "model_cls": model_cls, **more})
    assert Service._is_supervised is supervised
    assert Service.is_classification is classification
    assert Service._data_tuning_params_cls is (DataTuningParamsClassification if classification
                                               else DataTuningParams)
    frame = FRAME[["num"]].assign(other=np.arange(len(FRAME)) % 7)
    if target == "label":
        frame["t"] = FRAME["y"]
    elif target == "value":
        frame["t"] = 2 * frame["num"] - frame["other"]
    frame.to_csv(tmp_path / "data.csv", index=False)
    s = Service(data_params={"target": {"name": "t"}} if target else {}, coreset_size=50,
                coreset_params={"random_state": 0})
    s.build_from_file(tmp_path / "data.csv")
    assert 0 < len(s.get_coreset()[0]) <= 50
    model = s.fit()
    assert isinstance(model, model_cls)
    X = frame[["num", "other"]].to_numpy()
    loaded = Service.load(s.save(tmp_path / "saves"))
    np.testing.assert_array_equal(loaded.predict(X), s.predict(X))


def test_settings_a_subclass_gives_itself_are_kept():
    class Given(CoresetService):
        coreset_cls = CoresetLG
        is_classification = False

    assert Given.is_classification is False and Given._is_supervised is True

    # A child with another coreset class takes that class's kind for what its
    # parent derived, and keeps what its parent gave.
    class Child(Given):
        coreset_cls = CoresetKMeans

    assert Child._is_supervised is False and Child.is_classification is False

    class Same(Given):
        pass

    assert Same.is_classification is False and Same._is_supervised is True

    class GivesAll(CoresetService):
        coreset_cls = CoresetLG
        is_classification = True
        _is_supervised = True
        _data_tuning_params_cls = DataTuningParamsClassification

    class Regression(GivesAll):
        coreset_cls = CoresetReg

    assert Regression.is_classification is True and Regression._is_supervised is True
    assert Regression._data_tuning_params_cls is DataTuningParamsClassification


def test_the_readme_service_of_ones_own(isolated_process):
    run_example(isolated_process, *own_service_block())
