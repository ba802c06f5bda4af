"""The weighted estimators as scikit-learn estimators: parameters, cloning, pickling and
scikit-learn's own estimator checks."""

import inspect
import pickle

import numpy as np
import pytest
import sklearn
from packaging.version import Version
from sklearn.base import clone
from sklearn.utils.estimator_checks import parametrize_with_checks

from nimbrel.core.sklearn_extra import WPCA, WSVD
from nimbrel.core.sklearn_extra.label_encoding import WeightedArrayEncoder

# WSVD's documented behaviour: a fitted `model` attribute (public, no trailing
# underscore), no input validation of its own and no fitted-state checks; what
# numpy makes of a bad input is what the caller gets.
_NO_INPUT_CHECKS = "takes its input as given: numpy's own error or result is what the caller gets"
_WSVD_SKIPS = {
    "check_dont_overwrite_parameters": "the fitted subspace is the public attribute `model`",
    "check_fit_check_is_fitted": "the fitted subspace is `model`, which has no trailing underscore",
    "check_estimators_unfitted": "predict before fit raises the AttributeError of `model`",
    "check_n_features_in": "its whole state is `k` and `model`",
    "check_n_features_in_after_fitting": "its whole state is `k` and `model`",
    "check_sample_weight_equivalence_on_dense_data":
        "singular vectors have no fixed sign; the subspaces agree (tests/core/test_wsvd.py)",
    "check_sample_weights_not_an_array": _NO_INPUT_CHECKS,
    # Run on estimators that do not take sparse input too, by scikit-learn 1.6.
    "check_sample_weight_equivalence_on_sparse_data": _NO_INPUT_CHECKS,
    "check_complex_data": _NO_INPUT_CHECKS,
    "check_dtype_object": _NO_INPUT_CHECKS,
    "check_estimators_empty_data_messages": _NO_INPUT_CHECKS,
    "check_estimators_nan_inf": _NO_INPUT_CHECKS,
    "check_estimator_sparse_tag": _NO_INPUT_CHECKS,
    "check_estimator_sparse_array": _NO_INPUT_CHECKS,
    "check_estimator_sparse_matrix": _NO_INPUT_CHECKS,
    "check_fit2d_predict1d": _NO_INPUT_CHECKS,
}
if Version(sklearn.__version__) >= Version("1.8"):
    # Checks added or sharpened in later releases.
    _WSVD_SKIPS["check_all_zero_sample_weights_error"] = _NO_INPUT_CHECKS
    _WSVD_SKIPS["check_pipeline_consistency"] = (
        "a Pipeline asks for fitted attributes with a trailing underscore; the fitted "
        "subspace is `model`")

_WPCA_SKIPS = {
    "check_sample_weight_equivalence_on_dense_data":
        "with every component kept, the ones past the rank of the data span its null space, "
        "whose basis is arbitrary in any fit; the components the data determine agree "
        "(tests/core/test_wpca.py)",
}

# The encoder's cells are sequences of labels; these checks fit it on numeric
# matrices (or on frames, lists, sparse matrices), which it refuses or misreads.
_CELLS = "its cells are sequences of labels, not the numbers the check fits it on"
_ENCODER_SKIPS = dict.fromkeys([
    "check_fit_score_takes_y", "check_estimators_overwrite_params",
    "check_dont_overwrite_parameters", "check_estimators_fit_returns_self",
    "check_readonly_memmap_input", "check_n_features_in_after_fitting",
    "check_positive_only_tag_during_fit", "check_estimators_dtypes",
    "check_sample_weights_pandas_series", "check_sample_weights_not_an_array",
    "check_sample_weights_list", "check_sample_weights_shape",
    "check_sample_weights_not_overwritten", "check_sample_weight_equivalence_on_dense_data",
    "check_complex_data", "check_dtype_object", "check_estimators_empty_data_messages",
    "check_pipeline_consistency", "check_estimators_nan_inf", "check_estimator_sparse_tag",
    "check_estimator_sparse_array", "check_estimator_sparse_matrix", "check_estimators_pickle",
    "check_f_contiguous_array_estimator", "check_transformer_data_not_an_array",
    "check_transformer_general", "check_transformer_preserve_dtypes",
    "check_methods_sample_order_invariance", "check_methods_subset_invariance",
    "check_fit2d_1sample", "check_fit2d_1feature", "check_dict_unchanged",
    "check_fit_idempotent", "check_fit_check_is_fitted", "check_n_features_in",
    "check_fit2d_predict1d",
], _CELLS)
_ENCODER_SKIPS["check_do_not_raise_errors_in_init_or_set_params"] = (
    "the constructor refuses values of the wrong type, as documented")

_SKIPS = {WSVD: _WSVD_SKIPS, WPCA: _WPCA_SKIPS, WeightedArrayEncoder: _ENCODER_SKIPS}


@parametrize_with_checks([WSVD(), WPCA(), WeightedArrayEncoder()],
                         expected_failed_checks=lambda estimator: _SKIPS[type(estimator)])
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def _label_cells():
    X = np.empty((4, 2), dtype=object)
    X[:, 0] = [[1, 2], [2], [3], [2, 3]]
    X[:, 1] = [["a"], ["b"], ["a", "b"], []]
    return X


_rng = np.random.default_rng(0)
_NUMBERS = _rng.normal(size=(30, 4))
CASES = [
    pytest.param(WSVD, {"k": 3}, _NUMBERS, lambda m, X: m.predict(X), id="WSVD"),
    pytest.param(WPCA, {"n_components": 2, "whiten": True}, _NUMBERS,
                 lambda m, X: m.transform(X), id="WPCA"),
    pytest.param(WeightedArrayEncoder,
                 {"max_categories": 2, "array_columns": ["n", "s"], "sparse_output": False},
                 _label_cells(), lambda m, X: m.transform(X), id="WeightedArrayEncoder"),
]


@pytest.mark.parametrize("cls, params, X, output", CASES)
def test_parameters_clone_and_repr(cls, params, X, output):
    estimator = cls(**params)
    assert {name: estimator.get_params()[name] for name in params} == params
    twin = clone(estimator)
    assert twin is not estimator and twin.get_params() == estimator.get_params()
    shown = repr(estimator)
    assert shown.startswith(cls.__name__ + "(") and all(f"{name}=" in shown for name in params
                                                        if name != "sparse_output")
    changed = clone(estimator).set_params(**{next(iter(params)): 1})
    assert getattr(changed, next(iter(params))) == 1


@pytest.mark.parametrize("cls, signature", [
    (WSVD, "(k=2)"),
    (WeightedArrayEncoder, "(min_frequency: 'Optional[float]' = None, max_categories: "
     "'Optional[int]' = None, array_columns: 'Optional[list]' = None, feature_classes: "
     "'Optional[dict]' = None, sparse_output=False)"),
])
def test_compiled_constructors_have_real_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature
    assert sorted(cls().get_params()) == sorted(inspect.signature(cls).parameters)


@pytest.mark.parametrize("cls, params, X, output", CASES)
def test_pickles_by_module_path(cls, params, X, output):
    assert pickle.loads(pickle.dumps(cls)) is cls
    assert cls.__module__.startswith("nimbrel.core.sklearn_extra.")
    fitted = cls(**params).fit(X, sample_weight=np.arange(1.0, len(X) + 1))
    copy = pickle.loads(pickle.dumps(fitted))
    assert type(copy) is cls and copy.get_params() == fitted.get_params()
    np.testing.assert_array_equal(output(copy, X), output(fitted, X))


class Subclassed(WSVD):
    """A user's subclass: the compiled methods see it as a plain Python class."""

    def fit(self, X, y=None, sample_weight=None):
        self.seen = len(X)
        return super().fit(X, y, sample_weight=sample_weight)


def test_user_subclass():
    model = Subclassed(k=1).fit(_NUMBERS)
    assert model.seen == 30 and model.model.shape == (1, 4)
    assert repr(model) == "Subclassed(k=1)"
