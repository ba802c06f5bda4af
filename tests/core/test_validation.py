"""The validation shims over scikit-learn before and from release 1.6."""

import functools
import inspect
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.base import BaseEstimator
from sklearn.utils import check_array as sk_check_array

from nimbrel.core.sklearn_extra import validation


class Recorder:
    """Stands in for a scikit-learn function: records its keywords, returns a marker."""

    def __init__(self, signature_of=None):
        self.calls = []
        if signature_of is not None:
            self.__signature__ = signature_of

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return "result"


def old_check_array(array, accept_sparse=False, *, accept_large_sparse=True, dtype="numeric",
                    order=None, copy=False, force_all_finite=True, ensure_2d=True,
                    allow_nd=False, ensure_min_samples=1, ensure_min_features=1,
                    estimator=None, input_name=""):
    """The parameters of check_array before 1.6 (and before force_writeable)."""


@pytest.fixture
def version(monkeypatch):
    def set_version(text):
        monkeypatch.setattr(validation, "sklearn", types.SimpleNamespace(__version__=text))
    return set_version


class MethodEstimator:
    def __init__(self):
        self.calls = []

    def _check_n_features(self, **kwargs):
        self.calls.append(("n_features", kwargs))
        return "method"

    def _check_feature_names(self, **kwargs):
        self.calls.append(("feature_names", kwargs))
        return "method"


@pytest.mark.parametrize("text, module_functions", [
    ("1.6", True), ("1.6.1", True), ("1.7", True), ("1.10.0", True), ("2.0", True),
    ("1.6.dev0", True), ("1.5.2", False), ("1.5", False), ("0.24", False), ("1.5.99", False),
])
def test_feature_bookkeeping_follows_the_version_at_every_call(monkeypatch, version, text,
                                                               module_functions):
    version(text)
    n_features, feature_names = Recorder(), Recorder()
    monkeypatch.setattr(validation, "_check_n_features_sk", n_features)
    monkeypatch.setattr(validation, "_check_feature_names_sk", feature_names)
    estimator = MethodEstimator()
    X = np.ones((2, 3))
    got = (validation._check_n_features(estimator, X, True),
           validation._check_feature_names(estimator, X=X, reset=False))
    if module_functions:
        assert got == ("result", "result") and estimator.calls == []
        assert n_features.calls == [{"estimator": estimator, "X": X, "reset": True}]
        assert feature_names.calls == [{"estimator": estimator, "X": X, "reset": False}]
    else:
        assert got == ("method", "method") and n_features.calls == feature_names.calls == []
        assert estimator.calls == [("n_features", {"X": X, "reset": True}),
                                   ("feature_names", {"X": X, "reset": False})]


def test_before_1_6_an_estimator_without_the_methods_fails(version):
    version("1.5.2")
    with pytest.raises(AttributeError, match="_check_n_features"):
        validation._check_n_features(object(), np.ones((1, 1)), reset=True)


def test_real_bookkeeping():
    estimator = BaseEstimator()
    frame = pd.DataFrame({"a": [1.0], "b": [2.0]})
    validation._check_n_features(estimator, frame, reset=True)
    validation._check_feature_names(estimator, frame, reset=True)
    assert estimator.n_features_in_ == 2 and list(estimator.feature_names_in_) == ["a", "b"]
    with pytest.raises(ValueError, match="X has 3 features, but BaseEstimator is expecting 2"):
        validation._check_n_features(estimator, np.ones((1, 3)), reset=False)
    with pytest.raises(ValueError, match="feature names should match"):
        validation._check_feature_names(estimator, frame.rename(columns={"b": "c"}), reset=False)
    with pytest.raises(TypeError, match="positional"):
        validation._check_feature_names(estimator, frame, False)


@pytest.mark.parametrize("given, passed", [
    ({}, True),                       # left unset, finiteness is checked, as from 1.6 on
    ({"ensure_all_finite": None}, True),
    ({"ensure_all_finite": False}, False),
    ({"ensure_all_finite": True}, True),
    ({"ensure_all_finite": "allow-nan"}, "allow-nan"),
])
def test_before_1_6_finiteness_is_passed_as_force_all_finite(monkeypatch, version, given,
                                                              passed):
    version("1.5.2")
    target = Recorder(inspect.signature(old_check_array))
    monkeypatch.setattr(validation, "check_array_sk", target)
    assert validation.check_array([[1.0]], force_writeable=True, **given) == "result"
    call, = target.calls
    assert call["force_all_finite"] == passed
    # Arguments the installed version does not know (force_writeable, ensure_all_finite)
    # are dropped; the finiteness switch comes last, after the other fifteen.
    known = [name for name in inspect.signature(old_check_array).parameters
             if name != "force_all_finite"]
    assert list(call) == known + ["force_all_finite"]


def new_check_array(array, accept_sparse=False, *, accept_large_sparse=True, dtype="numeric",
                    order=None, copy=False, force_writeable=False, ensure_all_finite=True,
                    ensure_non_negative=False, ensure_2d=True, allow_nd=False,
                    ensure_min_samples=1, ensure_min_features=1, estimator=None, input_name=""):
    """check_array once force_all_finite is gone: None is no longer a finiteness switch."""
    if not (isinstance(ensure_all_finite, bool) or ensure_all_finite == "allow-nan"):
        raise ValueError("ensure_all_finite should be a bool or 'allow-nan'. Got "
                         f"{ensure_all_finite!r} instead.")
    return ensure_all_finite


@pytest.mark.parametrize("text", ["1.6.1", "1.7.2", "1.9.1", "1.10.0"])
@pytest.mark.parametrize("finite, passed", [
    (None, True), (True, True), (False, False), ("allow-nan", "allow-nan"),
])
def test_from_1_6_finiteness_is_passed_as_ensure_all_finite(monkeypatch, version, text, finite,
                                                             passed):
    # Left unset it means "check": what 1.6 and 1.7 make of None, and what later
    # releases, which refuse None, must be told in so many words.
    version(text)
    target = Recorder(inspect.signature(sk_check_array))
    monkeypatch.setattr(validation, "check_array_sk", target)
    validation.check_array([[1.0]], ensure_all_finite=finite)
    call, = target.calls
    assert call["ensure_all_finite"] is passed and "force_all_finite" not in call
    assert call["force_writeable"] is False and call["input_name"] == ""
    monkeypatch.setattr(validation, "check_array_sk", new_check_array)
    assert validation.check_array([[1.0]], ensure_all_finite=finite) is passed
    assert validation.check_array([[1.0]]) is True


@pytest.mark.parametrize("value", [np.nan, np.inf])
def test_non_finite_values_are_refused_unless_allowed(value):
    X = np.array([[1.0, value]])
    with pytest.raises(ValueError, match="Input contains"):
        validation.check_array(X)
    assert validation.check_array(X, ensure_all_finite=False) is X


def test_check_array_is_scikit_learn_s():
    X = np.arange(6).reshape(2, 3)
    got = validation.check_array(X, dtype=np.float64, order="F", copy=True)
    want = sk_check_array(X, dtype=np.float64, order="F", copy=True)
    np.testing.assert_array_equal(got, want)
    assert got.flags.f_contiguous and got.dtype == np.float64
    with pytest.raises(ValueError, match="a minimum of 3 is required"):
        validation.check_array(X, ensure_min_samples=3)
    with pytest.raises(TypeError, match="positional"):
        validation.check_array(X, False, True)


def test_scikit_learn_s_own_functions_are_bound_from_1_6_only():
    assert validation._check_n_features_sk is sklearn.utils.validation._check_n_features
    # Importing with an older version in place binds neither and does not fail.
    script = ("import sklearn; sklearn.__version__ = '1.5.2'\n"
              "from nimbrel.core.sklearn_extra import validation as v\n"
              "print(hasattr(v, '_check_n_features_sk'), hasattr(v, '_check_feature_names_sk'),"
              " hasattr(v, 'check_array_sk'))")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True)
    assert out.stdout.split() == ["False", "False", "True"]


def test_wrapped_functions_keep_their_signature(monkeypatch, version):
    # A decorated check_array (functools.wraps) is read through to its parameters.
    version("1.7")
    calls = []

    @functools.wraps(sk_check_array)
    def wrapped(*args, **kwargs):
        calls.append(kwargs)
        return sk_check_array(*args, **kwargs)

    monkeypatch.setattr(validation, "check_array_sk", wrapped)
    validation.check_array([[1.0]])
    assert set(calls[0]) == set(inspect.signature(sk_check_array).parameters) - \
        {"force_all_finite"}
