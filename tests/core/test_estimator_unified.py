"""The sensitivity estimator over the unified state of a classification coreset."""

import json

import numpy as np
import pytest

from nimbrel.core.coreset import CoresetKMeans, CoresetLG
from nimbrel.core.coreset.logit_coreset import sensitivity_unified
from nimbrel.core.estimator import SensitivityEstimatorBase, SensitivityEstimatorUnified


def _data(n, seed=0, labels=(0, 1, 2)):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3)) * [2.0, 1.0, 0.5]
    y = rng.choice(np.array(labels), size=n)
    X[y == labels[0]] += 1.5  # classes that differ in place
    w = rng.uniform(0.5, 2.0, size=n)
    return X, y, w


def _coreset(X, y, w, **kwargs):
    coreset = CoresetLG(enable_estimation=True, **kwargs)
    coreset.compute_sensitivities(X, y=y, w=w)
    return coreset


@pytest.mark.parametrize("kwargs", [{}, {"reg_lambda": 0.25}], ids=["default", "reg_lambda"])
def test_from_coreset_scores_the_coreset_rows_as_the_coreset_did(kwargs):
    X, y, w = _data(300)
    coreset = _coreset(X, y, w, **kwargs)
    est = SensitivityEstimatorUnified.from_coreset(coreset, y=y, percent=5)
    assert isinstance(est, SensitivityEstimatorBase)
    # The rows the state was built from lie in its basis: their estimates are
    # the sensitivities themselves, with the coreset's regularisation.
    np.testing.assert_allclose(est.estimate(X, y, w=w), coreset.sensitivities, rtol=1e-9)
    np.testing.assert_array_equal(est.estimate(X, y, w=w),
                                  coreset.sensitivity(X, y, w, estimate=True))
    assert est.estimate_one(X[7], y[7], w=w[7]) == pytest.approx(coreset.sensitivities[7],
                                                                 rel=1e-9)
    # One table per class, each sampling 5 % of that class's rows in expectation.
    assert sorted(est.sampling_ratios) == [0, 1, 2]
    for label, table in est.sampling_ratios.items():
        sens = coreset.sensitivities[y == label]
        assert np.minimum(1.0, table[5.0] * sens).mean() == pytest.approx(0.05)


def test_from_coreset_copies_the_state():
    X, y, w = _data(200)
    coreset = _coreset(X, y, w)
    est = SensitivityEstimatorUnified.from_coreset(coreset, y=y)
    before = est.estimate(X, y, w=w)
    for entry in coreset.estimation_params_.values():
        entry["D_inv"][:] = 99.0
    np.testing.assert_array_equal(est.estimate(X, y, w=w), before)


def test_estimates_of_new_rows_are_close_to_sensitivities_on_the_whole_data():
    """Rows that arrive later are scored from the stored state; had they been
    part of the data, their sensitivities would have been almost the same."""
    n, m = 20000, 200
    X, y, w = _data(n + m, seed=1)
    est = SensitivityEstimatorUnified.from_coreset(_coreset(X[:n], y[:n], w[:n]), y=y[:n])
    whole = sensitivity_unified(X, y, w)[n:]
    rel = np.abs(est.estimate(X[n:], y[n:], w=w[n:]) - whole) / whole
    # The new rows add about m / n = 1 % to each class's weight and basis; the
    # largest relative error measured here is 0.27 %.
    assert rel.max() < 0.01, rel.max()


def test_estimator_from_united_coresets_scores_as_the_whole_data():
    """The state of coresets built on parts and united serves as well as the
    state of all rows; the sensitivities are then handed in with their labels."""
    X, y, w = _data(600, seed=2)
    parts = [slice(0, 150), slice(150, 400), slice(400, 600)]
    united = CoresetLG()
    united.union([_coreset(X[p], y[p], w[p]) for p in parts])
    whole = sensitivity_unified(X, y, w)
    est = SensitivityEstimatorUnified.from_coreset(united, sensitivities=whole, y=y)
    np.testing.assert_allclose(est.estimate(X, y, w=w), whole, rtol=1e-9)


@pytest.mark.parametrize("labels", [(0, 1, 2), ("no", "yes", "maybe")], ids=["int", "str"])
def test_save_and_load_reproduce_the_estimates_exactly(tmp_path, labels):
    X, y, w = _data(300, labels=labels)
    est = SensitivityEstimatorUnified.from_coreset(_coreset(X, y, w, reg_lambda=0.5), y=y,
                                                   percent=3, random_state=5)
    path = est.save(tmp_path / "est.json", return_filepath=True)
    json.loads(path.read_text())  # a JSON document, nothing else
    loaded = SensitivityEstimatorUnified.load(path)
    assert type(loaded) is SensitivityEstimatorUnified
    assert sorted(loaded.d_dict) == sorted(est.d_dict)
    assert loaded.sampling_ratios == est.sampling_ratios
    assert (loaded.reg_lambda, loaded.random_state) == (0.5, 5)
    X_new, y_new, w_new = _data(50, seed=9, labels=labels)
    np.testing.assert_array_equal(loaded.estimate(X_new, y_new, w=w_new),
                                  est.estimate(X_new, y_new, w=w_new))
    assert loaded.estimate_one(X_new[0], y_new[0]) == est.estimate_one(X_new[0], y_new[0])


def _first_class(data):
    return data["d_dict"][next(iter(data["d_dict"]))]


@pytest.mark.parametrize("spoil, match", [
    (lambda d: _first_class(d).__setitem__("D", "D"), r"d_dict\[0\]\['D'\] must be a matrix"),
    (lambda d: _first_class(d).__setitem__("D_inv", [1.0, 2.0]), r"\['D_inv'\] must be a matrix"),
    (lambda d: _first_class(d).__setitem__("D", [["a", "b"]]), r"\['D'\] must be a matrix"),
    (lambda d: d.__setitem__("d_dict", [1, 2]), "d_dict must be a mapping"),
    (lambda d: _first_class(d)["D"][0].__setitem__(0, float("nan")),
     r"\['D'\] holds values that are no numbers"),
    (lambda d: _first_class(d).__setitem__("D", _first_class(d)["D"] * 3),
     r"\['D'\] has 12 rows for 4 columns"),
    (lambda d: _first_class(d).__setitem__("D_inv", _first_class(d)["D_inv"][:-1]),
     r"\['D_inv'\] has shape"),
    (lambda d: _first_class(d).__setitem__("w_sum", float("nan")), r"\['w_sum'\] must be"),
    (lambda d: _first_class(d).__setitem__("w_sum", 0.0), r"\['w_sum'\] must be"),
    (lambda d: _first_class(d).__setitem__("w_sum", -5.0), r"\['w_sum'\] must be"),
    (lambda d: _first_class(d).__setitem__("w_sum", 1e-310), r"\['w_sum'\] must be"),
], ids=["D_text", "D_inv_vector", "D_text_matrix", "d_dict_list", "D_nan", "D_taller",
        "D_inv_shape", "total_nan", "total_0", "total_negative", "total_subnormal"])
def test_an_edited_file_is_refused_naming_the_entry(tmp_path, spoil, match):
    X, y, w = _data(100)
    path = SensitivityEstimatorUnified.from_coreset(_coreset(X, y, w), y=y).save(
        tmp_path / "est.json", return_filepath=True)
    data = json.loads(path.read_text())
    spoil(data)
    path.write_text(json.dumps(data))
    with pytest.raises(ValueError, match=r"^The estimator file .*est\.json cannot be read: .*"
                                         + match):
        SensitivityEstimatorUnified.load(path)


def test_array_form_keeps_the_state_as_it_is():
    X, y, w = _data(100)
    est = SensitivityEstimatorUnified.from_coreset(_coreset(X, y, w), y=y)
    assert est.to_dict(as_lists=False)["d_dict"] is est.d_dict
    again = SensitivityEstimatorUnified.from_dict(est.to_dict())
    np.testing.assert_array_equal(again.estimate(X, y, w=w), est.estimate(X, y, w=w))


def _estimation_off(X, y, w):
    coreset = CoresetLG()
    coreset.compute_sensitivities(X, y=y, w=w)
    return coreset


def _lightweight(X, y, w):
    return _coreset(X, y, w, algorithm="lightweight")


def _kmeans(X, y, w):
    coreset = CoresetKMeans(algorithm="lightweight", enable_estimation=True, random_state=0)
    coreset.compute_sensitivities(X, w=w)
    return coreset


@pytest.mark.parametrize("make, kwargs, error, match", [
    (lambda X, y, w: "not a coreset", {}, TypeError, "must be a CoresetBase"),
    (_estimation_off, {}, ValueError, "not enabled"),
    (_lightweight, {}, ValueError, "algorithm"),
    (_kmeans, {}, ValueError, "algorithm"),
    (_coreset, {"y": None}, ValueError, "y is required"),
    (_coreset, {"y": np.zeros(5)}, ValueError, "one label per sensitivity"),
    (_coreset, {"percent": 0, "percent_n_steps": 0}, ValueError, "percent must lie"),
], ids=["not_a_coreset", "estimation_off", "lightweight", "other_coreset_class", "no_y",
        "short_y", "no_share"])
def test_from_coreset_refuses(make, kwargs, error, match):
    X, y, w = _data(100)
    kwargs = {"y": y, **kwargs}
    with pytest.raises(error, match=match):
        SensitivityEstimatorUnified.from_coreset(make(X, y, w), **kwargs)


def test_save_writes_json_only(tmp_path):
    X, y, w = _data(100)
    est = SensitivityEstimatorUnified.from_coreset(_coreset(X, y, w), y=y)
    with pytest.raises(ValueError, match="JSON"):
        est.save(tmp_path / "est.bin", as_json=False)
    assert not (tmp_path / "est.bin").exists()
