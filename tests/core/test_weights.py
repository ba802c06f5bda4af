"""Odd weights wherever weights enter: one table of inputs and what each gives.

Every entry point takes its weights through the package's one weight rule:
NaN and infinite weights are refused with a clear ValueError (an infinite
weight used to stall the SVD of a weighted fit, a NaN to spread to every
score); what else a caller refuses (negative weights, weights that are all
zero) is the caller's own choice. Sensitivities that depend on the weights
only through their ratios give the same scores for weights near the smallest
doubles, or below what float32 holds, as for the same weights near 1.
"""

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import nimbrel.core.coreset.cluster_coreset as cc
import nimbrel.core.coreset.dtree_coreset as dtc
import nimbrel.core.coreset.logit_coreset as lc
import nimbrel.core.coreset.regression_coreset as rc
from nimbrel.core.coreset import CoresetLG
from nimbrel.core.coreset.cluster_coreset import CoresetKMeans
from nimbrel.core.coreset.coreset_svd import sensitivity_svd
from nimbrel.core.coreset.regression_coreset import CoresetReg
from nimbrel.core.estimator import SensitivityEstimatorLightweight
from nimbrel.core.sklearn_extra.wpca import WPCA
from nimbrel.core.sklearn_extra.wsvd import WSVD
from nimbrel.services.coreset_tree.kmeans import CoresetTreeServiceKMeans

from ._services import ConsumingService

_rng = np.random.default_rng(7)
N = 40
X = _rng.normal(size=(N, 3))
Y = X @ np.array([1.0, -2.0, 0.5]) + _rng.normal(scale=0.3, size=N)
# A target of two separated groups: the density labelling finds two classes.
Y_GROUPS = np.r_[_rng.normal(0.0, 0.3, N // 2), _rng.normal(8.0, 0.3, N // 2)]
W = _rng.uniform(0.5, 4.0, N)


def _with(values, at, value):
    values = np.array(values, dtype=np.float64)
    values[at] = value
    return values


def _service_build(w):
    s = ConsumingService(data_tuning_params={})
    return s._build(s._convert_build_params(X, None, None, w, None))


def _estimator():
    _, state = cc.sensitivity_lightweight(X, W, return_info=True)
    return SensitivityEstimatorLightweight(mu=state["mu"], di_sum=state["di_sum"],
                                           w_sum=state["w_sum"], sampling_ratios={})


_NOT_FINITE = "must not contain NaN or infinite values"

# (call, expected error type, text the error must contain)
REFUSED = {
    "wsvd-inf": (lambda: WSVD(k=2).fit(X, sample_weight=_with(W, 3, np.inf)), ValueError,
                 _NOT_FINITE),
    "wsvd-nan": (lambda: WSVD(k=2).fit(X, sample_weight=_with(W, 0, np.nan)), ValueError,
                 _NOT_FINITE),
    "wpca-inf-number": (lambda: WPCA().fit(X, sample_weight=np.inf), ValueError, _NOT_FINITE),
    "wpca-nan": (lambda: WPCA().fit(X, sample_weight=_with(W, 5, np.nan)), ValueError,
                 _NOT_FINITE),
    "coreset-build-inf": (lambda: CoresetKMeans(random_state=0).build(
        X, w=_with(W, 1, np.inf), coreset_size=10), ValueError, _NOT_FINITE),
    "coreset-build-minus-inf": (lambda: CoresetReg(random_state=0).build(
        X, Y, w=_with(W, 1, -np.inf), coreset_size=10), ValueError, _NOT_FINITE),
    "estimator-nan": (lambda: _estimator().estimate(X, w=_with(W, 2, np.nan)), ValueError,
                      _NOT_FINITE),
    "service-sample-weight-inf": (lambda: _service_build(_with(W, 4, np.inf)), ValueError,
                                  "sample_weight " + _NOT_FINITE),
    "dm-inf": (lambda: rc.sensitivity_dm(X, Y, _with(W, 0, np.inf)), ValueError, _NOT_FINITE),
    "partition-nan": (lambda: dtc.sensitivity_partition(X, Y, _with(W, 0, np.nan)), ValueError,
                      _NOT_FINITE),
    "partition-negative": (lambda: dtc.sensitivity_partition(X, Y, _with(W, 3, -1.0)),
                           ValueError, "weights must not contain negative values"),
    "density-labelled-inf": (lambda: dtc.sensitivity_dtc_y_clust_kde_isj(
        X, Y_GROUPS, _with(W, 0, np.inf), random_state=0), ValueError, _NOT_FINITE),
    "lightweight-nan-weight": (lambda: cc.sensitivity_lightweight(X, _with(W, 0, np.nan)),
                               ValueError, _NOT_FINITE),
    "lightweight-nan-row": (lambda: cc.sensitivity_lightweight(_with(X, (4, 1), np.nan), W),
                            ValueError, "X " + _NOT_FINITE),
    "lightweight-inf-row": (lambda: cc.sensitivity_lightweight(_with(X, (4, 1), np.inf), W),
                            ValueError, "X " + _NOT_FINITE),
    "lightweight-negative": (lambda: cc.sensitivity_lightweight(X, _with(W, 6, -0.5)),
                             ValueError, "w must not contain negative values"),
    "lightweight-all-zero": (lambda: cc.sensitivity_lightweight(X, np.zeros(N)), ValueError,
                             "w must not all be zero"),
    "lightweight-all-zero-few-rows": (lambda: cc.sensitivity_lightweight(X[:5], np.zeros(5)),
                                      ValueError, "w must not all be zero"),
    # The scores are computed at any scale; the state keeps the total itself.
    "lightweight-state-beyond-float64": (
        lambda: cc.sensitivity_lightweight(X * 1e200, W, return_info=True), ValueError,
        "total weighted squared distance to the mean, about 1e402, is beyond the largest "
        "float64"),
    "lightweight-inner-total-beyond-float64": (
        lambda: cc._lightweight_inner_sens(X * 1e200, W, X.mean(axis=0) * 1e200, per_feature=True),
        ValueError, "too large for the lightweight estimation state"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_odd_weights_are_refused(case):
    call, error, text = REFUSED[case]
    with pytest.raises(error) as err:
        call()
    assert text in str(err.value)


def _lightweight_reference(X, w):
    mu = np.average(X, axis=0, weights=w)
    d = w * ((X - mu) ** 2).sum(axis=1)
    return 0.5 * w / w.sum() + 0.5 * d / (d.sum() + 1e-20)


# (call, known-correct result) for odd weights that are taken.
TAKEN = {
    "lightweight-some-zero": (lambda: cc.sensitivity_lightweight(X, _with(W, [0, 9], 0.0)),
                              _lightweight_reference(X, _with(W, [0, 9], 0.0))),
    "lightweight-number": (lambda: cc.sensitivity_lightweight(X, 2.0),
                           _lightweight_reference(X, np.full(N, 2.0))),
    # Weights whose squares leave float64: the scores depend on their ratios.
    "lightweight-per-feature-huge-weights": (
        lambda: cc.sensitivity_lightweight(X, W * 1e160, per_feature=True),
        cc.sensitivity_lightweight(X, W, per_feature=True)),
    "wsvd-zero-weight-drops-row": (
        lambda: np.abs(WSVD(k=3).fit(X, sample_weight=_with(np.ones(N), 0, 0.0)).model),
        np.abs(np.linalg.svd(X[1:], full_matrices=False)[2])),
}


@pytest.mark.parametrize("case", list(TAKEN))
def test_odd_weights_that_are_taken(case):
    call, expected = TAKEN[case]
    np.testing.assert_allclose(call(), expected, rtol=1e-10, atol=1e-12)


def _silverman(w):
    # The bandwidth library says that its Silverman rule leaves weights out.
    with pytest.warns(UserWarning, match="Silverman's rule currently ignores all weights"):
        return dtc.sensitivity_dtc_y_clust_kde_silverman(X, Y_GROUPS, w, random_state=3)[0]


# Sensitivities that depend on the weights only through their ratios.
RATIO_ONLY = {
    "dm": lambda w: rc.sensitivity_dm(X, Y, w),
    "dm-float32": lambda w: rc.sensitivity_dm(X, Y, w, dtype="float32"),
    "partition": lambda w: dtc.sensitivity_partition(X, Y, w, 3)[0],
    "density-labelled-isj": lambda w: dtc.sensitivity_dtc_y_clust_kde_isj(
        X, Y_GROUPS, w, random_state=3)[0],
    "density-labelled-silverman": lambda w: _silverman(w),
    "cluster-labelled": lambda w: dtc.sensitivity_dtc_y_clust_d_b(
        X, Y_GROUPS, w, random_state=3, preset_k=2)[0],
}


@pytest.mark.parametrize("scale", [1e-320, 1e-50, 1e50])
@pytest.mark.parametrize("name", list(RATIO_ONLY))
def test_sensitivities_depend_on_weight_ratios_only(name, scale):
    score = RATIO_ONLY[name]
    scaled = W * scale
    # Subnormal weights hold their ratios to a few digits only: the reference
    # is the same ratios at a scale near 1, not W itself.
    got = score(scaled)
    expected = score(3.0 * (scaled / scaled.max()))
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, expected, rtol=1e-6)
    if scale > 1e-300:
        np.testing.assert_allclose(got, score(W), rtol=1e-6)


LABELS = (X[:, 0] > 0).astype(int)


@pytest.mark.parametrize("scale", [1e-46, 1e-300, 1e39, 1e300])
def test_float32_classification_bounds_grow_with_weights_beyond_float32(scale):
    # The per-class bounds are proportional to the weights; float32, the
    # working dtype, holds neither end of these weights.
    def score(w):
        return CoresetLG(dtype="float32").sensitivity(X, LABELS, w)

    got = score(W * scale)
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got / scale, score(W), rtol=1e-6)
    # The state kept for estimation stands for the weights given: it scores
    # the same rows with the same weights as the build did.
    kept, state = lc.sensitivity_unified(X, LABELS, W * scale, dtype="float32", return_info=True)
    np.testing.assert_allclose(lc.estimate_unified(X, LABELS, state, W * scale), kept, rtol=1e-5)
    # So do new float32 rows with those weights, which float32 cannot hold.
    estimated = lc.estimate_unified(X.astype(np.float32), LABELS, state, W * scale)
    np.testing.assert_allclose(estimated, kept, rtol=1e-5)


# Sensitivities that depend on the data only through its directions and
# ratios: the same scores for the data far from 1 in magnitude, where its
# squares (or the working float32) leave the range of the numbers.
def _svd_fewer_components(factor):
    return sensitivity_svd(X * factor, w=W, n_components=2)


SCALE_FREE = {
    "dm": lambda f: rc.sensitivity_dm(X * f, Y * f, W, dtype="float64"),
    "dm-float32": lambda f: rc.sensitivity_dm(X * f, Y * f, W),
    "dm-target-only": lambda f: rc.sensitivity_dm(X, Y * f, dtype="float64"),
    "svd-fewer-components": _svd_fewer_components,
    "lightweight": lambda f: cc.sensitivity_lightweight(X * f, W),
    "lightweight-per-feature": lambda f: cc.sensitivity_lightweight(X * f, W, per_feature=True),
    "lightweight-huge-weights": lambda f: cc.sensitivity_lightweight(X * f, W * 1e150),
    # Per feature the deviations are weighted before they are squared: these
    # weights' squares leave float64 whatever the scale of X.
    "lightweight-per-feature-huge-weights": lambda f: cc.sensitivity_lightweight(
        X * f, W * 1e160, per_feature=True),
    "practical": lambda f: cc.sensitivity_practical(X * f, W, k=3, random_state=0)[0],
    "offline": lambda f: cc.sensitivity_offline(X * f, W, k=3, random_state=0)[0],
    "practical-frame": lambda f: cc.sensitivity_practical(
        pd.DataFrame(X * f), W, k=3, random_state=0)[0],
    "practical-sparse": lambda f: cc.sensitivity_practical(
        sp.csr_matrix(X * f), W, k=3, random_state=0)[0],
}
# The lightweight scores add 1e-20 to the total of squared distances: for data
# whose total lies far below it they are the weight shares alone, by design.
ABOVE_THE_GUARD = {"lightweight", "lightweight-per-feature", "lightweight-huge-weights",
                   "lightweight-per-feature-huge-weights"}


@pytest.mark.parametrize("name, scale", [
    (name, scale) for name in SCALE_FREE for scale in [1e-200, 1e-170, 1e-155, 1e150, 1e200]
    if scale > 1 or name not in ABOVE_THE_GUARD])
def test_sensitivities_do_not_depend_on_the_scale_of_the_data(name, scale):
    score = SCALE_FREE[name]
    got = score(scale)
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, score(1.0), rtol=1e-5)


def test_kmeans_tree_draws_the_same_coreset_from_data_beyond_squares_in_float64():

    rows = np.random.default_rng(5).normal(size=(600, 4))

    def coreset(factor):
        service = CoresetTreeServiceKMeans(
            optimized_for="training", chunk_size=200, data_tuning_params={"coreset_size": [40]},
            coreset_params={"random_state": 0})
        service.build(rows * factor)
        return service.get_coreset()

    expected, got = coreset(1.0), coreset(1e200)
    np.testing.assert_array_equal(got["ind"], expected["ind"])
    np.testing.assert_allclose(got["w"], expected["w"], rtol=1e-12)


@pytest.mark.parametrize("factor", [1e200, 1e-200])
@pytest.mark.parametrize("algorithm", ["practical", "offline"])
def test_kmeans_coreset_around_centres_draws_the_same_rows_far_from_1(algorithm, factor):
    # Squared distances of these rows leave float64 (beyond its largest value,
    # or below its smallest): the seeding and the bounds see rows alike.
    rows = np.random.default_rng(9).normal(size=(300, 3))
    weights = np.random.default_rng(10).uniform(0.5, 2.0, 300)

    def coreset(f):
        return CoresetKMeans(algorithm=algorithm, random_state=0).build(
            rows * f, w=weights, coreset_size=30)

    (expected_idx, expected_w), (got_idx, got_w) = coreset(1.0), coreset(factor)
    np.testing.assert_array_equal(got_idx, expected_idx)
    np.testing.assert_allclose(got_w, expected_w, rtol=1e-9)
