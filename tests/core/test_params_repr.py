"""How the package's objects print (class name and the constructor arguments
that differ from the defaults, as scikit-learn estimators print) and its
version."""

import copy
import importlib.metadata
import inspect
import pathlib
import pickle
import tomllib

import numpy as np
import pytest

import nimbrel
from nimbrel.core.coreset import (
    CoresetDTC,
    CoresetKMeans,
    CoresetLG,
    CoresetPCA,
    CoresetUniformClassification,
)
from nimbrel.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified
from nimbrel.services._service_foundation import CoresetServiceBase
from nimbrel.services.coreset import CoresetServiceLG


class OwnDefaults(CoresetKMeans):
    """A user's coreset class whose constructor passes other arguments on."""

    def __init__(self, k=3, *, random_state=None):
        super().__init__(algorithm="practical", k=k, random_state=random_state)


class BareService(CoresetServiceBase):
    _is_supervised = False

    def _get_coreset_internal(self, **params):
        return None

    def _build_internal(self, datasets, **build_params):
        pass


CASES = [
    (lambda: CoresetKMeans(k=8, random_state=0), "CoresetKMeans(random_state=0, k=8)"),
    (lambda: CoresetKMeans(algorithm="practical", k=8, random_state=0),
     "CoresetKMeans(algorithm='practical', random_state=0, k=8)"),
    # A default given explicitly is not shown.
    (lambda: CoresetLG(algorithm="unified", random_state=None), "CoresetLG()"),
    (lambda: CoresetPCA(3), "CoresetPCA(n_components=3)"),
    (lambda: CoresetDTC(enable_estimation=True), "CoresetDTC(enable_estimation=True)"),
    # A class that inherits its constructor prints under its own name.
    (lambda: CoresetUniformClassification(is_classification=True),
     "CoresetUniformClassification(is_classification=True)"),
    (lambda: OwnDefaults(), "OwnDefaults()"),
    (lambda: OwnDefaults(5, random_state=1), "OwnDefaults(k=5, random_state=1)"),
    (lambda: SensitivityEstimatorUnified(d_dict={0: {}}, sampling_ratios={1: {0.5: 2.0}},
                                         reg_lambda=2.0),
     "SensitivityEstimatorUnified(d_dict={0: {}}, sampling_ratios={1: {0.5: 2.0}}, "
     "reg_lambda=2.0)"),
    (lambda: SensitivityEstimatorLightweight(np.zeros((1, 2)), 1.0, 2.0, {0: {}},
                                             auto_adjust=False),
     "SensitivityEstimatorLightweight(mu=array([[0., 0.]]), di_sum=1.0, w_sum=2.0, "
     "sampling_ratios={0: {}}, auto_adjust=False)"),
    # A service that inherits its constructor prints under its own name too.
    (lambda: CoresetServiceLG(coreset_size=10, coreset_params={"random_state": 0}),
     "CoresetServiceLG(coreset_size=10, coreset_params={'random_state': 0})"),
    # Mappings keep the order they were given in.
    (lambda: CoresetServiceLG(coreset_params={"random_state": 0, "algorithm": "unified"}),
     "CoresetServiceLG(coreset_params={'random_state': 0, 'algorithm': 'unified'})"),
    (lambda: BareService(data_tuning_params={"coreset_size": [5]}),
     "BareService(data_tuning_params={'coreset_size': [5]})"),
]


@pytest.mark.parametrize("make, shown", CASES, ids=[shown.split("(")[0] for _, shown in CASES])
def test_printed_form(isolated_process, make, shown):
    obj = make()
    assert repr(obj) == shown
    # Copies print as the original.
    assert repr(pickle.loads(pickle.dumps(obj))) == shown
    assert repr(copy.deepcopy(obj)) == shown


def test_long_values_are_cut_in_the_middle():
    shown = repr(CoresetKMeans(random_state=0, note="a" + "x" * 1000 + "z"))
    assert shown.startswith("CoresetKMeans(random_state=0, note='axxx")
    assert shown.endswith("xxxz')") and "..." in shown and len(shown) < 220


@pytest.mark.parametrize("cls", [CoresetUniformClassification, CoresetKMeans, OwnDefaults,
                                 SensitivityEstimatorUnified, CoresetServiceLG, BareService])
def test_constructors_keep_their_signature_and_messages(isolated_process, cls):
    # The recording constructor is the constructor to inspect and to call.
    init = cls.__init__
    assert inspect.signature(cls) == inspect.signature(init.__wrapped__).replace(
        parameters=list(inspect.signature(init.__wrapped__).parameters.values())[1:])
    with pytest.raises(TypeError) as recorded:
        cls(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)
    with pytest.raises(TypeError) as plain:
        init.__wrapped__(object.__new__(cls), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12)
    assert str(recorded.value) == str(plain.value)


def test_version_is_the_installed_one():
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    declared = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert nimbrel.__version__ == importlib.metadata.version("nimbrel") == declared
