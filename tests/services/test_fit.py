"""Fitting a model on a service's coreset: the class-weight rule, the encoding
hook's two forms, training and the commit of the trained model."""

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from nimbrel.services._service_foundation import CoresetServiceBase
from nimbrel.services.common import CoresetParams, PreprocessingParams

ROWS = np.array([[0.0, 1.0], [1.0, 0.5], [2.0, 2.0], [3.0, 0.0], [4.0, 1.5], [5.0, 3.0]])
LABELS = np.array([0, 0, 1, 0, 1, 1])
WEIGHTS = np.array([1.0, 2.0, 0.5, 3.0, 1.0, 2.5])


class _Service(CoresetServiceBase):
    """The smallest concrete service: a fixed coreset, and a record of what
    `_fit` asked of it."""

    _is_supervised = True
    is_classification = True
    model_cls = LogisticRegression

    def __init__(self, coreset=None, coreset_params=None):
        self.coreset = {"X": ROWS, "y": LABELS, "w": WEIGHTS} if coreset is None else coreset
        self.coreset_params = coreset_params
        self.model = None
        self.asked = []

    def _get_coreset_internal(self, **params):
        self.asked.append(params)
        return self.coreset

    def _build_internal(self, datasets, **build_params):
        raise NotImplementedError


class _Regression(_Service):
    is_classification = False
    model_cls = LinearRegression


class _Replacing(_Service):
    """An encoding hook that declares `calc_replacements` and picks the
    estimator parameters itself."""

    def _prepare_encoded_data(self, X, y, weights, params, model=None, calc_replacements=False,
                              model_params=None, sparse_threshold=None):
        self.calc_replacements = calc_replacements
        return {"data": (np.arange(len(X)), X, y, weights),
                "preprocessing_info": {"stage": "user"},
                "model_params": {"C": 0.25}}


WEIGHTED_MODEL = LogisticRegression(class_weight={0: 1.0, 1: 2.0})
ABSENT = object()


@pytest.mark.parametrize("service_cls, model, model_params, coreset_params, service_params, "
                         "fit_params, expected", [
    (_Service, WEIGHTED_MODEL, None, None, None, {}, True),
    (_Service, None, {"class_weight": "balanced"}, None, None, {}, True),
    (_Service, None, {"class_weight": None}, None, None, {}, ABSENT),
    (_Service, None, None, {"class_weight": {0: 2.0}}, None, {}, False),
    (_Service, None, None, None, CoresetParams(class_weight={0: 2.0}), {}, False),
    (_Service, None, None, CoresetParams(), CoresetParams(class_weight={0: 2.0}), {}, ABSENT),
    (_Service, None, None, None, None, {}, ABSENT),
    (_Service, None, None, None, None, {"inverse_class_weight": None}, ABSENT),
    (_Service, WEIGHTED_MODEL, None, None, None, {"inverse_class_weight": False}, False),
    (_Service, None, None, {"class_weight": {0: 2.0}}, None, {"inverse_class_weight": True}, True),
    (_Service, WEIGHTED_MODEL, None, None, None, {"inverse_class_weight": "empty"}, True),
    (_Regression, None, None, {"class_weight": {0: 2.0}}, None, {}, ABSENT),
    (_Regression, None, None, None, None, {"inverse_class_weight": None}, None),
], ids=["model-weights", "model-params-weights", "model-params-none", "coreset-dict",
        "service-record", "given-record-first", "nowhere", "none-removed", "explicit-false",
        "explicit-true", "text-empty-is-absent", "regression-untouched", "regression-none-kept"])
def test_class_weight_rule(service_cls, model, model_params, coreset_params, service_params,
                           fit_params, expected):
    service = service_cls(coreset_params=service_params)
    if model is not None:
        model = LogisticRegression(**model.get_params())
    service._fit(0, model, model_params, coreset_params, None, None, **fit_params)
    (asked,) = service.asked
    assert asked["purpose"] == "fit" and asked["tree_idx"] == 0
    if expected is ABSENT:
        assert "inverse_class_weight" not in asked
    else:
        assert asked["inverse_class_weight"] is expected


def test_trains_on_weighted_coreset_rows():
    service = _Service()
    model = service._fit(3, preprocessing_stage="user")
    reference = LogisticRegression().fit(ROWS, LABELS, sample_weight=WEIGHTS)
    assert model is service.model and isinstance(model, LogisticRegression)
    np.testing.assert_allclose(model.coef_, reference.coef_)
    assert service.asked == [{"purpose": "fit", "tree_idx": 3, "preprocessing_stage": "user"}]
    assert service.preprocessing_info == PreprocessingParams().to_dict()


def test_given_model_is_reparameterised_and_trained_in_place():
    service = _Service()
    given = LogisticRegression()
    assert service._fit(0, given, {"C": 0.5}, model_fit_params={}) is given
    assert given.C == 0.5 and hasattr(given, "coef_") and service.model is given


def test_encoding_hook_with_replacements_chooses_the_estimator_parameters():
    service = _Replacing()
    service._fit(0, None, {"C": 9.0})
    assert service.calc_replacements is False and service.model.C == 0.25
    assert service.preprocessing_info == {"stage": "user"}
    for fit_params, expected in [({"refine": False, "resample": True}, True),
                                 ({"refine": True, "resample": False}, True),
                                 ({}, False)]:
        service.fit_params = fit_params
        service._fit(0)
        assert service.calc_replacements is expected


def test_default_encoding_passes_rows_through():
    service = _Service()
    X, y, w = ROWS[:3], LABELS[:3], WEIGHTS[:3]
    first = service._prepare_encoded_data(X, y, w, {})
    positions, X_out, y_out, w_out = first["data"]
    np.testing.assert_array_equal(positions, [0, 1, 2])
    assert X_out is X and y_out is y and w_out is w
    second = service._prepare_encoded_data(X, y, w, {})
    assert first["preprocessing_info"] == PreprocessingParams().to_dict()
    assert first["preprocessing_info"] is not second["preprocessing_info"]


def test_empty_coreset_is_refused_and_model_kept():
    empty = np.empty((0, 2))
    service = _Service(coreset={"X": empty, "y": np.empty(0), "w": np.empty(0)})
    service.model = kept = LogisticRegression()
    with pytest.raises(ValueError) as info:
        service._fit(0)
    assert str(info.value) == ("Can't fit on empty data! Check that the coreset contains data. "
                               f"Given X: {empty} with shape: (0, 2)")
    assert service.model is kept


def test_unsupervised_coreset_without_target():
    class Clusters(_Regression):
        is_classification = False

        def _fit_internal(self, X, y, weights, **kwargs):
            self.seen_y = y
            return "trained"

    service = Clusters(coreset={"X": ROWS, "w": WEIGHTS})
    assert service._fit(0) == "trained" and service.seen_y is None


@pytest.mark.parametrize("call", [
    lambda s: s._fit(True),
    lambda s: s._fit(0.0),
    lambda s: s._fit(np.int64(0)),
    lambda s: s._fit_internal(ROWS, LABELS, WEIGHTS, sparse_threshold=0),
    lambda s: s._fit_internal(ROWS, LABELS, WEIGHTS, preprocessing_info=[]),
    lambda s: s._fit_internal(ROWS, LABELS, WEIGHTS, model_fit_params=[("a", 1)]),
    lambda s: s._fit_after(None, [], None),
    lambda s: s._fit_after(None, {}, preprocessing_info="info"),
], ids=["tree-idx-bool", "tree-idx-float", "tree-idx-numpy", "sparse-threshold-int",
        "preprocessing-info", "model-fit-params", "fit-after-params", "fit-after-info"])
def test_argument_types(call):
    with pytest.raises(TypeError, match=r"^Argument '\w+' has incorrect type \(expected \w+"):
        call(_Service())


def test_float_sparse_threshold_accepted():
    assert isinstance(_Service()._fit_internal(ROWS, LABELS, WEIGHTS, sparse_threshold=0.0),
                      LogisticRegression)


@pytest.mark.parametrize("call, key", [
    (lambda s: s._fit(0, purpose="build"), "purpose"),
    (lambda s: s._fit(0, tree_idx=1), "tree_idx"),
    (lambda s: s._fit(0, None, {"model": None}), "model"),
    (lambda s: s._fit(0, model_fit_params={"sample_weight": None}), "sample_weight"),
], ids=["purpose", "tree-idx", "estimator-param", "sample-weight"])
def test_keyword_given_twice(call, key):
    service = _Service()
    with pytest.raises(TypeError, match=f"multiple values for (keyword )?argument '{key}'"):
        call(service)
    assert service.model is None


@pytest.mark.parametrize("data, message", [
    ((1, 2, 3), "not enough values to unpack (expected 4, got 3)"),
    ((1, 2, 3, 4, 5), "too many values to unpack (expected 4)"),
])
def test_encoded_data_must_hold_four_values(data, message):
    class Odd(_Service):
        def _prepare_encoded_data(self, X, y, weights, params):
            return {"data": data, "preprocessing_info": {}}

    with pytest.raises(ValueError) as info:
        Odd()._fit(0)
    assert str(info.value) == message


def test_missing_coreset_entries():
    with pytest.raises(KeyError, match="'w'"):
        _Service(coreset={"X": ROWS, "y": LABELS})._fit(0)
