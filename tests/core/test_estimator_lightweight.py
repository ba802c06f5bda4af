"""The lightweight sensitivity estimator and the estimator base it builds on."""

import json
import warnings

import numpy as np
import pytest

from nimbrel.core.coreset import CoresetKMeans
from nimbrel.core.coreset.cluster_coreset import sensitivity_lightweight
from nimbrel.core.estimator import SensitivityEstimatorBase, SensitivityEstimatorLightweight


def assert_arg_type(err, name, expected, value):
    # The type as the interpreter names it: numpy's scalars with their module.
    got = str(err.value)
    assert got.startswith(f"Argument '{name}' has incorrect type (expected {expected}, got ")
    assert got.endswith(f"{type(value).__name__})"), got


def _data(n=400, d=3, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, d)) * [1.0, 3.0, 0.5][:d], rng.uniform(0.5, 2.0, n)


def _coreset(algorithm="lightweight", n=400, seed=0):
    X, w = _data(n, seed=seed)
    coreset = CoresetKMeans(algorithm=algorithm, enable_estimation=True, random_state=0)
    coreset.compute_sensitivities(X, w=w)
    return coreset, X, w


def _formula(X, w, mu, w_sum, di_sum, per_feature):
    """The lightweight score of rows against a stored state, written out."""
    X = np.atleast_2d(X)
    w = np.broadcast_to(np.asarray(w, dtype=float), (len(X),))
    if per_feature:
        d = (w[:, None] * (X - mu)) ** 2
        return 0.5 * w / w_sum + (0.5 * d / (np.asarray(di_sum) + 1e-20)).sum(axis=1)
    d = w * ((X - mu) ** 2).sum(axis=1)
    return 0.5 * w / w_sum + 0.5 * d / (di_sum + 1e-20)


def _estimator(**kwargs):
    values = dict(mu=np.array([0.0, 1.0]), di_sum=10.0, w_sum=4.0, sampling_ratios={0: {1.0: 2.0}})
    values.update(kwargs)
    return SensitivityEstimatorLightweight(**values)


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("di_sum, expected", [
    (2.5, False), (np.float64(2.5), False), (np.array([1.0, 2.0]), True),
    (np.array(3.0), True), ([1.0, 2.0], True),
], ids=["float", "np_float", "array", "0d_array", "list"])
def test_per_feature_follows_the_form_of_di_sum(di_sum, expected):
    assert _estimator(di_sum=di_sum).per_feature is expected


@pytest.mark.parametrize("name, value, expected", [
    ("adjust_threshold", 1000000.0, "int"),
    ("adjust_threshold", True, "int"),
    ("adjust_threshold", np.int64(1000000), "int"),
    ("adjust_threshold", None, "int"),
    ("sampling_ratios", None, "dict"),
    ("sampling_ratios", type("Ratios", (dict,), {})(), "dict"),
    ("history", [], "dict"),
    ("adjust_history", (), "dict"),
    ("sliding_window_size", 10.0, "int"),
])
def test_constructor_refuses_wrong_types(name, value, expected):
    with pytest.raises(TypeError) as err:
        _estimator(**{name: value})
    assert_arg_type(err, name, expected, value)


def test_constructor_keeps_what_it_is_given():
    ratios = {0: {1.0: 3.0}}
    mu = np.array([1.0, 2.0])
    est = _estimator(mu=mu, sampling_ratios=ratios, history=None, adjust_history=None,
                     adjust_threshold=1000000, adjustment_strength=1, random_state=7)
    assert est.sampling_ratios is ratios and est.mu is mu
    assert type(est.adjustment_strength) is float and est.adjustment_strength == 1.0
    assert (est.adjust_threshold, est.random_state, est.history) == (1000000, 7, None)
    assert isinstance(est, SensitivityEstimatorBase)


@pytest.mark.parametrize("algorithm, per_feature",
                         [("lightweight", False), ("lightweight_per_feature", True)])
def test_from_coreset_scores_the_coreset_rows_as_the_coreset_did(algorithm, per_feature):
    coreset, X, w = _coreset(algorithm)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est = SensitivityEstimatorLightweight.from_coreset(coreset, percent=5)
    assert est.per_feature is per_feature
    np.testing.assert_allclose(est.estimate(X, w=w), coreset.sensitivities, rtol=1e-12)
    # The table samples 5 % of the coreset's rows in expectation.
    factor = est.sampling_ratios[0][5.0]
    assert np.minimum(1.0, factor * coreset.sensitivities).mean() == pytest.approx(0.05)


def test_from_coreset_copies_the_state():
    coreset, X, w = _coreset("lightweight_per_feature")
    est = SensitivityEstimatorLightweight.from_coreset(coreset)
    before = est.mu.copy(), est.di_sum.copy()
    coreset.estimation_params_["mu"][:] = 99.0
    coreset.estimation_params_["di_sum"][:] = 99.0
    np.testing.assert_array_equal(est.mu, before[0])
    np.testing.assert_array_equal(est.di_sum, before[1])


def test_from_coreset_warns_once_about_y_and_goes_on():
    coreset, X, w = _coreset()
    with pytest.warns(UserWarning) as record:
        est = SensitivityEstimatorLightweight.from_coreset(coreset, y=np.zeros(len(X)))
    assert [str(r.message) for r in record] == [
        "y will be ignored in lightweight estimator. Provide it as class 0 in other functions"]
    assert isinstance(est, SensitivityEstimatorLightweight)


@pytest.mark.parametrize("make, error", [
    (lambda: CoresetKMeans(algorithm="lightweight", random_state=0), ValueError),
    (lambda: CoresetKMeans(algorithm="practical", k=3, random_state=0), ValueError),
    (lambda: "not a coreset", TypeError),
], ids=["estimation_off", "other_algorithm", "not_a_coreset"])
def test_from_coreset_refuses_a_coreset_that_cannot_serve(make, error):
    coreset = make()
    if not isinstance(coreset, str):
        np.random.seed(0)
        coreset.compute_sensitivities(_data()[0])
    with pytest.raises(error):
        SensitivityEstimatorLightweight.from_coreset(coreset)


def test_from_coreset_without_a_state_key_raises_key_error():
    coreset, _, _ = _coreset()
    del coreset.estimation_params_["di_sum"]
    with pytest.raises(KeyError, match="di_sum"):
        SensitivityEstimatorLightweight.from_coreset(coreset)


def test_from_sensitivities_hands_one_random_state_to_table_and_estimator():
    seen = []

    class Recording(SensitivityEstimatorLightweight):
        @classmethod
        def _tables_from_sensitivities(cls, **kwargs):
            seen.append(kwargs)
            return super()._tables_from_sensitivities(**kwargs)

    rng = np.random.default_rng(3)
    est = Recording.from_sensitivities(np.zeros(2), 1.0, 2.0, np.array([0.2, 0.3, 0.5]),
                                       percent_step=1, random_state=rng)
    assert type(est) is Recording and est.random_state is rng
    assert seen[0]["random_state"] is rng and seen[0]["requires_classes"] is False
    assert type(seen[0]["percent_step"]) is float
    assert list(seen[0]["sensitivities_dict"]) == [SensitivityEstimatorBase._DEFAULT_CLASS]


@pytest.mark.parametrize("kwargs, name, expected", [
    ({"percent_n_steps": 5.0}, "percent_n_steps", "int"),
    ({"adjust_threshold": np.int64(3)}, "adjust_threshold", "int"),
    ({"sliding_window_size": "10"}, "sliding_window_size", "int"),
])
def test_from_sensitivities_refuses_wrong_types(kwargs, name, expected):
    with pytest.raises(TypeError) as err:
        SensitivityEstimatorLightweight.from_sensitivities(np.zeros(2), 1.0, 2.0, np.ones(3),
                                                           **kwargs)
    assert_arg_type(err, name, expected, kwargs[name])


# ---------------------------------------------------------------------------
# Estimation
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("per_feature", [False, True], ids=["plain", "per_feature"])
@pytest.mark.parametrize("X, w", [
    (np.array([[1.0, 2.0], [-3.0, 0.5], [0.0, 0.0]]), None),
    (np.array([[1.0, 2.0], [-3.0, 0.5], [0.0, 0.0]]), 2.5),
    (np.array([[1.0, 2.0], [-3.0, 0.5], [0.0, 0.0]]), np.array([1.0, 0.0, 3.0])),
    (np.array([1.0, 2.0]), None),
], ids=["unit_weights", "one_weight_for_all", "row_weights", "one_row_1d"])
def test_estimate_matches_the_formula(per_feature, X, w):
    mu = np.array([0.5, -1.0])
    di_sum = np.array([4.0, 9.0]) if per_feature else 13.0
    est = _estimator(mu=mu, di_sum=di_sum, w_sum=6.0)
    got = est.estimate(X, w=w)
    expected = _formula(X, 1.0 if w is None else w, mu, 6.0, di_sum, per_feature)
    assert got.shape == (np.atleast_2d(X).shape[0],)
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert est.estimate_one(X, w=w) == pytest.approx(expected[0], rel=1e-12)


def test_estimate_refuses_rows_of_another_width():
    with pytest.raises(ValueError, match="mu and X must have the same number of features"):
        _estimator().estimate(np.ones((2, 3)))


def test_estimates_of_new_rows_are_close_to_scores_on_the_whole_data():
    """Rows that arrive later are scored from the stored state; had they been
    part of the data, their sensitivities would have been almost the same."""
    n, m = 20000, 200
    X, w = _data(n + m, seed=1)
    coreset = CoresetKMeans(algorithm="lightweight", enable_estimation=True, random_state=0)
    coreset.compute_sensitivities(X[:n], w=w[:n])
    est = SensitivityEstimatorLightweight.from_coreset(coreset)
    whole = sensitivity_lightweight(X, w)[n:]
    rel = np.abs(est.estimate(X[n:], w=w[n:]) - whole) / whole
    # The new rows move the totals by about m / n = 1 %.
    assert rel.max() < 0.02, rel.max()


# ---------------------------------------------------------------------------
# Dictionary form and files
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature"])
def test_list_form_is_plain_and_rebuilds_the_same_estimator(algorithm):
    coreset, X, w = _coreset(algorithm)
    est = SensitivityEstimatorLightweight.from_coreset(coreset, percent=2)
    data = est.to_dict()
    json.dumps(data)  # nothing numpy is left
    assert type(data["mu"]) is list and type(data["w_sum"]) is float
    if est.per_feature:
        assert all(type(v) is float for v in data["di_sum"])
    else:
        assert type(data["di_sum"]) is float
    again = SensitivityEstimatorLightweight.from_dict(data)
    assert isinstance(again.mu, np.ndarray) and again.per_feature is est.per_feature
    assert type(again.di_sum) is (np.ndarray if est.per_feature else float)
    np.testing.assert_array_equal(again.mu, est.mu)
    np.testing.assert_array_equal(again.di_sum, est.di_sum)
    assert again.w_sum == est.w_sum
    np.testing.assert_array_equal(again.estimate(X, w=w), est.estimate(X, w=w))


def test_array_form_keeps_the_attributes_as_they_are():
    est = _estimator(di_sum=np.array([1.0, 2.0]))
    data = est.to_dict(as_lists=False)
    assert data["mu"] is est.mu and data["di_sum"] is est.di_sum
    assert "adjust_history" not in data
    assert "adjust_history" in est.to_dict(as_lists=False, include_adjust_history=True)


class _Mapping(dict):
    pass


@pytest.mark.parametrize("returned, name", [
    (None, "NoneType"),
    ([("mu", 0.0)], "list"),
    (_Mapping(mu=0.0), "_Mapping"),
], ids=["none", "list", "dict-subclass"])
@pytest.mark.parametrize("as_lists", [False, True], ids=["arrays", "lists"])
def test_to_dict_refuses_what_the_base_gives_that_is_no_dict(monkeypatch, returned, name,
                                                             as_lists):
    monkeypatch.setattr(SensitivityEstimatorBase, "to_dict", lambda self, **kwargs: returned)
    with pytest.raises(TypeError, match=rf"^Expected dict, got {name}$"):
        _estimator().to_dict(as_lists=as_lists)


def test_from_dict_without_conversion_keeps_lists():
    data = {"mu": [0.0, 1.0], "di_sum": [1.0, 2.0], "w_sum": 3.0, "sampling_ratios": {}}
    est = SensitivityEstimatorLightweight.from_dict(data, as_arrays=False)
    assert type(est.mu) is list and type(est.di_sum) is list and est.per_feature
    assert data == {"mu": [0.0, 1.0], "di_sum": [1.0, 2.0], "w_sum": 3.0, "sampling_ratios": {}}


@pytest.mark.parametrize("data, error", [
    (type("Sub", (dict,), {})(mu=[0.0]), TypeError),
    (None, TypeError),
    ({"di_sum": 1.0, "w_sum": 1.0, "sampling_ratios": {}}, ValueError),
    ({"mu": [0.0], "di_sum": 1.0, "w_sum": 1.0, "sampling_ratios": {}, "extra": 1}, TypeError),
    ({"mu": [0.0], "di_sum": 1.0, "w_sum": 1.0, "sampling_ratios": {},
      "adjust_threshold": 1.5}, TypeError),
], ids=["dict_subclass", "none", "no_mu", "unknown_key", "float_threshold"])
def test_from_dict_refuses(data, error):
    with pytest.raises(error) as err:
        SensitivityEstimatorLightweight.from_dict(data)
    if data is None or type(data) is not dict:
        assert_arg_type(err, "data", "dict", data)


def test_key_to_class_returns_the_dictionary_it_was_given():
    data = {"sampling_ratios": {"0": {"1.5": 2.0}}, "mu": [0.0]}
    assert SensitivityEstimatorLightweight._key_to_class(data) is data
    assert data["sampling_ratios"] == {0: {1.5: 2.0}}


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature"])
def test_save_and_load_reproduce_the_estimates_exactly(tmp_path, algorithm):
    coreset, X, w = _coreset(algorithm)
    est = SensitivityEstimatorLightweight.from_coreset(coreset, percent=3, random_state=5)
    path = est.save(tmp_path / "est.json", return_filepath=True)
    assert path == tmp_path / "est.json"
    json.loads(path.read_text())  # a JSON document, nothing else
    loaded = SensitivityEstimatorLightweight.load(path)
    assert type(loaded) is SensitivityEstimatorLightweight
    np.testing.assert_array_equal(loaded.estimate(X, w=w), est.estimate(X, w=w))
    assert loaded.sampling_ratios == est.sampling_ratios
    assert loaded.random_state == 5 and loaded.per_feature is est.per_feature


def test_save_writes_json_only(tmp_path):
    with pytest.raises(ValueError, match="JSON"):
        _estimator().save(tmp_path / "est.bin", as_json=False)
    assert not (tmp_path / "est.bin").exists()


# ---------------------------------------------------------------------------
# Sampling tables of the base
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("sens", [
    np.random.default_rng(0).exponential(size=1000),
    np.r_[np.full(10, 50.0), np.full(990, 0.01)],       # heavy rows capped at 1
    np.r_[np.ones(9), 0.0],
], ids=["exponential", "capped", "with_zeros"])
@pytest.mark.parametrize("percent", [0.5, 20.0, 50.0])
def test_table_factors_sample_the_asked_share(sens, percent):
    tables = SensitivityEstimatorBase._tables_from_sensitivities(
        sensitivities_dict={0: sens}, percent=percent, percent_step=0.25, percent_n_steps=2)
    assert list(tables) == [0]
    assert list(tables[0]) == [percent + 0.25 * k for k in range(-2, 3) if percent + 0.25 * k > 0]
    for p, factor in tables[0].items():
        assert np.minimum(1.0, factor * sens).mean() == pytest.approx(p / 100, rel=1e-9)


def test_tables_per_class_take_a_share_per_class():
    sens = {0: np.array([1.0, 2.0, 3.0, 4.0]), 1: np.array([0.5, 0.5])}
    tables = SensitivityEstimatorBase._tables_from_sensitivities(
        sensitivities_dict=sens, percent={0: 50, 1: 100}, percent_n_steps=0,
        requires_classes=True)
    assert tables == {0: {50.0: pytest.approx(0.2)}, 1: {100.0: pytest.approx(2.0)}}
    pooled = SensitivityEstimatorBase._tables_from_sensitivities(
        sensitivities_dict=sens, percent=50, percent_n_steps=0)
    assert list(pooled) == [SensitivityEstimatorBase._DEFAULT_CLASS]


@pytest.mark.parametrize("sens, percent", [
    (np.zeros(4), 1), (np.array([1.0, -1.0]), 1), (np.array([1.0, np.nan]), 1),
    (np.array([]), 1), (np.array([1.0, 0.0]), 100), (np.array([1.0, 0.0, 0.0]), 50),
    (np.ones(3), 0),
], ids=["all_zero", "negative", "nan", "empty", "every_row_with_zeros", "more_than_positive",
        "no_share"])
def test_tables_refuse_sensitivities_without_a_factor(sens, percent):
    with pytest.raises(ValueError):
        SensitivityEstimatorBase._tables_from_sensitivities(
            sensitivities_dict={0: sens}, percent=percent, percent_n_steps=0)
