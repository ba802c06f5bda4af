import numpy as np
import pytest

import nimbrel.core.coreset.logit_coreset as lc
import nimbrel.core.coreset.regression_coreset as rc
from nimbrel.core.coreset import CoresetLGBinary


@pytest.fixture
def data():
    rng = np.random.default_rng(41)
    X = rng.normal(size=(80, 3))
    y = (X[:, 1] + rng.normal(size=80) > 0).astype(int)
    w = rng.uniform(0.5, 2.0, size=80)
    return X, y, w


@pytest.fixture
def calls(monkeypatch):
    """What each sensitivity function receives; each returns ones."""
    seen = []
    for name in ("sensitivity_lrsvd", "sensitivity_dm", "sensitivity_logit"):
        def record(X, y, w, _name=name, **kwargs):
            seen.append((_name, y, None if w is None else np.asarray(w), kwargs))
            return np.ones(X.shape[0])
        monkeypatch.setattr(lc, name, record)
    return seen


def test_construction():
    c = CoresetLGBinary()
    assert c.algorithm == "svd" and c.is_classification is True and c.sensitivity_kwargs == {}
    with pytest.raises(ValueError) as err:
        CoresetLGBinary("unified")
    assert str(err.value) == "Sensitivity must be in ['svd', 'dm', 'logit']"
    with pytest.raises(TypeError, match=r"^Argument 'algorithm' has incorrect type"):
        CoresetLGBinary(algorithm=None)


@pytest.mark.parametrize("algorithm, function", [("svd", "sensitivity_lrsvd"),
                                                 ("dm", "sensitivity_dm"),
                                                 ("logit", "sensitivity_logit")])
@pytest.mark.parametrize("labels, signs", [
    ([0, 1, 1, 0], [-1, 1, 1, -1]),
    (["yes", "no", "no", "yes"], [1, -1, -1, 1]),
    ([7, 7, 7, 7], [-1, -1, -1, -1]),
])
def test_labels_become_signs(calls, algorithm, function, labels, signs):
    X = np.arange(12.0).reshape(4, 3)
    CoresetLGBinary(algorithm, sketch_size=5).sensitivity(X, np.array(labels))
    [(name, y, w, kwargs)] = calls
    # The sketch alone draws, from the coreset's generator (None here).
    expected = {"sketch_size": 5, **({"random_state": None} if algorithm == "logit" else {})}
    assert name == function and w is None and kwargs == expected
    np.testing.assert_array_equal(y, signs)


def test_class_weights_apply_on_every_call(calls, data):
    X, y, _ = data
    c = CoresetLGBinary("logit", class_weight={1: 3.0})
    for _ in range(2):
        c.sensitivity(X, y)
    assert c.sensitivity_kwargs == {"class_weight": {1: 3.0}}
    for _, _, w, kwargs in calls:
        np.testing.assert_array_equal(w, np.where(y == 1, 3.0, 1.0))
        assert "class_weight" not in kwargs


@pytest.mark.parametrize("class_weight", [None, "balanced"])
def test_class_weight_that_is_no_dict_gives_unit_weights(calls, data, class_weight):
    X, y, _ = data
    CoresetLGBinary("dm", class_weight=class_weight).sensitivity(X, y)
    np.testing.assert_array_equal(calls[0][2], np.ones(80))


@pytest.mark.parametrize("class_weight", [{}, None])
def test_weights_of_the_wrong_length_are_refused(data, class_weight):
    X, y, w = data
    kwargs = {} if class_weight is None else {"class_weight": class_weight}
    with pytest.raises(ValueError, match="sample_weight"):
        CoresetLGBinary("logit", **kwargs).sensitivity(X, y, w[:10])


@pytest.mark.parametrize("algorithm", ["svd", "dm"])
def test_results_are_the_functions_own(data, algorithm):
    X, y, w = data
    signs = np.where(y == 1, 1, -1)
    f = rc.sensitivity_lrsvd if algorithm == "svd" else rc.sensitivity_dm
    np.testing.assert_array_equal(CoresetLGBinary(algorithm).sensitivity(X, y, w),
                                  f(X, signs, w))


def test_logit_build_is_reproducible_with_the_global_seed(data):
    X, y, w = data
    results = []
    for _ in range(2):
        np.random.seed(4)
        idx, weights = CoresetLGBinary("logit", random_state=1).build(X, y, w, coreset_size=20)
        results.append((idx, weights))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])
    with pytest.raises(TypeError, match="unexpected keyword argument 'k'"):
        CoresetLGBinary("dm", k=3).sensitivity(X, y)
